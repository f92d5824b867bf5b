/*
 * Tests of the sign-in store and the helpers around it. Refresh tokens rotate, work once, and on
 * reuse end their whole session. Access tokens carry the claims the clients read. PKCE, flows and
 * codes are spent on first use and expire. Demo sign-in, provider records, endpoints, redirect
 * targets and HTML escaping are checked as pure functions over tables of cases. The store tests
 * share a fixture that opens a database from a TestDatabase built for each test and closes it
 * afterwards.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "auth_provider.hpp"
#include "auth_service.hpp"
#include "db.hpp"
#include "jwt.hpp"
#include "test_database.hpp"

using namespace juvb;

namespace {

class AuthStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init returns 1 when libsodium is already initialised and -1 on failure, so only a
    // failure stops the test.
    ASSERT_GE(sodium_init(), 0);
    db = db_open(database.target());
  }
  // TearDown runs before the members are destroyed, so the handle is closed while its TestDatabase
  // still exists.
  void TearDown() override { db_close(db); }
  juvb_test::TestDatabase database{":memory:"};
  Db* db = nullptr;
};

}  // namespace

TEST_F(AuthStore, RefreshTokensRotateAndWorkOnce) {
  const auto first = auth_start_session(db, "u1");
  // A fresh token is 32 characters long; the test does not check which alphabet it uses.
  EXPECT_EQ(first.refresh_token.size(), 32u);

  const auto second = auth_rotate_refresh(db, first.refresh_token);
  ASSERT_EQ(second.status, RotateStatus::ok);
  EXPECT_EQ(second.user_id, "u1");
  EXPECT_EQ(second.session_id, first.session_id);
  // Rotation keeps the session id but hands out a different token, and the token it replaces is
  // spent.
  EXPECT_NE(second.refresh_token, first.refresh_token);

  // The successor token rotates again, so rotation works along a chain of tokens and not only
  // once.
  const auto third = auth_rotate_refresh(db, second.refresh_token);
  ASSERT_EQ(third.status, RotateStatus::ok);

  // Only hashes are stored: the clear token appears nowhere in the table.
  Stmt s(db, "SELECT COUNT(*) FROM auth_refresh_tokens WHERE token_hash = ?1");
  // The clear token is bound as the hash value; finding no row shows that the column never holds
  // the token as given.
  s.bind(1, third.refresh_token);
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.integer(0), 0);
}

TEST_F(AuthStore, ReusingASpentTokenRevokesTheWholeSession) {
  const auto a = auth_start_session(db, "u1");
  // This is a second session of the same user, so the test can show that revocation stays inside
  // one family of tokens.
  const auto other = auth_start_session(db, "u1");
  const auto b = auth_rotate_refresh(db, a.refresh_token);
  ASSERT_EQ(b.status, RotateStatus::ok);

  // The token of a was already spent by the rotation that produced b, so presenting it again
  // reports reused and revokes a's session.
  EXPECT_EQ(auth_rotate_refresh(db, a.refresh_token).status, RotateStatus::reused);
  EXPECT_FALSE(auth_session_live(db, a.session_id));
  // The successor dies with its family; another sign-in of the same user is untouched.
  EXPECT_EQ(auth_rotate_refresh(db, b.refresh_token).status, RotateStatus::session_revoked);
  EXPECT_TRUE(auth_session_live(db, other.session_id));
  EXPECT_EQ(auth_rotate_refresh(db, other.refresh_token).status, RotateStatus::ok);
}

TEST_F(AuthStore, UnknownAndRevoked) {
  // An empty token, a plausible hex token and a 1000-character token all report not_found rather
  // than an error.
  EXPECT_EQ(auth_rotate_refresh(db, "").status, RotateStatus::not_found);
  EXPECT_EQ(auth_rotate_refresh(db, "00112233445566778899aabbccddeeff").status, RotateStatus::not_found);
  EXPECT_EQ(auth_rotate_refresh(db, std::string(1000, 'a')).status, RotateStatus::not_found);

  const auto s1 = auth_start_session(db, "u1");
  const auto s2 = auth_start_session(db, "u1");
  const auto s3 = auth_start_session(db, "u2");
  // The third argument is the session to keep. s1 is revoked, s2 stays live, and s3 belongs to
  // another user and is untouched.
  auth_revoke_user_sessions(db, "u1", s2.session_id);  // "others" from s2
  EXPECT_FALSE(auth_session_live(db, s1.session_id));
  EXPECT_TRUE(auth_session_live(db, s2.session_id));
  auth_revoke_session(db, s2.session_id);
  // Once the session is revoked, its current token reports session_revoked, not not_found.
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
  // The token is issued at time 1000 with a lifetime of 60, which gives the exp of 1060 checked
  // below. It is verified at the same time 1000.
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
  // Whether a session is active follows the store: the same claims pass before the revocation and
  // fail after it.
  EXPECT_TRUE(auth_session_active(app, *claims));
  auth_revoke_session(db, issued.session_id);
  EXPECT_FALSE(auth_session_active(app, *claims));
  // Claims without a session_id are not looked up in the store, so they count as active.
  EXPECT_TRUE(auth_session_active(app, nlohmann::json{{"sub", "u1"}}));  // minted without a session
}

TEST(AuthPkce, VerifierMatchesItsS256Challenge) {
  // The example pair of the PKCE standard.
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  EXPECT_TRUE(pkce_verifier_matches(verifier, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
  EXPECT_FALSE(pkce_verifier_matches(verifier, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cm"));
  // Sending the verifier as its own challenge fails, so only an S256 challenge can match.
  EXPECT_FALSE(pkce_verifier_matches(verifier, verifier));  // a "plain" challenge is no proof
  // A verifier that is too short fails even against a challenge that is otherwise valid.
  EXPECT_FALSE(pkce_verifier_matches("short", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
  // 129 characters is over the limit, 43 letters is accepted, and a '/' makes the text invalid.
  EXPECT_FALSE(pkce_text_valid(std::string(129, 'a')));
  EXPECT_FALSE(pkce_text_valid(std::string(42, 'a') + "/"));
  EXPECT_TRUE(pkce_text_valid(std::string(43, 'a')));
}

TEST_F(AuthStore, FlowsAndCodesWorkOnceAndExpire) {
  const std::string verifier(64, 'v');
  const std::string challenge = "w1TpKUdYE9hUAcNSeeSRFioHDxfUxuHho_JHAfZ_vDM";  // S256 of 64 "v"s
  ASSERT_TRUE(pkce_verifier_matches(verifier, challenge));
  // Times here are in milliseconds, which is why the lifetimes below are multiplied by 1000.
  const long long t0 = 1'700'000'000'000;

  const std::string state = auth_start_flow(db, {"discord", "juv://auth/callback", challenge}, t0);
  // With false the flow is only looked at and stays; with true it is taken and removed, so the
  // second take fails.
  EXPECT_TRUE(auth_find_flow(db, state, t0 + 1000, false));  // a look leaves it
  const auto flow = auth_find_flow(db, state, t0 + 1000, true);
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->redirect_to, "juv://auth/callback");
  EXPECT_FALSE(auth_find_flow(db, state, t0 + 1000, true));
  const std::string old = auth_start_flow(db, {"discord", "juv://auth/callback", challenge}, t0);
  // One millisecond past kFlowSeconds the flow is no longer found.
  EXPECT_FALSE(auth_find_flow(db, old, t0 + kFlowSeconds * 1000 + 1, true));

  const std::string code = auth_issue_code(db, "u1", challenge, t0);
  const auto ok = auth_redeem_code(db, code, verifier, t0 + 1000);
  EXPECT_EQ(ok.status, CodeStatus::ok);
  EXPECT_EQ(ok.user_id, "u1");
  // A redeemed code is gone, so redeeming it again reports not_found.
  EXPECT_EQ(auth_redeem_code(db, code, verifier, t0 + 1000).status, CodeStatus::not_found);
  // A wrong verifier spends the code too: there is no second guess.
  const std::string guessed = auth_issue_code(db, "u1", challenge, t0);
  // A wrong verifier returns bad_verifier with no user and spends the code all the same.
  const auto wrong = auth_redeem_code(db, guessed, std::string(64, 'w'), t0);
  EXPECT_EQ(wrong.status, CodeStatus::bad_verifier);
  EXPECT_EQ(wrong.user_id, "");
  EXPECT_EQ(auth_redeem_code(db, guessed, verifier, t0).status, CodeStatus::not_found);
  const std::string late = auth_issue_code(db, "u1", challenge, t0);
  // Past kCodeSeconds the status is expired, which is kept apart from not_found.
  EXPECT_EQ(auth_redeem_code(db, late, verifier, t0 + kCodeSeconds * 1000 + 1).status, CodeStatus::expired);

  // Only hashes are kept.
  Stmt s(db, "SELECT (SELECT COUNT(*) FROM auth_flows WHERE state_hash = ?1) + (SELECT COUNT(*) FROM auth_codes WHERE code_hash = ?2)");
  // The clear state and code are bound against the hash columns; a total of 0 shows that neither
  // is stored as given.
  s.bind(1, old).bind(2, late);
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.integer(0), 0);
}

// Allowed: any 127.x host or ::1 or localhost, with a public URL that is empty or points to a
// loopback host, including *.localhost. Refused: unseeded stores, wildcard or LAN binds, and other
// or unparseable public URLs.
TEST(AuthDemo, PickerOnlyForASeededLoopbackBackend) {
  const struct {
    bool seeded;
    const char* host;
    const char* public_url;
    bool ok;
  } cases[] = {
      {true, "127.0.0.1", "", true},
      {true, "127.0.0.5", "", true},
      {true, "::1", "", true},
      {true, "localhost", "http://localhost:8787", true},
      {true, "127.0.0.1", "http://[::1]:8787/", true},
      {true, "127.0.0.1", "http://backend.localhost", true},
      {true, "127.0.0.1", "http://localhost.example", false},
      {false, "127.0.0.1", "", false},
      {true, "0.0.0.0", "", false},
      {true, "192.168.1.20", "", false},
      {true, "::", "", false},
      {true, "127.0.0.1", "https://chat.juv.example", false},
      {true, "127.0.0.1", "not a url", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(demo_sign_in_allowed(c.seeded, c.host, c.public_url), c.ok) << c.host << " " << c.public_url;
}

TEST(AuthProvider, AccountsFromEachProvidersRecord) {
  using nlohmann::json;
  // This Discord record has a null global_name, an unverified email and an avatar value containing
  // a path.
  auto d = provider_account_from("discord", json{{"id", "42"}, {"username", "ricky"}, {"global_name", nullptr},
                                                  {"avatar", "../x"}, {"email", "r@x.test"}, {"verified", false}});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->subject, "42");
  EXPECT_EQ(d->full_name, "ricky");  // no global name: the username
  EXPECT_EQ(d->email, "");          // unverified addresses are not taken
  EXPECT_FALSE(d->avatar_url);      // only a plain avatar hash makes a URL
  // Google's numeric sub is read as the text "1234". A picture served over plain http gives no
  // avatar.
  auto g = provider_account_from("google", json{{"sub", 1234}, {"name", "G"}, {"email", "g@x.test"},
                                                 {"email_verified", true}, {"picture", "http://insecure/p.png"}});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->subject, "1234");
  EXPECT_EQ(g->email, "g@x.test");
  EXPECT_EQ(g->username, "g");
  EXPECT_FALSE(g->avatar_url);
  // A record without an id, or one that is not an object, gives no account.
  EXPECT_FALSE(provider_account_from("google", json{{"name", "no id"}}));
  EXPECT_FALSE(provider_account_from("discord", json::array()));
}

TEST(AuthProvider, EndpointsMustBeHttpsOrLoopback) {
  ProviderSettings p{"discord", "https://a.example/authorize", "https://a.example/token", "https://a.example/me",
                     "id", "secret", "identify"};
  EXPECT_FALSE(provider_settings_problem(p));
  // Plain http passes only for a loopback host; plain http elsewhere, and any other scheme, is a
  // problem.
  p.token_url = "http://127.0.0.1:9/token";
  EXPECT_FALSE(provider_settings_problem(p));
  p.token_url = "http://a.example/token";
  EXPECT_TRUE(provider_settings_problem(p));
  p.token_url = "ftp://a.example/token";
  EXPECT_TRUE(provider_settings_problem(p));
  // The page address keeps the provider's own query and carries the flow's state.
  p.authorize_url = "https://a.example/authorize?prompt=none";
  // The flow's parameters are appended after the provider's own query with '&', and the redirect
  // URI is percent-encoded.
  EXPECT_EQ(provider_authorize_url(p, "http://127.0.0.1:1/auth/v1/callback", "s1"),
            "https://a.example/authorize?prompt=none&response_type=code&client_id=id&redirect_uri=http%3A%2F%2F127.0.0.1%"
            "3A1%2Fauth%2Fv1%2Fcallback&scope=identify&state=s1");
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
  // The five markup characters become entities, and non-ASCII text such as "Chloé" passes through
  // unchanged.
  EXPECT_EQ(html_escape(R"(<a href="x" onclick='y'>&</a>)"),
            "&lt;a href=&quot;x&quot; onclick=&#39;y&#39;&gt;&amp;&lt;/a&gt;");
  EXPECT_EQ(html_escape("Chloé"), "Chloé");
}
