/*
 * Checks the order, merging, size limit and thread use of TEventQueue. Each test posts events as
 * id, data and source, then empties the queue with Drain and compares the resulting list, so both
 * the content and the place of an event count. A gadget or timer event overwrites a waiting one
 * with the same id and source; tests that need every event kept therefore use close events or
 * distinct sources.
 */
#include "gui/event_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Takes events until TryTake gives an empty result, so the queue is empty afterwards and a later
// Post finds no twin to replace.
std::vector<TEvent> Drain(TEventQueue& queue) {
  std::vector<TEvent> events;
  while (auto event = queue.TryTake()) events.push_back(*event);
  return events;
}

MATCHER_P3(IsEvent, id, data, source, "") { return arg.id == id && arg.data == data && arg.source == source; }

}  // namespace

TEST(EventQueue, HandsOutEventsInOrderOfPosting) {
  TEventQueue queue;
  EXPECT_FALSE(queue.TryTake());
  queue.Post({EVENT_GADGET, 0, 3});
  queue.Post({EVENT_CLOSE_WINDOW, 0, 1});
  queue.Post({EVENT_TIMER, 1, 9});
  queue.Post({EVENT_GADGET, 0, 4});
  EXPECT_THAT(Drain(queue), ::testing::ElementsAre(IsEvent(EVENT_GADGET, 0, 3), IsEvent(EVENT_CLOSE_WINDOW, 0, 1),
                                                   IsEvent(EVENT_TIMER, 1, 9), IsEvent(EVENT_GADGET, 0, 4)));
  EXPECT_EQ(queue.Size(), 0u);
}

TEST(EventQueue, GadgetActionsAndTicksReplaceTheirQueuedTwinInPlace) {
  TEventQueue queue;
  queue.Post({EVENT_TIMER, 1, 9});
  queue.Post({EVENT_GADGET, 0, 3});
  queue.Post({EVENT_CLOSE_WINDOW, 0, 1});
  queue.Post({EVENT_TIMER, 2, 9});        // same timer: replaces tick 1, keeps its place
  queue.Post({EVENT_GADGET, 7, 3});       // same gadget: new data, first place kept
  queue.Post({EVENT_GADGET, 0, 4});       // another gadget: appended
  queue.Post({EVENT_TIMER, 1, 10});       // another timer: appended
  queue.Post({EVENT_CLOSE_WINDOW, 0, 1});  // closes are never merged
  EXPECT_THAT(Drain(queue), ::testing::ElementsAre(IsEvent(EVENT_TIMER, 2, 9), IsEvent(EVENT_GADGET, 7, 3),
                                                   IsEvent(EVENT_CLOSE_WINDOW, 0, 1), IsEvent(EVENT_GADGET, 0, 4),
                                                   IsEvent(EVENT_TIMER, 1, 10), IsEvent(EVENT_CLOSE_WINDOW, 0, 1)));
}

TEST(EventQueue, ATakenEventIsNoLongerReplaced) {
  TEventQueue queue;
  queue.Post({EVENT_GADGET, 0, 3});
  ASSERT_TRUE(queue.TryTake());
  queue.Post({EVENT_GADGET, 1, 3});
  EXPECT_THAT(Drain(queue), ::testing::ElementsAre(IsEvent(EVENT_GADGET, 1, 3)));
}

TEST(EventQueue, HoldsAtMost256AndDropsNewcomersButStillReplaces) {
  TEventQueue queue;
  // Each source from 1 to 256 is new, so no Post merges and the queue fills exactly; a repeated
  // source would leave it short of the limit.
  for (int i = 0; i < 256; ++i) EXPECT_TRUE(queue.Post({EVENT_GADGET, 0, i + 1})) << i;
  EXPECT_FALSE(queue.Post({EVENT_GADGET, 0, 1000}));
  EXPECT_FALSE(queue.Post({EVENT_CLOSE_WINDOW, 0, 1}));
  EXPECT_TRUE(queue.Post({EVENT_GADGET, 42, 256}));  // the last one's twin: replaced even when full
  EXPECT_EQ(queue.Size(), TEventQueue::CAPACITY);

  const auto events = Drain(queue);
  ASSERT_EQ(events.size(), 256u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(events[i].source, i + 1);
  EXPECT_EQ(events.back().data, 42);
  EXPECT_TRUE(queue.Post({EVENT_CLOSE_WINDOW, 0, 1}));  // room again once drained
}

TEST(EventQueue, PostsFromSeveralThreadsAllArriveInEachThreadsOrder) {
  TEventQueue queue;
  constexpr int THREADS = 4;
  constexpr int PER_THREAD = 60;  // 240 in all: below the cap
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&queue, t] {
      // Close events do not merge; gadget events with one source per thread could collapse into a
      // single entry. The data carries the thread's own running number.
      for (int i = 0; i < PER_THREAD; ++i) queue.Post({EVENT_CLOSE_WINDOW, i, t});
    });
  }
  for (auto& thread : threads) thread.join();
  int next[THREADS] = {};
  for (const TEvent& event : Drain(queue)) {
    // Threads may interleave freely, but each one's numbers must come as 0, 1, 2 and so on; a
    // lost, doubled or swapped event breaks the match.
    ASSERT_EQ(event.data, next[event.source]) << "thread " << event.source;
    ++next[event.source];
  }
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(next[t], PER_THREAD);
}
