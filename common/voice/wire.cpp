#include "voice/wire.hpp"

namespace juv::wire {

bool is_reserved_video_type(std::uint8_t type) { return type >= 0x30 && type <= 0x3f; }

bool is_data_type(std::uint8_t type) {
  switch (static_cast<PacketType>(type)) {
    case PacketType::audio:
    case PacketType::keepalive:
    case PacketType::pong:
    case PacketType::roster:
    case PacketType::close:
    case PacketType::bye:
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
  return "unknown";
}

std::string_view to_string(RejectReason reason) {
  switch (reason) {
    case RejectReason::unknown_session: return "unknown_session";
    case RejectReason::busy: return "busy";
  }
  return "unknown";
}

void write_data_header(std::uint8_t* out, const DataHeader& h) {
  out[0] = VERSION;
  out[1] = h.type;
  put_u32(out + 2, h.connection_id);
  put_u64(out + 6, h.counter);
}

bool read_data_header(Bytes datagram, DataHeader& out) {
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

}  // namespace juv::wire
