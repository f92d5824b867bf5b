#pragma once
// The viewer's end of one share: puts the fragments of each frame back together and hands
// whole frames on in frame order, starting at a keyframe. When a frame is lost (a later frame
// completed while it did not, or it stayed incomplete too long) nothing more is handed on
// until the next keyframe, and needs_keyframe() tells the owner to ask for one: a decoder never
// sees a frame whose reference it has not decoded.
//
// No I/O and no clock of its own: times come from the caller. Not synchronised.
#include <array>
#include <cstdint>
#include <vector>

#include "voice/wire.hpp"

namespace juv::wire {

struct AssembledFrame {
  std::uint32_t frame = 0;
  std::uint32_t timestamp = 0;  // 90 kHz, the sharer's capture time
  bool keyframe = false;
  Bytes data;  // valid until the next call on the assembler
};

struct AssemblerStats {
  std::uint64_t frames = 0;     // handed on
  std::uint64_t keyframes = 0;  // of those
  std::uint64_t lost = 0;       // times a frame was found missing (each starts a wait for a keyframe)
  std::uint64_t skipped = 0;    // complete frames not handed on while waiting for a keyframe
};

class FrameAssembler {
 public:
  // Frames in progress at once; an older unfinished one is given up when a newer one needs room.
  static constexpr std::size_t SLOTS = 4;

  // Adds one fragment; calls `emit(const AssembledFrame&)` for each frame it completes in
  // order (possibly several: a frame that finished early waits for its predecessor).
  template <typename Emit>
  void add(const VideoHeader& h, Bytes data, std::uint64_t now_us, Emit&& emit);

  // Gives up frames still incomplete `max_age_us` after their first fragment came: a loss.
  void expire(std::uint64_t now_us, std::uint64_t max_age_us);

  // Drops what is held and waits for a keyframe (the frames handed on could not be used).
  void restart();

  // True from the start and after a loss, until a keyframe was handed on.
  bool needs_keyframe() const { return need_key_; }
  const AssemblerStats& stats() const { return stats_; }

 private:
  struct Slot {
    bool used = false;
    std::uint32_t frame = 0, timestamp = 0;
    bool keyframe = false, complete = false;
    std::uint16_t count = 0, received = 0;
    std::uint64_t first_us = 0;
    std::vector<std::uint8_t> bytes;    // fragment i at i * MAX_VIDEO_FRAGMENT_BYTES
    std::vector<std::uint16_t> length;  // 0: not yet received
  };

  Slot* find(std::uint32_t frame);
  Slot& take(std::uint32_t frame);
  bool put(const VideoHeader& h, Bytes data, std::uint64_t now_us);  // true when a frame completed
  void lose();
  AssembledFrame finish(Slot& s);
  template <typename Emit>
  void drain(Emit&& emit);

  std::array<Slot, SLOTS> slots_{};
  bool need_key_ = true;
  bool have_last_ = false;
  std::uint32_t last_ = 0;  // the last frame handed on
  std::vector<std::uint8_t> out_;
  AssemblerStats stats_;
};

template <typename Emit>
void FrameAssembler::add(const VideoHeader& h, Bytes data, std::uint64_t now_us, Emit&& emit) {
  if (put(h, data, now_us)) drain(emit);
}

template <typename Emit>
void FrameAssembler::drain(Emit&& emit) {
  for (;;) {
    // While waiting for a keyframe: the oldest complete keyframe restarts the stream.
    if (need_key_) {
      Slot* key = nullptr;
      for (Slot& s : slots_)
        if (s.used && s.complete && s.keyframe && (!key || frame_after(key->frame, s.frame))) key = &s;
      if (!key) return;
      for (Slot& s : slots_)  // what came before it is of no use any more
        if (s.used && frame_after(key->frame, s.frame)) s.used = false;
      need_key_ = false;
      emit(finish(*key));
      continue;
    }
    Slot* next = find(last_ + 1);
    if (next && next->complete) {
      emit(finish(*next));
      continue;
    }
    // The next frame is missing or incomplete while a later one is whole: it is lost (the
    // server sends in order, so it is not merely late).
    for (Slot& s : slots_) {
      if (s.used && s.complete && frame_after(s.frame, last_ + 1)) {
        lose();
        break;
      }
    }
    if (need_key_) continue;  // a later complete keyframe may restart at once
    return;
  }
}

}  // namespace juv::wire
