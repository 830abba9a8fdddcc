// ondaro-demo-server --publish and --rollback as real processes on real
// folders: what they refuse, what they leave when they fail, and what a
// rollback signs.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/sha256.h"
#include "tests/support/temp_folder.h"
#include "tests/tools/tool_test_support.h"

namespace fs = std::filesystem;

namespace {

const std::string SERVER = DEMO_SERVER_PATH;

std::string Sha256Of(const std::string& bytes) {
  TSha256 hash;
  hash.Update(bytes.data(), bytes.size());
  return Sha256Hex(hash.Finish());
}

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto status = RunTool(MINISIGN_PATH, {"-G", "-W", "-p", Path("key.pub"), "-s", Path("key.key")}).status;
    ASSERT_EQ(status, 0);
  }

  std::string Path(const std::string& relative) const { return (folder.Path() / relative).string(); }
  std::string Served() const { return Path("served"); }

  // release/VERSION with the jars and a runtime archive whose java runs.
  std::string WriteVersion(const std::string& version, const std::string& jar = "the jar") {
    folder.WriteFile("release/" + version + "/lib/a.jar", jar);
    fs::create_directories(folder.Path() / "release" / version / "jre");
    WriteZip(folder.Path() / "release" / version / "jre/runtime-17.zip",
             {{"runtime-17/bin/java", "#!/bin/sh\n", 0100755}});
    return Path("release/" + version);
  }

  int Run(std::vector<std::string> arguments) const { return RunTool(SERVER, arguments).status; }
  int Publish(const std::string& version, bool sign = false) const {
    std::vector<std::string> arguments = {"--publish", Path("release/" + version), "--to", Served()};
    if (sign) arguments.insert(arguments.end(), {"--sign", Path("key.key")});
    return Run(arguments);
  }

  std::string Latest() const { return folder.ReadFile("served/current/version.txt"); }
  std::string Document(const std::string& version) const {
    return folder.ReadFile("served/releases/" + version + "/version.xml");
  }
  // What a publish left of its own work: names starting with ".".
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder.Path() / "served")) {
      const auto name = entry.path().filename().string();
      if (name.starts_with(".") && name != ".publish.lock") names.push_back(entry.path().string());
    }
    return names;
  }

  TTempFolder folder;
};

// Whatever --check finds refuses the publish, and the latest version stays.
TEST_F(PublishTest, WhatTheCheckRefusesIsNotPublished) {
  WriteVersion("1.0.0");
  ASSERT_EQ(Publish("1.0.0"), 0);
  struct TCase {
    const char* id;
    std::string version;
    void (*spoil)(const TTempFolder&, const std::string&);
  };
  const TCase cases[] = {
      {"no libraries", "2.0.0", [](const TTempFolder& f, const std::string& v) { fs::remove_all(f.Path() / v / "lib"); }},
      {"no runtime", "2.0.1", [](const TTempFolder& f, const std::string& v) { fs::remove_all(f.Path() / v / "jre"); }},
      {"a runtime without its java", "2.0.2",
       [](const TTempFolder& f, const std::string& v) {
         WriteZip(f.Path() / v / "jre/runtime-17.zip", {{"runtime-17/readme", "no java", 0100644}});
       }},
      {"a document of its own", "2.0.3",
       [](const TTempFolder& f, const std::string& v) { f.WriteFile(v + "/version.xml", "<version/>"); }},
      {"no version name", "2.x", [](const TTempFolder&, const std::string&) {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.id);
    WriteVersion(c.version);
    c.spoil(folder, "release/" + c.version);
    EXPECT_EQ(Publish(c.version), 1);
    EXPECT_EQ(Latest(), "1.0.0");
    EXPECT_FALSE(fs::exists(folder.Path() / "served/releases" / c.version));
  }
}

// A version's content never changes once published (caches keep its files
// for good): a jar replaced in place, with the same size and modification
// time, is refused under the same version, and published under a new one
// its document lists the new digest.
TEST_F(PublishTest, AChangedFileIsPublishedOnlyAsANewVersionAndListedWithItsNewDigest) {
  const std::string first = "jar bytes, release 1";
  const std::string second = "jar bytes, release 2";
  WriteVersion("1.0.0", first);
  ASSERT_EQ(Publish("1.0.0"), 0);
  const std::string published = Document("1.0.0");
  const fs::path jar = folder.Path() / "release/1.0.0/lib/a.jar";
  const auto time = fs::last_write_time(jar);
  std::ofstream(jar, std::ios::binary | std::ios::in) << second;
  fs::last_write_time(jar, time);

  EXPECT_EQ(Publish("1.0.0"), 1);
  EXPECT_EQ(Document("1.0.0"), published);
  // The same files again, on another day, are the same release: published
  // again as they were.
  std::ofstream(jar, std::ios::binary | std::ios::in) << first;
  fs::last_write_time(folder.Path() / "release/1.0.0", fs::file_time_type::clock::now() - std::chrono::hours(72));
  EXPECT_EQ(Publish("1.0.0"), 0);
  EXPECT_EQ(Document("1.0.0"), published);
  std::ofstream(jar, std::ios::binary | std::ios::in) << second;

  fs::rename(folder.Path() / "release/1.0.0", folder.Path() / "release/1.0.1");
  ASSERT_EQ(Publish("1.0.1"), 0);
  EXPECT_NE(Document("1.0.1").find("sha256=\"" + Sha256Of(second) + "\">a.jar<"), std::string::npos);
  EXPECT_NE(Document("1.0.0").find("sha256=\"" + Sha256Of(first) + "\">a.jar<"), std::string::npos);
  EXPECT_EQ(folder.ReadFile("served/files/" + Sha256Of(first)), first);
  EXPECT_EQ(folder.ReadFile("served/current/lib/a.jar"), second);
  EXPECT_EQ(Latest(), "1.0.1");
}

// A publish that fails half-way (here its signing) leaves the previous
// release served and no version that lacks a part; the next one clears
// what it left.
TEST_F(PublishTest, AFailedPublishLeavesThePreviousReleaseServed) {
  WriteVersion("1.0.0");
  ASSERT_EQ(Publish("1.0.0"), 0);
  WriteVersion("2.0.0", "the next jar");
  folder.WriteFile("not-a-key", "no minisign key");
  EXPECT_EQ(Run({"--publish", Path("release/2.0.0"), "--to", Served(), "--sign", Path("not-a-key")}), 1);
  EXPECT_EQ(Latest(), "1.0.0");
  EXPECT_EQ(folder.ReadFile("served/current/lib/a.jar"), "the jar");
  EXPECT_FALSE(fs::exists(folder.Path() / "served/releases/2.0.0"));

  ASSERT_EQ(Publish("2.0.0"), 0);
  EXPECT_EQ(Latest(), "2.0.0");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(PublishTest, APublishWaitsForNoOtherAndRefusesToInterleave) {
  WriteVersion("1.0.0");
  ASSERT_EQ(Publish("1.0.0"), 0);
  const int lock = open(Path("served/.publish.lock").c_str(), O_RDWR);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  WriteVersion("2.0.0", "the next jar");
  EXPECT_EQ(Publish("2.0.0"), 1);
  EXPECT_EQ(Run({"--rollback", "1.0.0", "--to", Served()}), 1);
  close(lock);
  EXPECT_EQ(Publish("2.0.0"), 0);
}

// A rollback of a signed release signs it again, so that launchers which
// accepted the newer release's timestamp accept it; without a key, or for a
// version not (or no longer wholly) published, nothing changes.
TEST_F(PublishTest, RollbackSignsTheOlderReleaseAgainAndSwitchesToIt) {
  WriteVersion("1.0.0");
  WriteVersion("2.0.0", "the next jar");
  ASSERT_EQ(Publish("1.0.0", true), 0);
  const std::string oldSignature = folder.ReadFile("served/releases/1.0.0/version.xml.minisig");
  sleep(1);  // a timestamp is in whole seconds
  ASSERT_EQ(Publish("2.0.0", true), 0);
  const std::string newerSignature = folder.ReadFile("served/releases/2.0.0/version.xml.minisig");

  EXPECT_EQ(Run({"--rollback", "1.0.0", "--to", Served()}), 1);
  EXPECT_EQ(Run({"--rollback", "3.0.0", "--to", Served(), "--sign", Path("key.key")}), 1);
  EXPECT_EQ(Latest(), "2.0.0");

  ASSERT_EQ(Run({"--rollback", "1.0.0", "--to", Served(), "--sign", Path("key.key")}), 0);
  EXPECT_EQ(Latest(), "1.0.0");
  EXPECT_EQ(folder.ReadFile("served/current/lib/a.jar"), "the jar");
  const auto timestamp = [](const std::string& signature) {
    const auto at = signature.find("timestamp:");
    return at == std::string::npos ? -1 : std::stoll(signature.substr(at + 10));
  };
  const std::string signature = folder.ReadFile("served/releases/1.0.0/version.xml.minisig");
  EXPECT_GT(timestamp(signature), timestamp(oldSignature));
  EXPECT_GE(timestamp(signature), timestamp(newerSignature));
  EXPECT_EQ(RunTool(SERVER, {"--check", Path("served/releases/1.0.0/version.xml"), "--public-key", Path("key.pub")})
                .status,
            0);

  // The origin no longer holds a file of 2.0.0: it cannot be rolled back to.
  fs::remove(folder.Path() / "served/files" / Sha256Of("the next jar"));
  EXPECT_EQ(Run({"--rollback", "2.0.0", "--to", Served(), "--sign", Path("key.key")}), 1);
  EXPECT_EQ(Latest(), "1.0.0");
}

}  // namespace
