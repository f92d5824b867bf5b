#pragma once
// Receiving side of the voice path: one RemoteStream per sender (jitter buffer, Opus decoder,
// volume) and the Mixer that adds them into one playback frame with a soft limiter, so that
// several loud speakers never wrap or clip hard.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "audio/limiter.hpp"
#include "voice/codec.hpp"
#include "voice/jitter.hpp"

namespace juv::voice {

// The mix goes through the audio layer's soft limiter.
using audio::soft_limit;

struct RemoteStats {
  JitterStats jitter;
  std::uint64_t decode_errors = 0;
  std::uint64_t concealed = 0;
};

class RemoteStream {
 public:
  // Playout ticks of tick_samples; the sender's own frame length is read from its packets.
  static Result<RemoteStream> create(int tick_samples);

  // Queues one received packet (its timestamp and sequence as sent).
  PutResult put(const JitterPacket& packet);
  // Adds the next tick of this sender, scaled by gain, into mix. False when it was silent.
  bool mix_into(float* mix, float gain);
  // Concealment and FEC off: lost frames become silence (used to measure what they save).
  void set_repair(bool on) { repair_ = on; }

  const JitterBuffer& jitter() const { return *jitter_; }
  RemoteStats stats() const;
  // Speaking flag of the packet played last.
  bool speaking() const { return speaking_; }

 private:
  RemoteStream(int tick_samples, VoiceDecoder decoder)
      : tick_(tick_samples), decoder_(std::move(decoder)) {}
  bool next_frame();

  int tick_;
  VoiceDecoder decoder_;
  std::unique_ptr<JitterBuffer> jitter_;
  int frame_ = 0;  // the sender's frame length
  std::array<float, 2 * kDefaultFrameSamples> carry_{};
  int carry_len_ = 0;
  int carry_pos_ = 0;
  bool audible_ = false;
  bool speaking_ = false;
  bool repair_ = true;
  bool skipped_ = false;  // frames were played as silence undecoded since the last decode
  std::uint64_t decode_errors_ = 0;
  std::uint64_t concealed_ = 0;
};

// The senders of one connection, by sender id.
class Mixer {
 public:
  explicit Mixer(int tick_samples) : tick_(tick_samples) {}

  // Creates the sender's stream on its first packet.
  PutResult put(std::uint32_t sender, const JitterPacket& packet);
  void set_volume(std::uint32_t sender, float volume);
  void remove(std::uint32_t sender);
  void clear() { streams_.clear(); }
  void set_repair(bool on);

  // Writes one tick (tick_samples) of the mix into out. Returns the number of senders heard.
  int mix(float* out);

  const std::map<std::uint32_t, RemoteStream>& streams() const { return streams_; }

 private:
  int tick_;
  bool repair_ = true;
  std::map<std::uint32_t, RemoteStream> streams_;
  std::map<std::uint32_t, float> volumes_;
};

}  // namespace juv::voice
