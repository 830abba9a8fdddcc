#pragma once
// Fixture for launcher tests: a temporary folder as the current directory,
// the scripted GUI backend, endings observed as a thrown TProgramEnded, and
// helpers to read bootstrap.log back.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/scripted_backend.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_folder.h"

using TLines = std::vector<std::string>;

// The first lines followed by the second.
TLines Concat(TLines first, const TLines& second);

// Thrown by the end-of-program hook instead of ending the test process.
struct TProgramEnded {};

class TLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Attaches a file writer for bootstrap.log as start-up does, at the level.
  void AttachLog(int level = 7);
  // The log's lines without timestamp and host: "Info: message".
  TLines LogLines() const;
  // Points serverHost and serverPort at the test server, as start-up would.
  void UseServer(const THttpTestServer& server);
  // A splash window with its progress bar, for steps that hide it or move the bar.
  void OpenSplash();
  // Parses the text into versionDoc, replacing what it held.
  void UseDocument(const std::string& xml);

  std::optional<TTempFolder> folder;
  std::optional<TCurrentDirGuard> currentDir;
  TScriptedBackend gui;
};

// Runs the statement and reports whether it ended the program.
#define EXPECT_PROGRAM_ENDS(statement) EXPECT_THROW(statement, TProgramEnded)
