// Paging of message lists (rooms and conversations) in the total order (created_at, id).
#include <algorithm>

#include "api.hpp"
#include "jwt.hpp"

namespace juvb {

namespace {

// A cursor names a position in the order: the creation time and id of the oldest message of
// the page the client holds. Clients treat it as opaque.
std::string make_cursor(const nlohmann::json& message) {
  return base64url_encode(message["createdAt"].get<std::string>() + "|" + message["id"].get<std::string>());
}

std::pair<std::string, std::string> read_cursor(const std::string& cursor) {
  const auto raw = base64url_decode(cursor);
  const size_t bar = raw ? raw->find('|') : std::string::npos;
  if (bar == std::string::npos || bar == 0 || bar + 1 == raw->size() || raw->size() > 256)
    throw HttpError{400, "Invalid cursor"};
  return {raw->substr(0, bar), raw->substr(bar + 1)};
}

// ?limit=N: a whole number of at least 1 (larger than 200 counts as 200); anything else is
// refused rather than read as some other number.
long long page_limit(const std::optional<std::string>& text) {
  if (!text) return 100;
  const std::string& t = *text;
  const bool digits = !t.empty() && t.size() <= 9 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  const long long n = digits ? std::stoll(t) : 0;
  if (n < 1) throw HttpError{400, "limit must be a whole number from 1 to 200"};
  return std::min(n, 200LL);
}

}  // namespace

void reply_message_page(Req& r, const MessageListQuery& q) {
  const long long limit = page_limit(query_param(r, "limit"));
  const auto cursor = query_param(r, "cursor");
  const auto before = query_param(r, "before");
  std::optional<std::pair<std::string, std::string>> after;
  if (cursor && !cursor->empty()) after = read_cursor(*cursor);

  std::string sql = q.select;
  const int p = q.first_free;
  if (after) sql += "AND (m.created_at, m.id) < (?" + std::to_string(p) + ", ?" + std::to_string(p + 1) + ") ";
  else if (before && !cursor) sql += "AND m.created_at < ?" + std::to_string(p) + " ";
  // One more than asked: whether it exists tells if older messages remain.
  sql += "ORDER BY m.created_at DESC, m.id DESC LIMIT ?" + std::to_string(p + 2);
  Stmt s(r.app.db, sql);
  q.bind(s);
  if (after) s.bind(p, after->first).bind(p + 1, after->second);
  else if (before && !cursor) s.bind(p, *before);
  s.bind(p + 2, limit + 1);
  std::vector<nlohmann::json> rows;
  while (s.step()) rows.push_back(q.row(s));
  const bool more = static_cast<long long>(rows.size()) > limit;
  if (more) rows.pop_back();
  std::reverse(rows.begin(), rows.end());
  nlohmann::json messages = nlohmann::json::array();
  for (auto& m : rows) messages.push_back(std::move(m));
  if (!cursor) return reply_json(r.msg, 200, messages);
  nlohmann::json older = more ? nlohmann::json(make_cursor(messages.front())) : nlohmann::json(nullptr);
  reply_json(r.msg, 200, {{"messages", std::move(messages)}, {"olderCursor", std::move(older)}});
}

}  // namespace juvb
