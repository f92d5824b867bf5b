/*
 * Tests the Phoenix channel codec: decode_text reads a frame in either serialisation (a
 * five-element array under V2, a keyed object under V1), decode_binary reads a client push, and
 * encode and encode_user_broadcast write them back. A broadcast frame's inner envelope is lifted
 * into user_event and user_payload. Every refused input must return empty and also leave a
 * non-empty message in the optional error string.
 */
#include <gtest/gtest.h>

#include "phoenix.hpp"

using namespace juvb::phoenix;
using nlohmann::json;

namespace {

// Builds a client broadcast push the way the browser client lays it out.
std::string push_frame(std::string_view join_ref, std::string_view ref, std::string_view topic,
                       std::string_view event, std::string_view meta, unsigned char encoding,
                       std::string_view payload) {
  // Layout: kind byte 3, one length byte each for join_ref, ref, topic, event and meta, the
  // encoding byte, then those five strings and the payload. Lengths are single bytes, so the
  // header is always seven bytes.
  std::string out;
  out.push_back(3);
  for (auto s : {join_ref, ref, topic, event, meta}) out.push_back(static_cast<char>(s.size()));
  out.push_back(static_cast<char>(encoding));
  for (auto s : {join_ref, ref, topic, event, meta}) out.append(s);
  out.append(payload);
  return out;
}

}  // namespace

TEST(PhoenixText, DecodesBothSerialisationsAlike) {
  auto v2 = decode_text(R"(["1","2","realtime:server:s1","phx_join",{"config":{"private":true}}])", Vsn::V2);
  auto v1 = decode_text(
      R"({"join_ref":"1","ref":"2","topic":"realtime:server:s1","event":"phx_join","payload":{"config":{"private":true}}})",
      Vsn::V1);
  // Both serialisations must yield identical fields, so one set of checks runs over each result.
  for (auto* f : {&v2, &v1}) {
    ASSERT_TRUE(f->has_value());
    EXPECT_EQ((*f)->join_ref, "1");
    EXPECT_EQ((*f)->ref, "2");
    EXPECT_EQ((*f)->topic, "realtime:server:s1");
    EXPECT_EQ((*f)->event, "phx_join");
    EXPECT_TRUE((*f)->payload["config"]["private"].get<bool>());
    EXPECT_FALSE((*f)->is_broadcast);
  }
  // A null join_ref decodes to an empty optional rather than an empty string.
  auto hb = decode_text(R"([null,"7","phoenix","heartbeat",{}])", Vsn::V2);
  ASSERT_TRUE(hb);
  EXPECT_FALSE(hb->join_ref);
  EXPECT_EQ(hb->ref, "7");
}

TEST(PhoenixText, LiftsBroadcastEnvelope) {
  // The outer event is "broadcast"; the user's own event and payload sit inside its payload
  // object.
  auto f = decode_text(
      R"(["1",null,"realtime:t","broadcast",{"type":"broadcast","event":"typing","payload":{"user_id":"u"}}])",
      Vsn::V2);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->is_broadcast);
  EXPECT_EQ(f->user_event, "typing");
  EXPECT_EQ(f->user_payload["user_id"], "u");
}

TEST(PhoenixText, RefusesMalformedFrames) {
  const struct {
    const char* text;
    Vsn vsn;
  } cases[] = {
      {"not json", Vsn::V2},
      {"[\"1\",\"2\",\"t\",\"e\"", Vsn::V2},
      {"[\"1\",\"2\",\"t\",\"e\"]", Vsn::V2},
      {"{\"topic\":\"t\",\"event\":\"e\",\"payload\":{}}", Vsn::V2},
      {"[\"1\",\"2\",\"t\",\"e\",{}]", Vsn::V1},
      {"[\"1\",\"2\",5,\"e\",{}]", Vsn::V2},
      {"[\"1\",\"2\",\"t\",null,{}]", Vsn::V2},
      {"[\"1\",\"2\",\"t\",\"e\",[1]]", Vsn::V2},
      {"[{\"x\":1},\"2\",\"t\",\"e\",{}]", Vsn::V2},
      {"[\"1\",\"2\",\"t\",\"broadcast\",{\"type\":\"broadcast\",\"payload\":{}}]", Vsn::V2},
      {"\"\xff\xfe\"", Vsn::V2},
  };
  // Each case breaks one rule: truncated or non-JSON text, four elements, an object under V2, an
  // array under V1, a non-string topic or event, a non-object payload or join_ref, a broadcast
  // missing its inner event, and invalid UTF-8.
  for (const auto& c : cases) {
    std::string err;
    EXPECT_FALSE(decode_text(c.text, c.vsn, &err)) << c.text;
    EXPECT_FALSE(err.empty()) << c.text;
  }
}

TEST(PhoenixBinary, DecodesClientPush) {
  auto f = decode_binary(push_frame("1", "3", "realtime:server:s", "typing", R"({"k":1})", 1, R"({"a":"b"})"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->join_ref, "1");
  EXPECT_EQ(f->ref, "3");
  EXPECT_EQ(f->topic, "realtime:server:s");
  EXPECT_TRUE(f->is_broadcast);
  EXPECT_EQ(f->user_event, "typing");
  EXPECT_EQ(f->user_payload, json({{"a", "b"}}));
  EXPECT_EQ(f->meta, json({{"k", 1}}));

  // An empty join_ref decodes as absent, and encoding 0 keeps the payload as raw bytes rather than
  // parsing JSON.
  auto raw = decode_binary(push_frame("", "", "t", "blob", "", 0, std::string("\x00\x01\x02", 3)));
  ASSERT_TRUE(raw);
  EXPECT_FALSE(raw->join_ref);
  EXPECT_TRUE(raw->binary_payload);
  EXPECT_EQ(raw->raw_user_payload, std::string("\x00\x01\x02", 3));
}

TEST(PhoenixBinary, RefusesBadFrames) {
  // Header bytes are kind, five lengths, encoding, so index 3 is the topic length. Cutting the
  // frame at 10 bytes keeps the header plus "1" and "2" but only one byte of "topic".
  std::string overrun = push_frame("1", "2", "topic", "ev", "", 1, "{}");
  overrun[3] = static_cast<char>(200);  // topic length far beyond the frame
  std::string truncated = push_frame("1", "2", "topic", "ev", "", 1, "").substr(0, 10);
  std::string bad_kind = push_frame("1", "2", "t", "e", "", 1, "{}");
  // Kind 4 is the layout encode_user_broadcast writes, which decode_binary refuses as a client
  // push.
  bad_kind[0] = 4;
  const std::string cases[] = {
      "",
      std::string("\x03\x01", 2),
      overrun,
      truncated,
      bad_kind,
      push_frame("1", "2", "t", "e", "", 2, "{}"),
      push_frame("1", "2", "t", "e", "", 1, "{not json"),
      push_frame("1", "2", "t", "e", "[1]", 1, "{}"),
      push_frame("1", "2", "t", "", "", 1, "{}"),
      push_frame("1", "2", "t\xff", "e", "", 1, "{}"),
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string err;
    EXPECT_FALSE(decode_binary(cases[i], &err)) << "case " << i;
    EXPECT_FALSE(err.empty()) << "case " << i;
  }
}

TEST(PhoenixEncode, TextAndBinaryLayouts) {
  // An absent join_ref is written as null; the expected object keys appear sorted.
  EXPECT_EQ(encode(Vsn::V2, std::nullopt, std::string("5"), "phoenix", "phx_reply", reply_payload("ok", json::object())),
            R"([null,"5","phoenix","phx_reply",{"response":{},"status":"ok"}])");
  json v1 = json::parse(encode(Vsn::V1, std::string("1"), std::nullopt, "t", "e", json::object()));
  EXPECT_EQ(v1, json({{"join_ref", "1"}, {"ref", nullptr}, {"topic", "t"}, {"event", "e"}, {"payload", json::object()}}));
  // Invalid UTF-8 from outside is replaced, never thrown.
  EXPECT_NO_THROW(encode(Vsn::V2, std::nullopt, std::nullopt, "t", "e", json{{"x", std::string("\xff")}}));

  auto b = encode_user_broadcast("tp", "ev", "", true, std::string("\x01\x02", 2));
  ASSERT_TRUE(b);
  // 11 bytes: kind 4, topic length 2, event length 2, meta length 0, encoding 0 for binary, then
  // "tp", "ev" and the two raw bytes. There are no join_ref or ref fields.
  EXPECT_EQ(*b, std::string("\x04\x02\x02\x00\x00tpev\x01\x02", 11));
  // A 256-byte topic cannot fit its one length byte, so no frame is produced.
  EXPECT_FALSE(encode_user_broadcast(std::string(256, 't'), "e", "", true, "{}"));
}
