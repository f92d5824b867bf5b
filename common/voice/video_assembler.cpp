#include "voice/video_assembler.hpp"

#include <cstring>

namespace juv::wire {

FrameAssembler::Slot* FrameAssembler::find(std::uint32_t frame) {
  for (Slot& s : slots_)
    if (s.used && s.frame == frame) return &s;
  return nullptr;
}

// A slot for a new frame: a free one, else the oldest frame's (given up: every frame after the
// last one handed on is needed, so that is a loss).
FrameAssembler::Slot& FrameAssembler::take(std::uint32_t frame) {
  Slot* pick = nullptr;
  for (Slot& s : slots_) {
    if (!s.used) {
      pick = &s;
      break;
    }
    if (!pick || frame_after(pick->frame, s.frame)) pick = &s;
  }
  if (pick->used) lose();
  pick->used = true;
  pick->frame = frame;
  return *pick;
}

bool FrameAssembler::put(const VideoHeader& h, Bytes data, std::uint64_t now_us) {
  if (data.empty() || data.size() > MAX_VIDEO_FRAGMENT_BYTES || h.count == 0 || h.index >= h.count) return false;
  if (have_last_ && !frame_after(h.frame, last_)) return false;  // already handed on or given up
  if (need_key_ && !h.keyframe()) {
    if (h.index == 0) ++stats_.skipped;  // undecodable until a keyframe comes
    return false;
  }
  Slot* s = find(h.frame);
  if (!s) {
    s = &take(h.frame);
    s->timestamp = h.timestamp;
    s->keyframe = h.keyframe();
    s->complete = false;
    s->count = h.count;
    s->received = 0;
    s->first_us = now_us;
    s->bytes.resize(std::size_t{h.count} * MAX_VIDEO_FRAGMENT_BYTES);
    s->length.assign(h.count, 0);
  }
  if (s->complete || h.count != s->count || s->length[h.index] != 0) return false;  // a copy, or inconsistent
  std::memcpy(s->bytes.data() + std::size_t{h.index} * MAX_VIDEO_FRAGMENT_BYTES, data.data(), data.size());
  s->length[h.index] = static_cast<std::uint16_t>(data.size());
  s->complete = ++s->received == s->count;
  return s->complete;
}

void FrameAssembler::lose() {
  if (need_key_) return;
  need_key_ = true;
  ++stats_.lost;
  // Deltas kept so far cannot be decoded any more.
  for (Slot& s : slots_)
    if (s.used && !s.keyframe) s.used = false;
}

void FrameAssembler::restart() {
  need_key_ = true;
  for (Slot& s : slots_) s.used = false;
}

AssembledFrame FrameAssembler::finish(Slot& s) {
  out_.clear();
  for (std::size_t i = 0; i < s.count; ++i) {
    const std::uint8_t* p = s.bytes.data() + i * MAX_VIDEO_FRAGMENT_BYTES;
    out_.insert(out_.end(), p, p + s.length[i]);
  }
  s.used = false;
  have_last_ = true;
  last_ = s.frame;
  ++stats_.frames;
  if (s.keyframe) ++stats_.keyframes;
  return AssembledFrame{s.frame, s.timestamp, s.keyframe, Bytes(out_.data(), out_.size())};
}

void FrameAssembler::expire(std::uint64_t now_us, std::uint64_t max_age_us) {
  for (Slot& s : slots_) {
    if (!s.used || s.complete || now_us < s.first_us + max_age_us) continue;
    if (need_key_) s.used = false;  // an unfinished keyframe: the next request brings another
    else lose();
  }
}

}  // namespace juv::wire
