// Servers, their members and invites (/servers). Rooms and room messages are in api_rooms.cpp.
#include <utility>

#include <algorithm>

#include "api.hpp"
#include "endpoints.hpp"
#include "events.hpp"

namespace juvb {

namespace {

// Builds the server object that most replies here return. It gives JSON null when no server row
// has this id. myRole is looked up on each call for the viewing user `me`, so it is null for a
// non-member. iconUrl is passed through public_url rather than sent as stored.
nlohmann::json server_summary(App& app, const std::string& sid, const std::string& me) {
  Stmt s(app.db, "SELECT id, name, icon_url, icon_emoji, owner_id, created_at FROM servers WHERE id = ?1");
  s.bind(1, sid);
  if (!s.step()) return nullptr;
  return {{"id", s.text(0)},
          {"name", s.text(1)},
          {"iconUrl", public_url(app, s.opt_text(2))},
          {"iconEmoji", opt_json(s.opt_text(3))},
          {"ownerId", s.text(4)},
          {"myRole", opt_json(role_of(app, sid, me))},
          {"createdAt", s.text(5)}};
}

// The server's stored icon reference; nullopt when it has none.
std::optional<std::string> stored_icon(App& app, const std::string& sid) {
  Stmt s(app.db, "SELECT icon_url FROM servers WHERE id = ?1");
  s.bind(1, sid);
  return s.step() ? s.opt_text(0) : std::nullopt;
}

// An absent or null iconEmoji gives nullopt, and so does an empty string; callers store nullopt as
// no emoji. The lower bound of 0 in checked_text lets "" through so it can become nullopt here,
// while more than 16 characters is refused.
std::optional<std::string> optional_emoji(Req& r) {
  if (!r.body.contains("iconEmoji") || r.body["iconEmoji"].is_null()) return std::nullopt;
  const std::string e = checked_text(body_string(r, "iconEmoji"), "iconEmoji", 0, 16);
  if (e.empty()) return std::nullopt;
  return e;
}

// Absent or null gives nullopt; the bounds lo and hi are inclusive. A float such as 2.5, a string,
// or an out-of-range value is a 400 that names the key and the range. For example, maxUses 0 with
// lo 1 gives "maxUses must be a whole number from 1 to 1000000".
std::optional<long long> optional_int(Req& r, const char* key, long long lo, long long hi) {
  if (!r.body.contains(key) || r.body[key].is_null()) return std::nullopt;
  const auto& v = r.body[key];
  if (!v.is_number_integer() || v.get<long long>() < lo || v.get<long long>() > hi)
    throw HttpError{400, std::string(key) + " must be a whole number from " + std::to_string(lo) + " to " +
                             std::to_string(hi)};
  return v.get<long long>();
}

// Inserts an invite with a fresh 12-character code and zero uses, then returns it with the
// server's name. A nullopt max_uses or minutes is stored as NULL, which join_by_invite's query
// reads as unlimited uses or no expiry.
nlohmann::json make_invite(App& app, const std::string& sid, const std::string& by, std::optional<long long> max_uses,
                           std::optional<long long> minutes) {
  const std::string code = random_code(12), at = now_iso();
  std::optional<std::string> expires;
  // The expiry is worked out in milliseconds. For a week, 10080 minutes times 60000 gives
  // 604800000 ms after now.
  if (minutes) expires = iso_time_ms(now_ms() + *minutes * 60 * 1000);
  Stmt s(app.db,
         "INSERT INTO invites (code, server_id, created_by, created_at, expires_at, max_uses) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  s.bind(1, code).bind(2, sid).bind(3, by).bind(4, at).bind(5, expires).bind(6, max_uses).run();
  // The name is read after the insert so the reply can show which server the code leads to.
  Stmt n(app.db, "SELECT name FROM servers WHERE id = ?1");
  n.bind(1, sid);
  n.step();
  return {{"code", code},          {"serverId", sid},   {"serverName", n.text(0)},
          {"createdBy", by},       {"createdAt", at},   {"expiresAt", opt_json(expires)},
          {"maxUses", max_uses ? nlohmann::json(*max_uses) : nlohmann::json(nullptr)},
          {"uses", 0}};
}

// A row in server_bans for the pair is the whole ban. join_by_invite and invite_friend refuse a
// banned user with 403.
bool banned(App& app, const std::string& sid, const std::string& uid) {
  Stmt s(app.db, "SELECT 1 FROM server_bans WHERE server_id = ?1 AND user_id = ?2");
  s.bind(1, sid).bind(2, uid);
  return s.step();
}

// Who may remove or ban whom: a manager, never themselves or the owner, and admins only
// through the owner. `target_role` is nullopt for a user who is not a member.
void require_may_remove(Req& r, const std::string& target, const std::optional<std::string>& target_role,
                        const char* what) {
  // The checks run in this order, so a non-manager always gets the manager 403 first, even when
  // aiming at themselves or at the owner.
  require_manager(r.role, what);
  if (target == r.me.id) throw HttpError{400, "Use leave to leave the server"};
  if (target_role == "owner") throw HttpError{403, "The owner can't be removed"};
  // An admin cannot remove another admin. Any manager may remove a plain member, or a user with no
  // role, because nullopt compares unequal to both strings.
  if (target_role == "admin" && r.role != "owner") throw HttpError{403, "Only the owner can remove an admin"};
}

// Takes the user out of the server, with the invites they made (so they cannot come back
// through one of their own); tells the members and the user when they were a member.
void remove_from_server(App& app, const std::string& sid, const std::string& uid) {
  Stmt s(app.db, "DELETE FROM server_members WHERE server_id = ?1 AND user_id = ?2");
  s.bind(1, sid).bind(2, uid).run();
  // db_changes is read straight after the member delete, because the invite delete below would
  // replace the count. A non-member, for example one being banned, deletes no row, so no
  // member_left is published.
  const bool was_member = db_changes(app.db) > 0;
  // Their invites are deleted whether or not they were a member.
  Stmt i(app.db, "DELETE FROM invites WHERE server_id = ?1 AND created_by = ?2");
  i.bind(1, sid).bind(2, uid).run();
  if (was_member) publish(app, events::member_left(sid, uid));
}

// Stores a replacement icon (or none) and drops the old upload.
void replace_icon(Req& r, const std::optional<std::string>& ref) {
  const std::string& sid = r.param("sid");
  // The old reference is read before the update so forget_media can drop it afterwards. Both
  // callers hold a Tx around this call.
  const std::optional<std::string> old = stored_icon(r.app, sid);
  Stmt s(r.app.db, "UPDATE servers SET icon_url = ?2 WHERE id = ?1");
  s.bind(1, sid).bind(2, ref).run();
  forget_media(r.app, old);
}

}  // namespace

// Only an unexpired invite under its use limit matches. expires_at is compared with now_iso() as
// text inside the query.
void join_by_invite(Req& r) {
  App& app = r.app;
  const std::string& code = r.param("code");
  const Me me = require_profile(r);
  if (me.suspended) throw HttpError{403, "Your account is suspended"};
  std::string sid;
  {
    Stmt s(app.db,
           "SELECT server_id FROM invites WHERE code = ?1 AND (expires_at IS NULL OR expires_at > ?2) "
           "AND (max_uses IS NULL OR uses < max_uses)");
    s.bind(1, code).bind(2, now_iso());
    // One 404 covers unknown, expired and used-up codes alike.
    if (!s.step()) throw HttpError{404, "This invite is invalid or has expired"};
    sid = s.text(0);
  }
  // These checks run before the transaction, so a member or banned user does not consume a use of
  // the invite.
  if (role_of(app, sid, me.id)) throw HttpError{409, "You are already a member of this server"};
  if (banned(app, sid, me.id)) throw HttpError{403, "You are banned from this server"};
  // The membership, the use count and the access flag commit together, so a use is counted only
  // when the membership was written.
  Tx tx(app.db);
  Stmt s(app.db, "INSERT INTO server_members (server_id, user_id, role, joined_at) VALUES (?1, ?2, 'member', ?3)");
  s.bind(1, sid).bind(2, me.id).bind(3, now_iso()).run();
  Stmt u(app.db, "UPDATE invites SET uses = uses + 1 WHERE code = ?1");
  u.bind(1, code).run();
  // Joining through an invite lifts the waitlist.
  Stmt a(app.db, "UPDATE profiles SET has_access = 1 WHERE id = ?1");
  a.bind(1, me.id).run();
  tx.commit();
  // The new member's row is read after commit, so the event carries the stored role and joined_at.
  publish(app, events::member_joined(sid, member_json(app, sid, me.id)));
  reply_json(r.msg, 200, server_summary(app, sid, me.id));
}

// For each of the caller's servers, adds hasUnread and mentionCount over all of that server's
// rooms.
void list_my_servers(Req& r) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& sid : server_ids_of(r.app, r.me.id)) {
    auto summary = server_summary(r.app, sid, r.me.id);
    // Whether any room has a message the user has not read, and how many mention the user.
    bool unread = false;
    long long mentions = 0;
    Stmt rooms(r.app.db, "SELECT id FROM rooms WHERE server_id = ?1");
    rooms.bind(1, sid);
    for (const auto& rid : rooms.texts()) {
      // Once unread is true, || skips room_unread for later rooms, but room_mentions still runs
      // for every room.
      unread = unread || room_unread(r.app, rid, r.me.id);
      mentions += room_mentions(r.app, rid, r.me.id);
    }
    summary["hasUnread"] = unread;
    // The total is capped at kMaxMentionCount, so any larger sum is reported as the cap itself.
    summary["mentionCount"] = std::min(mentions, kMaxMentionCount);
    out.push_back(std::move(summary));
  }
  reply_json(r.msg, 200, out);
}

// The server, the caller's owner membership and a first room named general are written in one
// transaction, so a failure leaves none of them. The name must be 1 to 64 characters.
void create_server(Req& r) {
  App& app = r.app;
  const std::string name = checked_text(body_string(r, "name"), "name", 1, 64);
  const auto emoji = optional_emoji(r);
  // The server, the membership and the room share one creation time.
  const std::string sid = new_id(), at = now_iso();
  Tx tx(app.db);
  Stmt s(app.db, "INSERT INTO servers (id, name, icon_emoji, owner_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
  s.bind(1, sid).bind(2, name).bind(3, emoji).bind(4, r.me.id).bind(5, at).run();
  Stmt m(app.db, "INSERT INTO server_members (server_id, user_id, role, joined_at) VALUES (?1, ?2, 'owner', ?3)");
  m.bind(1, sid).bind(2, r.me.id).bind(3, at).run();
  Stmt g(app.db, "INSERT INTO rooms (id, server_id, name, created_by, created_at) VALUES (?1, ?2, 'general', ?3, ?4)");
  g.bind(1, new_id()).bind(2, sid).bind(3, r.me.id).bind(4, at).run();
  tx.commit();
  reply_json(r.msg, 201, server_summary(app, sid, r.me.id));
}

void get_server(Req& r) {
  App& app = r.app;
  const std::string& sid = r.param("sid");
  auto out = server_summary(app, sid, r.me.id);
  nlohmann::json rooms = nlohmann::json::array(), members = nlohmann::json::array();
  {
    // sql_for chooses between two query texts for the database in use. Both order by position and
    // then created_at; the last tie-break is rowid in one and id in the other.
    Stmt s(app.db, sql_for(app.db, "SELECT id FROM rooms WHERE server_id = ?1 ORDER BY position, created_at, rowid",
                           "SELECT id FROM rooms WHERE server_id = ?1 ORDER BY position, created_at, id"));
    s.bind(1, sid);
    for (const auto& id : s.texts()) {
      auto room = room_json(app, id);
      // Each room carries the caller's own unread state and mention count.
      room["unread"] = room_unread(app, id, r.me.id);
      room["mentionCount"] = room_mentions(app, id, r.me.id);
      rooms.push_back(std::move(room));
    }
  }
  {
    // Members come owner first, then admins, then everyone else, and within each group by join
    // time.
    Stmt s(app.db,
           "SELECT user_id FROM server_members WHERE server_id = ?1 "
           "ORDER BY CASE role WHEN 'owner' THEN 0 WHEN 'admin' THEN 1 ELSE 2 END, joined_at");
    s.bind(1, sid);
    for (const auto& id : s.texts()) members.push_back(member_json(app, sid, id));
  }
  out["rooms"] = rooms;
  out["memberCount"] = members.size();
  out["members"] = members;
  reply_json(r.msg, 200, out);
}

void update_server(Req& r) {
  App& app = r.app;
  const std::string& sid = r.param("sid");
  // Only managers may change the server. Only keys present in the body are touched, all in one
  // transaction.
  require_manager(r.role, "change the server");
  // The icon is read before any change so that the new URL can be compared with it.
  const std::optional<std::string> old_icon = stored_icon(app, sid);
  Tx tx(app.db);
  if (r.body.contains("name")) {
    const std::string name = checked_text(body_string(r, "name"), "name", 1, 64);
    Stmt s(app.db, "UPDATE servers SET name = ?2 WHERE id = ?1");
    s.bind(1, sid).bind(2, name).run();
  }
  if (r.body.contains("iconUrl")) {
    const auto& v = r.body["iconUrl"];
    std::optional<std::string> url;
    if (!v.is_null()) {
      if (!v.is_string()) throw HttpError{400, "iconUrl must be a string or null"};
      const std::string u = v;
      // rfind(prefix, 0) == 0 is a starts-with test. A URL over 2048 characters, or one with any
      // other scheme, is a 400.
      if (u.size() > 2048 || (u.rfind("https://", 0) != 0 && u.rfind("http://", 0) != 0))
        throw HttpError{400, "iconUrl must be an http(s) URL or null"};
      // An URL of our own uploads is kept in its stored form.
      url = u.rfind(app.public_base_url + "/media/", 0) == 0 ? u.substr(app.public_base_url.size()) : u;
    }
    Stmt s(app.db, "UPDATE servers SET icon_url = ?2 WHERE id = ?1");
    s.bind(1, sid).bind(2, url).run();
    // forget_media runs only when the icon really changes, so sending back the current URL keeps
    // its upload.
    if (url != old_icon) forget_media(app, old_icon);
  }
  if (r.body.contains("iconEmoji")) {
    Stmt s(app.db, "UPDATE servers SET icon_emoji = ?2 WHERE id = ?1");
    // optional_emoji reads the key again: null or "" clears the emoji.
    s.bind(1, sid).bind(2, optional_emoji(r)).run();
  }
  tx.commit();
  reply_json(r.msg, 200, server_summary(app, sid, r.me.id));
  publish(app, events::server_updated(sid, r.me.id));
}

void delete_server(Req& r) {
  App& app = r.app;
  const std::string& sid = r.param("sid");
  // Only the owner may delete; admins get 403.
  if (r.role != "owner") throw HttpError{403, "Only the owner can delete the server"};
  std::vector<std::string> members;
  {
    Stmt s(app.db, "SELECT user_id FROM server_members WHERE server_id = ?1");
    s.bind(1, sid);
    // Member ids are collected before the delete so the server_deleted event can still name who
    // was in the server.
    members = s.texts();
  }
  const std::optional<std::string> icon = stored_icon(app, sid);
  Tx tx(app.db);
  Stmt s(app.db, "DELETE FROM servers WHERE id = ?1");
  s.bind(1, sid).run();
  forget_media(app, icon);
  tx.commit();
  reply_no_content(r.msg);
  // The hook is optional and runs only when one is set, after the reply has been sent.
  if (app.hooks.server_deleted) app.hooks.server_deleted(sid);
  publish(app, events::server_deleted(sid, members));
}

void upload_server_icon(Req& r) {
  require_manager(r.role, "change the server icon");
  Tx tx(r.app.db);
  // contentType defaults to "image/png" when the body leaves it out.
  const std::string type = r.body.contains("contentType") ? body_string(r, "contentType") : "image/png";
  const std::string ref = store_image(r, body_string(r, "image"), type);
  // The new image is stored first, then swapped in, and the old upload is dropped, all under one
  // transaction.
  replace_icon(r, ref);
  tx.commit();
  reply_json(r.msg, 200, {{"iconUrl", public_url(r.app, ref)}});
}

void remove_server_icon(Req& r) {
  require_manager(r.role, "change the server icon");
  Tx tx(r.app.db);
  // Passing nullopt stores NULL and drops the previous upload.
  replace_icon(r, std::nullopt);
  tx.commit();
  reply_no_content(r.msg);
}

// Expiry in minutes ("expiresInMinutes") or hours ("expiresInHours"); neither: never.
void create_invite(Req& r) {
  // Each of these reads may throw its own 400 before anything is written.
  const auto max_uses = optional_int(r, "maxUses", 1, 1000000);
  auto minutes = optional_int(r, "expiresInMinutes", 1, 60 * 24 * 365);
  if (!minutes) {
    // Hours are read only when minutes are absent, so expiresInMinutes wins when both are given.
    // For example, expiresInHours 48 becomes 2880 minutes. The ranges allow at most 525600 minutes
    // or 8760 hours.
    if (const auto hours = optional_int(r, "expiresInHours", 1, 24 * 365)) minutes = *hours * 60;
  }
  reply_json(r.msg, 201, make_invite(r.app, r.param("sid"), r.me.id, max_uses, minutes));
}

void invite_friend(Req& r) {
  App& app = r.app;
  const std::string& sid = r.param("sid");
  const std::string target = required_id(r, "userId");
  {
    // Friendships hold each pair once with the smaller id first, so ordered() gives the order that
    // matches the row.
    auto [a, b] = ordered(r.me.id, target);
    Stmt s(app.db, "SELECT 1 FROM friendships WHERE user_a = ?1 AND user_b = ?2");
    s.bind(1, a).bind(2, b);
    if (!s.step()) throw HttpError{403, "You can only invite your friends"};
  }
  if (role_of(app, sid, target)) throw HttpError{409, "This user is already a member of this server"};
  if (banned(app, sid, target)) throw HttpError{403, "This user is banned from this server"};
  // A friend invite is single-use and lasts seven days, which is 10080 minutes.
  auto invite = make_invite(app, sid, r.me.id, 1, 7 * 24 * 60);
  // The target is told through an event carrying the invite and the inviter's public profile; the
  // caller gets the same invite in the reply.
  publish(app, events::invite_received(target, invite, user_public(app, r.me.id)));
  reply_json(r.msg, 200, invite);
}

void leave_server(Req& r) {
  const std::string& sid = r.param("sid");
  // The owner must delete the server or hand it on through change_member_role first.
  if (r.role == "owner") throw HttpError{409, "The owner can't leave the server; delete it instead"};
  // Only the membership row is deleted; invites the user made remain.
  Stmt s(r.app.db, "DELETE FROM server_members WHERE server_id = ?1 AND user_id = ?2");
  s.bind(1, sid).bind(2, r.me.id).run();
  reply_no_content(r.msg);
  publish(r.app, events::member_left(sid, r.me.id));
}

void remove_member(Req& r) {
  App& app = r.app;
  const std::string &sid = r.param("sid"), &target = r.param("uid");
  // The role is read first, but the 404 comes only after the manager check, so a non-manager gets
  // 403 whether or not the target is a member.
  const auto target_role = role_of(app, sid, target);
  require_manager(r.role, "remove members");
  if (!target_role) throw HttpError{404, "Member not found"};
  require_may_remove(r, target, target_role, "remove members");
  Tx tx(app.db);
  remove_from_server(app, sid, target);
  tx.commit();
  reply_no_content(r.msg);
}

void list_bans(Req& r) {
  App& app = r.app;
  require_manager(r.role, "see bans");
  // Bans are listed newest first.
  Stmt s(app.db, "SELECT user_id, banned_by, created_at FROM server_bans WHERE server_id = ?1 ORDER BY created_at DESC");
  s.bind(1, r.param("sid"));
  reply_json(r.msg, 200, json_rows(s, [&](Stmt& b) -> nlohmann::json {
               return {{"userId", b.text(0)}, {"user", user_public(app, b.text(0))}, {"bannedBy", b.text(1)},
                       {"createdAt", b.text(2)}};
             }));
}

// Bans a member or any other user: they leave the server (with their invites) and cannot join
// again by invite until the ban is lifted.
void ban_member(Req& r) {
  App& app = r.app;
  const std::string &sid = r.param("sid"), &target = r.param("uid");
  // Any existing user can be banned, member or not. For a non-member role_of gives nullopt, which
  // passes the owner and admin checks in require_may_remove.
  if (!user_exists(app, target)) throw HttpError{404, "User not found"};
  require_may_remove(r, target, role_of(app, sid, target), "ban users");
  Tx tx(app.db);
  // On conflict nothing is written, so banning someone twice still succeeds and keeps the first
  // ban's banned_by and created_at.
  Stmt s(app.db, "INSERT INTO server_bans (server_id, user_id, banned_by, created_at) VALUES (?1, ?2, ?3, ?4) "
                 "ON CONFLICT (server_id, user_id) DO NOTHING");
  s.bind(1, sid).bind(2, target).bind(3, r.me.id).bind(4, now_iso()).run();
  // Even when the ban row already existed, the user is still taken out of the server and their
  // invites are deleted.
  remove_from_server(app, sid, target);
  tx.commit();
  reply_no_content(r.msg);
}

void lift_ban(Req& r) {
  require_manager(r.role, "lift bans");
  Stmt s(r.app.db, "DELETE FROM server_bans WHERE server_id = ?1 AND user_id = ?2");
  s.bind(1, r.param("sid")).bind(2, r.param("uid")).run();
  // db_changes tells whether a ban row was deleted; zero means there was none.
  if (db_changes(r.app.db) == 0) throw HttpError{404, "Ban not found"};
  reply_no_content(r.msg);
}

// The owner makes members admins and admins members, or hands the server to another member
// (role "owner"): the former owner stays as an admin.
void change_member_role(Req& r) {
  App& app = r.app;
  const std::string &sid = r.param("sid"), &target = r.param("uid");
  const auto target_role = role_of(app, sid, target);
  if (r.role != "owner") throw HttpError{403, "Only the owner can change roles"};
  if (!target_role) throw HttpError{404, "Member not found"};
  const std::string new_role = body_string(r, "role");
  if (new_role != "admin" && new_role != "member" && new_role != "owner")
    throw HttpError{400, "role must be admin, member or owner"};
  // This also refuses the owner targeting themselves, since their own role is "owner".
  if (*target_role == "owner") throw HttpError{403, "The owner's role can't be changed"};
  Tx tx(app.db);
  Stmt s(app.db, "UPDATE server_members SET role = ?3 WHERE server_id = ?1 AND user_id = ?2");
  s.bind(1, sid).bind(2, target).bind(3, new_role).run();
  // On a handover the target becomes owner, the caller becomes admin and servers.owner_id moves,
  // all in the same transaction, so the member rows and owner_id agree at commit.
  if (new_role == "owner") {
    Stmt me(app.db, "UPDATE server_members SET role = 'admin' WHERE server_id = ?1 AND user_id = ?2");
    me.bind(1, sid).bind(2, r.me.id).run();
    Stmt o(app.db, "UPDATE servers SET owner_id = ?2 WHERE id = ?1");
    o.bind(1, sid).bind(2, target).run();
  }
  tx.commit();
  const auto member = member_json(app, sid, target);
  reply_json(r.msg, 200, member);
  publish(app, events::member_updated(sid, member));
  // A handover publishes two more events: the former owner's new admin row and a server update.
  if (new_role == "owner") {
    publish(app, events::member_updated(sid, member_json(app, sid, r.me.id)));
    publish(app, events::server_updated(sid, ""));
  }
}

// Gives nullopt when the user has no membership row, otherwise the stored role text.
std::optional<std::string> role_of(App& app, const std::string& sid, const std::string& uid) {
  Stmt s(app.db, "SELECT role FROM server_members WHERE server_id = ?1 AND user_id = ?2");
  s.bind(1, sid).bind(2, uid);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

void require_manager(const std::string& role, const char* what) {
  // Only "owner" and "admin" pass; any other role, including empty, gets 403. For example, what
  // "see bans" gives "Only the owner or an admin can see bans".
  if (role != "owner" && role != "admin") throw HttpError{403, std::string("Only the owner or an admin can ") + what};
}

// Gives null when there is no membership row or no matching profile, since the join is inner.
// status is derived through effective_status from the stored value.
nlohmann::json member_json(App& app, const std::string& server_id, const std::string& user_id) {
  Stmt s(app.db,
         "SELECT p.id, p.username, p.display_name, p.avatar_url, m.role, p.status, m.joined_at "
         "FROM server_members m JOIN profiles p ON p.id = m.user_id WHERE m.server_id = ?1 AND m.user_id = ?2");
  s.bind(1, server_id).bind(2, user_id);
  if (!s.step()) return nullptr;
  return {{"userId", s.text(0)},
          {"username", s.text(1)},
          {"displayName", opt_json(s.opt_text(2))},
          {"avatarUrl", public_url(app, s.opt_text(3))},
          {"role", s.text(4)},
          {"status", effective_status(app, s.text(0), s.text(5))},
          {"joinedAt", s.text(6)}};
}

}  // namespace juvb
