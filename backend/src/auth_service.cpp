// The sign-in service under /auth/v1.
//
//   GET  /authorize?provider=discord|google&redirect_to=URL  the provider's sign-in page
//   POST /authorize                                          the page's form: signs in, 303 to
//                                                            redirect_to#access_token=...
//   GET  /user                                               the signed-in user
//   POST /token?grant_type=refresh_token                     rotates a refresh token
//   POST /logout?scope=global|local|others                   ends sessions
//
// The page stands in for the outside identity provider: it offers the demo accounts and lets
// anyone type a name. Tokens come back in the redirect's fragment (implicit flow). Every call
// but the page needs the project's anonymous key in the "apikey" header or query parameter.
#include "auth_service.hpp"

#include <glib.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "common/log/log.hpp"
#include "core.hpp"
#include "db.hpp"
#include "endpoints.hpp"
#include "jwt.hpp"

namespace juvb {

using nlohmann::json;

namespace {

std::string sha256_hex(std::string_view text) {
  unsigned char h[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, h, sizeof h);
  return hex;
}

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

std::optional<AuthIdentity> auth_identity(sqlite3* db, const std::string& user_id) {
  Stmt s(db, "SELECT id, provider, email, user_metadata, created_at FROM auth_identities WHERE id = ?1");
  s.bind(1, user_id);
  if (!s.step()) return std::nullopt;
  AuthIdentity i;
  i.id = s.text(0);
  i.provider = s.text(1);
  i.email = s.text(2);
  i.user_metadata = json::parse(s.text(3), nullptr, false);
  if (!i.user_metadata.is_object()) i.user_metadata = json::object();
  i.created_at = s.text(4);
  return i;
}

static std::optional<std::string> identity_id_by_email(sqlite3* db, const std::string& email) {
  Stmt s(db, "SELECT id FROM auth_identities WHERE email = ?1");
  s.bind(1, email);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

void auth_save_identity(sqlite3* db, const AuthIdentity& i) {
  const std::string now = now_iso();
  Stmt s(db,
         "INSERT INTO auth_identities (id, provider, email, user_metadata, created_at, updated_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?5) "
         "ON CONFLICT(id) DO UPDATE SET provider = ?2, email = ?3, user_metadata = ?4, updated_at = ?5");
  s.bind(1, i.id).bind(2, i.provider).bind(3, i.email).bind(4, i.user_metadata.dump(-1, ' ', false, json::error_handler_t::replace));
  s.bind(5, i.created_at.empty() ? now : i.created_at).run();
}

static std::string insert_refresh(sqlite3* db, const std::string& session_id) {
  const std::string token = random_hex(16);
  Stmt s(db, "INSERT INTO auth_refresh_tokens (token_hash, session_id, created_at) VALUES (?1, ?2, ?3)");
  s.bind(1, sha256_hex(token)).bind(2, session_id).bind(3, now_iso()).run();
  return token;
}

IssuedRefresh auth_start_session(sqlite3* db, const std::string& user_id) {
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

RotateResult auth_rotate_refresh(sqlite3* db, std::string_view refresh_token) {
  RotateResult r;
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
    if (!s.step()) return r;
    r.session_id = s.text(0);
    spent = s.integer(1) != 0;
    r.user_id = s.text(2);
    revoked_at = s.opt_text(3);
  }
  if (revoked_at) {
    r.status = RotateStatus::session_revoked;
    return r;
  }
  if (spent) {
    // A spent token shown again: someone else holds a copy. End the whole sign-in.
    Stmt s(db, "UPDATE auth_sessions SET revoked_at = ?2 WHERE id = ?1");
    s.bind(1, r.session_id).bind(2, now_iso()).run();
    tx.commit();
    r.status = RotateStatus::reused;
    return r;
  }
  {
    Stmt s(db, "UPDATE auth_refresh_tokens SET spent = 1 WHERE token_hash = ?1");
    s.bind(1, hash).run();
  }
  r.refresh_token = insert_refresh(db, r.session_id);
  tx.commit();
  r.status = RotateStatus::ok;
  return r;
}

void auth_revoke_session(sqlite3* db, const std::string& session_id) {
  Stmt s(db, "UPDATE auth_sessions SET revoked_at = ?2 WHERE id = ?1 AND revoked_at IS NULL");
  s.bind(1, session_id).bind(2, now_iso()).run();
}

void auth_revoke_user_sessions(sqlite3* db, const std::string& user_id, const std::string& keep_session_id) {
  Stmt s(db, "UPDATE auth_sessions SET revoked_at = ?2 WHERE user_id = ?1 AND id <> ?3 AND revoked_at IS NULL");
  s.bind(1, user_id).bind(2, now_iso()).bind(3, keep_session_id).run();
}

bool auth_session_live(sqlite3* db, const std::string& session_id) {
  Stmt s(db, "SELECT 1 FROM auth_sessions WHERE id = ?1 AND revoked_at IS NULL");
  s.bind(1, session_id);
  return s.step();
}

bool auth_session_active(App& app, const json& claims) {
  if (!claims.is_object() || !claims.contains("session_id")) return true;
  const json& sid = claims["session_id"];
  return sid.is_string() && auth_session_live(app.db, sid.get<std::string>());
}

// ---- tokens and records ------------------------------------------------------------------

static json app_metadata(const AuthIdentity& i) {
  return json{{"provider", i.provider}, {"providers", json::array({i.provider})}};
}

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

struct UriParts {
  std::string scheme, host, path;
  int port = -1;
  bool has_userinfo = false, has_fragment = false;
};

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

bool auth_redirect_allowed(std::string_view target, const std::vector<std::string>& allowed, bool allow_loopback) {
  auto t = parse_uri(target);
  if (!t || t->scheme.empty() || t->has_userinfo || t->has_fragment) return false;
  if (allow_loopback && t->scheme == "http" &&
      (t->host == "127.0.0.1" || t->host == "localhost" || t->host == "::1" || t->host == "[::1]"))
    return true;
  for (const auto& entry : allowed) {
    auto a = parse_uri(entry);
    if (!a || a->scheme != t->scheme || a->host != t->host || a->port != t->port) continue;
    std::string base = a->path;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) return true;  // the whole origin
    if (t->path == base || t->path.rfind(base + "/", 0) == 0) return true;
  }
  return false;
}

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
};

std::map<App*, AuthConfig>& configs() {
  static std::map<App*, AuthConfig> m;
  return m;
}

const AuthConfig& config_of(App& app) { return configs().at(&app); }

AuthConfig config_from_env() {
  AuthConfig c;
  if (const char* v = std::getenv("JUV_AUTH_REDIRECT_URLS"); v && *v) {
    std::stringstream ss(v);
    std::string item;
    while (std::getline(ss, item, ','))
      if (!item.empty()) c.redirect_urls.push_back(item);
  }
  if (const char* v = std::getenv("JUV_AUTH_ALLOW_LOOPBACK_REDIRECTS"); v && std::strcmp(v, "1") == 0)
    c.allow_loopback = true;
  if (const char* v = std::getenv("JUV_AUTH_ACCESS_TOKEN_SECONDS"); v && *v) {
    const long long s = std::atoll(v);
    if (s > 0) c.access_token_seconds = s;
  }
  return c;
}

// A refusal with the service's error code (the router writes it in the shape the sign-in
// client reads: "msg", "error_code", plus "message").
[[noreturn]] void refuse(int status, const char* code, const std::string& text) { throw HttpError{status, text, code}; }

std::string query_value(GHashTable* query, const char* key) {
  const char* v = query ? static_cast<const char*>(g_hash_table_lookup(query, key)) : nullptr;
  return v ? v : "";
}

void check_apikey(App& app, SoupServerMessage* msg, GHashTable* query) {
  const char* key = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "apikey");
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
  std::string out;
  for (unsigned char c : name) {
    if (g_ascii_isalnum(c)) out.push_back(static_cast<char>(g_ascii_tolower(c)));
    else if ((c == ' ' || c == '_' || c == '-' || c == '.') && !out.empty() && out.back() != '_') out.push_back('_');
    if (out.size() >= 32) break;
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

const char* provider_label(const std::string& p) { return p == "google" ? "Google" : "Discord"; }

json provider_metadata(const std::string& provider, const std::string& id, const std::string& full_name,
                       const std::string& username, const std::string& email, const std::optional<std::string>& avatar) {
  json m{{"iss", provider == "google" ? "https://accounts.google.com" : "https://discord.com/api"},
         {"sub", id},
         {"provider_id", id},
         {"full_name", full_name},
         {"name", full_name},
         {"preferred_username", username},
         {"email", email},
         {"email_verified", true},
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

std::vector<DemoAccount> demo_accounts(App& app) {
  std::vector<DemoAccount> out;
  Stmt s(app.db,
         "SELECT d.user_id, d.email, p.username, COALESCE(NULLIF(p.display_name, ''), p.username), p.avatar_url "
         "FROM demo_users d JOIN profiles p ON p.id = d.user_id ORDER BY p.username");
  while (s.step()) {
    DemoAccount a{s.text(0), s.text(1), s.text(2), s.text(3), std::nullopt};
    json url = public_url(app, s.opt_text(4));
    if (url.is_string() && url.get<std::string>().rfind("http", 0) == 0) a.avatar = url.get<std::string>();
    out.push_back(std::move(a));
  }
  return out;
}

void send_page(SoupServerMessage* msg, int status, const std::string& body) {
  SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(h, "Content-Security-Policy",
                               "default-src 'none'; style-src 'unsafe-inline'; img-src http: https: data:");
  soup_message_headers_replace(h, "X-Frame-Options", "DENY");
  soup_message_headers_replace(h, "Referrer-Policy", "no-referrer");
  no_store(msg);
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, "text/html; charset=utf-8", SOUP_MEMORY_COPY, body.data(), body.size());
}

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
         ".submit{justify-content:center;background:#5865f2;border-color:#5865f2}"
         "</style></head><body><main>" +
         content + "</main></body></html>";
}

void error_page(SoupServerMessage* msg, int status, const std::string& text) {
  send_page(msg, status, page_frame("Sign-in failed", "<h1>Sign-in failed</h1><p class=\"err\">" + html_escape(text) + "</p>"));
}

void render_provider_page(App& app, SoupServerMessage* msg, const std::string& provider, const std::string& redirect,
                          const std::string& error = "") {
  const std::string hidden = "<input type=\"hidden\" name=\"provider\" value=\"" + html_escape(provider) +
                             "\"><input type=\"hidden\" name=\"redirect_to\" value=\"" + html_escape(redirect) + "\">";
  std::string body = "<h1>Sign in with " + std::string(provider_label(provider)) +
                     "</h1><p>Choose an account to continue to Juv.</p>";
  if (!error.empty()) body += "<p class=\"err\">" + html_escape(error) + "</p>";
  for (const auto& a : demo_accounts(app)) {
    std::string initial;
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
  send_page(msg, error.empty() ? 200 : 400, page_frame("Sign in with " + std::string(provider_label(provider)), body));
}

bool valid_provider(const std::string& p) { return p == "discord" || p == "google"; }

std::string form_value(GHashTable* form, const char* key) {
  const char* v = form ? static_cast<const char*>(g_hash_table_lookup(form, key)) : nullptr;
  return v ? v : "";
}

}  // namespace

void sign_in_page(Req& r) {
  App& app = r.app;
  SoupServerMessage* msg = r.msg;
  const AuthConfig& config = config_of(app);
  const bool post = r.method == "POST";
  GHashTable* form = r.query;
  GHashTable* owned = nullptr;
  if (post) {
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    GBytes* bytes = soup_message_body_flatten(body);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    const std::string text(data ? data : "", size);
    g_bytes_unref(bytes);
    owned = soup_form_decode(text.c_str());
    form = owned;
  }
  struct Unref {
    GHashTable* t;
    ~Unref() {
      if (t) g_hash_table_unref(t);
    }
  } guard{owned};

  const std::string provider = form_value(form, "provider");
  std::string redirect = form_value(form, "redirect_to");
  if (redirect.empty()) redirect = config.redirect_urls.front();
  if (!valid_provider(provider)) return error_page(msg, 400, "Unsupported provider: " + provider);
  if (!auth_redirect_allowed(redirect, config.redirect_urls, config.allow_loopback)) {
    juv::log::warn("juv_backend::auth", "Sign-in refused", {{"redirect_to", redirect.substr(0, 200)}});
    return error_page(msg, 400, "This redirect address is not allowed: " + redirect);
  }
  if (!post) return render_provider_page(app, msg, provider, redirect);

  AuthIdentity identity;
  const std::string user_id = form_value(form, "user_id");
  std::string name = form_value(form, "name");
  if (!user_id.empty()) {
    std::optional<DemoAccount> chosen;
    for (auto& a : demo_accounts(app))
      if (a.id == user_id) chosen = a;
    if (!chosen) return render_provider_page(app, msg, provider, redirect, "Unknown account");
    identity.id = chosen->id;
    identity.email = chosen->email;
    identity.user_metadata =
        provider_metadata(provider, chosen->id, chosen->display_name, chosen->username, chosen->email, chosen->avatar);
  } else {
    gchar* stripped = g_strstrip(g_strdup(name.c_str()));
    name = stripped;
    g_free(stripped);
    if (name.empty() || !g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr) ||
        g_utf8_strlen(name.c_str(), -1) > 64)
      return render_provider_page(app, msg, provider, redirect, "Type a name of 1 to 64 characters");
    std::string slug = slug_of(name);
    if (slug.empty()) slug = "user_" + random_hex(3);
    identity.email = slug + "@" + provider + ".juv.test";
    identity.id = identity_id_by_email(app.db, identity.email).value_or(new_id());
    identity.user_metadata = provider_metadata(provider, identity.id, name, slug, identity.email, std::nullopt);
  }
  identity.provider = provider;
  if (auto existing = auth_identity(app.db, identity.id)) identity.created_at = existing->created_at;
  else identity.created_at = now_iso();
  auth_save_identity(app.db, identity);

  const auto issued = auth_start_session(app.db, identity.id);
  const long long now = unix_now();
  const long long life = config.access_token_seconds;
  const std::string access = auth_access_token(app, identity, issued.session_id, now, life);
  const std::string fragment = "access_token=" + access + "&expires_at=" + std::to_string(now + life) +
                               "&expires_in=" + std::to_string(life) + "&refresh_token=" + issued.refresh_token +
                               "&token_type=bearer";
  juv::log::info("juv_backend::auth", "Signed in", {{"user", identity.id}, {"provider", provider}});
  no_store(msg);
  soup_server_message_set_redirect(msg, 303, (redirect + "#" + fragment).c_str());
}

void refresh_session(Req& req) {
  App& app = req.app;
  check_apikey(app, req.msg, req.query);
  if (query_value(req.query, "grant_type") != "refresh_token")
    refuse(400, "unsupported_grant_type", "Unsupported grant type");
  const json body = parse_json_body(req.msg);
  if (!body.contains("refresh_token") || !body["refresh_token"].is_string())
    refuse(400, "validation_failed", "refresh_token is required");
  const auto r = auth_rotate_refresh(app.db, body["refresh_token"].get<std::string>());
  switch (r.status) {
    case RotateStatus::not_found:
      refuse(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
    case RotateStatus::reused:
      juv::log::warn("juv_backend::auth", "Refresh token reused; session revoked", {{"user", r.user_id}});
      refuse(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
    case RotateStatus::session_revoked:
      refuse(400, "session_expired", "Invalid Refresh Token: Session Expired");
    case RotateStatus::ok:
      break;
  }
  AuthUser u;
  u.id = r.user_id;
  const AuthIdentity identity = identity_for(app, u);
  no_store(req.msg);
  reply_json(req.msg, 200, session_json(app, identity, r.session_id, r.refresh_token, config_of(app).access_token_seconds));
}

void get_signed_in_user(Req& r) {
  check_apikey(r.app, r.msg, r.query);
  const AuthUser user = bearer_user(r.app, r.msg);
  no_store(r.msg);
  reply_json(r.msg, 200, auth_user_json(identity_for(r.app, user)));
}

void sign_out(Req& r) {
  App& app = r.app;
  check_apikey(app, r.msg, r.query);
  std::string scope = query_value(r.query, "scope");
  if (scope.empty()) scope = "global";
  if (scope != "global" && scope != "local" && scope != "others")
    refuse(400, "validation_failed", "scope must be global, local or others");
  const AuthUser user = bearer_user(app, r.msg);
  const json sid = user.claims.contains("session_id") ? user.claims["session_id"] : json();
  const std::string session_id = sid.is_string() ? sid.get<std::string>() : "";
  if (scope == "global") auth_revoke_user_sessions(app.db, user.id);
  else if (scope == "others") auth_revoke_user_sessions(app.db, user.id, session_id);
  else if (!session_id.empty()) auth_revoke_session(app.db, session_id);
  reply_no_content(r.msg);
}


void auth_install(App& app, SoupServer*) { configs()[&app] = config_from_env(); }

std::string make_anon_key(const std::string& secret) {
  return jwt_sign({{"iss", "juv-backend"}, {"role", "anon"}, {"iat", 1767225600}, {"exp", 4102444800}}, secret);
}

}  // namespace juvb
