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
#include "tests/support/temp_folder.h"

// Thrown by the end-of-program hook instead of ending the test process.
struct TProgramEnded {};

class TLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Attaches a file writer for bootstrap.log as start-up does, at the level.
  void AttachLog(int level = 7);
  // The log's lines without timestamp and host: "Info: message".
  std::vector<std::string> LogLines() const;

  std::optional<TTempFolder> folder;
  std::optional<TCurrentDirGuard> currentDir;
  TScriptedBackend gui;
};

// Runs the statement and reports whether it ended the program.
#define EXPECT_PROGRAM_ENDS(statement) EXPECT_THROW(statement, TProgramEnded)
