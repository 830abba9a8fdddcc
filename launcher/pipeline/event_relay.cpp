/*
 * Hands events from the main loop to one worker through a mutex-guarded queue and a condition
 * variable. Constructing a listener opens the queue; its destructor closes and empties it, so a
 * later listener meets no stale events.
 */
#include "launcher/pipeline/event_relay.h"

#include <condition_variable>
#include <mutex>

#include "gui/event_queue.h"

namespace {

// The toolkit's own bounded queue: a burst of ticks while the listener is
// busy collapses into the latest one.
struct TRelay {
  std::mutex lock;
  std::condition_variable posted;
  bool listening = false;
  TEventQueue events;
};

TRelay& Relay() {
  static TRelay relay;
  return relay;
}

}  // namespace

void RelayEvent(const TEvent& event) {
  TRelay& relay = Relay();
  {
    const std::lock_guard<std::mutex> held(relay.lock);
    if (!relay.listening) return;
    relay.events.Post(event);
  }
  relay.posted.notify_one();
}

TEvent WaitRelayedEvent() {
  TRelay& relay = Relay();
  std::unique_lock<std::mutex> held(relay.lock);
  for (;;) {
    // The queue is tried before each wait, so an event posted earlier is not missed and a spurious
    // wake-up just waits again.
    if (std::optional<TEvent> event = relay.events.TryTake()) return *event;
    relay.posted.wait(held);
  }
}

TRelayListener::TRelayListener() {
  const std::lock_guard<std::mutex> held(Relay().lock);
  Relay().listening = true;
}

TRelayListener::~TRelayListener() {
  const std::lock_guard<std::mutex> held(Relay().lock);
  Relay().listening = false;
  while (Relay().events.TryTake()) {
  }
}
