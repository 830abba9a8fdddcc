/*
 * Frees the version document and logs the run summary before closing the logger, then ends the
 * program.
 */
#include "launcher/pipeline/ending.h"

#include <libxml/tree.h>

#include "launcher/globals.h"
#include "launcher/report/run_summary.h"
#include "platform/program_exit.h"

void Quit() {
  if (versionDoc) {
    xmlFreeDoc(versionDoc);
    versionDoc = nullptr;
  }
  LogRunSummary();
  TLogger::GetInstance().Close();
  EndProgram();
}
