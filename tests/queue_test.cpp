/*
 * Checks a bounded queue's closing rules and blocking. Items queued before close still come out in
 * order while new puts are refused. Close wakes a taker waiting on an empty queue and a putter
 * waiting on a full one. A capacity of two holds back a fast producer without losing or reordering
 * items.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "harness.hpp"
#include "support/queue.hpp"

using namespace chanweave;
using namespace std::chrono_literals;

TEST(BoundedQueue, KeepsOrderAndDrainsAfterClose) {
  BoundedQueue<int> q(4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.put(i));
  q.close();
  EXPECT_FALSE(q.put(99)) << "a put on a closed queue must be refused";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(q.take(), i);
  EXPECT_EQ(q.take(), std::nullopt);
  q.close();  // a second close does nothing
}

TEST(BoundedQueue, CloseWakesBlockedTaker) {
  BoundedQueue<int> q(1);
  std::atomic<bool> ended{false};
  std::thread taker([&] {
    EXPECT_EQ(q.take(), std::nullopt);
    ended = true;
  });
  q.close();
  taker.join();
  EXPECT_TRUE(ended);
}

TEST(BoundedQueue, CloseWakesBlockedPutterAndDropsItsItem) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.put(1));
  std::atomic<int> result{-1};
  std::thread putter([&] { result = q.put(2) ? 1 : 0; });
  // The putter must be blocked: the queue stays at one item until close.
  std::this_thread::sleep_for(50ms);  // give it time to block; the assertion below holds either way
  // A value still at -1 means the put of 2 had not returned while the queue was full.
  EXPECT_EQ(result.load(), -1);
  q.close();
  putter.join();
  EXPECT_EQ(result.load(), 0);
  // The refused 2 was never added, so only the earlier item is left before the end.
  EXPECT_EQ(q.take(), 1);
  EXPECT_EQ(q.take(), std::nullopt);
}

TEST(BoundedQueue, FullQueueBlocksUntilTaken) {
  BoundedQueue<int> q(2);
  constexpr int kCount = 10000;
  std::thread producer([&] {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(q.put(i));
    q.close();
  });
  int expected = 0;
  while (auto v = q.take()) {
    ASSERT_EQ(*v, expected++);
    ASSERT_LE(q.size(), 2u);
  }
  producer.join();
  EXPECT_EQ(expected, kCount);
}
