#pragma once
// An audio layer whose streams run on a real clock, like a sound card: every period a capture
// stream delivers one block and a playback stream takes one, on a worker thread per stream.
// What is captured comes from a source function and what is played goes to a sink function,
// both told the block's position on the device clock (in samples since the host's epoch), so
// a test can put a click in at a known time and find when it came out.
//
// Several hosts can share one epoch, so positions on different hosts compare directly.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "audio/layer.hpp"

namespace juv::test {

class PacedHost : public audio::Host {
 public:
  using Clock = std::chrono::steady_clock;
  // Fills a capture block that starts at sample `position`.
  using Source = std::function<void(float* block, std::size_t n, std::uint64_t position)>;
  // Receives a played block that starts at sample `position`.
  using Sink = std::function<void(const float* block, std::size_t n, std::uint64_t position)>;

  explicit PacedHost(Clock::time_point epoch = Clock::now()) : epoch_(epoch) {}

  void set_source(Source source);
  void set_sink(Sink sink);
  // Offset of the playback clock against the capture clock, as a fraction of a period (real
  // devices are not in phase).
  void set_playback_phase(double fraction) { playback_phase_ = fraction; }

  Clock::time_point epoch() const { return epoch_; }
  std::uint64_t capture_blocks() const { return capture_blocks_.load(); }
  std::uint64_t playback_blocks() const { return playback_blocks_.load(); }

  audio::DevicePtr default_input_device() override;
  audio::DevicePtr default_output_device() override;
  Result<std::vector<audio::DevicePtr>> devices(audio::Direction d) override;
  Result<audio::StreamPtr> build_input_stream(const audio::Device&, const audio::StreamConfig&,
                                                     audio::InputCallback, audio::ErrorCallback) override;
  Result<audio::StreamPtr> build_output_stream(const audio::Device&, const audio::StreamConfig&,
                                                      audio::OutputCallback, audio::ErrorCallback) override;

  // Called by the streams.
  void fill(float* block, std::size_t n, std::uint64_t position);
  void played(const float* block, std::size_t n, std::uint64_t position);
  double playback_phase() const { return playback_phase_; }
  std::atomic<std::uint64_t> capture_blocks_{0};
  std::atomic<std::uint64_t> playback_blocks_{0};
  // CPU time of the stream workers: the stream callbacks and the device's own bookkeeping,
  // without the test's source and sink functions (they stand for the world outside the
  // machine, not for work the host does), which are counted apart.
  std::atomic<std::uint64_t> worker_cpu_ns_{0};
  std::atomic<std::uint64_t> source_sink_cpu_ns_{0};

 private:
  Clock::time_point epoch_;
  double playback_phase_ = 0.0;
  std::mutex lock_;
  Source source_;
  Sink sink_;
};

}  // namespace juv::test
