// "ondaro-demo-server --check" on real release folders: a clean release, and
// one broken release per rule, each with exactly the lines it must report.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <utility>

#include "launcher/trust/release_signature.h"
#include "platform/sha256.h"
#include "tests/support/temp_folder.h"
#include "tests/tools/tool_test_support.h"

namespace fs = std::filesystem;

namespace {

// Both paths are macros that must be defined when this file is compiled; RunTool starts the
// programs they name as child processes.
const std::string SERVER = DEMO_SERVER_PATH;
const std::string MINISIGN = MINISIGN_PATH;

// The sizes are the byte counts of what WriteCleanRelease writes: "client" has 6 bytes and
// "library bytes" has 13. If a content changes there, the size here has to change with it.
const std::string CLEAN_LIBS = "<lib size=\"6\">client.jar</lib><lib size=\"13\">library.jar</lib>";
// Size 1 is not the real size of the archive, yet the tests built on this entry expect "release
// OK": a runtime's listed size is not held against the file, while a library's is.
const std::string CLEAN_JRES = "<jre platform=\"win64\" size=\"1\">runtime-17.zip</jre>";

// The top folder has to be the archive's name without its extension, runtime-17 for
// runtime-17.zip. Modes carry the file type as well as the permissions: 040755 is a folder,
// 0100755 an executable regular file, 0100644 a plain one.
std::vector<TZipEntry> CleanRuntime() {
  return {{"runtime-17/", "", 040755},
          {"runtime-17/bin/", "", 040755},
          {"runtime-17/bin/java", "#!/bin/sh\n", 0100755},
          {"runtime-17/lib/modules", "modules", 0100644}};
}

// The extra entry goes last, behind a complete runtime, so whatever the checker reports comes from
// that entry and not from a missing bin/java.
std::vector<TZipEntry> CleanRuntimeWith(const TZipEntry& extra) {
  auto entries = CleanRuntime();
  entries.push_back(extra);
  return entries;
}

// Gives bin/java another mode and leaves its content alone: 0120777 turns it into a symbolic link,
// 0100644 takes the execute bits away, and 0 makes WriteZip store no Unix mode.
std::vector<TZipEntry> CleanRuntimeWithJava(unsigned mode) {
  auto entries = CleanRuntime();
  // Index 2 is bin/java in the list from CleanRuntime; an entry inserted before it there would
  // make this change the wrong one.
  entries[2].mode = mode;
  return entries;
}

// Both parts are pasted in as raw markup without escaping, so a case can pass odd names, missing
// attributes or no entries at all. Callers have to escape what XML itself would not accept.
std::string Document(const std::string& libs, const std::string& jres) {
  return "<?xml version=\"1.0\"?>\n<version><date>2026-01-01</date><libs>" + libs + "</libs><jres>" + jres +
         "</jres></version>\n";
}

// release/1.0.0 with two libraries and a runtime whose bin/java is executable;
// the document is generated unless a case writes version.xml.
fs::path WriteCleanRelease(const TTempFolder& folder) {
  // These contents are repeated in LibsWithDigests and counted in CLEAN_LIBS; the three have to
  // agree.
  folder.WriteFile("release/1.0.0/lib/client.jar", "client");
  folder.WriteFile("release/1.0.0/lib/library.jar", "library bytes");
  const auto version = folder.Path() / "release" / "1.0.0";
  // The folder must exist before WriteZip runs, because opening a zip for writing creates the file
  // but not its parent folders.
  fs::create_directories(version / "jre");
  WriteZip(version / "jre" / "runtime-17.zip", CleanRuntime());
  return version;
}

void WriteDocument(const fs::path& version, const std::string& text) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a tool reads it. An earlier version.xml is replaced; binary mode keeps the bytes as
  // given, which matters once they are signed.
  std::ofstream(version / "version.xml", std::ios::binary) << text;
}

// Takes the whole standard output, so a comparison with the result also fails on an extra line or
// a different order.
std::vector<std::string> CheckLines(const TToolRun& run) { return SplitLines(run.output); }

TEST(ReleaseCheck, CleanReleaseIsReportedOkWhicheverWayItIsNamed) {
  TTempFolder folder;
  const auto version = WriteCleanRelease(folder);
  // This copy lies in a folder without lib/ or jre/ beside it and still has to pass, so files that
  // are absent next to a lone document must not be reported.
  const auto standalone = folder.WriteFile("documents/version.xml", Document(CLEAN_LIBS, CLEAN_JRES));
  for (const auto& path : {folder.Path() / "release", version, standalone}) {
    SCOPED_TRACE(path);
    const auto run = RunTool(SERVER, {"--check", path.string()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(CheckLines(run), std::vector<std::string>{"release OK"});
  }
  // The same release with its document written out, checked through that file.
  WriteDocument(version, Document(CLEAN_LIBS, CLEAN_JRES));
  // Now the files do lie beside the document, so the listed library sizes 6 and 13 meet the real
  // ones.
  const auto run = RunTool(SERVER, {"--check", (version / "version.xml").string()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(CheckLines(run), std::vector<std::string>{"release OK"});
}

TEST(ReleaseCheck, WindowsRuntimeWithJavaExeAloneIsOk) {
  TTempFolder folder;
  const auto version = WriteCleanRelease(folder);
  // Replaces the archive of the clean release. It has no bin/java, and java.exe carries mode 0644:
  // the Windows program satisfies the rule by its name, without an execute bit.
  WriteZip(version / "jre" / "runtime-17.zip",
           {{"runtime-17/", "", 040755}, {"runtime-17/bin/", "", 040755}, {"runtime-17/bin/java.exe", "MZ", 0100644}});
  const auto run = RunTool(SERVER, {"--check", (folder.Path() / "release").string()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(CheckLines(run), std::vector<std::string>{"release OK"});
}

// The launcher escapes what a query value cannot carry, and both servers
// decode it: such names are served like any other.
TEST(ReleaseCheck, NamesThatTheRequestEscapesAreFine) {
  TTempFolder folder;
  const auto version = WriteCleanRelease(folder);
  // The name holds a plus, a blank, an ampersand, a percent sign, a hash and a question mark. The
  // literal "%41" shows decoding done once too often: it would become "A" and name another file.
  // No version.xml is written, so the generated document picks the file up.
  std::ofstream(version / "lib" / "a+b c&d%41#e?.jar") << "x";
  const auto run = RunTool(SERVER, {"--check", (folder.Path() / "release").string()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(CheckLines(run), std::vector<std::string>{"release OK"});
}

TEST(ReleaseCheck, OnlyTheLatestVersionCounts) {
  TTempFolder folder;
  WriteCleanRelease(folder);
  // If the checker read this older version too, it would report a document that is not
  // well-formed, and the expected single line would not match.
  folder.WriteFile("release/0.9.0/version.xml", "not even XML");
  const auto run = RunTool(SERVER, {"--check", (folder.Path() / "release").string()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(CheckLines(run), std::vector<std::string>{"release OK"});
}

TEST(ReleaseCheck, NothingToCheckIsAProblem) {
  TTempFolder folder;
  // The release folder has to exist but hold no folder named like a version; the second case uses
  // a path that is never created.
  folder.WriteFile("release/notes/readme.txt", "no version folder here");
  const auto release = (folder.Path() / "release").string();
  const auto missing = (folder.Path() / "missing").string();
  const struct {
    std::string path;
    std::string line;
  } cases[] = {
      {release, release + ": no version folder (named like 1.0.0)"},
      {missing, missing + ": neither a release folder nor a version document"},
  };
  for (const auto& c : cases) {
    const auto run = RunTool(SERVER, {"--check", c.path});
    EXPECT_EQ(run.status, 1);
    // The message starts with the path exactly as it was passed in. The parentheses around the
    // vector keep the comma in its braces from splitting the macro's arguments.
    EXPECT_EQ(CheckLines(run), (std::vector<std::string>{c.line, "1 problem found"}));
  }
}

// Hashes bytes held in memory and returns the hexadecimal text that goes into a sha256 attribute
// or an expected message.
std::string Sha256Of(const std::string& bytes) {
  TSha256 hash;
  hash.Update(bytes.data(), bytes.size());
  return Sha256Hex(hash.Finish());
}

// The clean release's libraries with their digests; without_digest names one
// that goes without.
std::string LibsWithDigests(const std::string& withoutDigest = "") {
  std::string libs;
  // Names and bytes repeat what WriteCleanRelease puts into lib/, so size and digest are worked
  // out from the same content. The pair type is spelled out because a loop over nested braces
  // cannot deduce it.
  for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"client.jar", "client"},
                                    std::pair<std::string, std::string>{"library.jar", "library bytes"}}) {
    // Passing "library.jar" leaves the digest on client.jar and gives <lib
    // size="13">library.jar</lib> for the other, which stays a valid entry of an unsigned release.
    const std::string digest = name == withoutDigest ? "" : " sha256=\"" + Sha256Of(bytes) + "\"";
    libs += "<lib size=\"" + std::to_string(bytes.size()) + "\"" + digest + ">" + name + "</lib>";
  }
  return libs;
}

// Reads the archive back from disk, since its compressed bytes are not known beforehand. Call it
// after the archive is written, and again if the archive changes. Unlike CLEAN_JRES it lists the
// real size.
std::string JresWithDigest(const fs::path& version) {
  std::ifstream in(version / "jre" / "runtime-17.zip", std::ios::binary);
  // The parentheses around the first iterator are needed: without them the line would declare a
  // function instead of a string.
  const std::string zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return "<jre platform=\"win64\" size=\"" + std::to_string(zip.size()) + "\" sha256=\"" + Sha256Of(zip) +
         "\">runtime-17.zip</jre>";
}

// A minisign key pair of the real tool, made in the folder (no password).
fs::path MakeKeyPair(const TTempFolder& folder, const std::string& name) {
  const auto run = RunTool(MINISIGN, {"-G", "-W", "-p", (folder.Path() / (name + ".pub")).string(), "-s",
                                      (folder.Path() / (name + ".key")).string()});
  // A failed expectation does not stop the test, so if key generation fails, this is the first
  // failure reported and later ones follow from it.
  EXPECT_EQ(run.status, 0);
  // The path has no extension and names neither file; users append ".key" to sign and ".pub" to
  // check.
  return folder.Path() / name;
}

// Signs version.xml as it is at this moment; minisign puts the signature beside it as
// version.xml.minisig and replaces an earlier one. Any later change to the document makes the
// signature stale.
void Sign(const fs::path& keyPair, const fs::path& version, const std::string& signedVersion) {
  // The trusted comment given with -t is covered by the signature too. Its version field is what
  // the checker compares with the folder's version, so signing with "0.9" in folder 1.0.0 must be
  // reported.
  const auto run = RunTool(MINISIGN, {"-S", "-s", keyPair.string() + ".key", "-m", (version / "version.xml").string(),
                                      "-t", "timestamp:1800000000\tversion:" + signedVersion});
  EXPECT_EQ(run.status, 0);
}

std::string KeyIdOf(const fs::path& keyPair) {
  std::ifstream in(keyPair.string() + ".pub");
  std::string line;
  // The first line of a minisign public key file is a comment; the second read overwrites it with
  // the encoded key.
  std::getline(in, line);
  std::getline(in, line);
  // The parsed key is used without a test, so keyPair has to name a pair that MakeKeyPair really
  // made.
  return KeyIdText(ParseReleaseKey(line)->id);
}

// With --public-key the checker runs the launcher's own check of a signed
// release on version.xml and version.xml.minisig.
TEST(ReleaseCheck, ASignedReleaseIsCheckedAsTheLauncherChecksIt) {
  // The keys are made once, outside the release folders, and serve every case; the folder has to
  // live until the last run has read its key.
  TTempFolder keys;
  const auto trusted = MakeKeyPair(keys, "trusted");
  const auto other = MakeKeyPair(keys, "other");
  const struct {
    const char* name;
    std::function<void(const fs::path& version)> prepare;  // after a clean signed release is written
    fs::path key;
    std::vector<std::string> lines;  // without the version folder in front; empty: OK
  } cases[] = {
      {"signed and complete", [](const fs::path&) {}, trusted, {}},
      {"changed after signing",
       [](const fs::path& v) { std::ofstream(v / "version.xml", std::ios::app) << " "; }, trusted,
       {"signature: the signature of version 1.0.0 does not match the version document: the document was changed "
        "after it was signed"}},
      {"signed for another version", [&](const fs::path& v) { Sign(trusted, v, "0.9"); }, trusted,
       {"signature: the server's signature is of version 0.9, not of version 1.0.0"}},
      {"checked with another key", [](const fs::path&) {}, other,
       {"signature: the signature of version 1.0.0 is made with the key " + KeyIdOf(trusted) +
        ", which is not a trusted release key (trusted: " + KeyIdOf(other) + ")"}},
      {"not signed", [](const fs::path& v) { fs::remove(v / "version.xml.minisig"); }, trusted,
       {"not signed: no version.xml.minisig beside the document"}},
      {"an entry without sha256",
       [&](const fs::path& v) {
         // The new document is signed again on purpose. With the old signature the checker would
         // report a changed document, and the missing digest would not be what the case tests.
         WriteDocument(v, Document(LibsWithDigests("library.jar"), JresWithDigest(v)));
         Sign(trusted, v, "1.0.0");
       },
       trusted, {"library library.jar has no valid sha256, which a signed release needs on every entry"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTempFolder folder;
    const auto version = WriteCleanRelease(folder);
    // The order matters: the archive exists before its digest is taken, the document is complete
    // before it is signed, and prepare comes last so that its changes hit a finished signed
    // release.
    WriteDocument(version, Document(LibsWithDigests(), JresWithDigest(version)));
    Sign(trusted, version, "1.0.0");
    c.prepare(version);
    const auto run = RunTool(SERVER, {"--check", (folder.Path() / "release").string(), "--public-key",
                                      c.key.string() + ".pub"});
    std::vector<std::string> expected;
    for (const auto& line : c.lines) expected.push_back(version.string() + ": " + line);
    // The singular wording fits because each failing case above expects exactly one line; a case
    // with two would need the plural, as in the test of the broken releases.
    expected.push_back(c.lines.empty() ? "release OK" : std::to_string(c.lines.size()) + " problem found");
    EXPECT_EQ(CheckLines(run), expected);
    EXPECT_EQ(run.status, c.lines.empty() ? 0 : 1);
  }
  // A key file that holds no key is a usage error.
  EXPECT_EQ(RunTool(SERVER, {"--public-key", (keys.Path() / "trusted.key").string(), "--check", keys.Path().string()})
                .status,
            2);
}

// One row of the table below: breakIt gets the folder of a fresh clean release and damages it, and
// lines holds the complete report in the order it must appear. The rule text only labels a
// failure.
struct TBrokenRelease {
  const char* rule;
  std::function<void(const fs::path& version)> breakIt;
  std::vector<std::string> lines;  // without the version folder in front
};

// A row either writes version.xml, which then replaces the generated document, or changes files
// under jre/. Each aims at one rule; a second line is listed where the same damage also breaks
// another, such as a misplaced bin/java that is then lacking as well.
const TBrokenRelease BROKEN_RELEASES[] = {
    {"listed sha256 differs from the file",
     [](const fs::path& v) {
       // The digest is well formed and the size 6 is right, so the content alone differs.
       // library.jar lies in lib/ without being listed here, and no line is expected for it.
       WriteDocument(v, Document("<lib size=\"6\" sha256=\"" + Sha256Of("client!") + "\">client.jar</lib>", CLEAN_JRES));
     },
     {"library \"client.jar\": listed sha256 " + Sha256Of("client!") + ", but the file's is " + Sha256Of("client")}},
    {"sha256 that is no digest",
     [](const fs::path& v) {
       WriteDocument(v, Document(CLEAN_LIBS, "<jre platform=\"win64\" size=\"1\" sha256=\"abc\">runtime-17.zip</jre>"));
     },
     {"runtime \"runtime-17.zip\": sha256 \"abc\" is not 64 hexadecimal digits"}},
    {"library name with a slash",
     [](const fs::path& v) { WriteDocument(v, Document(CLEAN_LIBS + "<lib size=\"1\">a/b.jar</lib>", CLEAN_JRES)); },
     {"library \"a/b.jar\": not a plain file name"}},
    {"library name with a backslash",
     [](const fs::path& v) { WriteDocument(v, Document(CLEAN_LIBS + "<lib size=\"1\">a\\b.jar</lib>", CLEAN_JRES)); },
     {"library \"a\\b.jar\": not a plain file name"}},
    {"library name ..",
     [](const fs::path& v) { WriteDocument(v, Document(CLEAN_LIBS + "<lib size=\"1\">..</lib>", CLEAN_JRES)); },
     {"library \"..\": not a plain file name"}},
    {"library name .",
     [](const fs::path& v) { WriteDocument(v, Document(CLEAN_LIBS + "<lib size=\"1\">.</lib>", CLEAN_JRES)); },
     {"library \".\": not a plain file name"}},
    {"empty library name",
     [](const fs::path& v) { WriteDocument(v, Document(CLEAN_LIBS + "<lib size=\"0\"/>", CLEAN_JRES)); },
     {"library \"\": not a plain file name"}},
    {"listed size differs from the file",
     [](const fs::path& v) {
       // Only the first size is wrong: 7 is listed for the 6 bytes of "client", while 13 still
       // fits library.jar.
       WriteDocument(v, Document("<lib size=\"7\">client.jar</lib><lib size=\"13\">library.jar</lib>", CLEAN_JRES));
     },
     {"library \"client.jar\": listed size 7, but the file has 6 bytes"}},
    {"listed library missing",
     [](const fs::path& v) { WriteDocument(v, Document(CLEAN_LIBS + "<lib size=\"3\">gone.jar</lib>", CLEAN_JRES)); },
     {"library \"gone.jar\": no such file in lib/"}},
    {"library without size",
     [](const fs::path& v) {
       WriteDocument(v, Document("<lib>client.jar</lib><lib size=\"13\">library.jar</lib>", CLEAN_JRES));
     },
     {"library \"client.jar\": has no size attribute"}},
    {"size that is no byte count",
     [](const fs::path& v) {
       // The value starts with the correct number, so a parser that stops at the first non-digit
       // would read 6 and accept it. The whole attribute has to be a number.
       WriteDocument(v, Document("<lib size=\"6 bytes\">client.jar</lib><lib size=\"13\">library.jar</lib>", CLEAN_JRES));
     },
     {"library \"client.jar\": size \"6 bytes\" is not a byte count"}},
    {"duplicate library",
     [](const fs::path& v) { WriteDocument(v, Document(CLEAN_LIBS + "<lib size=\"6\">client.jar</lib>", CLEAN_JRES)); },
     {"library \"client.jar\": listed more than once"}},
    {"library name with line breaks around it",
     [](const fs::path& v) {
       // The name is taken with the white space around it, so it does not match client.jar and is
       // no duplicate either. In the report each line break appears as \x0a, which keeps the
       // problem on one line.
       WriteDocument(v, Document(CLEAN_LIBS + "<lib size=\"6\">\n  client.jar\n</lib>", CLEAN_JRES));
     },
     {"library \"\\x0a  client.jar\\x0a\": no such file in lib/"}},
    {"no library entries", [](const fs::path& v) { WriteDocument(v, Document("", CLEAN_JRES)); },
     {"no libraries: a \"libs\" element with at least one entry is needed"}},
    {"no libs element at all",
     [](const fs::path& v) { WriteDocument(v, "<version><jres>" + CLEAN_JRES + "</jres></version>"); },
     {"no libraries: a \"libs\" element with at least one entry is needed"}},
    {"no win64 runtime",
     [](const fs::path& v) {
       // Both entries name an archive that exists, so the platform alone rules them out. "Win64"
       // shows that the comparison is case-sensitive.
       WriteDocument(v, Document(CLEAN_LIBS, "<jre platform=\"win32\">runtime-17.zip</jre>"
                                             "<jre platform=\"Win64\">runtime-17.zip</jre>"));
     },
     {"no runtime for platform \"win64\""}},
    {"no jres element", [](const fs::path& v) { WriteDocument(v, "<version><libs>" + CLEAN_LIBS + "</libs></version>"); },
     {"no runtime for platform \"win64\""}},
    {"no runtime archive (generated document)", [](const fs::path& v) { fs::remove(v / "jre" / "runtime-17.zip"); },
     {"no runtime for platform \"win64\""}},
    {"runtime name with a separator",
     [](const fs::path& v) { WriteDocument(v, Document(CLEAN_LIBS, "<jre platform=\"win64\">jre/runtime-17.zip</jre>")); },
     {"runtime \"jre/runtime-17.zip\": not a plain file name"}},
    {"runtime name with a backslash",
     [](const fs::path& v) { WriteDocument(v, Document(CLEAN_LIBS, "<jre platform=\"win64\">a\\runtime.zip</jre>")); },
     {"runtime \"a\\runtime.zip\": not a plain file name"}},
    {"runtime name without an extension",
     [](const fs::path& v) { WriteDocument(v, Document(CLEAN_LIBS, "<jre platform=\"win64\">runtime17</jre>")); },
     {"runtime \"runtime17\": needs an extension: the launcher unpacks it into jre/ + the name without its extension"}},
    {"runtime archive missing",
     [](const fs::path& v) { WriteDocument(v, Document(CLEAN_LIBS, "<jre platform=\"win64\">runtime-18.zip</jre>")); },
     {"runtime \"runtime-18.zip\": no such file in jre/"}},
    {"archive that does not open",
     [](const fs::path& v) { std::ofstream(v / "jre" / "runtime-17.zip", std::ios::trunc) << "<html>Not found</html>"; },
     {"runtime \"runtime-17.zip\": the archive does not open as a zip archive"}},
    {"entries outside the top folder",
     [](const fs::path& v) {
       // The folder is runtime/ where runtime-17/ is needed. The two stray entries share one line
       // with a count and the first name; the missing bin/java follows on its own line.
       WriteZip(v / "jre" / "runtime-17.zip",
                {{"runtime/bin/java", "x", 0100755}, {"runtime/lib/modules", "m", 0100644}});
     },
     {"runtime \"runtime-17.zip\": 2 entries outside the top folder \"runtime-17/\", the first is \"runtime/bin/java\"",
      "runtime \"runtime-17.zip\": lacks \"runtime-17/bin/java\""}},
    {"no bin/java",
     [](const fs::path& v) { WriteZip(v / "jre" / "runtime-17.zip", {{"runtime-17/bin/javaw", "x", 0100755}}); },
     {"runtime \"runtime-17.zip\": lacks \"runtime-17/bin/java\""}},
    {"entry with ..",
     [](const fs::path& v) {
       // The name begins with runtime-17/, so a test of the prefix alone would let it pass,
       // although its two ".." steps lead above the folder. It is expected under the ".." rule and
       // not also as an entry outside the top folder.
       WriteZip(v / "jre" / "runtime-17.zip", CleanRuntimeWith({"runtime-17/../../evil.sh", "x", 0100755}));
     },
     {"runtime \"runtime-17.zip\": 1 entry with a \"..\" component, the first is \"runtime-17/../../evil.sh\""}},
    {"entry with an absolute name",
     [](const fs::path& v) { WriteZip(v / "jre" / "runtime-17.zip", CleanRuntimeWith({"/tmp/evil.sh", "x", 0100755})); },
     {"runtime \"runtime-17.zip\": 1 entry with an absolute name, the first is \"/tmp/evil.sh\"",
      "runtime \"runtime-17.zip\": 1 entry outside the top folder \"runtime-17/\", the first is \"/tmp/evil.sh\""}},
    {"bin/java stored as a link",
     [](const fs::path& v) { WriteZip(v / "jre" / "runtime-17.zip", CleanRuntimeWithJava(0120777)); },
     {"runtime \"runtime-17.zip\": 1 entry of the link type (the launcher unpacks no links), the first is "
      "\"runtime-17/bin/java\"",
      "runtime \"runtime-17.zip\": lacks \"runtime-17/bin/java\""}},
    {"bin/java not executable",
     [](const fs::path& v) { WriteZip(v / "jre" / "runtime-17.zip", CleanRuntimeWithJava(0100644)); },
     {"runtime \"runtime-17.zip\": \"runtime-17/bin/java\" is not marked executable"}},
    {"bin/java without Unix permissions",
     [](const fs::path& v) { WriteZip(v / "jre" / "runtime-17.zip", CleanRuntimeWithJava(0)); },
     {"runtime \"runtime-17.zip\": \"runtime-17/bin/java\" is not marked executable"}},
    {"document that is not XML", [](const fs::path& v) { WriteDocument(v, "<version><libs>"); },
     {"the version document is not well-formed XML"}},
};

TEST(ReleaseCheck, EachBrokenRuleIsReportedOnItsOwnLine) {
  for (const auto& broken : BROKEN_RELEASES) {
    SCOPED_TRACE(broken.rule);
    // Each row gets its own folder, so damage from one row cannot reach the next.
    TTempFolder folder;
    const auto version = WriteCleanRelease(folder);
    broken.breakIt(version);
    const auto run = RunTool(SERVER, {"--check", (folder.Path() / "release").string()});
    // The exit status is 1 for one problem and for several; the count appears only in the last
    // line.
    EXPECT_EQ(run.status, 1);
    std::vector<std::string> expected;
    for (const auto& line : broken.lines) expected.push_back(version.string() + ": " + line);
    // One line gives "1 problem found", two give "2 problems found".
    expected.push_back(std::to_string(broken.lines.size()) + (broken.lines.size() == 1 ? " problem" : " problems") +
                       " found");
    EXPECT_EQ(CheckLines(run), expected);
  }
}

}  // namespace
