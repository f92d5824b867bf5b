#pragma once
// The ends of the engine's rings that the voice media thread works with, lent to one media
// session at a time (the engine keeps the other ends for the stream callbacks):
//  - capture: the reading end of the capture ring (what the microphone recorded);
//  - playback: the writing end of the playback ring (what the speakers will play);
//  - echo_reference: the reading end of the ring of what the playback stream actually played,
//    in the order played, for the echo canceller;
//  - wake_fd: an eventfd the capture callback signals after every block, so the media thread
//    sleeps until there is a frame to send;
//  - playback_wake_fd: an eventfd the playback callback signals after every block;
//  - playback_clock: when the playback stream last took a block (steady clock, nanoseconds;
//    0 before the first), and playback_block: how many samples it took, so the next block can
//    be mixed just before it is due (on a timer: the playback wake is only for a thread that
//    lost the stream's beat).
// Returning the ports (dropping the lease) lets the next session have them.
#include <atomic>
#include <cstdint>
#include <memory>

#include "audio/ring.hpp"

namespace juv::audio {

struct MediaPorts {
  std::shared_ptr<RingConsumer> capture;
  std::shared_ptr<RingProducer> playback;
  std::shared_ptr<RingConsumer> echo_reference;
  int wake_fd = -1;
  int playback_wake_fd = -1;
  std::shared_ptr<const std::atomic<std::int64_t>> playback_clock;
  std::shared_ptr<const std::atomic<std::uint32_t>> playback_block;
  // The playback stream's block length when the ports were lent (samples; 0: unknown).
  std::size_t playback_period = 0;
  // Held while lent; the engine lends again only after the last copy is gone.
  std::shared_ptr<void> lease;
};

}  // namespace juv::audio
