#pragma once
// The sign-in service under /auth/v1: identities, sign-in sessions and rotating refresh
// tokens. The store functions take the database handle directly so they can be used and
// tested without a server.
#include "db.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.hpp"

namespace juvb {

// Lifetime of access tokens, in seconds.
inline constexpr long long kAccessTokenSeconds = 3600;

// An identity as the sign-in service knows it.
struct AuthIdentity {
  std::string id;        // also the id of the user's profile
  std::string provider;  // "discord" or "google"
  std::string email;
  nlohmann::json user_metadata = nlohmann::json::object();
  std::string created_at;
};
std::optional<AuthIdentity> auth_identity(Db* db, const std::string& user_id);
// Inserts or replaces the identity (metadata, provider and e-mail are the latest sign-in's).
void auth_save_identity(Db* db, const AuthIdentity& identity);

// Starts a sign-in session for a user and returns its first refresh token (in clear; only
// its hash is stored) and the session id.
struct IssuedRefresh {
  std::string session_id;
  std::string refresh_token;
};
IssuedRefresh auth_start_session(Db* db, const std::string& user_id);

// Exchanges a refresh token for its successor. A token works once: presenting a spent one
// again is treated as theft and revokes its whole session (every token descended from the
// sign-in).
enum class RotateStatus { ok, not_found, reused, session_revoked };
struct RotateResult {
  RotateStatus status = RotateStatus::not_found;
  std::string user_id;
  std::string session_id;
  std::string refresh_token;  // the successor, when ok
};
RotateResult auth_rotate_refresh(Db* db, std::string_view refresh_token);

// ---- sign-ins in progress: the authorization code flow with a proof key (PKCE) ----------
//
// The app keeps a random verifier and sends only its challenge, the base64url SHA-256 of
// it, with the sign-in. The challenge waits in a flow until the person has chosen an account,
// then rides on the one-time code that the app receives through its callback; only the app,
// which holds the verifier, can exchange that code for a session.

// How long a flow waits for the person, and a code for the app's exchange.
inline constexpr long long kFlowSeconds = 600;
inline constexpr long long kCodeSeconds = 300;

// 43 to 128 characters of A-Z a-z 0-9 - . _ ~ (both verifiers and S256 challenges).
bool pkce_text_valid(std::string_view text);
// Whether the verifier's base64url SHA-256 is the challenge.
bool pkce_verifier_matches(std::string_view verifier, std::string_view challenge);

struct AuthFlow {
  std::string provider;
  std::string redirect_to;
  std::string code_challenge;
};
// Stores a flow and returns its state, a random text that names it (only its hash is kept).
std::string auth_start_flow(Db* db, const AuthFlow& flow, long long now_ms);
// The flow a state names while it is younger than kFlowSeconds; `take` also ends it, so a
// state works once.
std::optional<AuthFlow> auth_find_flow(Db* db, std::string_view state, long long now_ms, bool take);

// Issues the one-time code that ends a flow for a user.
std::string auth_issue_code(Db* db, const std::string& user_id, const std::string& code_challenge,
                            long long now_ms);
// Redeems a code with the app's verifier. A code is spent by its first exchange, whatever
// the outcome.
enum class CodeStatus { ok, not_found, expired, bad_verifier };
struct CodeResult {
  CodeStatus status = CodeStatus::not_found;
  std::string user_id;
};
CodeResult auth_redeem_code(Db* db, std::string_view code, std::string_view verifier, long long now_ms);

// The user that an account at a provider (its own id for the account, `subject`) signs in as.
std::optional<std::string> auth_account_user(Db* db, const std::string& provider, const std::string& subject);
void auth_link_account(Db* db, const std::string& provider, const std::string& subject,
                       const std::string& user_id);

// Whether the demo account picker may be offered: a seeded backend listening on a loopback
// address whose public URL, when one is set, names a loopback host too.
bool demo_sign_in_allowed(bool seeded, std::string_view listen_host, std::string_view public_url);

// Ends sessions: one, or every session of a user (optionally keeping one).
void auth_revoke_session(Db* db, const std::string& session_id);
void auth_revoke_user_sessions(Db* db, const std::string& user_id, const std::string& keep_session_id = "");
bool auth_session_live(Db* db, const std::string& session_id);

// True when a verified access token's sign-in session is still live (user tokens without a
// session id are refused before this: authenticate_token).
bool auth_session_active(App& app, const nlohmann::json& claims);

// A signed access token for an identity and session.
std::string auth_access_token(App& app, const AuthIdentity& identity, const std::string& session_id,
                              long long now_seconds, long long lifetime_seconds = kAccessTokenSeconds);

// The user record that the sign-in service returns.
nlohmann::json auth_user_json(const AuthIdentity& identity);

// Whether a redirect target is allowed: exact scheme, host and port of an allowed entry and a
// path at or under its path; loopback http origins only when allow_loopback.
bool auth_redirect_allowed(std::string_view target, const std::vector<std::string>& allowed, bool allow_loopback);

// Escapes text for HTML element content and attribute values.
std::string html_escape(std::string_view text);

}  // namespace juvb
