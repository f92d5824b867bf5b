// Runs real capture and playback streams under a counting allocator and checks that the
// engine's data callbacks never allocate.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "audio/engine.hpp"
#include "support/alsa_devices.hpp"

// The replacement operators pair malloc with free; the compiler cannot see that pairing.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// thread_local, so only allocations made on the callback's own thread between setting and clearing
// it are counted.
thread_local bool t_counting = false;
std::atomic<long> g_counted{0};

}  // namespace

void* operator new(std::size_t n) {
  if (t_counting) g_counted.fetch_add(1, std::memory_order_relaxed);
  // Asks malloc for at least one byte, since malloc(0) may return null, which would look like a
  // failure here.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The array form forwards to the single form, so each allocation is counted once.
void* operator new[](std::size_t n) { return ::operator new(n); }
// Every delete form frees with free, matching the malloc in operator new; the sized forms ignore
// the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace juv {
namespace {

// Forwards to the real layer and counts allocations made inside the data callbacks.
class CountingHost : public audio::Host {
 public:
  explicit CountingHost(std::shared_ptr<audio::Host> inner) : inner_(std::move(inner)) {}
  std::atomic<int> capture_blocks{0};
  std::atomic<int> playback_blocks{0};

  audio::DevicePtr default_input_device() override { return inner_->default_input_device(); }
  audio::DevicePtr default_output_device() override { return inner_->default_output_device(); }
  Result<std::vector<audio::DevicePtr>> devices(audio::Direction d) override { return inner_->devices(d); }
  Result<audio::StreamPtr> build_input_stream(const audio::Device& d, const audio::StreamConfig& c,
                                                     audio::InputCallback data, audio::ErrorCallback err) override {
    return inner_->build_input_stream(
        d, c,
        [this, data = std::move(data)](const float* s, std::size_t n) {
          // Only the engine's own callback is inside the counted window, not the inner layer's
          // code around it.
          t_counting = true;
          data(s, n);
          t_counting = false;
          // Blocks are counted after the callback returns, so the loop below can wait until enough
          // have run.
          ++capture_blocks;
        },
        std::move(err));
  }
  Result<audio::StreamPtr> build_output_stream(const audio::Device& d, const audio::StreamConfig& c,
                                                      audio::OutputCallback data, audio::ErrorCallback err) override {
    return inner_->build_output_stream(
        d, c,
        [this, data = std::move(data)](float* s, std::size_t n) {
          t_counting = true;
          data(s, n);
          t_counting = false;
          ++playback_blocks;
        },
        std::move(err));
  }

 private:
  std::shared_ptr<audio::Host> inner_;
};

TEST(CallbackAllocations, CountingAllocatorSeesAllocations) {
  t_counting = true;
  // The flag is set by hand here because this test runs on the test thread.
  void* p = ::operator new(16);
  t_counting = false;
  ::operator delete(p);
  // exchange resets the count, so the stream test starts at zero.
  EXPECT_EQ(g_counted.exchange(0), 1);
}

TEST(CallbackAllocations, RunningStreamsNeverAllocateInTheirCallbacks) {
  // The test devices are fed ten seconds of constant 0.5 samples, so capture sees nonzero audio.
  test::AlsaTestDevices devices(std::vector<float>(48000 * 10, 0.5f));
  auto host = std::make_shared<CountingHost>(audio::alsa_host());
  audio::AudioEngine engine(host);
  engine.set_input_volume(0.7f);
  ASSERT_EQ(error_of(engine.start_capture()), std::nullopt);
  ASSERT_EQ(error_of(engine.start_playback()), std::nullopt);
  // Replacing a running stream and changing volumes while blocks flow.
  ASSERT_EQ(error_of(engine.start_capture()), std::nullopt);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Waits up to five seconds for at least 20 blocks each way, changing the output volume while
  // blocks flow.
  while ((host->capture_blocks < 20 || host->playback_blocks < 20) && std::chrono::steady_clock::now() < end) {
    engine.set_output_volume(0.3f);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(error_of(engine.stop_capture()), std::nullopt);
  EXPECT_EQ(error_of(engine.stop_playback()), std::nullopt);
  EXPECT_GE(host->capture_blocks, 20);
  EXPECT_GE(host->playback_blocks, 20);
  // Any allocation inside either callback, including during the capture restart, fails the test
  // here.
  EXPECT_EQ(g_counted.load(), 0);
}

}  // namespace
}  // namespace juv
