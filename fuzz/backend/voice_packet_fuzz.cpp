// Voice datagrams as the voice server and the client read them before any key is involved:
// the clear headers of data packets, HELLO and REJECT, and the plaintext bodies (keep-alive,
// pong, roster part, audio header). What is read is written again and must give the same
// bytes back; a roster part's entries must lie inside the body.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/check.hpp"
#include "voice/wire.hpp"
#include "voice/wire_crypto.hpp"

using juv::fuzz::check;

namespace w = juv::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const w::Bytes in(data, size);

  w::DataHeader dh;
  if (w::read_data_header(in, dh)) {
    check(size >= w::DATA_HEADER_BYTES + w::TAG_BYTES && w::is_data_type(dh.type));
    std::uint8_t out[w::DATA_HEADER_BYTES];
    w::write_data_header(out, dh);
    check(std::memcmp(out, data, w::DATA_HEADER_BYTES) == 0);
  }
  w::HelloHeader hh;
  if (w::read_hello_header(in, hh)) check(size >= w::HELLO_HEADER_BYTES);
  w::Random random{};
  w::RejectReason reason{};
  if (w::read_reject(in, random, reason)) {
    std::uint8_t out[w::REJECT_BYTES + 8];
    const std::size_t n = w::write_reject(w::MutableBytes(out, sizeof out), random, reason);
    check(n == size && std::memcmp(out, data, n) == 0);
  }

  w::KeepaliveBody ka;
  if (w::read_keepalive(in, ka)) {
    std::uint8_t out[w::KEEPALIVE_BODY_BYTES];
    w::write_keepalive(out, ka);
    check(size >= w::KEEPALIVE_BODY_BYTES && std::memcmp(out, data, w::KEEPALIVE_BODY_BYTES) == 0);
  }
  w::PongBody pong;
  if (w::read_pong(in, pong)) {
    std::uint8_t out[w::PONG_BODY_BYTES];
    w::write_pong(out, pong);
    check(size >= w::PONG_BODY_BYTES && std::memcmp(out, data, w::PONG_BODY_BYTES) == 0);
  }
  if (size >= w::AUDIO_HEADER_BYTES) {
    std::uint8_t out[w::AUDIO_HEADER_BYTES];
    w::write_audio_header(out, w::read_audio_header(data));
    check(std::memcmp(out, data, w::AUDIO_HEADER_BYTES) == 0);
  }

  w::RosterPartHead head;
  std::size_t entries = 0;
  const bool roster = w::read_roster_part(in, head, [&](const w::RosterEntry& e) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(e.user_id.data());
    check(e.user_id.empty() || (p >= data && p + e.user_id.size() <= data + size));
    ++entries;
  });
  if (roster) check(entries == head.count && head.part < head.parts);
  return 0;
}
