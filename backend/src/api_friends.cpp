// Friends, friend requests and blocks (/friends).
#include <utility>

#include "api.hpp"
#include "endpoints.hpp"
#include "events.hpp"
#include "throttle.hpp"

namespace juvb {

namespace {

// The pair is looked up as ordered() arranges it, the form make_friends stores, so the arguments
// may come in either order.
std::optional<std::string> friendship_id(App& app, const std::string& a, const std::string& b) {
  auto [x, y] = ordered(a, b);
  Stmt s(app.db, "SELECT id FROM friendships WHERE user_a = ?1 AND user_b = ?2");
  s.bind(1, x).bind(2, y);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

// "id" is the other user's id, which remove_friend_or_request accepts as well as the friendship
// id; "createdAt" is whatever the caller passes as `since`.
nlohmann::json friend_entry(App& app, const std::string& friendship, const std::string& other,
                            const std::string& since) {
  return {{"id", other}, {"friendshipId", friendship}, {"user", user_public(app, other)}, {"createdAt", since}};
}

// Both callers run this inside a transaction. ON CONFLICT keeps an existing friendship, and
// pending requests in both directions are cleared. The id returned is that of the stored row,
// which may be an earlier one rather than `id`.
std::string make_friends(App& app, const std::string& a, const std::string& b) {
  auto [x, y] = ordered(a, b);
  const std::string id = new_id();
  Stmt s(app.db, "INSERT INTO friendships (id, user_a, user_b, created_at) VALUES (?1, ?2, ?3, ?4) "
                 "ON CONFLICT DO NOTHING");
  s.bind(1, id).bind(2, x).bind(3, y).bind(4, now_iso()).run();
  Stmt d(app.db,
         "DELETE FROM friend_requests WHERE (from_id = ?1 AND to_id = ?2) OR (from_id = ?2 AND to_id = ?1)");
  d.bind(1, a).bind(2, b).run();
  return *friendship_id(app, a, b);
}

// Removes a friendship; tells both users.
void unfriend(App& app, const std::string& friendship, const std::string& me, const std::string& other) {
  Stmt s(app.db, "DELETE FROM friendships WHERE id = ?1");
  s.bind(1, friendship).run();
  publish(app, events::friend_removed(other, me, friendship));
  publish(app, events::friend_removed(me, other, friendship));
}

// A friend_requests row: its id, sender and recipient.
struct Request {
  std::string id, from, to;
};

// Finds a request by id alone; callers check whether the caller is its sender or recipient.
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

}  // namespace

// The CASE picks the other user of each stored pair. profiles is joined only to sort by display
// name, falling back to username, ignoring case. Being an inner join, it leaves out a friendship
// whose other user has no profile row.
void list_friends(Req& r) {
  App& app = r.app;
  const Me& me = r.me;
  Stmt s(app.db,
         "SELECT f.id, CASE WHEN f.user_a = ?1 THEN f.user_b ELSE f.user_a END AS other, f.created_at "
         "FROM friendships f JOIN profiles p ON p.id = (CASE WHEN f.user_a = ?1 THEN f.user_b ELSE f.user_a END) "
         "WHERE f.user_a = ?1 OR f.user_b = ?1 ORDER BY lower(COALESCE(p.display_name, p.username))");
  s.bind(1, me.id);
  reply_json(r.msg, 200, json_rows(s, [&](Stmt& f) { return friend_entry(app, f.text(0), f.text(1), f.text(2)); }));
}

void list_friend_requests(Req& r) {
  App& app = r.app;
  const Me& me = r.me;
  // Requests to me ("incoming", each naming its sender "from") and from me ("outgoing",
  // naming "to"), newest first.
  auto requests = [&](const char* sql, const char* other) {
    // Each query binds the caller as ?1 and returns the other user in column 1, shown as a public
    // profile under `other`.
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
}

// Checks run in order: username format (400), throttle, existence (404), self (400), a block
// either way (403), already friends (409), a request already sent (409). A pending request from
// the target turns this call into an acceptance.
void send_friend_request(Req& r) {
  App& app = r.app;
  const Me& me = r.me;
  std::string username = body_string(r, "username");
  // Lower-cased before trimming and counting; g_ascii_tolower changes only A to Z, so the bytes of
  // other UTF-8 characters pass unchanged.
  for (auto& c : username) c = static_cast<char>(g_ascii_tolower(c));
  username = checked_text(username, "username", 1, 64);
  // Whether a username exists is what this answers first: budgeted per client address.
  throttle_request(app, r.msg, ThrottleKind::username_lookup);
  std::string target;
  {
    Stmt s(app.db, "SELECT id FROM profiles WHERE username = ?1");
    s.bind(1, username);
    if (!s.step()) throw HttpError{404, "User not found"};
    target = s.text(0);
  }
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
  if (theirs) {
    // They asked first: asking back accepts their request.
    Tx tx(app.db);
    // Both users get the accepted event naming the target's request. The reply is 200 with the new
    // friend entry, since no request was created.
    const std::string fid = make_friends(app, me.id, target);
    tx.commit();
    publish(app, events::friend_request_accepted(target, *theirs, me.id));
    publish(app, events::friend_request_accepted(me.id, *theirs, target));
    reply_json(r.msg, 200, friend_entry(app, fid, target, now_iso()));
    return;
  }
  // With no request either way, a new one is made: the reply is 201 with the recipient's public
  // profile, and the recipient is sent the caller's.
  const std::string id = new_id(), at = now_iso();
  Stmt s(app.db, "INSERT INTO friend_requests (id, from_id, to_id, created_at) VALUES (?1, ?2, ?3, ?4)");
  s.bind(1, id).bind(2, me.id).bind(3, target).bind(4, at).run();
  publish(app, events::friend_request_received(target, id, user_public(app, me.id)));
  reply_json(r.msg, 201, {{"id", id}, {"to", user_public(app, target)}, {"createdAt", at}});
}

// The request a body's "requestId" names, sent to the caller; 404 otherwise.
static Request request_to_me(Req& r) {
  // A request addressed to someone else gets the same 404 as a missing one.
  const std::string rid = required_id(r, "requestId");
  auto req = find_request(r.app, rid);
  if (!req || req->to != r.me.id) throw HttpError{404, "Friend request not found"};
  return *req;
}

void accept_friend_request(Req& r) {
  App& app = r.app;
  const Me& me = r.me;
  const Request req = request_to_me(r);
  // Under a block either way the request is removed rather than left pending, and then the call
  // fails with 403.
  if (blocked_either(app, me.id, req.from)) {
    delete_request(app, req.id);
    throw HttpError{403, "You can't accept this friend request"};
  }
  Tx tx(app.db);
  const std::string fid = make_friends(app, me.id, req.from);
  tx.commit();
  publish(app, events::friend_request_accepted(req.from, req.id, me.id));
  publish(app, events::friend_request_accepted(me.id, req.id, req.from));
  reply_json(r.msg, 200, friend_entry(app, fid, req.from, now_iso()));
}

void decline_friend_request(Req& r) {
  // Only the recipient can decline here; the sender is told, and no friendship is touched.
  const Request req = request_to_me(r);
  delete_request(r.app, req.id);
  publish(r.app, events::friend_request_declined(req.from, req.id, r.me.id));
  reply_no_content(r.msg);
}

void block_user(Req& r) {
  App& app = r.app;
  const Me& me = r.me;
  const std::string target = required_id(r, "userId");
  if (target == me.id) throw HttpError{400, "You can't block yourself"};
  if (!user_exists(app, target)) throw HttpError{404, "User not found"};
  // The friendship and the requests between the two are read before the transaction, so events can
  // be sent once it commits.
  std::optional<std::string> fid = friendship_id(app, me.id, target);
  std::vector<Request> reqs;
  {
    Stmt s(app.db,
           "SELECT id, from_id, to_id FROM friend_requests "
           "WHERE (from_id = ?1 AND to_id = ?2) OR (from_id = ?2 AND to_id = ?1)");
    s.bind(1, me.id).bind(2, target);
    while (s.step()) reqs.push_back({s.text(0), s.text(1), s.text(2)});
  }
  // The block insert is idempotent, and the block, the request deletions and the friendship
  // removal commit together.
  Tx tx(app.db);
  Stmt s(app.db, "INSERT INTO blocks (blocker_id, blocked_id, created_at) VALUES (?1, ?2, ?3) ON CONFLICT DO NOTHING");
  s.bind(1, me.id).bind(2, target).bind(3, now_iso()).run();
  for (const auto& q : reqs) delete_request(app, q.id);
  if (fid) {
    Stmt d(app.db, "DELETE FROM friendships WHERE id = ?1");
    d.bind(1, *fid).run();
  }
  tx.commit();
  if (fid) {
    publish(app, events::friend_removed(target, me.id, *fid));
    publish(app, events::friend_removed(me.id, target, *fid));
  }
  // Only the target is told about each ended request: as withdrawn when the caller had sent it, as
  // declined when the target had. For example, a pending request from the caller to the target
  // reaches the target as friend_request_withdrawn.
  for (const auto& q : reqs)
    publish(app, events::friend_request_ended(
                     target, q.from == me.id ? "friend_request_withdrawn" : "friend_request_declined", q.id));
  reply_no_content(r.msg);
}

void list_blocks(Req& r) {
  App& app = r.app;
  const Me& me = r.me;
  // Lists only the blocks the caller made, newest first; blocks against the caller are not listed.
  Stmt s(app.db, "SELECT blocked_id, created_at FROM blocks WHERE blocker_id = ?1 ORDER BY created_at DESC");
  s.bind(1, me.id);
  reply_json(r.msg, 200, json_rows(s, [&](Stmt& b) -> nlohmann::json {
               return {{"userId", b.text(0)}, {"user", user_public(app, b.text(0))}, {"createdAt", b.text(1)}};
             }));
}

void unblock_user(Req& r) {
  App& app = r.app;
  const Me& me = r.me;
  Stmt s(app.db, "DELETE FROM blocks WHERE blocker_id = ?1 AND blocked_id = ?2");
  s.bind(1, me.id).bind(2, r.param("uid")).run();
  // No row means the caller had not blocked that user, which is answered with 404.
  if (db_changes(app.db) == 0) throw HttpError{404, "Block not found"};
  reply_no_content(r.msg);
}

void remove_friend_or_request(Req& r) {
  App& app = r.app;
  const Me& me = r.me;
  // One path for cancelling or refusing a request and for removing a friend (by friendship
  // id, or by the friend's user id, which is the id of a friend entry).
  const std::string& id = r.param("id");
  // A request id is tried first, and it counts only when the caller is its sender (withdrawn, told
  // to the recipient) or its recipient (declined, told to the sender).
  if (auto req = find_request(app, id); req && (req->from == me.id || req->to == me.id)) {
    delete_request(app, id);
    if (req->from == me.id)
      publish(app, events::friend_request_withdrawn(req->to, id, me.id));
    else
      publish(app, events::friend_request_declined(req->from, id, me.id));
    reply_no_content(r.msg);
    return;
  }
  {
    // Matches a friendship of the caller by its id or by either user column. The ?1 != ?2 guard
    // keeps the caller's own id from matching: if caller u1 is friends with u2, id u2 matches
    // through the other column, while id u1 would match every friendship of u1.
    Stmt s(app.db,
           "SELECT id, CASE WHEN user_a = ?2 THEN user_b ELSE user_a END FROM friendships "
           "WHERE (user_a = ?2 OR user_b = ?2) AND (id = ?1 OR user_a = ?1 OR user_b = ?1) AND ?1 != ?2");
    s.bind(1, id).bind(2, me.id);
    if (s.step()) {
      const std::string fid = s.text(0), other = s.text(1);
      unfriend(app, fid, me.id, other);
      reply_no_content(r.msg);
      return;
    }
  }
  // Neither a request of the caller nor a friendship matched, so the reply is 404.
  throw HttpError{404, "Friend or request not found"};
}

}  // namespace juvb
