#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/queue.hpp"

using namespace chanweave;

// Puts and takes that wrap around the ring many times keep first-in-first-out order and the
// size, for every capacity from one up to the queue sizes the system uses.
TEST(BoundedQueueRing, WrapsAroundInOrder) {
  for (size_t capacity : {1, 2, 3, 32, 64}) {
    BoundedQueue<std::string> q(capacity);
    int next = 0, expected = 0;
    for (int round = 0; round < 200; ++round) {
      // Vary the fill level so head and tail meet at every slot.
      size_t fill = 1 + static_cast<size_t>(round) % capacity;
      for (size_t i = 0; i < fill; ++i) ASSERT_TRUE(q.put(std::to_string(next++)));
      EXPECT_EQ(q.size(), fill);
      size_t drain = (round % 3 == 0) ? fill : (fill + 1) / 2;
      for (size_t i = 0; i < drain; ++i) ASSERT_EQ(q.take(), std::to_string(expected++));
      while (q.size() > 0) ASSERT_EQ(q.take(), std::to_string(expected++));
    }
    q.close();
    EXPECT_EQ(q.take(), std::nullopt) << "capacity " << capacity;
  }
}

// Items handed from one thread to another through a small ring arrive complete and in order,
// and a value taken out no longer lives in the queue.
TEST(BoundedQueueRing, HandsOffBetweenThreadsInOrder) {
  BoundedQueue<std::shared_ptr<int>> q(3);
  constexpr int kItems = 20000;
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) ASSERT_TRUE(q.put(std::make_shared<int>(i)));
    q.close();
  });
  int expected = 0;
  while (std::optional<std::shared_ptr<int>> item = q.take()) {
    ASSERT_EQ(**item, expected++);
    EXPECT_EQ(item->use_count(), 1) << "the queue kept a reference to a taken item";
  }
  producer.join();
  EXPECT_EQ(expected, kItems);
}
