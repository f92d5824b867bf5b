#pragma once
// A lock-free single-producer single-consumer ring of float samples. make_ring() allocates
// the storage once and hands out its two ends; the producer may only push and the consumer
// may only pop, each from one thread at a time. The positions are atomics, so the two ends
// never wait for each other.
#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace juv::audio {

inline constexpr std::size_t RING_CAPACITY = 96000;

namespace detail {
struct RingStorage {
  explicit RingStorage(std::size_t capacity)
      : slots(capacity + 1), data(std::make_unique<float[]>(capacity + 1)) {}
  const std::size_t slots;  // one slot stays free to tell full from empty
  std::unique_ptr<float[]> data;
  alignas(64) std::atomic<std::size_t> write{0};
  alignas(64) std::atomic<std::size_t> read{0};
};
}  // namespace detail

class RingConsumer;

class RingProducer {
 public:
  // False (and the sample is dropped) when the ring is full.
  bool push(float sample) {
    auto& r = *ring_;
    std::size_t w = r.write.load(std::memory_order_relaxed);
    std::size_t next = w + 1 == r.slots ? 0 : w + 1;
    if (next == r.read.load(std::memory_order_acquire)) return false;
    r.data[w] = sample;
    r.write.store(next, std::memory_order_release);
    return true;
  }
  // Pushes as many of the n samples as fit, in order; returns how many.
  std::size_t push(const float* samples, std::size_t n) {
    auto& r = *ring_;
    std::size_t w = r.write.load(std::memory_order_relaxed);
    std::size_t rd = r.read.load(std::memory_order_acquire);
    std::size_t free = (rd + r.slots - w - 1) % r.slots;
    n = n < free ? n : free;
    for (std::size_t i = 0; i < n; ++i) {
      r.data[w] = samples[i];
      w = w + 1 == r.slots ? 0 : w + 1;
    }
    r.write.store(w, std::memory_order_release);
    return n;
  }
  std::size_t capacity() const { return ring_->slots - 1; }
  // Samples waiting to be popped (the consumer may be taking some meanwhile).
  std::size_t size() const { return detail_size(*ring_); }

 private:
  static std::size_t detail_size(const detail::RingStorage& r) {
    std::size_t w = r.write.load(std::memory_order_acquire);
    std::size_t rd = r.read.load(std::memory_order_acquire);
    return w >= rd ? w - rd : w + r.slots - rd;
  }
  friend std::pair<RingProducer, RingConsumer> make_ring(std::size_t);
  explicit RingProducer(std::shared_ptr<detail::RingStorage> r) : ring_(std::move(r)) {}
  std::shared_ptr<detail::RingStorage> ring_;
};

class RingConsumer {
 public:
  // False (and out untouched) when the ring is empty.
  bool pop(float& out) {
    auto& r = *ring_;
    std::size_t rd = r.read.load(std::memory_order_relaxed);
    if (rd == r.write.load(std::memory_order_acquire)) return false;
    out = r.data[rd];
    r.read.store(rd + 1 == r.slots ? 0 : rd + 1, std::memory_order_release);
    return true;
  }
  // Pops up to n samples into out, in order; returns how many.
  std::size_t pop(float* out, std::size_t n) {
    auto& r = *ring_;
    std::size_t rd = r.read.load(std::memory_order_relaxed);
    std::size_t w = r.write.load(std::memory_order_acquire);
    std::size_t avail = w >= rd ? w - rd : w + r.slots - rd;
    n = n < avail ? n : avail;
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = r.data[rd];
      rd = rd + 1 == r.slots ? 0 : rd + 1;
    }
    r.read.store(rd, std::memory_order_release);
    return n;
  }
  // Drops up to n samples; returns how many.
  std::size_t skip(std::size_t n) {
    auto& r = *ring_;
    std::size_t rd = r.read.load(std::memory_order_relaxed);
    std::size_t w = r.write.load(std::memory_order_acquire);
    std::size_t avail = w >= rd ? w - rd : w + r.slots - rd;
    n = n < avail ? n : avail;
    r.read.store((rd + n) % r.slots, std::memory_order_release);
    return n;
  }
  // Samples waiting to be popped.
  std::size_t size() const {
    std::size_t w = ring_->write.load(std::memory_order_acquire);
    std::size_t rd = ring_->read.load(std::memory_order_acquire);
    return w >= rd ? w - rd : w + ring_->slots - rd;
  }

 private:
  friend std::pair<RingProducer, RingConsumer> make_ring(std::size_t);
  explicit RingConsumer(std::shared_ptr<detail::RingStorage> r) : ring_(std::move(r)) {}
  std::shared_ptr<detail::RingStorage> ring_;
};

inline std::pair<RingProducer, RingConsumer> make_ring(std::size_t capacity) {
  auto storage = std::make_shared<detail::RingStorage>(capacity);
  return {RingProducer(storage), RingConsumer(storage)};
}

}  // namespace juv::audio
