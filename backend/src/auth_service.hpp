#pragma once
// The sign-in service under /auth/v1: identities, sign-in sessions and rotating refresh
// tokens. The store functions take the database handle directly so they can be used and
// tested without a server.
#include <sqlite3.h>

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
std::optional<AuthIdentity> auth_identity(sqlite3* db, const std::string& user_id);
// Inserts or replaces the identity (metadata, provider and e-mail are the latest sign-in's).
void auth_save_identity(sqlite3* db, const AuthIdentity& identity);

// Starts a sign-in session for a user and returns its first refresh token (in clear; only
// its hash is stored) and the session id.
struct IssuedRefresh {
  std::string session_id;
  std::string refresh_token;
};
IssuedRefresh auth_start_session(sqlite3* db, const std::string& user_id);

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
RotateResult auth_rotate_refresh(sqlite3* db, std::string_view refresh_token);

// Ends sessions: one, or every session of a user (optionally keeping one).
void auth_revoke_session(sqlite3* db, const std::string& session_id);
void auth_revoke_user_sessions(sqlite3* db, const std::string& user_id, const std::string& keep_session_id = "");
bool auth_session_live(sqlite3* db, const std::string& session_id);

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
