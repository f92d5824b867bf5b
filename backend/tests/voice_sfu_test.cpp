/*
 * Tests the SFU side: `sfu_datagram_accepted` passes a datagram only when its first sixteen bytes
 * equal a live token, and `Sfu` runs that filter on a UDP socket whose token set `add_token` and
 * `remove_token` change, counting accepted and dropped datagrams. The last test checks the signed
 * LiveKit participant token.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "jwt.hpp"
#include "sfu.hpp"
#include "voice.hpp"

using namespace juvb;

TEST(SfuFilter, AcceptsOnlyLiveTokensInTheFirstSixteenBytes) {
  const std::string token("0123456789abcdef", 16);
  const std::unordered_set<std::string> live{token};
  EXPECT_TRUE(sfu_datagram_accepted(live, token));
  EXPECT_TRUE(sfu_datagram_accepted(live, token + "media follows"));
  // Fifteen bytes is too short, and a leading "x" moves the token off byte zero, so both are
  // refused.
  EXPECT_FALSE(sfu_datagram_accepted(live, token.substr(0, 15)));
  EXPECT_FALSE(sfu_datagram_accepted(live, "x" + token));
  EXPECT_FALSE(sfu_datagram_accepted(live, std::string(16, '\0')));
  EXPECT_FALSE(sfu_datagram_accepted({}, token));
  EXPECT_FALSE(sfu_datagram_accepted(live, ""));
}

TEST(SfuSocket, CountsAcceptedAndDroppedDatagrams) {
  std::string err;
  auto sfu = Sfu::start("127.0.0.1", 0, &err);
  ASSERT_TRUE(sfu) << err;
  ASSERT_GT(sfu->port(), 0);
  const std::string token("ABCDEFGHIJKLMNOP", 16);
  sfu->add_token(token);

  GSocket* client = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr);
  GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* to = g_inet_socket_address_new(lo, static_cast<guint16>(sfu->port()));
  auto send = [&](const std::string& d) { g_socket_send_to(client, to, d.data(), d.size(), nullptr, nullptr); };
  // The socket's datagrams are handled only while the default main context is iterated, so this
  // spins until accepted plus dropped reaches `total` or two seconds pass.
  auto pump_until = [&](uint64_t total) {
    const gint64 end = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
    while (sfu->stats().accepted + sfu->stats().dropped < total && g_get_monotonic_time() < end)
      g_main_context_iteration(nullptr, FALSE);
  };
  send(token + "frame");
  send("short");
  send(std::string(16, 'z'));
  // Worked count: token plus "frame" is accepted; "short" (five bytes) and sixteen 'z' bytes are
  // not live tokens, giving 1 accepted, 2 dropped.
  pump_until(3);
  EXPECT_EQ(sfu->stats().accepted, 1u);
  EXPECT_EQ(sfu->stats().dropped, 2u);

  // A token that has been withdrawn (leave, or a newer join) no longer gets through.
  sfu->remove_token(token);
  send(token + "late");
  pump_until(4);
  EXPECT_EQ(sfu->stats().accepted, 1u);
  EXPECT_EQ(sfu->stats().dropped, 3u);

  g_object_unref(to);
  g_object_unref(lo);
  g_object_unref(client);
}

TEST(SfuSocket, ReportsABindFailure) {
  std::string err;
  EXPECT_FALSE(Sfu::start("not-an-address", 0, &err));
  EXPECT_FALSE(err.empty());
  // Port 0 lets the system choose one; binding that same port again must fail.
  auto first = Sfu::start("127.0.0.1", 0, &err);
  ASSERT_TRUE(first);
  EXPECT_FALSE(Sfu::start("127.0.0.1", first->port(), &err));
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
  // Expiry is the issue time 1000 plus the lifetime 600.
  EXPECT_EQ((*claims)["exp"], 1600);
  EXPECT_EQ((*claims)["video"]["room"], "room-9");
  EXPECT_EQ((*claims)["video"]["roomJoin"], true);
}
