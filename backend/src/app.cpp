// Shared helpers of the backend: authentication, JSON replies with CORS, request bodies,
// membership look-ups and gateway delivery.
#include "app.hpp"
#include "auth_service.hpp"

#include "core.hpp"
#include "db.hpp"
#include "jwt.hpp"

namespace juvb {

// Verifies the signature and times with app.secret at the current time. It then requires the
// audience "authenticated" (as a string or in an array), a subject of 1 to 128 bytes, an exp
// claim, a non-empty session_id and a session that auth_session_active still accepts. fail writes
// the reason only when error is non-null.
std::optional<AuthUser> authenticate_token(App& app, std::string_view token, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<AuthUser> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (token.empty()) return fail("Missing access token");
  std::string why;
  auto claims = jwt_verify(token, app.secret, unix_now(), &why);
  if (!claims) return fail("Invalid access token: " + why);
  const auto& aud = (*claims)["aud"];
  // aud may be a single string or an array; any matching element in the array is enough.
  bool aud_ok = aud.is_string() && aud.get<std::string>() == "authenticated";
  if (aud.is_array())
    for (const auto& a : aud) aud_ok = aud_ok || (a.is_string() && a.get<std::string>() == "authenticated");
  if (!aud_ok) return fail("Invalid access token: wrong audience");
  const auto& sub = (*claims)["sub"];
  // The subject is bounded to 128 bytes, the same bound required_id puts on ids read from a body.
  if (!sub.is_string() || sub.get<std::string>().empty() || sub.get<std::string>().size() > 128)
    return fail("Invalid access token: no subject");
  // Every user token ends: at its expiry, and when its sign-in session is signed out. A token
  // without either could never be revoked.
  if (!claims->contains("exp")) return fail("Invalid access token: no expiry");
  const auto& sid = (*claims)["session_id"];
  if (!sid.is_string() || sid.get<std::string>().empty()) return fail("Invalid access token: no session");
  if (!auth_session_active(app, *claims)) return fail("Invalid access token: the session has ended");
  AuthUser u;
  u.id = sub.get<std::string>();
  if (claims->contains("email") && (*claims)["email"].is_string()) u.email = (*claims)["email"];
  // A missing or non-string role becomes "authenticated".
  u.role = claims->contains("role") && (*claims)["role"].is_string() ? (*claims)["role"].get<std::string>()
                                                                       : "authenticated";
  // sub is a reference into claims, so the claims are moved only after u.id has been copied out of
  // them.
  u.claims = std::move(*claims);
  return u;
}

// Accepts the "Bearer " scheme in any letter case and skips extra spaces after it. A missing
// header and any other scheme give the same reason.
std::optional<AuthUser> authenticate(App& app, SoupServerMessage* msg, std::string* error) {
  const char* header = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Authorization");
  if (!header) {
    if (error) *error = "Missing access token";
    return std::nullopt;
  }
  std::string_view h(header);
  // A header shorter than the 7-character prefix, such as "Basic", is refused before the
  // comparison.
  if (h.size() < 7 || g_ascii_strncasecmp(header, "Bearer ", 7) != 0) {
    if (error) *error = "Missing access token";
    return std::nullopt;
  }
  h.remove_prefix(7);
  while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
  return authenticate_token(app, h, error);
}

void reply_json(SoupServerMessage* msg, int status, const nlohmann::json& body) {
  // Compact output; invalid UTF-8 inside strings is replaced with U+FFFD instead of making dump
  // throw.
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  soup_server_message_set_status(msg, status, nullptr);
  // SOUP_MEMORY_COPY is needed because text is a local that is destroyed when this returns.
  soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, text.data(), text.size());
}

void reply_error(SoupServerMessage* msg, int status, std::string_view message) {
  reply_json(msg, status, {{"message", std::string(message)}});
}

void reply_no_content(SoupServerMessage* msg) {
  soup_server_message_set_status(msg, 204, nullptr);
  // A 204 carries no body and no content type.
  soup_server_message_set_response(msg, nullptr, SOUP_MEMORY_STATIC, nullptr, 0);
}

bool is_member(App& app, const std::string& user_id, const std::string& server_id) {
  Stmt s(app.db, "SELECT 1 FROM server_members WHERE server_id = ?1 AND user_id = ?2");
  s.bind(1, server_id).bind(2, user_id);
  return s.step();
}

bool room_in_server(App& app, const std::string& room_id, const std::string& server_id) {
  Stmt s(app.db, "SELECT 1 FROM rooms WHERE id = ?1 AND server_id = ?2");
  s.bind(1, room_id).bind(2, server_id);
  return s.step();
}

std::optional<std::string> server_of_room(App& app, const std::string& room_id) {
  Stmt s(app.db, "SELECT server_id FROM rooms WHERE id = ?1");
  s.bind(1, room_id);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

// "invisible", or no gateway connection, shows as "offline"; while connected, an empty or
// "offline" choice shows as "online" and anything else is shown as chosen. So "dnd" shows as "dnd"
// while connected and "offline" otherwise.
std::string effective_status(App& app, const std::string& user_id, const std::string& chosen) {
  if (chosen == "invisible" || !gateway_online(app, user_id)) return "offline";
  return chosen.empty() || chosen == "offline" ? "online" : chosen;
}

// Null or empty gives JSON null; "/media/x" becomes public_base_url + "/media/x"; any other stored
// URL is returned unchanged.
nlohmann::json public_url(App& app, const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return nullptr;
  if (stored->rfind("/media/", 0) == 0) return app.public_base_url + *stored;
  return *stored;
}

// What other users see of a profile: the status goes through effective_status, so "invisible"
// never shows here.
nlohmann::json user_public(App& app, const std::string& user_id) {
  Stmt s(app.db, "SELECT id, username, display_name, avatar_url, status FROM profiles WHERE id = ?1");
  s.bind(1, user_id);
  if (!s.step()) return nullptr;
  return {{"id", s.text(0)},
          {"username", s.text(1)},
          {"displayName", opt_json(s.opt_text(2))},
          {"avatarUrl", public_url(app, s.opt_text(3))},
          {"status", effective_status(app, s.text(0), s.text(4))}};
}

std::string display_name_of(App& app, const std::string& user_id) {
  // NULLIF/COALESCE fall back to the username when display_name is NULL or empty; an unknown user
  // gives an empty string.
  Stmt s(app.db, "SELECT COALESCE(NULLIF(display_name, ''), username) FROM profiles WHERE id = ?1");
  s.bind(1, user_id);
  return s.step() ? s.text(0) : std::string();
}

bool user_exists(App& app, const std::string& user_id) {
  Stmt s(app.db, "SELECT 1 FROM profiles WHERE id = ?1");
  s.bind(1, user_id);
  return s.step();
}

// True when either user blocked the other, in either direction.
bool blocked_either(App& app, const std::string& a, const std::string& b) {
  Stmt s(app.db,
         "SELECT 1 FROM blocks WHERE (blocker_id = ?1 AND blocked_id = ?2) OR (blocker_id = ?2 AND blocked_id = ?1)");
  s.bind(1, a).bind(2, b);
  return s.step();
}

// The user may be stored in either column of a friendship row; CASE returns the other column.
std::vector<std::string> friend_ids(App& app, const std::string& user_id) {
  Stmt s(app.db,
         "SELECT CASE WHEN user_a = ?1 THEN user_b ELSE user_a END FROM friendships "
         "WHERE user_a = ?1 OR user_b = ?1");
  s.bind(1, user_id);
  return s.texts();
}

std::vector<std::string> server_ids_of(App& app, const std::string& user_id) {
  // Ordered by the time the user joined each server.
  Stmt s(app.db, "SELECT server_id FROM server_members WHERE user_id = ?1 ORDER BY joined_at");
  s.bind(1, user_id);
  return s.texts();
}

// Gives the other participant only when user_id is one of the two in that conversation; otherwise
// nullopt, so the result also shows whether the user belongs to it.
std::optional<std::string> conversation_other(App& app, const std::string& conversation_id,
                                              const std::string& user_id) {
  Stmt s(app.db,
         "SELECT CASE WHEN user_a = ?2 THEN user_b ELSE user_a END FROM conversations "
         "WHERE id = ?1 AND (user_a = ?2 OR user_b = ?2)");
  s.bind(1, conversation_id).bind(2, user_id);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

}  // namespace juvb
