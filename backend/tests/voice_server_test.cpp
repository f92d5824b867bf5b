// The voice server over real UDP on loopback, driven by test clients of the wire library:
// forwarding within a room only, every kind of packet it must drop (and count), NAT rebinding,
// silence and token expiry, the rate limit; and the LiveKit participant token.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <memory>
#include <thread>

#include "jwt.hpp"
#include "voice.hpp"
#include "voice_server_fixture.hpp"

using namespace juvb;
using namespace juvb::voice_testing;

TEST_F(VoiceServerTest, ForwardsToEveryOtherParticipantOfTheRoomAndToNoOneElse) {
  start();
  auto a1 = join("ava", "room-a"), a2 = join("ben", "room-a"), a3 = join("chloe", "room-a"), b1 = join("dmitri", "room-b");
  wait_roster({a1.client.get(), a2.client.get(), a3.client.get()}, 3);
  wait_roster({b1.client.get()}, 1);
  for (const auto& p : a2.client->session().roster()) EXPECT_TRUE(p.connected()) << p.user_id;

  a1.client->send_audio(kOpus, true, 33);
  for (TestClient* rx : {a2.client.get(), a3.client.get()}) {
    auto got = rx->wait_audio(kWaitMs);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->source, a1.client->session().participant_id());
    EXPECT_EQ(got->opus, kOpus);
    EXPECT_EQ(got->header.level, 33);
    EXPECT_EQ(got->header.flags, w::AUDIO_SPEAKING);
    EXPECT_EQ(got->header.sequence, 0);
  }
  b1.client->send_audio(kOpus);
  ASSERT_TRUE(until([](const VoiceServerStats& s) { return s.forwarded >= 2; }));
  EXPECT_TRUE(a1.client->drain(100).empty()) << "no echo to the speaker";
  EXPECT_TRUE(b1.client->drain(100).empty()) << "room b hears nothing of room a";
  for (TestClient* rx : {a1.client.get(), a2.client.get(), a3.client.get()})
    EXPECT_TRUE(rx->drain(50).empty()) << "room a hears nothing of room b";
  EXPECT_EQ(server->stats().forwarded, 2u);

  // Mute and deafen reach everyone's roster; a deafened participant is sent no audio.
  a2.client->send_state(true, false);
  a3.client->send_state(true, true);
  auto flags_of = [](TestClient& c, std::uint32_t id) {
    for (const auto& p : c.session().roster())
      if (p.id == id) return p.flags & (w::FLAG_MUTED | w::FLAG_DEAFENED);
    return -1;
  };
  const std::uint32_t id2 = a2.client->session().participant_id(), id3 = a3.client->session().participant_id();
  EXPECT_TRUE(a1.client->wait_until(
      [&](const w::Incoming&) {
        return flags_of(*a1.client, id2) == w::FLAG_MUTED && flags_of(*a1.client, id3) == (w::FLAG_MUTED | w::FLAG_DEAFENED);
      },
      kWaitMs));
  a1.client->send_audio(kOpus);
  EXPECT_TRUE(a2.client->wait_audio(kWaitMs));
  ASSERT_TRUE(until([](const VoiceServerStats& s) { return s.forwarded >= 3; }));
  EXPECT_TRUE(a3.client->drain(100).empty());
}

TEST_F(VoiceServerTest, DropsAndCountsForgedReplayedForeignAndMalformedPackets) {
  start();
  auto a1 = join("ava", "room-a"), a2 = join("ben", "room-a"), b1 = join("dmitri", "room-b");
  wait_roster({a1.client.get(), a2.client.get()}, 2);
  a1.client->auto_poll = a2.client->auto_poll = b1.client->auto_poll = false;

  const auto original = a1.client->send_audio(kOpus);
  ASSERT_TRUE(a2.client->wait_audio(kWaitMs));

  // Sealed, not sent: a1's next packet, and one of b1 (room b) re-addressed to a1's connection.
  const auto intact = bytes(a1.client->session().seal_audio(kOpus, 1, 960, true, 20));
  auto flipped = intact;
  flipped[flipped.size() / 2] ^= 0x10;
  for (int i = 0; i < 8; ++i) b1.client->session().seal_audio(kOpus, 0, 0, true, 20);  // a counter new to a1's connection
  auto from_room_b = bytes(b1.client->session().seal_audio(kOpus, 0, 0, true, 20));
  w::put_u32(from_room_b.data() + 2, a1.client->session().connection_id());
  auto video = original;
  video[1] = 0x36;  // reserved for later video types
  auto unknown = original;
  w::put_u32(unknown.data() + 2, a1.client->session().connection_id() ^ 0x5a5a5a5a);

  struct Case {
    const char* what;
    std::vector<std::uint8_t> datagram;
    std::uint64_t VoiceServerStats::* counter;
  };
  const Case cases[] = {
      {"one flipped bit", flipped, &VoiceServerStats::dropped_not_authentic},
      {"a replay", original, &VoiceServerStats::dropped_replayed},
      {"another room's session under this connection id", from_room_b, &VoiceServerStats::dropped_not_authentic},
      {"an unknown connection", unknown, &VoiceServerStats::dropped_unknown_connection},
      {"a reserved video type", video, &VoiceServerStats::dropped_unsupported},
      {"a truncated packet", std::vector<std::uint8_t>(original.begin(), original.begin() + 20), &VoiceServerStats::dropped_malformed},
      {"another version", std::vector<std::uint8_t>{2, 0x10, 0, 0}, &VoiceServerStats::dropped_malformed},
  };
  for (const Case& c : cases) {
    const VoiceServerStats before = server->stats();
    a1.client->send(c.datagram);
    ASSERT_TRUE(until_count(c.counter, before.*c.counter)) << c.what;
    const VoiceServerStats after = server->stats();
    EXPECT_EQ(after.*c.counter, before.*c.counter + 1) << c.what;
    EXPECT_EQ(after.dropped(), before.dropped() + 1) << c.what;
    EXPECT_EQ(after.forwarded, before.forwarded) << c.what;
  }
  EXPECT_TRUE(a2.client->drain(100).empty());
  // The packet whose copy was corrupted still gets through: the forgery used up nothing.
  a1.client->send(intact);
  EXPECT_TRUE(a2.client->wait_audio(kWaitMs));
}

TEST_F(VoiceServerTest, NothingPassesAfterLeaveOrTokenExpiry) {
  start();
  auto a1 = join("ava", "room-a"), a2 = join("ben", "room-a"), a3 = join("chloe", "room-a", 1000);
  a1.client->auto_poll = a3.client->auto_poll = false;
  // Sealed while a3's session lives, sent after it expired.
  const auto a3_late = bytes(a3.client->session().seal_audio(kOpus, 0, 0, true, 20));
  ASSERT_FALSE(a3_late.empty());

  server->end_session(a1.handle, w::CloseReason::left);
  a1.client->send_audio(kOpus);  // sent after the leave returned
  EXPECT_TRUE(a1.client->wait_until(
      [](const w::Incoming& in) {
        auto* c = std::get_if<w::ClosedIn>(&in);
        return c && c->reason == w::CloseReason::left;
      },
      kWaitMs));
  ASSERT_TRUE(until_count(&VoiceServerStats::dropped_closed, 0));
  EXPECT_EQ(server->stats().dropped_closed, 1u);

  // a3's token lifetime runs out: CLOSE expired, reported to the owner, later packets dropped.
  EXPECT_TRUE(a3.client->wait_until(
      [](const w::Incoming& in) {
        auto* c = std::get_if<w::ClosedIn>(&in);
        return c && c->reason == w::CloseReason::expired;
      },
      kWaitMs));
  ASSERT_TRUE(until([&](const VoiceServerStats&) { return !ended.empty(); }));
  EXPECT_EQ(ended[0].handle, a3.handle);
  EXPECT_EQ(ended[0].user_id, "chloe");
  EXPECT_EQ(ended[0].room_id, "room-a");
  EXPECT_EQ(ended[0].reason, w::CloseReason::expired);
  a3.client->send(a3_late);
  ASSERT_TRUE(until_count(&VoiceServerStats::dropped_closed, 1));
  EXPECT_EQ(server->stats().dropped_closed, 2u);
  EXPECT_TRUE(a2.client->drain(100).empty());
  EXPECT_EQ(server->stats().forwarded, 0u);
  EXPECT_EQ(server->stats().sessions, 1u);
  wait_roster({a2.client.get()}, 1);
}

TEST_F(VoiceServerTest, AClientWhoseSourcePortChangesKeepsItsAudioAfterOneAuthenticPacket) {
  start();
  auto a1 = join("ava", "room-a"), a2 = join("ben", "room-a");
  wait_roster({a1.client.get(), a2.client.get()}, 2);
  const auto old_port = a1.client->local_port();

  // An attacker replays a1's packet from elsewhere: refused, and it moves nothing.
  const auto sent = a1.client->send_audio(kOpus);
  ASSERT_TRUE(a2.client->wait_audio(kWaitMs));
  {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(server->port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, sent.data(), sent.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ASSERT_TRUE(until_count(&VoiceServerStats::dropped_replayed, 0));
    EXPECT_EQ(server->stats().dropped_replayed, 1u);
    close(fd);
  }
  a2.client->send_audio(kOpus);
  EXPECT_TRUE(a1.client->wait_audio(kWaitMs)) << "still reaches the original port";

  a1.client->rebind();
  ASSERT_NE(a1.client->local_port(), old_port);
  a1.client->send_audio(kOpus);  // one authentic packet from the new port
  auto got = a2.client->wait_audio(kWaitMs);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->source, a1.client->session().participant_id());
  a2.client->send_audio(kOpus);
  EXPECT_TRUE(a1.client->wait_audio(kWaitMs)) << "audio follows to the new port";
}

TEST_F(VoiceServerTest, SilenceEndsASessionAsIdleAndKeepalivesPreventIt) {
  VoiceServerOptions o;
  o.idle_timeout_ms = 400;
  o.keepalive_ms = 100;
  start(o);
  auto talker = join("ava", "room-a");                    // keeps sending keep-alives
  auto ghost = join("ben", "room-a", 3600'000, false);    // joined, never connected
  auto silent = join("chloe", "room-a");
  silent.client->auto_poll = false;                       // connected, then says nothing

  // The talker's client runs meanwhile (its keep-alives go out while it receives).
  auto pump = [&](const std::function<bool()>& done, int ms) {
    const gint64 end = g_get_monotonic_time() + ms * 1000LL;
    while (!done() && g_get_monotonic_time() < end) {
      talker.client->drain(10);
      while (g_main_context_iteration(nullptr, FALSE)) {}
    }
    return done();
  };
  ASSERT_TRUE(pump([&] { return ended.size() >= 2; }, kWaitMs));
  std::set<std::string> gone;
  for (const auto& e : ended) {
    EXPECT_EQ(e.reason, w::CloseReason::idle);
    gone.insert(e.user_id);
  }
  EXPECT_EQ(gone, (std::set<std::string>{"ben", "chloe"}));
  EXPECT_TRUE(silent.client->wait_until([](const w::Incoming& in) { return std::holds_alternative<w::ClosedIn>(in); }, kWaitMs));
  // The talker stays, with only itself left in its roster.
  pump([] { return false; }, 600);
  EXPECT_EQ(ended.size(), 2u);
  EXPECT_EQ(talker.client->session().roster().size(), 1u);
  EXPECT_TRUE(talker.client->session().connected());
  EXPECT_EQ(server->stats().sessions, 1u);
}

TEST_F(VoiceServerTest, PacketsOverTheRateLimitAreDroppedAndCounted) {
  VoiceServerOptions o;
  o.rate_pps = 5;
  o.rate_burst = 10;
  start(o);
  auto a1 = join("ava", "room-a"), a2 = join("ben", "room-a");
  wait_roster({a1.client.get(), a2.client.get()}, 2);
  a1.client->auto_poll = false;
  for (int i = 0; i < 60; ++i) a1.client->send_audio(kOpus);
  ASSERT_TRUE(until([](const VoiceServerStats& s) { return s.forwarded + s.dropped_rate_limited >= 60; }));
  const auto s = server->stats();
  EXPECT_GT(s.dropped_rate_limited, 30u);
  EXPECT_EQ(s.forwarded + s.dropped_rate_limited, 60u);
  std::uint64_t heard = 0;
  a2.client->wait_until([&](const w::Incoming& in) { return std::holds_alternative<w::AudioIn>(in) && ++heard == s.forwarded; },
                        kWaitMs);
  EXPECT_TRUE(a2.client->drain(100).empty());
  EXPECT_EQ(heard, s.forwarded);
}

TEST_F(VoiceServerTest, HandshakeSurvivesLostWelcomesAndRefusesReplaysAndUnknownSessions) {
  start();
  auto a1 = join("ava", "room-a"), a2 = join("ben", "room-a");
  wait_roster({a1.client.get(), a2.client.get()}, 2);

  // A HELLO for a token the server never issued gets a REJECT echoing its random.
  VoiceServer::Token stray;
  randombytes_buf(stray.data(), stray.size());
  TestClient nobody("127.0.0.1", static_cast<std::uint16_t>(server->port()), stray);
  EXPECT_FALSE(nobody.handshake(kWaitMs / 5));
  EXPECT_GE(server->stats().dropped_unknown_session, 1u);

  // A new connection of a1 whose first HELLO is sent twice (as when the WELCOME is lost): one
  // connection results, and it takes over with its first packet.
  auto reconnect = [&] {
    a1.client->send(a1.client->session().restart(juv::wire::testing::now_us()));
    const auto hello = a1.client->last_sent();
    a1.client->send(hello);
    EXPECT_TRUE(a1.client->wait_until([](const w::Incoming& in) { return std::holds_alternative<w::Welcomed>(in); }, kWaitMs));
    a1.client->send_audio(kOpus);
    EXPECT_TRUE(a2.client->wait_audio(kWaitMs));
    return hello;
  };
  const auto second_hello = reconnect();
  // Replaying the current connection's HELLO draws the same WELCOME again (which the connected
  // client sets aside) and changes nothing.
  a1.client->send(second_hello);
  EXPECT_TRUE(a1.client->wait_until(
      [](const w::Incoming& in) {
        auto* d = std::get_if<w::Dropped>(&in);
        return d && d->reason == w::DropReason::unexpected;
      },
      kWaitMs));
  a1.client->send_audio(kOpus);
  EXPECT_TRUE(a2.client->wait_audio(kWaitMs)) << "the connection still works";
  EXPECT_EQ(server->stats().dropped_replayed, 0u);
  // Once a newer connection took over, the older HELLO is a replay: refused, nothing changes.
  reconnect();
  a1.client->send(second_hello);
  ASSERT_TRUE(until_count(&VoiceServerStats::dropped_replayed, 0));
  EXPECT_EQ(server->stats().dropped_replayed, 1u);
  a1.client->send_audio(kOpus);
  EXPECT_TRUE(a2.client->wait_audio(kWaitMs));
}

TEST(VoiceServerStart, ReportsABindFailure) {
  std::string err;
  VoiceServerOptions o;
  o.bind_host = "not-an-address";
  EXPECT_FALSE(VoiceServer::start(o, &err));
  EXPECT_FALSE(err.empty());
  o.bind_host = "127.0.0.1";
  auto first = VoiceServer::start(o, &err);
  ASSERT_TRUE(first);
  o.port = first->port();
  EXPECT_FALSE(VoiceServer::start(o, &err));
}

TEST(LiveKitToken, GrantsOneRoomAndVerifiesWithTheSecret) {
  ASSERT_GE(sodium_init(), 0);
  const auto token = livekit_participant_token("key1", "sec1", "user-1", "Ava", "room-9", 1000, 600);
  EXPECT_FALSE(jwt_verify(token, "other", 1000));
  auto claims = jwt_verify(token, "sec1", 1000);
  ASSERT_TRUE(claims);
  EXPECT_EQ((*claims)["iss"], "key1");
  EXPECT_EQ((*claims)["sub"], "user-1");
  EXPECT_EQ((*claims)["name"], "Ava");
  EXPECT_EQ((*claims)["exp"], 1600);
  EXPECT_EQ((*claims)["video"]["room"], "room-9");
  EXPECT_EQ((*claims)["video"]["roomJoin"], true);
}
