#pragma once
// A GUI backend without a window system, for tests. It records every window,
// gadget, timer and message box, and answers WaitEvent from a script of steps
// that the test sets up beforehand. Thread-safe: the worker thread may show
// message boxes and set progress values while the main thread waits for
// events.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "gui/event_queue.h"
#include "gui/toolkit.h"

enum class TGadgetKind { Window, Label, TextField, Button, Panel, ProgressBar };

struct TColor {
  int red = 0;
  int green = 0;
  int blue = 0;
  bool operator==(const TColor&) const = default;
};

// Everything known about one window or gadget.
struct TScriptedGadget {
  TGadget id = 0;
  int creationIndex = 0;  // 0 for the first window or gadget of the backend
  TGadgetKind kind = TGadgetKind::Window;
  Text text;              // a window's title
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  TGadget window = 0;     // the parent window; 0 for a window
  int style = 0;          // a button's kind
  bool visible = true;
  int activations = 0;
  std::vector<float> progressValues;  // every value set, in order
  std::optional<TColor> color;
  std::optional<TPicture> picture;
  int pictureMode = 0;
};

struct TScriptedTimer {
  TGadget id = 0;
  double frequencyHz = 0;
  int ticks = 0;  // ticks handed out by NextTick
  bool stopped = false;
};

class TScriptedBackend : public TGuiBackend {
 public:
  using TStep = std::function<TEvent(TScriptedBackend&)>;

  // --- The script: WaitEvent consumes it step by step.
  void PushEvent(const TEvent& event);
  // The step runs inside WaitEvent (on the waiting thread, without the
  // backend's lock), so it can inspect and type into the gadgets created so
  // far; the event it returns is posted and then handed out.
  void PushStep(TStep step);
  // count steps, each giving NextTick(timer).
  void PushTicks(int count, TGadget timer = 0);
  std::size_t PendingSteps() const;

  // --- Events a step can return.
  TEvent PressButton(const Text& text);  // the latest visible button with that text
  TEvent PressButton(TGadget button);
  TEvent CloseWindow(TGadget window = 0);  // 0: the latest window
  TEvent Tick(TGadget timer, int count);
  // The timer's next tick (1, 2, ...); 0 means the latest timer created.
  TEvent NextTick(TGadget timer = 0);
  // Replaces the field's text as a user would; the edit's gadget action is
  // posted to the queue, ahead of whatever the step returns.
  void TypeText(TGadget field, const Text& text);
  // Posts an event as the window system would, ahead of the script.
  void PostEvent(const TEvent& event);

  // --- Observation. Lookups give 0 when nothing matches.
  // The latest gadget (not window) with that text, in the window if given.
  TGadget FindGadgetByText(const Text& text, TGadget window = 0) const;
  TGadget GadgetByIndex(int creationIndex) const;
  std::vector<TGadget> GadgetsOfKind(TGadgetKind kind, TGadget window = 0) const;
  std::vector<TGadget> Windows() const;
  // A copy of the record; throws std::out_of_range for an unknown id.
  TScriptedGadget Gadget(TGadget id) const;
  std::size_t GadgetCount() const;
  TGadget FocusedGadget() const;
  std::vector<Text> MessageBoxes() const;
  std::vector<TScriptedTimer> Timers() const;
  std::optional<TScriptedTimer> Timer(TGadget id) const;

  // Called after a message box is recorded, on the caller's thread and
  // without the backend's lock; the box "closes" when it returns. Default:
  // none.
  void SetMessageBoxHook(std::function<void(const Text&)> hook);

  // Waits until the condition holds (checked after every change the backend
  // records), at most the timeout. False on timeout.
  bool WaitUntil(const std::function<bool(const TScriptedBackend&)>& condition,
                 std::chrono::milliseconds timeout);

  // TGuiBackend
  void MessageBox(const Text& text) override;
  TGadget CreateWindow(const Text& title, int x, int y, int width, int height, int style) override;
  TGadget CreateLabel(const Text& text, int x, int y, int width, int height, TGadget window,
                      int style) override;
  TGadget CreateTextField(int x, int y, int width, int height, TGadget window, int style) override;
  TGadget CreateButton(const Text& text, int x, int y, int width, int height, TGadget window,
                       int kind) override;
  TGadget CreatePanel(int x, int y, int width, int height, TGadget window, int style,
                      const Text& text) override;
  void SetPicture(TGadget panel, const TPicture& picture, int mode) override;
  TGadget CreateProgressBar(int x, int y, int width, int height, TGadget window, int style) override;
  void SetProgressValue(TGadget bar, float value) override;
  void SetProgressColor(TGadget bar, int red, int green, int blue) override;
  int ClientWidth(TGadget window) override;
  int ClientHeight(TGadget window) override;
  // Text is laid out on a grid of TEXT_CELL_WIDTH × TEXT_LINE_HEIGHT cells,
  // a character a cell: lines break at blanks, and a word longer than a line
  // is broken inside. At least one line, even for an empty text.
  static constexpr int TEXT_CELL_WIDTH = 6;
  static constexpr int TEXT_LINE_HEIGHT = 13;
  int TextHeight(const Text& text, int width) override;
  void SetGeometry(TGadget gadget, int x, int y, int width, int height) override;
  void SetText(TGadget gadget, const Text& text) override;
  Text GetText(TGadget gadget) override;
  void Activate(TGadget gadget) override;
  void Hide(TGadget gadget) override;
  // Hands out posted events first, then runs the next step of the script.
  // Throws std::runtime_error("scripted backend: no more events") when both
  // are exhausted, so a test never hangs.
  TEvent WaitEvent() override;
  TGadget CreateTimer(double frequencyHz) override;
  void StopTimer(TGadget timer) override;

 private:
  TGadget Add(TGadgetKind kind, const Text& text, int x, int y, int width, int height, TGadget window,
              int style);
  TScriptedGadget* Find(TGadget id);
  const TScriptedGadget* Find(TGadget id) const;
  TScriptedTimer* FindTimerLocked(TGadget id);
  bool Matches(const TScriptedGadget& gadget, TGadget window) const;
  // Runs a change under the lock and wakes WaitUntil.
  template <class F>
  auto Change(F&& change);

  mutable std::mutex _mutex;
  std::condition_variable _changed;
  unsigned long _changes = 0;
  TGadget _nextId = 1;
  std::vector<TScriptedGadget> _gadgets;  // in creation order
  std::vector<TScriptedTimer> _timers;
  std::vector<Text> _messageBoxes;
  TGadget _focused = 0;
  std::function<void(const Text&)> _messageBoxHook;
  std::deque<TStep> _script;
  TEventQueue _queue;
};
