/*
 * Runs one launch in fixed order, library and runtime updates before the client starts, and ends
 * the program through Quit even when no version document was obtained.
 */
#include "launcher/update_worker.h"

#include <libxml/tree.h>

#include "launcher/client_launch.h"
#include "launcher/globals.h"
#include "launcher/java_runtime.h"
#include "launcher/last_resort.h"
#include "launcher/libraries.h"
#include "launcher/version_document.h"
#include "platform/program_exit.h"

namespace {

[[noreturn]] void RunPipeline() {
  versionDoc = GetVersionDocument();
  if (!versionDoc) {
    logger->LogError(u"Failed to start ondaro client due to missing version xml document.");
    Quit();
  }
  UpdateLibraries();
  UpdateJavaRuntime();
  StartClient();
  Quit();
}

}  // namespace

void UpdateThread() {
  try {
    RunPipeline();
  } catch (...) {
    EndOnUnexpectedException();
  }
}

// The null check lets RunPipeline call this without a document; the log closes last before the
// program ends.
void Quit() {
  if (versionDoc) {
    xmlFreeDoc(versionDoc);
    versionDoc = nullptr;
  }
  TLogger::GetInstance().Close();
  EndProgram();
}
