#include "support/paced_audio.hpp"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <condition_variable>
#include <thread>
#include <vector>

namespace juv::test {
namespace {

class PacedDevice : public audio::Device {
 public:
  std::optional<std::string> name() const override { return "paced"; }
};

class PacedStream : public audio::Stream {
 public:
  PacedStream(PacedHost& host, audio::Direction d, const audio::StreamConfig& config, audio::InputCallback in,
              audio::OutputCallback out)
      : host_(host), direction_(d), period_(config.buffer_frames), rate_(config.sample_rate),
        in_(std::move(in)), out_(std::move(out)), block_(config.buffer_frames) {
    thread_ = std::thread([this] { run(); });
  }
  ~PacedStream() override {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Result<void> play() override {
    std::lock_guard lock(mutex_);
    running_ = true;
    cv_.notify_all();
    return {};
  }
  Result<void> pause() override {
    std::lock_guard lock(mutex_);
    running_ = false;
    return {};
  }

 private:
  using Clock = PacedHost::Clock;

  Clock::time_point time_of(std::uint64_t block) const {
    double phase = direction_ == audio::Direction::playback ? host_.playback_phase() : 0.0;
    double seconds = (static_cast<double>(block) + phase) * period_ / rate_;
    return host_.epoch() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }

  void run() {
    // A sound card keeps its clock whatever else the machine does: run like an audio thread,
    // in real time where permitted (root in tests), so a loaded machine does not bend it.
    sched_param param{};
    param.sched_priority = 10;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    std::uint64_t block = 0;
    std::uint64_t counted = 0;
    for (;;) {
      const std::uint64_t now_ns = thread_cpu_ns();
      host_.worker_cpu_ns_.fetch_add(now_ns - counted);
      counted = now_ns;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return quit_ || running_; });
        if (quit_) return;
      }
      if (block == 0) {
        // Start on the next period boundary of the shared clock.
        auto since = Clock::now() - host_.epoch();
        double periods = std::chrono::duration<double>(since).count() * rate_ / period_;
        block = static_cast<std::uint64_t>(periods) + 1;
      }
      std::uint64_t position = block * period_;
      if (direction_ == audio::Direction::capture) {
        // A capture block is complete at the end of its period.
        std::this_thread::sleep_until(time_of(block + 1));
        counted += outside([&] { host_.fill(block_.data(), period_, position); });
        if (running()) in_(block_.data(), period_);
        host_.capture_blocks_.fetch_add(1);
      } else {
        // A playback block is asked for when it starts to play.
        std::this_thread::sleep_until(time_of(block));
        if (running()) out_(block_.data(), period_);
        else std::fill(block_.begin(), block_.end(), 0.0f);
        counted += outside([&] { host_.played(block_.data(), period_, position); });
        host_.playback_blocks_.fetch_add(1);
      }
      ++block;
      // A worker that fell a little behind (a loaded machine) catches up, as a device with a
      // few periods of buffer would; one that fell far behind skips the periods it missed, as
      // a device would after an xrun.
      if (Clock::now() > time_of(block + 5)) block = 0;
    }
  }

  static std::uint64_t thread_cpu_ns() {
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    return static_cast<std::uint64_t>(cpu.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(cpu.tv_nsec);
  }

  // Runs the test's source or sink function, counting its CPU time apart from the worker's;
  // returns that time.
  template <typename F>
  std::uint64_t outside(F&& f) {
    const std::uint64_t start = thread_cpu_ns();
    f();
    const std::uint64_t spent = thread_cpu_ns() - start;
    host_.source_sink_cpu_ns_.fetch_add(spent);
    return spent;
  }

  bool running() {
    std::lock_guard lock(mutex_);
    return running_ && !quit_;
  }

  PacedHost& host_;
  audio::Direction direction_;
  std::size_t period_;
  unsigned rate_;
  audio::InputCallback in_;
  audio::OutputCallback out_;
  std::vector<float> block_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool running_ = false;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace

void PacedHost::set_source(Source source) {
  std::lock_guard lock(lock_);
  source_ = std::move(source);
}

void PacedHost::set_sink(Sink sink) {
  std::lock_guard lock(lock_);
  sink_ = std::move(sink);
}

void PacedHost::fill(float* block, std::size_t n, std::uint64_t position) {
  std::lock_guard lock(lock_);
  if (source_) source_(block, n, position);
  else std::fill(block, block + n, 0.0f);
}

void PacedHost::played(const float* block, std::size_t n, std::uint64_t position) {
  std::lock_guard lock(lock_);
  if (sink_) sink_(block, n, position);
}

audio::DevicePtr PacedHost::default_input_device() { return std::make_shared<PacedDevice>(); }
audio::DevicePtr PacedHost::default_output_device() { return std::make_shared<PacedDevice>(); }

Result<std::vector<audio::DevicePtr>> PacedHost::devices(audio::Direction) {
  return std::vector<audio::DevicePtr>{std::make_shared<PacedDevice>()};
}

Result<audio::StreamPtr> PacedHost::build_input_stream(const audio::Device&, const audio::StreamConfig& c,
                                                              audio::InputCallback data, audio::ErrorCallback) {
  return audio::StreamPtr(std::make_unique<PacedStream>(*this, audio::Direction::capture, c, std::move(data), nullptr));
}

Result<audio::StreamPtr> PacedHost::build_output_stream(const audio::Device&, const audio::StreamConfig& c,
                                                               audio::OutputCallback data, audio::ErrorCallback) {
  return audio::StreamPtr(
      std::make_unique<PacedStream>(*this, audio::Direction::playback, c, nullptr, std::move(data)));
}

}  // namespace juv::test
