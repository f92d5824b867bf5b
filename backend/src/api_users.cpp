// /users/me: the caller's profile, its set-up, changes and avatar; and the shared request
// helpers of the REST handlers.
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <regex>

#include "api.hpp"
#include "images.hpp"
#include "endpoints.hpp"
#include "events.hpp"
#include "throttle.hpp"

namespace juvb {

// Loads the profile whose id is the verified token's subject. A signed-in caller with no profile
// row yet gets 404, so every handler that starts with this call refuses before it reads the body.
Me require_profile(Req& r) {
  Stmt s(r.app.db, "SELECT id, username, has_access, suspended FROM profiles WHERE id = ?1");
  s.bind(1, r.user().id);
  if (!s.step()) throw HttpError{404, "Profile not found"};
  return Me{s.text(0), s.text(1), s.integer(2) != 0, s.integer(3) != 0};
}

// Suspension is checked before the waitlist, so a suspended account that also lacks access gets
// the suspension message.
Me require_access(Req& r) {
  Me me = require_profile(r);
  if (me.suspended) throw HttpError{403, "Your account is suspended"};
  if (!me.has_access) throw HttpError{403, "Your account is on the waitlist"};
  return me;
}

// A missing key and a non-string value (null, number, object) both give the same 400; an empty
// string passes and is returned.
std::string body_string(Req& r, const char* key) {
  auto it = r.body.find(key);
  if (it == r.body.end() || !it->is_string()) throw HttpError{400, std::string(key) + " must be a string"};
  return it->get<std::string>();
}

std::string required_id(Req& r, const char* key) {
  const std::string v = body_string(r, key);
  // One check covers both an empty value and one over 128, with the same message; size() counts
  // bytes, not characters.
  if (v.empty() || v.size() > 128) throw HttpError{400, std::string(key) + " must not be empty"};
  return v;
}

// Reads the request's query table, a GLib hash table of C strings; no table and no such key both
// give nullopt.
std::optional<std::string> query_param(Req& r, const char* key) {
  if (!r.query) return std::nullopt;
  const char* v = static_cast<const char*>(g_hash_table_lookup(r.query, key));
  if (!v) return std::nullopt;
  return std::string(v);
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "héllo" is 6 bytes and
// counts 5. The encoding itself is not validated.
size_t utf8_length(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Trims ASCII whitespace at both ends, then bounds the trimmed length in code points.
// All-whitespace input becomes empty, which fails with min 1 and returns "" with min 0; "  ab \n"
// returns "ab" with length 2.
std::string checked_text(const std::string& raw, const char* what, size_t min, size_t max) {
  const char* ws = " \t\n\r\f\v";
  const size_t b = raw.find_first_not_of(ws);
  // When b is found, find_last_not_of also finds a character at or after b, so the length here is
  // at least 1.
  const std::string t = b == std::string::npos ? std::string() : raw.substr(b, raw.find_last_not_of(ws) - b + 1);
  const size_t n = utf8_length(t);
  if (n < min) throw HttpError{400, std::string(what) + " must not be empty"};
  if (n > max) throw HttpError{400, std::string(what) + " must be at most " + std::to_string(max) + " characters"};
  return t;
}

// A message's "content" must be 1 to 4000 code points after trimming, and the trimmed text is what
// is returned.
std::string message_content(Req& r) { return checked_text(body_string(r, "content"), "content", 1, 4000); }

namespace {

const std::regex& username_re() {
  // The function-local static compiles the pattern once, on first use: 5 to 32 of lowercase ASCII
  // letters, digits, underscore or hyphen.
  static const std::regex re("^[a-z0-9_-]{5,32}$");
  return re;
}

// Tells friends and fellow members the status as they see it ("invisible" looks offline).
void publish_status(App& app, const std::string& user_id, const std::string& chosen) {
  // Nothing is sent while the user has no gateway connection. Friends get one event that lists all
  // their ids; each server the user belongs to gets its own member event.
  if (!gateway_online(app, user_id)) return;
  const std::string status = effective_status(app, user_id, chosen);
  publish(app, events::friends_status(friend_ids(app, user_id), user_id, status));
  for (const auto& sid : server_ids_of(app, user_id)) publish(app, events::member_status(sid, user_id, status));
}

}  // namespace

// Accepts plain base64 or a data: URL, checks only that the declared type starts with "image/",
// decodes, bounds the size and sniffs the real format. The bytes are stored under a new id owned
// by the caller, and the relative "/media/{id}" path is returned for public_url to make absolute.
std::string store_image(Req& r, const std::string& base64_in, const std::string& content_type) {
  if (content_type.rfind("image/", 0) != 0) throw HttpError{400, "Only images can be uploaded"};
  std::string_view b64 = base64_in;
  if (b64.rfind("data:", 0) == 0) {
    const size_t comma = b64.find(',');
    // A "data:" string with no comma is cut to nothing and is then refused as empty.
    b64.remove_prefix(comma == std::string_view::npos ? b64.size() : comma + 1);
  }
  // Four base64 characters carry three bytes: refuse what cannot fit before decoding.
  if (b64.size() / 4 * 3 > kMaxImageBytes + 3) throw HttpError{413, "Images may be at most 2 MiB"};
  // The buffer is the floor of size/4*3 plus 3 bytes of slack: 8 characters give 6 + 3 = 9.
  // Ignored whitespace only makes this larger than the decoded length.
  std::string out(b64.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  // Empty input is refused without decoding; spaces, CR, LF and tab inside the data are skipped,
  // and len receives the decoded byte count.
  if (b64.empty() || sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(),
                                       b64.size(), " \r\n\t", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    throw HttpError{400, "image must be base64 data"};
  out.resize(len);
  // The size is checked again on the decoded bytes, because the early estimate lets through up to
  // 3 bytes over the limit.
  if (out.size() > kMaxImageBytes) throw HttpError{413, "Images may be at most 2 MiB"};
  // The stored content type is what the bytes look like, not the client's contentType.
  auto type = sniff_image_type(out);
  if (!type) throw HttpError{400, "Only PNG, JPEG, GIF and WebP images are accepted"};
  const std::string id = new_id();
  Stmt s(r.app.db, "INSERT INTO media (id, owner_id, content_type, data, created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
  s.bind(1, id).bind(2, r.user().id).bind(3, *type).bind_blob(4, out.data(), out.size()).bind(5, now_iso()).run();
  return "/media/" + id;
}

// Drops an uploaded image that a new one replaced.
void forget_media(App& app, const std::optional<std::string>& stored) {
  // Only values starting with "/media/" are local uploads; null and external URLs are left alone.
  // substr(7) strips that 7-character prefix, so "/media/abc" deletes the row with id "abc".
  if (!stored || stored->rfind("/media/", 0) != 0) return;
  Stmt s(app.db, "DELETE FROM media WHERE id = ?1");
  s.bind(1, stored->substr(7)).run();
}

// Gives JSON null when there is no row, and opt maps SQL NULL columns to JSON null. status is the
// stored choice, not effective_status, so the owner still sees "invisible", while user_public
// shows others "offline".
nlohmann::json profile_json(App& app, const std::string& user_id) {
  Stmt s(app.db,
         "SELECT id, username, display_name, avatar_url, status, created_at, has_access, suspended, "
         "suspended_reason FROM profiles WHERE id = ?1");
  s.bind(1, user_id);
  if (!s.step()) return nullptr;
  // opt_text is called twice per column, once to test and once to read.
  auto opt = [&](int c) { return s.opt_text(c) ? nlohmann::json(*s.opt_text(c)) : nlohmann::json(nullptr); };
  return {{"id", s.text(0)},
          {"username", s.text(1)},
          {"displayName", opt(2)},
          {"avatarUrl", public_url(app, s.opt_text(3))},
          {"status", s.text(4)},
          {"createdAt", s.text(5)},
          {"flags", {{"hasAccess", s.integer(6) != 0}, {"suspended", s.integer(7) != 0}, {"suspendedReason", opt(8)}}}};
}

// require_profile turns a missing profile into 404 before profile_json could return null.
void get_me(Req& r) {
  require_profile(r);
  reply_json(r.msg, 200, profile_json(r.app, r.user().id));
}

// Creates the caller's profile once. The username is lowercased, trimmed and matched, so "
// Alice_01 " is stored as "alice_01"; the display name and an avatar taken from the token's
// metadata are optional.
void set_up_me(Req& r) {
  App& app = r.app;
  std::string username = body_string(r, "username");
  // g_ascii_tolower only changes A–Z; non-ASCII bytes stay as they are and then fail the pattern.
  for (auto& c : username) c = static_cast<char>(g_ascii_tolower(c));
  username = checked_text(username, "username", 1, 32);
  if (!std::regex_match(username, username_re()))
    throw HttpError{400, "Username must be 5-32 characters: lowercase letters, numbers, underscores and hyphens"};
  std::optional<std::string> display;
  // An absent or null displayName means none, and a whitespace-only one is dropped the same way
  // after trimming.
  if (r.body.contains("displayName") && !r.body["displayName"].is_null()) {
    const std::string d = body_string(r, "displayName");
    const std::string t = checked_text(d, "displayName", 0, 64);
    if (!t.empty()) display = t;
  }
  // Each attempt is a sign-up and tells whether a username is taken: both are budgeted per
  // client address.
  throttle_request(app, r.msg, ThrottleKind::sign_up);
  // Both existence checks and the insert run inside one transaction that is committed only after
  // the insert; any HttpError thrown in between skips tx.commit().
  Tx tx(app.db);
  {
    Stmt s(app.db, "SELECT 1 FROM profiles WHERE id = ?1");
    s.bind(1, r.user().id);
    // A second set-up for the same account is a 409, not an overwrite.
    if (s.step()) throw HttpError{409, "Profile already exists"};
  }
  {
    Stmt s(app.db, "SELECT 1 FROM profiles WHERE username = ?1");
    s.bind(1, username);
    if (s.step()) throw HttpError{409, "Username is already taken"};
  }
  std::optional<std::string> avatar;
  if (r.user().claims.contains("user_metadata") && r.user().claims["user_metadata"].is_object()) {
    const auto& meta = r.user().claims["user_metadata"];
    // The !avatar guard stops at the first key that gave an acceptable URL.
    for (const char* k : {"avatar_url", "picture"})
      if (!avatar && meta.contains(k) && meta[k].is_string()) {
        const std::string v = meta[k];
        if (v.rfind("https://", 0) == 0 || v.rfind("http://", 0) == 0) avatar = v;
      }
  }
  Stmt s(app.db,
         "INSERT INTO profiles (id, username, display_name, avatar_url, status, created_at, has_access) "
         "VALUES (?1, ?2, ?3, ?4, 'online', ?5, ?6)");
  s.bind(1, r.user().id).bind(2, username).bind(3, display).bind(4, avatar).bind(5, now_iso());
  // With open_access the new profile has access at once; otherwise has_access is 0 and
  // require_access answers "waitlist".
  s.bind(6, r.options.open_access ? 1 : 0).run();
  tx.commit();
  reply_json(r.msg, 201, profile_json(app, r.user().id));
}

// Partial update: each of displayName, avatarUrl and status is written only when its key is
// present, and null clears the first two. All writes share one transaction, so a later invalid
// field throws before tx.commit() runs.
void update_me(Req& r) {
  App& app = r.app;
  require_profile(r);
  bool status_changed = false;
  std::string new_status;
  Tx tx(app.db);
  if (r.body.contains("displayName")) {
    const auto& v = r.body["displayName"];
    std::optional<std::string> display;
    if (!v.is_null()) {
      if (!v.is_string()) throw HttpError{400, "displayName must be a string or null"};
      const std::string t = checked_text(v.get<std::string>(), "displayName", 0, 64);
      // A blank or whitespace-only name is stored as NULL, the same as null.
      if (!t.empty()) display = t;
    }
    Stmt s(app.db, "UPDATE profiles SET display_name = ?2 WHERE id = ?1");
    s.bind(1, r.user().id).bind(2, display).run();
  }
  if (r.body.contains("avatarUrl")) {
    const auto& v = r.body["avatarUrl"];
    std::optional<std::string> url;
    if (!v.is_null()) {
      if (!v.is_string()) throw HttpError{400, "avatarUrl must be a string or null"};
      const std::string u = v.get<std::string>();
      if (u.size() > 2048 || (u.rfind("https://", 0) != 0 && u.rfind("http://", 0) != 0))
        throw HttpError{400, "avatarUrl must be an http(s) URL"};
      url = u;
    }
    Stmt s(app.db, "UPDATE profiles SET avatar_url = ?2 WHERE id = ?1");
    s.bind(1, r.user().id).bind(2, url).run();
  }
  if (r.body.contains("status")) {
    const auto& v = r.body["status"];
    // Only these five can be chosen; "offline" cannot be set directly.
    static const char* const allowed[] = {"online", "idle", "in-game", "dnd", "invisible"};
    bool ok = false;
    // A non-string value makes every comparison false without calling get, so it reaches the 400.
    for (const char* a : allowed) ok = ok || (v.is_string() && v.get<std::string>() == a);
    if (!ok) throw HttpError{400, "status must be one of online, idle, in-game, dnd, invisible"};
    new_status = v.get<std::string>();
    Stmt s(app.db, "UPDATE profiles SET status = ?2 WHERE id = ?1");
    s.bind(1, r.user().id).bind(2, new_status).run();
    status_changed = true;
  }
  tx.commit();
  // Publishing after the commit means the event only announces a stored status; publish_status
  // maps the choice to what others see.
  if (status_changed) publish_status(app, r.user().id, new_status);
  reply_json(r.msg, 200, profile_json(app, r.user().id));
}

// contentType is optional and defaults to "image/jpeg"; store_image only checks its "image/"
// prefix, and the stored type comes from the bytes.
void upload_avatar(Req& r) {
  App& app = r.app;
  require_profile(r);
  const std::string image = body_string(r, "image");
  const std::string type = r.body.contains("contentType") ? body_string(r, "contentType") : "image/jpeg";
  // The previous avatar is read first, so it can be removed once the new one is stored; with no
  // row, old stays empty.
  std::optional<std::string> old;
  {
    Stmt s(app.db, "SELECT avatar_url FROM profiles WHERE id = ?1");
    s.bind(1, r.user().id);
    if (s.step()) old = s.opt_text(0);
  }
  Tx tx(app.db);
  // Storing the new image, pointing the profile at it and deleting the previous upload happen in
  // one transaction; an external previous avatar is left, because forget_media ignores it.
  const std::string ref = store_image(r, image, type);
  Stmt s(app.db, "UPDATE profiles SET avatar_url = ?2 WHERE id = ?1");
  s.bind(1, r.user().id).bind(2, ref).run();
  forget_media(app, old);
  tx.commit();
  // The reply carries the absolute URL, built from public_base_url and the stored "/media/" path.
  reply_json(r.msg, 200, {{"avatarUrl", public_url(app, ref)}});
}

}  // namespace juvb
