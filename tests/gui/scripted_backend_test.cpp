/*
 * Pins down how the scripted GUI backend behaves, so that dialog code can be tested without a
 * display. PushEvent, PushTicks and PushStep queue what WaitEvent will hand out; a step is a
 * function that runs only when WaitEvent reaches it, and the event it returns becomes WaitEvent's
 * result. That lets a step look up gadgets which the code under test creates after the step was
 * queued. Creations and changes are recorded and read back through Gadget, Timer and MessageBoxes.
 * An empty queue raises an exception rather than blocking.
 */
#include "gui/scripted_backend.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;

namespace {

// A small dialog in the launcher's manner: OK saves the fields, Cancel or a
// close gives up, everything else is ignored.
struct TDialogResult {
  bool confirmed = false;
  Text name;
};

// Runs until OK, Cancel or a close ends it, so a script has to supply one of those; otherwise
// WaitEvent's exception passes straight through to the caller.
TDialogResult RunNameDialog(TGuiBackend& gui) {
  const TGadget window = gui.CreateWindow(u"Ondaro", 0, 0, 300, 190, WINDOW_TITLEBAR | WINDOW_CENTERED);
  gui.CreateLabel(u"Name", 10, 8, 60, 22, window, 0);
  const TGadget field = gui.CreateTextField(75, 8, 200, 22, window, 0);
  const TGadget ok = gui.CreateButton(u"OK", 120, 130, 80, 24, window, BUTTON_DEFAULT);
  const TGadget cancel = gui.CreateButton(u"Cancel", 200, 130, 80, 24, window, BUTTON_CANCEL);
  gui.Activate(field);
  for (;;) {
    const TEvent event = gui.WaitEvent();
    if (event.id == EVENT_CLOSE_WINDOW) return {};
    if (event.id != EVENT_GADGET) continue;
    // An edit in the field also arrives as EVENT_GADGET, but its source is neither button, so the
    // loop goes round again.
    if (event.source == cancel) return {};
    if (event.source == ok) {
      gui.Hide(window);
      return {true, gui.GetText(field)};
    }
  }
}

}  // namespace

TEST(ScriptedBackend, RecordsWindowsAndGadgetsWithTheirGeometry) {
  TScriptedBackend gui;
  const TGadget window = gui.CreateWindow(u"Ondaro", 1, 2, 595, 366, WINDOW_CENTERED);
  const TGadget panel = gui.CreatePanel(0, 0, 595, 346, window, 0, u"");
  const TGadget bar = gui.CreateProgressBar(5, 351, 585, 7, window, 0);
  const TGadget timer = gui.CreateTimer(1.0);
  const TGadget button = gui.CreateButton(u"Cancel", 200, 130, 80, 24, window, BUTTON_CANCEL);

  const std::vector<TGadget> ids = {window, panel, bar, timer, button};
  EXPECT_EQ(std::set<TGadget>(ids.begin(), ids.end()).size(), ids.size()) << "one id space";
  // Four for five ids: the window counts as a gadget, the timer does not.
  EXPECT_EQ(gui.GadgetCount(), 4u);

  const TScriptedGadget w = gui.Gadget(window);
  EXPECT_EQ(w.kind, TGadgetKind::Window);
  EXPECT_EQ(w.text, u"Ondaro");
  // 512 is WINDOW_CENTERED, and a window's own window member is 0.
  EXPECT_EQ(std::tuple(w.x, w.y, w.width, w.height, w.style, w.window), std::tuple(1, 2, 595, 366, 512, 0));
  EXPECT_TRUE(w.visible);
  const TScriptedGadget b = gui.Gadget(bar);
  EXPECT_EQ(b.kind, TGadgetKind::ProgressBar);
  // Creation index 2 follows the window at 0 and the panel at 1. The timer takes no index, which
  // is why the button below is number 3.
  EXPECT_EQ(std::tuple(b.x, b.y, b.width, b.height, b.window, b.creationIndex), std::tuple(5, 351, 585, 7, window, 2));
  EXPECT_EQ(gui.Gadget(button).style, BUTTON_CANCEL);
  EXPECT_EQ(gui.GadgetByIndex(3), button);
  // An index past the end gives 0, while an unknown id passed to Gadget throws.
  EXPECT_EQ(gui.GadgetByIndex(4), 0);
  EXPECT_EQ(gui.GadgetsOfKind(TGadgetKind::Panel, window), std::vector<TGadget>{panel});
  EXPECT_EQ(gui.Windows(), std::vector<TGadget>{window});
  EXPECT_THROW(gui.Gadget(999), std::out_of_range);
}

TEST(ScriptedBackend, ClientSizeFollowsTheFrameOfTitleBarWindows) {
  TScriptedBackend gui;
  const TGadget splash = gui.CreateWindow(u"Ondaro", 0, 0, 595, 366, WINDOW_CENTERED);
  const TGadget dialog = gui.CreateWindow(u"Ondaro", 0, 0, 300, 190, WINDOW_TITLEBAR | WINDOW_CENTERED);
  EXPECT_EQ(std::pair(gui.ClientWidth(splash), gui.ClientHeight(splash)), std::pair(595, 366));
  // The title bar style costs 6 pixels of width and 28 of height: 300 - 6 = 294 and 190 - 28 =
  // 162.
  EXPECT_EQ(std::pair(gui.ClientWidth(dialog), gui.ClientHeight(dialog)), std::pair(294, 162));
  EXPECT_EQ(gui.ClientWidth(12345), 0);
}

TEST(ScriptedBackend, RecordsStateChanges) {
  TScriptedBackend gui;
  const TGadget window = gui.CreateWindow(u"Ondaro", 0, 0, 595, 366, WINDOW_CENTERED);
  const TGadget panel = gui.CreatePanel(0, 0, 595, 346, window, 0, u"");
  const TGadget bar = gui.CreateProgressBar(5, 351, 585, 7, window, 0);
  const TGadget label = gui.CreateLabel(u"before", 10, 8, 270, 35, window, 0);

  gui.SetPicture(panel, TPicture{2, 1, {1, 2, 3, 4, 5, 6}}, PICTURE_FIT_WIDTH);
  gui.SetProgressColor(bar, 0, 0, 0);
  // 1.5 is past full, yet the record must hold the values as passed, not capped.
  for (float value : {0.0f, 0.25f, 1.5f}) gui.SetProgressValue(bar, value);
  gui.SetText(label, u"after");
  gui.SetText(window, u"New title");
  gui.Activate(label);
  gui.Hide(window);
  gui.Hide(777);  // unknown ids are ignored, as by the real toolkit

  const TScriptedGadget p = gui.Gadget(panel);
  ASSERT_TRUE(p.picture);
  EXPECT_EQ(p.picture->width, 2);
  EXPECT_EQ(p.pictureMode, PICTURE_FIT_WIDTH);
  EXPECT_EQ(gui.Gadget(bar).color, (TColor{0, 0, 0}));
  EXPECT_EQ(gui.Gadget(bar).progressValues, (std::vector<float>{0.0f, 0.25f, 1.5f}));
  EXPECT_EQ(gui.GetText(label), u"after");
  EXPECT_EQ(gui.GetText(window), u"New title");
  EXPECT_EQ(gui.FocusedGadget(), label);
  EXPECT_EQ(gui.Gadget(label).activations, 1);
  EXPECT_FALSE(gui.Gadget(window).visible);
  // Hiding the window leaves the label's own flag alone; visible says nothing about the parent.
  EXPECT_TRUE(gui.Gadget(label).visible);
}

TEST(ScriptedBackend, ScriptedStepsTypeAndPressInsideTheDialogLoop) {
  TScriptedBackend gui;
  // No gadget exists yet. The step runs inside RunNameDialog's WaitEvent, after the field was
  // created and activated.
  gui.PushStep([](TScriptedBackend& g) {
    const TGadget field = g.GadgetsOfKind(TGadgetKind::TextField).at(0);
    EXPECT_EQ(g.FocusedGadget(), field);
    g.TypeText(field, u"srv01");
    // PressButton only builds the event; returning it is what delivers it to the loop.
    return g.PressButton(u"OK");
  });
  const TDialogResult result = RunNameDialog(gui);
  EXPECT_TRUE(result.confirmed);
  EXPECT_EQ(result.name, u"srv01");
  EXPECT_FALSE(gui.Gadget(gui.Windows().at(0)).visible);
  EXPECT_EQ(gui.PendingSteps(), 0u);
}

TEST(ScriptedBackend, TypingPostsTheFieldsEditAheadOfTheStepsEvent) {
  TScriptedBackend gui;
  const TGadget window = gui.CreateWindow(u"Ondaro", 0, 0, 300, 190, WINDOW_TITLEBAR);
  const TGadget field = gui.CreateTextField(75, 55, 200, 22, window, 0);
  const TGadget ok = gui.CreateButton(u"OK", 120, 130, 80, 24, window, BUTTON_DEFAULT);
  gui.PushStep([field, ok](TScriptedBackend& g) {
    g.TypeText(field, u"a");
    g.TypeText(field, u"ab");  // a second edit replaces the queued one
    return g.PressButton(ok);
  });
  // Queued before the step has run, yet the close comes out last: the edit that TypeText posts
  // goes ahead of both the press and this event.
  gui.PushEvent(gui.CloseWindow());
  const TEvent edit = gui.WaitEvent();
  EXPECT_EQ(std::pair(edit.id, edit.source), std::pair(EVENT_GADGET, field));
  const TEvent press = gui.WaitEvent();
  EXPECT_EQ(std::pair(press.id, press.source), std::pair(EVENT_GADGET, ok));
  const TEvent close = gui.WaitEvent();
  EXPECT_EQ(std::pair(close.id, close.source), std::pair(EVENT_CLOSE_WINDOW, window));
  EXPECT_EQ(gui.GetText(field), u"ab");
}

TEST(ScriptedBackend, CancelAndCloseEndTheDialog) {
  for (const bool close : {false, true}) {
    TScriptedBackend gui;
    // Without an id, CloseWindow means the latest window, which exists by the time the step runs.
    gui.PushStep([close](TScriptedBackend& g) { return close ? g.CloseWindow() : g.PressButton(u"Cancel"); });
    EXPECT_FALSE(RunNameDialog(gui).confirmed) << close;
  }
}

TEST(ScriptedBackend, AnExhaustedScriptFailsInsteadOfBlocking) {
  TScriptedBackend gui;
  gui.PushEvent({EVENT_GADGET, 0, 5});
  EXPECT_EQ(gui.WaitEvent().source, 5);
  try {
    gui.WaitEvent();
    FAIL() << "expected an exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "scripted backend: no more events");
  }
  // The dialog's loop has no exit of its own for a missing event, so the exception must leave it.
  EXPECT_THROW(RunNameDialog(gui), std::runtime_error);
}

TEST(ScriptedBackend, PressButtonFindsTheLatestVisibleButton) {
  TScriptedBackend gui;
  const TGadget first = gui.CreateWindow(u"Ondaro", 0, 0, 300, 190, WINDOW_TITLEBAR);
  const TGadget oldCancel = gui.CreateButton(u"Cancel", 200, 130, 80, 24, first, BUTTON_CANCEL);
  const TGadget second = gui.CreateWindow(u"Ondaro", 0, 0, 300, 190, WINDOW_TITLEBAR);
  const TGadget newCancel = gui.CreateButton(u"Cancel", 200, 130, 80, 24, second, BUTTON_CANCEL);
  EXPECT_EQ(gui.PressButton(u"Cancel").source, newCancel);
  gui.Hide(newCancel);
  EXPECT_EQ(gui.PressButton(u"Cancel").source, oldCancel);
  EXPECT_THROW(gui.PressButton(u"Retry"), std::runtime_error);
  EXPECT_THROW(gui.PressButton(first), std::runtime_error);  // a window is no button
  EXPECT_EQ(gui.CloseWindow().source, second);
  // Unlike PressButton, the text search also finds hidden gadgets, so the newer button wins again.
  EXPECT_EQ(gui.FindGadgetByText(u"Cancel"), newCancel);
  EXPECT_EQ(gui.FindGadgetByText(u"Cancel", first), oldCancel);
  EXPECT_EQ(gui.FindGadgetByText(u"Ondaro"), 0) << "windows are not gadgets";
}

TEST(ScriptedBackend, TimersCountTheirTicksUntilStopped) {
  TScriptedBackend gui;
  const TGadget first = gui.CreateTimer(1.0);
  const TGadget second = gui.CreateTimer(2.0);
  gui.PushTicks(3);  // the latest timer
  gui.PushStep([first](TScriptedBackend& g) { return g.NextTick(first); });
  for (int tick = 1; tick <= 3; ++tick) {
    const TEvent event = gui.WaitEvent();
    EXPECT_EQ(std::tuple(event.id, event.data, event.source), std::tuple(EVENT_TIMER, tick, second));
  }
  EXPECT_EQ(gui.WaitEvent().source, first);
  // Tick builds an event with the number given, without 61 ticks having gone by.
  EXPECT_EQ(gui.Tick(first, 61).data, 61);

  gui.StopTimer(second);
  ASSERT_TRUE(gui.Timer(second));
  EXPECT_TRUE(gui.Timer(second)->stopped);
  EXPECT_EQ(gui.Timer(second)->frequencyHz, 2.0);
  EXPECT_FALSE(gui.Timer(first)->stopped);
  // A stopped timer yields no more ticks but stays listed, so both are still counted below.
  EXPECT_THROW(gui.NextTick(second), std::runtime_error);
  EXPECT_EQ(gui.Timers().size(), 2u);
}

TEST(ScriptedBackend, MessageBoxesAreRecordedInOrderAndReachTheHook) {
  TScriptedBackend gui;
  std::vector<Text> seen;
  // Shown before the hook is set, so it is recorded but does not reach the hook.
  gui.MessageBox(u"first");
  gui.SetMessageBoxHook([&](const Text& text) { seen.push_back(text); });
  gui.MessageBox(u"second");
  EXPECT_EQ(gui.MessageBoxes(), (std::vector<Text>{u"first", u"second"}));
  EXPECT_EQ(seen, std::vector<Text>{u"second"});
}

TEST(ScriptedBackend, AStepCanWaitForWhatAWorkerThreadShows) {
  TScriptedBackend gui;
  const TGadget window = gui.CreateWindow(u"Ondaro", 0, 0, 595, 366, WINDOW_CENTERED);
  const TGadget bar = gui.CreateProgressBar(5, 351, 585, 7, window, 0);
  gui.PushStep([window](TScriptedBackend& g) {
    // Runs on the test's thread inside WaitEvent. The worker's calls have to get through
    // meanwhile, or this wait would last its full 10 seconds and fail.
    EXPECT_TRUE(g.WaitUntil([](const TScriptedBackend& b) { return !b.MessageBoxes().empty(); }, 10s));
    return g.CloseWindow(window);
  });
  std::thread worker([&] {
    for (int i = 1; i <= 100; ++i) gui.SetProgressValue(bar, i / 100.0f);
    gui.Hide(window);
    // Comes last, so once the step sees the box, all 100 values and the hiding are already
    // recorded.
    gui.MessageBox(u"Failed.");
  });
  const TEvent event = gui.WaitEvent();
  worker.join();
  EXPECT_EQ(event.id, EVENT_CLOSE_WINDOW);
  EXPECT_EQ(gui.Gadget(bar).progressValues.size(), 100u);
  EXPECT_FALSE(gui.Gadget(window).visible);
  EXPECT_EQ(gui.MessageBoxes(), std::vector<Text>{u"Failed."});
}

TEST(ScriptedBackend, WaitUntilGivesUpAfterItsTimeout) {
  TScriptedBackend gui;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(gui.WaitUntil([](const TScriptedBackend& b) { return b.GadgetCount() > 0; }, 100ms));
  // Only the lower bound is checked, so a slow machine does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}
