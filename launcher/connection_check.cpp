#include "launcher/connection_check.h"

#include "gui/toolkit.h"
#include "launcher/constants.h"
#include "launcher/globals.h"
#include "launcher/requests.h"
#include "launcher/retry_dialog.h"
#include "platform/program_exit.h"

namespace {

const Text PROBE_SUCCESS = u"No error";
constexpr int RETRY_SECONDS = 60;
constexpr double RETRY_TIMER_HZ = 1.0;

// The address is read from config each time, as the dialog shows it.
Text CountdownText(int count) {
  return u"Unable to connect to ondaro server at " + config.host + u":" + config.port + u". Trying again in " +
         ToText(count) + u" seconds.";
}

}  // namespace

void WaitForServer() {
  Text result = ProbeServer();
  if (result == PROBE_SUCCESS) return;

  TGuiBackend& gui = Gui();
  const TGadget timer = gui.CreateTimer(RETRY_TIMER_HZ);
  TRetryDialog dialog = OpenRetryDialog(CountdownText(RETRY_SECONDS), u"Error: " + result);
  int count = RETRY_SECONDS;
  for (;;) {
    const TEvent event = gui.WaitEvent();
    if (event.id == EVENT_GADGET) {
      if (event.source == dialog.cancelButton) EndProgram();
    } else if (event.id == EVENT_CLOSE_WINDOW) {
      EndProgram();
    } else if (event.id == EVENT_TIMER) {
      if (count != 0) {
        --count;
        ShowStatus(dialog, CountdownText(count));
        continue;
      }
      ShowStatus(dialog, u"Connecting to ondaro server...");
      ShowError(dialog, u"");
      result = ProbeServer();
      if (result == PROBE_SUCCESS) {
        gui.Hide(dialog.window);
        // Its ticks would otherwise keep reaching the main loop.
        gui.StopTimer(timer);
        return;
      }
      ShowError(dialog, u"Error: " + result);
      // One tick shows "Connecting...", so the next probe is again 60 ticks away.
      count = RETRY_SECONDS - 1;
    }
  }
}
