#pragma once
// When the microphone is sent: by voice activity (frames louder than the sensitivity's
// threshold, with a short hang-over) or by push-to-talk (while the key is held, and for the
// release delay after it is let go, so word ends are not clipped).
//
// The key state lives in a TransmitGate shared between whoever reads the key (a global key
// watcher on its own thread, or the page while the window has the focus) and the media thread
// that sends. press() and release() may be called from any thread; they signal the gate's own
// eventfd, on which the media thread also sleeps, so a press is acted on at once.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace juv::voice {

enum class InputMode { voice_activity, push_to_talk };

// The voice-activity sensitivity (0..100 %) as a loudness threshold on the processed frame,
// in -dBov as the wire's level (larger is quieter): 0 % lets only loud voices through (-25
// dBov), 100 % nearly everything; the default 30 % sits at -55 dBov.
inline std::uint8_t threshold_level(int sensitivity) {
  return static_cast<std::uint8_t>(25 + std::clamp(sensitivity, 0, 100));
}

inline std::int64_t steady_ns() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

class TransmitGate {
 public:
  TransmitGate() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~TransmitGate() {
    if (fd_ >= 0) ::close(fd_);
  }
  TransmitGate(const TransmitGate&) = delete;
  TransmitGate& operator=(const TransmitGate&) = delete;

  void press() {
    held_.store(true, std::memory_order_release);
    presses_.fetch_add(1, std::memory_order_acq_rel);
    wake();
  }
  void release() {
    release_at_ns_.store(steady_ns(), std::memory_order_relaxed);
    held_.store(false, std::memory_order_release);
    wake();
  }
  void set_release_delay_ms(int ms) { release_delay_ms_.store(std::max(ms, 0)); }

  // Open while held, and for the release delay after the last release.
  bool open(std::int64_t now_ns) const {
    if (held_.load(std::memory_order_acquire)) return true;
    std::int64_t released = release_at_ns_.load(std::memory_order_relaxed);
    return released != 0 && now_ns - released < std::int64_t{release_delay_ms_.load()} * 1'000'000;
  }
  bool held() const { return held_.load(std::memory_order_acquire); }
  // How many presses there were (tests and the benchmark wait on it).
  std::uint64_t presses() const { return presses_.load(std::memory_order_acquire); }

  // Readable after every press and release (for poll); drain() empties it.
  int fd() const { return fd_; }
  void drain() const {
    eventfd_t v;
    while (fd_ >= 0 && eventfd_read(fd_, &v) == 0) {
    }
  }

 private:
  void wake() {
    if (fd_ >= 0) eventfd_write(fd_, 1);
  }

  int fd_;
  std::atomic<bool> held_{false};
  std::atomic<std::int64_t> release_at_ns_{0};
  std::atomic<int> release_delay_ms_{200};
  std::atomic<std::uint64_t> presses_{0};
};

}  // namespace juv::voice
