#include "launcher/pipeline/connection_check.h"

#include <gtest/gtest.h>

#include "socket_api.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "launcher/constants.h"
#include "launcher/pipeline/event_relay.h"
#include "launcher/globals.h"
#include "launcher/transfer/requests.h"
#include "launcher/pipeline/retry_countdown.h"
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
    // The middle of the window: the countdown of a minute these cases count.
    SetSpreadSource([this](int low, int high) {
      draws.emplace_back(low, high);
      return (low + high) / 2;
    });
  }
  void TearDown() override {
    SetSpreadSource(nullptr);
    TLauncherTest::TearDown();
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
  std::vector<std::pair<int, int>> draws;  // the spread source's windows, in order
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


TTestResponse Busy(int status, const std::string& retryAfter) {
  TTestResponse response = Answer("<html><body>Busy</body></html>", status);
  if (!retryAfter.empty()) response.headers = {{"Retry-After", retryAfter}};
  return response;
}

// An HTTP-date that many seconds from now, as a server writes it.
std::string HttpDateIn(int seconds) {
  const std::time_t at = std::time(nullptr) + seconds;
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &at);
#else
  gmtime_r(&at, &utc);
#endif
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

// 503 and 429 answer the probe but say the server cannot serve: the dialog
// opens, naming the status, and counts down what Retry-After asks (bounded,
// spread after it) or a spread minute. The answer after it is taken.
TEST_F(ConnectionCheckTest, OverloadedServerOpensTheDialogWithItsRetryAfter) {
  struct TCase {
    const char* name;
    int status;
    std::string retryAfter;
    std::pair<int, int> window;  // what the countdown is drawn from
    Text error;
  };
  const std::vector<TCase> cases = {
      {"503 without Retry-After", 503, "", {45, 75}, u"Error: The server cannot serve now (503 Service Unavailable)"},
      {"503 in seconds", 503, "120", {120, 150}, u"Error: The server cannot serve now (503 Service Unavailable)"},
      {"429 as a date", 429, HttpDateIn(200), {200, 250},
       u"Error: The server cannot serve now (429 Too Many Requests)"},
      {"too soon", 503, "0", {10, 12}, u"Error: The server cannot serve now (503 Service Unavailable)"},
      {"too late", 429, "86400", {480, 600}, u"Error: The server cannot serve now (429 Too Many Requests)"},
      {"unreadable", 503, "soon", {45, 75}, u"Error: The server cannot serve now (503 Service Unavailable)"},
  };
  std::vector<std::string> probeFailures;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedBackend backend;
    SetGuiBackend(&backend);
    draws.clear();
    THttpTestServer overloaded;
    config.port = ToText(overloaded.Port());
    probeFailures.push_back(ProbeFailureLine(config.port, c.error.substr(std::size(u"Error: ") - 1)));
    int probes = 0;
    overloaded.SetHandler(
        [&](const std::string&) { return ++probes == 1 ? Busy(c.status, c.retryAfter) : Answering(); });
    const int count = (c.window.first + c.window.second) / 2;
    Text first;
    backend.PushStep([&](TScriptedBackend& b) {
      first = b.Gadget(b.GadgetsOfKind(TGadgetKind::Label).at(0)).text;
      EXPECT_EQ(b.Gadget(b.GadgetsOfKind(TGadgetKind::Label).at(1)).text, c.error);
      return b.NextTick();
    });
    // A date is read against the clock: a second may pass between the two,
    // and the dialog may then need a tick less.
    for (int i = 0; i < count; ++i) backend.PushStep([](TScriptedBackend& b) { return b.NextTick(); });
    WaitForServer();
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_NEAR(draws[0].first, c.window.first, 1);
    // The spread after a Retry-After is a quarter of what was read.
    EXPECT_NEAR(draws[0].second - draws[0].first, c.window.second - c.window.first, 1);
    const int drawn = (draws[0].first + draws[0].second) / 2;
    EXPECT_EQ(first, Countdown(drawn));
    EXPECT_EQ(overloaded.Targets().size(), 2u);
    EXPECT_EQ(backend.PendingSteps(), static_cast<std::size_t>(count - drawn));
    EXPECT_FALSE(backend.Gadget(backend.Windows().at(0)).visible);
    EXPECT_TRUE(backend.Timers().at(0).stopped);
  }
  // Each wait is logged once, with the answer that opened it.
  EXPECT_EQ(LogLines(), probeFailures);
}

// Each countdown is drawn afresh: after a failed probe the next one comes a
// new draw's ticks later.
TEST_F(ConnectionCheckTest, EachCountdownIsDrawnAfresh) {
  std::vector<int> counts = {47, 71, 52};
  SetSpreadSource([&](int, int) {
    const int count = counts.front();
    counts.erase(counts.begin());
    return count;
  });
  std::vector<std::size_t> probeTicks;
  server.SetHandler([&](const std::string&) {
    probeTicks.push_back(gui.Timers().empty() ? 0 : static_cast<std::size_t>(gui.Timers()[0].ticks));
    return probeTicks.size() < 3 ? Busy(503, "") : Answering();
  });
  PushObservedTicks(1 + 47 + 71);
  WaitForServer();
  EXPECT_EQ(probeTicks, (std::vector<std::size_t>{0, 48, 48 + 71}));
  EXPECT_EQ(observed.at(0).status, Countdown(47));
  EXPECT_EQ(observed.at(49).status, Countdown(69));
  EXPECT_EQ(counts, std::vector<int>{52});
}

// The version text answered 503 after the probe had its answer: the worker
// shows the retry dialog, with the events the main loop relays, and takes
// the first answer that is neither 503 nor 429 as the version.
TEST_F(ConnectionCheckTest, VersionTextWaitedForInTheWorkersDialog) {
  UseServer(server);
  int requests = 0;
  server.SetHandler([&](const std::string&) {
    ++requests;
    return requests == 1 ? Busy(503, "10") : requests == 2 ? Busy(429, "") : Answer("1.2.3");
  });
  std::atomic<bool> done = false;
  bool ended = false;
  Text version;
  std::thread worker([&] {
    try {
      version = GetLatestVersion();
    } catch (const TProgramEnded&) {
      ended = true;
    }
    done = true;
  });
  // The main loop's part: every event goes to the relay. Ticks that come
  // while the worker is busy collapse into one; each is counted once. Past
  // the deadline a window close ends the worker's dialog, so the join below
  // cannot wait for ever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int tick = 1; !done; ++tick) {
    const bool late = std::chrono::steady_clock::now() > deadline;
    RelayEvent(late ? TEvent{EVENT_CLOSE_WINDOW, 0, 0} : TEvent{EVENT_TIMER, tick, 1});
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  worker.join();
  ASSERT_FALSE(ended) << "the worker's dialog was still waiting after a minute";
  EXPECT_EQ(version, u"1.2.3");
  EXPECT_EQ(requests, 3);
  // Retry-After 10 drawn in 10..12, then a spread minute.
  EXPECT_EQ(draws, (std::vector<std::pair<int, int>>{{10, 12}, {45, 75}}));
  ASSERT_EQ(gui.Windows().size(), 1u);
  EXPECT_FALSE(gui.Gadget(Dialog()).visible);
  EXPECT_TRUE(gui.Timers().at(0).stopped);
  EXPECT_EQ(LogLines(), (TLines{"Info: Getting latest server version...",
                                "Info: The server cannot serve the version now (503 Service Unavailable). Waiting "
                                "for it in the retry dialog.",
                                "Info: Version: 1.2.3"}));
  // Nothing is relayed once the dialog is gone.
  RelayEvent({EVENT_TIMER, 1, 1});
}

// 200 launchers started within 0.2 s, all failing their first probe, with a
// server that comes back 100 s later: each runs the dialog on a clock of its
// own (one tick a second) with the program's random source. Their first
// probes after the recovery spread over the window instead of coming within
// 0.3 s of each other, as a fixed minute made them.
TEST(RetrySpreadTest, LaunchersStartedTogetherComeBackSpreadOverTheWindow) {
  constexpr int LAUNCHERS = 200;
  constexpr double RECOVERY = 100.0;
  SetSpreadSource(nullptr);
  std::vector<double> comeback;
  for (int i = 0; i < LAUNCHERS; ++i) {
    TScriptedBackend backend;
    SetGuiBackend(&backend);
    double clock = 0.2 * i / LAUNCHERS;
    const auto attempt = [&]() -> TAttemptResult {
      if (clock < RECOVERY) return {u"Couldn't connect to server", ""};
      comeback.push_back(clock);
      return {u"No error", ""};
    };
    int ticks = 0;
    RunRetryDialog({u"Couldn't connect to server", ""}, attempt, [&] {
      clock += 1.0;
      if (++ticks > 1000) throw std::runtime_error("no probe after the recovery");
      return TEvent{EVENT_TIMER, ticks, 1};
    });
    SetGuiBackend(nullptr);
  }
  ASSERT_EQ(comeback.size(), static_cast<std::size_t>(LAUNCHERS));
  std::sort(comeback.begin(), comeback.end());
  // The most launchers within any 0.3 s, and the span of all.
  std::size_t crowd = 0;
  for (std::size_t first = 0, last = 0; last < comeback.size(); ++last) {
    while (comeback[last] - comeback[first] > 0.3) ++first;
    crowd = std::max(crowd, last - first + 1);
  }
  const double span = comeback.back() - comeback.front();
  RecordProperty("span_seconds", std::to_string(span));
  RecordProperty("most_within_0_3_s", std::to_string(crowd));
  std::printf("200 launchers came back over %.1f s after the recovery, at most %zu within 0.3 s\n", span, crowd);
  EXPECT_GT(span, 20.0);
  EXPECT_LE(crowd, static_cast<std::size_t>(LAUNCHERS / 10));
}

}  // namespace
