#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: small valid inputs and the
hostile shapes already known. Run from anywhere; files land beside this
script, in one folder per target. Inputs that a fuzzer found are added by
hand next to these and never regenerated."""

import io
import os
import stat
import struct
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def write_document(target, name, body):
    write(target, name, b"\0" + body.encode("latin-1"))


def utf16(text):
    return text.encode("utf-16-le", "surrogatepass")


# --- byte_count: mode byte 0 = one character per byte, 1 = UTF-16 units.
for name, text in {
    "plain": "123456",
    "blanks-sign-letters": " \t\n\v\f\r+42kB",
    "minimum": "-9223372036854775808",
    "beyond-maximum": "99999999999999999999999",
    "beyond-minimum": "-99999999999999999999999",
    "no-digits": "kB",
    "empty": "",
    "two-signs": "+-5",
    "nbsp-byte": "\xa05",
}.items():
    write("byte_count", name, b"\0" + text.encode("latin-1"))
for name, text in {
    "nbsp": "\u00a05",
    "arabic-digit": "\u0665",
    "fullwidth-digit": "\uff15",
    "nul-inside": "1\u00002",
    "ideographic-space": "\u30007",
}.items():
    write("byte_count", "utf16-" + name, b"\1" + utf16(text))

# --- version_document: mode byte 0 = the body; 1 (bits: 2 references,
# 4 CDATA, 8 byte order mark) = fields for a built document.
DOC = ("<version><date>2024-05-01</date><libs>"
       "<lib size=\"1024\">client.jar</lib><lib size=\" 77\">util.jar</lib></libs>"
       "<jres><jre platform=\"linux\" size=\"5\">other.zip</jre>"
       "<jre platform=\"win64\" size=\"123456\">rt-17.zip</jre></jres></version>")
for name, body in {
    "valid": DOC,
    "bom": "\xef\xbb\xbf" + DOC,
    "utf8-names": "<v><date>d</date><libs><lib size=\"3\">\xc3\xa9t\xc3\xa9.jar</lib></libs><jres/></v>",
    "indented-names": "<v>\n <libs>\n  <lib size=\"1\">\n   a.jar\n  </lib>\n </libs>\n</v>",
    "sizes-odd": "<v><libs><lib size=\"-1\">a</lib><lib size=\"12ab\">b</lib><lib>c</lib>"
                 "<lib size=\"99999999999999999999\">d</lib></libs><jres><x platform=\"win64\" size=\"+8\">r.zip</x></jres></v>",
    "no-date-no-jres": "<v><libs><lib size=\"1\">a.jar</lib></libs></v>",
    "two-dates": "<v><date>first</date><date>second</date></v>",
    "error-page": "<html><body><h1>404 Not Found</h1></body></html>",
    "html-not-xml": "<html><body><p>Error<br></body></html>",
    "truncated": DOC[: len(DOC) // 2],
    "blanks": " \r\n\t ",
    "internal-entities": "<!DOCTYPE v [<!ENTITY n \"client.jar\">]><v><libs><lib size=\"1\">&n;</lib></libs></v>",
    "entity-expansion": "<!DOCTYPE v [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
                        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
                        "<v><date>&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;</date></v>",
    "many-references": "<!DOCTYPE v [<!ENTITY e \"x\">]><v><date>" + "&e;" * 2000 + "</date></v>",
    "external-entity": "<!DOCTYPE v [<!ENTITY x SYSTEM \"outside.txt\">]><v><date>&x;</date>"
                       "<libs><lib size=\"1\">&x;</lib></libs></v>",
    "parameter-entity": "<!DOCTYPE v [<!ENTITY % p SYSTEM \"outside.txt\"> %p;]><v><date>d</date></v>",
    "external-dtd": "<!DOCTYPE v SYSTEM \"outside.txt\"><v><date>d</date></v>",
    "xinclude": "<v xmlns:xi=\"http://www.w3.org/2001/XInclude\"><date><xi:include href=\"outside.txt\" parse=\"text\"/></date></v>",
    "deep-nesting": "<v>" + "<a>" * 3000 + "</a>" * 3000 + "</v>",
    "deep-libs": "<v><libs>" + "<lib size=\"1\">" * 300 + "x" + "</lib>" * 300 + "</libs></v>",
    "declared-latin1": "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><v><date>\xe9</date></v>",
    "namespaces": "<p:v xmlns:p=\"urn:x\"><p:date>d</p:date><libs><p:lib size=\"2\">a.jar</p:lib></libs></p:v>",
}.items():
    write_document("version_document", name, body)
for name, (mode, fields) in {
    "built-plain": (1, ["2024-05-01", "\0client.jar", "1024", "\1rt.zip", "55"]),
    "built-references": (3, ["d\xe9", "\0\xe9t\xe9.jar", " +7x", "\3r.zip", "1", "\1rt.zip", "-2"]),
    "built-cdata-bom": (13, ["<&>", "\0a]]>b", "\t9", "\0\r\nline\r", "\n3", "\5r", "1"]),
}.items():
    write("version_document", name, bytes([mode]) + "\0".join(fields).encode("latin-1"))

# --- config: mode byte 0 = config.xml; 1 = host and port as UTF-16 units.
CONFIG = ("<ondaro-config>\r\n  <hostname>srv01</hostname>\r\n  <port>8080</port>\r\n"
          "  <logger>info</logger>\r\n  <params>\r\n  </params>\r\n</ondaro-config>\r\n")
for name, body in {
    "saved": CONFIG,
    "params": "<c><port>1</port><hostname> h </hostname><params><p name=\"x\">1</p><q name=\"x\">2</q>"
              "<r>none</r><s name=\"Alpha\">a</s></params><logger>debug</logger></c>",
    "empty-root": "<c/>",
    "not-xml": "hostname=srv01",
    "invalid-utf8": "<c><hostname>\xe9</hostname></c>",
    "internal-entity": "<!DOCTYPE c [<!ENTITY h \"srv01\">]><c><hostname>&h;</hostname></c>",
    "many-references": "<!DOCTYPE c [<!ENTITY e \"x\">]><c><hostname>" + "&e;" * 2000 + "</hostname></c>",
    "external-entity": "<!DOCTYPE c [<!ENTITY x SYSTEM \"outside.txt\">]><c><hostname>&x;</hostname>"
                       "<params><p name=\"&x;\">&x;</p></params></c>",
    "parameter-entity": "<!DOCTYPE c [<!ENTITY % p SYSTEM \"outside.txt\"> %p;]><c/>",
    "deep-nesting": "<c>" + "<a>" * 3000 + "</a>" * 3000 + "</c>",
    "cdata": "<c><hostname><![CDATA[a<b]]>c</hostname><port>8&#48;80</port></c>",
}.items():
    write_document("config", name, body)
for name, (host, port) in {
    "typed-plain": ("srv01", "8080"),
    "typed-markup": ("a&b<c>d", " 80 "),
    "typed-accents": ("\u00e9t\u00e9\U0001F600", "\u0668\u0660"),
    "typed-controls": ("a\rb\r\nc\td\x01", "\ud800x\ufffe"),
    "typed-empty": ("", ""),
}.items():
    write("config", name, b"\1" + utf16(host + "\0" + port))


# --- zip_reader: whole archives.
def zip_bytes(entries, compression=zipfile.ZIP_DEFLATED):
    # Fixed dates and systems, so that the seeds come out the same every time.
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, content in entries:
            if isinstance(name, str):
                name = zipfile.ZipInfo(name, date_time=(2024, 5, 1, 12, 0, 0))
                name.create_system = 0
                name.compress_type = compression
            archive.writestr(name, content)
    return buffer.getvalue()


def info(name, mode=None, create_system=3):
    item = zipfile.ZipInfo(name, date_time=(2024, 5, 1, 12, 0, 0))
    item.create_system = create_system
    if mode is not None:
        item.external_attr = mode << 16
    item.compress_type = zipfile.ZIP_DEFLATED
    return item


write("zip_reader", "runtime", zip_bytes([
    (info("rt/", stat.S_IFDIR | 0o755), b""),
    (info("rt/bin/java", stat.S_IFREG | 0o755), b"#!/bin/sh\necho java\n"),
    (info("rt/lib/modules", stat.S_IFREG | 0o644), b"m" * 300),
    (info("rt/release", None, 0), b"JAVA_VERSION=17\n"),
]))
write("zip_reader", "stored-entries", zip_bytes([("a.txt", b"alpha"), ("B.txt", b"beta")],
                                                 compression=zipfile.ZIP_STORED))
write("zip_reader", "dot-dot", zip_bytes([("../escaped", b"x"), ("rt/../../escaped2", b"x"),
                                          ("rt\\..\\..\\escaped3", b"x"), ("ok", b"x")]))
write("zip_reader", "absolute", zip_bytes([("/tmp/ondaro-fuzz-absolute", b"x"), ("\\abs", b"x"), ("C:/x", b"x")]))
write("zip_reader", "links", zip_bytes([
    (info("rt/link", stat.S_IFLNK | 0o777), b"../../outside.txt"),
    (info("rt/link/through", stat.S_IFREG | 0o644), b"x"),
    (info("up", stat.S_IFLNK | 0o777), b".."),
    (info("up/outside.txt", stat.S_IFREG | 0o644), b"overwritten"),
]))
write("zip_reader", "special-modes", zip_bytes([
    (info("setuid", stat.S_IFREG | stat.S_ISUID | stat.S_ISGID | stat.S_ISVTX | 0o777), b"x"),
    (info("fifo", stat.S_IFIFO | 0o644), b"x"),
    (info("nomode", 0), b"x"),
]))
write("zip_reader", "backslash-names", zip_bytes([("rt\\bin\\java", b"x"), ("rt\\", b"")]))
write("zip_reader", "case-twins", zip_bytes([("A", b"upper"), ("a", b"lower"), ("a/", b""), ("dup", b"1"), ("dup", b"2")]))
write("zip_reader", "folder-then-file", zip_bytes([("x/", b""), ("x", b"file over folder"), ("y", b"f"), ("y/z", b"folder over file")]))
buffer = io.BytesIO()
with zipfile.ZipFile(buffer, "w") as archive:
    with archive.open(info("rt/bin/java", stat.S_IFREG | 0o755), "w", force_zip64=True) as entry:
        entry.write(b"zip64 entry")
write("zip_reader", "zip64-records", buffer.getvalue())
write("zip_reader", "empty", b"PK\x05\x06" + b"\0" * 18)
write("zip_reader", "not-a-zip", b"PK\x03\x04 truncated")
bad_crc = bytearray(zip_bytes([("c", b"content")], compression=zipfile.ZIP_STORED))
bad_crc[14] ^= 0xFF  # the local header's CRC
write("zip_reader", "bad-crc", bytes(bad_crc))
utf8 = info("\u00e9t\u00e9/caf\u00e9", stat.S_IFREG | 0o644)
write("zip_reader", "utf8-names", zip_bytes([(utf8, b"x"), (info("cp437-\x82"), b"y")]))
write("zip_reader", "nul-in-name", zip_bytes([("a\0..", b"x")]))


# End records that claim more entries than the archive holds (one): a zip64
# end record with 2^40 entries, and a plain end record with 65,535.
def claimed_count(count, zip64):
    archive = zip_bytes([("rt/bin/java", b"x")], compression=zipfile.ZIP_STORED)
    end = archive.rindex(b"PK\x05\x06")
    cd_size, cd_offset = struct.unpack("<II", archive[end + 12:end + 20])
    if not zip64:
        return archive[:end] + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, cd_size, cd_offset, 0)
    record = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, cd_size, cd_offset)
    locator = struct.pack("<IIQI", 0x07064B50, 0, end, 1)
    tail = struct.pack("<IHHHHIIH", 0x06054B50, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    return archive[:end] + record + locator + tail


write("zip_reader", "zip64-claims-2-40-entries", claimed_count(1 << 40, True))
write("zip_reader", "claims-65535-entries", claimed_count(0xFFFF, False))
