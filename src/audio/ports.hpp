#pragma once
// The ends of the engine's rings that the voice media thread works with, lent to one media
// session at a time (the engine keeps the other ends for the stream callbacks):
//  - capture: the reading end of the capture ring (what the microphone recorded);
//  - playback: the writing end of the playback ring (what the speakers will play);
//  - echo_reference: the reading end of the ring of what the playback stream actually played,
//    in the order played, for the echo canceller;
//  - wake_fd: an eventfd the stream callbacks signal after every block, so the media thread
//    sleeps until there is work and paces playback by the playback stream;
//  - playback_clock: when the playback stream last took a block (steady clock, nanoseconds;
//    0 before the first), so the next block can be mixed just before it is due.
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
  std::shared_ptr<const std::atomic<std::int64_t>> playback_clock;
  // Held while lent; the engine lends again only after the last copy is gone.
  std::shared_ptr<void> lease;
};

}  // namespace juv::audio
