/*
 * Plays the part of a window system in memory: creating or changing a gadget only edits a record,
 * and events come from a queue fed by scripted steps. One mutex guards the records, timers and
 * script. Recorded changes go through Change, which counts them and wakes WaitUntil. Steps, hooks
 * and wait conditions run without the mutex because they call back into methods that lock it.
 * Records are appended and never removed, so ids and creation indexes stay valid for the backend's
 * life.
 */
#include "gui/scripted_backend.h"

#include <algorithm>
#include <stdexcept>
#include <string>

// The change must not call a method that locks, since the mutex is not recursive. The template
// stands ahead of its callers because its deduced return type has to be known at each call.
template <class F>
auto TScriptedBackend::Change(F&& change) {
  struct TNotify {
    std::condition_variable& changed;
    ~TNotify() { changed.notify_all(); }
  } notify{_changed};
  // Declared after notify and so destroyed before it: the mutex is already free when the waiters
  // wake. This also holds when the change throws.
  std::lock_guard lock(_mutex);
  ++_changes;
  return change();
}

// --- Script

void TScriptedBackend::PushEvent(const TEvent& event) {
  PushStep([event](TScriptedBackend&) { return event; });
}

void TScriptedBackend::PushStep(TStep step) {
  std::lock_guard lock(_mutex);
  _script.push_back(std::move(step));
}

void TScriptedBackend::PushTicks(int count, TGadget timer) {
  for (int i = 0; i < count; ++i) {
    // The tick is worked out when the step runs, not here, so timer 0 means the latest timer at
    // that moment, even one created after this call.
    PushStep([timer](TScriptedBackend& gui) { return gui.NextTick(timer); });
  }
}

std::size_t TScriptedBackend::PendingSteps() const {
  std::lock_guard lock(_mutex);
  return _script.size();
}

// Each round takes a queued event or runs one step and posts its result. If a step calls TypeText
// and returns a button press, the edit comes out first and the press on the next call.
TEvent TScriptedBackend::WaitEvent() {
  for (;;) {
    if (auto event = _queue.TryTake()) return *event;
    TStep step;
    {
      std::lock_guard lock(_mutex);
      if (_script.empty()) throw std::runtime_error("scripted backend: no more events");
      // The step leaves the script before it runs, so one that throws is not run again.
      step = std::move(_script.front());
      _script.pop_front();
    }
    _queue.Post(step(*this));
  }
}

// --- Events for steps

TEvent TScriptedBackend::PressButton(const Text& text) {
  std::lock_guard lock(_mutex);
  // Searched from the back, so of several visible buttons with the same text the newest wins.
  for (auto it = _gadgets.rbegin(); it != _gadgets.rend(); ++it) {
    if (it->kind == TGadgetKind::Button && it->visible && it->text == text) {
      return {EVENT_GADGET, 0, it->id};
    }
  }
  throw std::runtime_error("scripted backend: no visible button \"" + ToUtf8(text) + "\"");
}

// Checks only the kind, so a hidden button can be pressed by its id, unlike by its text.
TEvent TScriptedBackend::PressButton(TGadget button) {
  std::lock_guard lock(_mutex);
  const TScriptedGadget* gadget = Find(button);
  if (!gadget || gadget->kind != TGadgetKind::Button) {
    throw std::runtime_error("scripted backend: " + std::to_string(button) + " is no button");
  }
  return {EVENT_GADGET, 0, button};
}

// Only builds the event; the window's record stays as it is. An id other than 0 is passed on
// unchecked.
TEvent TScriptedBackend::CloseWindow(TGadget window) {
  std::lock_guard lock(_mutex);
  if (window == 0) {
    for (auto it = _gadgets.rbegin(); it != _gadgets.rend() && window == 0; ++it) {
      if (it->kind == TGadgetKind::Window) window = it->id;
    }
    if (window == 0) throw std::runtime_error("scripted backend: no window to close");
  }
  return {EVENT_CLOSE_WINDOW, 0, window};
}

// The count is the caller's own: the timer's record is neither checked nor advanced, as it is in
// NextTick.
TEvent TScriptedBackend::Tick(TGadget timer, int count) { return {EVENT_TIMER, count, timer}; }

TEvent TScriptedBackend::NextTick(TGadget timer) {
  std::lock_guard lock(_mutex);
  // With no timers the id stays 0, which no timer has, and the lookup below fails.
  if (timer == 0 && !_timers.empty()) timer = _timers.back().id;
  TScriptedTimer* found = FindTimerLocked(timer);
  if (!found) throw std::runtime_error("scripted backend: no timer to tick");
  if (found->stopped) throw std::runtime_error("scripted backend: timer " + std::to_string(timer) + " is stopped");
  return {EVENT_TIMER, ++found->ticks, timer};
}

void TScriptedBackend::TypeText(TGadget field, const Text& text) {
  Change([&] {
    TScriptedGadget* gadget = Find(field);
    if (!gadget || gadget->kind != TGadgetKind::TextField) {
      throw std::runtime_error("scripted backend: " + std::to_string(field) + " is no text field");
    }
    gadget->text = text;
  });
  // Posted after the text is stored, so whoever takes the event reads the new text. A wrong field
  // has thrown by now and posts nothing.
  _queue.Post({EVENT_GADGET, 0, field});
}

void TScriptedBackend::PostEvent(const TEvent& event) { _queue.Post(event); }

// --- Observation

bool TScriptedBackend::Matches(const TScriptedGadget& gadget, TGadget window) const {
  return window == 0 || gadget.window == window;
}

// Hidden gadgets are found too; only PressButton by text skips them.
TGadget TScriptedBackend::FindGadgetByText(const Text& text, TGadget window) const {
  std::lock_guard lock(_mutex);
  for (auto it = _gadgets.rbegin(); it != _gadgets.rend(); ++it) {
    if (it->kind != TGadgetKind::Window && it->text == text && Matches(*it, window)) return it->id;
  }
  return 0;
}

TGadget TScriptedBackend::GadgetByIndex(int creationIndex) const {
  std::lock_guard lock(_mutex);
  if (creationIndex < 0 || creationIndex >= static_cast<int>(_gadgets.size())) return 0;
  // A gadget's position in the vector equals its creationIndex because nothing is erased or
  // reordered.
  return _gadgets[creationIndex].id;
}

std::vector<TGadget> TScriptedBackend::GadgetsOfKind(TGadgetKind kind, TGadget window) const {
  std::lock_guard lock(_mutex);
  std::vector<TGadget> ids;
  for (const auto& gadget : _gadgets) {
    if (gadget.kind == kind && Matches(gadget, window)) ids.push_back(gadget.id);
  }
  return ids;
}

std::vector<TGadget> TScriptedBackend::Windows() const { return GadgetsOfKind(TGadgetKind::Window); }

TScriptedGadget TScriptedBackend::Gadget(TGadget id) const {
  std::lock_guard lock(_mutex);
  const TScriptedGadget* gadget = Find(id);
  if (!gadget) throw std::out_of_range("scripted backend: no gadget " + std::to_string(id));
  return *gadget;
}

std::size_t TScriptedBackend::GadgetCount() const {
  std::lock_guard lock(_mutex);
  return _gadgets.size();
}

TGadget TScriptedBackend::FocusedGadget() const {
  std::lock_guard lock(_mutex);
  return _focused;
}

std::vector<Text> TScriptedBackend::MessageBoxes() const {
  std::lock_guard lock(_mutex);
  return _messageBoxes;
}

std::vector<TScriptedTimer> TScriptedBackend::Timers() const {
  std::lock_guard lock(_mutex);
  return _timers;
}

std::optional<TScriptedTimer> TScriptedBackend::Timer(TGadget id) const {
  std::lock_guard lock(_mutex);
  for (const auto& timer : _timers) {
    if (timer.id == id) return timer;
  }
  return std::nullopt;
}

void TScriptedBackend::SetMessageBoxHook(std::function<void(const Text&)> hook) {
  std::lock_guard lock(_mutex);
  _messageBoxHook = std::move(hook);
}

bool TScriptedBackend::WaitUntil(const std::function<bool(const TScriptedBackend&)>& condition,
                                 std::chrono::milliseconds timeout) {
  // The condition reads through the locking accessors, so it runs without
  // the lock; the change counter catches a change made while it ran.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(_mutex);
  for (;;) {
    // If seen is 7 and a change during the check makes the counter 8, the wait below ends at once
    // and the condition is checked again. Without the counter that wake-up would be lost.
    const unsigned long seen = _changes;
    lock.unlock();
    if (condition(*this)) return true;
    lock.lock();
    if (!_changed.wait_until(lock, deadline, [&] { return _changes != seen; })) return false;
  }
}

// --- TGuiBackend

void TScriptedBackend::MessageBox(const Text& text) {
  // The hook is copied under the lock and called after it is released, so it may use the backend
  // or even replace itself.
  auto hook = Change([&] {
    _messageBoxes.push_back(text);
    return _messageBoxHook;
  });
  if (hook) hook(text);
}

TGadget TScriptedBackend::Add(TGadgetKind kind, const Text& text, int x, int y, int width, int height,
                              TGadget window, int style) {
  TScriptedGadget gadget;
  gadget.kind = kind;
  gadget.text = text;
  gadget.x = x;
  gadget.y = y;
  gadget.width = width;
  gadget.height = height;
  gadget.window = window;
  gadget.style = style;
  return Change([&] {
    // Gadgets and timers share one id counter that starts at 1, leaving 0 for "none". A window, a
    // timer and a label created in that order get ids 1, 2 and 3, while the label's creationIndex
    // is 1.
    gadget.id = _nextId++;
    gadget.creationIndex = static_cast<int>(_gadgets.size());
    _gadgets.push_back(std::move(gadget));
    return _gadgets.back().id;
  });
}

TGadget TScriptedBackend::CreateWindow(const Text& title, int x, int y, int width, int height, int style) {
  return Add(TGadgetKind::Window, title, x, y, width, height, 0, style);
}

TGadget TScriptedBackend::CreateLabel(const Text& text, int x, int y, int width, int height, TGadget window,
                                      int style) {
  return Add(TGadgetKind::Label, text, x, y, width, height, window, style);
}

TGadget TScriptedBackend::CreateTextField(int x, int y, int width, int height, TGadget window, int style) {
  return Add(TGadgetKind::TextField, Text(), x, y, width, height, window, style);
}

TGadget TScriptedBackend::CreateButton(const Text& text, int x, int y, int width, int height, TGadget window,
                                       int kind) {
  return Add(TGadgetKind::Button, text, x, y, width, height, window, kind);
}

TGadget TScriptedBackend::CreatePanel(int x, int y, int width, int height, TGadget window, int style,
                                      const Text& text) {
  return Add(TGadgetKind::Panel, text, x, y, width, height, window, style);
}

TGadget TScriptedBackend::CreateProgressBar(int x, int y, int width, int height, TGadget window, int style) {
  return Add(TGadgetKind::ProgressBar, Text(), x, y, width, height, window, style);
}

void TScriptedBackend::SetPicture(TGadget panel, const TPicture& picture, int mode) {
  Change([&] {
    // An unknown id changes no record here or in the other setters, yet still counts as a change
    // and wakes WaitUntil, which just checks again.
    if (TScriptedGadget* gadget = Find(panel)) {
      gadget->picture = picture;
      gadget->pictureMode = mode;
    }
  });
}

void TScriptedBackend::SetProgressValue(TGadget bar, float value) {
  Change([&] {
    if (TScriptedGadget* gadget = Find(bar)) gadget->progressValues.push_back(value);
  });
}

void TScriptedBackend::SetProgressColor(TGadget bar, int red, int green, int blue) {
  Change([&] {
    if (TScriptedGadget* gadget = Find(bar)) gadget->color = TColor{red, green, blue};
  });
}

int TScriptedBackend::ClientWidth(TGadget window) {
  std::lock_guard lock(_mutex);
  const TScriptedGadget* gadget = Find(window);
  if (!gadget) return 0;
  // A window's recorded size is converted to its client area by style; a gadget's width is
  // returned as recorded.
  return gadget->kind == TGadgetKind::Window ? ClientWidthFor(gadget->width, gadget->style) : gadget->width;
}

int TScriptedBackend::ClientHeight(TGadget window) {
  std::lock_guard lock(_mutex);
  const TScriptedGadget* gadget = Find(window);
  if (!gadget) return 0;
  return gadget->kind == TGadgetKind::Window ? ClientHeightFor(gadget->height, gadget->style) : gadget->height;
}

// Uses no members, so it takes no lock. At width 60 a line has 10 cells: "hello world" needs 5 + 1
// + 5 = 11, so it takes two lines and gives 26.
int TScriptedBackend::TextHeight(const Text& text, int width) {
  const std::size_t perLine = static_cast<std::size_t>(std::max(1, width / TEXT_CELL_WIDTH));
  int lines = 1;
  std::size_t used = 0;  // cells taken on the current line
  std::size_t start = 0;
  // The <= lets an empty text, or the empty word after a final blank, pass through once; find then
  // gives npos, which min cuts to the size.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(u' ', start), text.size());
    std::size_t word = end - start;
    if (used > 0 && used + 1 + word > perLine) {
      ++lines;
      used = 0;
    } else if (used > 0) {
      ++used;  // the blank before the word
    }
    // Runs only for a word longer than a whole line, with used at 0. With 10 cells, a word of 25
    // adds two lines and leaves 5 cells used. used never exceeds perLine, so the subtraction
    // cannot wrap.
    for (; word > perLine - used; word -= perLine - used, used = 0) ++lines;
    used += word;
    start = end + 1;
  }
  return lines * TEXT_LINE_HEIGHT;
}

void TScriptedBackend::SetGeometry(TGadget gadget, int x, int y, int width, int height) {
  Change([&] {
    TScriptedGadget* found = Find(gadget);
    if (!found) return;
    // A window keeps the position it was created with; only its size follows.
    if (found->kind != TGadgetKind::Window) {
      found->x = x;
      found->y = y;
    }
    found->width = width;
    found->height = height;
  });
}

// Posts no event, unlike TypeText, which stands for the user's edit.
void TScriptedBackend::SetText(TGadget gadget, const Text& text) {
  Change([&] {
    if (TScriptedGadget* found = Find(gadget)) found->text = text;
  });
}

Text TScriptedBackend::GetText(TGadget gadget) {
  std::lock_guard lock(_mutex);
  const TScriptedGadget* found = Find(gadget);
  return found ? found->text : Text();
}

void TScriptedBackend::Activate(TGadget gadget) {
  Change([&] {
    if (TScriptedGadget* found = Find(gadget)) {
      ++found->activations;
      _focused = gadget;
    }
  });
}

void TScriptedBackend::Hide(TGadget gadget) {
  Change([&] {
    if (TScriptedGadget* found = Find(gadget)) found->visible = false;
  });
}

// The frequency is only recorded: no clock runs, and ticks come from the script or from posted
// events.
TGadget TScriptedBackend::CreateTimer(double frequencyHz) {
  return Change([&] {
    TScriptedTimer timer;
    timer.id = _nextId++;
    timer.frequencyHz = frequencyHz;
    _timers.push_back(timer);
    return _timers.back().id;
  });
}

void TScriptedBackend::StopTimer(TGadget timer) {
  Change([&] {
    // The record stays, and NextTick throws for this timer from now on.
    if (TScriptedTimer* found = FindTimerLocked(timer)) found->stopped = true;
  });
}

// --- Lookups under the lock

TScriptedGadget* TScriptedBackend::Find(TGadget id) {
  for (auto& gadget : _gadgets) {
    if (gadget.id == id) return &gadget;
  }
  return nullptr;
}

const TScriptedGadget* TScriptedBackend::Find(TGadget id) const {
  // The cast lets both versions share one search; the other one modifies nothing, and the result
  // is const again.
  return const_cast<TScriptedBackend*>(this)->Find(id);
}

TScriptedTimer* TScriptedBackend::FindTimerLocked(TGadget id) {
  for (auto& timer : _timers) {
    if (timer.id == id) return &timer;
  }
  return nullptr;
}
