// Servers, rooms, members, invites and room messages (/servers).
#include <utility>

#include "api.hpp"

namespace juvb {

namespace {

std::optional<std::string> role_of(App& app, const std::string& sid, const std::string& uid) {
  Stmt s(app.db, "SELECT role FROM server_members WHERE server_id = ?1 AND user_id = ?2");
  s.bind(1, sid).bind(2, uid);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

// The caller's role; a server the caller is not in does not exist for them.
std::string require_member(App& app, const std::string& sid, const std::string& uid) {
  auto role = role_of(app, sid, uid);
  if (!role) throw HttpError{404, "Server not found"};
  return *role;
}

void require_manager(const std::string& role, const char* what) {
  if (role != "owner" && role != "admin")
    throw HttpError{403, std::string("Only the owner or an admin can ") + what};
}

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

const char* const kMessageColumns =
    "SELECT m.id, m.room_id, r.server_id, m.user_id, p.username, p.display_name, p.avatar_url, m.content, "
    "m.created_at, m.edited_at FROM room_messages m JOIN rooms r ON r.id = m.room_id "
    "JOIN profiles p ON p.id = m.user_id ";

nlohmann::json message_row(App& app, Stmt& s) {
  return {{"id", s.text(0)},          {"roomId", s.text(1)},
          {"serverId", s.text(2)},    {"userId", s.text(3)},
          {"username", s.text(4)},    {"displayName", opt_json(s.opt_text(5))},
          {"avatarUrl", public_url(app, s.opt_text(6))},
          {"content", s.text(7)},     {"createdAt", s.text(8)},
          {"editedAt", opt_json(s.opt_text(9))}};
}

// The snake_case form of a record for the broadcast channels.
nlohmann::json snake(const nlohmann::json& camel) {
  nlohmann::json out = nlohmann::json::object();
  for (auto it = camel.begin(); it != camel.end(); ++it) {
    std::string k;
    for (char c : it.key()) {
      if (c >= 'A' && c <= 'Z') k += '_', k += static_cast<char>(c - 'A' + 'a');
      else k += c;
    }
    out[k] = it.value();
  }
  return out;
}

void broadcast(App& app, const std::string& sid, const std::string& rid, const std::string& event,
               const nlohmann::json& payload) {
  if (!app.hooks.broadcast) return;
  app.hooks.broadcast("server:" + sid, event, payload);
  if (!rid.empty()) app.hooks.broadcast("server:" + sid + ":room:" + rid, event, payload);
}

std::optional<std::string> optional_emoji(Req& r) {
  if (!r.body.contains("iconEmoji") || r.body["iconEmoji"].is_null()) return std::nullopt;
  const std::string e = checked_text(body_string(r, "iconEmoji"), "iconEmoji", 0, 16);
  if (e.empty()) return std::nullopt;
  return e;
}

std::optional<long long> optional_max_participants(Req& r) {
  if (!r.body.contains("maxParticipants") || r.body["maxParticipants"].is_null()) return std::nullopt;
  const auto& v = r.body["maxParticipants"];
  if (!v.is_number_integer() || v.get<long long>() < 1 || v.get<long long>() > 99)
    throw HttpError{400, "maxParticipants must be a whole number from 1 to 99, or null"};
  return v.get<long long>();
}

nlohmann::json create_invite(App& app, const std::string& sid, const std::string& by,
                             std::optional<long long> max_uses, std::optional<long long> hours) {
  const std::string code = random_code(12), at = now_iso();
  std::optional<std::string> expires;
  if (hours) expires = iso_time_ms(now_ms() + *hours * 3600 * 1000);
  Stmt s(app.db,
         "INSERT INTO invites (code, server_id, created_by, created_at, expires_at, max_uses) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  s.bind(1, code).bind(2, sid).bind(3, by).bind(4, at).bind(5, expires).bind(6, max_uses).run();
  Stmt n(app.db, "SELECT name FROM servers WHERE id = ?1");
  n.bind(1, sid);
  n.step();
  return {{"code", code},          {"serverId", sid},   {"serverName", n.text(0)},
          {"createdBy", by},       {"createdAt", at},   {"expiresAt", opt_json(expires)},
          {"maxUses", max_uses ? nlohmann::json(*max_uses) : nlohmann::json(nullptr)},
          {"uses", 0}};
}

std::optional<long long> optional_int(Req& r, const char* key, long long lo, long long hi) {
  if (!r.body.contains(key) || r.body[key].is_null()) return std::nullopt;
  const auto& v = r.body[key];
  if (!v.is_number_integer() || v.get<long long>() < lo || v.get<long long>() > hi)
    throw HttpError{400, std::string(key) + " must be a whole number from " + std::to_string(lo) + " to " +
                             std::to_string(hi)};
  return v.get<long long>();
}

void member_left(App& app, const std::string& sid, const std::string& uid) {
  const nlohmann::json m = {{"type", "server_member_left"}, {"serverId", sid}, {"userId", uid}};
  send_to_server_members(app, sid, m);
  send_to_user(app, uid, m);
  broadcast(app, sid, "", "server_member_left", {{"server_id", sid}, {"user_id", uid}});
}

bool route_messages(Req& r, const std::string& sid, const std::string& role, const std::string& rid) {
  App& app = r.app;
  auto& seg = r.seg;
  const std::string cutoff = iso_time_ms(now_ms() - kRoomMessageLifetimeMs);

  if (seg.size() == 5 && r.method == "GET") {
    const MessagePage page = message_page(r);
    Stmt s(app.db, std::string("SELECT * FROM (") + kMessageColumns +
                       "WHERE m.room_id = ?1 AND m.created_at >= ?2 AND m.created_at < ?3 "
                       "ORDER BY m.created_at DESC, m.rowid DESC LIMIT ?4) ORDER BY created_at ASC");
    s.bind(1, rid).bind(2, cutoff).bind(3, page.before).bind(4, page.limit);
    reply_json(r.msg, 200, json_rows(s, [&](Stmt& row) { return message_row(app, row); }));
    return true;
  }

  if (seg.size() == 5 && r.method == "POST") {
    const std::string content = message_content(r);
    const std::string id = new_id();
    Stmt s(app.db, "INSERT INTO room_messages (id, room_id, user_id, content, created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
    s.bind(1, id).bind(2, rid).bind(3, r.user.id).bind(4, content).bind(5, now_iso()).run();
    const auto m = room_message_json(app, id);
    reply_json(r.msg, 201, m);
    send_to_server_members(app, sid, {{"type", "server_event"}, {"event", "room_message"}, {"payload", m}});
    broadcast(app, sid, rid, "room_message", snake(m));
    return true;
  }

  if (seg.size() == 6 && (r.method == "PATCH" || r.method == "DELETE")) {
    const std::string& mid = seg[5];
    std::string author;
    {
      Stmt s(app.db, "SELECT user_id FROM room_messages WHERE id = ?1 AND room_id = ?2 AND created_at >= ?3");
      s.bind(1, mid).bind(2, rid).bind(3, cutoff);
      if (!s.step()) throw HttpError{404, "Message not found"};
      author = s.text(0);
    }
    if (r.method == "PATCH") {
      const std::string content = message_content(r);
      if (author != r.user.id) throw HttpError{403, "You can only edit your own messages"};
      Stmt s(app.db, "UPDATE room_messages SET content = ?2, edited_at = ?3 WHERE id = ?1");
      s.bind(1, mid).bind(2, content).bind(3, now_iso()).run();
      const auto m = room_message_json(app, mid);
      reply_json(r.msg, 200, m);
      send_to_server_members(app, sid, {{"type", "server_event"}, {"event", "room_message_edited"}, {"payload", m}});
      broadcast(app, sid, rid, "room_message_edited", snake(m));
    } else {
      if (author != r.user.id && role != "owner")
        throw HttpError{403, "Only the author or the server owner can delete this message"};
      Stmt s(app.db, "DELETE FROM room_messages WHERE id = ?1");
      s.bind(1, mid).run();
      reply_no_content(r.msg);
      const nlohmann::json p = {{"serverId", sid}, {"roomId", rid}, {"messageId", mid}};
      send_to_server_members(app, sid, {{"type", "server_event"}, {"event", "room_message_deleted"}, {"payload", p}});
      broadcast(app, sid, rid, "room_message_deleted", snake(p));
    }
    return true;
  }
  return false;
}

bool route(Req& r) {
  App& app = r.app;
  auto& seg = r.seg;

  if (seg.size() == 3 && seg[1] == "join" && r.method == "POST") {
    const Me me = require_profile(r);
    if (me.suspended) throw HttpError{403, "Your account is suspended"};
    std::string sid;
    {
      Stmt s(app.db,
             "SELECT server_id FROM invites WHERE code = ?1 AND (expires_at IS NULL OR expires_at > ?2) "
             "AND (max_uses IS NULL OR uses < max_uses)");
      s.bind(1, seg[2]).bind(2, now_iso());
      if (!s.step()) throw HttpError{404, "This invite is invalid or has expired"};
      sid = s.text(0);
    }
    if (role_of(app, sid, me.id)) throw HttpError{409, "You are already a member of this server"};
    Tx tx(app.db);
    Stmt s(app.db, "INSERT INTO server_members (server_id, user_id, role, joined_at) VALUES (?1, ?2, 'member', ?3)");
    s.bind(1, sid).bind(2, me.id).bind(3, now_iso()).run();
    Stmt u(app.db, "UPDATE invites SET uses = uses + 1 WHERE code = ?1");
    u.bind(1, seg[2]).run();
    // Joining through an invite lifts the waitlist.
    Stmt a(app.db, "UPDATE profiles SET has_access = 1 WHERE id = ?1");
    a.bind(1, me.id).run();
    tx.commit();
    const auto member = member_json(app, sid, me.id);
    send_to_server_members(app, sid, {{"type", "server_member_joined"}, {"serverId", sid}, {"member", member}},
                           me.id);
    auto p = snake(member);
    p["server_id"] = sid;
    broadcast(app, sid, "", "server_member_joined", p);
    reply_json(r.msg, 200, server_summary(app, sid, me.id));
    return true;
  }

  const Me me = require_access(r);

  if (seg.size() == 2 && seg[1] == "me" && r.method == "GET") {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& sid : server_ids_of(app, me.id)) out.push_back(server_summary(app, sid, me.id));
    reply_json(r.msg, 200, out);
    return true;
  }

  if (seg.size() == 1 && r.method == "POST") {
    const std::string name = checked_text(body_string(r, "name"), "name", 1, 64);
    const auto emoji = optional_emoji(r);
    const std::string sid = new_id(), at = now_iso();
    Tx tx(app.db);
    Stmt s(app.db, "INSERT INTO servers (id, name, icon_emoji, owner_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
    s.bind(1, sid).bind(2, name).bind(3, emoji).bind(4, me.id).bind(5, at).run();
    Stmt m(app.db, "INSERT INTO server_members (server_id, user_id, role, joined_at) VALUES (?1, ?2, 'owner', ?3)");
    m.bind(1, sid).bind(2, me.id).bind(3, at).run();
    Stmt g(app.db, "INSERT INTO rooms (id, server_id, name, created_by, created_at) VALUES (?1, ?2, 'general', ?3, ?4)");
    g.bind(1, new_id()).bind(2, sid).bind(3, me.id).bind(4, at).run();
    tx.commit();
    reply_json(r.msg, 201, server_summary(app, sid, me.id));
    return true;
  }

  if (seg.size() < 2) return false;
  const std::string sid = seg[1];
  const std::string role = require_member(app, sid, me.id);

  if (seg.size() == 2 && r.method == "GET") {
    auto out = server_summary(app, sid, me.id);
    nlohmann::json rooms = nlohmann::json::array(), members = nlohmann::json::array();
    {
      Stmt s(app.db, "SELECT id FROM rooms WHERE server_id = ?1 ORDER BY created_at, rowid");
      s.bind(1, sid);
      for (const auto& id : s.texts()) rooms.push_back(room_json(app, id));
    }
    {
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
    return true;
  }

  if (seg.size() == 2 && r.method == "PATCH") {
    require_manager(role, "change the server");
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
        if (u.size() > 2048 || (u.rfind("https://", 0) != 0 && u.rfind("http://", 0) != 0))
          throw HttpError{400, "iconUrl must be an http(s) URL or null"};
        // An URL of our own uploads is kept in its stored form.
        url = u.rfind(app.public_base_url + "/media/", 0) == 0 ? u.substr(app.public_base_url.size()) : u;
      }
      Stmt s(app.db, "UPDATE servers SET icon_url = ?2 WHERE id = ?1");
      s.bind(1, sid).bind(2, url).run();
      if (url != old_icon) forget_media(app, old_icon);
    }
    if (r.body.contains("iconEmoji")) {
      Stmt s(app.db, "UPDATE servers SET icon_emoji = ?2 WHERE id = ?1");
      s.bind(1, sid).bind(2, optional_emoji(r)).run();
    }
    tx.commit();
    const auto summary = server_summary(app, sid, me.id);
    reply_json(r.msg, 200, summary);
    send_to_server_members(app, sid, {{"type", "server_updated"}, {"serverId", sid}}, me.id);
    return true;
  }

  if (seg.size() == 2 && r.method == "DELETE") {
    if (role != "owner") throw HttpError{403, "Only the owner can delete the server"};
    std::vector<std::string> members;
    {
      Stmt s(app.db, "SELECT user_id FROM server_members WHERE server_id = ?1");
      s.bind(1, sid);
      members = s.texts();
    }
    const std::optional<std::string> icon = stored_icon(app, sid);
    Tx tx(app.db);
    Stmt s(app.db, "DELETE FROM servers WHERE id = ?1");
    s.bind(1, sid).run();
    forget_media(app, icon);
    tx.commit();
    reply_no_content(r.msg);
    if (app.hooks.server_deleted) app.hooks.server_deleted(sid);
    for (const auto& m : members) send_to_user(app, m, {{"type", "server_deleted"}, {"serverId", sid}});
    return true;
  }

  if (seg.size() == 3 && seg[2] == "icon" && (r.method == "POST" || r.method == "DELETE")) {
    require_manager(role, "change the server icon");
    const std::optional<std::string> old = stored_icon(app, sid);
    Tx tx(app.db);
    std::optional<std::string> ref;
    if (r.method == "POST") {
      const std::string type = r.body.contains("contentType") ? body_string(r, "contentType") : "image/png";
      ref = store_image(r, body_string(r, "image"), type);
    }
    Stmt s(app.db, "UPDATE servers SET icon_url = ?2 WHERE id = ?1");
    s.bind(1, sid).bind(2, ref).run();
    forget_media(app, old);
    tx.commit();
    if (ref) reply_json(r.msg, 200, {{"iconUrl", public_url(app, ref)}});
    else reply_no_content(r.msg);
    return true;
  }

  if (seg.size() == 3 && seg[2] == "rooms" && r.method == "POST") {
    require_manager(role, "create rooms");
    const std::string name = checked_text(body_string(r, "name"), "name", 1, 64);
    const auto max = optional_max_participants(r);
    const std::string rid = new_id();
    Stmt s(app.db,
           "INSERT INTO rooms (id, server_id, name, created_by, max_participants, created_at) "
           "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    s.bind(1, rid).bind(2, sid).bind(3, name).bind(4, me.id).bind(5, max).bind(6, now_iso()).run();
    const auto room = room_json(app, rid);
    reply_json(r.msg, 201, room);
    send_to_server_members(app, sid, {{"type", "server_room_created"}, {"serverId", sid}, {"room", room}});
    broadcast(app, sid, "", "server_room_created", snake(room));
    return true;
  }

  if (seg.size() >= 4 && seg[2] == "rooms") {
    const std::string rid = seg[3];
    if (!room_in_server(app, rid, sid)) throw HttpError{404, "Room not found"};
    if (seg.size() >= 5 && seg[4] == "messages") return route_messages(r, sid, role, rid);
    if (seg.size() == 4 && r.method == "DELETE") {
      require_manager(role, "delete rooms");
      Stmt s(app.db, "DELETE FROM rooms WHERE id = ?1");
      s.bind(1, rid).run();
      reply_no_content(r.msg);
      send_to_server_members(app, sid, {{"type", "server_room_deleted"}, {"serverId", sid}, {"roomId", rid}});
      broadcast(app, sid, "", "server_room_deleted", {{"server_id", sid}, {"room_id", rid}});
      return true;
    }
    if (seg.size() == 4 && r.method == "PATCH") {
      require_manager(role, "change rooms");
      Tx tx(app.db);
      if (r.body.contains("name")) {
        Stmt s(app.db, "UPDATE rooms SET name = ?2 WHERE id = ?1");
        s.bind(1, rid).bind(2, checked_text(body_string(r, "name"), "name", 1, 64)).run();
      }
      if (r.body.contains("maxParticipants")) {
        const auto max = optional_max_participants(r);
        Stmt s(app.db, "UPDATE rooms SET max_participants = ?2 WHERE id = ?1");
        s.bind(1, rid).bind(2, max).run();
      }
      tx.commit();
      reply_json(r.msg, 200, room_json(app, rid));
      return true;
    }
    return false;
  }

  if (seg.size() == 3 && seg[2] == "invites" && r.method == "POST") {
    const auto max_uses = optional_int(r, "maxUses", 1, 1000000);
    const auto hours = optional_int(r, "expiresInHours", 1, 24 * 365);
    reply_json(r.msg, 201, create_invite(app, sid, me.id, max_uses, hours));
    return true;
  }

  if (seg.size() == 3 && seg[2] == "invite-friend" && r.method == "POST") {
    const std::string target = required_id(r, "userId");
    {
      std::string a = me.id, b = target;
      if (b < a) std::swap(a, b);
      Stmt s(app.db, "SELECT 1 FROM friendships WHERE user_a = ?1 AND user_b = ?2");
      s.bind(1, a).bind(2, b);
      if (!s.step()) throw HttpError{403, "You can only invite your friends"};
    }
    if (role_of(app, sid, target)) throw HttpError{409, "This user is already a member of this server"};
    auto invite = create_invite(app, sid, me.id, 1, 24 * 7);
    send_to_user(app, target,
                 {{"type", "server_invite_received"},
                  {"serverId", sid},
                  {"serverName", invite["serverName"]},
                  {"code", invite["code"]},
                  {"fromUser", user_public(app, me.id)}});
    reply_json(r.msg, 200, invite);
    return true;
  }

  if (seg.size() == 3 && seg[2] == "leave" && (r.method == "DELETE" || r.method == "POST")) {
    if (role == "owner") throw HttpError{409, "The owner can't leave the server; delete it instead"};
    Stmt s(app.db, "DELETE FROM server_members WHERE server_id = ?1 AND user_id = ?2");
    s.bind(1, sid).bind(2, me.id).run();
    reply_no_content(r.msg);
    member_left(app, sid, me.id);
    return true;
  }

  if (seg.size() == 4 && seg[2] == "members") {
    const std::string& target = seg[3];
    auto target_role = role_of(app, sid, target);
    if (r.method == "DELETE") {
      require_manager(role, "remove members");
      if (!target_role) throw HttpError{404, "Member not found"};
      if (target == me.id) throw HttpError{400, "Use leave to leave the server"};
      if (*target_role == "owner") throw HttpError{403, "The owner can't be removed"};
      if (*target_role == "admin" && role != "owner") throw HttpError{403, "Only the owner can remove an admin"};
      Stmt s(app.db, "DELETE FROM server_members WHERE server_id = ?1 AND user_id = ?2");
      s.bind(1, sid).bind(2, target).run();
      reply_no_content(r.msg);
      member_left(app, sid, target);
      return true;
    }
    if (r.method == "PATCH") {
      if (role != "owner") throw HttpError{403, "Only the owner can change roles"};
      if (!target_role) throw HttpError{404, "Member not found"};
      const std::string new_role = body_string(r, "role");
      if (new_role != "admin" && new_role != "member") throw HttpError{400, "role must be admin or member"};
      if (*target_role == "owner") throw HttpError{403, "The owner's role can't be changed"};
      Stmt s(app.db, "UPDATE server_members SET role = ?3 WHERE server_id = ?1 AND user_id = ?2");
      s.bind(1, sid).bind(2, target).bind(3, new_role).run();
      reply_json(r.msg, 200, member_json(app, sid, target));
      return true;
    }
  }
  return false;
}

}  // namespace

nlohmann::json room_message_json(App& app, const std::string& message_id) {
  Stmt s(app.db, std::string(kMessageColumns) + "WHERE m.id = ?1");
  s.bind(1, message_id);
  return s.step() ? message_row(app, s) : nlohmann::json(nullptr);
}

nlohmann::json room_json(App& app, const std::string& room_id) {
  Stmt s(app.db, "SELECT id, server_id, name, created_by, max_participants, created_at FROM rooms WHERE id = ?1");
  s.bind(1, room_id);
  if (!s.step()) return nullptr;
  nlohmann::json participants = nlohmann::json::array();
  if (app.hooks.room_participants) {
    auto p = app.hooks.room_participants(room_id);
    if (p.is_array()) participants = std::move(p);
  }
  return {{"id", s.text(0)},
          {"serverId", s.text(1)},
          {"name", s.text(2)},
          {"createdBy", s.text(3)},
          {"maxParticipants", s.is_null(4) ? nlohmann::json(nullptr) : nlohmann::json(s.integer(4))},
          {"createdAt", s.text(5)},
          {"participants", participants}};
}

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

bool route_servers(Req& r) { return route(r); }

}  // namespace juvb
