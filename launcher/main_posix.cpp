#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "gui/gtk_backend.h"
#include "launcher/constants.h"
#include "launcher/pipeline/last_resort.h"
#include "launcher/pipeline/startup.h"
#include "platform/resource_limits.h"

namespace {

// GTK ends the process without a word (SIGABRT) when it cannot open a box's
// icon; the limit on open files is looked at before it starts, while a
// message can still be written.
bool HasRoomToStart() {
  const std::uint64_t files = RaiseOpenFileLimit(OPEN_FILES_NEEDED);
  if (files >= OPEN_FILES_NEEDED) return true;
  std::fprintf(stderr,
               "ondaro-launcher: only %llu files may be open at once (ulimit -n), and the launcher needs %llu. "
               "Raise the limit and start it again.\n",
               static_cast<unsigned long long>(files), static_cast<unsigned long long>(OPEN_FILES_NEEDED));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // One malloc arena for both threads: each further arena reserves 64 MiB of
  // address space, and when that reservation fails inside GLib its report of
  // the failure recurses until the stack overflows.
  mallopt(M_ARENA_MAX, 1);
  return RunWithLastResort([&] {
    // Taken before GTK removes its own options from argv: they count as
    // arguments, so "-v" beside one of them is no version query.
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (!HasRoomToStart()) return;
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
