#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gui/gtk_backend.h"
#include "launcher/last_resort.h"
#include "launcher/startup.h"

int main(int argc, char** argv) {
  // One malloc arena for both threads: each further arena reserves 64 MiB of
  // address space, and when that reservation fails inside GLib its report of
  // the failure recurses until the stack overflows.
  mallopt(M_ARENA_MAX, 1);
  return RunWithLastResort([&] {
    // Taken before GTK removes its own options from argv: they count as
    // arguments, so "-v" beside one of them is no version query.
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    NoteFolderRecordAtStart();
    static TGtkBackend gtk;
    if (!gtk.Init(&argc, &argv)) {
      std::fprintf(stderr, "ondaro-launcher: cannot open a display; the launcher needs a graphical session.\n");
      return;
    }
    SetGuiBackend(&gtk);
    RunLauncher(arguments);
  });
}
