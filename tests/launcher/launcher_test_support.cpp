/*
 * Gives each launcher test a fresh world and takes it down again. Set-up resets the launcher's
 * globals and makes an ending throw, so code after it does not run and the test can catch it. The
 * helpers then fill those same globals, so they must run after set-up.
 */
#include "tests/launcher/launcher_test_support.h"

#include <libxml/tree.h>

#include <fstream>
#include <regex>

#include "launcher/constants.h"
#include "launcher/globals.h"
#include "launcher/transfer/requests.h"
#include "launcher/xml/xml.h"
#include "logging/file_log_writer.h"
#include "logging/logger.h"
#include "platform/app_title.h"
#include "platform/program_exit.h"

TLines Concat(TLines first, const TLines& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

void TLauncherTest::SetUp() {
  folder.emplace();
  currentDir.emplace(folder->Path());
  SetGuiBackend(&gui);
  SetApplicationTitle(APPLICATION_TITLE);
  SetEndProgramHookForTests([] { throw TProgramEnded{}; });
  TLogger::GetInstance().Close();
  config = TConfig{};
  logger = &TLogger::GetInstance();
  serverHost.clear();
  serverPort.clear();
  splashWindow = 0;
  progressBar = 0;
  versionDoc = nullptr;
  jrePath.clear();
  buildNumber = u"15";
}

void TLauncherTest::TearDown() {
  if (versionDoc) xmlFreeDoc(versionDoc);
  versionDoc = nullptr;
  // The log is closed and the directory guard released before the folder goes, since Windows
  // refuses to remove an open file or a process's current directory.
  TLogger::GetInstance().Close();
  SetEndProgramHookForTests(nullptr);
  SetGuiBackend(nullptr);
  currentDir.reset();
  folder.reset();
}

void TLauncherTest::AttachLog(int level) {
  auto writer = std::make_shared<TFileLogWriter>();
  writer->SetLevel(level);
  writer->SetFilename(LOG_FILE);
  TLogger::GetInstance().AddWriter(writer);
}

TLines TLauncherTest::LogLines() const {
  std::ifstream in(folder->Path() / "bootstrap.log", std::ios::binary);
  // Drops two space-separated fields: "12:00 pc Info: x" becomes "Info: x". The second may be
  // empty, and a line that doesn't match stays whole.
  static const std::regex prefix(R"(^\S+ \S* )");
  TLines lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::regex_replace(line, prefix, "", std::regex_constants::format_first_only));
  }
  return lines;
}

void TLauncherTest::UseServer(const THttpTestServer& server) {
  InitRequests();
  serverHost = u"127.0.0.1";
  serverPort = ToText(server.Port());
}

void TLauncherTest::OpenSplash() {
  splashWindow = gui.CreateWindow(u"Ondaro", 0, 0, 595, 366, WINDOW_CENTERED);
  progressBar = gui.CreateProgressBar(5, 351, 585, 7, splashWindow, 0);
}

void TLauncherTest::UseDocument(const std::string& xml) {
  if (versionDoc) xmlFreeDoc(versionDoc);
  versionDoc = ParseXmlText(xml);
  // A failed ASSERT returns from this helper alone; the calling test runs on with a null document.
  ASSERT_NE(versionDoc, nullptr) << xml;
}
