#pragma once
// Internals of the REST API and gateway shared between their source files.
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "app.hpp"
#include "db.hpp"
#include "limits.hpp"

namespace juvb {

// Largest image accepted for avatars and server icons.
constexpr size_t kMaxImageBytes = 2 * 1024 * 1024;
// Room messages older than this are deleted.
constexpr long long kRoomMessageLifetimeMs = 24LL * 60 * 60 * 1000;

struct CoreOptions {
  bool open_access = false;  // new profiles get access at once (no waitlist)
};

// Request hooks (CORS and preflights, early 413, one log line per request), the route table
// (routes.cpp) and the gateway at /ws.
void core_install(App& app, SoupServer* server, const CoreOptions& options);
// Closes every gateway connection (at shutdown).
void core_shutdown(App& app);
// Deletes room messages past their lifetime; returns how many.
int expire_room_messages(App& app, long long now_unix_ms);

// Gateway registry (gateway.cpp).
void gateway_install(App& app, SoupServer* server);
// Whether the user holds a gateway connection on this node or, in a cluster, on another one.
bool gateway_online(App& app, const std::string& user_id);
// A user who was connected only to a node that went away: announced offline, as when the last
// connection closes.
void gateway_user_gone(App& app, const std::string& user_id);
void gateway_close_all(App& app);

// Presence as others see it: the chosen status while connected, else "offline" (also for
// "invisible").
std::string effective_status(App& app, const std::string& user_id, const std::string& chosen);
// Absolute URL of a stored avatar or icon reference ("/media/..." gets the public base URL).
nlohmann::json public_url(App& app, const std::optional<std::string>& stored);
// {id, username, displayName, avatarUrl, status} of a profile, or null when absent.
nlohmann::json user_public(App& app, const std::string& user_id);
std::string display_name_of(App& app, const std::string& user_id);
std::vector<std::string> friend_ids(App& app, const std::string& user_id);
std::vector<std::string> server_ids_of(App& app, const std::string& user_id);
bool user_exists(App& app, const std::string& user_id);
// Two user ids in the order pair tables keep them (user_a < user_b).
inline std::pair<std::string, std::string> ordered(const std::string& a, const std::string& b) {
  return a < b ? std::make_pair(a, b) : std::make_pair(b, a);
}
// Whether either of the two users blocks the other.
bool blocked_either(App& app, const std::string& a, const std::string& b);
std::optional<std::string> conversation_other(App& app, const std::string& conversation_id,
                                              const std::string& user_id);

// A text that may be absent, as JSON: the text, or null.
inline nlohmann::json opt_json(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// The remaining rows of a query as a JSON array, one element per row made by `row(s)`.
template <class RowFn>
nlohmann::json json_rows(Stmt& s, RowFn&& row) {
  nlohmann::json out = nlohmann::json::array();
  while (s.step()) out.push_back(row(s));
  return out;
}

}  // namespace juvb
