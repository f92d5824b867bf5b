// What room and direct messages share beyond their text: replies, reactions and mentions.
//
// - A reply names the message it answers (same room or conversation). Its record carries
//   "replyTo": a short quote of the answered message, or {id, deleted: true} once that is gone.
// - Reactions are (message, emoji, user) rows; toggling is idempotent, and the record carries
//   "reactions": [{emoji, count, userIds}] in the order each emoji was first used.
// - A mention is written into the content as "<@user id>"; the record lists the mentioned users
//   who can see the message in "mentions".
// Each of the three keys is present only when the message has one, so plain messages stay small.
#include <algorithm>

#include "api.hpp"
#include "endpoints.hpp"
#include "events.hpp"

namespace juvb {

namespace {

// Characters of a quote kept in "replyTo": one line's worth.
constexpr size_t kQuoteChars = 200;
// Different emoji one message can carry.
constexpr long long kMaxReactionKinds = 20;

const char* messages_table(MessageKind kind) { return kind == MessageKind::room ? "room_messages" : "direct_messages"; }
const char* reactions_table(MessageKind kind) {
  return kind == MessageKind::room ? "room_message_reactions" : "direct_message_reactions";
}
const char* container_column(MessageKind kind) { return kind == MessageKind::room ? "room_id" : "conversation_id"; }

// The first `n` code points of `s`.
std::string utf8_prefix(const std::string& s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return s.substr(0, i);
}

nlohmann::json reply_quote(App& app, MessageKind kind, const std::string& id) {
  Stmt s(app.db, std::string("SELECT m.user_id, p.username, p.display_name, m.content FROM ") + messages_table(kind) +
                     " m JOIN profiles p ON p.id = m.user_id WHERE m.id = ?1" +
                     (kind == MessageKind::room ? " AND m.created_at >= ?2" : ""));
  s.bind(1, id);
  if (kind == MessageKind::room) s.bind(2, iso_time_ms(now_ms() - kRoomMessageLifetimeMs));
  if (!s.step()) return {{"id", id}, {"deleted", true}};
  std::string quote = utf8_prefix(s.text(3), kQuoteChars);
  return {{"id", id},
          {"userId", s.text(0)},
          {"username", s.text(1)},
          {"displayName", opt_json(s.opt_text(2))},
          {"content", quote}};
}

// The ids written as "<@id>" in the content, each once, in order.
std::vector<std::string> mentioned_ids(const std::string& content) {
  std::vector<std::string> out;
  for (size_t at = content.find("<@"); at != std::string::npos; at = content.find("<@", at + 2)) {
    const size_t end = content.find('>', at + 2);
    if (end == std::string::npos) break;
    const std::string id = content.substr(at + 2, end - at - 2);
    if (id.empty() || id.size() > 64 || id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-") != std::string::npos) continue;
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

bool can_see(App& app, MessageKind kind, const nlohmann::json& message, const std::string& user_id) {
  if (kind == MessageKind::room) return role_of(app, message["serverId"], user_id).has_value();
  return conversation_other(app, message["conversationId"], user_id).has_value();
}

// An emoji given as a reaction: a shortcode (":fire:", lower-case letters and digits between
// colons, as the interface draws them), or 1 to 32 bytes of UTF-8 with no control characters
// or spaces and at least one character beyond ASCII (an emoji character). No words, no markup.
bool valid_emoji(const std::string& e) {
  if (e.empty() || e.size() > 32) return false;
  if (e.size() >= 3 && e.front() == ':' && e.back() == ':')
    return std::all_of(e.begin() + 1, e.end() - 1, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
  bool beyond_ascii = false;
  for (unsigned char c : e) {
    if (c <= 0x20 || c == 0x7f) return false;
    if (c >= 0x80) beyond_ascii = true;
  }
  if (!beyond_ascii) return false;
  // Well-formed UTF-8 without C1 controls.
  size_t i = 0;
  while (i < e.size()) {
    const auto c = static_cast<unsigned char>(e[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > e.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(e[i + k]) & 0xC0) != 0x80) return false;
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(e[i + 1]) < 0xA0) return false;
    i += n;
  }
  return true;
}

}  // namespace

nlohmann::json message_reactions(App& app, MessageKind kind, const std::string& message_id) {
  // In the order they were given: SQLite numbers rows as they come; PostgreSQL has no such
  // number, and reactions of one millisecond there follow their users' ids.
  Stmt s(app.db, std::string("SELECT emoji, user_id FROM ") + reactions_table(kind) + " WHERE message_id = ?1 " +
                     sql_for(app.db, "ORDER BY created_at, rowid", "ORDER BY created_at, user_id"));
  s.bind(1, message_id);
  nlohmann::json out = nlohmann::json::array();
  while (s.step()) {
    const std::string emoji = s.text(0);
    auto it = std::find_if(out.begin(), out.end(), [&](const nlohmann::json& r) { return r["emoji"] == emoji; });
    if (it == out.end()) {
      out.push_back({{"emoji", emoji}, {"count", 0}, {"userIds", nlohmann::json::array()}});
      it = out.end() - 1;
    }
    (*it)["userIds"].push_back(s.text(1));
    (*it)["count"] = (*it)["userIds"].size();
  }
  return out;
}

void add_message_extras(App& app, MessageKind kind, nlohmann::json& message, const std::optional<std::string>& reply_to) {
  if (reply_to) message["replyTo"] = reply_quote(app, kind, *reply_to);
  auto reactions = message_reactions(app, kind, message["id"]);
  if (!reactions.empty()) message["reactions"] = std::move(reactions);
  nlohmann::json mentions = nlohmann::json::array();
  for (const auto& id : mentioned_ids(message["content"]))
    if (can_see(app, kind, message, id)) mentions.push_back(id);
  if (!mentions.empty()) message["mentions"] = std::move(mentions);
  add_message_image(app, kind, message);
}

std::optional<std::string> reply_target(Req& r, MessageKind kind, const std::string& container_id) {
  if (!r.body.contains("replyTo") || r.body["replyTo"].is_null()) return std::nullopt;
  const auto& v = r.body["replyTo"];
  if (!v.is_string() || v.get<std::string>().empty() || v.get<std::string>().size() > 128)
    throw HttpError{400, "replyTo must be a message id or null"};
  const std::string id = v;
  Stmt s(r.app.db, std::string("SELECT 1 FROM ") + messages_table(kind) + " WHERE id = ?1 AND " +
                       container_column(kind) + " = ?2" + (kind == MessageKind::room ? " AND created_at >= ?3" : ""));
  s.bind(1, id).bind(2, container_id);
  if (kind == MessageKind::room) s.bind(3, iso_time_ms(now_ms() - kRoomMessageLifetimeMs));
  if (!s.step()) throw HttpError{400, "replyTo must name a message of this conversation"};
  return id;
}

namespace {

// Adds or removes the caller's reaction :emoji on message :mid and answers its reactions;
// returns them when something changed (else there is nothing to tell others).
std::optional<nlohmann::json> set_reaction(Req& r, MessageKind kind, bool on) {
  const std::string &mid = r.param("mid"), &emoji = r.param("emoji");
  {
    Stmt s(r.app.db, std::string("SELECT 1 FROM ") + messages_table(kind) + " WHERE id = ?1 AND " +
                         container_column(kind) + " = ?2" + (kind == MessageKind::room ? " AND created_at >= ?3" : ""));
    s.bind(1, mid).bind(2, r.param(kind == MessageKind::room ? "rid" : "cid"));
    if (kind == MessageKind::room) s.bind(3, iso_time_ms(now_ms() - kRoomMessageLifetimeMs));
    if (!s.step()) throw HttpError{404, "Message not found"};
  }
  if (!valid_emoji(emoji)) throw HttpError{400, "A reaction must be one emoji"};
  if (on) {
    Stmt count(r.app.db, std::string("SELECT COUNT(DISTINCT emoji) FROM ") + reactions_table(kind) +
                             " WHERE message_id = ?1 AND emoji <> ?2");
    count.bind(1, mid).bind(2, emoji);
    if (count.step() && count.integer(0) >= kMaxReactionKinds)
      throw HttpError{409, "This message has too many different reactions"};
    Stmt s(r.app.db, std::string("INSERT INTO ") + reactions_table(kind) +
                         " (message_id, emoji, user_id, created_at) VALUES (?1, ?2, ?3, ?4) ON CONFLICT DO NOTHING");
    s.bind(1, mid).bind(2, emoji).bind(3, r.me.id).bind(4, now_iso()).run();
  } else {
    Stmt s(r.app.db, std::string("DELETE FROM ") + reactions_table(kind) +
                         " WHERE message_id = ?1 AND emoji = ?2 AND user_id = ?3");
    s.bind(1, mid).bind(2, emoji).bind(3, r.me.id).run();
  }
  const bool changed = db_changes(r.app.db) > 0;
  auto reactions = message_reactions(r.app, kind, mid);
  reply_json(r.msg, 200, {{"messageId", mid}, {"reactions", reactions}});
  if (!changed) return std::nullopt;
  return reactions;
}

}  // namespace

namespace {

void room_reaction(Req& r, bool on) {
  if (auto reactions = set_reaction(r, MessageKind::room, on))
    publish(r.app, events::room_message_reactions(r.param("sid"), r.param("rid"), r.param("mid"), *reactions));
}

void direct_reaction(Req& r, bool on) {
  if (auto reactions = set_reaction(r, MessageKind::direct, on))
    publish(r.app, events::dm_message_reactions(r.me.id, r.other_user, r.param("cid"), r.param("mid"), *reactions));
}

}  // namespace

void add_room_reaction(Req& r) { room_reaction(r, true); }
void remove_room_reaction(Req& r) { room_reaction(r, false); }
void add_direct_reaction(Req& r) { direct_reaction(r, true); }
void remove_direct_reaction(Req& r) { direct_reaction(r, false); }

}  // namespace juvb
