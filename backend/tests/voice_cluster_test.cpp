// Voice servers apart from the API nodes: two `juv-backend voice-server` processes on the
// shared store; Ava and Ben join one room's voice and are both handed the server hosting it;
// that server is killed (SIGKILL), both are told on the gateway to join again, do so, and end
// up in the same call on the other server, hearing each other, without ever leaving the room's
// voice in between.
//
// On its own the test starts one API node on a temporary store (with the demo data): a SQLite
// file, or a new PostgreSQL database when JUV_TEST_POSTGRES_URL names a server.
// Within a cluster, it takes the API nodes from the environment and starts its two voice
// servers on their store:
//   JUV_CLUSTER_API_A, JUV_CLUSTER_API_B  base URLs of the nodes serving Ava and Ben
//   JUV_CLUSTER_DB                        the nodes' --db (a file or a PostgreSQL URL)
//   JUV_CLUSTER_SECRET                    the nodes' --secret
//   JUV_CLUSTER_VOICE_ARGS                more arguments for the voice servers (space-separated)
// The nodes must have the demo data (--seed) and no voice servers of their own registered.
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <chrono>
#include <deque>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "backend_process.hpp"
#include "test_database.hpp"

using nlohmann::json;
namespace w = juv::wire;
using juv::wire::testing::TestClient;
using juvb::testing::Process;
using juvb::testing::Rest;

namespace {

const std::string AVA = "00000000-0000-4000-8000-000000000001";
const std::string BEN = "00000000-0000-4000-8000-000000000002";
constexpr const char* kSecret = "voice-cluster-test-secret-0123456789";

int wait_ms() {
  const char* v = std::getenv("JUV_TEST_WAIT_MS");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 30000;
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// One gateway connection of a user: the messages it received, in order.
class GatewayClient {
 public:
  GatewayClient(Rest& rest, const std::string& user) : session_(soup_session_new()) {
    std::string url = rest.base() + "/ws?token=" + rest.access_token(user);
    url.replace(0, 4, "ws");  // http -> ws, https -> wss
    SoupMessage* m = soup_message_new("GET", url.c_str());
    soup_session_websocket_connect_async(
        session_, m, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer self) {
          auto* g = static_cast<GatewayClient*>(self);
          g->conn_ = soup_session_websocket_connect_finish(SOUP_SESSION(src), res, nullptr);
          g->done_ = true;
          if (g->conn_)
            g_signal_connect(g->conn_, "message", G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* b, gpointer d) {
                               gsize n = 0;
                               const auto* p = static_cast<const char*>(g_bytes_get_data(b, &n));
                               static_cast<GatewayClient*>(d)->messages.push_back(
                                   json::parse(std::string(p, n), nullptr, false));
                             }),
                             g);
        },
        this);
    g_object_unref(m);
    EXPECT_TRUE(pump_until([&] { return done_; }, wait_ms()));
    EXPECT_TRUE(conn_) << "gateway of " << user;
  }
  ~GatewayClient() {
    if (conn_) {
      soup_websocket_connection_close(conn_, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
      g_object_unref(conn_);
    }
    g_object_unref(session_);
  }

  static bool pump_until(const std::function<bool()>& done, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(2000);
    }
    return true;
  }

  // The first message of `type` (from the start), waiting for it.
  std::optional<json> wait_for(const std::string& type, const std::function<bool(const json&)>& also = nullptr) {
    std::optional<json> found;
    pump_until(
        [&] {
          for (const json& m : messages)
            if (m.is_object() && m.value("type", "") == type && (!also || also(m))) return found = m, true;
          return false;
        },
        wait_ms());
    return found;
  }

  std::deque<json> messages;

 private:
  SoupSession* session_;
  SoupWebsocketConnection* conn_ = nullptr;
  bool done_ = false;
};

bool roster_is(TestClient& c, std::vector<std::string> users) {
  std::sort(users.begin(), users.end());
  auto matches = [&] {
    std::vector<std::string> ids;
    for (const auto& p : c.session().roster()) ids.push_back(p.user_id);
    std::sort(ids.begin(), ids.end());
    return ids == users;
  };
  return matches() || c.wait_until([&](const w::Incoming&) { return matches(); }, wait_ms());
}

void expect_hears(TestClient& from, TestClient& to) {
  const std::vector<std::uint8_t> opus{0xfc, 7, 7, 7};
  // Audio sent before the receiver's connection is current is not forwarded: repeat a little.
  std::optional<juv::wire::testing::ReceivedAudio> heard;
  for (int i = 0; i < 20 && !heard; ++i) {
    from.send_audio(opus);
    heard = to.wait_audio(250);
  }
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->source, from.session().participant_id());
  EXPECT_EQ(heard->opus, opus);
}

// The API nodes (started here, or those of the cluster around the test) and two voice servers.
struct Cluster {
  std::unique_ptr<juvb::testing::TempDir> dir;
  std::unique_ptr<juvb_test::TestDatabase> database;
  std::unique_ptr<Process> api;
  std::unique_ptr<Rest> rest_a, rest_b;
  std::map<int, std::unique_ptr<Process>> voice;  // by UDP port

  bool own_nodes() const { return api != nullptr; }

  // `api_env` and `voice_env`: settings of the processes started here.
  explicit Cluster(const std::vector<std::string>& api_env = {}, const std::vector<std::string>& voice_env = {}) {
    std::string db = env_or("JUV_CLUSTER_DB", ""), secret = env_or("JUV_CLUSTER_SECRET", kSecret);
    std::string base_a = env_or("JUV_CLUSTER_API_A", ""), base_b = env_or("JUV_CLUSTER_API_B", base_a);
    if (base_a.empty()) {
      dir = std::make_unique<juvb::testing::TempDir>("juv-voice-cluster-XXXXXX");
      database = std::make_unique<juvb_test::TestDatabase>(dir->path() + "/juv.db");
      db = database->target();
      api = std::make_unique<Process>(
          std::vector<std::string>{"--listen", "127.0.0.1:0", "--db", db, "--secret", secret, "--seed"}, "anon key:",
          api_env);
      base_a = base_b = api->line_after("listening on ");
    }
    rest_a = std::make_unique<Rest>(base_a, secret, db);
    rest_b = std::make_unique<Rest>(base_b, secret, db);
    for (int i = 0; i < 2; ++i) {
      std::vector<std::string> args{"voice-server", "--db", db, "--secret", secret, "--listen", "127.0.0.1:0"};
      std::istringstream extra(env_or("JUV_CLUSTER_VOICE_ARGS", ""));
      for (std::string a; extra >> a;) args.push_back(a);
      auto p = std::make_unique<Process>(args, "voice server id:", voice_env);
      const std::string addr = p->line_after("voice server listening on ");
      voice[std::stoi(addr.substr(addr.rfind(':') + 1))] = std::move(p);
    }
  }
};

}  // namespace

TEST(VoiceCluster, LostVoiceServerMovesTheCallToTheOtherOne) {
  ASSERT_GE(sodium_init(), 0);
  Cluster cluster;
  std::string server_id;
  for (const auto& s : cluster.rest_a->call(AVA, "GET", "/servers/me"))
    if (s["name"] == "Night Owls") server_id = s["id"];
  ASSERT_FALSE(server_id.empty());
  const std::string general = cluster.rest_a->call(AVA, "GET", "/servers/" + server_id)["rooms"][0]["id"];

  GatewayClient gw_ava(*cluster.rest_a, AVA), gw_ben(*cluster.rest_b, BEN);
  const json first_a = cluster.rest_a->join_reply(AVA, general);
  const json first_b = cluster.rest_b->join_reply(BEN, general);
  // The room's call is on one server apart, the one that already hosts it for the second join.
  ASSERT_TRUE(first_a.contains("voiceServerId"));
  EXPECT_EQ(first_b.value("voiceServerId", ""), first_a.value("voiceServerId", ""));
  const int lost_port = first_a.value("sfuPort", 0);
  ASSERT_TRUE(cluster.voice.count(lost_port));
  {
    auto ava = Rest::connect(first_a, AVA), ben = Rest::connect(first_b, BEN);
    EXPECT_TRUE(roster_is(*ava, {AVA, BEN}));
    expect_hears(*ava, *ben);
  }

  const auto killed_at = std::chrono::steady_clock::now();
  cluster.voice[lost_port]->stop(SIGKILL);
  auto told = [&](const json& m) { return m.value("roomId", "") == general; };
  const auto rejoin_a = gw_ava.wait_for("voice_room_rejoin", told);
  const auto rejoin_b = gw_ben.wait_for("voice_room_rejoin", told);
  ASSERT_TRUE(rejoin_a && rejoin_b);
  const auto noticed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed_at).count();
  std::printf("voice server loss noticed and told after %lld ms\n", static_cast<long long>(noticed_ms));
  EXPECT_EQ(rejoin_a->value("serverId", ""), server_id);

  const json again_a = cluster.rest_a->join_reply(AVA, general);
  const json again_b = cluster.rest_b->join_reply(BEN, general);
  EXPECT_NE(again_a.value("sfuPort", 0), lost_port);
  EXPECT_EQ(again_b.value("voiceServerId", ""), again_a.value("voiceServerId", ""));
  auto ava = Rest::connect(again_a, AVA), ben = Rest::connect(again_b, BEN);
  EXPECT_TRUE(roster_is(*ben, {AVA, BEN}));
  expect_hears(*ava, *ben);
  expect_hears(*ben, *ava);

  // Neither left the room's voice on the way: the others saw no leave, the room lists both.
  for (auto* gw : {&gw_ava, &gw_ben})
    for (const json& m : gw->messages) EXPECT_NE(m.value("type", ""), "voice_room_user_left") << m.dump();
  std::vector<std::string> listed;
  for (const auto& p : again_a["room"]["participants"]) listed.push_back(p["userId"]);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{AVA, BEN}));

  // A leave reaches the voice server apart through the store.
  cluster.rest_b->call(BEN, "DELETE", "/voice/rooms/" + general + "/leave");
  bool closed = ben->wait_until([](const w::Incoming& in) { return std::holds_alternative<w::ClosedIn>(in); }, wait_ms());
  EXPECT_TRUE(closed);
  EXPECT_TRUE(roster_is(*ava, {AVA}));
}

// The ends of a call a server apart cannot report by itself: a participant whose client never
// connects leaves when the voice server ends the session for silence; one told to rejoin who does
// not leaves when the grace is over. Both with the same events as a leave. A call that moved to
// LiveKit is not touched by the loss of the server it was on.
TEST(VoiceCluster, SilentAndVanishedParticipantsLeave) {
  ASSERT_GE(sodium_init(), 0);
  if (const char* a = std::getenv("JUV_CLUSTER_API_A"); a && *a)
    GTEST_SKIP() << "needs API nodes with short time-outs: runs on its own nodes only";
  Cluster cluster({"JUV_VOICE_LOST_AFTER_MS=2000", "JUV_VOICE_REJOIN_GRACE_MS=1500", "VOICE_PROVIDER=livekit",
                   "LIVEKIT_URL=wss://livekit.invalid", "LIVEKIT_API_KEY=key", "LIVEKIT_API_SECRET=livekit-secret"},
                  {"JUV_VOICE_IDLE_TIMEOUT_MS=1500"});
  std::string server_id;
  for (const auto& s : cluster.rest_a->call(AVA, "GET", "/servers/me"))
    if (s["name"] == "Night Owls") server_id = s["id"];
  const std::string general = cluster.rest_a->call(AVA, "GET", "/servers/" + server_id)["rooms"][0]["id"];
  GatewayClient gw_ava(*cluster.rest_a, AVA), gw_ben(*cluster.rest_b, BEN);
  auto left = [&](const std::string& user) {
    return [user, general](const json& m) { return m.value("userId", "") == user && m.value("roomId", "") == general; };
  };

  ASSERT_TRUE(cluster.rest_a->join_reply(AVA, general).contains("voiceServerId"));
  EXPECT_TRUE(gw_ben.wait_for("voice_room_user_left", left(AVA)));

  const json ben = cluster.rest_b->join_reply(BEN, general);
  ASSERT_TRUE(cluster.voice.count(ben.value("sfuPort", 0)));
  cluster.voice[ben.value("sfuPort", 0)]->stop(SIGKILL);
  EXPECT_TRUE(gw_ben.wait_for("voice_room_rejoin"));
  EXPECT_TRUE(gw_ava.wait_for("voice_room_user_left", left(BEN)));
  EXPECT_TRUE(cluster.rest_a->call(AVA, "GET", "/servers/" + server_id)["rooms"][0]["participants"].empty());

  // A call that went from a voice server apart to LiveKit no longer hangs on that server.
  const json native = cluster.rest_a->join_reply(AVA, general);
  ASSERT_TRUE(cluster.voice.count(native.value("sfuPort", 0)));
  cluster.rest_a->call(AVA, "POST", "/voice/rooms/" + general + "/token");
  gw_ava.messages.clear();
  cluster.voice[native.value("sfuPort", 0)]->stop(SIGKILL);
  // Past the loss (2 s), the monitor's round (1 s) and the rejoin grace (1.5 s).
  GatewayClient::pump_until([] { return false; }, 6000);
  for (const json& m : gw_ava.messages) EXPECT_NE(m.value("type", ""), "voice_room_rejoin") << m.dump();
  const json still = cluster.rest_a->call(AVA, "GET", "/servers/" + server_id)["rooms"][0]["participants"];
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0].value("userId", ""), AVA);
}
