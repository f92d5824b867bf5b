#pragma once
// The voice server over real UDP on loopback, in process, with test clients of the wire library
// as participants: the fixture the voice server's test programs share.
#include <glib.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "voice/test_client.hpp"
#include "voice_server.hpp"

namespace juvb::voice_testing {

namespace w = juv::wire;
using juv::wire::testing::TestClient;

inline constexpr int kWaitMs = 5000;  // generous: the machine may be loaded
inline std::vector<std::uint8_t> bytes(w::Bytes b) { return {b.begin(), b.end()}; }
inline const std::vector<std::uint8_t> kOpus = {0xfc, 0xff, 0xfe, 1, 2, 3};

class VoiceServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }

  void start(VoiceServerOptions o = {}) {
    o.tick_ms = 10;
    std::string err;
    server = VoiceServer::start(o, &err);
    ASSERT_TRUE(server) << err;
    server->on_ended = [this](const VoiceSessionEnded& e) { ended.push_back(e); };
  }

  struct Joined {
    std::uint64_t handle;
    std::unique_ptr<TestClient> client;
  };
  Joined join(const std::string& user, const std::string& room, std::uint64_t lifetime_ms = 3600'000,
              bool connect = true) {
    VoiceServer::Token token;
    randombytes_buf(token.data(), token.size());
    Joined j{server->add_session(token, user, room, lifetime_ms),
             std::make_unique<TestClient>("127.0.0.1", static_cast<std::uint16_t>(server->port()), token)};
    if (connect) {
      EXPECT_TRUE(j.client->handshake(kWaitMs)) << user;
    }
    return j;
  }

  // Waits until the server's counters satisfy `done` (the main context runs meanwhile).
  bool until(const std::function<bool(const VoiceServerStats&)>& done, int timeout_ms = kWaitMs) {
    const gint64 end = g_get_monotonic_time() + timeout_ms * 1000LL;
    while (g_get_monotonic_time() < end) {
      while (g_main_context_iteration(nullptr, FALSE)) {}
      if (done(server->stats())) return true;
      g_usleep(2000);
    }
    return false;
  }
  // Waits until `counter` has grown past `from`.
  bool until_count(std::uint64_t VoiceServerStats::* counter, std::uint64_t from) {
    return until([=](const VoiceServerStats& s) { return s.*counter > from; });
  }
  // Everyone's roster holds exactly `count` participants, all connected.
  static void wait_roster(std::initializer_list<TestClient*> clients, std::size_t count) {
    for (TestClient* c : clients) {
      auto done = [&] {
        const auto& r = c->session().roster();
        return r.size() == count && std::all_of(r.begin(), r.end(), [](const auto& p) { return p.connected(); });
      };
      EXPECT_TRUE(done() || c->wait_until([&](const w::Incoming&) { return done(); }, kWaitMs));
    }
  }

  std::unique_ptr<VoiceServer> server;
  std::vector<VoiceSessionEnded> ended;
};


}  // namespace juvb::voice_testing
