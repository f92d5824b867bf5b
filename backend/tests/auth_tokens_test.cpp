#include <gtest/gtest.h>
#include <sodium.h>

#include "auth_service.hpp"
#include "db.hpp"
#include "jwt.hpp"

using namespace juvb;

namespace {

class AuthStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    db = db_open(":memory:");
  }
  void TearDown() override { db_close(db); }
  sqlite3* db = nullptr;
};

}  // namespace

TEST_F(AuthStore, RefreshTokensRotateAndWorkOnce) {
  const auto first = auth_start_session(db, "u1");
  EXPECT_EQ(first.refresh_token.size(), 32u);

  const auto second = auth_rotate_refresh(db, first.refresh_token);
  ASSERT_EQ(second.status, RotateStatus::ok);
  EXPECT_EQ(second.user_id, "u1");
  EXPECT_EQ(second.session_id, first.session_id);
  EXPECT_NE(second.refresh_token, first.refresh_token);

  const auto third = auth_rotate_refresh(db, second.refresh_token);
  ASSERT_EQ(third.status, RotateStatus::ok);

  // Only hashes are stored: the clear token appears nowhere in the table.
  Stmt s(db, "SELECT COUNT(*) FROM auth_refresh_tokens WHERE token_hash = ?1");
  s.bind(1, third.refresh_token);
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.integer(0), 0);
}

TEST_F(AuthStore, ReusingASpentTokenRevokesTheWholeSession) {
  const auto a = auth_start_session(db, "u1");
  const auto other = auth_start_session(db, "u1");
  const auto b = auth_rotate_refresh(db, a.refresh_token);
  ASSERT_EQ(b.status, RotateStatus::ok);

  EXPECT_EQ(auth_rotate_refresh(db, a.refresh_token).status, RotateStatus::reused);
  EXPECT_FALSE(auth_session_live(db, a.session_id));
  // The successor dies with its family; another sign-in of the same user is untouched.
  EXPECT_EQ(auth_rotate_refresh(db, b.refresh_token).status, RotateStatus::session_revoked);
  EXPECT_TRUE(auth_session_live(db, other.session_id));
  EXPECT_EQ(auth_rotate_refresh(db, other.refresh_token).status, RotateStatus::ok);
}

TEST_F(AuthStore, UnknownAndRevoked) {
  EXPECT_EQ(auth_rotate_refresh(db, "").status, RotateStatus::not_found);
  EXPECT_EQ(auth_rotate_refresh(db, "00112233445566778899aabbccddeeff").status, RotateStatus::not_found);
  EXPECT_EQ(auth_rotate_refresh(db, std::string(1000, 'a')).status, RotateStatus::not_found);

  const auto s1 = auth_start_session(db, "u1");
  const auto s2 = auth_start_session(db, "u1");
  const auto s3 = auth_start_session(db, "u2");
  auth_revoke_user_sessions(db, "u1", s2.session_id);  // "others" from s2
  EXPECT_FALSE(auth_session_live(db, s1.session_id));
  EXPECT_TRUE(auth_session_live(db, s2.session_id));
  auth_revoke_session(db, s2.session_id);
  EXPECT_EQ(auth_rotate_refresh(db, s2.refresh_token).status, RotateStatus::session_revoked);
  EXPECT_EQ(auth_rotate_refresh(db, s3.refresh_token).status, RotateStatus::ok);
}

TEST_F(AuthStore, AccessTokensCarryTheClaimsTheClientsRead) {
  App app;
  app.db = db;
  app.secret = "s3cret";
  app.public_base_url = "http://127.0.0.1:1";
  AuthIdentity who{"u1", "google", "a@b.test", {{"full_name", "A B"}, {"picture", "http://x/y.png"}}, "2026-01-01T00:00:00.000Z"};
  auth_save_identity(db, who);
  const auto issued = auth_start_session(db, who.id);
  const auto token = auth_access_token(app, *auth_identity(db, "u1"), issued.session_id, 1000, 60);
  auto claims = jwt_verify(token, "s3cret", 1000);
  ASSERT_TRUE(claims);
  EXPECT_EQ((*claims)["sub"], "u1");
  EXPECT_EQ((*claims)["aud"], "authenticated");
  EXPECT_EQ((*claims)["role"], "authenticated");
  EXPECT_EQ((*claims)["exp"], 1060);
  EXPECT_EQ((*claims)["email"], "a@b.test");
  EXPECT_EQ((*claims)["user_metadata"]["full_name"], "A B");
  EXPECT_EQ((*claims)["app_metadata"]["provider"], "google");
  EXPECT_TRUE(auth_session_active(app, *claims));
  auth_revoke_session(db, issued.session_id);
  EXPECT_FALSE(auth_session_active(app, *claims));
  EXPECT_TRUE(auth_session_active(app, nlohmann::json{{"sub", "u1"}}));  // minted without a session
}

TEST(AuthRedirects, OnlyConfiguredTargets) {
  const std::vector<std::string> allowed{"juv://auth/callback", "app://localhost"};
  const struct {
    const char* target;
    bool loopback;
    bool ok;
  } cases[] = {
      {"juv://auth/callback", false, true},
      {"JUV://Auth/callback", false, true},
      {"juv://auth/callback?next=1", false, true},
      {"juv://auth/callback/x", false, true},
      {"app://localhost", false, true},
      {"app://localhost/servers/1", false, true},
      {"juv://auth/callbackx", false, false},
      {"juv://auth/", false, false},
      {"juv://auth/callback#t=1", false, false},
      {"juv://evil/callback", false, false},
      {"app://localhost:8080/", false, false},
      {"app://localhost.evil/", false, false},
      {"app://u@localhost/", false, false},
      {"https://localhost/", false, false},
      {"http://127.0.0.1:5173/", false, false},
      {"http://127.0.0.1:5173/", true, true},
      {"http://localhost:4000/app", true, true},
      {"http://[::1]:4000/", true, true},
      {"http://127.0.0.2:5173/", true, false},
      {"https://127.0.0.1/", true, false},
      {"javascript:alert(1)", true, false},
      {"juv://auth/callback\r\nX: y", false, false},
      {"", false, false},
      {"/relative", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(auth_redirect_allowed(c.target, allowed, c.loopback), c.ok) << c.target << " loopback=" << c.loopback;
}

TEST(AuthPage, EscapesMarkup) {
  EXPECT_EQ(html_escape(R"(<a href="x" onclick='y'>&</a>)"),
            "&lt;a href=&quot;x&quot; onclick=&#39;y&#39;&gt;&amp;&lt;/a&gt;");
  EXPECT_EQ(html_escape("Chloé"), "Chloé");
}
