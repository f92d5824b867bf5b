#pragma once
// One desktop host's voice side inside a test process: the real engine, commands and media
// session on a paced audio device. What the device captures comes from a function of the
// device clock; what it plays is recorded by position, so a test can say what came out when.
// Several peers share one clock epoch, so their positions compare directly.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"
#include "commands/state.hpp"
#include "support/paced_audio.hpp"

namespace juv::test {

class VoicePeer {
 public:
  // sample(position) gives what the microphone hears at that position of the device clock.
  using Signal = std::function<float(std::uint64_t position)>;

  VoicePeer(PacedHost::Clock::time_point epoch, voice::MediaSettings settings = {}, bool low_latency = false);
  ~VoicePeer();

  void set_signal(Signal signal);
  // The microphone hears what this peer itself played `delay` samples earlier, times `gain`,
  // plus the signal (a device whose output leaks into its input).
  void loop_playback(std::size_t delay, float gain);

  // connect_voice through the bridge, as the page calls it; the error text, or "" on success.
  std::string connect(const std::string& host, std::uint16_t port, const std::string& token_hex);
  std::string command(const std::string& name, const nlohmann::json& args = nullptr);

  // What the speaker played, from the first block on. Thread-safe copies.
  std::vector<float> played() const;
  std::uint64_t played_start() const { return played_start_.load(); }
  // The samples played at [from, from + n) of the device clock (zeros where nothing was).
  std::vector<float> played_at(std::uint64_t from, std::size_t n) const;

  // Events the media session raised, in order (name, payload).
  std::vector<std::pair<std::string, nlohmann::json>> events() const;
  // The last roster the session reported (an empty array before the first).
  nlohmann::json roster() const;

  // Whole frames of the shares this peer watches, as the interface would get them.
  struct Frame {
    std::string user_id;
    std::uint32_t frame = 0;
    bool keyframe = false;
    std::vector<std::uint8_t> data;
  };
  std::vector<Frame> frames() const;

  AppState& state() { return *state_; }
  PacedHost& device() { return *device_; }
  const voice::MediaCounters* counters();

 private:
  std::shared_ptr<PacedHost> device_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<bridge::Bridge> bridge_;
  mutable std::mutex lock_;
  Signal signal_;
  std::size_t loop_delay_ = 0;
  float loop_gain_ = 0;
  std::vector<float> played_;
  std::atomic<std::uint64_t> played_start_{0};
  bool started_ = false;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::vector<Frame> frames_;
};

// Hex text of 16 bytes.
std::string hex16(const std::array<std::uint8_t, 16>& bytes);

}  // namespace juv::test
