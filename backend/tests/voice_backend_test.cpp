// The real juv-backend with its voice server: sessions come from REST joins, and what the REST
// side does to a participant (leave, a newer join, removal from the server, room deletion)
// reaches that participant's voice client as a CLOSE with the matching reason.
#include <glib.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <map>
#include <string>

#include "auth_service.hpp"
#include "db.hpp"
#include "jwt.hpp"
#include "voice/test_client.hpp"

using nlohmann::json;
namespace w = juv::wire;
using juv::wire::testing::TestClient;

namespace {

constexpr int kWaitMs = 5000;
const std::string AVA = "00000000-0000-4000-8000-000000000001";
const std::string BEN = "00000000-0000-4000-8000-000000000002";
const std::string DMITRI = "00000000-0000-4000-8000-000000000004";

// juv-backend on a free port with the demo data, and REST calls as any demo user.
class Backend {
 public:
  Backend() {
    const char* bin = std::getenv("JUV_BACKEND_BIN");
    dir_ = g_dir_make_tmp("juv-voice-backend-XXXXXX", nullptr);
    secret_ = "voice-backend-test-secret-0123456789";
    const std::string db = db_path_ = dir_ + "/juv.db";
    const char* argv[] = {bin ? bin : "build/juv-backend", "--listen", "127.0.0.1:0", "--db", db.c_str(), "--secret",
                          secret_.c_str(), "--seed", nullptr};
    gint out = -1;
    GError* err = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr,
                                  GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr,
                                  &pid_, nullptr, &out, nullptr, &err))
      throw std::runtime_error(err->message);
    std::string text;
    char buf[512];
    while (text.find("anon key:") == std::string::npos) {
      const ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("the backend did not start");
      text.append(buf, static_cast<size_t>(n));
    }
    close(out);
    const size_t at = text.find("listening on ") + 13;
    base_ = text.substr(at, text.find('\n', at) - at);
    session_ = soup_session_new();
  }
  ~Backend() {
    g_object_unref(session_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    g_spawn_close_pid(pid_);
    gchar* argv[] = {const_cast<gchar*>("rm"), const_cast<gchar*>("-rf"), const_cast<gchar*>(dir_.c_str()), nullptr};
    g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // The reply's JSON (null for 204); fails the test on a status of 300 or more.
  json call(const std::string& user, const char* method, const std::string& path, const json* body = nullptr) {
    SoupMessage* m = soup_message_new(method, (base_ + path).c_str());
    const std::string token = juvb::jwt_sign({{"sub", user},
                                              {"aud", "authenticated"},
                                              {"role", "authenticated"},
                                              {"exp", juvb::unix_now() + 3600},
                                              {"session_id", session_of(user)}},
                                             secret_);
    soup_message_headers_append(soup_message_get_request_headers(m), "Authorization", ("Bearer " + token).c_str());
    if (body) {
      const std::string text = body->dump();
      GBytes* b = g_bytes_new(text.data(), text.size());
      soup_message_set_request_body_from_bytes(m, "application/json", b);
      g_bytes_unref(b);
    }
    GError* err = nullptr;
    GBytes* reply = soup_session_send_and_read(session_, m, nullptr, &err);
    const guint status = soup_message_get_status(m);
    g_object_unref(m);
    if (!reply) {
      ADD_FAILURE() << method << " " << path << ": " << err->message;
      g_error_free(err);
      return nullptr;
    }
    gsize len = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(reply, &len));
    const std::string text(data ? data : "", len);
    g_bytes_unref(reply);
    EXPECT_LT(status, 300u) << method << " " << path << ": " << text;
    return text.empty() ? json(nullptr) : json::parse(text, nullptr, false);
  }

  // POST …/join, then a voice client connected with the session token it gave.
  std::unique_ptr<TestClient> join(const std::string& user, const std::string& room) {
    const json body = {{"platform", "desktop"}};
    const json r = call(user, "POST", "/voice/rooms/" + room + "/join", &body);
    std::array<std::uint8_t, w::TOKEN_BYTES> token{};
    size_t len = 0;
    const std::string hex = r.value("sessionToken", "");
    EXPECT_EQ(sodium_hex2bin(token.data(), token.size(), hex.c_str(), hex.size(), nullptr, &len, nullptr), 0);
    auto c = std::make_unique<TestClient>(r.value("sfuHost", ""), static_cast<std::uint16_t>(r.value("sfuPort", 0)), token);
    EXPECT_TRUE(c->handshake(kWaitMs)) << user;
    return c;
  }

 private:
  // A sign-in session of the user in the backend's database (one per user).
  std::string session_of(const std::string& user) {
    auto& id = sessions_[user];
    if (id.empty()) {
      juvb::Db* db = juvb::db_open(db_path_);
      id = juvb::auth_start_session(db, user).session_id;
      juvb::db_close(db);
    }
    return id;
  }

  std::string dir_, secret_, base_, db_path_;
  std::map<std::string, std::string> sessions_;
  GPid pid_ = 0;
  SoupSession* session_ = nullptr;
};

w::CloseReason wait_close(TestClient& c) {
  w::CloseReason reason{};
  bool closed = false;
  c.wait_until(
      [&](const w::Incoming& in) {
        if (auto* x = std::get_if<w::ClosedIn>(&in)) closed = true, reason = x->reason;
        return closed;
      },
      kWaitMs);
  EXPECT_TRUE(closed);
  return reason;
}

bool roster_has(TestClient& c, const std::vector<std::string>& users) {
  auto matches = [&] {
    std::vector<std::string> ids;
    for (const auto& p : c.session().roster()) ids.push_back(p.user_id);
    std::sort(ids.begin(), ids.end());
    auto want = users;
    std::sort(want.begin(), want.end());
    return ids == want;
  };
  return matches() || c.wait_until([&](const w::Incoming&) { return matches(); }, kWaitMs);
}

}  // namespace

TEST(VoiceBackend, RestChangesReachTheVoiceClientsAsCloses) {
  ASSERT_GE(sodium_init(), 0);
  Backend be;
  // Night Owls: owner Ava, admin Ben, members Chloé and Dmitri.
  std::string server_id;
  for (const auto& s : be.call(AVA, "GET", "/servers/me"))
    if (s["name"] == "Night Owls") server_id = s["id"];
  ASSERT_FALSE(server_id.empty());
  const json detail = be.call(AVA, "GET", "/servers/" + server_id);
  const std::string general = detail["rooms"][0]["id"], other = detail["rooms"][1]["id"];

  auto ava = be.join(AVA, general), ben = be.join(BEN, general), dmitri = be.join(DMITRI, general);
  EXPECT_TRUE(roster_has(*ava, {AVA, BEN, DMITRI}));
  ava->send_audio(std::vector<std::uint8_t>{0xfc, 1, 2});
  auto heard = ben->wait_audio(kWaitMs);
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->source, ava->session().participant_id());

  be.call(AVA, "DELETE", "/servers/" + server_id + "/members/" + DMITRI);  // kicked
  EXPECT_EQ(wait_close(*dmitri), w::CloseReason::removed);
  be.call(BEN, "DELETE", "/voice/rooms/" + general + "/leave");
  EXPECT_EQ(wait_close(*ben), w::CloseReason::left);
  EXPECT_TRUE(roster_has(*ava, {AVA}));

  auto ben_elsewhere = be.join(BEN, other);
  be.call(AVA, "DELETE", "/servers/" + server_id + "/rooms/" + other);
  EXPECT_EQ(wait_close(*ben_elsewhere), w::CloseReason::room_deleted);

  auto ava_again = be.join(AVA, general);  // a newer join of the same user
  EXPECT_EQ(wait_close(*ava), w::CloseReason::replaced);
  EXPECT_TRUE(roster_has(*ava_again, {AVA}));
  be.call(AVA, "DELETE", "/servers/" + server_id);
  EXPECT_EQ(wait_close(*ava_again), w::CloseReason::server_deleted);
}
