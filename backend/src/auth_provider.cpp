/*
 * Runs an OAuth authorization-code sign-in against an external provider. Each provider's
 * endpoints, scopes and client credentials come from environment variables, with Google or Discord
 * defaults, and provider_settings_problem refuses endpoints that are neither https nor http on a
 * loopback host. provider_authorize_url builds the address the browser is sent to. After the
 * redirect, provider_fetch_account trades the code at the token endpoint, calls the user-info
 * endpoint with the bearer token it got, and turns the record into a ProviderAccount. Both
 * requests go through send_for_json, which works asynchronously on the GLib main loop and hands a
 * Result to a callback instead of returning one.
 */
#include "auth_provider.hpp"

#include <glib.h>

#include <cstdlib>
#include <memory>

namespace juvb {

using nlohmann::json;
using juv::fail;
using juv::Result;

namespace {

struct Defaults {
  const char *authorize, *token, *userinfo, *scopes;
};

// Any name other than "google" gets the Discord defaults.
Defaults defaults_of(const std::string& name) {
  if (name == "google")
    return {"https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token",
            "https://openidconnect.googleapis.com/v1/userinfo", "openid email profile"};
  return {"https://discord.com/oauth2/authorize", "https://discord.com/api/oauth2/token",
          "https://discord.com/api/users/@me", "identify email"};
}

// A variable that is set but empty counts as unset and gives the fallback.
std::string env_or(const std::string& key, const char* fallback) {
  const char* v = std::getenv(key.c_str());
  return v && *v ? v : fallback;
}

// Replies larger than this are not a token or a user record.
constexpr gsize kMaxReplyBytes = 256 * 1024;

// Strings are returned as they are and integers as decimal text, so numeric ids still read as
// text; any other type gives "".
std::string text_of(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  return "";
}

// True only for a JSON boolean true; the string "true" does not count.
bool flag_of(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Sends a request and hands its JSON object reply (2xx only) to `done` on the main loop.
void send_for_json(SoupSession* session, SoupMessage* msg, const char* what,
                   std::function<void(Result<json>)> done) {
  // Pending travels as the callback's user data; the callback takes it into a unique_ptr, so it is
  // freed on every return path.
  struct Pending {
    std::string what;
    std::function<void(Result<json>)> done;
  };
  soup_message_headers_replace(soup_message_get_request_headers(msg), "Accept", "application/json");
  // A redirect would carry the client secret or the access token somewhere else.
  soup_message_add_flags(msg, SOUP_MESSAGE_NO_REDIRECT);
  auto* pending = new Pending{what, std::move(done)};
  soup_session_send_and_read_async(
      session, msg, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        auto* s = SOUP_SESSION(source);
        SoupMessage* m = soup_session_get_async_result_message(s, res);
        GError* err = nullptr;
        GBytes* bytes = soup_session_send_and_read_finish(s, res, &err);
        if (!bytes) {
          std::string why = p->what + ": " + (err ? err->message : "no answer");
          g_clear_error(&err);
          return p->done(fail(why));
        }
        gsize size = 0;
        const char* data_ptr = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        // Without a message the status is 0, which the 2xx check treats as a failure.
        const guint status = m ? soup_message_get_status(m) : 0;
        // Parsing with exceptions off turns bad JSON into a discarded value rather than an object;
        // a reply over 256 KiB is not parsed at all.
        json body = size <= kMaxReplyBytes ? json::parse(data_ptr, data_ptr + size, nullptr, false) : json();
        g_bytes_unref(bytes);
        if (status < 200 || status >= 300) {
          // The provider's error code only: its other text might echo what was sent.
          std::string code = body.is_object() ? text_of(body, "error") : "";
          // The provider's error code is cut to 64 characters before it goes into the failure
          // text.
          if (code.size() > 64) code.resize(64);
          return p->done(fail(p->what + " answered " + std::to_string(status) + (code.empty() ? "" : " " + code)));
        }
        if (!body.is_object()) return p->done(fail(p->what + " gave no JSON object"));
        p->done(std::move(body));
      },
      pending);
  // The caller's reference to the message is released here; the callback gets the message back
  // through the async result.
  g_object_unref(msg);
}

}  // namespace

ProviderSettings provider_settings_from_env(const std::string& name) {
  const Defaults d = defaults_of(name);
  // The provider name is uppercased into the prefix: "google" reads JUV_AUTH_GOOGLE_CLIENT_ID,
  // JUV_AUTH_GOOGLE_TOKEN_URL and so on.
  gchar* upper = g_ascii_strup(name.c_str(), -1);
  const std::string prefix = std::string("JUV_AUTH_") + upper + "_";
  g_free(upper);
  ProviderSettings p;
  p.name = name;
  // The client id and secret have no defaults; unset, they are empty strings.
  p.client_id = env_or(prefix + "CLIENT_ID", "");
  p.client_secret = env_or(prefix + "CLIENT_SECRET", "");
  p.authorize_url = env_or(prefix + "AUTHORIZE_URL", d.authorize);
  p.token_url = env_or(prefix + "TOKEN_URL", d.token);
  p.userinfo_url = env_or(prefix + "USERINFO_URL", d.userinfo);
  p.scopes = env_or(prefix + "SCOPES", d.scopes);
  return p;
}

std::optional<std::string> provider_settings_problem(const ProviderSettings& p) {
  for (const std::string* url : {&p.authorize_url, &p.token_url, &p.userinfo_url}) {
    GUri* u = g_uri_parse(url->c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!u) return "not an address: " + *url;
    const std::string scheme = g_uri_get_scheme(u) ? g_uri_get_scheme(u) : "";
    const std::string host = g_uri_get_host(u) ? g_uri_get_host(u) : "";
    g_uri_unref(u);
    if (g_ascii_strcasecmp(scheme.c_str(), "https") == 0 && !host.empty()) continue;
    // A host that parses as an IP literal decides by its address; any other name than "localhost"
    // stays non-loopback.
    bool loopback = host == "localhost";
    if (GInetAddress* a = g_inet_address_new_from_string(host.c_str())) {
      loopback = g_inet_address_get_is_loopback(a);
      g_object_unref(a);
    }
    if (g_ascii_strcasecmp(scheme.c_str(), "http") == 0 && loopback) continue;
    return "an endpoint must be https (or http on a loopback host): " + *url;
  }
  return std::nullopt;
}

std::string provider_authorize_url(const ProviderSettings& p, const std::string& redirect_uri,
                                   const std::string& state) {
  // soup_form_encode percent-encodes each value, so the state and redirect address travel intact.
  gchar* query = soup_form_encode("response_type", "code", "client_id", p.client_id.c_str(), "redirect_uri",
                                  redirect_uri.c_str(), "scope", p.scopes.c_str(), "state", state.c_str(), nullptr);
  // "&" is used when the configured authorize address already has a query.
  std::string url = p.authorize_url + (p.authorize_url.find('?') == std::string::npos ? "?" : "&") + query;
  g_free(query);
  return url;
}

// Maps a Google-shaped record (sub, email_verified, picture) or otherwise a Discord-shaped one
// (id, verified, global_name, avatar hash). An email is kept only when the matching flag is a
// boolean true; a subject that is empty or over 255 characters fails.
Result<ProviderAccount> provider_account_from(const std::string& provider, const json& r) {
  if (!r.is_object()) return fail("the user record is not an object");
  ProviderAccount a;
  if (provider == "google") {
    a.subject = text_of(r, "sub");
    if (flag_of(r, "email_verified")) a.email = text_of(r, "email");
    a.full_name = text_of(r, "name");
    const std::string email = text_of(r, "email");
    // The username is the part of the email before '@': an email with no '@' is used whole, and no
    // email gives "".
    a.username = email.substr(0, email.find('@'));
    if (const std::string pic = text_of(r, "picture"); pic.rfind("https://", 0) == 0) a.avatar_url = pic;
  } else {
    a.subject = text_of(r, "id");
    if (flag_of(r, "verified")) a.email = text_of(r, "email");
    a.username = text_of(r, "username");
    a.full_name = text_of(r, "global_name");
    if (a.full_name.empty()) a.full_name = a.username;
    const std::string hash = text_of(r, "avatar");
    // The avatar hash is used only when it is 1 to 64 characters of letters, digits or underscore,
    // because it is placed into the CDN address as is.
    bool plain = !hash.empty() && hash.size() <= 64;
    for (char c : hash) plain = plain && (g_ascii_isalnum(c) || c == '_');
    if (plain && !a.subject.empty())
      a.avatar_url = "https://cdn.discordapp.com/avatars/" + a.subject + "/" + hash + ".png";
  }
  if (a.subject.empty() || a.subject.size() > 255) return fail("the user record has no account id");
  if (a.full_name.empty()) a.full_name = a.username;
  return a;
}

void provider_fetch_account(SoupSession* session, const ProviderSettings& p, const std::string& code,
                            const std::string& redirect_uri, std::function<void(Result<ProviderAccount>)> done) {
  SoupMessage* token = soup_message_new_from_encoded_form(
      "POST", p.token_url.c_str(),
      soup_form_encode("grant_type", "authorization_code", "code", code.c_str(), "redirect_uri", redirect_uri.c_str(),
                       "client_id", p.client_id.c_str(), "client_secret", p.client_secret.c_str(), nullptr));
  // An unparsable token address is reported through done at once, without sending anything.
  if (!token) return done(fail("the token endpoint is not an address"));
  send_for_json(session, token, "the token endpoint",
                [session, p, done = std::move(done)](Result<json> reply) mutable {
                  if (!reply) return done(reply.failure());
                  const std::string access = text_of(*reply, "access_token");
                  const std::string type = text_of(*reply, "token_type");
                  // token_type may be absent; when present it must be "bearer" in any letter case.
                  if (access.empty() || (!type.empty() && g_ascii_strcasecmp(type.c_str(), "bearer") != 0))
                    return done(fail("the token endpoint gave no bearer token"));
                  SoupMessage* info = soup_message_new("GET", p.userinfo_url.c_str());
                  if (!info) return done(fail("the user-info endpoint is not an address"));
                  soup_message_headers_replace(soup_message_get_request_headers(info), "Authorization",
                                               ("Bearer " + access).c_str());
                  send_for_json(session, info, "the user-info endpoint",
                                [p, done = std::move(done)](Result<json> record) {
                                  if (!record) return done(record.failure());
                                  done(provider_account_from(p.name, *record));
                                });
                });
}

}  // namespace juvb
