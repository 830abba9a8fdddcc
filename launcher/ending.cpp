/*
 * Frees the shared version document, then closes the log before ending the program.
 */
#include "launcher/ending.h"

#include <libxml/tree.h>

#include "launcher/globals.h"
#include "platform/program_exit.h"

void Quit() {
  if (versionDoc) {
    xmlFreeDoc(versionDoc);
    versionDoc = nullptr;
  }
  TLogger::GetInstance().Close();
  EndProgram();
}
