/*
 * Coalesces waiting gadget and timer events, with one mutex held across each search and change so
 * that posting and taking threads cannot interleave.
 */
#include "gui/event_queue.h"

#include <algorithm>

bool TEventQueue::IsReplaceable(const TEvent& event) {
  return event.id == EVENT_GADGET || event.id == EVENT_TIMER;
}

bool TEventQueue::Post(const TEvent& event) {
  std::lock_guard lock(_mutex);
  auto queued = _events.end();
  if (IsReplaceable(event)) {
    queued = std::find_if(_events.begin(), _events.end(), [&](const TEvent& e) {
      return e.id == event.id && e.source == event.source;
    });
  }
  // Checked before the capacity, so a full queue of 256 still accepts a newer tick for a timer
  // already waiting.
  if (queued != _events.end()) {
    *queued = event;
  } else if (_events.size() < CAPACITY) {
    _events.push_back(event);
  } else {
    return false;
  }
  return true;
}

std::optional<TEvent> TEventQueue::TryTake() {
  std::lock_guard lock(_mutex);
  if (_events.empty()) return std::nullopt;
  // Copied first, because pop_front destroys the element front refers to.
  TEvent event = _events.front();
  _events.pop_front();
  return event;
}

std::size_t TEventQueue::Size() const {
  std::lock_guard lock(_mutex);
  return _events.size();
}
