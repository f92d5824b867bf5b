/*
 * Wraps a real app state and command bridge as one voice peer, then hooks the paced device's
 * capture and playback callbacks. Capture comes from the test's signal plus an optional echo of
 * earlier playback, and playback is stored in a buffer indexed by device position. Media events
 * and video frames from the state are appended under the same mutex the device callbacks take, so
 * every accessor returns a consistent copy. The destructor disconnects voice through the bridge
 * before it clears the device callbacks.
 */
#include "support/voice_peer.hpp"

#include "commands/commands.hpp"
#include "support/bridge_call.hpp"
#include "voice/media.hpp"

namespace juv::test {

VoicePeer::VoicePeer(PacedHost::Clock::time_point epoch, voice::MediaSettings settings, bool low_latency)
    : device_(std::make_shared<PacedHost>(epoch)) {
  state_ = create_app_state(device_);
  bridge_ = configured_bridge();
  commands::add_commands(*bridge_, *state_);
  // The state's gate is saved first: if the given settings carry no gate, the state's own is put
  // back after the settings are replaced.
  auto gate = state_->voice_settings.gate;  // the state's push-to-talk gate stays
  state_->voice_settings = settings;
  if (!state_->voice_settings.gate) state_->voice_settings.gate = gate;
  if (low_latency) {
    state_->audio_engine.set_low_latency(true);
    // In low-latency mode the voice frame size follows the engine's low-latency buffer size.
    state_->voice_settings.frame_samples = static_cast<int>(audio::LOW_LATENCY_BUFFER_FRAMES);
  }
  state_->voice_events = [this](const std::string& name, const nlohmann::json& payload) {
    std::lock_guard lock(lock_);
    events_.emplace_back(name, payload);
  };
  state_->video_frames = [this](const voice::ShownFrame& f) {
    std::lock_guard lock(lock_);
    frames_.push_back(Frame{f.user_id, f.frame, f.keyframe, std::vector<std::uint8_t>(f.data.begin(), f.data.end())});
    return true;
  };
  // Room for 48000 * 60 samples is reserved up front, so the sink rarely has to reallocate while
  // it holds the lock.
  played_.reserve(48000 * 60);
  device_->set_source([this](float* block, std::size_t n, std::uint64_t position) {
    std::lock_guard lock(lock_);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t at = position + i;
      float v = signal_ ? signal_(at) : 0.0f;
      // The echo starts only after the sink has seen its first block, and only loop_delay_ samples
      // past played_start_; e.g. start 1000 and delay 480: position 1500 adds played_[20] times
      // the gain. A position whose sample is not recorded yet adds nothing.
      if (loop_gain_ != 0 && started_ && at >= played_start_.load() + loop_delay_) {
        std::size_t idx = at - loop_delay_ - played_start_.load();
        if (idx < played_.size()) v += loop_gain_ * played_[idx];
      }
      block[i] = v;
    }
  });
  device_->set_sink([this](const float* block, std::size_t n, std::uint64_t position) {
    std::lock_guard lock(lock_);
    // The first block the sink receives fixes played_start_; every later index in played_ is
    // relative to it.
    if (!started_) {
      started_ = true;
      played_start_.store(position);
    }
    std::size_t idx = position - played_start_.load();
    // Grows with zeros, so a block at a later position leaves a zero-filled gap; e.g. start 1000
    // and a 256-sample block at 2000 make the size at least 1256.
    if (played_.size() < idx + n) played_.resize(idx + n, 0.0f);
    std::copy(block, block + n, played_.begin() + static_cast<std::ptrdiff_t>(idx));
  });
}

VoicePeer::~VoicePeer() {
  // Voice is disconnected through the bridge first, the same way a page command would do it.
  command("disconnect_voice");
  // The device threads end with the engine; nothing may call back into this peer after.
  device_->set_source(nullptr);
  device_->set_sink(nullptr);
}

void VoicePeer::set_signal(Signal signal) {
  std::lock_guard lock(lock_);
  signal_ = std::move(signal);
}

void VoicePeer::loop_playback(std::size_t delay, float gain) {
  std::lock_guard lock(lock_);
  loop_delay_ = delay;
  loop_gain_ = gain;
}

std::string VoicePeer::command(const std::string& name, const nlohmann::json& args) {
  nlohmann::json message = {{"cmd", name}};
  if (!args.is_null()) message["args"] = args;
  auto out = send_bridge_message(*bridge_, "app://localhost", message);
  // called false means the bridge never answered; the text then names the command. Otherwise the
  // result is "" on success or the bridge's error text.
  if (!out->called) return "no answer to " + name;
  return out->ok ? "" : out->error;
}

std::string VoicePeer::connect(const std::string& host, std::uint16_t port, const std::string& token_hex) {
  return command("connect_voice", {{"sfuHost", host}, {"sfuPort", port}, {"sessionToken", token_hex}});
}

std::vector<float> VoicePeer::played() const {
  std::lock_guard lock(lock_);
  return played_;
}

std::vector<float> VoicePeer::played_at(std::uint64_t from, std::size_t n) const {
  std::lock_guard lock(lock_);
  std::vector<float> out(n, 0.0f);
  std::uint64_t start = played_start_.load();
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t at = from + i;
    // Positions before the first played block or past the recorded end stay zero; e.g. start 1000,
    // from 990 and n 20 give ten zeros, then played_[0..9].
    if (at >= start && at - start < played_.size()) out[i] = played_[at - start];
  }
  return out;
}

std::vector<std::pair<std::string, nlohmann::json>> VoicePeer::events() const {
  std::lock_guard lock(lock_);
  return events_;
}

nlohmann::json VoicePeer::roster() const {
  std::lock_guard lock(lock_);
  // Walks newest first, so the latest roster wins; at() throws when that event has no
  // "participants".
  for (auto it = events_.rbegin(); it != events_.rend(); ++it)
    if (it->first == "voice://roster") return it->second.at("participants");
  return nlohmann::json::array();
}

std::vector<VoicePeer::Frame> VoicePeer::frames() const {
  std::lock_guard lock(lock_);
  return frames_;
}

const voice::MediaCounters* VoicePeer::counters() {
  auto* media = state_->voice_client.media();
  // nullptr while the voice client has no media session.
  return media ? &media->counters() : nullptr;
}

std::string hex16(const std::array<std::uint8_t, 16>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    // High nibble first, then the low one, in lowercase; byte 0xa7 gives "a7".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace juv::test
