#include "phoenix.hpp"

#include <glib.h>

#include "json_input.hpp"

namespace juvb::phoenix {

using nlohmann::json;

std::optional<Vsn> parse_vsn(std::string_view text) {
  if (text == "1.0.0") return Vsn::V1;
  if (text == "2.0.0") return Vsn::V2;
  return std::nullopt;
}

namespace {

bool fail(std::string* error, const char* why) {
  if (error) *error = why;
  return false;
}

// Refs are strings; numbers are accepted and kept as their decimal text.
bool read_ref(const json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (v.is_string()) {
    out = v.get<std::string>();
    return true;
  }
  if (v.is_number_integer()) {
    out = v.dump();
    return true;
  }
  return false;
}

// Lifts "broadcast" envelopes {"type":"broadcast","event":E,"payload":P} out of a frame.
bool lift_broadcast(Frame& f, std::string* error) {
  if (f.event != "broadcast") return true;
  const json& env = f.payload;
  if (!env.contains("event") || !env["event"].is_string()) return fail(error, "broadcast without event");
  f.is_broadcast = true;
  f.user_event = env["event"].get<std::string>();
  f.user_payload = env.contains("payload") ? env["payload"] : json::object();
  return true;
}

bool valid_utf8(std::string_view s) { return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr); }

}  // namespace

std::optional<Frame> decode_text(std::string_view text, Vsn vsn, std::string* error) {
  JsonRefusal why = JsonRefusal::none;
  json doc = parse_client_json(text, &why);
  if (doc.is_discarded()) {
    fail(error, why == JsonRefusal::too_deep ? "JSON nested too deeply" : "malformed JSON");
    return std::nullopt;
  }
  Frame f;
  const json *join_ref, *ref, *topic, *event, *payload;
  static const json null_value;
  if (vsn == Vsn::V2) {
    if (!doc.is_array() || doc.size() != 5) {
      fail(error, "expected an array of five elements");
      return std::nullopt;
    }
    join_ref = &doc[0];
    ref = &doc[1];
    topic = &doc[2];
    event = &doc[3];
    payload = &doc[4];
  } else {
    if (!doc.is_object()) {
      fail(error, "expected an object");
      return std::nullopt;
    }
    auto field = [&](const char* k) -> const json* { return doc.contains(k) ? &doc[k] : &null_value; };
    join_ref = field("join_ref");
    ref = field("ref");
    topic = field("topic");
    event = field("event");
    payload = field("payload");
  }
  if (!read_ref(*join_ref, f.join_ref) || !read_ref(*ref, f.ref)) {
    fail(error, "bad ref");
    return std::nullopt;
  }
  if (!topic->is_string() || !event->is_string()) {
    fail(error, "topic and event must be strings");
    return std::nullopt;
  }
  if (!payload->is_object()) {
    fail(error, "payload must be an object");
    return std::nullopt;
  }
  f.topic = topic->get<std::string>();
  f.event = event->get<std::string>();
  f.payload = *payload;
  if (!lift_broadcast(f, error)) return std::nullopt;
  return f;
}

std::optional<Frame> decode_binary(std::string_view bytes, std::string* error) {
  constexpr size_t header = 7;
  if (bytes.size() < header) {
    fail(error, "binary frame too short");
    return std::nullopt;
  }
  auto u8 = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (u8(0) != kKindUserBroadcastPush) {
    fail(error, "unsupported binary frame kind");
    return std::nullopt;
  }
  const size_t lens[5] = {u8(1), u8(2), u8(3), u8(4), u8(5)};
  const unsigned encoding = u8(6);
  if (encoding > 1) {
    fail(error, "unknown payload encoding");
    return std::nullopt;
  }
  size_t need = header;
  for (size_t l : lens) need += l;
  if (need > bytes.size()) {
    fail(error, "binary frame lengths overrun the frame");
    return std::nullopt;
  }
  std::string_view parts[5];
  size_t off = header;
  for (int i = 0; i < 5; ++i) {
    parts[i] = bytes.substr(off, lens[i]);
    off += lens[i];
    if (!valid_utf8(parts[i])) {
      fail(error, "binary frame field is not UTF-8");
      return std::nullopt;
    }
  }
  Frame f;
  if (!parts[0].empty()) f.join_ref = std::string(parts[0]);
  if (!parts[1].empty()) f.ref = std::string(parts[1]);
  f.topic = std::string(parts[2]);
  f.event = "broadcast";
  f.is_broadcast = true;
  f.user_event = std::string(parts[3]);
  if (f.user_event.empty()) {
    fail(error, "broadcast without event");
    return std::nullopt;
  }
  if (!parts[4].empty()) {
    f.meta = parse_client_json(parts[4]);
    if (f.meta.is_discarded() || !f.meta.is_object()) {
      fail(error, "metadata is not a JSON object");
      return std::nullopt;
    }
  }
  const std::string_view body = bytes.substr(off);
  if (encoding == 1) {
    f.user_payload = parse_client_json(body);
    if (f.user_payload.is_discarded()) {
      fail(error, "malformed JSON payload");
      return std::nullopt;
    }
  } else {
    f.binary_payload = true;
    f.raw_user_payload = std::string(body);
  }
  f.payload = json{{"type", "broadcast"}, {"event", f.user_event}};
  return f;
}

std::string encode(Vsn vsn, const std::optional<std::string>& join_ref, const std::optional<std::string>& ref,
                   std::string_view topic, std::string_view event, const json& payload) {
  auto ref_json = [](const std::optional<std::string>& r) { return r ? json(*r) : json(nullptr); };
  json doc;
  if (vsn == Vsn::V2) {
    doc = json::array({ref_json(join_ref), ref_json(ref), std::string(topic), std::string(event), payload});
  } else {
    doc = json{{"join_ref", ref_json(join_ref)},
               {"ref", ref_json(ref)},
               {"topic", std::string(topic)},
               {"event", std::string(event)},
               {"payload", payload}};
  }
  // Replacement instead of an exception: text from outside may not be valid UTF-8.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::string> encode_user_broadcast(std::string_view topic, std::string_view event,
                                                 std::string_view meta, bool binary_payload,
                                                 std::string_view payload_bytes) {
  if (topic.size() > 255 || event.size() > 255 || meta.size() > 255) return std::nullopt;
  std::string out;
  out.reserve(5 + topic.size() + event.size() + meta.size() + payload_bytes.size());
  out.push_back(static_cast<char>(kKindUserBroadcast));
  out.push_back(static_cast<char>(topic.size()));
  out.push_back(static_cast<char>(event.size()));
  out.push_back(static_cast<char>(meta.size()));
  out.push_back(static_cast<char>(binary_payload ? 0 : 1));
  out.append(topic);
  out.append(event);
  out.append(meta);
  out.append(payload_bytes);
  return out;
}

json reply_payload(std::string_view status, const json& response) {
  return json{{"status", std::string(status)}, {"response", response}};
}

}  // namespace juvb::phoenix
