/*
 * Builds the Java client's command line from the launcher's globals, logs it under a banner and
 * starts the process, noting the outcome for the run summary. jrePath must be set first, which
 * UpdateJavaRuntime does.
 */
#include "launcher/install/client_launch.h"

#include "launcher/constants.h"
#include "launcher/pipeline/folder_lock.h"
#include "launcher/globals.h"
#include "launcher/report/run_summary.h"
#include "platform/process.h"

void LogBanner(const Text& title) {
  logger->LogInfo(u"");
  logger->LogInfo(SEPARATOR);
  logger->LogInfo(title);
  logger->LogInfo(SEPARATOR);
}

Text BuildCommandLine() {
  Text commandLine = jrePath + u"/bin/java";
  // Classes loaded with -cp belong to the unnamed module, so these two options open the packages
  // to their deep reflection.
  commandLine += u" --add-opens java.base/java.lang=ALL-UNNAMED";
  commandLine += u" --add-opens javafx.graphics/com.sun.javafx.application=ALL-UNNAMED";
  commandLine += u" -cp " + CLASS_PATH;
  commandLine += u" -Dondaro.server.hostname=" + serverHost;
  commandLine += u" -Dondaro.server.port=" + serverPort;
  commandLine += u" -Dondaro.webfactory=javafx";
  commandLine += u" -Dondaro.launcher.version=" + LAUNCHER_VERSION + u"." + buildNumber;
  // These must stay ahead of the class name: java passes whatever follows it to the client as
  // plain arguments.
  for (const auto& [key, value] : config.params) commandLine += u" -D" + key + u"=" + value;
  commandLine += u" " + CLIENT_CLASS;
  return commandLine;
}

void StartClient() {
  const Text commandLine = BuildCommandLine();
  LogBanner(u"STARTING APPLICATION");
  logger->LogInfo(commandLine);
  const std::optional<TProcess> process = StartProcess(commandLine);
  // Without a process there is nothing to detach, so the empty optional must not reach the
  // dereference below.
  if (!process) {
    logger->LogError(u"Failed to start JVM process");
    NoteOutcome(OUTCOME_CLIENT_START_FAILED);
    return;
  }
  logger->LogInfo(u"JVM process has been started sucessfully");
  NoteOutcome(OUTCOME_CLIENT_STARTED);
  NoteClientStarted();
  DetachProcess(*process);
}
