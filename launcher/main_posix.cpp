#include <cstdio>
#include <string>
#include <vector>

#include "gui/gtk_backend.h"
#include "launcher/last_resort.h"
#include "launcher/startup.h"

int main(int argc, char** argv) {
  return RunWithLastResort([&] {
    // Taken before GTK removes its own options from argv: they count as
    // arguments, so "-v" beside one of them is no version query.
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    static TGtkBackend gtk;
    if (!gtk.Init(&argc, &argv)) {
      std::fprintf(stderr, "ondaro-launcher: cannot open a display; the launcher needs a graphical session.\n");
      return;
    }
    SetGuiBackend(&gtk);
    RunLauncher(arguments);
  });
}
