#pragma once
// What the voice server benchmarks share: a participant (a wire-library session on a loopback
// UDP socket), reading away what waits on the sockets, and a flood of audio sealed beforehand
// from the first few participants, sent as fast as the sockets take it.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "voice/wire_client.hpp"

namespace juv::bench {

struct Participant {
  std::unique_ptr<juv::wire::ClientSession> session;
  int fd = -1;
};

// Reads and discards whatever waits on the sockets (rosters and pongs of the set-up).
inline void drain(std::vector<Participant>& ps) {
  std::uint8_t buf[2048];
  for (int round = 0; round < 3; ++round) {
    usleep(50'000);
    for (auto& p : ps)
      while (recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {}
  }
}

// `per_speaker` AUDIO datagrams of each of the first `speakers` participants, interleaved.
inline std::vector<std::vector<std::uint8_t>> seal_flood(std::vector<Participant>& ps, int speakers, int per_speaker,
                                                         std::size_t opus_bytes) {
  std::vector<std::vector<std::uint8_t>> packets;
  packets.reserve(static_cast<std::size_t>(speakers * per_speaker));
  std::vector<std::uint8_t> opus(opus_bytes, 0x55);
  for (int i = 0; i < per_speaker; ++i)
    for (int s = 0; s < speakers; ++s) {
      const juv::wire::Bytes d = ps[static_cast<std::size_t>(s)].session->seal_audio(
          opus, static_cast<std::uint16_t>(i), static_cast<std::uint32_t>(i * 960), true, 20);
      packets.emplace_back(d.begin(), d.end());
    }
  return packets;
}

// Sends the flood in bursts of 16 per speaker socket, round robin, until it is all sent or
// `done` is set.
inline std::thread start_flood(const std::vector<std::vector<std::uint8_t>>& packets, std::vector<Participant>& ps,
                               int speakers, std::atomic<bool>& done) {
  return std::thread([&packets, &ps, speakers, &done] {
    std::size_t next = 0;
    while (next < packets.size() && !done.load()) {
      for (int k = 0; k < 16 && next < packets.size(); ++k, ++next) {
        const auto& d = packets[next];
        send(ps[next % static_cast<std::size_t>(speakers)].fd, d.data(), d.size(), 0);
      }
      std::this_thread::yield();
    }
  });
}

}  // namespace juv::bench
