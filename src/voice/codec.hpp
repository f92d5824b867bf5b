#pragma once
// Opus at 48 kHz mono for the voice path: an encoder tuned for speech (in-band FEC and DTX on)
// and a decoder that also conceals lost frames and recovers them from the next packet's FEC.
// Both are created once per connection and never allocate while coding.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"

struct OpusEncoder;
struct OpusDecoder;

namespace juv::voice {

inline constexpr int kVoiceSampleRate = 48000;
// 20 ms frames by default; 10 ms in the low-latency mode.
inline constexpr int kDefaultFrameSamples = 960;
inline constexpr int kLowLatencyFrameSamples = 480;
// Frames at or below this level (-dBov as voice packets carry it, larger is quieter) are
// silence to the voice path: a sender does not encode them unless they are speech (the
// hang-over after a word), and a receiver plays them as silence without decoding them.
inline constexpr std::uint8_t kSilentLevel = 60;
// Enough for any Opus packet of one 20 ms mono frame at the bitrates used here.
inline constexpr std::size_t kMaxOpusPacket = 1275;

struct EncoderSettings {
  int frame_samples = kDefaultFrameSamples;
  int bitrate = 32000;
  int complexity = 5;
  int expected_loss_percent = 10;  // how much FEC the encoder spends
};

class VoiceEncoder {
 public:
  // nullopt (and *error set) when the settings are not valid for Opus.
  static Result<VoiceEncoder> create(const EncoderSettings& settings);
  VoiceEncoder(VoiceEncoder&& other) noexcept;
  VoiceEncoder& operator=(VoiceEncoder&& other) noexcept;
  ~VoiceEncoder();

  // Encodes one frame of frame_samples floats. Returns the packet length, 0 when the frame is
  // silence that DTX says need not be sent, or -1 on an encoder error. `voice`: the frame is
  // known to carry voice (the capture processing found it above the speech threshold), so it
  // is always sent: Opus's own silence detection takes a steady sound (a hum, a held note, a
  // tone) for noise after a while and would send one packet in 400 ms.
  int encode(const float* pcm, std::uint8_t* out, std::size_t capacity, bool voice = false);
  int frame_samples() const { return frame_samples_; }

 private:
  VoiceEncoder(OpusEncoder* enc, int frame_samples) : enc_(enc), frame_samples_(frame_samples) {}
  OpusEncoder* enc_ = nullptr;
  int frame_samples_ = 0;
  bool dtx_ = true;
};

class VoiceDecoder {
 public:
  static Result<VoiceDecoder> create();
  VoiceDecoder(VoiceDecoder&& other) noexcept;
  VoiceDecoder& operator=(VoiceDecoder&& other) noexcept;
  ~VoiceDecoder();

  // Each writes exactly `samples` floats and returns false when the decoder refused the input
  // (the output is then silence).
  bool decode(const std::uint8_t* packet, std::size_t length, float* out, int samples);
  // The frame before `next_packet`, rebuilt from its in-band FEC; concealment when it has none.
  bool recover(const std::uint8_t* next_packet, std::size_t length, float* out, int samples);
  // A frame of loss concealment (or comfort noise after DTX).
  bool conceal(float* out, int samples);
  // Forgets the frames decoded so far, as for a new stream.
  void reset();

 private:
  explicit VoiceDecoder(OpusDecoder* dec) : dec_(dec) {}
  bool finish(int decoded, float* out, int samples);
  OpusDecoder* dec_ = nullptr;
};

}  // namespace juv::voice
