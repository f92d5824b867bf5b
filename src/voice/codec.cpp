/*
 * Wraps one Opus encoder and one decoder for mono voice, each made by a factory returning a Result
 * and held as a move-only handle freed in its destructor. The encoder turns one frame of floats
 * into a packet, switching discontinuous transmission by the caller's voice flag and dropping the
 * tiny packets silence yields. The decoder fills a caller buffer of `samples` floats from a
 * packet, from the forward error correction in the next packet, or by concealment. Every decode
 * path ends in finish, which zero-fills what was not decoded.
 */
#include "voice/codec.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <utility>

namespace juv::voice {

Result<VoiceEncoder> VoiceEncoder::create(const EncoderSettings& s) {
  // Only the two frame sizes named by the constants are accepted; any other fails before an
  // encoder is allocated.
  if (s.frame_samples != kDefaultFrameSamples && s.frame_samples != kLowLatencyFrameSamples) {
    return fail("Unsupported voice frame size: " + std::to_string(s.frame_samples));
  }
  int err = OPUS_OK;
  OpusEncoder* enc = opus_encoder_create(kVoiceSampleRate, 1, OPUS_APPLICATION_VOIP, &err);
  if (!enc || err != OPUS_OK) {
    return fail(std::string("Failed to create the Opus encoder: ") + opus_strerror(err));
  }
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(s.bitrate));
  opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(s.complexity));
  opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  // In-band FEC, tuned by the expected loss percentage, puts redundant data for the previous frame
  // in each packet, which recover reads back.
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(s.expected_loss_percent));
  opus_encoder_ctl(enc, OPUS_SET_DTX(1));
  return VoiceEncoder(enc, s.frame_samples);
}

VoiceEncoder::VoiceEncoder(VoiceEncoder&& o) noexcept
    : enc_(std::exchange(o.enc_, nullptr)), frame_samples_(o.frame_samples_), dtx_(o.dtx_) {}

// Frees its own encoder before taking the other's; the source is left null so its destructor frees
// nothing.
VoiceEncoder& VoiceEncoder::operator=(VoiceEncoder&& o) noexcept {
  if (this != &o) {
    if (enc_) opus_encoder_destroy(enc_);
    enc_ = std::exchange(o.enc_, nullptr);
    frame_samples_ = o.frame_samples_;
    dtx_ = o.dtx_;
  }
  return *this;
}

VoiceEncoder::~VoiceEncoder() {
  if (enc_) opus_encoder_destroy(enc_);
}

int VoiceEncoder::encode(const float* pcm, std::uint8_t* out, std::size_t capacity, bool voice) {
  // DTX is reconfigured only when it disagrees with the flag: voice turns it off, silence turns it
  // on, so a run of frames with one flag costs a single ctl call.
  if (dtx_ == voice) {
    dtx_ = !voice;
    opus_encoder_ctl(enc_, OPUS_SET_DTX(dtx_ ? 1 : 0));
  }
  int n = opus_encode_float(enc_, pcm, frame_samples_, out,
                            static_cast<opus_int32>(std::min<std::size_t>(capacity, kMaxOpusPacket)));
  // -1 means an encoder error, 0 means nothing to send, anything else is the packet's byte count.
  if (n < 0) return -1;
  // With DTX on, a packet of one or two bytes only says "still silent": it is not sent.
  return n <= 2 ? 0 : n;
}

Result<VoiceDecoder> VoiceDecoder::create() {
  int err = OPUS_OK;
  OpusDecoder* dec = opus_decoder_create(kVoiceSampleRate, 1, &err);
  if (!dec || err != OPUS_OK) {
    return fail(std::string("Failed to create the Opus decoder: ") + opus_strerror(err));
  }
  return VoiceDecoder(dec);
}

VoiceDecoder::VoiceDecoder(VoiceDecoder&& o) noexcept : dec_(std::exchange(o.dec_, nullptr)) {}

VoiceDecoder& VoiceDecoder::operator=(VoiceDecoder&& o) noexcept {
  if (this != &o) {
    if (dec_) opus_decoder_destroy(dec_);
    dec_ = std::exchange(o.dec_, nullptr);
  }
  return *this;
}

VoiceDecoder::~VoiceDecoder() {
  if (dec_) opus_decoder_destroy(dec_);
}

bool VoiceDecoder::finish(int decoded, float* out, int samples) {
  // A decode error still leaves `samples` valid floats, all silence, and reports false.
  if (decoded < 0) {
    std::fill(out, out + samples, 0.0f);
    return false;
  }
  // A packet of another frame length than ours: pad with silence (never read past the frame).
  if (decoded < samples) std::fill(out + decoded, out + samples, 0.0f);
  return true;
}

bool VoiceDecoder::decode(const std::uint8_t* packet, std::size_t length, float* out, int samples) {
  int n = opus_decode_float(dec_, packet, static_cast<opus_int32>(length), out, samples, 0);
  return finish(n, out, samples);
}

bool VoiceDecoder::recover(const std::uint8_t* next_packet, std::size_t length, float* out, int samples) {
  // The final 1 asks Opus to rebuild the frame before next_packet from that packet's FEC data;
  // next_packet itself still needs a normal decode afterwards.
  int n = opus_decode_float(dec_, next_packet, static_cast<opus_int32>(length), out, samples, 1);
  return finish(n, out, samples);
}

void VoiceDecoder::reset() { opus_decoder_ctl(dec_, OPUS_RESET_STATE); }

bool VoiceDecoder::conceal(float* out, int samples) {
  // A null packet makes Opus extrapolate a frame from its state, filling the gap of a lost packet.
  int n = opus_decode_float(dec_, nullptr, 0, out, samples, 0);
  return finish(n, out, samples);
}

}  // namespace juv::voice
