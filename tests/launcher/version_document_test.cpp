/*
 * Fetches the version document from a local HTTP test server and checks the log, the message
 * boxes, the splash window and the requests that result. GetVersionDocument asks for the version
 * text first, puts it into the document request and parses the answer: an empty or failed version
 * text or an empty document ends the program, while a document that cannot be parsed gives null
 * and error lines. The fixture answers "7" as the version, and tests then route the document and
 * attach a log before they fetch. Tests that loop close the shared logger before attaching the
 * next log. Two tests without the fixture cover the parsing of raw bytes and the reading of byte
 * counts.
 */
#include "launcher/pipeline/version_document.h"

#include <libxml/tree.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "launcher/constants.h"
#include "launcher/globals.h"
#include "launcher/transfer/requests.h"
#include "launcher/xml/xml.h"
#include "logging/logger.h"
#include "tests/launcher/launcher_test_support.h"
#include "tests/support/http_test_server.h"

namespace {


// The request that follows from the fixture's version answer "7". The two must be changed
// together, along with the "Version: 7" line in FetchLines.
const std::string DOCUMENT_TARGET = "/update/getfile?version=7";

// Gives each test its own server with a version route and an open splash window. No route for the
// document is set here, so a test that gets that far must add one.
class VersionDocumentTest : public TLauncherTest {
 protected:
  void SetUp() override {
    TLauncherTest::SetUp();
    UseServer(server);
    OpenSplash();
    server.Route("/update/version", Answer("7"));
  }

  // The address as the error lines quote it. DOCUMENT_TARGET brings the slash that joins it to the
  // base.
  std::string DocumentUrl() const { return server.BaseUrl() + DOCUMENT_TARGET; }

  // The lines every fetch starts with, up to the document's debug lines.
  static TLines FetchLines() {
    return {"Info: Getting latest server version...", "Info: Version: 7", "Info: Getting version XML content..."};
  }

  // Fetches with the server answering body; the document is kept for TearDown.
  xmlDocPtr Fetch(const std::string& body) {
    server.Route(DOCUMENT_TARGET, Answer(body));
    // The global and the returned pointer are the same document. A caller that fetches again must
    // first free it and set versionDoc to null, or the earlier document is lost.
    versionDoc = GetVersionDocument();
    return versionDoc;
  }

  // GoogleTest builds a new fixture object for each test, so routes and recorded requests do not
  // carry over from one test to another.
  THttpTestServer server;
};

TEST_F(VersionDocumentTest, FetchesLogsAndParsesTheDocument) {
  // Level 7 lets the two debug lines with the body into the log; at level 6 they are left out.
  AttachLog(7);
  const std::string body = "<version><date>2024-03-05</date><libs><lib size=\"10\">a.jar</lib></libs></version>";
  xmlDocPtr document = Fetch(body);
  ASSERT_NE(document, nullptr);
  EXPECT_EQ(GetChildText(FindChildElement(xmlDocGetRootElement(document), "libs"), "lib"), u"a.jar");
  EXPECT_EQ(LogLines(), Concat(FetchLines(), {"Debug: Version XML File:", "Debug: " + body,
                                            "Info: Version file date: 2024-03-05"}));
  // Exactly two requests, in this order, since the version text is needed to form the second.
  EXPECT_EQ(server.Targets(), (std::vector<std::string>{"/update/version", DOCUMENT_TARGET}));
  EXPECT_TRUE(gui.Gadget(splashWindow).visible);
  EXPECT_TRUE(gui.MessageBoxes().empty());
}

// Version file date for documents that differ in form; the body is logged
// whole at debug level, line breaks included.
TEST_F(VersionDocumentTest, LogsTheFirstDateOfAnyRoot) {
  struct TCase {
    const char* name;
    std::string body;
    // The text expected after "Version file date: ".
    std::string dateLine;
  };
  // The date is the first direct child of the root named exactly "date"; the root's own name does
  // not matter. An element nested deeper or spelled "Date" is passed over, and a missing date logs
  // the same empty text as an empty one. The two bytes C3 A9 are read as two characters and appear
  // in the log line as the same two bytes.
  const std::vector<TCase> cases = {
      {"byte order mark", "\xEF\xBB\xBF<v><date>d1</date></v>", "d1"},
      {"declaration and line breaks", "<?xml version=\"1.0\"?>\r\n<v>\r\n  <date>2024</date>\r\n</v>\r\n", "2024"},
      {"any root name", "<Anything><date>d</date></Anything>", "d"},
      {"first of two dates", "<v><date>first</date><date>second</date></v>", "first"},
      {"nested date does not count", "<v><x><date>inner</date></x><date>outer</date></v>", "outer"},
      {"letter case counts", "<v><Date>upper</Date><date>lower</date></v>", "lower"},
      {"empty date", "<v><date></date></v>", ""},
      {"missing date", "<v><libs/></v>", ""},
      {"references and CDATA", "<v><date>a&amp;b&#65;<![CDATA[<c>]]> </date></v>", "a&bA<c> "},
      {"UTF-8 read byte by byte", "<v><date>\xC3\xA9</date></v>", "\xC3\xA9"},
      {"well-formed error page", "<html><body><h1>Not Found</h1></body></html>", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TLogger::GetInstance().Close();
    AttachLog(6);
    ASSERT_NE(Fetch(c.body), nullptr);
    // The document is freed here because the next Fetch overwrites versionDoc. The pointer is
    // cleared because TearDown handles whatever it still holds, and a stale one would be freed
    // twice.
    xmlFreeDoc(versionDoc);
    versionDoc = nullptr;
    const TLines lines = LogLines();
    // The log was started afresh by the new writer.
    EXPECT_EQ(lines, Concat(FetchLines(), {"Info: Version file date: " + c.dateLine}));
  }
}

TEST_F(VersionDocumentTest, UnparsableAnswerLogsFourErrorLines) {
  struct TCase {
    const char* name;
    std::string body;
    TLines bodyLines;  // the quoted body as the log file's lines
  };
  const std::vector<TCase> cases = {
      {"blanks only", "   \t ", {"   \t "}},
      {"blank lines", " \r\n\r\n ", {" ", "", " "}},
      {"text", "version 7 not found", {"version 7 not found"}},
      {"HTML that is not XML", "<html><body>Error<br></body></html>", {"<html><body>Error<br></body></html>"}},
      {"cut short", "<v><date>2024</da", {"<v><date>2024</da"}},
      // libxml2 gives no document without a root element, so a document
      // without a root never reaches the root check.
      {"no element at all", "<?xml version=\"1.0\"?><!-- none -->", {"<?xml version=\"1.0\"?><!-- none -->"}},
      {"byte order mark only", "\xEF\xBB\xBF", {"\xEF\xBB\xBF"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TLogger::GetInstance().Close();
    // At info level the debug lines stay out, the quoted answer does not.
    AttachLog(6);
    EXPECT_EQ(Fetch(c.body), nullptr);
    TLines expected = FetchLines();
    expected.push_back(
        "Error: Failed to parse version XML content or the server does not returned a XML document.");
    expected.push_back("Error: Check manually what server returns: " + DocumentUrl());
    expected.push_back("Error: Response from server:");
    // Only the first line of the quoted body carries the "Error: " prefix; the rest follow bare.
    // The body " \r\n\r\n " thus gives "Error: " with a blank after it, an empty line and a line
    // of one blank.
    expected.push_back("Error: " + c.bodyLines[0]);
    expected.insert(expected.end(), c.bodyLines.begin() + 1, c.bodyLines.end());
    EXPECT_EQ(LogLines(), expected);
  }
  // Unlike an empty answer, an unparsable one does not end the program here: no box is shown, the
  // splash stays up and the caller gets null.
  EXPECT_TRUE(gui.MessageBoxes().empty());
  EXPECT_TRUE(gui.Gadget(splashWindow).visible);
}

TEST_F(VersionDocumentTest, CutAnswerAtDebugLevelIsQuotedTwice) {
  AttachLog(7);
  TTestResponse cut = Answer("<v><date>2024</date></v>");
  cut.fault = TTestResponse::Fault::CutBody;
  // The first 13 bytes are "<v><date>2024". What arrived of a broken document is kept, so it
  // appears once in the debug lines and again in the error lines.
  cut.cutAfter = 13;
  server.Route(DOCUMENT_TARGET, cut);
  EXPECT_EQ(GetVersionDocument(), nullptr);
  EXPECT_EQ(LogLines(),
            Concat(FetchLines(), {"Debug: Version XML File:", "Debug: <v><date>2024",
                                "Error: Failed to parse version XML content or the server does not returned a XML "
                                "document.",
                                "Error: Check manually what server returns: " + DocumentUrl(),
                                "Error: Response from server:", "Error: <v><date>2024"}));
}

// An empty answer ends the program: error line, splash hidden, then the box,
// then the logger's statistics line as Quit closes it.
TEST_F(VersionDocumentTest, EmptyAnswerEndsTheProgramAfterItsBox) {
  // The server closes the connection without answering, so the transfer fails with nothing
  // received.
  TTestResponse noAnswer;
  noAnswer.fault = TTestResponse::Fault::CloseNoAnswer;
  struct TCase {
    const char* name;
    TTestResponse document;
  };
  // A redirect loop and an answer beyond 16 MiB fail the transfer and leave nothing.
  TTestResponse oversized;
  // One byte past the limit, the smallest size that has to fail.
  oversized.generatedSize = MAX_TEXT_ANSWER_BYTES + 1;
  // The redirect points back at the document's own target, so following it never reaches an
  // answer.
  const std::vector<TCase> cases = {{"empty body", Answer("")},
                                    {"no answer", noAnswer},
                                    {"redirect loop", Redirect(302, DOCUMENT_TARGET)},
                                    {"over 16 MiB", oversized}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedBackend backend;
    SetGuiBackend(&backend);
    // The splash window belongs to the backend that made it. With a new backend per case, a new
    // window must be made and the global pointed at it, or there would be no splash of this case
    // to hide.
    splashWindow = backend.CreateWindow(u"Ondaro", 0, 0, 595, 366, WINDOW_CENTERED);
    bool hiddenBeforeBox = false;
    // The hook runs while the box is being shown and notes whether the splash is already hidden.
    // Looking only after the program's end could not tell which came first.
    backend.SetMessageBoxHook([&](const Text&) { hiddenBeforeBox = !backend.Gadget(splashWindow).visible; });
    TLogger::GetInstance().Close();
    AttachLog(7);
    server.Route(DOCUMENT_TARGET, c.document);

    EXPECT_PROGRAM_ENDS(GetVersionDocument());
    EXPECT_EQ(backend.MessageBoxes(),
              std::vector<Text>{u"Failed to connect to ondaro server. Please try again after a few minutes or "
                                u"contact IT department."});
    EXPECT_TRUE(hiddenBeforeBox);
    // The counts match the lines above them: three Info lines from the fetch and one Error line.
    // The statistics line does not count itself.
    EXPECT_EQ(LogLines(),
              Concat(FetchLines(), {"Error: Failed to get version XML content. Maybe server is not running?",
                                  "Info: [Logger] Statistics:  Emergency:0  Alert:0  Critical:0  Error:1  "
                                  "Warning:0  Notice:0  Info:3  Debug:0"}));
    // Closing the logger drops its writers, so an empty list shows that the ending closed the log.
    EXPECT_TRUE(TLogger::GetInstance().GetLogWriters().empty());
  }
}

TEST_F(VersionDocumentTest, NoServerAtAllEndsTheProgram) {
  AttachLog(7);
  // With the server gone the version request fails as well. The version is logged as empty, the
  // line about getting the XML content is missing, and the statistics count two Info lines instead
  // of three.
  server.Stop();
  EXPECT_PROGRAM_ENDS(GetVersionDocument());
  EXPECT_EQ(LogLines(), (TLines{"Info: Getting latest server version...", "Info: Version: ",
                                "Error: Failed to get version XML content. Maybe server is not running?",
                                "Info: [Logger] Statistics:  Emergency:0  Alert:0  Critical:0  Error:1  Warning:0  "
                                "Notice:0  Info:2  Debug:0"}));
  EXPECT_EQ(gui.MessageBoxes().size(), 1u);
  EXPECT_FALSE(gui.Gadget(splashWindow).visible);
}

// Without a whole version text there is no document to ask for: the run
// takes the empty-answer ending at once. A cut "1.10" must not fetch (and
// install) release 1.1.
TEST_F(VersionDocumentTest, EmptyOrFailedVersionTextEndsAtOnce) {
  TTestResponse oversized;
  oversized.generatedSize = MAX_TEXT_ANSWER_BYTES + 1;
  struct TCase {
    const char* name;
    TTestResponse version;
  };
  // Cutting "1.10" after 3 bytes leaves "1.1", which looks like a whole version. The text must be
  // dropped because its transfer failed, not because of how it reads.
  const std::vector<TCase> cases = {
      {"cut short", FaultyAnswer(TTestResponse::Fault::CutBody, "1.10", 3)},
      {"no answer", FaultyAnswer(TTestResponse::Fault::CloseNoAnswer)},
      {"empty body", Answer("")},
      {"redirect loop", Redirect(302, "/update/version")},
      {"over 16 MiB", oversized},
  };
  // These two routes are traps: they offer a good document for the cut version and for an empty
  // one. Code that asked for either would get a document and go on, and the expected ending would
  // not come.
  server.Route("/update/getfile?version=1.1", Answer("<v><date>d</date></v>"));
  server.Route("/update/getfile?version=", Answer("<v><date>d</date></v>"));
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TLogger::GetInstance().Close();
    AttachLog(7);
    server.Route("/update/version", c.version);
    // The list of requests grows over the cases, so only those after this mark belong to the
    // current one.
    const std::size_t asked = server.Targets().size();

    EXPECT_PROGRAM_ENDS(GetVersionDocument());
    EXPECT_EQ(LogLines(), (TLines{"Info: Getting latest server version...", "Info: Version: ",
                                  "Error: Failed to get version XML content. Maybe server is not running?",
                                  "Info: [Logger] Statistics:  Emergency:0  Alert:0  Critical:0  Error:1  "
                                  "Warning:0  Notice:0  Info:2  Debug:0"}));
    const std::vector<std::string> targets = server.Targets();
    // The version may be asked for more than once, as the redirect loop does, but nothing else may
    // be requested.
    for (std::size_t i = asked; i < targets.size(); ++i) EXPECT_EQ(targets[i], "/update/version");
    EXPECT_FALSE(gui.Gadget(splashWindow).visible);
  }
  // The fixture's backend serves the whole loop, so its boxes add up to one per case.
  EXPECT_EQ(gui.MessageBoxes().size(), cases.size());
}

// A version text with a trailing line break, as plain-text endpoints often
// send it: the line break is escaped into the document request, which then
// reaches the server, and the document is read.
TEST_F(VersionDocumentTest, VersionWithLineBreakStillFetchesTheDocument) {
  AttachLog(7);
  server.Route("/update/version", Answer("7\r\n"));
  // CR is escaped as %0D and LF as %0A. If the version were trimmed to "7", the request would go
  // to another target and not match this route.
  server.Route("/update/getfile?version=7%0D%0A", Answer("<v><date>d</date></v>"));
  versionDoc = GetVersionDocument();
  ASSERT_NE(versionDoc, nullptr);
  EXPECT_EQ(server.Targets(), (std::vector<std::string>{"/update/version", "/update/getfile?version=7%0D%0A"}));
  const TLines lines = LogLines();
  ASSERT_GE(lines.size(), 4u);
  // Only the last line is compared, which leaves open how the line break inside the version shows
  // in the log.
  EXPECT_EQ(lines.back(), "Info: Version file date: d");
}

// Entities and DTDs from outside are never loaded: neither a local file's
// content nor a request to a server shows up. A document that declares
// entities is refused like one that is not XML, with the same four error
// lines; one that only names an outside DTD is read.
TEST_F(VersionDocumentTest, NeverLoadsExternalEntitiesOrDtds) {
  // A second server that would hand out an entity for whatever path is asked. It also records
  // requests, and the check after the loop expects none.
  THttpTestServer dtdServer;
  dtdServer.SetHandler([](const std::string&) { return Answer("<!ENTITY leak \"LEAKED\">"); });
  // A real file, so that reading it would succeed and its content would show in the date or the
  // log.
  const std::string secret = folder->WriteFile("secret.txt", "TOPSECRET").string();
  const std::string dtdUrl = dtdServer.BaseUrl() + "/version.dtd";
  // 2,000 references to one internal entity in 36 KB once took minutes.
  std::string references;
  for (int i = 0; i < 2000; ++i) references += "&e;";
  // About 36 KB as sent, but 2,000 references to 30,000 characters would expand to 60 million.
  const std::string bomb = "<!DOCTYPE v [<!ENTITY e \"" + std::string(30000, 'x') + "\">]><v><date>" + references +
                           "</date></v>";
  struct TCase {
    const char* name;
    std::string body;
    // True when the document must give null and the four error lines; false when it must be parsed
    // without its outside DTD.
    bool refused;
  };
  const std::vector<TCase> cases = {
      {"local file entity",
       "<!DOCTYPE v [<!ENTITY x SYSTEM \"file://" + secret + "\">]><v><date>a&x;b</date></v>", true},
      {"local path entity", "<!DOCTYPE v [<!ENTITY x SYSTEM \"" + secret + "\">]><v><date>a&x;b</date></v>", true},
      {"network entity", "<!DOCTYPE v [<!ENTITY x SYSTEM \"" + dtdUrl + "\">]><v><date>a&x;b</date></v>", true},
      {"network parameter entity",
       "<!DOCTYPE v [<!ENTITY % p SYSTEM \"" + dtdUrl + "\"> %p;]><v><date>ab</date></v>", true},
      {"internal entity bomb", bomb, true},
      {"network DTD", "<!DOCTYPE v SYSTEM \"" + dtdUrl + "\"><v><date>ab</date></v>", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TLogger::GetInstance().Close();
    AttachLog(6);
    xmlDocPtr document = Fetch(c.body);
    if (c.refused) {
      EXPECT_EQ(document, nullptr);
      // The refused bodies are each a single line, so one "Error: " line quotes the whole body.
      // The exact comparison also shows that nothing was put in place of the references.
      EXPECT_EQ(LogLines(), Concat(FetchLines(), {"Error: Failed to parse version XML content or the server does "
                                                  "not returned a XML document.",
                                                  "Error: Check manually what server returns: " + DocumentUrl(),
                                                  "Error: Response from server:", "Error: " + c.body}));
      // A refused document left versionDoc null, so there is nothing to free.
      continue;
    }
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(GetChildText(xmlDocGetRootElement(document), "date"), u"ab");
    xmlFreeDoc(versionDoc);
    versionDoc = nullptr;
    EXPECT_EQ(LogLines().back(), "Info: Version file date: ab");
  }
  EXPECT_TRUE(dtdServer.Targets().empty());
  EXPECT_TRUE(gui.MessageBoxes().empty());
}

TEST(ParseVersionBytesTest, DropsOnlyALeadingByteOrderMarkAndReadsEachByteAsOneCharacter) {
  struct TCase {
    std::string body;
    Text date;  // "-" for no document
  };
  // One mark at the very start is dropped. A second mark, or one after a blank, stays as
  // characters before the first tag, which is not XML, while a mark inside the date is kept as
  // three characters. In the last case the length 29 is given because the text holds a NUL: 21
  // bytes of document, the NUL and 7 more. Without it the string would end at the NUL and the case
  // would test nothing.
  const std::vector<TCase> cases = {
      {"<v><date>x</date></v>", u"x"},
      {"\xEF\xBB\xBF<v><date>x</date></v>", u"x"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF<v><date>x</date></v>", u"-"},
      {"<v><date>\xEF\xBB\xBFx</date></v>", u"\u00EF\u00BB\u00BFx"},
      {" \xEF\xBB\xBF<v/>", u"-"},
      // A UTF-8 character of two bytes gives two characters.
      {"<v><date>\xC5\x81\xFF</date></v>", u"\u00C5\u0081\u00FF"},
      // A NUL ends the document.
      {std::string("<v><date>x</date></v>\0<broken", 29), u"x"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.body);
    xmlDocPtr document = ParseVersionBytes(c.body);
    EXPECT_EQ(document ? GetChildText(xmlDocGetRootElement(document), "date") : u"-", c.date);
    // The result belongs to the caller. It is not stored in versionDoc here, so it has to be freed
    // on the spot.
    if (document) xmlFreeDoc(document);
  }
}

TEST(ReadByteCountTest, ReadsLeadingDecimalDigits) {
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  struct TCase {
    Text text;
    std::int64_t count;
  };
  // ASCII white space is skipped, one sign is taken, then digits are read up to the first other
  // character: "  -12" gives -12 and "3.9" gives 3. With no digit right after the sign, as in
  // "+-3" or "- 3", the result is 0. A number out of range stops at the nearest limit, so
  // 9223372036854775808, one above the largest value, gives MAX.
  const std::vector<TCase> cases = {
      {u"123", 123},
      {u"0", 0},
      {u"007", 7},
      {u"   42", 42},
      {u"\t\r\n\v\f 9", 9},
      {u"+5", 5},
      {u"-5", -5},
      {u"  -12", -12},
      {u"12abc", 12},
      {u"1 2", 1},
      {u"3.9", 3},
      {u"0x10", 0},
      {u"abc", 0},
      {u"", 0},
      {u" ", 0},
      {u"-", 0},
      {u"+-3", 0},
      {u"- 3", 0},
      {u"\u00A05", 0},  // only ASCII white space is skipped
      {u"\uFF15", 0},   // only ASCII digits count
      {u"9223372036854775807", MAX},
      {u"-9223372036854775808", MIN},
      {u"9223372036854775808", MAX},
      {u"99999999999999999999999", MAX},
      {u"-9223372036854775809", MIN},
      {u"-99999999999999999999999", MIN},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(ToUtf8(c.text));
    EXPECT_EQ(ReadByteCount(c.text), c.count);
  }
}

}  // namespace

namespace {

// A document request answered 503 or 429 fails as a failed transfer does,
// and the status is named right after the Error line.
TEST_F(VersionDocumentTest, OverloadedServerFailsTheDocumentNamingTheStatus) {
  for (const int status : {503, 429}) {
    SCOPED_TRACE(status);
    TScriptedBackend backend;
    SetGuiBackend(&backend);
    splashWindow = backend.CreateWindow(u"Ondaro", 0, 0, 595, 366, WINDOW_CENTERED);
    TLogger::GetInstance().Close();
    AttachLog(7);
    // The body is a well-formed document with a date. If the status were ignored it would be
    // parsed and the program would go on, so the ending below proves the status decides.
    server.Route(DOCUMENT_TARGET, Answer("<version><date>busy page</date></version>", status));

    EXPECT_PROGRAM_ENDS(GetVersionDocument());

    EXPECT_EQ(backend.MessageBoxes(),
              std::vector<Text>{u"Failed to connect to ondaro server. Please try again after a few minutes or "
                                u"contact IT department."});
    const std::string reason = status == 503 ? "503 Service Unavailable" : "429 Too Many Requests";
    const TLines lines = LogLines();
    // Three fetch lines, the two errors and the line the logger adds when it is closed. The last
    // is only counted; the first five are compared.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(TLines(lines.begin(), lines.begin() + 5),
              Concat(FetchLines(), {"Error: Failed to get version XML content. Maybe server is not running?",
                                    "Error: The server answered " + reason +
                                        ". It cannot serve now; please try again in a few minutes."}));
  }
}

}  // namespace
