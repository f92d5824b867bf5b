#pragma once
// A per-sender adaptive jitter buffer for Opus packets.
//
// Packets are kept by timestamp (in samples) in a fixed ring of slots; nothing allocates after
// construction. Every playout tick asks for one frame and gets an instruction: decode a
// packet, rebuild the frame from the next packet's FEC, conceal a loss, or play silence.
//
// Playout starts once `target` frames are buffered (one at first). A frame that is not there
// when its tick comes is, depending on what else is buffered:
//  - lost, when later packets are there: its successor's FEC rebuilds it when exactly one
//    packet is missing by sequence number, otherwise it is concealed;
//  - skipped silence, when the sequence numbers show no packet is missing (the sender paused
//    under DTX): playout jumps to the next packet;
//  - late, when nothing is buffered: playout stalls on that frame (concealing) for a few ticks,
//    which gives the packet time to arrive and grows the delay by the stall. A sender silent
//    past the stall limit goes idle and playout starts afresh with its next packet.
// Packets that come after their frame was played raise the target; a calm stretch lowers it
// again, and a buffer that stayed deeper than the target for a whole window drops one frame.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "voice/codec.hpp"

namespace juv::voice {

struct JitterPacket {
  std::uint32_t timestamp = 0;  // samples
  std::uint16_t sequence = 0;
  bool speaking = false;
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;
  std::uint8_t level = 0;  // -dBov as the sender measured it (larger is quieter)
};

enum class PutResult { stored, duplicate, late, too_large };

enum class PlayKind { silence, decode, recover, conceal };

struct PlayInstruction {
  PlayKind kind = PlayKind::silence;
  const std::uint8_t* data = nullptr;  // decode: this packet; recover: the packet after the lost one
  std::size_t length = 0;
  bool speaking = false;
  std::uint8_t level = 0;  // decode: the packet's level
  // Valid until the next put() or pull().
};

struct JitterStats {
  std::uint64_t received = 0;
  std::uint64_t late = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t lost = 0;       // frames missing at their tick while later ones were there
  std::uint64_t recovered = 0;  // of those, rebuilt from FEC
  std::uint64_t stalls = 0;     // ticks that waited for a late frame
  std::uint64_t dropped = 0;    // frames dropped to bring the delay back down
};

class JitterBuffer {
 public:
  static constexpr int kSlots = 64;
  static constexpr int kMaxTarget = 12;
  static constexpr int kMaxStall = 3;

  explicit JitterBuffer(int frame_samples);
  // The slots point into the buffer's own payload storage.
  JitterBuffer(const JitterBuffer&) = delete;
  JitterBuffer& operator=(const JitterBuffer&) = delete;

  PutResult put(const JitterPacket& packet);
  PlayInstruction pull();
  void reset();

  int target() const { return target_; }
  // Frames buffered from the next one to play to the newest (0 when empty).
  int depth() const;
  bool playing() const { return started_; }
  const JitterStats& stats() const { return stats_; }

 private:
  // What every tick scans stays small and together; the payloads live apart.
  struct Slot {
    bool used = false;
    std::int64_t ts = 0;
    std::uint16_t seq = 0;
    bool speaking = false;
    std::uint8_t level = 0;
    std::size_t length = 0;
    std::uint8_t* data = nullptr;  // kMaxOpusPacket bytes in payloads_
  };

  std::int64_t unwrap(std::uint32_t ts);
  Slot& slot_for(std::int64_t ts) { return slots_[static_cast<std::size_t>((ts / frame_) % kSlots)]; }
  Slot* find(std::int64_t ts);
  Slot* earliest_after(std::int64_t ts);
  PlayInstruction play(Slot& s);
  void raise_target();
  void end_of_tick();

  const int frame_;
  std::vector<Slot> slots_;
  std::vector<std::uint8_t> payloads_;
  bool have_ts_ = false;
  std::int64_t last_ext_ = 0;
  bool started_ = false;
  std::int64_t next_ts_ = 0;
  bool have_seq_ = false;
  std::uint16_t last_seq_ = 0;
  int stalls_ = 0;
  int target_ = 1;
  // Adaptation window (about one second of ticks).
  int window_ticks_ = 0;
  int window_min_depth_ = 1 << 30;
  int calm_windows_ = 0;
  bool trouble_in_window_ = false;
  // The frame handed out last (its slot is freed on the next call).
  Slot* pending_free_ = nullptr;
  JitterStats stats_;
};

}  // namespace juv::voice
