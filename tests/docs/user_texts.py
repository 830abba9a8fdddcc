"""Finds every Error line and message box text the launcher's code can produce.

The texts are read from the sources, not from a run, so a text on a path that
no test reaches still counts. A text is a list of pieces: literal text, and
"…" where the code inserts something only known at run time (a name, a size,
an error from a library). Literals come from string literals and from the
text constants of launcher/constants.h and of each file itself.

Three sources of texts:
- a call of a sink (`LogError`, `MessageBox`, `EndUnverified`) whose text
  holds no parameter of the function around it;
- a call of a helper function whose sink call takes its text from the
  helper's parameters: each call site with its arguments put in;
- the reasons that the signature check and the runtime's unpacking give
  (texts they return or keep as their failure), which their sink's text
  frames ("Release not verified: ...").
"""

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
HOLE = "…"
SINKS = {"LogError": "log", "MessageBox": "box", "EndUnverified": "log"}
# A sink's own prefix and suffix around its argument, when it adds one.
SINK_FRAME = {"EndUnverified": ("Release not verified: ", ".")}
# Calls that pass their argument through as the same text.
TRANSPARENT = {"FromUtf8", "FromBytes", "Text", "std::string", "ToUtf8", "Printable"}
# Constants that change from release to release: the page names them.
VARYING = {"LAUNCHER_VERSION"}
# Files and functions whose failure reasons end up in one sink's text, with
# the frame that text puts around them.
VERIFIED = ("Release not verified: ", ".")
REASON_FILES = {
    "release_signature.cpp": VERIFIED,
    "runtime_extraction.cpp": ("Failed to extract JRE archive file " + HOLE + ". ", ""),
}
REASON_FUNCTIONS = {
    "SignatureAnswerFailure": VERIFIED,
    "TlsFailure": ("https: ", ""),
    "AnsweredLine": ("", ""),
}
# Reason functions whose text other texts take in whole: a call of one
# stands for its first text.
TEXT_FUNCTIONS = {}

STRING = re.compile(r'(?:u8|u|U|L)?"((?:[^"\\\n]|\\.)*)"')
CONSTANT = re.compile(
    r'^\s*(?:inline\s+)?(?:static\s+)?(?:const|constexpr)\s+(?:Text|std::u16string|std::string|std::string_view|'
    r'std::u16string_view)\s+([A-Z][A-Z0-9_]*)\s*=\s*((?:(?:u8|u|U|L)?"(?:[^"\\\n]|\\.)*"\s*)+);', re.M)
FUNCTION = re.compile(r'^(?:\[\[noreturn\]\]\s+)?(?:static\s+)?[\w:<>,\s\*&]+?\b(\w+)\(([^;{}]*)\)\s*(?:const\s*)?\{',
                      re.M)
LOCAL = re.compile(r'\b(?:const\s+)?(?:std::string|Text)\s+(\w+)\s*=\s*([^;]+);')


def unescape(body):
    return re.sub(r'\\(.)', lambda m: {"n": "\n", "t": "\t", "r": "\r"}.get(m.group(1), m.group(1)), body)


def literal_value(text):
    return "".join(unescape(m.group(1)) for m in STRING.finditer(text))


def matching(text, start):
    """The index just past the bracket that closes the one at `start`."""
    depth, i, pairs = 0, start, {"(": ")", "{": "}", "[": "]"}
    closers = set(pairs.values())
    while i < len(text):
        c = text[i]
        if c == '"':
            m = STRING.match(text, i) or re.compile(r'"').match(text, i)
            i = m.end() if m.end() > i else i + 1
            continue
        if c == "'":
            m = re.compile(r"'(?:[^'\\]|\\.)*'").match(text, i)
            i = m.end() if m else i + 1
            continue
        if c in pairs:
            depth += 1
        elif c in closers:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    raise ValueError("unbalanced brackets")


def split_top(text, separator):
    """Splits at `separator` characters outside brackets and strings."""
    parts, depth, current, i = [], 0, "", 0
    while i < len(text):
        c = text[i]
        if c == '"' or (c in "uUL" and text[i + 1:i + 2] == '"') or (text[i:i + 3] == 'u8"'):
            m = STRING.match(text, i)
            if m:
                current += m.group(0)
                i = m.end()
                continue
        if c == "'":
            m = re.compile(r"'(?:[^'\\]|\\.)*'").match(text, i)
            if m:
                current += m.group(0)
                i = m.end()
                continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        if c == separator and depth == 0 and not (separator == "+" and text[i + 1:i + 2] in "+="):
            parts.append(current)
            current = ""
        else:
            current += c
        i += 1
    parts.append(current)
    return [p.strip() for p in parts]


def strip_comments(source):
    source = re.sub(r"/\*.*?\*/", " ", source, flags=re.S)
    out = []
    for line in source.split("\n"):
        cut, i, in_string = None, 0, False
        while i < len(line):
            if line[i] == '"' and (i == 0 or line[i - 1] != "\\"):
                in_string = not in_string
            elif not in_string and line.startswith("//", i):
                cut = i
                break
            i += 1
        out.append(line if cut is None else line[:cut])
    return "\n".join(out)


class Source:
    def __init__(self, path, constants):
        self.path = path
        self.text = strip_comments(path.read_text())
        self.constants = dict(constants)
        for m in CONSTANT.finditer(self.text):
            self.constants[m.group(1)] = literal_value(m.group(2))
        self.functions = []
        for m in FUNCTION.finditer(self.text):
            try:
                end = matching(self.text, m.end() - 1)
            except ValueError:
                continue
            params = [p.strip().split()[-1].lstrip("&*") for p in split_top(m.group(2), ",") if p.strip()]
            self.functions.append((m.group(1), params, m.end(), end))
        self.locals = {m.group(1): m.group(2) for m in LOCAL.finditer(self.text)}

    def function_at(self, position):
        for name, params, start, end in self.functions:
            if start <= position < end:
                return name, params
        return None, []


def evaluate(expression, source, params, bindings=None, depth=0):
    """The pieces of a text expression: literal strings, holes, or parameter slots."""
    pieces = []
    for term in split_top(expression.strip(), "+"):
        term = term.strip()
        while term.startswith("(") and term.endswith(")") and matching(term, 0) == len(term):
            term = term[1:-1].strip()
        if STRING.fullmatch(term) or re.fullmatch(r'(?:(?:u8|u|U|L)?"(?:[^"\\\n]|\\.)*"\s*)+', term):
            pieces.append(literal_value(term))
            continue
        call = re.fullmatch(r"([\w:]+)\((.*)\)", term, re.S)
        if call and call.group(1) in TEXT_FUNCTIONS:
            pieces.extend(TEXT_FUNCTIONS[call.group(1)])
            continue
        if call and call.group(1) in TRANSPARENT and len(split_top(call.group(2), ",")) == 1:
            pieces.extend(evaluate(call.group(2), source, params, bindings, depth))
            continue
        if re.fullmatch(r"\w+", term):
            if bindings is not None and term in bindings:
                pieces.extend(bindings[term])
                continue
            if term in params:
                pieces.append(("param", term))
                continue
            if term in source.constants and term not in VARYING:
                pieces.append(source.constants[term])
                continue
            if term in source.locals and depth < 3 and term not in params:
                local = evaluate(source.locals[term], source, params, bindings, depth + 1)
                if any(isinstance(p, str) and p for p in local):
                    pieces.extend(local)
                    continue
        pieces.append(HOLE)
    return pieces


def normalize(pieces):
    text = "".join(HOLE if not isinstance(p, str) else p for p in pieces)
    text = re.sub(r"\s+", " ", text)
    return re.sub(f"(?:{HOLE}\\s*)+{HOLE}", HOLE, text).strip()


def calls(text, name):
    for m in re.finditer(r"(?<![\w])" + re.escape(name) + r"\(", text):
        start = m.end() - 1
        try:
            end = matching(text, start)
        except ValueError:
            continue
        if re.match(r"\s*(?:const\s*)?\{", text[end:]):
            continue  # the function's own definition
        yield m.start(), text[start + 1:end - 1]


COMPOUND_CONSTANT = re.compile(r'^\s*inline\s+const\s+Text\s+([A-Z][A-Z0-9_]*)\s*=\s*([^;]*\+[^;]*);', re.M)


def launcher_sources():
    files = sorted(p for p in (ROOT / "launcher").rglob("*.cpp"))
    constants = {}
    headers = [strip_comments(h.read_text()) for h in sorted((ROOT / "launcher").rglob("*.h"))]
    for text in headers:
        for m in CONSTANT.finditer(text):
            constants[m.group(1)] = literal_value(m.group(2))
    # Constants joined from literals and other constants.
    context = Source.__new__(Source)
    context.constants, context.locals = constants, {}
    for text in headers:
        for m in COMPOUND_CONSTANT.finditer(text):
            pieces = evaluate(m.group(2), context, [])
            if all(isinstance(p, str) and p != HOLE for p in pieces):
                constants[m.group(1)] = "".join(pieces)
    return [Source(p, constants) for p in files]


def alternatives(expression):
    """The branches of a conditional expression, each on its own."""
    parts = split_top(expression, "?")
    if len(parts) < 2:
        return [expression]
    branches = split_top("?".join(parts[1:]), ":")
    branches = [b for b in branches if b]  # "::" of a qualified name splits into an empty part
    if len(branches) != 2:
        return [expression]
    return alternatives(branches[0]) + alternatives(branches[1])


def reason_texts(sources):
    """Each reason source's texts, framed: {(file, function): [pieces]}.
    The first text of each text function (frame "", "") also fills
    TEXT_FUNCTIONS, for the texts that take it in whole."""
    found = {}
    for source in sources:
        for m in re.finditer(r"(?:\breturn\s+|\bfailure\s*=\s*)(\{?)", source.text):
            function, params = source.function_at(m.start())
            frame = REASON_FILES.get(source.path.name) or REASON_FUNCTIONS.get(function)
            if not frame:
                continue
            prefix, suffix = frame
            end = source.text.index(";", m.end())
            expression = source.text[m.end():end].strip()
            if m.group(1):
                expression = split_top(expression[:-1] if expression.endswith("}") else expression, ",")[0]
            variants = [evaluate(expression, source, params)]
            # A returned text that the function adds to: with each addition too.
            if re.fullmatch(r"\w+", expression):
                body = next(source.text[start:stop] for name, _, start, stop in source.functions if name == function)
                for added in re.finditer(re.escape(expression) + r'\s*\+=\s*((?:"(?:[^"\\]|\\.)*"|[^;"])+);', body):
                    variants.append(variants[0] + evaluate(added.group(1), source, params))
            for pieces in variants:
                if not pieces or not isinstance(pieces[0], str) or not pieces[0].strip():
                    continue
                found.setdefault((source.path.name, function), []).append([prefix] + pieces + [suffix])
    for (_, function), texts in found.items():
        if REASON_FUNCTIONS.get(function) == ("", ""):
            TEXT_FUNCTIONS[function] = texts[0][1:-1]
    return found


def user_texts():
    """A set of (kind, text) pairs: kind "log" for an Error line, "box" for a message box."""
    sources = launcher_sources()
    reasons = reason_texts(sources)
    found = set()
    helpers = {}  # function name -> [(kind, pieces with parameter slots)]
    for source in sources:
        for sink, kind in SINKS.items():
            for position, argument in calls(source.text, sink):
                function, params = source.function_at(position)
                if function == sink:
                    continue
                args = split_top(argument, ",")
                for branch in alternatives(args[0]):
                    pieces = evaluate(branch, source, params)
                    prefix, suffix = SINK_FRAME.get(sink, ("", ""))
                    pieces = [prefix] + pieces + [suffix]
                    if any(isinstance(p, tuple) for p in pieces):
                        helpers.setdefault(function, []).append((kind, pieces))
                    else:
                        found.add((kind, normalize(pieces)))
    for source in sources:
        for helper, templates in helpers.items():
            params = next((p for s in sources for n, p, _, _ in s.functions if n == helper), [])
            for position, argument in calls(source.text, helper):
                caller, caller_params = source.function_at(position)
                if caller == helper:
                    continue
                args = split_top(argument, ",")
                bindings = {name: evaluate(arg, source, caller_params) for name, arg in zip(params, args)}
                for kind, pieces in templates:
                    bound = []
                    for p in pieces:
                        if isinstance(p, tuple):
                            bound.extend(HOLE if isinstance(q, tuple) else q for q in bindings.get(p[1], [HOLE]))
                        else:
                            bound.append(p)
                    found.add((kind, normalize(bound)))
    for pieces in reasons.values():
        for framed in pieces:
            found.add(("log", normalize(framed)))
    # A text with nothing of its own (a server's answer logged as it came) says
    # nothing an operator could look up; one whose every reason is listed on
    # its own adds nothing to them.
    found = {(kind, text) for kind, text in found if text.replace(HOLE, "").strip(" .:")}
    return {(kind, text) for kind, text in found if not is_generic(kind, text, found)}


def is_generic(kind, text, found):
    at = text.rfind(HOLE)
    if at < 0:
        return False
    head, tail = text[:at], text[at + 1:]
    if not head.endswith((". ", ": ")) or tail.strip(" .") or HOLE in tail:
        return False
    return any(k == kind and t != text and t.startswith(head) and t.endswith(tail) and len(t) > len(text)
               for k, t in found)
