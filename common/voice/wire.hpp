#pragma once
// The voice wire format shared by the desktop host and the voice server: packet types, the
// clear headers, and the bodies that travel inside the sealed (encrypted and authenticated)
// part of a packet. docs/voice-protocol.md describes every byte; this header is its code.
//
// Everything here is plain data and byte shuffling: no allocation, no I/O, no crypto (that is
// wire_crypto.hpp). Multi-byte integers are big-endian on the wire.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace juv::wire {

inline constexpr std::uint8_t VERSION = 1;

// The largest datagram either side sends or accepts: fits the 1280-byte IPv6 minimum MTU with
// the IP and UDP headers, so no packet is ever fragmented.
inline constexpr std::size_t MAX_DATAGRAM = 1200;
inline constexpr std::size_t TAG_BYTES = 16;           // AEAD authentication tag
inline constexpr std::size_t TOKEN_BYTES = 16;         // the session token from the join request
inline constexpr std::size_t SESSION_ID_BYTES = 8;     // names the session in a HELLO
inline constexpr std::size_t RANDOM_BYTES = 16;        // client and server handshake randoms
inline constexpr std::size_t KEY_BYTES = 32;
inline constexpr std::size_t NONCE_BYTES = 24;         // XChaCha20-Poly1305-IETF

// Header of every packet after the handshake: version, type, connection id, counter.
inline constexpr std::size_t DATA_HEADER_BYTES = 14;
inline constexpr std::size_t HELLO_HEADER_BYTES = 2 + SESSION_ID_BYTES + RANDOM_BYTES;  // 26
inline constexpr std::size_t WELCOME_HEADER_BYTES = 2 + RANDOM_BYTES;                   // 18
inline constexpr std::size_t REJECT_BYTES = 2 + RANDOM_BYTES + 1;                       // 19
// The largest body a data packet can carry.
inline constexpr std::size_t MAX_BODY = MAX_DATAGRAM - DATA_HEADER_BYTES - TAG_BYTES;  // 1170

// Audio: Opus at 48 kHz mono; the media header precedes the Opus bytes in the body.
inline constexpr std::uint32_t SAMPLE_RATE = 48000;
inline constexpr std::size_t AUDIO_HEADER_BYTES = 8;   // sequence, timestamp, flags, level
inline constexpr std::size_t SOURCE_ID_BYTES = 4;      // prepended by the server when forwarding
inline constexpr std::size_t MAX_OPUS_BYTES = 1000;    // one Opus packet (up to 120 ms of audio)
inline constexpr std::uint8_t LEVEL_SILENT = 127;      // audio level in -dBov: 0 loudest, 127 silence

// A HELLO is padded to at least this size so that the WELCOME it draws is never larger than
// the HELLO: a forged source address gains no amplification.
inline constexpr std::size_t MIN_HELLO_BYTES = 96;

// Timing the server announces in its WELCOME (defaults).
inline constexpr std::uint16_t DEFAULT_KEEPALIVE_MS = 2000;
inline constexpr std::uint32_t DEFAULT_IDLE_TIMEOUT_MS = 15000;

enum class PacketType : std::uint8_t {
  hello = 0x01,      // client -> server: opens a connection for a session
  welcome = 0x02,    // server -> client: accepts a HELLO
  reject = 0x03,     // server -> client: refuses a HELLO (not authenticated; a hint)
  audio = 0x10,      // both ways: one Opus packet
  keepalive = 0x20,  // client -> server: liveness, mute/deafen state, RTT probe
  pong = 0x21,       // server -> client: answer to a KEEPALIVE
  roster = 0x22,     // server -> client: the room's participants (one part of a snapshot)
  close = 0x23,      // server -> client: the session has ended
  bye = 0x24,        // client -> server: the client stops using the connection
  // Screen sharing (docs/voice-protocol.md, section 9).
  video_fragment = 0x30,     // both ways: one fragment of a VP8 frame
  video_subscribe = 0x31,    // client -> server: send me this participant's share
  video_unsubscribe = 0x32,  // client -> server: stop sending it
  keyframe_request = 0x33,   // client -> server (a viewer needs one), server -> sharer (make one)
  video_report = 0x34,       // client -> server: what a viewer received, for the server's pacing
  video_size = 0x35,         // client -> server: the size a viewer shows a share at; server -> sharer: the largest
  // 0x36-0x3f: reserved for later video types; dropped as unsupported.
};

// Types 0x36-0x3f: reserved, not spoken by this version.
bool is_reserved_video_type(std::uint8_t type);
// Types that travel with the data header (everything but hello, welcome and reject).
bool is_data_type(std::uint8_t type);

// Why a HELLO was refused.
enum class RejectReason : std::uint8_t {
  unknown_session = 1,  // the token is not (or no longer) valid on this server
  busy = 2,             // the server takes no new connections right now
};

// Why the server ended a session.
enum class CloseReason : std::uint8_t {
  left = 1,            // the user left the room's voice (or joined another room)
  removed = 2,         // the user was removed from the server (kicked) or left it
  room_deleted = 3,
  server_deleted = 4,
  expired = 5,         // the session token's lifetime ended
  idle = 6,            // nothing heard from the client within the idle time-out
  replaced = 7,        // a newer join of the same user replaced this session
  shutting_down = 8,   // the voice server stops
};

std::string_view to_string(CloseReason reason);
std::string_view to_string(RejectReason reason);

// Participant state flags (HELLO, KEEPALIVE, ROSTER).
inline constexpr std::uint8_t FLAG_MUTED = 0x01;
inline constexpr std::uint8_t FLAG_DEAFENED = 0x02;
inline constexpr std::uint8_t FLAG_CONNECTED = 0x04;  // roster only: has a live connection
inline constexpr std::uint8_t FLAG_SHARING = 0x08;    // shares the screen (video fragments flow)
// Audio flags.
inline constexpr std::uint8_t AUDIO_SPEAKING = 0x01;

// ---- byte helpers -------------------------------------------------------------------------

inline void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
inline void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
inline std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t get_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint64_t get_u64(const std::uint8_t* p) {
  return (std::uint64_t{get_u32(p)} << 32) | get_u32(p + 4);
}

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;
using Random = std::array<std::uint8_t, RANDOM_BYTES>;
using SessionId = std::array<std::uint8_t, SESSION_ID_BYTES>;

// ---- clear headers --------------------------------------------------------------------------

struct DataHeader {
  std::uint8_t type = 0;
  std::uint32_t connection_id = 0;
  std::uint64_t counter = 0;
};
void write_data_header(std::uint8_t* out, const DataHeader& h);
// The header of a data packet of at least DATA_HEADER_BYTES + TAG_BYTES bytes; false when the
// datagram is too short, of another version or not a data type.
bool read_data_header(Bytes datagram, DataHeader& out);

// ---- bodies (the plaintext inside the AEAD) -------------------------------------------------

struct HelloBody {
  std::uint8_t flags = 0;       // FLAG_MUTED | FLAG_DEAFENED
  std::uint8_t frame_ms = 20;   // the client's audio frame duration (10 or 20)
  std::uint16_t capabilities = 0;  // reserved, 0
};
inline constexpr std::size_t HELLO_BODY_BYTES = 4;

struct WelcomeBody {
  Random client_random{};  // echoes the HELLO this answers
  std::uint32_t connection_id = 0;
  std::uint32_t participant_id = 0;
  std::uint16_t keepalive_ms = DEFAULT_KEEPALIVE_MS;
  std::uint32_t idle_timeout_ms = DEFAULT_IDLE_TIMEOUT_MS;
  std::uint16_t max_datagram = MAX_DATAGRAM;
};
inline constexpr std::size_t WELCOME_BODY_BYTES = RANDOM_BYTES + 4 + 4 + 2 + 4 + 2;  // 32

// The media header of an AUDIO body; the Opus packet follows it. From the server the body
// starts with the 4-byte participant id of the speaker, then this header and the Opus bytes.
struct AudioHeader {
  std::uint16_t sequence = 0;   // media sequence number, +1 per packet, wraps
  std::uint32_t timestamp = 0;  // first sample of the packet, in 48 kHz samples, wraps
  std::uint8_t flags = 0;       // AUDIO_SPEAKING
  std::uint8_t level = LEVEL_SILENT;
};
void write_audio_header(std::uint8_t* out, const AudioHeader& h);
AudioHeader read_audio_header(const std::uint8_t* in);

struct KeepaliveBody {
  std::uint32_t ping_id = 0;
  std::uint64_t client_time_us = 0;  // echoed in the PONG
  std::uint8_t flags = 0;            // FLAG_MUTED | FLAG_DEAFENED
  std::uint32_t roster_version = 0;  // the complete roster the client holds (0: none)
};
inline constexpr std::size_t KEEPALIVE_BODY_BYTES = 4 + 8 + 1 + 4;  // 17
void write_keepalive(std::uint8_t* out, const KeepaliveBody& b);
bool read_keepalive(Bytes body, KeepaliveBody& out);

struct PongBody {
  std::uint32_t ping_id = 0;
  std::uint64_t client_time_us = 0;
  std::uint32_t received = 0;  // packets the server accepted from this connection so far
  std::uint32_t sent = 0;      // packets the server sent on this connection so far, this one included
  std::uint32_t roster_version = 0;
};
inline constexpr std::size_t PONG_BODY_BYTES = 4 + 8 + 4 + 4 + 4;  // 24
void write_pong(std::uint8_t* out, const PongBody& b);
bool read_pong(Bytes body, PongBody& out);

// A ROSTER body: one part of a snapshot of the room's participants.
//   u32 version, u8 part index, u8 part count, u8 entry count, then the entries:
//   u32 participant id, u8 flags, u8 user id length, the user id (UTF-8, at most 255 bytes).
inline constexpr std::size_t ROSTER_HEAD_BYTES = 7;
inline constexpr std::size_t MAX_USER_ID_BYTES = 255;
struct RosterEntry {
  std::uint32_t participant_id = 0;
  std::uint8_t flags = 0;  // FLAG_MUTED | FLAG_DEAFENED | FLAG_CONNECTED
  std::string_view user_id;
};
inline std::size_t roster_entry_bytes(std::string_view user_id) { return 6 + user_id.size(); }

struct RosterPartHead {
  std::uint32_t version = 0;
  std::uint8_t part = 0;
  std::uint8_t parts = 1;
  std::uint8_t count = 0;
};
// Checks the whole part; calls `each` for every entry (whose user_id views the body).
template <typename Each>
bool read_roster_part(Bytes body, RosterPartHead& head, Each&& each);

// Writes a roster snapshot as parts of at most `max_body` bytes each. Calls
// `emit(Bytes part_body)` once per part, in order, from a buffer it reuses. Returns the number
// of parts, or 0 when the snapshot needs more than 255 parts or an entry's user id is longer
// than MAX_USER_ID_BYTES.
template <typename Entries, typename Emit>
std::size_t write_roster(std::uint32_t version, const Entries& entries, std::size_t max_body, Emit&& emit);

struct CloseBody {
  CloseReason reason = CloseReason::left;
};

// ---- screen sharing -------------------------------------------------------------------------

// A VIDEO body: this header, then the fragment's bytes. From the server the body starts with
// the 4-byte participant id of the sharer, then this header and the bytes.
inline constexpr std::size_t VIDEO_HEADER_BYTES = 14;
// The most frame bytes one fragment carries: what fits once the server put the source in front.
inline constexpr std::size_t MAX_VIDEO_FRAGMENT_BYTES = MAX_BODY - SOURCE_ID_BYTES - VIDEO_HEADER_BYTES;  // 1152
// The most fragments of one frame (a frame of up to 1.18 MB).
inline constexpr std::uint16_t MAX_VIDEO_FRAGMENTS = 1024;
inline constexpr std::uint8_t VIDEO_KEYFRAME = 0x01;  // video flags: the frame decodes on its own
inline constexpr std::uint8_t CODEC_VP8 = 1;
inline constexpr std::uint32_t VIDEO_CLOCK_HZ = 90000;  // video timestamps

struct VideoHeader {
  std::uint8_t flags = 0;        // VIDEO_KEYFRAME
  std::uint8_t codec = CODEC_VP8;
  std::uint32_t frame = 0;       // frame number, +1 per frame the sharer sends, wraps
  std::uint32_t timestamp = 0;   // capture time, 90 kHz, wraps
  std::uint16_t index = 0;       // this fragment, from 0
  std::uint16_t count = 1;       // fragments of the frame, 1 to MAX_VIDEO_FRAGMENTS
  bool keyframe() const { return flags & VIDEO_KEYFRAME; }
};
void write_video_header(std::uint8_t* out, const VideoHeader& h);
// The header of a VIDEO body (without the server's source id); false unless the counts are in
// range and at least one byte of the frame follows.
bool read_video_header(Bytes body, VideoHeader& out);

// How a frame of `size` bytes is split: the fewest fragments of at most
// MAX_VIDEO_FRAGMENT_BYTES, all of nearly the same size (the first `size % count` are one byte
// longer). count is 0 when the frame is empty or too large.
struct FragmentPlan {
  std::uint16_t count = 0;
  std::size_t base = 0;  // bytes in each fragment (plus one for the first `longer`)
  std::size_t longer = 0;
  std::size_t offset(std::size_t i) const { return i * base + (i < longer ? i : longer); }
  std::size_t length(std::size_t i) const { return base + (i < longer ? 1 : 0); }
};
FragmentPlan plan_fragments(std::size_t size);

// Wrap-around order of frame numbers: a is after b.
inline bool frame_after(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

// VIDEO_REPORT: what a viewer accepted from the server on this connection.
struct VideoReportBody {
  std::uint64_t highest_counter = 0;  // the highest server counter accepted
  std::uint32_t received = 0;         // data packets accepted (wraps)
};
inline constexpr std::size_t VIDEO_REPORT_BODY_BYTES = 12;
void write_video_report(std::uint8_t* out, const VideoReportBody& b);
bool read_video_report(Bytes body, VideoReportBody& out);

// VIDEO_SIZE: a picture size in pixels; 0 x 0 sets no limit. From a viewer it follows the
// `source` whose share it shows at that size (VIDEO_SIZE_VIEWER_BYTES); to a sharer it is the
// largest size its viewers show (VIDEO_SIZE_SHARER_BYTES).
struct VideoSize {
  std::uint16_t width = 0, height = 0;
  bool limited() const { return width > 0 && height > 0; }
  bool operator==(const VideoSize&) const = default;
};
inline constexpr std::size_t VIDEO_SIZE_SHARER_BYTES = 4;
inline constexpr std::size_t VIDEO_SIZE_VIEWER_BYTES = SOURCE_ID_BYTES + VIDEO_SIZE_SHARER_BYTES;
void write_video_size(std::uint8_t* out, VideoSize size);
bool read_video_size(Bytes body, VideoSize& out);

// ---- template definitions -------------------------------------------------------------------

template <typename Each>
bool read_roster_part(Bytes body, RosterPartHead& head, Each&& each) {
  if (body.size() < ROSTER_HEAD_BYTES) return false;
  const std::uint8_t* p = body.data();
  head.version = get_u32(p);
  head.part = p[4];
  head.parts = p[5];
  head.count = p[6];
  if (head.parts == 0 || head.part >= head.parts) return false;
  // Validate first so that `each` sees only a well-formed part.
  std::size_t off = ROSTER_HEAD_BYTES;
  for (unsigned i = 0; i < head.count; ++i) {
    if (body.size() < off + 6) return false;
    off += 6 + p[off + 5];
    if (body.size() < off) return false;
  }
  if (off != body.size()) return false;
  off = ROSTER_HEAD_BYTES;
  for (unsigned i = 0; i < head.count; ++i) {
    RosterEntry e;
    e.participant_id = get_u32(p + off);
    e.flags = p[off + 4];
    const std::size_t len = p[off + 5];
    e.user_id = std::string_view(reinterpret_cast<const char*>(p + off + 6), len);
    each(e);
    off += 6 + len;
  }
  return true;
}

template <typename Entries, typename Emit>
std::size_t write_roster(std::uint32_t version, const Entries& entries, std::size_t max_body, Emit&& emit) {
  if (max_body > MAX_BODY) max_body = MAX_BODY;
  // A part ends where the next entry would not fit (or at 255 entries). The first pass counts
  // the parts, the second writes them, splitting at the same places.
  auto breaks_before = [max_body](std::size_t off, std::size_t count, std::size_t entry) {
    return count > 0 && (off + entry > max_body || count == 255);
  };
  std::size_t parts = 1, off = ROSTER_HEAD_BYTES, count = 0;  // an empty room is one empty part
  for (const RosterEntry& e : entries) {
    const std::size_t n = roster_entry_bytes(e.user_id);
    if (e.user_id.size() > MAX_USER_ID_BYTES || ROSTER_HEAD_BYTES + n > max_body) return 0;
    if (breaks_before(off, count, n)) ++parts, off = ROSTER_HEAD_BYTES, count = 0;
    off += n;
    ++count;
  }
  if (parts > 255) return 0;
  std::array<std::uint8_t, MAX_BODY> buf;
  std::size_t part = 0;
  off = ROSTER_HEAD_BYTES;
  count = 0;
  auto flush = [&] {
    put_u32(buf.data(), version);
    buf[4] = static_cast<std::uint8_t>(part);
    buf[5] = static_cast<std::uint8_t>(parts);
    buf[6] = static_cast<std::uint8_t>(count);
    emit(Bytes(buf.data(), off));
    ++part;
    off = ROSTER_HEAD_BYTES;
    count = 0;
  };
  for (const RosterEntry& e : entries) {
    if (breaks_before(off, count, roster_entry_bytes(e.user_id))) flush();
    put_u32(buf.data() + off, e.participant_id);
    buf[off + 4] = e.flags;
    buf[off + 5] = static_cast<std::uint8_t>(e.user_id.size());
    std::memcpy(buf.data() + off + 6, e.user_id.data(), e.user_id.size());
    off += roster_entry_bytes(e.user_id);
    ++count;
  }
  if (count > 0 || part == 0) flush();
  return parts;
}

}  // namespace juv::wire
