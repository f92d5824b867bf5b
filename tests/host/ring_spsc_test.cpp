// The single-producer single-consumer sample ring.
#include <gtest/gtest.h>

#include <thread>

#include "audio/ring.hpp"

namespace juv::audio {
namespace {

// A ring made with capacity 4 holds exactly four samples, refuses a fifth, and returns them oldest
// first in every one of three rounds.
TEST(Ring, HoldsExactlyItsCapacityAndKeepsOrderAcrossTheWrap) {
  auto [producer, consumer] = make_ring(4);
  float out = -1.0f;
  // Popping an empty ring fails and leaves the out-parameter alone, which the -1 sentinel shows.
  EXPECT_FALSE(consumer.pop(out));
  EXPECT_EQ(out, -1.0f);
  for (int round = 0; round < 3; ++round) {  // wraps the storage several times
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(producer.push(static_cast<float>(round * 10 + i)));
    // A full ring refuses the push rather than overwriting the oldest sample, since the pops that
    // follow still read round*10+0 onward.
    EXPECT_FALSE(producer.push(99.0f));
    EXPECT_EQ(consumer.size(), 4u);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(consumer.pop(out));
      EXPECT_EQ(out, static_cast<float>(round * 10 + i));
    }
    ASSERT_TRUE(consumer.pop(out));
    EXPECT_FALSE(consumer.pop(out));
  }
  EXPECT_EQ(producer.capacity(), 4u);
  EXPECT_EQ(RING_CAPACITY, 96000u);
}

TEST(Ring, ProducerAndConsumerThreadsPassEverySampleInOrder) {
  auto [producer, consumer] = make_ring(64);
  constexpr int kCount = 200000;
  // The writer yields while the 64-slot ring is full and the reader yields while it is empty, so
  // 200000 samples force many hand-overs; a lost, repeated or reordered sample breaks the exact
  // sequence the reader asserts.
  std::thread writer([&p = producer] {
    for (int i = 0; i < kCount;)
      if (p.push(static_cast<float>(i))) ++i;
      else std::this_thread::yield();
  });
  int expected = 0;
  float s;
  while (expected < kCount) {
    if (!consumer.pop(s)) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(s, static_cast<float>(expected));
    ++expected;
  }
  writer.join();
  EXPECT_EQ(consumer.size(), 0u);
}

}  // namespace
}  // namespace juv::audio
