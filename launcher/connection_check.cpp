#include "launcher/connection_check.h"

#include "gui/toolkit.h"
#include "launcher/constants.h"
#include "launcher/globals.h"
#include "launcher/requests.h"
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

struct TRetryDialog {
  TGadget window = 0;
  TGadget statusLabel = 0;
  TGadget errorLabel = 0;
  TGadget cancelButton = 0;
};

// Centred on the desktop, so its x and y are not used.
TRetryDialog OpenRetryDialog(const Text& probeResult) {
  TGuiBackend& gui = Gui();
  TRetryDialog dialog;
  dialog.window = gui.CreateWindow(APPLICATION_TITLE, 0, 0, 300, 190, WINDOW_TITLEBAR | WINDOW_CENTERED);
  dialog.statusLabel = gui.CreateLabel(CountdownText(RETRY_SECONDS), 10, 8, 270, 35, dialog.window, 0);
  dialog.errorLabel = gui.CreateLabel(u"Error: " + probeResult, 10, 50, 270, 65, dialog.window, 0);
  dialog.cancelButton = gui.CreateButton(u"Cancel", 200, 130, 80, 24, dialog.window, BUTTON_CANCEL);
  return dialog;
}

}  // namespace

void WaitForServer() {
  Text result = ProbeServer();
  if (result == PROBE_SUCCESS) return;
  // Once, so that the log tells why a desktop never started, however long
  // the dialog counts.
  logger->LogInfo(u"The update server did not answer at " + BuildUrl(config.host, config.port, VERSION_ENDPOINT) +
                  u": " + result + u". Showing the retry dialog.");

  TGuiBackend& gui = Gui();
  const TGadget timer = gui.CreateTimer(RETRY_TIMER_HZ);
  const TRetryDialog dialog = OpenRetryDialog(result);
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
        gui.SetText(dialog.statusLabel, CountdownText(count));
        continue;
      }
      gui.SetText(dialog.statusLabel, u"Connecting to ondaro server...");
      gui.SetText(dialog.errorLabel, u"");
      result = ProbeServer();
      if (result == PROBE_SUCCESS) {
        gui.Hide(dialog.window);
        // Its ticks would otherwise keep reaching the main loop.
        gui.StopTimer(timer);
        return;
      }
      gui.SetText(dialog.errorLabel, u"Error: " + result);
      // One tick shows "Connecting...", so the next probe is again 60 ticks away.
      count = RETRY_SECONDS - 1;
    }
  }
}
