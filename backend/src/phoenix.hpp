#pragma once
// Frames of the channel protocol spoken on /realtime/v1/websocket.
//
// Two serialisations exist: "1.0.0" sends every message as a JSON object
// {"join_ref","ref","topic","event","payload"}; "2.0.0" sends a JSON array
// [join_ref, ref, topic, event, payload] in text frames and broadcast pushes in binary frames:
//   client to server (kind 3): u8 kind, u8 len(join_ref), u8 len(ref), u8 len(topic),
//     u8 len(event), u8 len(meta), u8 encoding (0 raw bytes, 1 JSON), then the five strings
//     and the user payload up to the end of the frame;
//   server to client (kind 4): u8 kind, u8 len(topic), u8 len(event), u8 len(meta),
//     u8 encoding, then topic, event, meta and the user payload.
// Decoding never trusts a length: a frame whose fields overrun it is refused.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace juvb::phoenix {

enum class Vsn { V1, V2 };

// "1.0.0" or "2.0.0"; anything else is not supported.
std::optional<Vsn> parse_vsn(std::string_view text);

// A message from a client. For broadcasts the user event and payload are lifted out of the
// envelope so that text and binary pushes look the same to the caller.
struct Frame {
  std::optional<std::string> join_ref;
  std::optional<std::string> ref;
  std::string topic;
  std::string event;
  nlohmann::json payload = nlohmann::json::object();  // the envelope (JSON frames)

  bool is_broadcast = false;    // event "broadcast" with a named user event
  std::string user_event;       // the broadcast's own event name
  bool binary_payload = false;  // user payload is raw bytes (encoding 0)
  nlohmann::json user_payload;  // JSON user payload (encoding 1 or text frames)
  std::string raw_user_payload; // raw bytes when binary_payload
  nlohmann::json meta;          // optional metadata object of binary pushes (null when absent)
};

inline constexpr unsigned char kKindUserBroadcastPush = 3;
inline constexpr unsigned char kKindUserBroadcast = 4;

// Decodes a text frame in the given serialisation. Fails (nullopt, *error set) on malformed
// JSON, a wrong shape or a field of the wrong type.
std::optional<Frame> decode_text(std::string_view text, Vsn vsn, std::string* error = nullptr);
// Decodes a binary broadcast push (kind 3). Fails on other kinds, overrunning lengths,
// non-UTF-8 names, an unknown encoding or a JSON payload that does not parse.
std::optional<Frame> decode_binary(std::string_view bytes, std::string* error = nullptr);

// A message to a client in its serialisation. Null refs are written as JSON null.
std::string encode(Vsn vsn, const std::optional<std::string>& join_ref, const std::optional<std::string>& ref,
                   std::string_view topic, std::string_view event, const nlohmann::json& payload);

// A binary broadcast to a client (kind 4). Fails (nullopt) when a name exceeds 255 bytes.
std::optional<std::string> encode_user_broadcast(std::string_view topic, std::string_view event,
                                                 std::string_view meta, bool binary_payload,
                                                 std::string_view payload_bytes);

// The reply to a push: {"status": status, "response": response}.
nlohmann::json reply_payload(std::string_view status, const nlohmann::json& response);

}  // namespace juvb::phoenix
