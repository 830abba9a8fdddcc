#pragma once
// Only the main thread waits for the toolkit's events. A dialog that the
// worker runs (the retry dialog, when the version text is not served yet)
// gets them through this relay: the main loop passes on every event it does
// not handle itself while a listener is there, and drops them otherwise.

#include "gui/toolkit.h"

// Main loop: hands the event to the listener, if one is there.
void RelayEvent(const TEvent& event);

// The worker: the next relayed event; blocks until one comes. Only while a
// TRelayListener lives.
TEvent WaitRelayedEvent();

// Events are relayed from its construction to its end; one at a time.
class TRelayListener {
 public:
  TRelayListener();
  ~TRelayListener();
  TRelayListener(const TRelayListener&) = delete;
  TRelayListener& operator=(const TRelayListener&) = delete;
};
