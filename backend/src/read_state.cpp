// Read state of rooms and conversations: the newest message each user has read, kept in the
// database so that unread counts survive a restart and agree across a user's clients.
#include "api.hpp"
#include "events.hpp"

namespace juvb {

namespace {

struct Target {
  const char* table;
  const char* column;
};

Target target_of(MessageKind kind) {
  return kind == MessageKind::room ? Target{"room_messages", "room_id"}
                                   : Target{"direct_messages", "conversation_id"};
}

}  // namespace

long long unread_count(App& app, MessageKind kind, const std::string& target_id, const std::string& user_id,
                       long long cap, const std::string& since, bool mentioning) {
  const Target t = target_of(kind);
  // A mention is written "<@id>" in the content (ids hold no LIKE wildcards but "_", which
  // is escaped).
  Stmt s(app.db, std::string("SELECT COUNT(*) FROM (SELECT 1 FROM ") + t.table +
                     " m LEFT JOIN read_states r ON r.user_id = ?2 AND r.target_id = ?1 WHERE m." + t.column +
                     " = ?1 AND m.user_id <> ?2 AND m.created_at > ?4 AND (r.last_read_at IS NULL OR m.created_at > r.last_read_at OR "
                     "(m.created_at = r.last_read_at AND m.id > r.last_read_id))" +
                     (mentioning ? " AND m.content LIKE ?5 ESCAPE '!'" : "") + " LIMIT ?3) AS unread");
  s.bind(1, target_id).bind(2, user_id).bind(3, cap).bind(4, since);
  if (mentioning) {
    std::string pattern = "%<@";
    for (char c : user_id) {
      if (c == '%' || c == '_' || c == '!') pattern += '!';
      pattern += c;
    }
    s.bind(5, pattern + ">%");
  }
  s.step();
  return s.integer(0);
}

void mark_read(App& app, MessageKind kind, const std::string& target_id, const std::string& user_id,
               const nlohmann::json& where) {
  const Target t = target_of(kind);
  Stmt newest(app.db, std::string("SELECT created_at, id FROM ") + t.table + " WHERE " + t.column +
                          " = ?1 ORDER BY created_at DESC, id DESC LIMIT 1");
  newest.bind(1, target_id);
  if (!newest.step()) return;
  const std::string at = newest.text(0), id = newest.text(1);
  Stmt s(app.db,
         "INSERT INTO read_states (user_id, target_id, last_read_at, last_read_id) VALUES (?1, ?2, ?3, ?4) "
         "ON CONFLICT (user_id, target_id) DO UPDATE SET last_read_at = excluded.last_read_at, "
         "last_read_id = excluded.last_read_id");
  s.bind(1, user_id).bind(2, target_id).bind(3, at).bind(4, id).run();
  publish(app, events::read_state_updated(user_id, where));
}

}  // namespace juvb
