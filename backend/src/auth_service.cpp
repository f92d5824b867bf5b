// The sign-in service under /auth/v1.
//
//   GET  /authorize?provider=&redirect_to=&code_challenge=&code_challenge_method=s256
//                                  starts a sign-in: on to the provider's page, or the demo
//                                  account picker of a seeded loopback backend
//   POST /authorize                the picker's form: 303 to redirect_to?code=...
//   GET  /callback?code=&state=    where the provider sends the person back: 303 to
//                                  redirect_to?code=...
//   POST /token?grant_type=pkce    the app exchanges the code and its verifier for a session
//   POST /token?grant_type=refresh_token
//   GET  /user                     the signed-in user
//   POST /logout?scope=global|local|others
//
// A session only ever leaves through the token exchange, to the holder of the verifier that
// started the sign-in; no address carries tokens. Every call but the browser's pages needs the
// project's anonymous key in the "apikey" header or query parameter.
#include "auth_service.hpp"

#include <glib.h>

#include "auth_provider.hpp"
#include "throttle.hpp"
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "common/log/log.hpp"
#include "core.hpp"
#include "db.hpp"
#include "digest.hpp"
#include "endpoints.hpp"
#include "jwt.hpp"

namespace juvb {

using nlohmann::json;

namespace {

// Fills `bytes` random bytes and returns them as lowercase hex, twice as long: 16 bytes give 32
// characters. The buffer holds one extra byte because sodium_bin2hex writes a terminating NUL, and
// the resize then drops it.
std::string random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  hex.resize(bytes * 2);
  return hex;
}


}  // namespace

// ---- store -------------------------------------------------------------------------------

std::optional<AuthIdentity> auth_identity(Db* db, const std::string& user_id) {
  // An id with no row gives nullopt. Callers such as identity_for then fall back to the token's
  // own claims.
  Stmt s(db, "SELECT id, provider, email, user_metadata, created_at FROM auth_identities WHERE id = ?1");
  s.bind(1, user_id);
  if (!s.step()) return std::nullopt;
  AuthIdentity i;
  i.id = s.text(0);
  i.provider = s.text(1);
  i.email = s.text(2);
  // Parses without exceptions: text that is not JSON, or JSON that is not an object, becomes an
  // empty object. Later code can then index user_metadata without checking its type first.
  i.user_metadata = json::parse(s.text(3), nullptr, false);
  if (!i.user_metadata.is_object()) i.user_metadata = json::object();
  i.created_at = s.text(4);
  return i;
}

// Upsert keyed on id. On conflict it rewrites provider, email, metadata and updated_at but leaves
// created_at alone, so the first save's time stays.
void auth_save_identity(Db* db, const AuthIdentity& i) {
  const std::string now = now_iso();
  Stmt s(db,
         "INSERT INTO auth_identities (id, provider, email, user_metadata, created_at, updated_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?5) "
         "ON CONFLICT(id) DO UPDATE SET provider = ?2, email = ?3, user_metadata = ?4, updated_at = ?5");
  // Metadata is dumped with invalid UTF-8 replaced rather than thrown on, so a provider's odd name
  // cannot make the save fail.
  s.bind(1, i.id).bind(2, i.provider).bind(3, i.email).bind(4, i.user_metadata.dump(-1, ' ', false, json::error_handler_t::replace));
  // An empty created_at means a new identity and takes the current time. The same ?5 also fills
  // updated_at.
  s.bind(5, i.created_at.empty() ? now : i.created_at).run();
}

// Only the SHA-256 hex of the token is stored. The raw 32-hex-character token is returned once to
// go to the client, and auth_rotate_refresh finds the row again by hashing what the client sends
// back.
static std::string insert_refresh(Db* db, const std::string& session_id) {
  const std::string token = random_hex(16);
  Stmt s(db, "INSERT INTO auth_refresh_tokens (token_hash, session_id, created_at) VALUES (?1, ?2, ?3)");
  s.bind(1, sha256_hex(token)).bind(2, session_id).bind(3, now_iso()).run();
  return token;
}

// The session row and its first refresh token are written in one transaction. A session therefore
// never exists without a token that can refresh it.
IssuedRefresh auth_start_session(Db* db, const std::string& user_id) {
  Tx tx(db);
  IssuedRefresh out;
  out.session_id = new_id();
  {
    Stmt s(db, "INSERT INTO auth_sessions (id, user_id, created_at) VALUES (?1, ?2, ?3)");
    s.bind(1, out.session_id).bind(2, user_id).bind(3, now_iso()).run();
  }
  out.refresh_token = insert_refresh(db, out.session_id);
  tx.commit();
  return out;
}

// Looks up the token by its hash and, if usable, marks it spent and issues a successor in the same
// session. Returns not_found, session_revoked, reused or ok.
RotateResult auth_rotate_refresh(Db* db, std::string_view refresh_token) {
  RotateResult r;
  // An empty token or one over 256 characters returns r untouched, before any hashing or database
  // work, with whatever status RotateResult starts with.
  if (refresh_token.empty() || refresh_token.size() > 256) return r;
  Tx tx(db);
  const std::string hash = sha256_hex(refresh_token);
  bool spent = false;
  std::optional<std::string> revoked_at;
  {
    Stmt s(db,
           "SELECT t.session_id, t.spent, s.user_id, s.revoked_at FROM auth_refresh_tokens t "
           "JOIN auth_sessions s ON s.id = t.session_id WHERE t.token_hash = ?1");
    s.bind(1, hash);
    // An unknown hash returns here without committing, so nothing is written.
    if (!s.step()) return r;
    r.session_id = s.text(0);
    spent = s.integer(1) != 0;
    r.user_id = s.text(2);
    revoked_at = s.opt_text(3);
  }
  // A revoked session is reported before the spent check, so an old token of an ended session
  // reads as session_revoked rather than reused.
  if (revoked_at) {
    r.status = RotateStatus::session_revoked;
    return r;
  }
  if (!spent) {
    // Spent only if still unspent (compare and set): of two nodes rotating one token at the
    // same moment, one wins and the other sees a spent token.
    Stmt s(db, "UPDATE auth_refresh_tokens SET spent = 1 WHERE token_hash = ?1 AND spent = 0");
    s.bind(1, hash).run();
    // No changed row means another writer set spent between the SELECT and this UPDATE, so this
    // call treats the token as already spent.
    spent = db_changes(db) == 0;
  }
  if (spent) {
    // A spent token shown again: someone else holds a copy. End the whole sign-in.
    Stmt s(db, "UPDATE auth_sessions SET revoked_at = ?2 WHERE id = ?1");
    // Reuse revokes the whole session and commits that revocation. Every other refresh token of
    // the session then fails with session_revoked.
    s.bind(1, r.session_id).bind(2, now_iso()).run();
    tx.commit();
    r.status = RotateStatus::reused;
    return r;
  }
  // The new token goes into the same session, so the session id carried in access tokens stays the
  // same across refreshes.
  r.refresh_token = insert_refresh(db, r.session_id);
  tx.commit();
  r.status = RotateStatus::ok;
  return r;
}

// Only a live session is touched, so a second sign-out keeps the first revoked_at time.
void auth_revoke_session(Db* db, const std::string& session_id) {
  Stmt s(db, "UPDATE auth_sessions SET revoked_at = ?2 WHERE id = ?1 AND revoked_at IS NULL");
  s.bind(1, session_id).bind(2, now_iso()).run();
}

// Revokes every live session of the user except keep_session_id. sign_out passes the caller's own
// session here for scope "others".
void auth_revoke_user_sessions(Db* db, const std::string& user_id, const std::string& keep_session_id) {
  Stmt s(db, "UPDATE auth_sessions SET revoked_at = ?2 WHERE user_id = ?1 AND id <> ?3 AND revoked_at IS NULL");
  s.bind(1, user_id).bind(2, now_iso()).bind(3, keep_session_id).run();
}

bool auth_session_live(Db* db, const std::string& session_id) {
  Stmt s(db, "SELECT 1 FROM auth_sessions WHERE id = ?1 AND revoked_at IS NULL");
  s.bind(1, session_id);
  return s.step();
}

// A token with no session_id claim counts as active, since such tokens are not tied to a session
// row. A session_id that is not a string counts as inactive.
bool auth_session_active(App& app, const json& claims) {
  if (!claims.is_object() || !claims.contains("session_id")) return true;
  const json& sid = claims["session_id"];
  return sid.is_string() && auth_session_live(app.db, sid.get<std::string>());
}

// ---- flows and codes ----------------------------------------------------------------------

bool pkce_text_valid(std::string_view text) {
  // Accepts 43 to 128 characters, each a letter, a digit or one of - . _ ~. The same rule applies
  // to verifiers and to challenges.
  if (text.size() < 43 || text.size() > 128) return false;
  for (unsigned char c : text)
    if (!g_ascii_isalnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
  return true;
}

bool pkce_verifier_matches(std::string_view verifier, std::string_view challenge) {
  if (!pkce_text_valid(verifier) || !pkce_text_valid(challenge)) return false;
  // S256: the challenge must equal the base64url encoding of the SHA-256 of the verifier. Lengths
  // are compared first because sodium_memcmp needs equal lengths; it then compares in constant
  // time.
  unsigned char h[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  const std::string expected = base64url_encode(std::string_view(reinterpret_cast<const char*>(h), sizeof h));
  return expected.size() == challenge.size() && sodium_memcmp(expected.data(), challenge.data(), expected.size()) == 0;
}

// Returns a fresh 32-hex-character state and stores only its hash, together with the provider, the
// redirect target and the app's challenge.
std::string auth_start_flow(Db* db, const AuthFlow& flow, long long now_ms) {
  const std::string state = random_hex(16);
  Tx tx(db);
  {
    // Flows older than kFlowSeconds are purged in the same transaction on each start, so the table
    // stays bounded without a separate sweeper.
    Stmt s(db, "DELETE FROM auth_flows WHERE created_ms < ?1");
    s.bind(1, now_ms - kFlowSeconds * 1000).run();
  }
  Stmt s(db,
         "INSERT INTO auth_flows (state_hash, provider, redirect_to, code_challenge, created_ms) "
         "VALUES (?1, ?2, ?3, ?4, ?5)");
  s.bind(1, sha256_hex(state)).bind(2, flow.provider).bind(3, flow.redirect_to).bind(4, flow.code_challenge);
  s.bind(5, now_ms).run();
  tx.commit();
  return state;
}

// With take=false the flow is only read, so the picker can show errors and be submitted again.
// With take=true the row is deleted and committed, making the state single-use.
std::optional<AuthFlow> auth_find_flow(Db* db, std::string_view state, long long now_ms, bool take) {
  if (state.empty() || state.size() > 128) return std::nullopt;
  const std::string hash = sha256_hex(state);
  Tx tx(db);
  std::optional<AuthFlow> flow;
  long long created = 0;
  {
    Stmt s(db, "SELECT provider, redirect_to, code_challenge, created_ms FROM auth_flows WHERE state_hash = ?1");
    s.bind(1, hash);
    if (!s.step()) return std::nullopt;
    flow = AuthFlow{s.text(0), s.text(1), s.text(2)};
    created = s.integer(3);
  }
  if (take) {
    Stmt s(db, "DELETE FROM auth_flows WHERE state_hash = ?1");
    s.bind(1, hash).run();
    tx.commit();
  }
  // The age check comes after the delete, so a taken state that has expired is removed and still
  // yields nullopt.
  if (created < now_ms - kFlowSeconds * 1000) return std::nullopt;
  return flow;
}

// Returns a one-time code bound to user_id and to the app's challenge. As with flows, only its
// hash is stored and stale codes are purged first.
std::string auth_issue_code(Db* db, const std::string& user_id, const std::string& code_challenge,
                            long long now_ms) {
  const std::string code = random_hex(16);
  Tx tx(db);
  {
    Stmt s(db, "DELETE FROM auth_codes WHERE created_ms < ?1");
    s.bind(1, now_ms - kCodeSeconds * 1000).run();
  }
  Stmt s(db, "INSERT INTO auth_codes (code_hash, user_id, code_challenge, created_ms) VALUES (?1, ?2, ?3, ?4)");
  s.bind(1, sha256_hex(code)).bind(2, user_id).bind(3, code_challenge).bind(4, now_ms).run();
  tx.commit();
  return code;
}

// Looks up the code by hash, then judges its age and the verifier. The result is not_found,
// expired, bad_verifier or ok, with user_id set only when ok.
CodeResult auth_redeem_code(Db* db, std::string_view code, std::string_view verifier, long long now_ms) {
  CodeResult r;
  if (code.empty() || code.size() > 128) return r;
  const std::string hash = sha256_hex(code);
  std::string challenge;
  long long created = 0;
  {
    Tx tx(db);
    {
      Stmt s(db, "SELECT user_id, code_challenge, created_ms FROM auth_codes WHERE code_hash = ?1");
      s.bind(1, hash);
      if (!s.step()) return r;
      r.user_id = s.text(0);
      challenge = s.text(1);
      created = s.integer(2);
    }
    // The code is deleted and committed before the age and verifier checks. A wrong verifier or a
    // late try therefore uses the code up, and a second attempt gets not_found.
    Stmt s(db, "DELETE FROM auth_codes WHERE code_hash = ?1");
    s.bind(1, hash).run();
    tx.commit();
  }
  // Expiry is checked before the verifier, so an old code reports expired even when the verifier
  // matches.
  if (created < now_ms - kCodeSeconds * 1000) r.status = CodeStatus::expired;
  else if (!pkce_verifier_matches(verifier, challenge)) r.status = CodeStatus::bad_verifier;
  else r.status = CodeStatus::ok;
  // user_id is cleared on every failure, so a caller that ignores status still gets no user.
  if (r.status != CodeStatus::ok) r.user_id.clear();
  return r;
}

std::optional<std::string> auth_account_user(Db* db, const std::string& provider, const std::string& subject) {
  Stmt s(db, "SELECT user_id FROM auth_provider_accounts WHERE provider = ?1 AND subject = ?2");
  s.bind(1, provider).bind(2, subject);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

// DO NOTHING keeps the first link of a (provider, subject) pair. A second insert for the same pair
// leaves the existing user_id in place.
void auth_link_account(Db* db, const std::string& provider, const std::string& subject,
                       const std::string& user_id) {
  Stmt s(db,
         "INSERT INTO auth_provider_accounts (provider, subject, user_id, created_at) VALUES (?1, ?2, ?3, ?4) "
         "ON CONFLICT(provider, subject) DO NOTHING");
  s.bind(1, provider).bind(2, subject).bind(3, user_id).bind(4, now_iso()).run();
}

// Demo sign-in requires seeded data, a loopback listen host, and a public URL that is either empty
// or points at a loopback host.
bool demo_sign_in_allowed(bool seeded, std::string_view listen_host, std::string_view public_url) {
  if (!seeded) return false;
  auto loopback = [](std::string host) {
    // Brackets around an IPv6 literal are removed first, so "[::1]" is checked as "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // "localhost" and names under it are loopback names by definition.
    gchar* lower = g_ascii_strdown(host.c_str(), -1);
    const std::string name = lower;
    g_free(lower);
    // The size test above 10 keeps a bare ".localhost" out while "app.localhost" passes. Matching
    // is on the lower-cased name.
    if (name == "localhost" || (name.size() > 10 && name.compare(name.size() - 10, 10, ".localhost") == 0)) return true;
    // Any other name must parse as an IP literal; a hostname such as "example.test" parses to null
    // and fails. Any 127.x.x.x or ::1 address counts as loopback.
    GInetAddress* a = g_inet_address_new_from_string(host.c_str());
    if (!a) return false;
    const bool yes = g_inet_address_get_is_loopback(a);
    g_object_unref(a);
    return yes;
  };
  if (!loopback(std::string(listen_host))) return false;
  if (public_url.empty()) return true;
  GUri* u = g_uri_parse(std::string(public_url).c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!u) return false;
  // A public URL with no host, or one that does not parse, turns demo sign-in off.
  const bool ok = g_uri_get_host(u) && loopback(g_uri_get_host(u));
  g_uri_unref(u);
  return ok;
}

// ---- tokens and records ------------------------------------------------------------------

static json app_metadata(const AuthIdentity& i) {
  // providers always lists just the one provider, matching the single identity that auth_user_json
  // emits.
  return json{{"provider", i.provider}, {"providers", json::array({i.provider})}};
}

// Builds the access token's claims and signs them with app.secret. session_id is the claim that
// auth_session_active later checks against the sessions table. exp is now plus lifetime in
// seconds.
std::string auth_access_token(App& app, const AuthIdentity& i, const std::string& session_id, long long now,
                              long long lifetime) {
  json claims{{"iss", app.public_base_url + "/auth/v1"},
              {"sub", i.id},
              {"aud", "authenticated"},
              {"exp", now + lifetime},
              {"iat", now},
              {"email", i.email},
              {"phone", ""},
              {"app_metadata", app_metadata(i)},
              {"user_metadata", i.user_metadata},
              {"role", "authenticated"},
              {"aal", "aal1"},
              {"amr", json::array({json{{"method", "oauth"}, {"timestamp", now}}})},
              {"session_id", session_id},
              {"is_anonymous", false}};
  return jwt_sign(claims, app.secret);
}

// The user record repeats created_at for every timestamp, because only a creation time is stored.
json auth_user_json(const AuthIdentity& i) {
  json identity{{"identity_id", i.id},
                {"id", i.id},
                {"user_id", i.id},
                {"identity_data", i.user_metadata},
                {"provider", i.provider},
                {"email", i.email},
                {"created_at", i.created_at},
                {"updated_at", i.created_at},
                {"last_sign_in_at", i.created_at}};
  return json{{"id", i.id},
              {"aud", "authenticated"},
              {"role", "authenticated"},
              {"email", i.email},
              {"email_confirmed_at", i.created_at},
              {"phone", ""},
              {"confirmed_at", i.created_at},
              {"last_sign_in_at", i.created_at},
              {"app_metadata", app_metadata(i)},
              {"user_metadata", i.user_metadata},
              {"identities", json::array({identity})},
              {"created_at", i.created_at},
              {"updated_at", i.created_at},
              {"is_anonymous", false}};
}

// ---- redirect targets and HTML -----------------------------------------------------------

namespace {

// port stays -1 when the address gives none. A target with an explicit port therefore never
// matches an allowlist entry without one, even the scheme's default.
struct UriParts {
  std::string scheme, host, path;
  int port = -1;
  bool has_userinfo = false, has_fragment = false;
};

// Any byte at or below space, or at or above DEL, rejects the text outright, so non-ASCII must
// arrive percent-encoded. Scheme and host are lower-cased for comparison; the path is kept as
// given.
std::optional<UriParts> parse_uri(std::string_view text) {
  for (unsigned char ch : text)
    if (ch <= 0x20 || ch >= 0x7f) return std::nullopt;  // no spaces, controls or raw non-ASCII
  const std::string s(text);
  GUri* u = g_uri_parse(s.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!u) return std::nullopt;
  UriParts p;
  p.scheme = g_uri_get_scheme(u) ? g_ascii_strdown(g_uri_get_scheme(u), -1) : "";
  if (const char* h = g_uri_get_host(u)) {
    gchar* lower = g_ascii_strdown(h, -1);
    p.host = lower;
    g_free(lower);
  }
  p.path = g_uri_get_path(u) ? g_uri_get_path(u) : "";
  p.port = g_uri_get_port(u);
  p.has_userinfo = g_uri_get_userinfo(u) != nullptr;
  p.has_fragment = g_uri_get_fragment(u) != nullptr;
  g_uri_unref(u);
  return p;
}

}  // namespace

// The target must have a scheme and carry no userinfo or fragment. It then passes either as a
// loopback http address, when allowed, or by matching an allowlist entry on scheme, host and port
// with a path prefix.
bool auth_redirect_allowed(std::string_view target, const std::vector<std::string>& allowed, bool allow_loopback) {
  auto t = parse_uri(target);
  if (!t || t->scheme.empty() || t->has_userinfo || t->has_fragment) return false;
  if (allow_loopback && t->scheme == "http" &&
      (t->host == "127.0.0.1" || t->host == "localhost" || t->host == "::1" || t->host == "[::1]"))
    return true;
  for (const auto& entry : allowed) {
    // Entries are parsed on each call, and one that does not parse is skipped rather than failing
    // the check.
    auto a = parse_uri(entry);
    if (!a || a->scheme != t->scheme || a->host != t->host || a->port != t->port) continue;
    std::string base = a->path;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) return true;  // the whole origin
    if (t->path == base || t->path.rfind(base + "/", 0) == 0) return true;
  }
  return false;
}

// Replaces the five characters that could end an element or a quoted attribute, so escaped text
// can go into either of them.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// ---- HTTP --------------------------------------------------------------------------------

namespace {

struct AuthConfig {
  std::vector<std::string> redirect_urls{"juv://auth/callback", "app://localhost"};
  bool allow_loopback = false;
  long long access_token_seconds = kAccessTokenSeconds;
  // Holds only providers whose settings were complete and passed provider_settings_problem.
  std::map<std::string, ProviderSettings> providers;  // the configured ones, by name
  SoupSession* http = nullptr;                        // requests to the providers
};

// One configuration per App, keyed by its address. config_of uses at(), which throws when
// auth_install has not run for that App.
std::map<App*, AuthConfig>& configs() {
  static std::map<App*, AuthConfig> m;
  return m;
}

AuthConfig& config_of(App& app) { return configs().at(&app); }

AuthConfig config_from_env() {
  AuthConfig c;
  // The list is split on commas with empty items dropped. Items are not trimmed, so one with a
  // space fails parse_uri and never matches.
  if (const char* v = std::getenv("JUV_AUTH_REDIRECT_URLS"); v && *v) {
    std::stringstream ss(v);
    std::string item;
    while (std::getline(ss, item, ','))
      if (!item.empty()) c.redirect_urls.push_back(item);
  }
  if (const char* v = std::getenv("JUV_AUTH_ALLOW_LOOPBACK_REDIRECTS"); v && std::strcmp(v, "1") == 0)
    c.allow_loopback = true;
  if (const char* v = std::getenv("JUV_AUTH_ACCESS_TOKEN_SECONDS"); v && *v) {
    // atoll gives 0 for text that is not a number, so that case, like any value of zero or below,
    // keeps the default lifetime.
    const long long s = std::atoll(v);
    if (s > 0) c.access_token_seconds = s;
  }
  for (const char* name : {"discord", "google"}) {
    ProviderSettings p = provider_settings_from_env(name);
    // A provider without a client id and secret is skipped silently. One with a bad endpoint is
    // logged and skipped, and the server still starts.
    if (!p.configured()) continue;
    if (auto problem = provider_settings_problem(p)) {
      juv::log::error("juv_backend::auth", "Sign-in provider not used", {{"provider", name}, {"err", *problem}});
      continue;
    }
    c.providers.emplace(name, std::move(p));
  }
  return c;
}

// A refusal with the service's error code (the router writes it in the shape the sign-in
// client reads: "msg", "error_code", plus "message").
[[noreturn]] void refuse(int status, const char* code, const std::string& text) { throw HttpError{status, text, code}; }

// A null table, as when a request has no query, reads as empty, like a missing key.
std::string query_value(GHashTable* query, const char* key) {
  const char* v = query ? static_cast<const char*>(g_hash_table_lookup(query, key)) : nullptr;
  return v ? v : "";
}

void check_apikey(App& app, SoupServerMessage* msg, GHashTable* query) {
  const char* key = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "apikey");
  // The header wins over the query parameter. The length is compared before sodium_memcmp, which
  // needs equal lengths and compares in constant time.
  std::string k = key ? key : query_value(query, "apikey");
  if (k.empty()) refuse(401, "no_api_key", "No API key found in request");
  if (k.size() != app.anon_key.size() || sodium_memcmp(k.data(), app.anon_key.data(), k.size()) != 0)
    refuse(401, "invalid_api_key", "Invalid API key");
}

void no_store(SoupServerMessage* msg) {
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
}

// The signed-in caller, with its session still live.
AuthUser bearer_user(App& app, SoupServerMessage* msg) {
  // Every failure is refused with 403. A token with a role other than "authenticated", such as the
  // anonymous key, is turned away even when valid.
  std::string why;
  auto user = authenticate(app, msg, &why);
  if (!user) refuse(403, "bad_jwt", "invalid JWT: " + why);
  if (user->role != "authenticated") refuse(403, "bad_jwt", "invalid JWT: not a user token");
  if (!auth_session_active(app, user->claims))
    refuse(403, "session_not_found", "Session from session_id claim in JWT does not exist");
  return std::move(*user);
}

// The identity behind a token; tokens minted outside the sign-in flow describe themselves.
AuthIdentity identity_for(App& app, const AuthUser& user) {
  // A stored identity wins. Otherwise the record is rebuilt from the token: provider from
  // app_metadata.provider when it is a string, else "email", and created_at is the current time,
  // which is not stored.
  if (auto i = auth_identity(app.db, user.id)) return *i;
  AuthIdentity i;
  i.id = user.id;
  i.email = user.email;
  const json& c = user.claims;
  i.provider = c.contains("app_metadata") && c["app_metadata"].is_object() && c["app_metadata"].contains("provider") &&
                       c["app_metadata"]["provider"].is_string()
                   ? c["app_metadata"]["provider"].get<std::string>()
                   : "email";
  if (c.contains("user_metadata") && c["user_metadata"].is_object()) i.user_metadata = c["user_metadata"];
  i.created_at = now_iso();
  return i;
}

json session_json(App& app, const AuthIdentity& i, const std::string& session_id, const std::string& refresh,
                  long long lifetime) {
  // One now serves both the token's iat and expires_at. With now 1000 and lifetime 3600, exp and
  // expires_at are both 4600 and expires_in is 3600.
  const long long now = unix_now();
  return json{{"access_token", auth_access_token(app, i, session_id, now, lifetime)},
              {"token_type", "bearer"},
              {"expires_in", lifetime},
              {"expires_at", now + lifetime},
              {"refresh_token", refresh},
              {"user", auth_user_json(i)}};
}

// Lower-case letters, digits and underscores of a name, at most 32.
std::string slug_of(std::string_view name) {
  // Non-ASCII bytes are dropped, and a run of separators becomes one underscore. Trace "Ada
  // Lovelace-Jr.": "ada", the first space becomes "_" and the second is skipped, then "lovelace",
  // "-" becomes "_", "jr", and the trailing "_" is stripped, giving "ada_lovelace_jr".
  std::string out;
  for (unsigned char c : name) {
    if (g_ascii_isalnum(c)) out.push_back(static_cast<char>(g_ascii_tolower(c)));
    else if ((c == ' ' || c == '_' || c == '-' || c == '.') && !out.empty() && out.back() != '_') out.push_back('_');
    // The limit is checked after each append, so the output never exceeds 32 characters before
    // trailing underscores are stripped.
    if (out.size() >= 32) break;
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

// Every name other than "google" is labelled Discord; callers have already limited names to the
// two providers.
const char* provider_label(const std::string& p) { return p == "google" ? "Google" : "Discord"; }

json provider_metadata(const std::string& provider, const std::string& id, const std::string& full_name,
                       const std::string& username, const std::string& email, const std::optional<std::string>& avatar) {
  // email_verified simply follows whether an email is present. Callers pass an empty email when
  // the provider did not verify one.
  json m{{"iss", provider == "google" ? "https://accounts.google.com" : "https://discord.com/api"},
         {"sub", id},
         {"provider_id", id},
         {"full_name", full_name},
         {"name", full_name},
         {"preferred_username", username},
         {"email", email},
         {"email_verified", !email.empty()},
         {"phone_verified", false}};
  if (provider == "discord") m["custom_claims"] = json{{"global_name", full_name}};
  if (avatar) {
    m["avatar_url"] = *avatar;
    m["picture"] = *avatar;
  }
  return m;
}

struct DemoAccount {
  std::string id, email, username, display_name;
  std::optional<std::string> avatar;
};

// Lists every demo user with its profile, ordered by username. The display name falls back to the
// username when it is null or empty.
std::vector<DemoAccount> demo_accounts(App& app) {
  std::vector<DemoAccount> out;
  Stmt s(app.db,
         "SELECT d.user_id, d.email, p.username, COALESCE(NULLIF(p.display_name, ''), p.username), p.avatar_url "
         "FROM demo_users d JOIN profiles p ON p.id = d.user_id ORDER BY p.username");
  while (s.step()) {
    DemoAccount a{s.text(0), s.text(1), s.text(2), s.text(3), std::nullopt};
    json url = public_url(app, s.opt_text(4));
    // Only an avatar URL starting with "http" is kept, matching the page policy that allows http
    // and https images.
    if (url.is_string() && url.get<std::string>().rfind("http", 0) == 0) a.avatar = url.get<std::string>();
    out.push_back(std::move(a));
  }
  return out;
}

void send_page(SoupServerMessage* msg, int status, const std::string& body) {
  SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
  // The policy allows no scripts, no forms to other origins beyond what default-src covers, inline
  // styles only, and images from http, https or data. Framing is denied and no referrer is sent.
  soup_message_headers_replace(h, "Content-Security-Policy",
                               "default-src 'none'; style-src 'unsafe-inline'; img-src http: https: data:");
  soup_message_headers_replace(h, "X-Frame-Options", "DENY");
  soup_message_headers_replace(h, "Referrer-Policy", "no-referrer");
  no_store(msg);
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, "text/html; charset=utf-8", SOUP_MEMORY_COPY, body.data(), body.size());
}

// The title is escaped here but content is inserted as is, so callers must escape whatever they
// put in it.
std::string page_frame(const std::string& title, const std::string& content) {
  return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
         html_escape(title) +
         "</title><style>"
         "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
         "background:#111114;color:#ececf1;font:15px/1.4 system-ui,sans-serif}"
         "main{width:360px;background:#1b1b20;border:1px solid #2e2e36;padding:28px;box-shadow:6px 6px 0 #000}"
         "h1{font-size:20px;margin:0 0 4px}p{color:#a0a0ad;margin:0 0 18px}"
         "form{margin:0 0 8px}button{width:100%;display:flex;align-items:center;gap:10px;padding:10px 12px;"
         "background:#24242b;color:#ececf1;border:1px solid #34343d;font:inherit;cursor:pointer;text-align:left}"
         "button:hover{background:#2d2d36}.av{width:28px;height:28px;display:inline-flex;align-items:center;"
         "justify-content:center;background:#5865f2;font-weight:700}img.av{object-fit:cover}"
         "small{color:#a0a0ad;margin-left:auto}label{display:block;margin:18px 0 6px;color:#a0a0ad}"
         "input[type=text]{box-sizing:border-box;width:100%;padding:10px;background:#111114;color:#ececf1;"
         "border:1px solid #34343d;font:inherit;margin-bottom:8px}.err{color:#ff6b6b}"
         ".note{border-left:3px solid #f0b232;padding:6px 10px;color:#d8d8e0;font-size:13px}"
         ".submit{justify-content:center;background:#5865f2;border-color:#5865f2}"
         "</style></head><body><main>" +
         content + "</main></body></html>";
}

void error_page(SoupServerMessage* msg, int status, const std::string& text) {
  send_page(msg, status, page_frame("Sign-in failed", "<h1>Sign-in failed</h1><p class=\"err\">" + html_escape(text) + "</p>"));
}

const char* const kFlowGone = "This sign-in has expired or was already used. Start again from Juv.";

// The demo account picker of a seeded loopback backend. Its forms carry the flow's state only:
// the provider, the redirect target and the app's challenge stay with the flow.
void render_picker(App& app, SoupServerMessage* msg, const std::string& provider, const std::string& state,
                   const std::string& error = "", int error_status = 400) {
  // The hidden state is the only flow data the picker's forms carry. picker_form looks the flow up
  // again from it.
  const std::string hidden = "<input type=\"hidden\" name=\"flow\" value=\"" + html_escape(state) + "\">";
  std::string body = "<h1>Sign in with " + std::string(provider_label(provider)) +
                     "</h1><p>Choose an account to continue to Juv.</p>"
                     "<p class=\"note\">Demo sign-in: this backend was started with --seed on a loopback address, "
                     "so it offers its demo accounts without a password. It offers them nowhere else.</p>";
  if (!error.empty()) body += "<p class=\"err\">" + html_escape(error) + "</p>";
  for (const auto& a : demo_accounts(app)) {
    std::string initial;
    // The initial is the first UTF-8 character, upper-cased. A multi-byte first letter stays whole
    // because g_utf8_next_char steps over the full character.
    if (!a.display_name.empty()) {
      const char* start = a.display_name.c_str();
      const char* next = g_utf8_next_char(start);
      gchar* up = g_utf8_strup(start, next - start);
      initial = up;
      g_free(up);
    }
    const std::string avatar = a.avatar ? "<img class=\"av\" alt=\"\" src=\"" + html_escape(*a.avatar) + "\">"
                                        : "<span class=\"av\">" + html_escape(initial) + "</span>";
    body += "<form method=\"post\" action=\"/auth/v1/authorize\">" + hidden +
            "<input type=\"hidden\" name=\"user_id\" value=\"" + html_escape(a.id) + "\"><button type=\"submit\">" +
            avatar + "<span>" + html_escape(a.display_name) + "</span><small>@" + html_escape(a.username) +
            "</small></button></form>";
  }
  body += "<form method=\"post\" action=\"/auth/v1/authorize\">" + hidden +
          "<label for=\"name\">Or continue as</label><input type=\"text\" id=\"name\" name=\"name\" maxlength=\"64\" "
          "placeholder=\"Your name\" required><button class=\"submit\" type=\"submit\">Continue</button></form>";
  // error_status is used only when an error is shown; a clean picker is always 200.
  send_page(msg, error.empty() ? 200 : error_status,
            page_frame("Sign in with " + std::string(provider_label(provider)), body));
}

// Accepts both names even when the provider is not configured; sign_in_page then falls through to
// the demo picker or a 503.
bool valid_provider(const std::string& p) { return p == "discord" || p == "google"; }

std::string form_value(GHashTable* form, const char* key) {
  const char* v = form ? static_cast<const char*>(g_hash_table_lookup(form, key)) : nullptr;
  return v ? v : "";
}

// Saves the identity as this sign-in describes it and sends the browser on to the app with a
// one-time code bound to the app's challenge.
void finish_flow(App& app, SoupServerMessage* msg, const AuthFlow& flow, AuthIdentity identity) {
  // The provider always comes from the flow, and an existing identity keeps its first created_at,
  // so re-signing in does not reset it.
  identity.provider = flow.provider;
  if (auto existing = auth_identity(app.db, identity.id)) identity.created_at = existing->created_at;
  else identity.created_at = now_iso();
  auth_save_identity(app.db, identity);
  // The code is bound to the challenge the app sent when the flow started, so only the holder of
  // the matching verifier can redeem it.
  const std::string code = auth_issue_code(app.db, identity.id, flow.code_challenge, now_ms());
  juv::log::info("juv_backend::auth", "Sign-in code issued", {{"user", identity.id}, {"provider", flow.provider}});
  no_store(msg);
  const char* sep = flow.redirect_to.find('?') == std::string::npos ? "?" : "&";
  soup_server_message_set_redirect(msg, 303, (flow.redirect_to + sep + "code=" + code).c_str());
}

// The user id of an account at a provider, made (and counted as a sign-up of the caller's
// address) the first time. nullopt when the address has made too many accounts lately.
std::optional<std::string> user_for_account(App& app, SoupServerMessage* msg, const std::string& provider,
                                            const std::string& subject) {
  // Known accounts return without touching the throttle. Only a first sign-in of an account spends
  // the address's sign-up budget.
  if (auto known = auth_account_user(app.db, provider, subject)) return known;
  if (!throttle_allows(app, msg, ThrottleKind::sign_up)) return std::nullopt;
  const std::string id = new_id();
  auth_link_account(app.db, provider, subject, id);
  return id;
}

// The demo picker's form: a demo account, or a typed name that is an account of its own.
void picker_form(App& app, SoupServerMessage* msg) {
  // Returns a 403 page when demo sign-in is off, before the body is read.
  if (!app.demo_sign_in) return error_page(msg, 403, "This server offers no demo sign-in.");
  SoupMessageBody* body = soup_server_message_get_request_body(msg);
  GBytes* bytes = soup_message_body_flatten(body);
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  const std::string text(data ? data : "", size);
  g_bytes_unref(bytes);
  GHashTable* form = soup_form_decode(text.c_str());
  // The guard frees the decoded form on every one of the many early returns below, including a
  // null table from a body that did not decode.
  struct Unref {
    GHashTable* t;
    ~Unref() {
      if (t) g_hash_table_unref(t);
    }
  } guard{form};

  const std::string state = form_value(form, "flow");
  // The flow is only read here. The picker can be shown again with an error and resubmitted, and
  // the flow is taken just before finishing.
  const auto flow = auth_find_flow(app.db, state, now_ms(), false);
  if (!flow) return error_page(msg, 400, kFlowGone);

  AuthIdentity identity;
  const std::string user_id = form_value(form, "user_id");
  if (!user_id.empty()) {
    std::optional<DemoAccount> chosen;
    for (auto& a : demo_accounts(app))
      if (a.id == user_id) chosen = a;
    if (!chosen) return render_picker(app, msg, flow->provider, state, "Unknown account");
    identity.id = chosen->id;
    identity.email = chosen->email;
    identity.user_metadata = provider_metadata(flow->provider, chosen->id, chosen->display_name, chosen->username,
                                               chosen->email, chosen->avatar);
  } else {
    // The name is trimmed, rejected if it is not valid UTF-8, and NFC-normalized. It is then
    // limited to 1 to 64 characters, counted as characters rather than bytes.
    gchar* stripped = g_strstrip(g_strdup(form_value(form, "name").c_str()));
    gchar* normal = g_utf8_validate(stripped, -1, nullptr) ? g_utf8_normalize(stripped, -1, G_NORMALIZE_NFC) : nullptr;
    g_free(stripped);
    const std::string name = normal ? normal : "";
    g_free(normal);
    if (name.empty() || g_utf8_strlen(name.c_str(), -1) > 64)
      return render_picker(app, msg, flow->provider, state, "Type a name of 1 to 64 characters");
    // The name as typed is the account: names that differ in case or punctuation are others.
    auto id = user_for_account(app, msg, flow->provider, "name:" + name);
    if (!id)
      return render_picker(app, msg, flow->provider, state, "Too many new accounts from this address; try again later",
                           429);
    // A name with no ASCII letters or digits slugs to empty and becomes "user".
    std::string slug = slug_of(name);
    if (slug.empty()) slug = "user";
    identity.id = *id;
    // The address is made from the slug, the first 8 hex digits of the name's SHA-256 and the
    // provider: "Ada" with discord gives "ada.<8 hex>@discord.juv.test". Two names with the same
    // slug still get different addresses.
    identity.email = slug + "." + sha256_hex(name).substr(0, 8) + "@" + flow->provider + ".juv.test";
    identity.user_metadata = provider_metadata(flow->provider, identity.id, name, slug, identity.email, std::nullopt);
  }
  // Taking the flow here makes the second of two submissions of one page fail with kFlowGone
  // instead of issuing a second code.
  if (!auth_find_flow(app.db, state, now_ms(), true)) return error_page(msg, 400, kFlowGone);
  finish_flow(app, msg, *flow, std::move(identity));
}

// A sign-in waiting for the provider's token and user-info endpoints. The browser's request
// stays paused meanwhile; if the browser goes away, the answer is dropped.
struct ProviderReturn {
  // app and msg are borrowed. msg is held alive by the reference taken in provider_callback until
  // complete_provider_return releases it.
  App* app;
  SoupServerMessage* msg;
  AuthFlow flow;
  // Set by the disconnected or finished signal. When true, the provider's answer is discarded and
  // no response is written.
  bool gone = false;
};

void on_browser_gone(SoupServerMessage*, gpointer data) { static_cast<ProviderReturn*>(data)->gone = true; }

// Runs once, when the provider exchange ends. It owns job and deletes it on return.
void complete_provider_return(ProviderReturn* job, juv::Result<ProviderAccount> account) {
  std::unique_ptr<ProviderReturn> own(job);
  SoupServerMessage* msg = job->msg;
  // The handlers are disconnected first, because they point at job, which is freed when this
  // function returns.
  g_signal_handlers_disconnect_by_data(msg, job);
  if (!job->gone) {
    App& app = *job->app;
    const std::string& provider = job->flow.provider;
    // This runs from the main loop rather than inside a request handler, so any exception is
    // caught here and turned into a 500 page.
    try {
      if (!account) {
        juv::log::warn("juv_backend::auth", "Provider sign-in failed", {{"provider", provider}, {"err", account.error()}});
        error_page(msg, 502,
                   std::string(provider_label(provider)) + " did not confirm the sign-in. Start again from Juv.");
      } else if (auto id = user_for_account(app, msg, provider, account->subject); !id) {
        error_page(msg, 429, "Too many new accounts from this address; try again later.");
      } else {
        AuthIdentity identity;
        identity.id = *id;
        identity.email = account->email;
        identity.user_metadata = provider_metadata(provider, account->subject, account->full_name, account->username,
                                                   account->email, account->avatar_url);
        finish_flow(app, msg, job->flow, std::move(identity));
      }
    } catch (const std::exception& e) {
      juv::log::error("juv_backend::auth", "Sign-in failed", {{"err", e.what()}});
      error_page(msg, 500, "The sign-in could not be completed. Start again from Juv.");
    }
    // The message was paused in provider_callback; unpausing lets libsoup send the page or
    // redirect written above.
    soup_server_message_unpause(msg);
  }
  // Balances the g_object_ref taken in provider_callback, whether or not the browser was still
  // there.
  g_object_unref(msg);
}

}  // namespace

// POST goes to the picker form. GET checks the provider, the redirect target, the app's S256
// challenge and the throttle, in that order, and then sends the browser to the provider, shows the
// demo picker, or answers 503.
void sign_in_page(Req& r) {
  App& app = r.app;
  SoupServerMessage* msg = r.msg;
  if (r.method == "POST") return picker_form(app, msg);
  const AuthConfig& config = config_of(app);
  const std::string provider = query_value(r.query, "provider");
  std::string redirect = query_value(r.query, "redirect_to");
  if (redirect.empty()) redirect = config.redirect_urls.front();
  if (!valid_provider(provider)) return error_page(msg, 400, "Unsupported provider: " + provider);
  if (!auth_redirect_allowed(redirect, config.redirect_urls, config.allow_loopback)) {
    juv::log::warn("juv_backend::auth", "Sign-in refused", {{"redirect_to", redirect.substr(0, 200)}});
    return error_page(msg, 400, "This redirect address is not allowed: " + redirect);
  }
  // Only a sign-in that carries the app's proof key can end in a session, and only for the app.
  const std::string challenge = query_value(r.query, "code_challenge");
  const std::string method = query_value(r.query, "code_challenge_method");
  // Only the S256 method is accepted, in any letter case. A plain challenge or a missing one ends
  // the sign-in here.
  if (challenge.empty() || g_ascii_strcasecmp(method.c_str(), "s256") != 0 || !pkce_text_valid(challenge)) {
    juv::log::warn("juv_backend::auth", "Sign-in refused", {{"reason", "no S256 code challenge"}});
    return error_page(msg, 400, "This sign-in was not started by Juv: it carries no valid proof key.");
  }
  // Each start keeps a flow for a while: budgeted per client address.
  if (!throttle_allows(app, msg, ThrottleKind::sign_in))
    return error_page(msg, 429, "Too many sign-ins from this address; try again later.");
  const AuthFlow flow{provider, redirect, challenge};
  if (auto p = config.providers.find(provider); p != config.providers.end()) {
    // The flow is stored only once a real provider or the picker will use it; refusals above store
    // nothing.
    const std::string state = auth_start_flow(app.db, flow, now_ms());
    no_store(msg);
    soup_server_message_set_redirect(
        msg, 302, provider_authorize_url(p->second, app.public_base_url + "/auth/v1/callback", state).c_str());
    return;
  }
  if (app.demo_sign_in) return render_picker(app, msg, provider, auth_start_flow(app.db, flow, now_ms()));
  error_page(msg, 503, "Sign-in with " + std::string(provider_label(provider)) + " is not set up on this server.");
}

// Takes the flow by its state, checks the provider's answer, then pauses the browser's request
// while the code is exchanged for the account.
void provider_callback(Req& r) {
  App& app = r.app;
  SoupServerMessage* msg = r.msg;
  // The state is taken at once, so it is spent even when the provider reports an error or the
  // exchange later fails.
  const auto flow = auth_find_flow(app.db, query_value(r.query, "state"), now_ms(), true);
  if (!flow) {
    juv::log::warn("juv_backend::auth", "Sign-in callback refused", {{"reason", "unknown or expired state"}});
    return error_page(msg, 400, kFlowGone);
  }
  AuthConfig& config = config_of(app);
  const auto p = config.providers.find(flow->provider);
  // A flow whose provider is no longer configured is treated as gone.
  if (p == config.providers.end()) return error_page(msg, 400, kFlowGone);
  if (const std::string error = query_value(r.query, "error"); !error.empty()) {
    juv::log::info("juv_backend::auth", "Sign-in ended at the provider",
                   {{"provider", flow->provider}, {"error", error.substr(0, 64)}});
    return error_page(msg, 400, std::string("The sign-in was not completed at ") + provider_label(flow->provider) +
                                    ". Start again from Juv.");
  }
  const std::string code = query_value(r.query, "code");
  if (code.empty() || code.size() > 2048) return error_page(msg, 400, "The provider sent no sign-in code.");

  // job lives on the heap until complete_provider_return deletes it. The extra reference keeps msg
  // valid while the request is paused.
  auto* job = new ProviderReturn{&app, msg, *flow};
  g_object_ref(msg);
  g_signal_connect(msg, "disconnected", G_CALLBACK(on_browser_gone), job);
  // Both signals set gone, so a browser that drops the request before the answer arrives gets
  // nothing written to it.
  g_signal_connect(msg, "finished", G_CALLBACK(on_browser_gone), job);
  soup_server_message_pause(msg);
  provider_fetch_account(config.http, p->second, code, app.public_base_url + "/auth/v1/callback",
                         [job](juv::Result<ProviderAccount> account) { complete_provider_return(job, std::move(account)); });
}

namespace {

// Both fields must be JSON strings. refuse throws, so the cases of the switch below never fall
// through into one another.
void exchange_code(Req& req, const json& body) {
  App& app = req.app;
  for (const char* key : {"auth_code", "code_verifier"})
    if (!body.contains(key) || !body[key].is_string()) refuse(400, "validation_failed", std::string(key) + " is required");
  const auto r =
      auth_redeem_code(app.db, body["auth_code"].get<std::string>(), body["code_verifier"].get<std::string>(), now_ms());
  switch (r.status) {
    case CodeStatus::not_found:
      refuse(404, "flow_state_not_found", "invalid flow state, no valid flow state found");
    case CodeStatus::expired:
      refuse(400, "flow_state_expired", "invalid flow state, flow state has expired");
    case CodeStatus::bad_verifier:
      juv::log::warn("juv_backend::auth", "Sign-in code refused", {{"reason", "the verifier does not match"}});
      refuse(400, "bad_code_verifier", "code challenge does not match previously saved code verifier");
    case CodeStatus::ok:
      break;
  }
  // The identity was saved by finish_flow before the code was issued, so a missing one means the
  // row was removed in between.
  const auto identity = auth_identity(app.db, r.user_id);
  if (!identity) refuse(404, "user_not_found", "User not found");
  const auto issued = auth_start_session(app.db, identity->id);
  juv::log::info("juv_backend::auth", "Signed in", {{"user", identity->id}, {"provider", identity->provider}});
  no_store(req.msg);
  // A new session is started on each exchange; each session's refresh token carries its own
  // rotation history.
  reply_json(req.msg, 200,
             session_json(app, *identity, issued.session_id, issued.refresh_token, config_of(app).access_token_seconds));
}

void refresh(Req& req, const json& body) {
  App& app = req.app;
  if (!body.contains("refresh_token") || !body["refresh_token"].is_string())
    refuse(400, "validation_failed", "refresh_token is required");
  // A reused token has already revoked its session inside auth_rotate_refresh. user_access_changed
  // then acts on that user before the refusal is sent.
  const auto r = auth_rotate_refresh(app.db, body["refresh_token"].get<std::string>());
  switch (r.status) {
    case RotateStatus::not_found:
      refuse(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
    case RotateStatus::reused:
      juv::log::warn("juv_backend::auth", "Refresh token reused; session revoked", {{"user", r.user_id}});
      user_access_changed(app, r.user_id);
      refuse(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
    case RotateStatus::session_revoked:
      refuse(400, "session_expired", "Invalid Refresh Token: Session Expired");
    case RotateStatus::ok:
      break;
  }
  // Only the id is known here, so identity_for uses the stored identity. Without one, the fallback
  // has an empty email and provider "email", since u has no claims.
  AuthUser u;
  u.id = r.user_id;
  const AuthIdentity identity = identity_for(app, u);
  no_store(req.msg);
  reply_json(req.msg, 200, session_json(app, identity, r.session_id, r.refresh_token, config_of(app).access_token_seconds));
}

}  // namespace

void grant_token(Req& req) {
  // The API key is checked before anything else, and the grant type before the body is parsed, so
  // a bad request never reaches the database.
  check_apikey(req.app, req.msg, req.query);
  const std::string grant = query_value(req.query, "grant_type");
  if (grant != "refresh_token" && grant != "pkce") refuse(400, "unsupported_grant_type", "Unsupported grant type");
  const json body = parse_json_body(req.msg);
  if (grant == "pkce") exchange_code(req, body);
  else refresh(req, body);
}

void get_signed_in_user(Req& r) {
  // Needs both the anonymous key and a live user token. The record comes from the stored identity,
  // or else from the token's claims.
  check_apikey(r.app, r.msg, r.query);
  const AuthUser user = bearer_user(r.app, r.msg);
  no_store(r.msg);
  reply_json(r.msg, 200, auth_user_json(identity_for(r.app, user)));
}

void sign_out(Req& r) {
  App& app = r.app;
  check_apikey(app, r.msg, r.query);
  std::string scope = query_value(r.query, "scope");
  // A missing scope means global. "local" ends only the caller's session, and "others" ends all
  // the user's sessions but that one.
  if (scope.empty()) scope = "global";
  if (scope != "global" && scope != "local" && scope != "others")
    refuse(400, "validation_failed", "scope must be global, local or others");
  const AuthUser user = bearer_user(app, r.msg);
  const json sid = user.claims.contains("session_id") ? user.claims["session_id"] : json();
  const std::string session_id = sid.is_string() ? sid.get<std::string>() : "";
  // Global passes no session to keep, so every live session of the user is revoked, the caller's
  // included.
  if (scope == "global") auth_revoke_user_sessions(app.db, user.id);
  else if (scope == "others") auth_revoke_user_sessions(app.db, user.id, session_id);
  else if (!session_id.empty()) auth_revoke_session(app.db, session_id);
  // Sockets of the sessions that ended close now, before anything else can reach them.
  user_access_changed(app, user.id);
  reply_no_content(r.msg);
}

// Must run before any handler here: config_of throws for an App with no entry. The HTTP session
// times out requests after 20 seconds and idle connections after 30.
void auth_install(App& app, SoupServer*) {
  AuthConfig& c = configs()[&app] = config_from_env();
  c.http = soup_session_new_with_options("timeout", 20, "idle-timeout", 30, "user-agent", "juv-backend", nullptr);
  for (const auto& [name, p] : c.providers)
    juv::log::info("juv_backend::auth", "Sign-in provider ready", {{"provider", name}, {"authorize", p.authorize_url}});
  if (app.demo_sign_in) juv::log::info("juv_backend::auth", "Demo sign-in offered (seeded, loopback)");
}

std::string make_anon_key(const std::string& secret) {
  // Fixed iat and exp make the key depend only on the secret, so the same secret always yields the
  // same anonymous key.
  return jwt_sign({{"iss", "juv-backend"}, {"role", "anon"}, {"iat", 1767225600}, {"exp", 4102444800}}, secret);
}

}  // namespace juvb
