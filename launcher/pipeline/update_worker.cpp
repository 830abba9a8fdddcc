/*
 * Runs the update from version document to client start as one sequence on the worker thread, each
 * step relying on the one before. Each path through it finishes in Quit or in the last-resort
 * ending, so control never returns to the thread's caller.
 */
#include "launcher/pipeline/update_worker.h"

#include "launcher/install/client_launch.h"
#include "launcher/constants.h"
#include "launcher/pipeline/ending.h"
#include "launcher/pipeline/folder_lock.h"
#include "launcher/globals.h"
#include "launcher/install/java_runtime.h"
#include "launcher/pipeline/last_resort.h"
#include "launcher/install/libraries.h"
#include "launcher/report/run_summary.h"
#include "launcher/pipeline/version_document.h"

namespace {

[[noreturn]] void RunPipeline() {
  versionDoc = GetVersionDocument();
  // Null means an answer that did not parse or had no root element; without any answer
  // GetVersionDocument has already ended the program.
  if (!versionDoc) {
    logger->LogError(u"Failed to start ondaro client due to missing version xml document.");
    Quit();
  }
  UpdateLibraries();
  UpdateJavaRuntime();
  // A second start while another launcher worked here: its client serves.
  if (ClientStartedWhileWaiting()) {
    logger->LogInfo(CLIENT_ALREADY_STARTED);
    NoteOutcome(OUTCOME_CLIENT_ALREADY_STARTED);
  } else {
    StartClient();
  }
  Quit();
}

}  // namespace

void UpdateThread() {
  try {
    RunPipeline();
  } catch (...) {
    // An exception leaving a thread's function would call std::terminate.
    EndOnUnexpectedException();
  }
}
