// Rooms of a server and their messages (/servers/{id}/rooms/...). Room messages live for 24
// hours: older ones are never returned (and are deleted by the expiry in core.cpp).
#include <algorithm>

#include "api.hpp"
#include "endpoints.hpp"
#include "events.hpp"

namespace juvb {

namespace {

// The column list ends with a space and no WHERE so that callers append their own conditions. Its
// column order is the one message_row indexes by.
const char* const kMessageColumns =
    "SELECT m.id, m.room_id, r.server_id, m.user_id, p.username, p.display_name, p.avatar_url, m.content, "
    "m.created_at, m.edited_at, m.reply_to FROM room_messages m JOIN rooms r ON r.id = m.room_id "
    "JOIN profiles p ON p.id = m.user_id ";

// The eleventh column, reply_to, is not copied into the JSON itself. It is handed to
// add_message_extras instead.
nlohmann::json message_row(App& app, Stmt& s) {
  nlohmann::json m = {{"id", s.text(0)},          {"roomId", s.text(1)},
          {"serverId", s.text(2)},    {"userId", s.text(3)},
          {"username", s.text(4)},    {"displayName", opt_json(s.opt_text(5))},
          {"avatarUrl", public_url(app, s.opt_text(6))},
          {"content", s.text(7)},     {"createdAt", s.text(8)},
          {"editedAt", opt_json(s.opt_text(9))}};
  add_message_extras(app, MessageKind::room, m, s.opt_text(10));
  return m;
}

// The oldest creation time a room message may have and still be shown.
std::string lifetime_cutoff() { return iso_time_ms(now_ms() - kRoomMessageLifetimeMs); }

// An absent or null field both give nullopt, which means no limit. 0, 100, 2.5 and "5" are
// refused.
std::optional<long long> optional_max_participants(Req& r) {
  if (!r.body.contains("maxParticipants") || r.body["maxParticipants"].is_null()) return std::nullopt;
  const auto& v = r.body["maxParticipants"];
  if (!v.is_number_integer() || v.get<long long>() < 1 || v.get<long long>() > 99)
    throw HttpError{400, "maxParticipants must be a whole number from 1 to 99, or null"};
  return v.get<long long>();
}

// The author of the room's live message :mid; 404 otherwise.
std::string author_of(Req& r) {
  // Matching room_id ties the message to the room in the path. The cutoff makes an expired message
  // 404 even before the expiry deletes it.
  Stmt s(r.app.db, "SELECT user_id FROM room_messages WHERE id = ?1 AND room_id = ?2 AND created_at >= ?3");
  s.bind(1, r.param("mid")).bind(2, r.param("rid")).bind(3, lifetime_cutoff());
  if (!s.step()) throw HttpError{404, "Message not found"};
  return s.text(0);
}

}  // namespace

void create_room(Req& r) {
  App& app = r.app;
  const std::string& sid = r.param("sid");
  // The role check comes first, so a caller who may not create rooms gets the refusal before any
  // body validation.
  require_manager(r.role, "create rooms");
  const std::string name = checked_text(body_string(r, "name"), "name", 1, 64);
  const auto max = optional_max_participants(r);
  // The position subquery puts the room after the last one: rooms at 0, 1 and 2 give the new room
  // 3, and an empty server gives 0.
  const std::string rid = new_id();
  // A new room goes to the end of the list.
  Stmt s(app.db,
         "INSERT INTO rooms (id, server_id, name, created_by, max_participants, created_at, position) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, (SELECT COALESCE(MAX(position), -1) + 1 FROM rooms WHERE server_id = ?2))");
  s.bind(1, rid).bind(2, sid).bind(3, name).bind(4, r.me.id).bind(5, max).bind(6, now_iso()).run();
  const auto room = room_json(app, rid);
  reply_json(r.msg, 201, room);
  publish(app, events::room_created(sid, room));
}

void update_room(Req& r) {
  App& app = r.app;
  const std::string& rid = r.param("rid");
  require_manager(r.role, "change rooms");
  // Both updates share one transaction. A body with neither field changes nothing and still
  // returns the room.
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
  const auto room = room_json(app, rid);
  reply_json(r.msg, 200, room);
  publish(app, events::room_updated(r.param("sid"), room));
}

void reorder_rooms(Req& r) {
  App& app = r.app;
  const std::string& sid = r.param("sid");
  require_manager(r.role, "change rooms");
  // A missing roomIds becomes JSON null, which fails the array check below.
  const auto& ids = r.body.contains("roomIds") ? r.body["roomIds"] : nlohmann::json();
  std::vector<std::string> order;
  if (ids.is_array())
    for (const auto& id : ids)
      if (id.is_string()) order.push_back(id);
  Stmt cur(app.db, "SELECT id FROM rooms WHERE server_id = ?1");
  cur.bind(1, sid);
  auto have = cur.texts(), given = order;
  std::sort(have.begin(), have.end());
  std::sort(given.begin(), given.end());
  // This refuses a non-array, any non-string element (the sizes would differ), and any duplicate,
  // missing or foreign id. For example, with rooms {a, b}, ["a", "a"] sorts to [a, a], which is
  // not [a, b].
  if (!ids.is_array() || order.size() != ids.size() || have != given)
    throw HttpError{400, "roomIds must list every room of the server once"};
  Tx tx(app.db);
  // Positions become 0 to n-1 in the order given.
  for (size_t i = 0; i < order.size(); ++i) {
    Stmt u(app.db, "UPDATE rooms SET position = ?2 WHERE id = ?1");
    u.bind(1, order[i]).bind(2, static_cast<long long>(i)).run();
  }
  tx.commit();
  reply_json(r.msg, 200, {{"roomIds", order}});
  publish(app, events::rooms_reordered(sid, order));
}

void delete_room(Req& r) {
  App& app = r.app;
  const std::string &sid = r.param("sid"), &rid = r.param("rid");
  require_manager(r.role, "delete rooms");
  Stmt s(app.db, "DELETE FROM rooms WHERE id = ?1");
  s.bind(1, rid).run();
  reply_no_content(r.msg);
  publish(app, events::room_deleted(sid, rid));
}

bool room_unread(App& app, const std::string& room_id, const std::string& user_id) {
  // A limit of 1 is enough, since only whether any unread message exists matters.
  return unread_count(app, MessageKind::room, room_id, user_id, 1, lifetime_cutoff()) > 0;
}

long long room_mentions(App& app, const std::string& room_id, const std::string& user_id) {
  // The count stops at kMaxMentionCount and, like room_unread, ignores expired messages.
  return unread_count(app, MessageKind::room, room_id, user_id, kMaxMentionCount, lifetime_cutoff(), true);
}

void mark_room_read(Req& r) {
  const std::string &sid = r.param("sid"), &rid = r.param("rid");
  mark_read(r.app, MessageKind::room, rid, r.me.id, {{"serverId", sid}, {"roomId", rid}});
  reply_no_content(r.msg);
}

void list_room_messages(Req& r) {
  App& app = r.app;
  const std::string rid = r.param("rid"), cutoff = lifetime_cutoff();
  // ?1 and ?2 are taken by the room and the cutoff, so 3 is the first parameter free for
  // reply_message_page.
  reply_message_page(r, {std::string(kMessageColumns) + "WHERE m.room_id = ?1 AND m.created_at >= ?2 ", 3,
                         [&](Stmt& s) { s.bind(1, rid).bind(2, cutoff); },
                         [&](Stmt& row) { return message_row(app, row); }});
}

void post_room_message(Req& r) {
  App& app = r.app;
  const std::string& rid = r.param("rid");
  const std::string content = message_content(r);
  const auto reply_to = reply_target(r, MessageKind::room, rid);
  const std::string id = new_ordered_id();
  Stmt s(app.db,
         "INSERT INTO room_messages (id, room_id, user_id, content, created_at, reply_to) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  s.bind(1, id).bind(2, rid).bind(3, r.me.id).bind(4, content).bind(5, now_iso()).bind(6, reply_to).run();
  const auto m = room_message_json(app, id);
  reply_json(r.msg, 201, m);
  publish(app, events::room_message("room_message", m));
}

void edit_room_message(Req& r) {
  App& app = r.app;
  const std::string& mid = r.param("mid");
  // author_of runs first, so an unknown or expired message answers 404 before content validation
  // or the 403.
  const std::string author = author_of(r);
  const std::string content = message_content(r);
  if (author != r.me.id) throw HttpError{403, "You can only edit your own messages"};
  Stmt s(app.db, "UPDATE room_messages SET content = ?2, edited_at = ?3 WHERE id = ?1");
  s.bind(1, mid).bind(2, content).bind(3, now_iso()).run();
  const auto m = room_message_json(app, mid);
  reply_json(r.msg, 200, m);
  publish(app, events::room_message("room_message_edited", m));
}

void delete_room_message(Req& r) {
  App& app = r.app;
  const std::string &sid = r.param("sid"), &rid = r.param("rid"), &mid = r.param("mid");
  // Besides the author, only the "owner" role may delete a message; no other role can.
  if (author_of(r) != r.me.id && r.role != "owner")
    throw HttpError{403, "Only the author or the server owner can delete this message"};
  // The image hashes are read before the delete, so they are still known once the message is gone.
  const auto files = image_files_of(app, "WHERE i.room_message_id = ?1", mid);
  Stmt s(app.db, "DELETE FROM room_messages WHERE id = ?1");
  s.bind(1, mid).run();
  drop_unused_image_files(app, files);
  reply_no_content(r.msg);
  publish(app, events::room_message_deleted(sid, rid, mid));
}

nlohmann::json room_message_json(App& app, const std::string& message_id) {
  Stmt s(app.db, std::string(kMessageColumns) + "WHERE m.id = ?1");
  s.bind(1, message_id);
  // An unknown id gives JSON null rather than an error.
  return s.step() ? message_row(app, s) : nlohmann::json(nullptr);
}

nlohmann::json room_json(App& app, const std::string& room_id) {
  Stmt s(app.db, "SELECT id, server_id, name, created_by, max_participants, created_at FROM rooms WHERE id = ?1");
  s.bind(1, room_id);
  if (!s.step()) return nullptr;
  nlohmann::json participants = nlohmann::json::array();
  // Participants come from an optional hook. Anything but an array leaves the list empty.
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

}  // namespace juvb
