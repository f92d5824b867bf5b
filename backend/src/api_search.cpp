// Full-text search of messages, only over what the caller can read: the live messages of the
// rooms of one server the caller is a member of, or the caller's own conversations. Newest
// first: rows are numbered in the order messages are written, and the index hands its matches
// out from the highest number down, so a common word stops at the first page of matches
// instead of sorting all of them. The words of the query must all appear (the last one may be
// the start of a word).
//
// The index is SQLite's FTS5 (migration step 4); on PostgreSQL a generated tsvector column with
// a GIN index, matched with `m.search @@ to_tsquery('simple', ...)`, newest first by
// (created_at, id). The two texts of each query stand side by side here.
#include <algorithm>

#include "api.hpp"
#include "endpoints.hpp"

namespace juvb {

namespace {

constexpr size_t kMaxQueryChars = 200;
constexpr size_t kMaxQueryWords = 10;

// The query for what the user typed, in the dialect of `db`: each word quoted (so no word is
// read as an operator or column name), all required, the last one as a prefix. nullopt when no
// word is left.
std::optional<std::string> match_query(const Db* db, const std::string& typed) {
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (!word.empty() && words.size() < kMaxQueryWords) words.push_back(word);
    word.clear();
  };
  for (unsigned char c : typed) {
    // Separators: white space, control characters and the ASCII punctuation the tokenizer
    // drops anyway. No quote can be inside a word.
    if (c <= 0x20 || c == 0x7f || (c < 0x80 && !std::isalnum(c) && c != '_')) flush();
    else word += static_cast<char>(c);
  }
  flush();
  if (words.empty()) return std::nullopt;
  const bool postgres = db->dialect() == Dialect::postgres;
  std::string q;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) q += postgres ? " & " : " ";
    q += postgres ? "'" + words[i] + "'" : '"' + words[i] + '"';
    if (i + 1 == words.size()) q += postgres ? ":*" : "*";
  }
  return q;
}

struct SearchInput {
  std::string match;
  long long limit;
};

SearchInput search_input(Req& r) {
  const auto q = query_param(r, "q");
  if (!q || q->empty() || utf8_length(*q) > kMaxQueryChars)
    throw HttpError{400, "q must be 1 to 200 characters"};
  long long limit = 25;
  if (const auto l = query_param(r, "limit")) {
    const bool digits = !l->empty() && l->size() <= 3 && std::all_of(l->begin(), l->end(), ::isdigit);
    limit = digits ? std::stoll(*l) : 0;
    if (limit < 1 || limit > 50) throw HttpError{400, "limit must be a whole number from 1 to 50"};
  }
  auto match = match_query(r.app.db, *q);
  return {match.value_or(""), limit};
}

template <class Record>
void reply_records(Req& r, Stmt& s, Record record) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& id : s.texts()) out.push_back(record(r.app, id));
  reply_json(r.msg, 200, out);
}

}  // namespace

void search_server(Req& r) {
  const SearchInput in = search_input(r);
  if (in.match.empty()) return reply_json(r.msg, 200, nlohmann::json::array());
  Stmt s(r.app.db, sql_for(r.app.db,
                           "SELECT m.id FROM room_messages_fts f JOIN room_messages m ON m.rowid = f.rowid "
                           "JOIN rooms r ON r.id = m.room_id "
                           "WHERE room_messages_fts MATCH ?1 AND r.server_id = ?2 AND m.created_at >= ?3 "
                           "ORDER BY f.rowid DESC LIMIT ?4",
                           "SELECT m.id FROM room_messages m JOIN rooms r ON r.id = m.room_id "
                           "WHERE m.search @@ to_tsquery('simple', ?1) AND r.server_id = ?2 AND m.created_at >= ?3 "
                           "ORDER BY m.created_at DESC, m.id DESC LIMIT ?4"));
  s.bind(1, in.match).bind(2, r.param("sid")).bind(3, iso_time_ms(now_ms() - kRoomMessageLifetimeMs)).bind(4, in.limit);
  reply_records(r, s, room_message_json);
}

void search_direct_messages(Req& r) {
  const SearchInput in = search_input(r);
  if (in.match.empty()) return reply_json(r.msg, 200, nlohmann::json::array());
  Stmt s(r.app.db, sql_for(r.app.db,
                           "SELECT m.id FROM direct_messages_fts f JOIN direct_messages m ON m.rowid = f.rowid "
                           "JOIN conversations c ON c.id = m.conversation_id "
                           "WHERE direct_messages_fts MATCH ?1 AND (c.user_a = ?2 OR c.user_b = ?2) "
                           "ORDER BY f.rowid DESC LIMIT ?3",
                           "SELECT m.id FROM direct_messages m JOIN conversations c ON c.id = m.conversation_id "
                           "WHERE m.search @@ to_tsquery('simple', ?1) AND (c.user_a = ?2 OR c.user_b = ?2) "
                           "ORDER BY m.created_at DESC, m.id DESC LIMIT ?3"));
  s.bind(1, in.match).bind(2, r.me.id).bind(3, in.limit);
  reply_records(r, s, direct_message_json);
}

}  // namespace juvb
