// The event log (event_log.hpp) on the tables of schema step 4.
#include "event_log.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "db.hpp"

namespace juvb {

namespace {

long long env_number(const char* name, long long fallback) {
  const char* v = std::getenv(name);
  const long long n = v && *v ? std::atoll(v) : 0;
  return n > 0 ? n : fallback;
}

long long pruned_through(App& app) {
  Stmt s(app.db, "SELECT through_seq FROM event_log_pruned WHERE id = 1");
  return s.step() ? s.integer(0) : 0;
}

}  // namespace

std::string with_seq(const std::string& message_text, long long seq) {
  // Every message is a JSON object: "{...}" or "{}".
  std::string out = "{\"seq\":" + std::to_string(seq);
  if (message_text.size() > 2) out += ',';
  out.append(message_text, 1, std::string::npos);
  return out;
}

long long event_log_append(App& app, const EventAudience& to, const std::string& message_text) {
  // The row and its named users commit together, in a write transaction of their own unless the
  // caller has one: on PostgreSQL that also makes numbers visible in the order they were drawn
  // when several nodes write, so a reader that has seen N never finds a smaller number later.
  std::optional<Tx> tx;
  if (!app.db->in_transaction()) tx.emplace(app.db);
  Stmt s(app.db,
         "INSERT INTO event_log (created_at, server_id, except_user, message) VALUES (?1, ?2, ?3, ?4) RETURNING seq");
  s.bind(1, now_ms());
  if (to.server_id.empty()) s.bind_null(2);
  else s.bind(2, to.server_id);
  if (to.except_user.empty()) s.bind_null(3);
  else s.bind(3, to.except_user);
  s.bind(4, message_text);
  if (!s.step()) throw DbError("the event log gave no number");
  const long long seq = s.integer(0);
  s.run();
  if (!to.users.empty()) {
    Stmt u(app.db, "INSERT INTO event_log_users (seq, user_id) VALUES (?1, ?2) ON CONFLICT DO NOTHING");
    for (const auto& id : to.users) {
      u.bind(1, seq).bind(2, id).run();
      u.reset();
    }
  }
  if (tx) tx->commit();
  return seq;
}

long long event_log_last_seq(App& app) {
  // Pruning keeps the newest row, so the highest number given is always in the table.
  Stmt s(app.db, "SELECT MAX(seq) FROM event_log");
  return s.step() ? s.integer(0) : 0;
}

Replay event_log_replay(App& app, const std::string& user_id, long long after_seq, size_t max_messages) {
  Replay r;
  r.last_seq = event_log_last_seq(app);
  if (after_seq < 0 || after_seq > r.last_seq || after_seq < pruned_through(app)) return r;
  Stmt s(app.db,
         "SELECT e.seq, e.message FROM event_log e WHERE e.seq > ?1 AND e.seq <= ?4 AND ("
         "  (e.server_id IS NOT NULL AND (e.except_user IS NULL OR e.except_user <> ?2)"
         "   AND e.server_id IN (SELECT server_id FROM server_members WHERE user_id = ?2))"
         "  OR e.seq IN (SELECT seq FROM event_log_users WHERE user_id = ?2 AND seq > ?1)) "
         "ORDER BY e.seq LIMIT ?3");
  s.bind(1, after_seq).bind(2, user_id).bind(3, static_cast<long long>(max_messages) + 1).bind(4, r.last_seq);
  while (s.step()) r.messages.push_back(with_seq(s.text(1), s.integer(0)));
  if (r.messages.size() > max_messages) {
    r.messages.clear();
    return r;
  }
  r.ok = true;
  return r;
}

void event_log_prune(App& app, long long now_unix_ms) {
  const long long max_age_ms = env_number("JUV_EVENT_LOG_MAX_AGE_S", 86400) * 1000;
  const long long max_rows = env_number("JUV_EVENT_LOG_MAX_ROWS", 200000);
  const long long last = event_log_last_seq(app);
  long long through = 0;
  {
    // Rows are in time order: the newest of those too old (a scan once a minute, no index to
    // keep up on every message).
    Stmt s(app.db, "SELECT MAX(seq) FROM event_log WHERE created_at < ?1");
    s.bind(1, now_unix_ms - max_age_ms);
    if (s.step() && !s.is_null(0)) through = s.integer(0);
  }
  if (last - max_rows > through) through = last - max_rows;
  // The newest row stays: the next number follows it.
  through = std::min(through, last - 1);
  if (through <= pruned_through(app)) return;
  Tx tx(app.db);
  Stmt e(app.db, "DELETE FROM event_log WHERE seq <= ?1");
  e.bind(1, through).run();
  Stmt u(app.db, "DELETE FROM event_log_users WHERE seq <= ?1");
  u.bind(1, through).run();
  Stmt p(app.db,
         "INSERT INTO event_log_pruned (id, through_seq) VALUES (1, ?1) "
         "ON CONFLICT(id) DO UPDATE SET through_seq = excluded.through_seq");
  p.bind(1, through).run();
  tx.commit();
}

}  // namespace juvb
