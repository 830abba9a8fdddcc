#include "launcher/trust/release_verification.h"

#include <libxml/tree.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "launcher/constants.h"
#include "launcher/globals.h"
#include "launcher/install/java_runtime.h"
#include "launcher/install/libraries.h"
#include "launcher/trust/release_signature.h"
#include "launcher/pipeline/version_document.h"
#include "logging/logger.h"
#include "platform/sha256.h"
#include "release_fixtures.h"
#include "tests/launcher/launcher_test_support.h"
#include "tests/launcher/platform_test_support.h"
#include "tests/support/system_kind.h"

namespace rf = release_fixtures;
namespace fs = std::filesystem;

namespace {

using TFiles = std::map<std::string, std::string>;

// What a server answers for one release; no signature means a 404 page.
struct TRelease {
  std::string version;
  std::string document;
  std::optional<TTestResponse> signature;
  TFiles libraries;
};

TRelease Release6() {
  return {"6", rf::DOCUMENT_6, Answer(rf::SIGNATURE_6), {{"a.jar", rf::LIB_A_6}, {"client.jar", rf::LIB_CLIENT_6}}};
}
TRelease Release7() {
  return {"7", rf::DOCUMENT_7, Answer(rf::SIGNATURE_7), {{"a.jar", rf::LIB_A_7}, {"client.jar", rf::LIB_CLIENT_7}}};
}

Text KeyText(const std::string& line) { return FromBytes(line); }

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ReleaseVerificationTest : public TLauncherTest {
 protected:
  void SetUp() override {
    TLauncherTest::SetUp();
    UseServer(server);
    ServeFile("/update/getfile?jre=runtime-17.zip", rf::RUNTIME_ZIP);
  }

  // At its plain URL and at the one naming its digest, which a document
  // listing digests has the launcher ask for.
  void ServeFile(const std::string& target, const std::string& body) {
    server.Route(target, Answer(body));
    TSha256 hash;
    hash.Update(body.data(), body.size());
    server.Route(target + "&sha256=" + Sha256Hex(hash.Finish()), Answer(body));
  }

  void Serve(const TRelease& release) {
    server.Route("/update/version", Answer(release.version));
    server.Route("/update/getfile?version=" + release.version, Answer(release.document));
    server.Route("/update/getfile?signature=" + release.version,
                 release.signature ? *release.signature : Answer("Not found\n", 404));
    for (const auto& [name, body] : release.libraries) ServeFile("/update/getfile?name=/lib/" + name, body);
  }

  // The worker's steps up to the client's start, with a fresh log and splash
  // window; false when a step ended the program. An installed runtime is
  // left alone: its step only runs the bar to full, which takes seconds.
  bool RunUpdate() {
    AttachLog(6);
    OpenSplash();
    try {
      versionDoc = GetVersionDocument();
      if (!versionDoc) return false;
      UpdateLibraries();
      if (!fs::exists(folder->Path() / "jre/runtime-17" / ToLowBytes(JAVA_PROGRAM))) UpdateJavaRuntime();
    } catch (const TProgramEnded&) {
      return false;
    }
    xmlFreeDoc(versionDoc);
    versionDoc = nullptr;
    TLogger::GetInstance().Close();
    return true;
  }

  // Every file of lib/ and jre/ with its bytes, and the accepted release's record.
  TFiles InstalledFiles() const {
    TFiles files;
    for (const char* top : {"lib", "jre"}) {
      const fs::path root = folder->Path() / top;
      if (!fs::exists(root)) continue;
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        files[fs::relative(entry.path(), folder->Path()).generic_string()] = ReadFile(entry.path());
      }
    }
    if (fs::exists(folder->Path() / "accepted-release"))
      files["accepted-release"] = ReadFile(folder->Path() / "accepted-release");
    return files;
  }

  // lib/ holds exactly the release's jars, the runtime is unpacked, and the
  // record names the release's timestamp.
  void ExpectInstalled(const TRelease& release, std::int64_t timestamp) const {
    const TFiles files = InstalledFiles();
    TFiles libraries;
    for (const auto& [path, body] : files) {
      if (path.starts_with("lib/")) libraries[path.substr(4)] = body;
    }
    EXPECT_EQ(libraries, release.libraries);
    EXPECT_TRUE(files.contains("jre/runtime-17/" + ToLowBytes(JAVA_PROGRAM)));
    EXPECT_EQ(files.at("accepted-release"), std::to_string(timestamp) + "\r\n");
  }

  bool LogHas(const std::string& line) const {
    const TLines lines = LogLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  bool LogHasLineStarting(const std::string& start) const {
    const TLines lines = LogLines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(start); });
  }

  THttpTestServer server;
};

// Every way a release can fail its check: the run ends with its own Error
// line and the box, before lib/ or jre/ are touched; the honest server's
// release installs on the next run.
TEST_F(ReleaseVerificationTest, RefusedReleasesChangeNothingAndTheHonestOneFollows) {
  std::string changedByte = rf::DOCUMENT_7;
  changedByte.replace(changedByte.find(">a.jar<"), 7, ">b.jar<");
  std::string alteredComment = rf::SIGNATURE_7;
  const std::string signedTimestamp = "timestamp:" + std::to_string(rf::NEW_TIMESTAMP);
  alteredComment.replace(alteredComment.find(signedTimestamp), signedTimestamp.size(), "timestamp:1700000001");
  const std::string unknownKeyId = KeyIdText(ParseReleaseKey(rf::KEY_C_PUBLIC)->id);
  const std::string trustedKeyId = KeyIdText(ParseReleaseKey(rf::KEY_A_PUBLIC)->id);

  struct TCase {
    const char* name;
    TRelease installed;  // what the install held before the attack
    TRelease attack;
    std::string errorLine;
    bool lineGoesOn = false;  // the line starts with errorLine, and the clock's reading follows
  };
  const std::string refused = "Error: Release not verified: ";
  const std::vector<TCase> cases = {
      {"one changed byte of the document", Release6(),
       {"7", changedByte, Answer(rf::SIGNATURE_7), {{"b.jar", "evil"}, {"client.jar", rf::LIB_CLIENT_7}}},
       refused + "the signature of version 7 does not match the version document: the document was changed after "
                 "it was signed."},
      {"signature by an unknown key", Release6(),
       {"7", rf::DOCUMENT_7, Answer(rf::SIGNATURE_7_BY_UNKNOWN_KEY), Release7().libraries},
       refused + "the signature of version 7 is made with the key " + unknownKeyId +
           ", which is not a trusted release key (trusted: " + trustedKeyId + ")."},
      {"trusted comment altered", Release6(),
       {"7", rf::DOCUMENT_7, Answer(alteredComment), Release7().libraries},
       refused + "the signature of version 7 has a trusted comment that does not match its global signature."},
      {"the document and signature of another version", Release6(),
       {"7", rf::DOCUMENT_6, Answer(rf::SIGNATURE_6), Release6().libraries},
       refused + "the server's signature is of version 6, not of version 7."},
      {"an older signed release", Release7(), Release6(),
       refused + "the release signed at 1700000000 (2023-11-14 22:13:20 UTC) is older than the release accepted "
                 "before, signed at 1760000000 (2025-10-09 08:53:20 UTC)."},
      {"signed in the year 2100", Release6(),
       {"7", rf::DOCUMENT_7, Answer(rf::SIGNATURE_7_IN_2100), Release7().libraries},
       refused + "the release is signed at 4102444800 (2100-01-01 00:00:00 UTC), more than a day after this "
                 "computer's clock (",
       true},
      {"no signature: a 404 page", Release6(), {"7", rf::DOCUMENT_7, std::nullopt, Release7().libraries},
       refused + "the server has no signature of version 7: it answered HTTP status 404."},
      {"an error page with status 200", Release6(), {"7", rf::DOCUMENT_7, Answer("Not found\n"), Release7().libraries},
       refused + "the signature of version 7 is not a minisign signature file."},
      {"an answer over 16 MiB", Release6(),
       {"7", rf::DOCUMENT_7, Answer(std::string(MAX_TEXT_ANSWER_BYTES + 1, 'x')), Release7().libraries},
       refused + "the server's answer for the signature of version 7 is larger than 16777216 bytes, so it is no "
                 "signature file."},
      {"no signature: nothing at all", Release6(),
       {"7", rf::DOCUMENT_7, FaultyAnswer(TTestResponse::Fault::CloseNoAnswer), Release7().libraries},
       refused + "the signature of version 7 could not be fetched: Server returned nothing (no headers, no data)."},
      {"an empty answer", Release6(), {"7", rf::DOCUMENT_7, Answer(""), Release7().libraries},
       refused + "the server sent no signature of version 7."},
      {"an entry without sha256", Release6(),
       {"7", rf::DOCUMENT_7_WITHOUT_DIGEST, Answer(rf::SIGNATURE_7_WITHOUT_DIGEST), Release7().libraries},
       refused + "library client.jar has no valid sha256."},
  };
  config.releaseKeys = {KeyText(rf::KEY_A_PUBLIC)};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder->Path() / "lib");
    fs::remove_all(folder->Path() / "jre");
    fs::remove(folder->Path() / "accepted-release");
    Serve(c.installed);
    ASSERT_TRUE(RunUpdate());
    const TFiles before = InstalledFiles();

    Serve(c.attack);
    const std::size_t boxes = gui.MessageBoxes().size();
    EXPECT_FALSE(RunUpdate());
    EXPECT_TRUE(c.lineGoesOn ? LogHasLineStarting(c.errorLine) : LogHas(c.errorLine))
        << ToUtf8(FromBytes(ReadFile(folder->Path() / "bootstrap.log")));
    EXPECT_FALSE(LogHas("Info: Version file date: 2026-12-15"));
    EXPECT_FALSE(gui.Gadget(splashWindow).visible);
    ASSERT_EQ(gui.MessageBoxes().size(), boxes + 1);
    EXPECT_EQ(gui.MessageBoxes().back(), UNVERIFIED_RELEASE_BOX);
    EXPECT_EQ(InstalledFiles(), before);

    Serve(Release7());
    EXPECT_TRUE(RunUpdate());
    EXPECT_TRUE(LogHas("Info: Release signature verified, signed at 1760000000 (2025-10-09 08:53:20 UTC)."));
    ExpectInstalled(Release7(), rf::NEW_TIMESTAMP);
  }
}

// A trusted key's text with one changed character: a key id the signature
// names, but not the key that made it. That is told apart from a document
// changed after signing and from a key nobody trusts, and each names the
// trusted key ids.
TEST_F(ReleaseVerificationTest, AChangedKeyIsToldApartFromAChangedDocument) {
  std::string changedLine = rf::KEY_A_PUBLIC;
  changedLine[30] = changedLine[30] == 'A' ? 'B' : 'A';  // a byte of the key, not of its id
  const TReleaseKey keyA = *ParseReleaseKey(rf::KEY_A_PUBLIC);
  const TReleaseKey changedA = *ParseReleaseKey(changedLine);
  ASSERT_EQ(changedA.id, keyA.id);
  const TReleaseKey keyB = *ParseReleaseKey(rf::KEY_B_PUBLIC);
  const TReleaseKey keyC = *ParseReleaseKey(rf::KEY_C_PUBLIC);
  const std::string idA = KeyIdText(keyA.id);
  const std::string idB = KeyIdText(keyB.id);
  const std::string idC = KeyIdText(keyC.id);
  std::string changedDocument = rf::DOCUMENT_7;
  changedDocument.replace(changedDocument.find("2026-12-15"), 10, "2026-12-16");
  const std::string what = "the signature of version 7 ";
  const std::string changedKey = what + "is made with the key " + idA +
                                 ", but the trusted key with that id does not verify it: its text differs from the "
                                 "signing key's (trusted: ";
  struct TCase {
    const char* name;
    std::vector<TReleaseKey> keys;
    std::string document;
    std::string failure;  // "" when it verifies
  };
  const TCase cases[] = {
      {"a changed key", {changedA}, rf::DOCUMENT_7, changedKey + idA + ")"},
      {"a changed key beside another", {changedA, keyB}, rf::DOCUMENT_7, changedKey + idA + ", " + idB + ")"},
      {"a changed key and a changed document", {changedA}, changedDocument, changedKey + idA + ")"},
      {"the right key, a changed document", {keyA}, changedDocument,
       what + "does not match the version document: the document was changed after it was signed"},
      {"an untrusted key", {keyC}, rf::DOCUMENT_7,
       what + "is made with the key " + idA + ", which is not a trusted release key (trusted: " + idC + ")"},
      {"no usable key", {}, rf::DOCUMENT_7,
       what + "is made with the key " + idA + ", which is not a trusted release key (trusted: none)"},
      {"a changed copy before the right key", {changedA, keyA}, rf::DOCUMENT_7, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckReleaseSignature(c.document, rf::SIGNATURE_7, c.keys, "7").failure, c.failure);
  }
}

// A record of a release from the future, kept from before such releases
// were refused, would refuse every release until its time: it is named and
// not used, and the release that verifies replaces it.
TEST_F(ReleaseVerificationTest, ARecordFromTheFutureIsNotUsed) {
  config.releaseKeys = {KeyText(rf::KEY_A_PUBLIC)};
  std::ofstream(folder->Path() / "accepted-release", std::ios::binary) << rf::FUTURE_TIMESTAMP << "\r\n";
  Serve(Release7());
  ASSERT_TRUE(RunUpdate());
  EXPECT_TRUE(LogHas("Error: The accepted release in accepted-release is signed at 4102444800 (2100-01-01 00:00:00 "
                     "UTC), more than a day after this computer's clock; the record is not used."));
  ExpectInstalled(Release7(), rf::NEW_TIMESTAMP);
  // The new record holds: an older release is refused again.
  Serve(Release6());
  EXPECT_FALSE(RunUpdate());
}

// Two keys configured while the release manager moves to the second one;
// the second signs in minisign's plain ("Ed") form.
TEST_F(ReleaseVerificationTest, ASecondKeyVerifiesDuringARotation) {
  config.releaseKeys = {KeyText(rf::KEY_A_PUBLIC), u"\n    " + KeyText(rf::KEY_B_PUBLIC) + u"\n  "};
  TRelease release = Release7();
  release.signature = Answer(rf::SIGNATURE_7_PLAIN_BY_B);
  Serve(release);
  ASSERT_TRUE(RunUpdate());
  ExpectInstalled(release, rf::NEW_TIMESTAMP);
  // A signature by the first key still verifies.
  Serve(Release7());
  EXPECT_TRUE(RunUpdate());
}

// A rollback signs an older version again: a cache's copy of its former
// signature would carry an older timestamp than the one accepted, so the
// signature is asked for past any cache's copy, as the version text is.
TEST_F(ReleaseVerificationTest, TheSignatureIsAskedForPastAnyCachesCopy) {
  config.releaseKeys = {KeyText(rf::KEY_A_PUBLIC)};
  const TRelease release = Release7();
  Serve(release);
  ASSERT_TRUE(RunUpdate());
  const std::vector<std::string> targets = server.Targets();
  const std::vector<std::string> heads = server.Heads();
  ASSERT_EQ(targets.size(), heads.size());
  std::size_t signatures = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (targets[i] != "/update/getfile?signature=" + release.version) continue;
    ++signatures;
    EXPECT_NE(heads[i].find("\r\nCache-Control: no-cache"), std::string::npos) << heads[i];
  }
  EXPECT_EQ(signatures, 1u);
}

// Keys built in (the CMake option's blank-separated list) follow config.xml's.
TEST_F(ReleaseVerificationTest, BuiltInKeysFollowTheConfiguredOnes) {
  config.releaseKeys = {u"K0"};
  EXPECT_EQ(TrustedReleaseKeys("  K1 K2  "), (std::vector<Text>{u"K0", u"K1", u"K2"}));
  EXPECT_EQ(TrustedReleaseKeys(""), std::vector<Text>{u"K0"});
  config.releaseKeys.clear();
  EXPECT_EQ(TrustedReleaseKeys(" "), std::vector<Text>{});
  // The test build has none: without config.xml's keys, nothing is asked for.
  EXPECT_EQ(TrustedReleaseKeys(), std::vector<Text>{});
}

// A key text that is no key is named in the log, on one line, and trusts
// nothing.
TEST_F(ReleaseVerificationTest, AKeyThatIsNoKeyIsLoggedAndTheOthersStillVerify) {
  config.releaseKeys = {u"not a key", KeyText(rf::KEY_A_PUBLIC), u"RWQ\r\nbroken\tkey\n"};
  Serve(Release7());
  ASSERT_TRUE(RunUpdate());
  EXPECT_TRUE(LogHas("Error: Release key is not a minisign public key: not a key"));
  EXPECT_TRUE(LogHas("Error: Release key is not a minisign public key: RWQ\\x0D\\x0Abroken\\x09key\\x0A"));
  EXPECT_FALSE(LogHas("broken\tkey"));
  ExpectInstalled(Release7(), rf::NEW_TIMESTAMP);

  config.releaseKeys = {u"not a key"};
  EXPECT_FALSE(RunUpdate());
  EXPECT_EQ(gui.MessageBoxes().back(), UNVERIFIED_RELEASE_BOX);
}

// Without keys an old server (no digests, no signature) works as it always
// did: no signature is asked for and nothing is recorded.
TEST_F(ReleaseVerificationTest, WithoutKeysAnOldServerWorksAsBefore) {
  TRelease release = Release7();
  release.document = rf::DOCUMENT_WITHOUT_DIGESTS;
  release.signature.reset();
  Serve(release);
  ASSERT_TRUE(RunUpdate());
  const TLines lines = LogLines();
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
            (std::vector<std::string>{"Info: Getting latest server version...", "Info: Version: 7",
                                      "Info: Getting version XML content...", "Info: Version file date: 2026-12-15"}));
  for (const std::string& target : server.Targets()) EXPECT_EQ(target.find("signature"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder->Path() / "accepted-release"));
  EXPECT_TRUE(gui.MessageBoxes().empty());
  EXPECT_EQ(ReadFile(folder->Path() / "lib/a.jar"), rf::LIB_A_7);
}

// minisign's files as other tools and systems pass them on.
TEST_F(ReleaseVerificationTest, SignatureFilesInOtherFormsOfLines) {
  const std::vector<TReleaseKey> keys = {*ParseReleaseKey(rf::KEY_A_PUBLIC)};
  std::string crlf;
  for (const char c : rf::SIGNATURE_7) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string noLastBreak = rf::SIGNATURE_7;
  noLastBreak.pop_back();
  // Carriage returns after the trusted comment are not part of what was
  // signed, however many there are.
  std::string returns;
  for (const char c : rf::SIGNATURE_7) returns += c == '\n' ? std::string("\r\r\r\n") : std::string(1, c);
  for (const std::string& file : {crlf, noLastBreak, returns}) {
    const TSignatureCheck check = CheckReleaseSignature(rf::DOCUMENT_7, file, keys, "7");
    EXPECT_EQ(check.failure, "");
    EXPECT_EQ(check.timestamp, rf::NEW_TIMESTAMP);
  }
  for (const std::string& file : {rf::SIGNATURE_7 + "\n", rf::SIGNATURE_7 + "extra\n", "x" + rf::SIGNATURE_7}) {
    EXPECT_EQ(CheckReleaseSignature(rf::DOCUMENT_7, file, keys, "7").failure,
              "the signature of version 7 is not a minisign signature file");
  }
}

// A signature names its version whole: one of a version whose name begins
// or ends alike is no signature of the document asked for.
TEST_F(ReleaseVerificationTest, ASignatureOfAnotherVersionWithASimilarNameIsRefused) {
  struct TCase {
    std::string asked;   // the version the server names, with version 7's document
    std::string signature;
    std::string signedAs;  // "" when it is the asked version's own
  };
  const TCase cases[] = {
      {"1.10", rf::SIGNATURE_AS_1_1, "1.1"},   {"1.1", rf::SIGNATURE_AS_1_10, "1.10"},
      {"1.1", rf::SIGNATURE_AS_1_1_5, "1.1.5"}, {"1.1.5", rf::SIGNATURE_AS_1_1, "1.1"},
      {"1.1", rf::SIGNATURE_AS_1_1, ""},        {"1.10", rf::SIGNATURE_AS_1_10, ""},
      {"1.1.5", rf::SIGNATURE_AS_1_1_5, ""},
  };
  config.releaseKeys = {KeyText(rf::KEY_A_PUBLIC)};
  OpenSplash();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.asked + " beside the signature of " + (c.signedAs.empty() ? c.asked : c.signedAs));
    server.Route("/update/getfile?signature=" + c.asked, Answer(c.signature));
    AttachLog(6);
    if (c.signedAs.empty()) {
      const TReleaseCheck check = VerifyReleaseSignature(FromUtf8(c.asked), rf::DOCUMENT_7);
      EXPECT_TRUE(check.signedRelease);
      EXPECT_EQ(check.timestamp, rf::NEW_TIMESTAMP);
    } else {
      EXPECT_PROGRAM_ENDS(VerifyReleaseSignature(FromUtf8(c.asked), rf::DOCUMENT_7));
      EXPECT_TRUE(LogHas("Error: Release not verified: the server's signature is of version " + c.signedAs +
                         ", not of version " + c.asked + "."));
    }
    TLogger::GetInstance().Close();
  }
}

// Timestamps are compared as numbers: a release signed later is taken
// however many digits either has, and an earlier one refused.
TEST_F(ReleaseVerificationTest, TheRollbackCheckComparesTimestampsAsNumbers) {
  const std::map<std::int64_t, std::string> signatures = {
      {9, rf::SIGNATURE_7_AT_9},
      {10, rf::SIGNATURE_7_AT_10},
      {999999999, rf::SIGNATURE_7_AT_999999999},
      {1000000000, rf::SIGNATURE_7_AT_1000000000},
  };
  const std::pair<std::int64_t, std::int64_t> taken[] = {{9, 10}, {999999999, 1000000000}, {9, 1000000000},
                                                         {10, 10}};
  const std::pair<std::int64_t, std::int64_t> refused[] = {{10, 9}, {1000000000, 999999999}, {1000000000, 9},
                                                           {1000000000, 10}};
  const std::map<std::int64_t, std::string> dated = {
      {9, "9 (1970-01-01 00:00:09 UTC)"},
      {10, "10 (1970-01-01 00:00:10 UTC)"},
      {999999999, "999999999 (2001-09-09 01:46:39 UTC)"},
      {1000000000, "1000000000 (2001-09-09 01:46:40 UTC)"},
  };
  config.releaseKeys = {KeyText(rf::KEY_A_PUBLIC)};
  OpenSplash();
  for (const bool take : {true, false}) {
    for (const auto& [accepted, signedAt] : take ? std::span(taken) : std::span(refused)) {
      SCOPED_TRACE(std::to_string(accepted) + " then " + std::to_string(signedAt));
      ASSERT_TRUE(WriteAcceptedTimestamp(accepted));
      server.Route("/update/getfile?signature=7", Answer(signatures.at(signedAt)));
      AttachLog(6);
      if (take) {
        EXPECT_EQ(VerifyReleaseSignature(u"7", rf::DOCUMENT_7).timestamp, signedAt);
      } else {
        EXPECT_PROGRAM_ENDS(VerifyReleaseSignature(u"7", rf::DOCUMENT_7));
        EXPECT_TRUE(LogHas("Error: Release not verified: the release signed at " + dated.at(signedAt) +
                           " is older than the release accepted before, signed at " + dated.at(accepted) + "."));
      }
      TLogger::GetInstance().Close();
    }
  }
}

// The record is replaced by a rename: nothing beside it stays, and a record
// that holds no number counts as none.
TEST_F(ReleaseVerificationTest, TheAcceptedReleaseRecord) {
  EXPECT_EQ(ReadAcceptedTimestamp(), 0);
  ASSERT_TRUE(WriteAcceptedTimestamp(1800000000));
  ASSERT_TRUE(WriteAcceptedTimestamp(1800000001));
  EXPECT_EQ(ReadAcceptedTimestamp(), 1800000001);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder->Path()), fs::directory_iterator()), 1);
  std::ofstream(folder->Path() / "accepted-release") << "garbage";
  EXPECT_EQ(ReadAcceptedTimestamp(), 0);
}

// Whatever else stands at the record's name is no record, and it is read
// neither for good (a pipe, a device) nor whole (a large file).
TEST_F(ReleaseVerificationTest, AnythingButASmallFileIsNoAcceptedRelease) {
  const fs::path record = folder->Path() / "accepted-release";
  const std::function<bool()> puts[] = {
      [&] { return MakeNamedPipe(record); },
      [&] { return fs::create_directory(record); },
      [&] {
        std::error_code failed;
        fs::create_symlink(ON_WINDOWS ? "NUL" : "/dev/zero", record, failed);
        return !failed;
      },
      [&] { return static_cast<bool>(std::ofstream(record) << "1800000000" << std::string(100, ' ') << "\r\n"); },
  };
  for (const auto& put : puts) {
    fs::remove_all(record);
    if (!put()) continue;  // no pipes or links on this system
    SCOPED_TRACE(static_cast<int>(fs::symlink_status(record).type()));
    EXPECT_EQ(ReadAcceptedTimestamp(), 0);
  }
}

}  // namespace
