// Friends, friend requests, blocks (/friends) and direct messages (/dms).
#include <utility>

#include "api.hpp"

namespace juvb {

namespace {

std::pair<std::string, std::string> ordered(const std::string& a, const std::string& b) {
  // Puts a pair into string order so that two users map to one row whichever order they come in.
  // For example, ("b", "a") gives ("a", "b").
  return a < b ? std::make_pair(a, b) : std::make_pair(b, a);
}

std::optional<std::string> friendship_id(App& app, const std::string& a, const std::string& b) {
  auto [x, y] = ordered(a, b);
  Stmt s(app.db, "SELECT id FROM friendships WHERE user_a = ?1 AND user_b = ?2");
  s.bind(1, x).bind(2, y);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

bool user_exists(App& app, const std::string& id) {
  Stmt s(app.db, "SELECT 1 FROM profiles WHERE id = ?1");
  s.bind(1, id);
  return s.step();
}

// "id" is the other user's id, not the friendship id. The DELETE route accepts either one.
nlohmann::json friend_entry(App& app, const std::string& friendship, const std::string& other,
                            const std::string& since) {
  return {{"id", other}, {"friendshipId", friendship}, {"user", user_public(app, other)}, {"createdAt", since}};
}

std::string make_friends(App& app, const std::string& a, const std::string& b) {
  auto [x, y] = ordered(a, b);
  const std::string id = new_id();
  // INSERT OR IGNORE keeps an existing row, with its id and created_at, when the pair is already
  // friends.
  Stmt s(app.db, "INSERT OR IGNORE INTO friendships (id, user_a, user_b, created_at) VALUES (?1, ?2, ?3, ?4)");
  s.bind(1, id).bind(2, x).bind(3, y).bind(4, now_iso()).run();
  Stmt d(app.db,
         "DELETE FROM friend_requests WHERE (from_id = ?1 AND to_id = ?2) OR (from_id = ?2 AND to_id = ?1)");
  d.bind(1, a).bind(2, b).run();
  // The id is read back, so the id of the row actually stored is returned even when the insert was
  // ignored.
  return *friendship_id(app, a, b);
}

// Removes a friendship; tells both users.
void unfriend(App& app, const std::string& friendship, const std::string& me, const std::string& other) {
  Stmt s(app.db, "DELETE FROM friendships WHERE id = ?1");
  s.bind(1, friendship).run();
  // Each user is told the other's id, so both clients can drop the same entry.
  send_to_user(app, other, {{"type", "friend_removed"}, {"userId", me}, {"friendshipId", friendship}});
  send_to_user(app, me, {{"type", "friend_removed"}, {"userId", other}, {"friendshipId", friendship}});
}

// One friend_requests row: `from` is the sender and `to` is the recipient.
struct Request {
  std::string id, from, to;
};

std::optional<Request> find_request(App& app, const std::string& id) {
  Stmt s(app.db, "SELECT id, from_id, to_id FROM friend_requests WHERE id = ?1");
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  return Request{s.text(0), s.text(1), s.text(2)};
}

void delete_request(App& app, const std::string& id) {
  Stmt s(app.db, "DELETE FROM friend_requests WHERE id = ?1");
  s.bind(1, id).run();
}

bool route_friends_impl(Req& r) {
  App& app = r.app;
  auto& seg = r.seg;
  // require_access runs before any route matches, so every /friends route needs access.
  const Me me = require_access(r);

  // The CASE picks the other side of each pair. The list is sorted by display name, or by username
  // when there is none, ignoring case.
  if (seg.size() == 1 && r.method == "GET") {
    Stmt s(app.db,
           "SELECT f.id, CASE WHEN f.user_a = ?1 THEN f.user_b ELSE f.user_a END AS other, f.created_at "
           "FROM friendships f JOIN profiles p ON p.id = (CASE WHEN f.user_a = ?1 THEN f.user_b ELSE f.user_a END) "
           "WHERE f.user_a = ?1 OR f.user_b = ?1 ORDER BY COALESCE(p.display_name, p.username) COLLATE NOCASE");
    s.bind(1, me.id);
    reply_json(r.msg, 200, json_rows(s, [&](Stmt& f) { return friend_entry(app, f.text(0), f.text(1), f.text(2)); }));
    return true;
  }

  if (seg.size() == 2 && seg[1] == "requests" && r.method == "GET") {
    // Requests to me ("incoming", each naming its sender "from") and from me ("outgoing",
    // naming "to"), newest first.
    auto requests = [&](const char* sql, const char* other) {
      Stmt s(app.db, sql);
      s.bind(1, me.id);
      return json_rows(s, [&](Stmt& q) -> nlohmann::json {
        return {{"id", q.text(0)}, {other, user_public(app, q.text(1))}, {"createdAt", q.text(2)}};
      });
    };
    const auto incoming = requests(
        "SELECT id, from_id, created_at FROM friend_requests WHERE to_id = ?1 ORDER BY created_at DESC", "from");
    const auto outgoing = requests(
        "SELECT id, to_id, created_at FROM friend_requests WHERE from_id = ?1 ORDER BY created_at DESC", "to");
    reply_json(r.msg, 200, {{"incoming", incoming}, {"outgoing", outgoing}});
    return true;
  }

  if (seg.size() == 2 && seg[1] == "request" && r.method == "POST") {
    std::string username = body_string(r, "username");
    // g_ascii_tolower changes only ASCII letters, so the lookup ignores ASCII case and leaves
    // other bytes as they are.
    for (auto& c : username) c = static_cast<char>(g_ascii_tolower(c));
    username = checked_text(username, "username", 1, 64);
    std::string target;
    {
      Stmt s(app.db, "SELECT id FROM profiles WHERE username = ?1");
      s.bind(1, username);
      if (!s.step()) throw HttpError{404, "User not found"};
      target = s.text(0);
    }
    // The checks go in this order: self 400, a block either way 403, already friends 409, request
    // already sent 409.
    if (target == me.id) throw HttpError{400, "You can't send a friend request to yourself"};
    if (blocked_either(app, me.id, target)) throw HttpError{403, "You can't send a friend request to this user"};
    if (friendship_id(app, me.id, target)) throw HttpError{409, "You are already friends"};
    {
      Stmt s(app.db, "SELECT 1 FROM friend_requests WHERE from_id = ?1 AND to_id = ?2");
      s.bind(1, me.id).bind(2, target);
      if (s.step()) throw HttpError{409, "Friend request already sent"};
    }
    std::optional<std::string> theirs;
    {
      Stmt s(app.db, "SELECT id FROM friend_requests WHERE from_id = ?1 AND to_id = ?2");
      s.bind(1, target).bind(2, me.id);
      if (s.step()) theirs = s.text(0);
    }
    // When the target has already sent a request, this one is not stored; the friendship is made
    // instead.
    if (theirs) {
      // They asked first: asking back accepts their request.
      Tx tx(app.db);
      const std::string fid = make_friends(app, me.id, target);
      tx.commit();
      send_to_user(app, target, {{"type", "friend_request_accepted"}, {"requestId", *theirs}, {"userId", me.id}});
      send_to_user(app, me.id, {{"type", "friend_request_accepted"}, {"requestId", *theirs}, {"userId", target}});
      // createdAt here is the current time, not the stored friendship's created_at.
      reply_json(r.msg, 200, friend_entry(app, fid, target, now_iso()));
      return true;
    }
    const std::string id = new_id(), at = now_iso();
    Stmt s(app.db, "INSERT INTO friend_requests (id, from_id, to_id, created_at) VALUES (?1, ?2, ?3, ?4)");
    s.bind(1, id).bind(2, me.id).bind(3, target).bind(4, at).run();
    send_to_user(app, target,
                 {{"type", "friend_request_received"}, {"requestId", id}, {"from", user_public(app, me.id)}});
    reply_json(r.msg, 201, {{"id", id}, {"to", user_public(app, target)}, {"createdAt", at}});
    return true;
  }

  if (seg.size() == 2 && (seg[1] == "accept" || seg[1] == "decline") && r.method == "POST") {
    const std::string rid = required_id(r, "requestId");
    auto req = find_request(app, rid);
    // A request addressed to someone else gets the same 404 as a missing one.
    if (!req || req->to != me.id) throw HttpError{404, "Friend request not found"};
    if (seg[1] == "decline") {
      delete_request(app, rid);
      send_to_user(app, req->from, {{"type", "friend_request_declined"}, {"requestId", rid}, {"userId", me.id}});
      reply_no_content(r.msg);
      return true;
    }
    // A block either way deletes the request instead of accepting it.
    if (blocked_either(app, me.id, req->from)) {
      delete_request(app, rid);
      throw HttpError{403, "You can't accept this friend request"};
    }
    Tx tx(app.db);
    const std::string fid = make_friends(app, me.id, req->from);
    tx.commit();
    send_to_user(app, req->from, {{"type", "friend_request_accepted"}, {"requestId", rid}, {"userId", me.id}});
    send_to_user(app, me.id, {{"type", "friend_request_accepted"}, {"requestId", rid}, {"userId", req->from}});
    reply_json(r.msg, 200, friend_entry(app, fid, req->from, now_iso()));
    return true;
  }

  if (seg.size() == 2 && seg[1] == "block" && r.method == "POST") {
    const std::string target = required_id(r, "userId");
    if (target == me.id) throw HttpError{400, "You can't block yourself"};
    if (!user_exists(app, target)) throw HttpError{404, "User not found"};
    // The friendship and the requests are gathered before the transaction so the events sent after
    // commit can name them.
    std::optional<std::string> fid = friendship_id(app, me.id, target);
    std::vector<Request> reqs;
    {
      Stmt s(app.db,
             "SELECT id, from_id, to_id FROM friend_requests "
             "WHERE (from_id = ?1 AND to_id = ?2) OR (from_id = ?2 AND to_id = ?1)");
      s.bind(1, me.id).bind(2, target);
      while (s.step()) reqs.push_back({s.text(0), s.text(1), s.text(2)});
    }
    Tx tx(app.db);
    // INSERT OR IGNORE means blocking twice keeps the first block and its time.
    Stmt s(app.db, "INSERT OR IGNORE INTO blocks (blocker_id, blocked_id, created_at) VALUES (?1, ?2, ?3)");
    s.bind(1, me.id).bind(2, target).bind(3, now_iso()).run();
    for (const auto& q : reqs) delete_request(app, q.id);
    if (fid) {
      Stmt d(app.db, "DELETE FROM friendships WHERE id = ?1");
      d.bind(1, *fid).run();
    }
    tx.commit();
    if (fid) {
      send_to_user(app, target, {{"type", "friend_removed"}, {"userId", me.id}, {"friendshipId", *fid}});
      send_to_user(app, me.id, {{"type", "friend_removed"}, {"userId", target}, {"friendshipId", *fid}});
    }
    // For each deleted request the target hears "withdrawn" when the caller had sent it and
    // "declined" when the target had.
    for (const auto& q : reqs)
      send_to_user(app, target,
                   {{"type", q.from == me.id ? "friend_request_withdrawn" : "friend_request_declined"},
                    {"requestId", q.id}});
    reply_no_content(r.msg);
    return true;
  }

  if (seg.size() == 2 && seg[1] == "blocks" && r.method == "GET") {
    Stmt s(app.db, "SELECT blocked_id, created_at FROM blocks WHERE blocker_id = ?1 ORDER BY created_at DESC");
    s.bind(1, me.id);
    reply_json(r.msg, 200, json_rows(s, [&](Stmt& b) -> nlohmann::json {
                 return {{"userId", b.text(0)}, {"user", user_public(app, b.text(0))}, {"createdAt", b.text(1)}};
               }));
    return true;
  }

  if (seg.size() == 3 && seg[1] == "blocks" && r.method == "DELETE") {
    // This unblocks the user id in seg[2]; no row deleted means 404.
    Stmt s(app.db, "DELETE FROM blocks WHERE blocker_id = ?1 AND blocked_id = ?2");
    s.bind(1, me.id).bind(2, seg[2]).run();
    if (db_changes(app.db) == 0) throw HttpError{404, "Block not found"};
    reply_no_content(r.msg);
    return true;
  }

  if (seg.size() == 2 && r.method == "DELETE") {
    // One path for cancelling or refusing a request and for removing a friend (by friendship
    // id, or by the friend's user id, which is the id of a friend entry).
    const std::string& id = seg[1];
    // Only the sender or the recipient can delete a request. For anyone else, or an unknown id,
    // the code goes on to the friendship lookup.
    if (auto req = find_request(app, id); req && (req->from == me.id || req->to == me.id)) {
      delete_request(app, id);
      if (req->from == me.id)
        send_to_user(app, req->to, {{"type", "friend_request_withdrawn"}, {"requestId", id}, {"userId", me.id}});
      else
        send_to_user(app, req->from, {{"type", "friend_request_declined"}, {"requestId", id}, {"userId", me.id}});
      reply_no_content(r.msg);
      return true;
    }
    {
      Stmt s(app.db,
             "SELECT id, CASE WHEN user_a = ?2 THEN user_b ELSE user_a END FROM friendships "
             "WHERE (user_a = ?2 OR user_b = ?2) AND (id = ?1 OR user_a = ?1 OR user_b = ?1) AND ?1 != ?2");
      s.bind(1, id).bind(2, me.id);
      if (s.step()) {
        const std::string fid = s.text(0), other = s.text(1);
        unfriend(app, fid, me.id, other);
        reply_no_content(r.msg);
        return true;
      }
    }
    throw HttpError{404, "Friend or request not found"};
  }
  return false;
}

// Direct messages --------------------------------------------------------------------------

const char* const kDmColumns =
    "SELECT m.id, m.conversation_id, m.user_id, p.username, p.display_name, p.avatar_url, m.content, "
    "m.created_at, m.edited_at FROM direct_messages m JOIN profiles p ON p.id = m.user_id ";

// Reads a row selected through kDmColumns, in that column order.
nlohmann::json dm_row(App& app, Stmt& s) {
  return {{"id", s.text(0)},          {"conversationId", s.text(1)},
          {"userId", s.text(2)},      {"username", s.text(3)},
          {"displayName", opt_json(s.opt_text(4))},
          {"avatarUrl", public_url(app, s.opt_text(5))},
          {"content", s.text(6)},     {"createdAt", s.text(7)},
          {"editedAt", opt_json(s.opt_text(8))}};
}

nlohmann::json conversation_json(App& app, const std::string& cid, const std::string& me) {
  // conversation_other gives nullopt when the conversation is not the caller's, and the whole
  // result is then null.
  auto other = conversation_other(app, cid, me);
  if (!other) return nullptr;
  nlohmann::json last = nullptr;
  {
    // The newest message by time comes first, and rowid breaks ties between equal timestamps.
    Stmt s(app.db, std::string(kDmColumns) + "WHERE m.conversation_id = ?1 ORDER BY m.created_at DESC, m.rowid DESC LIMIT 1");
    s.bind(1, cid);
    if (s.step()) last = dm_row(app, s);
  }
  Stmt s(app.db, "SELECT created_at FROM conversations WHERE id = ?1");
  s.bind(1, cid);
  s.step();
  return {{"id", cid}, {"otherUser", user_public(app, *other)}, {"lastMessage", last}, {"createdAt", s.text(0)}};
}

// When both ids are the same the event is sent only once.
void send_to_pair(App& app, const std::string& a, const std::string& b, const nlohmann::json& m) {
  send_to_user(app, a, m);
  if (b != a) send_to_user(app, b, m);
}

bool route_dms_impl(Req& r) {
  App& app = r.app;
  auto& seg = r.seg;
  const Me me = require_access(r);

  if (seg.size() == 1 && r.method == "GET") {
    Stmt s(app.db,
           "SELECT id FROM conversations WHERE user_a = ?1 OR user_b = ?1 "
           "ORDER BY COALESCE(last_message_at, created_at) DESC");
    s.bind(1, me.id);
    nlohmann::json out = nlohmann::json::array();
    for (const auto& id : s.texts()) out.push_back(conversation_json(app, id, me.id));
    reply_json(r.msg, 200, out);
    return true;
  }

  if (seg.size() == 1 && r.method == "POST") {
    const std::string other = body_string(r, "userId");
    if (other == me.id) throw HttpError{400, "You can't message yourself"};
    if (other.empty() || !user_exists(app, other)) throw HttpError{404, "User not found"};
    if (blocked_either(app, me.id, other)) throw HttpError{403, "You can't message this user"};
    auto [a, b] = ordered(me.id, other);
    // The ordered pair together with INSERT OR IGNORE gives one conversation per pair. db_changes
    // is read at once: 201 when it was created, 200 when it already existed.
    Stmt s(app.db, "INSERT OR IGNORE INTO conversations (id, user_a, user_b, created_at) VALUES (?1, ?2, ?3, ?4)");
    s.bind(1, new_id()).bind(2, a).bind(3, b).bind(4, now_iso()).run();
    const bool created = db_changes(app.db) > 0;
    Stmt q(app.db, "SELECT id FROM conversations WHERE user_a = ?1 AND user_b = ?2");
    q.bind(1, a).bind(2, b);
    q.step();
    reply_json(r.msg, created ? 201 : 200, conversation_json(app, q.text(0), me.id));
    return true;
  }

  // Every other route must be /dms/{id}/messages..., and the conversation must be the caller's,
  // else 404.
  if (seg.size() < 3 || seg[2] != "messages") return false;
  const std::string& cid = seg[1];
  auto other = conversation_other(app, cid, me.id);
  if (!other) throw HttpError{404, "Conversation not found"};

  if (seg.size() == 3 && r.method == "GET") {
    const MessagePage page = message_page(r);
    // The inner query takes the `limit` newest messages before `before`, newest first, and the
    // outer query turns them to oldest first. For example, limit 50 gives the 50 messages just
    // before the cursor, in reading order.
    Stmt s(app.db, std::string("SELECT * FROM (") + kDmColumns +
                       "WHERE m.conversation_id = ?1 AND m.created_at < ?2 ORDER BY m.created_at DESC, m.rowid DESC "
                       "LIMIT ?3) ORDER BY created_at ASC");
    s.bind(1, cid).bind(2, page.before).bind(3, page.limit);
    reply_json(r.msg, 200, json_rows(s, [&](Stmt& row) { return dm_row(app, row); }));
    return true;
  }

  if (seg.size() == 3 && r.method == "POST") {
    const std::string content = message_content(r);
    if (blocked_either(app, me.id, *other)) throw HttpError{403, "You can't message this user"};
    const std::string id = new_id(), at = now_iso();
    // The message and last_message_at commit together, so the conversation list order follows the
    // messages.
    Tx tx(app.db);
    Stmt s(app.db,
           "INSERT INTO direct_messages (id, conversation_id, user_id, content, created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
    s.bind(1, id).bind(2, cid).bind(3, me.id).bind(4, content).bind(5, at).run();
    Stmt u(app.db, "UPDATE conversations SET last_message_at = ?2 WHERE id = ?1");
    u.bind(1, cid).bind(2, at).run();
    tx.commit();
    const auto m = direct_message_json(app, id);
    reply_json(r.msg, 201, m);
    send_to_pair(app, me.id, *other, {{"type", "dm_message"}, {"message", m}});
    return true;
  }

  if (seg.size() == 4 && (r.method == "PATCH" || r.method == "DELETE")) {
    const std::string& mid = seg[3];
    std::string author;
    {
      // A message id from another conversation gets the same 404 as an unknown one.
      Stmt s(app.db, "SELECT user_id FROM direct_messages WHERE id = ?1 AND conversation_id = ?2");
      s.bind(1, mid).bind(2, cid);
      if (!s.step()) throw HttpError{404, "Message not found"};
      author = s.text(0);
    }
    if (r.method == "PATCH") {
      // The content is checked before authorship, so bad content is a 400 even for someone else's
      // message.
      const std::string content = message_content(r);
      if (author != me.id) throw HttpError{403, "You can only edit your own messages"};
      Stmt s(app.db, "UPDATE direct_messages SET content = ?2, edited_at = ?3 WHERE id = ?1");
      s.bind(1, mid).bind(2, content).bind(3, now_iso()).run();
      const auto m = direct_message_json(app, mid);
      reply_json(r.msg, 200, m);
      send_to_pair(app, me.id, *other, {{"type", "dm_message_edited"}, {"message", m}});
    } else {
      if (author != me.id) throw HttpError{403, "You can only delete your own messages"};
      Stmt s(app.db, "DELETE FROM direct_messages WHERE id = ?1");
      s.bind(1, mid).run();
      reply_no_content(r.msg);
      // The delete event carries only ids, since the message row is gone.
      send_to_pair(app, me.id, *other, {{"type", "dm_message_deleted"}, {"conversationId", cid}, {"messageId", mid}});
    }
    return true;
  }
  return false;
}

}  // namespace

// Gives JSON null when no message has this id.
nlohmann::json direct_message_json(App& app, const std::string& message_id) {
  Stmt s(app.db, std::string(kDmColumns) + "WHERE m.id = ?1");
  s.bind(1, message_id);
  return s.step() ? dm_row(app, s) : nlohmann::json(nullptr);
}

// The exported routes delegate to the file-local handlers, which return false when no route
// matched.
bool route_friends(Req& r) { return route_friends_impl(r); }
bool route_dms(Req& r) { return route_dms_impl(r); }

}  // namespace juvb
