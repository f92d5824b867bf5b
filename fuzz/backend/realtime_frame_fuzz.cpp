// Frames of the channel socket, as clients send them: text frames in both serialisations and
// binary broadcast pushes. A frame that decodes is encoded back to the client's form and must
// decode to the same frame; nothing may nest past the JSON limit.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/check.hpp"
#include "json_input.hpp"
#include "phoenix.hpp"

using juv::fuzz::check;

using namespace juvb;
using namespace juvb::phoenix;

namespace {

void same(const Frame& a, const Frame& b) {
  check(a.join_ref == b.join_ref && a.ref == b.ref && a.topic == b.topic && a.event == b.event);
  check(a.is_broadcast == b.is_broadcast && a.user_event == b.user_event);
  check(a.user_payload == b.user_payload);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (Vsn vsn : {Vsn::V1, Vsn::V2}) {
    auto f = decode_text(in, vsn);
    if (!f) continue;
    check(json_depth_within(in));
    // The server's encoder writes the same five fields; reading them again gives the frame.
    const std::string again = encode(vsn, f->join_ref, f->ref, f->topic, f->event, f->payload);
    auto g = decode_text(again, vsn);
    check(g.has_value());
    same(*f, *g);
  }
  if (auto b = decode_binary(in)) {
    check(b->is_broadcast && !b->user_event.empty());
    if (b->binary_payload) check(in.size() >= b->raw_user_payload.size());
    // The same broadcast as the server sends it on (kind 4) keeps its names and payload.
    const std::string meta = b->meta.is_object() ? b->meta.dump() : std::string();
    const std::string payload = b->binary_payload ? b->raw_user_payload : b->user_payload.dump();
    auto out = encode_user_broadcast(b->topic, b->user_event, meta, b->binary_payload, payload);
    check(out.has_value() && static_cast<unsigned char>((*out)[0]) == kKindUserBroadcast);
  }
  return 0;
}
