// The real juv-backend with its voice server: sessions come from REST joins, and what the REST
// side does to a participant (leave, a newer join, removal from the server, room deletion)
// reaches that participant's voice client as a CLOSE with the matching reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "backend_process.hpp"
#include "test_database.hpp"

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
  Backend()
      : dir_("juv-voice-backend-XXXXXX"),
        database_(dir_.path() + "/juv.db"),
        process_({"--listen", "127.0.0.1:0", "--db", database_.target(), "--secret", kSecret, "--seed"}, "anon key:"),
        rest_(process_.line_after("listening on "), kSecret, database_.target()) {}

  json call(const std::string& user, const char* method, const std::string& path, const json* body = nullptr) {
    return rest_.call(user, method, path, body);
  }
  std::unique_ptr<TestClient> join(const std::string& user, const std::string& room) {
    return rest_.join(user, room, kWaitMs);
  }

 private:
  static constexpr const char* kSecret = "voice-backend-test-secret-0123456789";
  juvb::testing::TempDir dir_;
  juvb_test::TestDatabase database_;
  juvb::testing::Process process_;
  juvb::testing::Rest rest_;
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
