#include "launcher/release_verification.h"

#include <libxml/tree.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "launcher/constants.h"
#include "launcher/globals.h"
#include "launcher/java_runtime.h"
#include "launcher/libraries.h"
#include "launcher/release_signature.h"
#include "launcher/version_document.h"
#include "logging/logger.h"
#include "platform/sha256.h"
#include "release_fixtures.h"
#include "tests/launcher/launcher_test_support.h"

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

  THttpTestServer server;
};

// Every way a release can fail its check: the run ends with its own Error
// line and the box, before lib/ or jre/ are touched; the honest server's
// release installs on the next run.
TEST_F(ReleaseVerificationTest, RefusedReleasesChangeNothingAndTheHonestOneFollows) {
  std::string changedByte = rf::DOCUMENT_7;
  changedByte.replace(changedByte.find(">a.jar<"), 7, ">b.jar<");
  std::string alteredComment = rf::SIGNATURE_7;
  alteredComment.replace(alteredComment.find("timestamp:1800000000"), 20, "timestamp:1900000000");
  const std::string unknownKeyId = KeyIdText(ParseReleaseKey(rf::KEY_C_PUBLIC)->id);

  struct TCase {
    const char* name;
    TRelease installed;  // what the install held before the attack
    TRelease attack;
    std::string errorLine;
  };
  const std::string refused = "Error: Release not verified: ";
  const std::vector<TCase> cases = {
      {"one changed byte of the document", Release6(),
       {"7", changedByte, Answer(rf::SIGNATURE_7), {{"b.jar", "evil"}, {"client.jar", rf::LIB_CLIENT_7}}},
       refused + "the signature of version 7 does not match the version document."},
      {"signature by an unknown key", Release6(),
       {"7", rf::DOCUMENT_7, Answer(rf::SIGNATURE_7_BY_UNKNOWN_KEY), Release7().libraries},
       refused + "the signature of version 7 is made with the key " + unknownKeyId +
           ", which is not a trusted release key."},
      {"trusted comment altered", Release6(),
       {"7", rf::DOCUMENT_7, Answer(alteredComment), Release7().libraries},
       refused + "the signature of version 7 has a trusted comment that does not match its global signature."},
      {"the document and signature of another version", Release6(),
       {"7", rf::DOCUMENT_6, Answer(rf::SIGNATURE_6), Release6().libraries},
       refused + "the server's signature is of version 6, not of version 7."},
      {"an older signed release", Release7(), Release6(),
       refused + "the release signed at 1700000000 is older than the release accepted before, signed at 1800000000."},
      {"no signature: a 404 page", Release6(), {"7", rf::DOCUMENT_7, std::nullopt, Release7().libraries},
       refused + "the signature of version 7 is not a minisign signature file."},
      {"no signature: nothing at all", Release6(),
       {"7", rf::DOCUMENT_7, FaultyAnswer(TTestResponse::Fault::CloseNoAnswer), Release7().libraries},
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
    EXPECT_TRUE(LogHas(c.errorLine)) << ToUtf8(FromBytes(ReadFile(folder->Path() / "bootstrap.log")));
    EXPECT_FALSE(LogHas("Info: Version file date: 2026-12-15"));
    EXPECT_FALSE(gui.Gadget(splashWindow).visible);
    ASSERT_EQ(gui.MessageBoxes().size(), boxes + 1);
    EXPECT_EQ(gui.MessageBoxes().back(), UNVERIFIED_RELEASE_BOX);
    EXPECT_EQ(InstalledFiles(), before);

    Serve(Release7());
    EXPECT_TRUE(RunUpdate());
    EXPECT_TRUE(LogHas("Info: Release signature verified, signed at 1800000000."));
    ExpectInstalled(Release7(), rf::NEW_TIMESTAMP);
  }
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

// A key text that is no key is named in the log and trusts nothing.
TEST_F(ReleaseVerificationTest, AKeyThatIsNoKeyIsLoggedAndTheOthersStillVerify) {
  config.releaseKeys = {u"not a key", KeyText(rf::KEY_A_PUBLIC)};
  Serve(Release7());
  ASSERT_TRUE(RunUpdate());
  EXPECT_TRUE(LogHas("Error: Release key is not a minisign public key: not a key"));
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

}  // namespace
