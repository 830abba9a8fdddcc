/*
 * Exercises the launcher's XML helpers, which sit on libxml2: parsing from memory and from disk,
 * finding a child element, and reading text and attributes. A test hands a document to
 * ParseXmlText or ParseXmlFile, keeps the result in a TDocument that frees it, and reads values
 * back through the lookup helpers. The first tests settle what is found and what comes back when
 * nothing is there. The later ones settle which input is refused, such as malformed text,
 * encodings outside a fixed list and entity declarations; a refusal shows as a null document.
 */
#include "launcher/xml/xml.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <string>

#include "tests/support/http_test_server.h"
#include "tests/support/temp_folder.h"

namespace {

// Frees the document when the test is done with it.
struct TDocument {
  // Takes ownership of the parse result, null included, since a refused parse is an expected
  // outcome in many of these tests.
  explicit TDocument(xmlDocPtr parsed) : doc(parsed) {}
  ~TDocument() {
    if (doc) xmlFreeDoc(doc);
  }
  // A copy would hold the same pointer and free the document a second time.
  TDocument(const TDocument&) = delete;
  TDocument& operator=(const TDocument&) = delete;
  // The nodes belong to doc, so a pointer reached from here is valid only while this TDocument
  // lives.
  xmlNodePtr Root() const { return xmlDocGetRootElement(doc); }
  xmlDocPtr doc;
};

// libxml2 keeps names as UTF-8 in unsigned chars, hence the cast. A null node becomes a readable
// word, so a failed lookup shows in the comparison and does not crash the test.
Text NameOf(xmlNodePtr node) { return node ? FromUtf8(reinterpret_cast<const char*>(node->name)) : u"(none)"; }

}  // namespace

// Near misses stand ahead of the match: text, a comment, the same name in another case, and a port
// one level deeper.
TEST(FindChildElement, LooksOnlyAtDirectElementChildrenByExactName) {
  TDocument document(ParseXmlText(
      "<root>text<!-- port --><Port>upper</Port><nested><port>deep</port></nested>"
      "<port n=\"1\">first</port><port n=\"2\">second</port></root>"));
  ASSERT_NE(document.doc, nullptr);
  const xmlNodePtr root = document.Root();

  const xmlNodePtr port = FindChildElement(root, "port");
  ASSERT_NE(port, nullptr);
  // The attribute tells which element was found: 1 is the first of the two siblings, 2 would be
  // the last, and the nested port has no n, so it would give empty text.
  EXPECT_EQ(GetAttributeText(port, "n"), u"1");
  EXPECT_EQ(NameOf(FindChildElement(root, "Port")), u"Port");
  EXPECT_EQ(FindChildElement(root, "PORT"), nullptr);
  EXPECT_EQ(FindChildElement(root, "missing"), nullptr);
  // The search begins below the node passed in, so that node's own name is no match.
  EXPECT_EQ(FindChildElement(root, "root"), nullptr);
}

TEST(FindChildElement, GivesNoneWithoutElementChildren) {
  TDocument document(ParseXmlText("<root><empty/><text>only text</text></root>"));
  ASSERT_NE(document.doc, nullptr);
  EXPECT_EQ(FindChildElement(FindChildElement(document.Root(), "empty"), "x"), nullptr);
  EXPECT_EQ(FindChildElement(FindChildElement(document.Root(), "text"), "x"), nullptr);
  // A null parent gives null, which lets the result of one lookup go straight into the next.
  EXPECT_EQ(FindChildElement(nullptr, "x"), nullptr);
}

TEST(GetChildText, ConcatenatesDirectTextAndCdataWithReferencesReplaced) {
  struct TCase {
    const char* element;
    Text expected;
  };
  // Inside CDATA nothing is replaced, so the ampersand reference there stays five characters long,
  // while the same reference in plain text becomes one. Blanks and line ends are kept, and the
  // text of an inner element is left out without breaking the text around it: x and y join to xy.
  const TCase cases[] = {
      {"<v>plain</v>", u"plain"},
      {"<v>  blanks\n  and lines \n</v>", u"  blanks\n  and lines \n"},
      {"<v>a<![CDATA[<b>&amp;]]>c</v>", u"a<b>&amp;c"},
      {"<v>x<inner>not mine</inner>y</v>", u"xy"},
      {"<v>&amp;&lt;&gt;&quot;&apos;</v>", u"&<>\"'"},
      {"<v>&#233;&#x20AC;&#128512;</v>", u"\u00e9\u20ac\U0001F600"},
      {"<v>\xc3\xa9\xe2\x82\xac</v>", u"\u00e9\u20ac"},
      {"<v/>", u""},
      {"<v><!-- comment -->a<?pi data?>b</v>", u"ab"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.element);
    // GetChildText looks for v among the children of the node it is given, so the sample needs a
    // parent around it.
    TDocument document(ParseXmlText(std::string("<root>") + c.element + "</root>"));
    // An ASSERT leaves the whole test, not just this round, so the cases after a failing one are
    // not run.
    ASSERT_NE(document.doc, nullptr);
    EXPECT_EQ(GetChildText(document.Root(), "v"), c.expected);
  }
}

// Many pieces in one element: every one of them, in order, once.
TEST(GetChildText, JoinsManyPiecesInDocumentOrder) {
  std::string element = "<v>";
  Text expected;
  for (int i = 0; i < 20000; ++i) {
    const std::string number = std::to_string(i);
    // The empty comment keeps neighbouring pieces apart, so the parser cannot hand them over as
    // one merged text node. Rounds 0 and 1 have to come out as 0|1| with nothing of the comments
    // in between.
    element += number + "<![CDATA[|]]><!---->";
    expected += FromUtf8(number) + u"|";
  }
  TDocument document(ParseXmlText("<root>" + element + "</v></root>"));
  ASSERT_NE(document.doc, nullptr);
  EXPECT_EQ(GetChildText(document.Root(), "v"), expected);
}

TEST(GetChildText, GivesEmptyTextForAMissingElement) {
  TDocument document(ParseXmlText("<root><other>x</other></root>"));
  ASSERT_NE(document.doc, nullptr);
  // A missing element reads the same as an empty one; a caller who must tell them apart has to use
  // FindChildElement.
  EXPECT_EQ(GetChildText(document.Root(), "v"), u"");
  EXPECT_EQ(GetElementText(nullptr), u"");
}

TEST(GetAttributeText, GivesTheValueOrEmptyText) {
  TDocument document(ParseXmlText("<root><e name=\"a &amp; b\" empty=\"\"/></root>"));
  ASSERT_NE(document.doc, nullptr);
  const xmlNodePtr e = FindChildElement(document.Root(), "e");
  EXPECT_EQ(GetAttributeText(e, "name"), u"a & b");
  // Present but empty and missing give the same result here too.
  EXPECT_EQ(GetAttributeText(e, "empty"), u"");
  EXPECT_EQ(GetAttributeText(e, "missing"), u"");
  EXPECT_EQ(GetAttributeText(nullptr, "name"), u"");
}

TEST(ParseXmlText, StopsAtNulAndRejectsMalformedText) {
  // The length is given because the string would otherwise end at the NUL: 14 characters of valid
  // document, the NUL and 7 broken ones make 22. The parse succeeds only if the part after the NUL
  // is ignored.
  TDocument cut(ParseXmlText(std::string("<root>a</root>\0<broken", 22)));
  ASSERT_NE(cut.doc, nullptr);
  EXPECT_EQ(NameOf(cut.Root()), u"root");

  // The samples fail for different reasons: nothing at all, an element left open, a wrong end tag,
  // text without an element, and two root elements.
  for (const char* malformed : {"", "<root>", "<root></other>", "text only", "<a/><b/>"}) {
    SCOPED_TRACE(malformed);
    TDocument document(ParseXmlText(malformed));
    EXPECT_EQ(document.doc, nullptr);
  }
}

TEST(ParseXmlFile, FollowsTheEncodingRulesOfXml) {
  TTempFolder folder;
  // The same letter, U+00E9, is stored in two ways: as the single byte E9 with a declaration that
  // explains it, and as the UTF-8 pair C3 A9 without one. The third file has the single byte but
  // no declaration.
  const auto latin1 = folder.WriteFile("latin1.xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><v>\xe9</v></r>");
  const auto utf8 = folder.WriteFile("utf8.xml", "<r><v>\xc3\xa9</v></r>");
  const auto undeclared = folder.WriteFile("undeclared.xml", "<r><v>\xe9</v></r>");

  TDocument fromLatin1(ParseXmlFile(FromUtf8(latin1.string())));
  ASSERT_NE(fromLatin1.doc, nullptr);
  EXPECT_EQ(GetChildText(fromLatin1.Root(), "v"), u"\u00e9");
  TDocument fromUtf8(ParseXmlFile(FromUtf8(utf8.string())));
  ASSERT_NE(fromUtf8.doc, nullptr);
  EXPECT_EQ(GetChildText(fromUtf8.Root(), "v"), u"\u00e9");
  // Without a declaration the file is UTF-8, and a lone E9 byte is not.
  TDocument fromUndeclared(ParseXmlFile(FromUtf8(undeclared.string())));
  EXPECT_EQ(fromUndeclared.doc, nullptr);

  // A file that cannot be read gives the same null as one that is not well-formed.
  TDocument missing(ParseXmlFile(FromUtf8((folder.Path() / "missing.xml").string())));
  EXPECT_EQ(missing.doc, nullptr);
}

// Every build reads the same encodings: libxml2's own, and the single-byte
// ones the Windows build lacks, given to it by the launcher; no others, even
// where the system could convert them.
TEST(ParseXml, ReadsTheSameEncodingsOnEveryBuild) {
  // A literal such as the one for windows-1252 is split after \x80 because a hex escape takes in
  // all hex digits that follow, and the c and a of the next word are hex digits.
  const struct {
    const char* encoding;
    std::string bytes;  // the element's content
    const char16_t* text;  // nullptr: the document is refused
  } cases[] = {
      {"UTF-8", "\xc3\xa9\xe2\x82\xac", u"\u00e9\u20ac"},
      {"US-ASCII", "plain", u"plain"},
      {"ISO-8859-1", "\xe9", u"\u00e9"},
      {"iso-8859-1", "\xe9", u"\u00e9"},
      {"ISO-8859-2", "\xb1", u"\u0105"},
      {"ISO-8859-5", "\xd0", u"\u0430"},
      {"ISO-8859-7", "\xe1", u"\u03b1"},
      {"ISO-8859-9", "\xfd", u"\u0131"},
      {"ISO-8859-15", "\xa4", u"\u20ac"},
      {"ISO-8859-16", "\xa5", u"\u201e"},
      {"windows-1250", "\x8a", u"\u0160"},
      {"windows-1251", "\xe9", u"\u0439"},
      {"windows-1252", "\x80" "caf\xe9", u"\u20ac" "caf\u00e9"},
      {"Windows-1252", "\xe9", u"\u00e9"},
      {"cp1252", "\xe9", u"\u00e9"},
      {"windows-1253", "\xe1", u"\u03b1"},
      {"windows-1254", "\xfd", u"\u0131"},
      {"windows-1255", "\xe0", u"\u05d0"},
      {"windows-1256", "\xc7", u"\u0627"},
      {"windows-1257", "\xe0", u"\u0105"},
      {"windows-1258", "\xe3", u"\u0103"},
      {"KOI8-R", "\xc1", u"\u0430"},
      {"KOI8-U", "\xa4", u"\u0454"},
      // A byte the encoding leaves undefined is no character.
      {"windows-1252", "\x81", nullptr},
      {"Shift_JIS", "\x82\xa0", nullptr},
      {"EUC-JP", "\xa4\xa2", nullptr},
      {"GB18030", "\x81\x30", nullptr},
      {"IBM037", "abc", nullptr},
      {"no-such-encoding", "abc", nullptr},
  };
  TTempFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    // The content bytes go in unconverted, so the parser has to decode them by the name in the
    // declaration. Byte E9 must become U+00E9 under ISO-8859-1 but U+0439 under windows-1251.
    const std::string document =
        std::string("<?xml version=\"1.0\" encoding=\"") + c.encoding + "\"?><r><v>" + c.bytes + "</v></r>";
    const auto path = folder.WriteFile("document.xml", document);
    // The same bytes go through both entry points, which have to agree on the text as well as on a
    // refusal.
    TDocument fromText(ParseXmlText(document));
    TDocument fromFile(ParseXmlFile(FromUtf8(path.string())));
    if (!c.text) {
      EXPECT_EQ(fromText.doc, nullptr);
      EXPECT_EQ(fromFile.doc, nullptr);
      continue;
    }
    ASSERT_NE(fromText.doc, nullptr);
    ASSERT_NE(fromFile.doc, nullptr);
    EXPECT_EQ(GetChildText(fromText.Root(), "v"), c.text);
    EXPECT_EQ(GetChildText(fromFile.Root(), "v"), c.text);
  }
  // UTF-16 by its byte order mark, declared or not.
  const std::string utf16 = std::string("\xff\xfe<\0r\0>\0\xe9\0<\0/\0r\0>\0", 18);
  // Two bytes of mark (FF FE, little endian) and eight characters of two bytes make the 18. This
  // goes through a file because ParseXmlText stops at the first NUL, and here the fourth byte is
  // one.
  TDocument fromUtf16(ParseXmlFile(FromUtf8(folder.WriteFile("utf16.xml", utf16).string())));
  ASSERT_NE(fromUtf16.doc, nullptr);
  EXPECT_EQ(GetElementText(fromUtf16.Root()), u"\u00e9");
}

TEST(ParseXmlFile, NeverPullsExternalEntitiesOrDtdsIntoTheDocument) {
  TTempFolder folder;
  // A marker that stands in the side files but not in the parsed documents: if it turns up in a
  // result, a side file was read.
  const std::string secret = "SECRET-CONTENT";
  const auto secretPath = folder.WriteFile("secret.txt", secret);
  folder.WriteFile("external.dtd", "<!ENTITY fromdtd \"" + secret + "\">");
  const std::string secretUri = "file://" + secretPath.string();
  struct TCase {
    const char* name;
    std::string content;
  };
  // The relative names point at files lying beside config.xml, so a parser that did load them
  // would find them. The cases pull from the outside in different ways: a general entity, a DTD, a
  // parameter entity, and an entity used in an attribute.
  const TCase cases[] = {
      {"system entity by absolute uri",
       "<!DOCTYPE r [<!ENTITY x SYSTEM \"" + secretUri + "\">]><r><v>a&x;b</v></r>"},
      {"system entity by relative path", "<!DOCTYPE r [<!ENTITY x SYSTEM \"secret.txt\">]><r><v>a&x;b</v></r>"},
      {"external dtd", "<!DOCTYPE r SYSTEM \"external.dtd\"><r><v>a&fromdtd;b</v></r>"},
      {"parameter entity", "<!DOCTYPE r [<!ENTITY % p SYSTEM \"external.dtd\"> %p;]><r><v>a&fromdtd;b</v></r>"},
      {"entity in attribute", "<!DOCTYPE r [<!ENTITY x SYSTEM \"secret.txt\">]><r><v n=\"&x;\">ab</v></r>"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = folder.WriteFile("config.xml", c.content);
    TDocument document(ParseXmlFile(FromUtf8(path.string())));
    // Going by RefusesEveryDocumentThatDeclaresEntities, the cases with an entity declaration of
    // their own end here. The external DTD case declares none itself and goes on to the checks.
    if (!document.doc) continue;  // refusing the file is just as safe
    const xmlNodePtr v = FindChildElement(document.Root(), "v");
    EXPECT_EQ(ToUtf8(GetElementText(v)).find(secret), std::string::npos);
    EXPECT_EQ(ToUtf8(GetAttributeText(v, "n")).find(secret), std::string::npos);
    // The reference adds nothing, not even its own name, so a and b stand side by side.
    EXPECT_EQ(GetElementText(v), u"ab");
  }
}

// Entity bombs cost time and memory far beyond the document's size; neither
// the version document nor config.xml needs entities, so a declaration of
// any kind makes the text count as not well-formed, in memory and on disk.
TEST(ParseXml, RefusesEveryDocumentThatDeclaresEntities) {
  std::string laughs = "<!ENTITY l0 \"ha\">";
  // Each level is ten references to the one below: l1 stands for 10 times "ha", l2 for 100 times,
  // and l20 for 10 to the power of 20 times, far more than could be held in memory.
  for (int level = 1; level <= 20; ++level)
    laughs += "<!ENTITY l" + std::to_string(level) + " \"" + [&] {
      std::string refs;
      for (int i = 0; i < 10; ++i) refs += "&l" + std::to_string(level - 1) + ";";
      return refs;
    }() + "\">";
  std::string manyReferences;
  // The flat variant needs no nesting: 2000 references to 10000 characters would expand to 20
  // million, from a document of roughly 20 thousand.
  for (int i = 0; i < 2000; ++i) manyReferences += "&big;";
  struct TCase {
    const char* name;
    std::string content;
  };
  // The declared but unused entity shows that the declaration itself is the reason for refusal,
  // not its expansion.
  const TCase cases[] = {
      {"internal entity", "<!DOCTYPE r [<!ENTITY host \"srv01\">]><r><v>&host;:1</v></r>"},
      {"declared, never used", "<!DOCTYPE r [<!ENTITY unused \"x\">]><r><v>ab</v></r>"},
      {"nested expansion", "<!DOCTYPE r [" + laughs + "]><r><v>&l20;</v></r>"},
      {"2000 references", "<!DOCTYPE r [<!ENTITY big \"" + std::string(10000, 'x') + "\">]><r><v>" +
                              manyReferences + "</v></r>"},
      {"in an attribute", "<!DOCTYPE r [<!ENTITY a \"x\">]><r><v n=\"&a;&a;\">ab</v></r>"},
      {"parameter entity", "<!DOCTYPE r [<!ENTITY % p \"<!ELEMENT r ANY>\"> %p;]><r><v>ab</v></r>"},
      {"external entity", "<!DOCTYPE r [<!ENTITY x SYSTEM \"secret.txt\">]><r><v>a&x;b</v></r>"},
      {"unparsed entity",
       "<!DOCTYPE r [<!NOTATION n SYSTEM \"n\"><!ENTITY u SYSTEM \"u.bin\" NDATA n>]><r><v>ab</v></r>"},
  };
  TTempFolder folder;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TDocument fromText(ParseXmlText(c.content));
    EXPECT_EQ(fromText.doc, nullptr);
    const auto path = folder.WriteFile("config.xml", c.content);
    TDocument fromFile(ParseXmlFile(FromUtf8(path.string())));
    EXPECT_EQ(fromFile.doc, nullptr);
  }
}

// A DTD without entity declarations is no reason to refuse a document; a
// reference to an entity that an external DTD (never loaded) might declare
// stands for nothing.
TEST(ParseXml, ReadsADocumentWhoseDtdDeclaresNoEntities) {
  // The ampersand reference in the first case is predefined by XML and needs no declaration, so it
  // is still replaced.
  const std::pair<const char*, Text> cases[] = {
      {"<!DOCTYPE r [<!ELEMENT r ANY><!ATTLIST v n CDATA #IMPLIED>]><r><v>a&amp;b</v></r>", u"a&b"},
      {"<!DOCTYPE r SYSTEM \"missing.dtd\"><r><v>a&undeclared;b</v></r>", u"ab"},
  };
  for (const auto& [content, text] : cases) {
    SCOPED_TRACE(content);
    TDocument document(ParseXmlText(content));
    ASSERT_NE(document.doc, nullptr);
    EXPECT_EQ(GetChildText(document.Root(), "v"), text);
  }
}

TEST(ParseXmlFile, NeverFetchesFromTheNetwork) {
  THttpTestServer server;
  server.SetHandler([](const std::string&) {
    TTestResponse response;
    // Were this fetched, it would define an entity holding the marker text.
    response.body = "<!ENTITY fromdtd \"SECRET-CONTENT\">";
    return response;
  });
  TTempFolder folder;
  const std::string dtd = server.BaseUrl() + "/external.dtd";
  // The general entity x would be fetched when the content refers to it, the parameter entity p
  // already while the DOCTYPE is read.
  const auto path = folder.WriteFile(
      "config.xml", "<!DOCTYPE r [<!ENTITY x SYSTEM \"" + dtd + "\"><!ENTITY % p SYSTEM \"" + dtd +
                        "\"> %p;]><r><v>a&x;b</v></r>");
  // This document declares no entity, so it is not turned away for that, and its DTD address is
  // the one thing that could cause a request.
  const auto withDtd = folder.WriteFile("dtd.xml", "<!DOCTYPE r SYSTEM \"" + dtd + "\"><r><v>ab</v></r>");

  TDocument document(ParseXmlFile(FromUtf8(path.string())));
  TDocument documentWithDtd(ParseXmlFile(FromUtf8(withDtd.string())));
  // Checked after both parses, so a request from either one would show.
  EXPECT_TRUE(server.Targets().empty());
  // The document may be refused for its declarations; if it is read, the reference must stand for
  // nothing.
  if (document.doc) {
    EXPECT_EQ(GetChildText(document.Root(), "v"), u"ab");
  }
}
