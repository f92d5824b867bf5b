/*
 * Encodes and decodes the clear data header and the sealed bodies at fixed offsets, big-endian
 * through the put/get helpers, with sizes that match the header's byte constants. Each reader
 * checks the body length first and returns false on short input; the video header reader also
 * checks the fragment counts. Writers assume the caller's buffer holds the full size. It also
 * decides which type bytes count as data types and names the close and reject reasons.
 */
#include "voice/wire.hpp"

namespace juv::wire {

// Both ends are inclusive. These types pass is_data_type, so read_data_header accepts them.
bool is_reserved_video_type(std::uint8_t type) { return type >= 0x36 && type <= 0x3f; }

bool is_data_type(std::uint8_t type) {
  // Any byte can be cast to the uint8_t-based enum; values with no enumerator fall to default.
  // hello, welcome and reject return false here.
  switch (static_cast<PacketType>(type)) {
    case PacketType::audio:
    case PacketType::keepalive:
    case PacketType::pong:
    case PacketType::roster:
    case PacketType::close:
    case PacketType::bye:
    case PacketType::video_fragment:
    case PacketType::video_subscribe:
    case PacketType::video_unsubscribe:
    case PacketType::keyframe_request:
    case PacketType::video_report:
    case PacketType::video_size:
      return true;
    default:
      return is_reserved_video_type(type);
  }
}

std::string_view to_string(CloseReason reason) {
  switch (reason) {
    case CloseReason::left: return "left";
    case CloseReason::removed: return "removed";
    case CloseReason::room_deleted: return "room_deleted";
    case CloseReason::server_deleted: return "server_deleted";
    case CloseReason::expired: return "expired";
    case CloseReason::idle: return "idle";
    case CloseReason::replaced: return "replaced";
    case CloseReason::shutting_down: return "shutting_down";
  }
  // Reached for a value that names no enumerator.
  return "unknown";
}

std::string_view to_string(RejectReason reason) {
  switch (reason) {
    case RejectReason::unknown_session: return "unknown_session";
    case RejectReason::busy: return "busy";
  }
  return "unknown";
}

// Writes exactly DATA_HEADER_BYTES: 1 + 1 + 4 + 8 = 14.
void write_data_header(std::uint8_t* out, const DataHeader& h) {
  out[0] = VERSION;
  out[1] = h.type;
  put_u32(out + 2, h.connection_id);
  put_u64(out + 6, h.counter);
}

bool read_data_header(Bytes datagram, DataHeader& out) {
  // The minimum leaves room for the header and tag even with an empty body, so a 29-byte datagram
  // fails and a 30-byte one passes.
  if (datagram.size() < DATA_HEADER_BYTES + TAG_BYTES || datagram.size() > MAX_DATAGRAM) return false;
  if (datagram[0] != VERSION || !is_data_type(datagram[1])) return false;
  out.type = datagram[1];
  out.connection_id = get_u32(datagram.data() + 2);
  out.counter = get_u64(datagram.data() + 6);
  return true;
}

void write_audio_header(std::uint8_t* out, const AudioHeader& h) {
  put_u16(out, h.sequence);
  put_u32(out + 2, h.timestamp);
  out[6] = h.flags;
  out[7] = h.level;
}

// No length check: the caller must supply at least AUDIO_HEADER_BYTES.
AudioHeader read_audio_header(const std::uint8_t* in) {
  return AudioHeader{get_u16(in), get_u32(in + 2), in[6], in[7]};
}

void write_keepalive(std::uint8_t* out, const KeepaliveBody& b) {
  put_u32(out, b.ping_id);
  put_u64(out + 4, b.client_time_us);
  out[12] = b.flags;
  put_u32(out + 13, b.roster_version);
}

bool read_keepalive(Bytes body, KeepaliveBody& out) {
  if (body.size() < KEEPALIVE_BODY_BYTES) return false;  // longer bodies: later fields ignored
  const std::uint8_t* p = body.data();
  out = KeepaliveBody{get_u32(p), get_u64(p + 4), p[12], get_u32(p + 13)};
  return true;
}

void write_pong(std::uint8_t* out, const PongBody& b) {
  put_u32(out, b.ping_id);
  put_u64(out + 4, b.client_time_us);
  put_u32(out + 12, b.received);
  put_u32(out + 16, b.sent);
  put_u32(out + 20, b.roster_version);
}

bool read_pong(Bytes body, PongBody& out) {
  if (body.size() < PONG_BODY_BYTES) return false;
  const std::uint8_t* p = body.data();
  out = PongBody{get_u32(p), get_u64(p + 4), get_u32(p + 12), get_u32(p + 16), get_u32(p + 20)};
  return true;
}

void write_video_header(std::uint8_t* out, const VideoHeader& h) {
  out[0] = h.flags;
  out[1] = h.codec;
  put_u32(out + 2, h.frame);
  put_u32(out + 6, h.timestamp);
  put_u16(out + 10, h.index);
  put_u16(out + 12, h.count);
}

bool read_video_header(Bytes body, VideoHeader& out) {
  // The comparison is <= rather than <, so a body of exactly 14 bytes fails.
  if (body.size() <= VIDEO_HEADER_BYTES) return false;
  const std::uint8_t* p = body.data();
  out = VideoHeader{p[0], p[1], get_u32(p + 2), get_u32(p + 6), get_u16(p + 10), get_u16(p + 12)};
  // `out` is filled even when this returns false.
  return out.count >= 1 && out.count <= MAX_VIDEO_FRAGMENTS && out.index < out.count;
}

FragmentPlan plan_fragments(std::size_t size) {
  if (size == 0) return {};
  // Rounds up. For example, size 2500 gives count 3, base 833 and longer 1, so the fragments are
  // 834, 833 and 833 bytes.
  const std::size_t count = (size + MAX_VIDEO_FRAGMENT_BYTES - 1) / MAX_VIDEO_FRAGMENT_BYTES;
  // More than 1024 fragments means more than 1024 × 1152 = 1,179,648 bytes.
  if (count > MAX_VIDEO_FRAGMENTS) return {};
  return FragmentPlan{static_cast<std::uint16_t>(count), size / count, size % count};
}

void write_video_report(std::uint8_t* out, const VideoReportBody& b) {
  put_u64(out, b.highest_counter);
  put_u32(out + 8, b.received);
}

bool read_video_report(Bytes body, VideoReportBody& out) {
  if (body.size() < VIDEO_REPORT_BODY_BYTES) return false;
  out = VideoReportBody{get_u64(body.data()), get_u32(body.data() + 8)};
  return true;
}

void write_video_size(std::uint8_t* out, VideoSize size) {
  put_u16(out, size.width);
  put_u16(out + 2, size.height);
}

bool read_video_size(Bytes body, VideoSize& out) {
  // Only the first four bytes are read, and longer bodies also pass.
  if (body.size() < VIDEO_SIZE_SHARER_BYTES) return false;
  out = VideoSize{get_u16(body.data()), get_u16(body.data() + 2)};
  return true;
}

}  // namespace juv::wire
