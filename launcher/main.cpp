/*
 * Brings up GTK as the GUI backend, then runs the launcher.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "gui/gtk_backend.h"
#include "launcher/startup.h"

int main(int argc, char** argv) {
  static TGtkBackend gtk;
  if (!gtk.Init(&argc, &argv)) {
    std::fprintf(stderr, "ondaro-launcher: cannot open a display; the launcher needs a graphical session.\n");
    return 0;
  }
  SetGuiBackend(&gtk);
  // Built after Init, so options GTK removed from argv are absent.
  RunLauncher(std::vector<std::string>(argv + 1, argv + argc));
}
