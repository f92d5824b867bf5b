/*
 * Stores incoming Opus packets and tells each playout tick what to play. put() extends the 32-bit
 * sample timestamp to 64 bits and copies the payload into the slot chosen by frame number modulo
 * kSlots. pull() frees the slot handed out on the previous call, then picks decode, FEC recovery,
 * concealment or silence from the buffered timestamps and sequence gaps. Every pull() ends in
 * end_of_tick(), which adapts the target over windows of about one second. The played slot stays
 * marked used until the next call so the returned pointer stays valid.
 */
#include "voice/jitter.hpp"

#include <algorithm>
#include <cstring>

namespace juv::voice {

JitterBuffer::JitterBuffer(int frame_samples)
    : frame_(frame_samples), slots_(kSlots), payloads_(static_cast<std::size_t>(kSlots) * kMaxOpusPacket) {
  // Each slot owns a fixed kMaxOpusPacket-byte region; payloads_ is never resized, so these
  // pointers stay valid.
  for (std::size_t i = 0; i < slots_.size(); ++i) slots_[i].data = payloads_.data() + i * kMaxOpusPacket;
}

void JitterBuffer::reset() {
  for (auto& s : slots_) s.used = false;
  started_ = false;
  have_seq_ = false;
  stalls_ = 0;
  pending_free_ = nullptr;
}

std::int64_t JitterBuffer::unwrap(std::uint32_t ts) {
  if (!have_ts_) {
    have_ts_ = true;
    last_ext_ = ts;
    return last_ext_;
  }
  // The nearest value to the last one with these low 32 bits.
  auto delta = static_cast<std::int32_t>(ts - static_cast<std::uint32_t>(last_ext_));
  std::int64_t ext = last_ext_ + delta;
  // Only forward moves update the reference, so a reordered older packet cannot pull it back.
  if (ext > last_ext_) last_ext_ = ext;
  return ext;
}

JitterBuffer::Slot* JitterBuffer::find(std::int64_t ts) {
  Slot& s = slot_for(ts);
  return s.used && s.ts == ts ? &s : nullptr;
}

JitterBuffer::Slot* JitterBuffer::earliest_after(std::int64_t ts) {
  Slot* best = nullptr;
  for (auto& s : slots_)
    if (s.used && s.ts > ts && (!best || s.ts < best->ts)) best = &s;
  return best;
}

int JitterBuffer::depth() const {
  std::int64_t newest = -1;
  bool any = false;
  for (const auto& s : slots_) {
    // The slot handed out last is still marked used but already played.
    if (!s.used || &s == pending_free_) continue;
    if (!any || s.ts > newest) newest = s.ts;
    any = true;
  }
  if (!any) return 0;
  std::int64_t from = started_ ? next_ts_ : newest;
  if (!started_) {
    for (const auto& s : slots_)
      if (s.used && &s != pending_free_) from = std::min(from, s.ts);
  }
  if (newest < from) return 0;
  // Example with 960-sample frames: next_ts_ 9600 and newest 11520 give 1920/960 + 1 = 3 frames.
  return static_cast<int>((newest - from) / frame_) + 1;
}

void JitterBuffer::raise_target() {
  target_ = std::min(target_ + 1, kMaxTarget);
  trouble_in_window_ = true;
  calm_windows_ = 0;
}

PutResult JitterBuffer::put(const JitterPacket& p) {
  if (p.length > kMaxOpusPacket) return PutResult::too_large;
  std::int64_t ts = unwrap(p.timestamp);
  ++stats_.received;
  if (started_) {
    if (ts < next_ts_) {
      ++stats_.late;
      raise_target();
      return PutResult::late;
    }
    // Far ahead of playout (the sender jumped, or we stopped pulling): start again from it.
    if (ts >= next_ts_ + static_cast<std::int64_t>(kSlots - 1) * frame_) reset();
  }
  Slot& s = slot_for(ts);
  // A used slot holding another timestamp, kSlots frames apart, is overwritten.
  if (s.used && s.ts == ts && &s != pending_free_) {
    ++stats_.duplicates;
    return PutResult::duplicate;
  }
  // The new packet now owns this slot, so pull() must not free it.
  if (&s == pending_free_) pending_free_ = nullptr;
  s.used = true;
  s.ts = ts;
  s.seq = p.sequence;
  s.speaking = p.speaking;
  s.level = p.level;
  s.length = p.length;
  std::memcpy(s.data, p.data, p.length);
  return PutResult::stored;
}

PlayInstruction JitterBuffer::play(Slot& s) {
  pending_free_ = &s;
  have_seq_ = true;
  last_seq_ = s.seq;
  next_ts_ = s.ts + frame_;
  stalls_ = 0;
  return {PlayKind::decode, s.data, s.length, s.speaking, s.level};
}

void JitterBuffer::end_of_tick() {
  int window = std::max(1, kVoiceSampleRate / frame_);  // about one second
  window_min_depth_ = std::min(window_min_depth_, depth());
  if (++window_ticks_ < window) return;
  // Five calm windows in a row lower the target by one, never below 1.
  if (!trouble_in_window_ && ++calm_windows_ >= 5 && target_ > 1) {
    --target_;
    calm_windows_ = 0;
  }
  // Deeper than needed for the whole window: drop the oldest frame to cut the delay.
  if (started_ && window_min_depth_ > target_ + 1) {
    if (Slot* s = find(next_ts_); s && s != pending_free_) {
      s->used = false;
      // Taking the dropped packet's sequence keeps the skip from looking like loss on the next
      // tick.
      have_seq_ = true;
      last_seq_ = s->seq;
    }
    next_ts_ += frame_;
    ++stats_.dropped;
  }
  window_ticks_ = 0;
  window_min_depth_ = 1 << 30;
  trouble_in_window_ = false;
}

PlayInstruction JitterBuffer::pull() {
  if (pending_free_) {
    pending_free_->used = false;
    pending_free_ = nullptr;
  }
  PlayInstruction out;
  if (!started_) {
    Slot* first = nullptr;
    int buffered = 0;
    for (auto& s : slots_) {
      if (!s.used) continue;
      ++buffered;
      if (!first || s.ts < first->ts) first = &s;
    }
    // Playout waits until at least target_ packets are stored.
    if (!first || buffered < target_) {
      end_of_tick();
      return out;
    }
    started_ = true;
    have_seq_ = false;
    out = play(*first);
    end_of_tick();
    return out;
  }

  if (Slot* s = find(next_ts_)) {
    out = play(*s);
  } else if (Slot* later = earliest_after(next_ts_)) {
    // 16-bit arithmetic handles wrap: last 65535 and later 1 give one missing packet.
    auto missing_packets = static_cast<std::uint16_t>(later->seq - last_seq_ - 1);
    if (have_seq_ && missing_packets == 0) {
      // The sender sent nothing in between: silence under DTX, not loss.
      out = play(*later);
    } else {
      ++stats_.lost;
      bool next_is_adjacent = later->ts == next_ts_ + frame_;
      // FEC carries only the frame just before a packet, so recovery needs exactly one missing
      // packet and the successor right after the gap.
      if (have_seq_ && missing_packets == 1 && next_is_adjacent) {
        ++stats_.recovered;
        out = {PlayKind::recover, later->data, later->length, later->speaking};
        // The successor stays buffered and decodes on the next tick.
        last_seq_ = static_cast<std::uint16_t>(later->seq - 1);
      } else {
        out.kind = PlayKind::conceal;
        // Count the lost frame's packet as gone, so the successor's FEC can rebuild the next one.
        if (have_seq_) ++last_seq_;
      }
      stalls_ = 0;
      next_ts_ += frame_;
    }
  } else if (stalls_ < kMaxStall) {
    ++stalls_;
    ++stats_.stalls;
    out.kind = PlayKind::conceal;
  } else {
    // Nothing came for a while: the sender went quiet. Start afresh with its next packet.
    started_ = false;
    stalls_ = 0;
  }
  end_of_tick();
  return out;
}

}  // namespace juv::voice
