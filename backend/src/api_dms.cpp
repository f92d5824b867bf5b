// Conversations and direct messages (/dms).
#include <utility>

#include "api.hpp"
#include "endpoints.hpp"
#include "events.hpp"

namespace juvb {

namespace {

// The select prefix shared by the last-message query, message pages and single-message reads. Its
// column order is the index order dm_row reads (0 to 9), and m is the alias MessageListQuery
// expects. The trailing space lets a WHERE clause be appended directly.
const char* const kDmColumns =
    "SELECT m.id, m.conversation_id, m.user_id, p.username, p.display_name, p.avatar_url, m.content, "
    "m.created_at, m.edited_at, m.reply_to FROM direct_messages m JOIN profiles p ON p.id = m.user_id ";

// Column 9, reply_to, is handed to add_message_extras, which turns it into the "replyTo" quote (or
// {id, deleted: true}) and adds reactions, mentions and the image.
nlohmann::json dm_row(App& app, Stmt& s) {
  nlohmann::json m = {{"id", s.text(0)},          {"conversationId", s.text(1)},
          {"userId", s.text(2)},      {"username", s.text(3)},
          {"displayName", opt_json(s.opt_text(4))},
          {"avatarUrl", public_url(app, s.opt_text(5))},
          {"content", s.text(6)},     {"createdAt", s.text(7)},
          {"editedAt", opt_json(s.opt_text(8))}};
  add_message_extras(app, MessageKind::direct, m, s.opt_text(9));
  return m;
}

// Unread counts stop here: the interface shows the number, and counting further costs time.
constexpr long long kMaxUnreadCount = 999;

// Returns null when conversation_other finds no other participant for `me`. The last message
// follows the lists' order (creation time, then id, newest first), and the unread count stops at
// kMaxUnreadCount, so 999 can mean more.
nlohmann::json conversation_json(App& app, const std::string& cid, const std::string& me) {
  auto other = conversation_other(app, cid, me);
  if (!other) return nullptr;
  nlohmann::json last = nullptr;
  {
    Stmt s(app.db, std::string(kDmColumns) + "WHERE m.conversation_id = ?1 ORDER BY m.created_at DESC, m.id DESC LIMIT 1");
    s.bind(1, cid);
    if (s.step()) last = dm_row(app, s);
  }
  Stmt s(app.db, "SELECT created_at FROM conversations WHERE id = ?1");
  s.bind(1, cid);
  s.step();
  return {{"id", cid},
          {"otherUser", user_public(app, *other)},
          {"lastMessage", last},
          {"createdAt", s.text(0)},
          {"unreadCount", unread_count(app, MessageKind::direct, cid, me, kMaxUnreadCount)}};
}

}  // namespace

// Most recently active first: post_direct_message sets last_message_at, and a conversation with no
// message yet sorts by its creation time.
void list_conversations(Req& r) {
  App& app = r.app;
  const Me& me = r.me;
  Stmt s(app.db,
         "SELECT id FROM conversations WHERE user_a = ?1 OR user_b = ?1 "
         "ORDER BY COALESCE(last_message_at, created_at) DESC");
  s.bind(1, me.id);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& id : s.texts()) out.push_back(conversation_json(app, id, me.id));
  reply_json(r.msg, 200, out);
}

// Opening is idempotent. The pair is stored as ordered() arranges it, the same form the lookup
// below uses, and ON CONFLICT keeps an existing row, so the reply is 201 only when this call made
// the row. The self check comes first, so one's own id gives 400, not 404.
void open_conversation(Req& r) {
  App& app = r.app;
  const Me& me = r.me;
  const std::string other = body_string(r, "userId");
  if (other == me.id) throw HttpError{400, "You can't message yourself"};
  if (other.empty() || !user_exists(app, other)) throw HttpError{404, "User not found"};
  if (blocked_either(app, me.id, other)) throw HttpError{403, "You can't message this user"};
  auto [a, b] = ordered(me.id, other);
  Stmt s(app.db, "INSERT INTO conversations (id, user_a, user_b, created_at) VALUES (?1, ?2, ?3, ?4) "
                 "ON CONFLICT DO NOTHING");
  s.bind(1, new_id()).bind(2, a).bind(3, b).bind(4, now_iso()).run();
  const bool created = db_changes(app.db) > 0;
  Stmt q(app.db, "SELECT id FROM conversations WHERE user_a = ?1 AND user_b = ?2");
  q.bind(1, a).bind(2, b);
  q.step();
  reply_json(r.msg, created ? 201 : 200, conversation_json(app, q.text(0), me.id));
}

void mark_conversation_read(Req& r) {
  const std::string cid = r.param("cid");
  mark_read(r.app, MessageKind::direct, cid, r.me.id, {{"conversationId", cid}});
  reply_no_content(r.msg);
}

void list_direct_messages(Req& r) {
  App& app = r.app;
  const std::string cid = r.param("cid");
  // The conversation id is bound as ?1, and first_free 2 leaves ?2 onward to reply_message_page
  // for the cursor or time bound; both lambdas capture by reference and run only inside this call.
  reply_message_page(r, {std::string(kDmColumns) + "WHERE m.conversation_id = ?1 ", 2, [&](Stmt& s) { s.bind(1, cid); },
                         [&](Stmt& row) { return dm_row(app, row); }});
}

// Checks run in order: content (400), a block either way (403), then the reply target (400).
// new_ordered_id makes ids follow creation order, which the page cursor relies on.
void post_direct_message(Req& r) {
  App& app = r.app;
  const Me& me = r.me;
  const std::string& cid = r.param("cid");
  const std::string& other = r.other_user;
  const std::string content = message_content(r);
  if (blocked_either(app, me.id, other)) throw HttpError{403, "You can't message this user"};
  const auto reply_to = reply_target(r, MessageKind::direct, cid);
  const std::string id = new_ordered_id(), at = now_iso();
  // The message and last_message_at change together, so the conversation order matches the stored
  // messages; the record is read back after commit so it carries the extras.
  Tx tx(app.db);
  Stmt s(app.db,
         "INSERT INTO direct_messages (id, conversation_id, user_id, content, created_at, reply_to) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  s.bind(1, id).bind(2, cid).bind(3, me.id).bind(4, content).bind(5, at).bind(6, reply_to).run();
  Stmt u(app.db, "UPDATE conversations SET last_message_at = ?2 WHERE id = ?1");
  u.bind(1, cid).bind(2, at).run();
  tx.commit();
  const auto m = direct_message_json(app, id);
  reply_json(r.msg, 201, m);
  publish(app, events::dm_message("dm_message", me.id, other, m));
}

// The message :mid of the conversation and its author; 404 otherwise.
static std::string author_of(Req& r) {
  // Matching the conversation too means a message id from another conversation gives 404 here.
  Stmt s(r.app.db, "SELECT user_id FROM direct_messages WHERE id = ?1 AND conversation_id = ?2");
  s.bind(1, r.param("mid")).bind(2, r.param("cid"));
  if (!s.step()) throw HttpError{404, "Message not found"};
  return s.text(0);
}

void edit_direct_message(Req& r) {
  App& app = r.app;
  const std::string& mid = r.param("mid");
  // The author is looked up before the body is checked, so a missing message is 404 before any
  // content error, and only then is a non-author refused with 403.
  const std::string author = author_of(r);
  const std::string content = message_content(r);
  if (author != r.me.id) throw HttpError{403, "You can only edit your own messages"};
  Stmt s(app.db, "UPDATE direct_messages SET content = ?2, edited_at = ?3 WHERE id = ?1");
  s.bind(1, mid).bind(2, content).bind(3, now_iso()).run();
  const auto m = direct_message_json(app, mid);
  reply_json(r.msg, 200, m);
  publish(app, events::dm_message("dm_message_edited", r.me.id, r.other_user, m));
}

void delete_direct_message(Req& r) {
  App& app = r.app;
  const std::string& mid = r.param("mid");
  if (author_of(r) != r.me.id) throw HttpError{403, "You can only delete your own messages"};
  // The files are gathered before the delete because the rows naming them go with the message;
  // afterwards only files that no row still names are removed.
  const auto files = image_files_of(app, "WHERE i.direct_message_id = ?1", mid);
  Stmt s(app.db, "DELETE FROM direct_messages WHERE id = ?1");
  s.bind(1, mid).run();
  drop_unused_image_files(app, files);
  reply_no_content(r.msg);
  publish(app, events::dm_message_deleted(r.me.id, r.other_user, r.param("cid"), mid));
}

nlohmann::json direct_message_json(App& app, const std::string& message_id) {
  Stmt s(app.db, std::string(kDmColumns) + "WHERE m.id = ?1");
  s.bind(1, message_id);
  return s.step() ? dm_row(app, s) : nlohmann::json(nullptr);
}

}  // namespace juvb
