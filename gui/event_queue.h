#pragma once
// The toolkit's event queue: bounded, first in first out, shared by the
// window system's callbacks and the thread that waits for events.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "gui/toolkit.h"

class TEventQueue {
 public:
  static constexpr std::size_t CAPACITY = 256;

  // Adds the event at the end. A gadget action or timer tick replaces a
  // queued event with the same id and source in place (the older one is
  // stale: only the latest edit or tick count matters). Beyond CAPACITY new
  // events are dropped. False when the event was dropped.
  bool Post(const TEvent& event);

  // The oldest event, or none when the queue is empty.
  std::optional<TEvent> TryTake();

  std::size_t Size() const;

 private:
  static bool IsReplaceable(const TEvent& event);

  mutable std::mutex _mutex;
  std::deque<TEvent> _events;
};
