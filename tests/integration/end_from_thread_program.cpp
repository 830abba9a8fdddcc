// Ends a real GTK program from a second thread while the main thread waits
// for events, as the launcher's worker does. The worker first sends the given
// number of progress values across to the main thread, so runs with different
// counts end at different moments of the main thread's event handling.
// Prints one line from an end-of-program handler; exit status 0 expected.

#include <cstdio>
#include <cstdlib>

#include "gui/gtk_backend.h"
#include "platform/program_exit.h"

namespace {

int progressSteps = 0;
TGadget progressBar = 0;

void Worker() {
  for (int step = 1; step <= progressSteps; ++step) Gui().SetProgressValue(progressBar, step / 100.0f);
  EndProgram();
}

}  // namespace

int main(int argc, char** argv) {
  static TGtkBackend gtk;
  if (!gtk.Init(&argc, &argv)) {
    std::fprintf(stderr, "end_from_thread_program: no display\n");
    return 2;
  }
  SetGuiBackend(&gtk);
  progressSteps = argc > 1 ? std::atoi(argv[1]) : 0;
  AddEndOfProgramHandler([] { std::fputs("end-of-program handler ran\n", stdout); });

  const TGadget window = Gui().CreateWindow(u"Ondaro", 0, 0, 595, 366, WINDOW_CENTERED);
  progressBar = Gui().CreateProgressBar(5, 351, 585, 7, window, 0);
  StartThread(Worker);
  for (;;) {
    if (Gui().WaitEvent().id == EVENT_CLOSE_WINDOW) return 3;
  }
}
