/*
 * Checks the life of config.xml: how LoadConfig turns its bytes into a TConfig, how SaveConfig
 * writes it back, and how ShowServerDialog asks for host and port when there is none. Each test
 * puts a file, folder, pipe or link at that name in the fixture's folder, calls the real function,
 * and compares the result, the bytes on disk and what the scripted gui recorded. Dialog tests
 * queue their steps before the call, because the call does not return until an event ends the
 * dialog. The last group joins the three functions: LoadConfig without a file opens the dialog,
 * has the answer saved and reads it back.
 */
#include "launcher/pipeline/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "launcher/constants.h"
#include "tests/launcher/launcher_test_support.h"
#include "tests/launcher/platform_test_support.h"

namespace {

using TEntries = std::vector<std::pair<Text, Text>>;

// Copies the pairs in the container's own iteration order, so comparing with a written-out list
// checks the order of the keys as well as their values.
TEntries Entries(const TParams& params) { return TEntries(params.begin(), params.end()); }

// The file SaveConfig writes for plain ASCII values.
std::string WrittenFile(const std::string& host, const std::string& port) {
  // Host and port go in unescaped. A caller that expects escaping passes the escaped form, such as
  // "a&amp;b", and one case passes a bare "a&b" to get a malformed file. The result is compared
  // byte for byte, so the CRLF line ends and the indentation matter.
  return "<ondaro-config>\r\n"
         "  <hostname>" + host + "</hostname>\r\n"
         "  <port>" + port + "</port>\r\n"
         "  <logger>info</logger>\r\n"
         "  <params>\r\n"
         "  </params>\r\n"
         "</ondaro-config>\r\n";
}

// The same text is expected for malformed XML, a file over the size limit, and a folder or pipe in
// the file's place.
const Text INVALID_MESSAGE = u"Failed to read config.xml file. The file is not a valid XML file!";

class ConfigTest : public TLauncherTest {
 protected:
  // exists() follows links, so a dangling link at config.xml would count as no file here.
  bool ConfigExists() const { return std::filesystem::exists(folder->Path() / "config.xml"); }
};

// --- LoadConfig on an existing file

struct TLoadCase {
  const char* name;
  // Raw bytes and not Text, so that a case can hold a byte such as E9 in an encoding of its own.
  std::string content;
  Text host;
  Text port;
  Text logger;
  // In the order LoadConfig must yield them, which is sorted by key and not the order of the file.
  TEntries params;
  // Empty by default: a case that leaves it out still checks that no release key was read.
  std::vector<Text> releaseKeys = {};
};

TEST_F(ConfigTest, LoadConfigReadsTheFile) {
  // An element that is missing gives an empty text and not a failure, so even "<c/>" loads. Only
  // the first port and the first params element count, while a repeated key inside params takes
  // its last value: x is 1, then 3, and ends as 3.
  const TLoadCase cases[] = {
      {"as written", WrittenFile("srv01", "8080"), u"srv01", u"8080", u"info", {}},
      {"other root name, port before hostname",
       "<settings><port>9000</port><logger>debug</logger><hostname>srv02</hostname></settings>", u"srv02",
       u"9000", u"debug", {}},
      {"missing port", "<c><hostname>srv01</hostname><logger>info</logger></c>", u"srv01", u"", u"info", {}},
      {"indented hostname keeps its line breaks",
       "<c>\n  <hostname>\n    srv01\n  </hostname>\n</c>", u"\n    srv01\n  ", u"", u"", {}},
      {"empty root", "<c/>", u"", u"", u"", {}},
      {"root without element children", "<c>just text</c>", u"", u"", u"", {}},
      {"names match exactly and only as direct children",
       "<c><Hostname>a</Hostname><server><hostname>b</hostname></server><port>1</port><port>2</port></c>", u"",
       u"1", u"", {}},
      {"references, CDATA and nested elements",
       "<c><hostname>a&amp;b<![CDATA[<c>]]><x>nested</x>&#233;</hostname></c>", u"a&b<c>\u00e9", u"", u"", {}},
      {"encoding declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><c><hostname>s\xe9</hostname></c>",
       u"s\u00e9", u"", u"", {}},
      {"later duplicate key wins",
       "<c><params><p name=\"x\">1</p><p name=\"y\">2</p><p name=\"x\">3</p></params></c>", u"", u"", u"",
       {{u"x", u"3"}, {u"y", u"2"}}},
      {"keys by UTF-16 code units",
       "<c><params><p name=\"beta\">1</p><p name=\"Alpha\">2</p><p name=\"alpha\">3</p></params></c>", u"", u"",
       u"", {{u"Alpha", u"2"}, {u"alpha", u"3"}, {u"beta", u"1"}}},
      {"prefix first, upper case before lower case",
       "<c><params><e name=\"b\">1</e><e name=\"B\">2</e><e name=\"a.x\">3</e><e name=\"a\">4</e></params></c>",
       u"", u"", u"", {{u"B", u"2"}, {u"a", u"4"}, {u"a.x", u"3"}, {u"b", u"1"}}},
      {"missing name attribute gives the empty key",
       "<c><params><param>v1</param><param name=\"k\"> v2 </param></params></c>", u"", u"", u"",
       {{u"", u"v1"}, {u"k", u" v2 "}}},
      {"any element name, only element children, own text only",
       "<c><params>t<!-- c --><a name=\"k1\">x<b>y</b>z</a><other name=\"k2\"/></params></c>", u"", u"", u"",
       {{u"k1", u"xz"}, {u"k2", u""}}},
      {"first params element only",
       "<c><params><p name=\"a\">1</p></params><params><p name=\"b\">2</p></params></c>", u"", u"", u"",
       {{u"a", u"1"}}},
      {"release keys: key elements of every release-keys, in order, untrimmed",
       "<c><release-keys><key>K1</key>t<other>X</other><key>\n K2 \n</key><key/></release-keys>"
       "<release-keys><key>K3</key></release-keys><key>K4</key><x><release-keys><key>K5</key></release-keys></x></c>",
       u"", u"", u"", {}, {u"K1", u"\n K2 \n", u"", u"K3"}},
      {"release keys after an empty release-keys",
       "<c><release-keys/><release-keys>\n<key>K1</key></release-keys></c>", u"", u"", u"", {}, {u"K1"}},
  };
  for (const TLoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    folder->WriteFile("config.xml", c.content);
    const std::optional<TConfig> loaded = LoadConfig();
    // The lines below dereference the result, so a failure has to leave the test here; the
    // remaining cases are then not run.
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->host, c.host);
    EXPECT_EQ(loaded->port, c.port);
    EXPECT_EQ(loaded->logger, c.logger);
    // Order is part of the comparison: beta, Alpha, alpha in the file must come out as Alpha,
    // alpha, beta, since 'A' is 0x41, 'a' 0x61 and 'b' 0x62.
    EXPECT_EQ(Entries(loaded->params), c.params);
    EXPECT_EQ(loaded->releaseKeys, c.releaseKeys);
  }
  // Checked once for the whole table: with a readable file in place, neither the server dialog nor
  // a message box may appear.
  EXPECT_TRUE(gui.Windows().empty());
  EXPECT_TRUE(gui.MessageBoxes().empty());
}

TEST_F(ConfigTest, AProxyElementIsReadAsItStandsAndIsOptional) {
  // A missing proxy element and an empty one are indistinguishable to the caller: both give an
  // empty text. A filled one keeps its user and password part within the one string.
  const std::pair<std::string, Text> cases[] = {
      {WrittenFile("srv01", "8080"), u""},
      {"<c><hostname>srv01</hostname><proxy>http://user:pw@proxy.corp:3128</proxy></c>",
       u"http://user:pw@proxy.corp:3128"},
      {"<c><proxy></proxy></c>", u""},
  };
  for (const auto& [content, proxy] : cases) {
    folder->WriteFile("config.xml", content);
    const std::optional<TConfig> loaded = LoadConfig();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->proxy, proxy) << content;
  }
}

// Only a missing, empty or "false" secure element leaves https off: a
// misspelt value must not quietly fall back to plain http.
TEST_F(ConfigTest, TheSecureElementTurnsHttpsOnUnlessLeftOutEmptyOrFalse) {
  // Blanks and line breaks around the value are ignored, but case is not: " false " leaves https
  // off, while "False" is just another value and turns it on.
  const std::pair<std::string, bool> cases[] = {
      {WrittenFile("srv01", "8080"), false},
      {"<c><secure>true</secure></c>", true},
      {"<c><secure>\r\n  true\r\n</secure></c>", true},
      {"<c><secure>yes</secure></c>", true},
      {"<c><secure>False</secure></c>", true},
      {"<c><secure>false</secure></c>", false},
      {"<c><secure> false </secure></c>", false},
      {"<c><secure/></c>", false},
      {"<c><params><secure>true</secure></params></c>", false},  // only a child of the root counts
  };
  for (const auto& [content, secure] : cases) {
    folder->WriteFile("config.xml", content);
    const std::optional<TConfig> loaded = LoadConfig();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->secure, secure) << content;
  }
}

TEST_F(ConfigTest, AnUnreadableFileGivesItsMessageAndNoConfiguration) {
  // Some of these are subtler than a missing end tag. Without a declaration the bytes are taken as
  // UTF-8, where E9 must be followed by two continuation bytes and not by '<'. The entity case is
  // well-formed XML and is refused all the same.
  const std::pair<const char*, std::string> cases[] = {
      {"not well-formed", "<c><hostname>srv01</c>"},
      {"empty file", ""},
      {"no root element", "<?xml version=\"1.0\"?>"},
      {"byte E9 without an encoding declaration", "<c><hostname>s\xe9</hostname></c>"},
      {"unescaped ampersand", WrittenFile("a&b", "8080")},
      {"declares an entity", "<!DOCTYPE c [<!ENTITY h \"srv01\">]><c><hostname>&h;</hostname></c>"},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    folder->WriteFile("config.xml", content);
    // The gui keeps its boxes from case to case, so each case counts from what was there before.
    const std::size_t boxesBefore = gui.MessageBoxes().size();
    EXPECT_FALSE(LoadConfig().has_value());
    // Exactly one more box also means that back() below is the one of this case and not a leftover
    // of the last.
    ASSERT_EQ(gui.MessageBoxes().size(), boxesBefore + 1);
    EXPECT_EQ(gui.MessageBoxes().back(), INVALID_MESSAGE);
    EXPECT_EQ(folder->ReadFile("config.xml"), content);  // left as it was
  }
  EXPECT_TRUE(gui.Windows().empty());
}

// A file beyond 1 MiB is refused like one that is not XML, however well
// formed: a 100 MB one with millions of parameters took 30 s, 2.7 GB and a
// 40 MB line of the client's command line.
TEST_F(ConfigTest, AFileBeyondOneMebibyteIsRefusedLikeOneThatIsNotXml) {
  // The limit itself is still allowed: 1048576 bytes load, 1048577 do not.
  const std::size_t limit = 1024 * 1024;
  const std::string file = WrittenFile("srv01", "8080");
  // The file padded with a comment behind its root element to the size.
  const auto padded = [&](std::size_t size) {
    // The 7 is the length of "<!--" and "-->" together. The written file has 136 bytes, so the
    // limit needs 1048576 - 136 - 7 = 1048433 times 'x'. A size below 143 would wrap around, as
    // the type is unsigned. XML allows a comment after the root, so only the size can decide the
    // outcome.
    return file + "<!--" + std::string(size - file.size() - 7, 'x') + "-->";
  };
  for (const std::size_t size : {limit, limit + 1}) {
    SCOPED_TRACE(size);
    const std::string content = padded(size);
    // Guards the arithmetic above: one byte off and the two sizes would no longer lie on either
    // side of the limit.
    ASSERT_EQ(content.size(), size);
    folder->WriteFile("config.xml", content);
    const std::size_t boxesBefore = gui.MessageBoxes().size();
    const std::optional<TConfig> loaded = LoadConfig();
    if (size <= limit) {
      ASSERT_TRUE(loaded);
      EXPECT_EQ(loaded->host, u"srv01");
      EXPECT_EQ(gui.MessageBoxes().size(), boxesBefore);
    } else {
      EXPECT_FALSE(loaded);
      EXPECT_EQ(gui.MessageBoxes().size(), boxesBefore + 1);
      EXPECT_EQ(gui.MessageBoxes().back(), INVALID_MESSAGE);
    }
    EXPECT_EQ(folder->ReadFile("config.xml"), content);
  }
  EXPECT_TRUE(gui.Windows().empty());
}

// A folder or a named pipe at config.xml is no file to read: the box of an
// unreadable file, at once (a pipe without a writer once blocked every start).
TEST_F(ConfigTest, AFolderOrAPipeNamedConfigXmlCannotBeRead) {
  const std::filesystem::path config = folder->Path() / "config.xml";
  // Each function reports whether it could create its object. They run in turn on the same path.
  const std::function<bool()> puts[] = {[&] { return std::filesystem::create_directory(config); },
                                         [&] { return MakeNamedPipe(config); }};
  std::vector<Text> boxes;
  for (const auto& put : puts) {
    // Clears what the round before left; with the folder still there the pipe could not be
    // created. On the first round there is nothing to remove, which is no error.
    std::filesystem::remove_all(config);
    if (!put()) continue;  // no pipes on this system
    EXPECT_FALSE(LoadConfig().has_value());
    // The expected list grows with the gui's own, so comparing the whole lists shows that each
    // round adds exactly one box.
    boxes.push_back(INVALID_MESSAGE);
    EXPECT_EQ(gui.MessageBoxes(), boxes);
    EXPECT_TRUE(gui.Windows().empty());
  }
}

// --- SaveConfig

TEST_F(ConfigTest, SaveConfigWritesTheSevenLinesByteForByte) {
  // Longer than the 136 bytes written next, so any bytes not cut off would show up at the end. It
  // is also not XML: an old file that cannot be read must not stop the save.
  folder->WriteFile("config.xml", std::string(1000, 'x'));  // an existing file is emptied first
  // 1 stands for a written file and 0 for one that could not be created.
  EXPECT_EQ(SaveConfig(u"srv01", u"8080"), 1);
  EXPECT_EQ(folder->ReadFile("config.xml"), WrittenFile("srv01", "8080"));

  // Taken as they are: blanks, an empty host, a port that is no number.
  EXPECT_EQ(SaveConfig(u"", u" 80 x\t"), 1);
  EXPECT_EQ(folder->ReadFile("config.xml"), WrittenFile("", " 80 x\t"));
}

// A file written anew keeps the release keys of the one it replaces; without
// any it is the seven lines.
TEST_F(ConfigTest, SaveConfigKeepsTheReleaseKeysThatWereThere) {
  folder->WriteFile("config.xml",
                    "<c><hostname>old</hostname><release-keys><key>RWQ1</key><key>a&amp;b</key></release-keys></c>");
  ASSERT_EQ(SaveConfig(u"srv01", u"8080"), 1);
  std::string expected = WrittenFile("srv01", "8080");
  // The kept keys belong after params, just before the closing tag. "a&amp;b" is read as "a&b" and
  // must be escaped again on the way out; copying the decoded text would make the file unreadable.
  expected.insert(expected.find("</ondaro-config>"),
                  "  <release-keys>\r\n    <key>RWQ1</key>\r\n    <key>a&amp;b</key>\r\n  </release-keys>\r\n");
  EXPECT_EQ(folder->ReadFile("config.xml"), expected);
  EXPECT_EQ(LoadConfig()->releaseKeys, (std::vector<Text>{u"RWQ1", u"a&b"}));

  // An empty release-keys element holds nothing to keep, so the element itself is dropped too.
  folder->WriteFile("config.xml", "<c><release-keys/></c>");
  ASSERT_EQ(SaveConfig(u"srv01", u"8080"), 1);
  EXPECT_EQ(folder->ReadFile("config.xml"), WrittenFile("srv01", "8080"));
}

// Writing the file anew (an installer's --write-config over an existing
// install) must never turn https off nor drop the proxy; it writes none of
// its own.
TEST_F(ConfigTest, SaveConfigKeepsTheSecureAndProxySettingsThatWereThere) {
  // The second text is what must stand between params and the closing tag. The order is fixed as
  // release-keys, secure, proxy, even when the old file has proxy first. A value that means on,
  // such as "yes", is written as "true"; "false" and an empty proxy leave no element.
  const std::pair<std::string, std::string> cases[] = {
      {"<c><release-keys><key>RWQ1</key></release-keys><secure>yes</secure></c>",
       "  <release-keys>\r\n    <key>RWQ1</key>\r\n  </release-keys>\r\n  <secure>true</secure>\r\n"},
      {"<c><secure>true</secure></c>", "  <secure>true</secure>\r\n"},
      {"<c><secure>false</secure></c>", ""},
      {"<c><proxy>http://proxy.corp:3128</proxy><secure>true</secure></c>",
       "  <secure>true</secure>\r\n  <proxy>http://proxy.corp:3128</proxy>\r\n"},
      {"<c><proxy>http://a&amp;b:1</proxy></c>", "  <proxy>http://a&amp;b:1</proxy>\r\n"},
      {"<c><proxy></proxy></c>", ""},
  };
  for (const auto& [before, kept] : cases) {
    folder->WriteFile("config.xml", before);
    ASSERT_EQ(SaveConfig(u"srv01", u"8080"), 1);
    std::string expected = WrittenFile("srv01", "8080");
    expected.insert(expected.find("</ondaro-config>"), kept);
    EXPECT_EQ(folder->ReadFile("config.xml"), expected) << before;
    // The expected lines double as the expected settings: https must read back as on exactly when
    // a secure element was kept, and likewise for the proxy below.
    EXPECT_EQ(LoadConfig()->secure, kept.find("secure") != std::string::npos) << before;
    EXPECT_EQ(LoadConfig()->proxy.empty(), kept.find("proxy") == std::string::npos) << before;
  }
}

TEST_F(ConfigTest, SaveConfigEscapesWhatTheFileCouldNotHoldAndReadsBack) {
  struct TCase {
    Text value;
    std::string written;
    // Differs from value only where value holds something XML cannot represent.
    Text readBack;
  };
  // Anything beyond ASCII is written as a decimal reference, one for each character and not for
  // each UTF-16 unit: U+1F600 takes two units but becomes the single &#128512;. A surrogate
  // without its partner becomes &#65533;, which is U+FFFD. The value with a zero character is
  // built from a list, since a plain literal would end at the zero.
  const TCase cases[] = {
      {u"a&b", "a&amp;b", u"a&b"},
      {u"<srv>", "&lt;srv&gt;", u"<srv>"},
      {u"&amp;", "&amp;amp;", u"&amp;"},
      {u"caf\u00e9", "caf&#233;", u"caf\u00e9"},
      {u"\u20ac", "&#8364;", u"\u20ac"},
      {u"x\U0001F600y", "x&#128512;y", u"x\U0001F600y"},
      {u"\u00ff\u0100", "&#255;&#256;", u"\u00ff\u0100"},
      // Characters that XML cannot hold at all read back as U+FFFD.
      {Text(u"a") + char16_t(0xD800) + u"b", "a&#65533;b", u"a\ufffdb"},
      {Text(u"a") + char16_t(0xDC00), "a&#65533;", u"a\ufffd"},
      {Text{u'a', u'\x01', u'b', u'\0'}, "a&#65533;b&#65533;", u"a\ufffdb\ufffd"},
      {u"\ufffe", "&#65533;", u"\ufffd"},
  };
  for (const TCase& c : cases) {
    // Names the case by readBack, because value may hold a lone surrogate, which has no UTF-8
    // form.
    SCOPED_TRACE(ToUtf8(c.readBack));
    // The same value goes into both fields, so host and port are both shown to be escaped.
    ASSERT_EQ(SaveConfig(c.value, c.value), 1);
    EXPECT_EQ(folder->ReadFile("config.xml"), WrittenFile(c.written, c.written));
    const std::optional<TConfig> loaded = LoadConfig();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->host, c.readBack);
    EXPECT_EQ(loaded->port, c.readBack);
    EXPECT_EQ(loaded->logger, u"info");
    EXPECT_TRUE(loaded->params.empty());
  }
  EXPECT_TRUE(gui.MessageBoxes().empty());
}

TEST_F(ConfigTest, SaveConfigGivesZeroWhenTheFileCannotBeCreated) {
  // A folder cannot be opened for writing. The check at the end shows that it is not removed to
  // make room either, unlike a link at that name.
  std::filesystem::create_directory(folder->Path() / "config.xml");
  EXPECT_EQ(SaveConfig(u"srv01", u"8080"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(folder->Path() / "config.xml"));
}

// --- ShowServerDialog

TEST_F(ConfigTest, ServerDialogHasItsGadgetsInOrderWithFocusOnTheHost) {
  struct TExpected {
    TGadgetKind kind;
    Text text;
    int x, y, width, height, style;
  };
  // Listed in order of creation: the position here is the index given to GadgetByIndex below, with
  // the window at 0 and the host field at 3.
  const TExpected expected[] = {
      {TGadgetKind::Window, u"Ondaro", 0, 0, 300, 190, 513},
      {TGadgetKind::Label, u"Please enter the address and the port of the installed ondaro server:", 10, 8, 270, 35, 0},
      {TGadgetKind::Label, u"Hostname", 10, 55, 60, 22, 0},
      {TGadgetKind::TextField, u"", 75, 55, 200, 22, 0},
      {TGadgetKind::Label, u"Port", 10, 85, 60, 22, 0},
      {TGadgetKind::TextField, u"8080", 75, 85, 70, 22, 0},
      {TGadgetKind::Button, u"OK", 120, 130, 80, 24, 4},
      {TGadgetKind::Button, u"Cancel", 200, 130, 80, 24, 5},
  };
  // Inspect the dialog as the user first sees it, then cancel.
  gui.PushStep([&](TScriptedBackend& g) {
    EXPECT_EQ(g.GadgetCount(), std::size(expected));
    const TGadget window = g.GadgetByIndex(0);
    for (int i = 0; i < static_cast<int>(std::size(expected)); ++i) {
      SCOPED_TRACE(i);
      const TScriptedGadget gadget = g.Gadget(g.GadgetByIndex(i));
      const TExpected& e = expected[i];
      EXPECT_EQ(gadget.kind, e.kind);
      EXPECT_EQ(gadget.text, e.text);
      EXPECT_EQ(gadget.width, e.width);
      EXPECT_EQ(gadget.height, e.height);
      EXPECT_EQ(gadget.style, e.style);
      EXPECT_TRUE(gadget.visible);
      if (e.kind == TGadgetKind::Window) continue;  // a centred window's x and y are not used
      EXPECT_EQ(gadget.x, e.x);
      EXPECT_EQ(gadget.y, e.y);
      EXPECT_EQ(gadget.window, window);
    }
    const TGadget hostField = g.GadgetByIndex(3);
    EXPECT_EQ(g.FocusedGadget(), hostField);
    // Exactly one activation: the focus is set once and not moved about while the dialog is built.
    EXPECT_EQ(g.Gadget(hostField).activations, 1);
    return g.PressButton(u"Cancel");
  });
  EXPECT_EQ(ShowServerDialog(), 0);
  // Shows that the step really ran; otherwise the checks inside it could be skipped without any
  // failure.
  EXPECT_EQ(gui.PendingSteps(), 0u);
}

TEST_F(ConfigTest, ServerDialogOkSavesWhatWasTypedAndHidesTheWindow) {
  // The fields come in order of creation, host first and port second. Typing replaces the preset
  // "8080" and does not add to it.
  gui.PushStep([](TScriptedBackend& g) {
    const auto fields = g.GadgetsOfKind(TGadgetKind::TextField);
    g.TypeText(fields[0], u" srv 01 ");
    g.TypeText(fields[1], u"9000x");
    // Edits of the fields, ticks and foreign gadgets are not the dialog's business.
    return g.Tick(77, 1);
  });
  // A gadget event from a label and then an event of an unknown kind: both must leave the dialog
  // waiting, or it would end before the OK step is reached.
  gui.PushStep([](TScriptedBackend& g) { return TEvent{EVENT_GADGET, 0, g.FindGadgetByText(u"Hostname")}; });
  gui.PushEvent({0x1234, 5, 0});
  gui.PushStep([](TScriptedBackend& g) { return g.PressButton(u"OK"); });

  EXPECT_EQ(ShowServerDialog(), 1);
  // Blanks and the stray "x" are saved as typed: the dialog neither trims nor checks its input.
  EXPECT_EQ(folder->ReadFile("config.xml"), WrittenFile(" srv 01 ", "9000x"));
  // The window is hidden but still listed by the gui, which is why it can be asked for here.
  EXPECT_FALSE(gui.Gadget(gui.Windows().at(0)).visible);
  EXPECT_TRUE(gui.MessageBoxes().empty());
}

TEST_F(ConfigTest, ServerDialogOkWithNothingTypedSavesAnEmptyHost) {
  gui.PushStep([](TScriptedBackend& g) { return g.PressButton(u"OK"); });
  // An empty host is no reason to refuse OK; the port is the one the dialog starts with.
  EXPECT_EQ(ShowServerDialog(), 1);
  EXPECT_EQ(folder->ReadFile("config.xml"), WrittenFile("", "8080"));
}

TEST_F(ConfigTest, ServerDialogGivesZeroWhenTheFileCannotBeWritten) {
  std::filesystem::create_directory(folder->Path() / "config.xml");
  gui.PushStep([](TScriptedBackend& g) { return g.PressButton(u"OK"); });
  // OK passes on the result of the save, so a failed write gives the same 0 as Cancel, and no box
  // tells them apart.
  EXPECT_EQ(ShowServerDialog(), 0);
  EXPECT_TRUE(gui.MessageBoxes().empty());
}

TEST_F(ConfigTest, ServerDialogCancelOrAnyCloseGivesZeroAndWritesNothing) {
  // The last case closes a window with an id that is not the dialog's: the dialog does not compare
  // the id, and any close event ends it.
  const std::pair<const char*, TScriptedBackend::TStep> endings[] = {
      {"cancel", [](TScriptedBackend& g) { return g.PressButton(u"Cancel"); }},
      {"close the dialog", [](TScriptedBackend& g) { return g.CloseWindow(); }},
      {"close another window", [](TScriptedBackend&) { return TEvent{EVENT_CLOSE_WINDOW, 0, 4242}; }},
  };
  for (const auto& [name, ending] : endings) {
    SCOPED_TRACE(name);
    // Something is typed first, so that an absent file shows the input was discarded and not
    // merely that there was none.
    gui.PushStep([](TScriptedBackend& g) {
      g.TypeText(g.GadgetsOfKind(TGadgetKind::TextField)[0], u"srv01");
      return g.Tick(77, 1);
    });
    gui.PushStep(ending);
    EXPECT_EQ(ShowServerDialog(), 0);
    EXPECT_FALSE(ConfigExists());
  }
  EXPECT_TRUE(gui.MessageBoxes().empty());
}

// --- LoadConfig on a first start

TEST_F(ConfigTest, FirstStartAsksForTheServerAndReadsTheNewFile) {
  gui.PushStep([](TScriptedBackend& g) {
    g.TypeText(g.GadgetsOfKind(TGadgetKind::TextField)[0], u"srv01");
    return g.PressButton(u"OK");
  });
  // One call covers the whole path: no file, dialog, save, read. The logger value "info" is never
  // asked for in the dialog; it comes from the file just written.
  const std::optional<TConfig> loaded = LoadConfig();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->host, u"srv01");
  EXPECT_EQ(loaded->port, u"8080");
  EXPECT_EQ(loaded->logger, u"info");
  EXPECT_TRUE(loaded->params.empty());
  EXPECT_EQ(folder->ReadFile("config.xml"), WrittenFile("srv01", "8080"));
  EXPECT_EQ(gui.Windows().size(), 1u);
  EXPECT_TRUE(gui.MessageBoxes().empty());
}

TEST_F(ConfigTest, FirstStartEndsSilentlyWhenTheDialogIsCancelledOrClosed) {
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel" : "close");
    gui.PushStep([cancel](TScriptedBackend& g) { return cancel ? g.PressButton(u"Cancel") : g.CloseWindow(); });
    // Giving up the dialog ends the program instead of returning an empty result, which is what an
    // unreadable file gives.
    EXPECT_PROGRAM_ENDS(LoadConfig());
    EXPECT_FALSE(ConfigExists());
  }
  EXPECT_TRUE(gui.MessageBoxes().empty());
  // Silent includes the log: no log file may be created for a start that was called off.
  EXPECT_FALSE(std::filesystem::exists(folder->Path() / "bootstrap.log"));
}

// A dangling link at config.xml counts as no file: the dialog's answer goes
// into a new file in its place, and nothing appears where the link led.
TEST_F(ConfigTest, FirstStartReplacesALinkWithANewFileAndWritesNothingOutside) {
  // A second folder, in which created.xml is never made, so the link points at nothing. It stays
  // empty unless the save writes through the link.
  const TTempFolder outside;
  namespace fs = std::filesystem;
  fs::create_symlink(outside.Path() / "created.xml", folder->Path() / "config.xml");
  gui.PushStep([](TScriptedBackend& g) {
    g.TypeText(g.GadgetsOfKind(TGadgetKind::TextField)[0], u"srv01");
    return g.PressButton(u"OK");
  });
  const std::optional<TConfig> loaded = LoadConfig();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->host, u"srv01");
  // symlink_status looks at the entry itself. Plain status would follow a link and could report a
  // regular file although the link was still in place.
  EXPECT_EQ(fs::symlink_status(folder->Path() / "config.xml").type(), fs::file_type::regular);
  EXPECT_EQ(folder->ReadFile("config.xml"), WrittenFile("srv01", "8080"));
  EXPECT_TRUE(fs::is_empty(outside.Path()));
}

}  // namespace
