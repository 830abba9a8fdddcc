#include "launcher/pipeline/connection_check.h"

#include <ctime>

#include "launcher/constants.h"
#include "launcher/globals.h"
#include "launcher/transfer/requests.h"
#include "launcher/pipeline/retry_countdown.h"
#include "launcher/pipeline/retry_dialog.h"
#include "platform/program_exit.h"

namespace {

const Text PROBE_SUCCESS = u"No error";
constexpr double RETRY_TIMER_HZ = 1.0;

// The address is read from config each time, as the dialog shows it.
Text CountdownText(int count) {
  return u"Unable to connect to ondaro server at " + config.host + u":" + config.port + u". Trying again in " +
         ToText(count) + u" seconds.";
}

int NextCountdown(const TAttemptResult& result) {
  return RetryCountdownSeconds(result.retryAfter, std::time(nullptr), SpreadSource());
}

}  // namespace

void WaitForServer() {
  std::string retryAfter;
  const Text result = ProbeServer(&retryAfter);
  if (result == PROBE_SUCCESS) return;
  // Once, so that the log tells why a desktop never started, however long
  // the dialog counts.
  logger->LogInfo(u"The update server did not answer at " + BuildUrl(config.host, config.port, VERSION_ENDPOINT) +
                  u": " + result + u". Showing the retry dialog.");
  RunRetryDialog({result, retryAfter}, [] {
    TAttemptResult probe;
    probe.text = ProbeServer(&probe.retryAfter);
    return probe;
  }, [] { return Gui().WaitEvent(); });
}

void RunRetryDialog(const TAttemptResult& first, const TAttempt& attempt, const std::function<TEvent()>& nextEvent) {
  TGuiBackend& gui = Gui();
  const TGadget timer = gui.CreateTimer(RETRY_TIMER_HZ);
  int count = NextCountdown(first);
  TRetryDialog dialog = OpenRetryDialog(CountdownText(count), u"Error: " + first.text);
  for (;;) {
    const TEvent event = nextEvent();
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
      const TAttemptResult result = attempt();
      if (result.text == PROBE_SUCCESS) {
        gui.Hide(dialog.window);
        // Its ticks would otherwise keep reaching the main loop.
        gui.StopTimer(timer);
        return;
      }
      ShowError(dialog, u"Error: " + result.text);
      // One tick shows "Connecting...", so the next attempt is again a whole
      // countdown away.
      count = NextCountdown(result) - 1;
    }
  }
}
