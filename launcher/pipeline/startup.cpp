#include "launcher/pipeline/startup.h"

#include <algorithm>
#include <ctime>
#include <iomanip>
#include <locale>
#include <memory>
#include <sstream>

#include "gui/resources.h"
#include "launcher/pipeline/config.h"
#include "launcher/pipeline/connection_check.h"
#include "launcher/constants.h"
#include "launcher/pipeline/event_relay.h"
#include "launcher/pipeline/folder_lock.h"
#include "launcher/globals.h"
#include "launcher/pipeline/installer_calls.h"
#include "launcher/report/log_server.h"
#include "launcher/report/one_line_log_writer.h"
#include "launcher/transfer/requests.h"
#include "launcher/report/run_summary.h"
#include "launcher/pipeline/update_worker.h"
#include "logging/file_log_writer.h"
#include "logging/logger.h"
#include "platform/app_title.h"
#include "platform/file_name.h"
#include "platform/filesystem.h"
#include "platform/program_exit.h"
#include "platform/volume.h"

namespace {

constexpr std::int64_t BYTES_PER_MB = 1048576;
constexpr int DEBUG_LEVEL = 7;
constexpr int INFO_LEVEL = 6;

constexpr int SPLASH_WIDTH = 595;
constexpr int SPLASH_HEIGHT = 366;
constexpr int SPLASH_PICTURE_HEIGHT = 346;

// Today's date as "05 Mar 2024": the C library's default locale, whatever
// locale the GUI toolkit has switched the process to.
Text TodayText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << std::put_time(&local, "%d %b %Y");
  return FromUtf8(out.str());
}

}  // namespace

Text ProgramFolder(const Text& programPath) {
  const Text path = WithSlashSeparators(programPath);
  const std::size_t last = path.rfind(u'/');
  if (last == Text::npos) return u"";
  Text folder = path.substr(0, last);
  const bool isRoot = folder.empty() || (folder.size() == 2 && folder[1] == u':');
  if (isRoot) folder += u'/';
  return folder;
}

void ChangeToProgramFolder() { ChangeToProgramFolder(GetProgramPath()); }

void NoteFolderRecordAtStart() {
  const Text folder = ProgramFolder(GetProgramPath());
  if (!folder.empty()) NoteRecordAtStart(folder + u"/" + LOCK_FILE);
}

void ChangeToProgramFolder(const Text& programPath) {
  const Text folder = ProgramFolder(programPath);
  if (!folder.empty() && SetCurrentDir(folder)) return;
  Gui().MessageBox(PROGRAM_FOLDER_BOX_START + (folder.empty() ? UNKNOWN_PROGRAM_FOLDER : folder) +
                   PROGRAM_FOLDER_BOX_END);
  EndProgram();
}

void ShowVersionInfo(const std::vector<std::string>& arguments) {
  if (arguments.size() != 1 || arguments[0] != "-v") return;
  Gui().MessageBox(u"Ondaro Client Launcher \nVersion: " + LAUNCHER_VERSION + u"." + buildNumber +
                   u"\nDate: " + TodayText());
  EndProgram();
}

Text VolumePath(const Text& currentDir) {
  // A drive's "X:\" is a Windows path's: on Linux no current folder begins so.
  Text path = currentDir;
  std::replace(path.begin(), path.end(), u'\\', u'/');
  if (path.size() >= 3 && path.compare(1, 2, u":/") == 0) return path.substr(0, 3);
  return u"/";
}

std::int64_t GetFreeSpaceMB() { return GetVolumeFreeBytes(VolumePath(GetCurrentDir())) / BYTES_PER_MB; }

void CheckFreeSpace() { CheckFreeSpace(GetFreeSpaceMB()); }

void CheckFreeSpace(std::int64_t freeSpaceMB) {
  if (freeSpaceMB >= MIN_FREE_SPACE_MB) return;
  // An installed client can still start on a nearly full volume.
  if (FolderExists(LIB_FOLDER) && FolderExists(JRE_FOLDER)) return;
  Gui().MessageBox(u"This volume has only " + ToText(freeSpaceMB) + u" MB. Please make sure that you have at least " +
                   ToText(MIN_FREE_SPACE_MB) + u" MB in order to run this application.");
  EndProgram();
}

// The log server, when config.xml names one, gets every line the file does.
void SetUpLogger() {
  const int level = config.logger == u"debug" ? DEBUG_LEVEL : INFO_LEVEL;
  auto writer = std::make_shared<TFileLogWriter>();
  writer->SetLevel(level);
  writer->SetFilename(LOG_FILE);
  logger = &TLogger::GetInstance();
  logger->AddWriter(std::make_shared<TOneLineLogWriter>(writer));
  AttachLogServer(level);
  AttachRunSummary();
  LogInfo(u"Launcher version: " + LAUNCHER_VERSION);
  LogInfo(u"Server address: " + config.host);
  LogInfo(u"Server port: " + config.port);
  LogInfo(u"Logger level: " + config.logger);
  if (config.secure) LogInfo(HTTPS_IN_USE);
  LogLogServer();
}

void OpenSplashWindow(const std::optional<TPicture>& picture) {
  TGuiBackend& gui = Gui();
  splashWindow = gui.CreateWindow(APPLICATION_TITLE, 0, 0, SPLASH_WIDTH, SPLASH_HEIGHT, WINDOW_CENTERED);
  const TGadget panel = gui.CreatePanel(0, 0, SPLASH_WIDTH, SPLASH_PICTURE_HEIGHT, splashWindow, 0, u"");
  if (picture) gui.SetPicture(panel, *picture, PICTURE_FIT_WIDTH);
  const int width = gui.ClientWidth(splashWindow);
  const int height = gui.ClientHeight(splashWindow);
  progressBar = gui.CreateProgressBar(5, height - 15, width - 10, 7, splashWindow, 0);
  gui.SetProgressColor(progressBar, 0, 0, 0);
}

void RunMainLoop() {
  // A window close ends the run; everything else is for a dialog the
  // worker may be running (the worker drives the progress bar itself).
  for (;;) {
    const TEvent event = Gui().WaitEvent();
    if (event.id == EVENT_CLOSE_WINDOW) EndProgram();
    RelayEvent(event);
  }
}

void RunLauncher(const std::vector<std::string>& arguments) {
  // First, so that even the box of a failed change of folder has its caption.
  SetApplicationTitle(APPLICATION_TITLE);
  StartRunSummary();
  ChangeToProgramFolder();
  buildNumber = LoadResourceText(BUILD_RESOURCE);
  HandleInstallerCalls(arguments);
  ShowVersionInfo(arguments);
  CheckFreeSpace();
  std::optional<TConfig> loaded = LoadConfig();
  if (!loaded) EndProgram();
  config = std::move(*loaded);
  // Before the log is opened, so that the first run's log stays whole.
  TakeFolderLock(FOLDER_LOCK_WAIT);
  SetUpLogger();
  ReportFolderLockFailure();
  // libcurl's global set-up, on the main thread before any request.
  InitRequests();
  WaitForServer();
  serverHost = config.host;
  serverPort = config.port;
  // A run that waited for the folder's lock has its splash window up already.
  if (!splashWindow) OpenSplashWindow(LoadResourcePicture(SPLASH_RESOURCE));
  NoteWorkerStarting();
  StartThread(UpdateThread);
  RunMainLoop();
}
