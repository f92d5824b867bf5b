// The voice wire library: a client session against a minimal server made of the same
// primitives the voice server uses, and what each side refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "voice/wire.hpp"
#include "voice/wire_client.hpp"
#include "voice/wire_crypto.hpp"
#include "voice/video_assembler.hpp"

using namespace juv::wire;

namespace {

using Token = std::array<std::uint8_t, TOKEN_BYTES>;
using Datagram = std::vector<std::uint8_t>;

Token token_of(std::uint8_t seed) {
  Token t;
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
  return t;
}

Datagram copy(Bytes b) { return Datagram(b.begin(), b.end()); }

// The server's side of one session, written from the primitives alone.
struct MiniServer {
  SessionKeys keys;
  ConnectionKeys conn;
  std::uint32_t connection_id = 0x0a0b0c0d;
  std::uint64_t counter = 0;
  ReplayWindow replay;

  explicit MiniServer(const Token& token) : keys(derive_session_keys(token)) {}

  // Answers a HELLO with a WELCOME (participant 7); `own` is false for a HELLO of another
  // session, answered all the same.
  Datagram welcome(const Datagram& hello, bool own = true) {
    HelloHeader h;
    HelloBody body;
    EXPECT_TRUE(read_hello_header(hello, h));
    EXPECT_EQ(open_hello(hello, keys, body), own);
    Random server_random;
    random_bytes(server_random);
    conn = derive_connection_keys(keys.connection_root, h.client_random, server_random);
    WelcomeBody w;
    w.client_random = h.client_random;
    w.connection_id = connection_id;
    w.participant_id = 7;
    Datagram out(MAX_DATAGRAM);
    out.resize(seal_welcome(out, keys, server_random, w));
    return out;
  }

  // Opens a client packet: its type and body, or nullopt when refused.
  std::optional<std::pair<std::uint8_t, Datagram>> open(const Datagram& d) {
    DataHeader h;
    if (!read_data_header(d, h) || h.connection_id != connection_id || !replay.may_accept(h.counter)) return std::nullopt;
    Datagram body(MAX_DATAGRAM);
    const long n = open_data(d, h, conn.client_to_server, Direction::client_to_server, body);
    if (n < 0 || !replay.accept(h.counter)) return std::nullopt;
    body.resize(static_cast<std::size_t>(n));
    return std::make_pair(h.type, body);
  }

  Datagram seal(PacketType type, Bytes body) {
    Datagram out(MAX_DATAGRAM);
    out.resize(seal_data(out, DataHeader{static_cast<std::uint8_t>(type), connection_id, counter++}, body,
                         conn.server_to_client, Direction::server_to_client));
    return out;
  }

  // Forwards a client's AUDIO body as the server does: the speaker's id, then the body.
  Datagram forward_audio(std::uint32_t source, const Datagram& client_body) {
    Datagram body(SOURCE_ID_BYTES);
    put_u32(body.data(), source);
    body.insert(body.end(), client_body.begin(), client_body.end());
    return seal(PacketType::audio, body);
  }
};

// A client connected to a MiniServer.
struct Pair {
  ClientSession client;
  MiniServer server;
  explicit Pair(std::uint8_t seed = 1) : client(token_of(seed)), server(token_of(seed)) {
    const Datagram hello = copy(client.poll(1000));
    EXPECT_TRUE(std::holds_alternative<Welcomed>(client.open(server.welcome(hello), 2000)));
  }
};

const Datagram kOpus = {0xfc, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};

}  // namespace

class Wire : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(crypto_init()); }
};

TEST_F(Wire, HandshakeThenAudioBothWaysWithItsMediaFields) {
  ClientSession c(token_of(1));
  MiniServer s(token_of(1));
  EXPECT_EQ(c.state(), SessionState::handshaking);
  const Datagram hello = copy(c.poll(1000));
  ASSERT_EQ(hello.size(), MIN_HELLO_BYTES);
  EXPECT_TRUE(c.seal_audio(kOpus, 0, 0, true, 10).empty()) << "no audio before the WELCOME";
  EXPECT_TRUE(c.poll(1001).empty()) << "the retry waits";

  const Incoming in = c.open(s.welcome(hello), 2000);
  ASSERT_TRUE(std::holds_alternative<Welcomed>(in));
  EXPECT_EQ(std::get<Welcomed>(in).participant_id, 7u);
  EXPECT_EQ(c.participant_id(), 7u);
  EXPECT_EQ(c.connection_id(), s.connection_id);

  // Muting travels at once in a KEEPALIVE; the next one is due an interval later.
  const auto ka = s.open(copy(c.set_state(true, false, 2000)));
  ASSERT_TRUE(ka);
  EXPECT_EQ(ka->first, static_cast<std::uint8_t>(PacketType::keepalive));
  KeepaliveBody k;
  ASSERT_TRUE(read_keepalive(ka->second, k));
  EXPECT_EQ(k.flags, FLAG_MUTED);
  EXPECT_TRUE(c.poll(2001).empty());
  EXPECT_TRUE(s.open(copy(c.poll(2000 + 1000 * DEFAULT_KEEPALIVE_MS))));

  const auto up = s.open(copy(c.seal_audio(kOpus, 65535, 4000000000u, true, 42)));
  ASSERT_TRUE(up);
  EXPECT_EQ(up->first, static_cast<std::uint8_t>(PacketType::audio));
  const AudioHeader h = read_audio_header(up->second.data());
  EXPECT_EQ(h.sequence, 65535);
  EXPECT_EQ(h.timestamp, 4000000000u);
  EXPECT_EQ(h.flags, AUDIO_SPEAKING);
  EXPECT_EQ(h.level, 42);

  const Incoming down = c.open(s.forward_audio(99, up->second), 3000);
  ASSERT_TRUE(std::holds_alternative<AudioIn>(down));
  const AudioIn& a = std::get<AudioIn>(down);
  EXPECT_EQ(a.source, 99u);
  EXPECT_EQ(a.header.sequence, 65535);
  EXPECT_EQ(a.header.level, 42);
  EXPECT_TRUE(a.header.flags & AUDIO_SPEAKING);
  EXPECT_EQ(copy(a.opus), kOpus);
}

TEST_F(Wire, TheTokenNeverAppearsOnTheWire) {
  const Token token = token_of(1);
  ClientSession fresh(token);
  Pair p(1);
  std::vector<Datagram> sent = {copy(fresh.poll(0)), copy(p.client.make_keepalive(6000)),
                                copy(p.client.seal_audio(Datagram(600, 0), 1, 1, false, 127))};
  for (const Datagram& d : sent) {
    ASSERT_FALSE(d.empty());
    for (std::size_t len = 4; len <= TOKEN_BYTES; len += 4)  // no 4-byte run of the token either
      for (std::size_t at = 0; at + len <= TOKEN_BYTES; at += 4)
        EXPECT_EQ(std::search(d.begin(), d.end(), token.begin() + at, token.begin() + at + len), d.end());
  }
  // Distinct tokens name distinct sessions.
  EXPECT_NE(derive_session_keys(token_of(1)).session_id, derive_session_keys(token_of(2)).session_id);
}

TEST_F(Wire, EveryFlippedBitAndEveryTruncationIsRefused) {
  Pair p;
  const Datagram up = copy(p.client.seal_audio(kOpus, 1, 960, true, 20));
  const Datagram down = p.server.forward_audio(3, Datagram{0, 1, 0, 0, 3, 192, 1, 20, 0xfc});
  for (std::size_t bit = 0; bit < up.size() * 8; ++bit) {
    Datagram d = up;
    d[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(p.server.open(d)) << "server accepted bit " << bit;
  }
  for (std::size_t bit = 0; bit < down.size() * 8; ++bit) {
    Datagram d = down;
    d[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(std::holds_alternative<AudioIn>(p.client.open(d, 1))) << "client accepted bit " << bit;
  }
  for (std::size_t len = 0; len < down.size(); ++len)
    EXPECT_FALSE(std::holds_alternative<AudioIn>(p.client.open(Bytes(down.data(), len), 1))) << len;
  // The untouched packets still pass: nothing above consumed their counters.
  EXPECT_TRUE(p.server.open(up));
  EXPECT_TRUE(std::holds_alternative<AudioIn>(p.client.open(down, 1)));
  EXPECT_GT(p.client.stats().dropped_not_authentic, 0u);
  EXPECT_GT(p.client.stats().dropped_foreign, 0u);  // flips inside the connection id
}

TEST_F(Wire, ReplaysAreRefusedAndReorderingWithinTheWindowIsNot) {
  Pair p;
  std::vector<Datagram> down;
  for (int i = 0; i < 5; ++i) down.push_back(p.server.forward_audio(3, Datagram(8 + 2, 0)));
  for (int i : {0, 3, 1, 4, 2}) EXPECT_TRUE(std::holds_alternative<AudioIn>(p.client.open(down[i], 1))) << i;
  for (int i = 0; i < 5; ++i) {
    const Incoming again = p.client.open(down[i], 1);
    ASSERT_TRUE(std::holds_alternative<Dropped>(again));
    EXPECT_EQ(std::get<Dropped>(again).reason, DropReason::replayed);
  }
  EXPECT_EQ(p.client.stats().dropped_replayed, 5u);

  // Far older than the window: refused even though never seen.
  const Datagram old = p.server.forward_audio(3, Datagram(10, 0));
  p.server.counter += ReplayWindow::WINDOW + 10;
  EXPECT_TRUE(std::holds_alternative<AudioIn>(p.client.open(p.server.forward_audio(3, Datagram(10, 0)), 1)));
  EXPECT_EQ(std::get<Dropped>(p.client.open(old, 1)).reason, DropReason::replayed);

  // And the server side refuses a client packet sent twice.
  const Datagram up = copy(p.client.seal_audio(kOpus, 1, 1, true, 1));
  EXPECT_TRUE(p.server.open(up));
  EXPECT_FALSE(p.server.open(up));
}

TEST_F(Wire, ReplayWindowEdges) {
  ReplayWindow w;
  EXPECT_TRUE(w.accept(0));
  EXPECT_FALSE(w.accept(0));
  EXPECT_TRUE(w.accept(ReplayWindow::WINDOW));
  EXPECT_FALSE(w.may_accept(0));  // exactly WINDOW below the highest
  EXPECT_TRUE(w.accept(1));       // WINDOW - 1 below: still tracked
  EXPECT_FALSE(w.accept(1));
  // A jump far ahead forgets everything behind the new window, without false refusals.
  EXPECT_TRUE(w.accept(1'000'000));
  for (std::uint64_t c = 1'000'000 - ReplayWindow::WINDOW + 1; c < 1'000'000; c += 97) EXPECT_TRUE(w.accept(c)) << c;
  EXPECT_FALSE(w.accept(1'000'000 - ReplayWindow::WINDOW));
  // Sliding one word at a time keeps what is inside the window.
  ReplayWindow s;
  for (std::uint64_t c = 0; c < 5000; ++c) ASSERT_TRUE(s.accept(c));
  for (std::uint64_t c = 5000 - ReplayWindow::WINDOW; c < 5000; ++c) ASSERT_FALSE(s.accept(c)) << c;
}

TEST_F(Wire, AnotherSessionsKeysOrTheOtherDirectionOpenNothing) {
  Pair a(1), b(2);
  // b's packet, re-addressed to a's connection: the keys differ.
  Datagram d = copy(b.client.seal_audio(kOpus, 1, 1, true, 1));
  put_u32(d.data() + 2, a.server.connection_id);
  EXPECT_FALSE(a.server.open(d));

  // Direction and sender are part of the nonce: under one key, a packet sealed in one
  // direction (or by one sender) does not open in the other.
  Key k;
  random_bytes(k.bytes);
  const DataHeader h{static_cast<std::uint8_t>(PacketType::audio), 5, 9};
  Datagram sealed(MAX_DATAGRAM), body(MAX_DATAGRAM);
  sealed.resize(seal_data(sealed, h, kOpus, k, Direction::client_to_server));
  EXPECT_GE(open_data(sealed, h, k, Direction::client_to_server, body), 0);
  EXPECT_LT(open_data(sealed, h, k, Direction::server_to_client, body), 0);
  std::set<Nonce> nonces;
  for (auto dir : {Direction::client_to_server, Direction::server_to_client})
    for (std::uint32_t sender : {0u, 1u, 0x01000000u})
      for (std::uint64_t counter : {0ull, 1ull, 0x0100000000000000ull}) nonces.insert(data_nonce(dir, sender, counter));
  EXPECT_EQ(nonces.size(), 18u);

  // A WELCOME made for another session is not authentic; one for an older HELLO is foreign.
  ClientSession c(token_of(3));
  MiniServer other(token_of(4)), right(token_of(3));
  const Datagram hello = copy(c.poll(0));
  EXPECT_EQ(std::get<Dropped>(c.open(other.welcome(hello, false), 1)).reason, DropReason::not_authentic);
  const Datagram old_welcome = right.welcome(hello);
  c.restart(2);
  EXPECT_EQ(std::get<Dropped>(c.open(old_welcome, 3)).reason, DropReason::foreign);
  EXPECT_EQ(c.state(), SessionState::handshaking);
}

TEST_F(Wire, HelloRetriesBackOffAndARejectCountsOnlyForTheOutstandingHello) {
  ClientOptions o;
  o.hello_retry_ms = 100;
  o.hello_retry_max_ms = 400;
  ClientSession c(token_of(5), o);
  std::vector<std::uint64_t> sent_at;
  Random first{};
  for (std::uint64_t t = 0; t <= 2'000'000; t += 10'000) {
    const Bytes d = c.poll(t);
    if (d.empty()) continue;
    HelloHeader h;
    ASSERT_TRUE(read_hello_header(d, h));
    if (sent_at.empty()) first = h.client_random;
    EXPECT_EQ(h.client_random, first) << "retries repeat the same HELLO";
    sent_at.push_back(t);
  }
  EXPECT_EQ(sent_at, (std::vector<std::uint64_t>{0, 100'000, 300'000, 700'000, 1'100'000, 1'500'000, 1'900'000}));

  Datagram reject(REJECT_BYTES);
  Random wrong = first;
  wrong[0] ^= 1;
  write_reject(reject, wrong, RejectReason::unknown_session);
  EXPECT_EQ(std::get<Dropped>(c.open(reject, 1)).reason, DropReason::foreign);
  write_reject(reject, first, RejectReason::unknown_session);
  EXPECT_EQ(std::get<RejectedIn>(c.open(reject, 1)).reason, RejectReason::unknown_session);
}

TEST_F(Wire, RosterSnapshotsInPartsOutOfOrderAndStaleOnesIgnored) {
  Pair p;
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) ids.push_back("00000000-0000-4000-8000-0000000000" + std::to_string(10 + i));
  std::vector<RosterEntry> entries;
  for (int i = 0; i < 60; ++i) entries.push_back(RosterEntry{static_cast<std::uint32_t>(i + 1), FLAG_CONNECTED, ids[i]});
  entries[4].flags |= FLAG_MUTED;
  std::vector<Datagram> parts;
  const std::size_t n = write_roster(5, entries, MAX_BODY, [&](Bytes body) { parts.push_back(p.server.seal(PacketType::roster, body)); });
  ASSERT_EQ(n, parts.size());
  ASSERT_GE(n, 2u);
  for (const Datagram& d : parts) EXPECT_LE(d.size(), MAX_DATAGRAM);

  // Parts arrive last first; the roster changes only once all are in.
  for (std::size_t i = parts.size(); i-- > 1;) {
    const Incoming in = p.client.open(parts[i], 1);
    ASSERT_TRUE(std::holds_alternative<RosterIn>(in));
    EXPECT_FALSE(std::get<RosterIn>(in).complete);
    EXPECT_TRUE(p.client.roster().empty());
  }
  const Incoming done = p.client.open(parts[0], 1);
  ASSERT_TRUE(std::get<RosterIn>(done).complete);
  EXPECT_EQ(p.client.roster_version(), 5u);
  ASSERT_EQ(p.client.roster().size(), 60u);
  std::set<std::uint32_t> seen;
  for (const Participant& q : p.client.roster()) seen.insert(q.id);
  EXPECT_EQ(seen.size(), 60u);
  const auto muted = std::find_if(p.client.roster().begin(), p.client.roster().end(), [](auto& q) { return q.id == 5; });
  EXPECT_TRUE(muted->muted() && muted->connected() && !muted->deafened());
  EXPECT_EQ(muted->user_id, ids[4]);

  // An older snapshot (delivered late) changes nothing; a newer one replaces it.
  std::vector<Datagram> older;
  write_roster(4, std::vector<RosterEntry>{}, MAX_BODY, [&](Bytes b) { older.push_back(p.server.seal(PacketType::roster, b)); });
  EXPECT_TRUE(std::holds_alternative<Dropped>(p.client.open(older[0], 1)));
  EXPECT_EQ(p.client.roster().size(), 60u);
  std::vector<Datagram> newer;
  write_roster(6, std::vector<RosterEntry>{entries[0]}, MAX_BODY,
               [&](Bytes b) { newer.push_back(p.server.seal(PacketType::roster, b)); });
  EXPECT_TRUE(std::get<RosterIn>(p.client.open(newer[0], 1)).complete);
  ASSERT_EQ(p.client.roster().size(), 1u);

  // A body whose entries overrun it is refused without touching the roster.
  Datagram bad(ROSTER_HEAD_BYTES + 6);
  put_u32(bad.data(), 9);
  bad[5] = 1;
  bad[6] = 1;
  bad[ROSTER_HEAD_BYTES + 5] = 40;  // claims 40 bytes of user id that are not there
  EXPECT_EQ(std::get<Dropped>(p.client.open(p.server.seal(PacketType::roster, bad), 1)).reason, DropReason::malformed);
  EXPECT_EQ(p.client.roster().size(), 1u);
}

TEST_F(Wire, PongsGiveRoundTripAndLossBothWays) {
  Pair p;
  auto pong_for = [&](const Datagram& keepalive, std::uint32_t server_received, std::uint32_t server_sent) {
    const auto ka = p.server.open(keepalive);
    EXPECT_TRUE(ka);
    KeepaliveBody k;
    EXPECT_TRUE(read_keepalive(ka->second, k));
    Datagram body(PONG_BODY_BYTES);
    write_pong(body.data(), PongBody{k.ping_id, k.client_time_us, server_received, server_sent, 0});
    return p.server.seal(PacketType::pong, body);
  };
  // First interval: the base. The client has sent 1 packet (this keepalive), received the welcome... none counted.
  const Datagram k1 = copy(p.client.make_keepalive(10'000));
  EXPECT_EQ(std::get<PongIn>(p.client.open(pong_for(k1, 1, 1), 10'000 + 1500)).rtt_us, 1500u);
  // Second interval: the client sends 9 audio + 1 keepalive (10), the server got 8 of them;
  // the server sent 10 (9 audio lost 5 on the way, plus the pong).
  for (int i = 0; i < 9; ++i) p.client.seal_audio(kOpus, static_cast<std::uint16_t>(i), 0, true, 1);
  for (int i = 0; i < 4; ++i) p.client.open(p.server.forward_audio(2, Datagram(8, 0)), 20'000);
  p.server.counter += 5;  // five that never arrive
  const Datagram k2 = copy(p.client.make_keepalive(30'000));
  EXPECT_EQ(std::get<PongIn>(p.client.open(pong_for(k2, 1 + 8, 1 + 10), 32'000)).rtt_us, 2000u);
  EXPECT_NEAR(p.client.stats().uplink_loss, 0.2f, 1e-6);    // 2 of 10
  EXPECT_NEAR(p.client.stats().downlink_loss, 0.5f, 1e-6);  // 5 of 10
  EXPECT_EQ(p.client.stats().rtt_us, 2000u);
}

TEST_F(Wire, CloseEndsTheSessionAndNothingIsSentAfterIt) {
  Pair p;
  const std::uint8_t reason = static_cast<std::uint8_t>(CloseReason::expired);
  const Incoming in = p.client.open(p.server.seal(PacketType::close, Bytes(&reason, 1)), 1);
  ASSERT_TRUE(std::holds_alternative<ClosedIn>(in));
  EXPECT_EQ(std::get<ClosedIn>(in).reason, CloseReason::expired);
  EXPECT_EQ(p.client.state(), SessionState::closed);
  EXPECT_TRUE(p.client.poll(1'000'000'000).empty());
  EXPECT_TRUE(p.client.seal_audio(kOpus, 1, 1, true, 1).empty());
  EXPECT_TRUE(p.client.make_keepalive(1).empty());
  EXPECT_TRUE(p.client.restart(1).empty());
}

// ---- screen sharing -----------------------------------------------------------------------

namespace {

// A frame of `size` bytes whose content tells its number and position apart.
Datagram frame_bytes(std::uint32_t frame, std::size_t size) {
  Datagram f(size);
  for (std::size_t i = 0; i < size; ++i) f[i] = static_cast<std::uint8_t>(frame * 13 + i * 7);
  return f;
}

struct Fragment {
  VideoHeader header;
  Datagram data;
};

std::vector<Fragment> fragments_of(std::uint32_t frame, std::size_t size, bool key) {
  const Datagram bytes = frame_bytes(frame, size);
  const FragmentPlan plan = plan_fragments(size);
  std::vector<Fragment> out;
  for (std::uint16_t i = 0; i < plan.count; ++i) {
    VideoHeader h{static_cast<std::uint8_t>(key ? VIDEO_KEYFRAME : 0), CODEC_VP8, frame, frame * 3000, i, plan.count};
    out.push_back({h, Datagram(bytes.begin() + static_cast<long>(plan.offset(i)),
                               bytes.begin() + static_cast<long>(plan.offset(i) + plan.length(i)))});
  }
  return out;
}

}  // namespace

TEST_F(Wire, AFrameTravelsInFragmentsThroughTheServerAndComesOutWhole) {
  Pair sharer(1), viewer(2);
  // Sharing is a state flag like mute: it travels at once in a KEEPALIVE.
  const auto ka = sharer.server.open(copy(sharer.client.set_sharing(true, 5000)));
  ASSERT_TRUE(ka);
  KeepaliveBody k;
  ASSERT_TRUE(read_keepalive(ka->second, k));
  EXPECT_EQ(k.flags, FLAG_SHARING);

  FrameAssembler assembler;
  std::vector<Datagram> got;
  const std::size_t size = 3 * MAX_VIDEO_FRAGMENT_BYTES + 100;  // four fragments
  for (const Fragment& f : fragments_of(1, size, true)) {
    const Datagram up = copy(sharer.client.seal_video(f.header, f.data));
    ASSERT_LE(up.size(), MAX_DATAGRAM);
    const auto opened = sharer.server.open(up);
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->first, static_cast<std::uint8_t>(PacketType::video_fragment));
    // The server puts the sharer's id in front, as for audio; the largest fragment still fits.
    Datagram body(SOURCE_ID_BYTES);
    put_u32(body.data(), 42);
    body.insert(body.end(), opened->second.begin(), opened->second.end());
    const Datagram down = viewer.server.seal(PacketType::video_fragment, body);
    ASSERT_FALSE(down.empty());
    const Incoming in = viewer.client.open(down, 6000);
    ASSERT_TRUE(std::holds_alternative<VideoIn>(in));
    const VideoIn& v = std::get<VideoIn>(in);
    EXPECT_EQ(v.source, 42u);
    assembler.add(v.header, v.data, 6000, [&](const AssembledFrame& fr) {
      EXPECT_TRUE(fr.keyframe);
      EXPECT_EQ(fr.timestamp, 3000u);
      got.push_back(copy(fr.data));
    });
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], frame_bytes(1, size));

  EXPECT_TRUE(sharer.client.seal_video(VideoHeader{}, Datagram(MAX_VIDEO_FRAGMENT_BYTES + 1)).empty());
  // Subscribing, asking for a keyframe and reporting are sealed data packets with their fields.
  const auto sub = viewer.server.open(copy(viewer.client.make_subscribe(42, true)));
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->first, static_cast<std::uint8_t>(PacketType::video_subscribe));
  EXPECT_EQ(get_u32(sub->second.data()), 42u);
  const auto unsub = viewer.server.open(copy(viewer.client.make_subscribe(42, false)));
  EXPECT_EQ(unsub->first, static_cast<std::uint8_t>(PacketType::video_unsubscribe));
  const auto kf = viewer.server.open(copy(viewer.client.make_keyframe_request(42)));
  EXPECT_EQ(kf->first, static_cast<std::uint8_t>(PacketType::keyframe_request));
  const auto rep = viewer.server.open(copy(viewer.client.make_video_report()));
  VideoReportBody r;
  ASSERT_TRUE(read_video_report(rep->second, r));
  EXPECT_EQ(r.received, 4u);             // the four fragments
  EXPECT_EQ(r.highest_counter, 3u);      // the server's counters 0 to 3
  EXPECT_TRUE(std::holds_alternative<KeyframeRequestIn>(
      sharer.client.open(sharer.server.seal(PacketType::keyframe_request, Datagram{0, 0, 0, 1}), 7000)));
  // The size a viewer shows a share at, and the largest one its sharer is told.
  const auto shown = viewer.server.open(copy(viewer.client.make_video_size(42, VideoSize{554, 309})));
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->first, static_cast<std::uint8_t>(PacketType::video_size));
  VideoSize shown_size;
  ASSERT_TRUE(read_video_size(Bytes(shown->second).subspan(SOURCE_ID_BYTES), shown_size));
  EXPECT_EQ(get_u32(shown->second.data()), 42u);
  EXPECT_EQ(shown_size, (VideoSize{554, 309}));
  const auto told = sharer.client.open(sharer.server.seal(PacketType::video_size, Datagram{0x05, 0x00, 0x02, 0xd0}), 7000);
  ASSERT_TRUE(std::holds_alternative<VideoSizeIn>(told));
  EXPECT_EQ(std::get<VideoSizeIn>(told).size, (VideoSize{1280, 720}));
  EXPECT_TRUE(std::holds_alternative<Dropped>(sharer.client.open(sharer.server.seal(PacketType::video_size, Datagram{5, 0}), 7000)));
}

TEST_F(Wire, FragmentPlansCoverTheFrameInNearlyEqualParts) {
  for (std::size_t size : {std::size_t{1}, MAX_VIDEO_FRAGMENT_BYTES, MAX_VIDEO_FRAGMENT_BYTES + 1, std::size_t{100000},
                           std::size_t{MAX_VIDEO_FRAGMENTS} * MAX_VIDEO_FRAGMENT_BYTES}) {
    const FragmentPlan p = plan_fragments(size);
    ASSERT_GT(p.count, 0) << size;
    std::size_t total = 0;
    for (std::size_t i = 0; i < p.count; ++i) {
      EXPECT_EQ(p.offset(i), total);
      EXPECT_LE(p.length(i), MAX_VIDEO_FRAGMENT_BYTES);
      EXPECT_GE(p.length(i) + 1, p.length(0));
      total += p.length(i);
    }
    EXPECT_EQ(total, size);
  }
  EXPECT_EQ(plan_fragments(0).count, 0);
  EXPECT_EQ(plan_fragments(std::size_t{MAX_VIDEO_FRAGMENTS} * MAX_VIDEO_FRAGMENT_BYTES + 1).count, 0);
}

// Which frames a viewer hands to its decoder when fragments go missing or come out of order.
TEST_F(Wire, TheAssemblerHandsOnOnlyDecodableFramesAndAsksForAKeyframeAfterALoss) {
  struct Case {
    const char* what;
    std::vector<std::tuple<std::uint32_t, bool, int>> sent;  // frame, keyframe, fragment left out (-1: none)
    std::vector<std::uint32_t> handed_on;
    bool needs_keyframe;
  };
  const std::vector<Case> cases = {
      {"deltas before the first keyframe are skipped", {{1, false, -1}, {2, true, -1}, {3, false, -1}}, {2, 3}, false},
      {"a lost fragment stops the deltas after it", {{1, true, -1}, {2, false, 1}, {3, false, -1}, {4, false, -1}}, {1}, true},
      {"the next keyframe restarts the stream", {{1, true, -1}, {2, false, 0}, {3, false, -1}, {4, true, -1}, {5, false, -1}},
       {1, 4, 5}, false},
      {"a wholly lost frame is noticed by the next", {{1, true, -1}, {3, false, -1}}, {1}, true},
      {"frames numbers wrap", {{0xffffffff, true, -1}, {0, false, -1}, {1, false, -1}}, {0xffffffff, 0, 1}, false},
  };
  for (const Case& c : cases) {
    FrameAssembler a;
    std::vector<std::uint32_t> out;
    for (auto [frame, key, missing] : c.sent)
      for (const Fragment& f : fragments_of(frame, 3000, key))
        if (f.header.index != missing)
          a.add(f.header, f.data, 0, [&](const AssembledFrame& fr) {
            EXPECT_EQ(copy(fr.data), frame_bytes(fr.frame, 3000)) << c.what;
            out.push_back(fr.frame);
          });
    EXPECT_EQ(out, c.handed_on) << c.what;
    EXPECT_EQ(a.needs_keyframe(), c.needs_keyframe) << c.what;
  }
}

TEST_F(Wire, TheAssemblerWaitsForAFrameCompletedOutOfOrderAndGivesUpOnAStaleOne) {
  FrameAssembler a;
  std::vector<std::uint32_t> out;
  auto emit = [&](const AssembledFrame& fr) { out.push_back(fr.frame); };
  for (const Fragment& f : fragments_of(1, 100, true)) a.add(f.header, f.data, 0, emit);
  // Frame 2's last fragment comes after frame 3 began: nothing is lost.
  auto two = fragments_of(2, 3000, false), three = fragments_of(3, 3000, false);
  a.add(two[0].header, two[0].data, 0, emit);
  a.add(three[0].header, three[0].data, 0, emit);
  a.add(two[1].header, two[1].data, 0, emit);
  a.add(two[2].header, two[2].data, 0, emit);
  a.add(three[1].header, three[1].data, 0, emit);
  a.add(three[2].header, three[2].data, 0, emit);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_FALSE(a.needs_keyframe());
  // Frame 4 stops half-way and nothing follows: after its time it counts as lost.
  auto four = fragments_of(4, 3000, false);
  a.add(four[0].header, four[0].data, 1000, emit);
  a.expire(50'000, 100'000);
  EXPECT_FALSE(a.needs_keyframe());
  a.expire(101'000, 100'000);
  EXPECT_TRUE(a.needs_keyframe());
  EXPECT_EQ(a.stats().lost, 1u);
}
