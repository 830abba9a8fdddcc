#include "launcher/connection_check.h"


#include <gtest/gtest.h>

#include "socket_api.h"

#include <string>
#include <vector>

#include "launcher/globals.h"
#include "launcher/requests.h"
#include "tests/launcher/launcher_test_support.h"
#include "tests/support/http_test_server.h"

namespace {

TTestResponse Answering() {
  TTestResponse response;
  response.status = 404;
  response.body = "<html><body>Not Found</body></html>";
  return response;
}

TTestResponse NoAnswer() {
  TTestResponse response;
  response.fault = TTestResponse::Fault::CloseNoAnswer;
  return response;
}

TTestResponse CutAnswer() {
  TTestResponse response;
  response.body = "1.2.3";
  response.fault = TTestResponse::Fault::CutBody;
  response.cutAfter = 1;
  return response;
}

const Text NOTHING_RETURNED = u"Server returned nothing (no headers, no data)";
const Text PARTIAL_FILE = u"Transferred a partial file";

// The one Info line of a failed probe, however many follow it.
std::string ProbeFailureLine(const Text& port, const Text& error) {
  return "Info: The update server did not answer at http://127.0.0.1:" + ToUtf8(port) + "/update/version: " +
         ToUtf8(error) + ". Showing the retry dialog.";
}
const Text CONNECTING = u"Connecting to ondaro server...";

// The two labels' texts as a step sees them, before the next event.
struct TDialogState {
  Text status;
  Text error;
  std::size_t probes = 0;
  bool operator==(const TDialogState&) const = default;
};

void PrintTo(const TDialogState& state, std::ostream* out) {
  *out << "{" << ToUtf8(state.status) << " | " << ToUtf8(state.error) << " | probes " << state.probes << "}";
}

class ConnectionCheckTest : public TLauncherTest {
 protected:
  void SetUp() override {
    TLauncherTest::SetUp();
    InitRequests();
    AttachLog();
    config.host = u"127.0.0.1";
    config.port = ToText(server.Port());
  }

  Text Countdown(int seconds) const {
    return u"Unable to connect to ondaro server at 127.0.0.1:" + config.port + u". Trying again in " +
           ToText(seconds) + u" seconds.";
  }

  // The status label after the given number of ticks: 60 down to 0, the
  // probe on the 61st tick, then 58 down to 0 before each further probe.
  Text ExpectedStatus(int ticks) const {
    if (ticks <= 60) return Countdown(60 - ticks);
    const int sinceProbe = (ticks - 61) % 60;
    return sinceProbe == 0 ? CONNECTING : Countdown(59 - sinceProbe);
  }

  TGadget Dialog() const { return gui.Windows().at(0); }
  TGadget StatusLabel() const { return gui.GadgetsOfKind(TGadgetKind::Label, Dialog()).at(0); }
  TGadget ErrorLabel() const { return gui.GadgetsOfKind(TGadgetKind::Label, Dialog()).at(1); }

  TDialogState State() const {
    return {gui.Gadget(StatusLabel()).text, gui.Gadget(ErrorLabel()).text, server.Targets().size()};
  }

  // Pushes steps that note the dialog's state and then give the next event.
  void PushObservedEvents(int count, TScriptedBackend::TStep event) {
    for (int i = 0; i < count; ++i) {
      gui.PushStep([this, event](TScriptedBackend& backend) {
        observed.push_back(State());
        return event(backend);
      });
    }
  }
  void PushObservedTicks(int count) {
    PushObservedEvents(count, [](TScriptedBackend& backend) { return backend.NextTick(); });
  }
  void PushObservedCancel() {
    PushObservedEvents(1, [](TScriptedBackend& backend) { return backend.PressButton(u"Cancel"); });
  }

  THttpTestServer server;
  std::vector<TDialogState> observed;
};

TEST_F(ConnectionCheckTest, AnsweringServerShowsNothing) {
  // Any answer counts, an error page included.
  server.Route("/update/version", Answering());
  WaitForServer();
  EXPECT_EQ(gui.GadgetCount(), 0u);
  EXPECT_TRUE(gui.Timers().empty());
  EXPECT_TRUE(gui.MessageBoxes().empty());
  EXPECT_EQ(server.Targets(), std::vector<std::string>{"/update/version"});
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(ConnectionCheckTest, RetryDialogHasItsGeometryAndTexts) {
  config.port = ToText(UnusedPort());
  PushObservedCancel();
  EXPECT_PROGRAM_ENDS(WaitForServer());

  ASSERT_EQ(gui.Timers().size(), 1u);
  EXPECT_EQ(gui.Timers()[0].frequencyHz, 1.0);
  EXPECT_FALSE(gui.Timers()[0].stopped);
  ASSERT_EQ(gui.Windows().size(), 1u);
  ASSERT_EQ(gui.GadgetCount(), 4u);
  const TScriptedGadget window = gui.Gadget(Dialog());
  EXPECT_EQ(window.text, u"Ondaro");
  EXPECT_EQ(window.width, 300);
  EXPECT_EQ(window.height, 190);
  EXPECT_EQ(window.style, WINDOW_TITLEBAR | WINDOW_CENTERED);
  EXPECT_EQ(window.style, 513);
  EXPECT_TRUE(window.visible);
  // The timer comes first (ids share one space and count up).
  EXPECT_LT(gui.Timers()[0].id, Dialog());

  struct TExpected {
    TGadgetKind kind;
    Text text;
    int x, y, width, height, style;
  };
  const std::vector<TExpected> gadgets = {
      {TGadgetKind::Label, Countdown(60), 10, 8, 270, 35, 0},
      {TGadgetKind::Label, u"Error: Couldn't connect to server", 10, 50, 270, 65, 0},
      {TGadgetKind::Button, u"Cancel", 200, 130, 80, 24, BUTTON_CANCEL},
  };
  for (std::size_t i = 0; i < gadgets.size(); ++i) {
    SCOPED_TRACE(i);
    const TScriptedGadget gadget = gui.Gadget(gui.GadgetByIndex(static_cast<int>(i) + 1));
    EXPECT_EQ(gadget.kind, gadgets[i].kind);
    EXPECT_EQ(gadget.text, gadgets[i].text);
    EXPECT_EQ(gadget.window, Dialog());
    EXPECT_EQ(gadget.x, gadgets[i].x);
    EXPECT_EQ(gadget.y, gadgets[i].y);
    EXPECT_EQ(gadget.width, gadgets[i].width);
    EXPECT_EQ(gadget.height, gadgets[i].height);
    EXPECT_EQ(gadget.style, gadgets[i].style);
  }
  EXPECT_EQ(gui.FocusedGadget(), 0);
  EXPECT_TRUE(gui.MessageBoxes().empty());
  EXPECT_EQ(LogLines(), std::vector<std::string>{ProbeFailureLine(config.port, u"Couldn't connect to server")});
}

// The server fails the first two probes in different ways and answers the
// third: each probe follows 60 ticks after the one before.
TEST_F(ConnectionCheckTest, CountsDownAndProbesUntilTheServerAnswers) {
  // Runs on the server's thread while WaitForServer waits for the probe.
  int probes = 0;
  std::vector<TDialogState> atProbe;
  server.SetHandler([&](const std::string&) {
    ++probes;
    if (probes > 1) atProbe.push_back({gui.Gadget(StatusLabel()).text, gui.Gadget(ErrorLabel()).text});
    return probes == 1 ? NoAnswer() : probes == 2 ? CutAnswer() : Answering();
  });
  PushObservedTicks(121);
  WaitForServer();

  std::vector<TDialogState> expected;
  for (int seconds = 60; seconds >= 0; --seconds) expected.push_back({Countdown(seconds), u"Error: " + NOTHING_RETURNED, 1});
  expected.push_back({CONNECTING, u"Error: " + PARTIAL_FILE, 2});
  for (int seconds = 58; seconds >= 0; --seconds) expected.push_back({Countdown(seconds), u"Error: " + PARTIAL_FILE, 2});
  EXPECT_EQ(observed, expected);
  EXPECT_EQ(atProbe, (std::vector<TDialogState>{{CONNECTING, u""}, {CONNECTING, u""}}));

  EXPECT_EQ(server.Targets(), std::vector<std::string>(3, "/update/version"));
  EXPECT_FALSE(gui.Gadget(Dialog()).visible);
  ASSERT_EQ(gui.Timers().size(), 1u);
  EXPECT_TRUE(gui.Timers()[0].stopped);
  EXPECT_EQ(gui.Timers()[0].ticks, 121);
  EXPECT_EQ(gui.PendingSteps(), 0u);
  EXPECT_TRUE(gui.MessageBoxes().empty());
  // The second failure, another one, is not logged again.
  EXPECT_EQ(LogLines(), std::vector<std::string>{ProbeFailureLine(config.port, NOTHING_RETURNED)});
}

TEST_F(ConnectionCheckTest, UnreachableServerIsProbedOnceAMinuteUntilCancelled) {
  server.SetHandler([](const std::string&) { return NoAnswer(); });
  PushObservedTicks(200);
  PushObservedCancel();
  EXPECT_PROGRAM_ENDS(WaitForServer());

  ASSERT_EQ(observed.size(), 201u);
  for (std::size_t tick = 0; tick < observed.size(); ++tick) {
    SCOPED_TRACE(tick);
    const std::size_t probes = 1 + (tick >= 61) + (tick >= 121) + (tick >= 181);
    EXPECT_EQ(observed[tick].probes, probes);
    EXPECT_EQ(observed[tick].status, ExpectedStatus(static_cast<int>(tick)));
    EXPECT_EQ(observed[tick].error, u"Error: " + NOTHING_RETURNED);
  }
  EXPECT_TRUE(gui.Gadget(Dialog()).visible);
  EXPECT_TRUE(gui.MessageBoxes().empty());
}

// Cancel and any window close end the program at once; everything else
// leaves the dialog as it is.
TEST_F(ConnectionCheckTest, EndsOnCancelOrCloseAndIgnoresOtherEvents) {
  struct TCase {
    const char* name;
    std::vector<TScriptedBackend::TStep> ignored;
    TScriptedBackend::TStep ending;
  };
  const TScriptedBackend::TStep cancel = [](TScriptedBackend& backend) { return backend.PressButton(u"Cancel"); };
  const std::vector<TCase> cases = {
      {"Cancel at once", {}, cancel},
      {"dialog closed", {}, [](TScriptedBackend& backend) { return backend.CloseWindow(); }},
      {"another window closed", {}, [](TScriptedBackend& backend) { return backend.CloseWindow(9999); }},
      {"other gadget actions ignored",
       {[](TScriptedBackend& backend) {
          return TEvent{EVENT_GADGET, 0, backend.GadgetsOfKind(TGadgetKind::Label).at(0)};
        },
        [](TScriptedBackend&) { return TEvent{EVENT_GADGET, 0, 0}; },
        [](TScriptedBackend&) { return TEvent{EVENT_GADGET, 0, 9999}; }},
       cancel},
      {"unknown events ignored",
       {[](TScriptedBackend&) { return TEvent{0x1234, 7, 0}; }, [](TScriptedBackend&) { return TEvent{}; }},
       cancel},
  };
  std::vector<std::string> expectedLines;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedBackend backend;
    SetGuiBackend(&backend);
    config.port = ToText(UnusedPort());
    expectedLines.push_back(ProbeFailureLine(config.port, u"Couldn't connect to server"));
    for (const auto& step : c.ignored) backend.PushStep(step);
    Text statusBeforeEnding;
    backend.PushStep([&](TScriptedBackend& b) {
      statusBeforeEnding = b.Gadget(b.GadgetsOfKind(TGadgetKind::Label).at(0)).text;
      return c.ending(b);
    });
    EXPECT_PROGRAM_ENDS(WaitForServer());
    EXPECT_EQ(statusBeforeEnding, Countdown(60));
    EXPECT_EQ(backend.PendingSteps(), 0u);
    EXPECT_TRUE(backend.MessageBoxes().empty());
  }
  EXPECT_EQ(LogLines(), expectedLines);
}

TEST_F(ConnectionCheckTest, TicksOfAnyTimerCountAndCancelWorksMidCountdown) {
  config.port = ToText(UnusedPort());
  // A tick from an unknown timer counts like the dialog's own.
  PushObservedEvents(1, [](TScriptedBackend& backend) { return backend.Tick(9999, 1); });
  PushObservedTicks(10);
  PushObservedCancel();
  EXPECT_PROGRAM_ENDS(WaitForServer());
  ASSERT_EQ(observed.size(), 12u);
  EXPECT_EQ(observed.back().status, Countdown(49));
  EXPECT_EQ(observed.back().error, u"Error: Couldn't connect to server");
}

}  // namespace
