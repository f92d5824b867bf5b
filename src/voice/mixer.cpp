#include "voice/mixer.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <cmath>

namespace juv::voice {

Result<RemoteStream> RemoteStream::create(int tick_samples) {
  JUV_TRY_ASSIGN(dec, VoiceDecoder::create());
  return RemoteStream(tick_samples, std::move(dec));
}

PutResult RemoteStream::put(const JitterPacket& p) {
  int frame = opus_packet_get_nb_samples(p.data, static_cast<opus_int32>(p.length), kVoiceSampleRate);
  if (frame != kDefaultFrameSamples && frame != kLowLatencyFrameSamples) {
    ++decode_errors_;
    return PutResult::too_large;
  }
  if (frame != frame_ || !jitter_) {
    // First packet, or the sender changed its frame length: a new buffer for the new timing.
    jitter_ = std::make_unique<JitterBuffer>(frame);
    frame_ = frame;
  }
  return jitter_->put(p);
}

// Decodes the sender's next frame into the carry buffer.
bool RemoteStream::next_frame() {
  float* out = carry_.data();
  carry_pos_ = 0;
  carry_len_ = frame_;
  PlayInstruction in = jitter_ ? jitter_->pull() : PlayInstruction{};
  if (in.kind == PlayKind::decode && in.level >= kSilentLevel) {
    // The sender measured this frame as silent (the hang-over after a word): it plays as
    // silence, undecoded. The decoder's state is then older than the frames it missed, so it
    // starts afresh with the next frame it decodes, as at the start of a stream.
    speaking_ = in.speaking;
    skipped_ = true;
    std::fill(out, out + frame_, 0.0f);
    return false;
  }
  if (skipped_ && in.kind != PlayKind::silence) {
    decoder_.reset();
    skipped_ = false;
  }
  switch (in.kind) {
    case PlayKind::decode:
      speaking_ = in.speaking;
      if (!decoder_.decode(in.data, in.length, out, frame_)) ++decode_errors_;
      return true;
    case PlayKind::recover:
      if (!repair_) break;
      if (!decoder_.recover(in.data, in.length, out, frame_)) ++decode_errors_;
      return true;
    case PlayKind::conceal:
      if (!repair_) break;
      ++concealed_;
      decoder_.conceal(out, frame_);
      return true;
    case PlayKind::silence:
      speaking_ = false;
      // Idle: nothing is due before the next tick, where the buffer is asked again, so a
      // sender who starts talking is heard from the first tick after their packet, not up to
      // a frame later.
      carry_len_ = std::min(frame_, tick_);
      break;
  }
  std::fill(out, out + frame_, 0.0f);
  return in.kind != PlayKind::silence;
}

bool RemoteStream::mix_into(float* mix, float gain) {
  if (!jitter_) return false;
  bool heard = false;
  int done = 0;
  while (done < tick_) {
    if (carry_pos_ >= carry_len_) audible_ = next_frame();
    int n = std::min(tick_ - done, carry_len_ - carry_pos_);
    if (audible_) {
      const float* src = carry_.data() + carry_pos_;
      for (int i = 0; i < n; ++i) mix[done + i] += src[i] * gain;
      heard = true;
    }
    carry_pos_ += n;
    done += n;
  }
  return heard;
}

RemoteStats RemoteStream::stats() const {
  RemoteStats s;
  if (jitter_) s.jitter = jitter_->stats();
  s.decode_errors = decode_errors_;
  s.concealed = concealed_;
  return s;
}

PutResult Mixer::put(std::uint32_t sender, const JitterPacket& p) {
  auto it = streams_.find(sender);
  if (it == streams_.end()) {
    auto stream = RemoteStream::create(tick_);
    if (!stream) return PutResult::too_large;
    stream->set_repair(repair_);
    it = streams_.emplace(sender, std::move(*stream)).first;
  }
  return it->second.put(p);
}

void Mixer::set_volume(std::uint32_t sender, float volume) { volumes_[sender] = std::clamp(volume, 0.0f, 2.0f); }

void Mixer::remove(std::uint32_t sender) {
  streams_.erase(sender);
  volumes_.erase(sender);
}

void Mixer::set_repair(bool on) {
  repair_ = on;
  for (auto& [id, s] : streams_) s.set_repair(on);
}

int Mixer::mix(float* out) {
  std::fill(out, out + tick_, 0.0f);
  int heard = 0;
  for (auto& [id, stream] : streams_) {
    auto v = volumes_.find(id);
    float gain = v == volumes_.end() ? 1.0f : v->second;
    if (stream.mix_into(out, gain)) ++heard;
  }
  soft_limit(out, static_cast<std::size_t>(tick_));
  return heard;
}

}  // namespace juv::voice
