// The gateway: WebSocket connections at /ws?token=..., several per user. It answers pings,
// relays conversation typing signals, announces presence when a user's first connection
// opens and the last one closes, and delivers the events of the REST handlers.
//
// Resuming and sessions (see "Resume and session end" below): a connection opened with
// &resume=<seq> first gets what its user missed after that number from the event log, then
// {"type":"ready","seq":N,"resumed":true|false}; without it, just {"type":"ready","seq":N}. A
// connection lives as long as the sign-in behind it: it is closed when its session ends, the
// account is suspended or deleted, or its token expires without a {"type":"auth","token"} that
// renews it.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/log/log.hpp"
#include "auth_service.hpp"
#include "cluster.hpp"
#include "core.hpp"
#include "db.hpp"
#include "event_log.hpp"
#include "events.hpp"
#include "jwt.hpp"
#include "json_input.hpp"
#include "ws_guard.hpp"

namespace juvb {

struct Gateway {
  std::unordered_map<std::string, std::vector<SoupWebsocketConnection*>> by_user;
};

namespace {

Gateway& registry(App& app) {
  if (!app.gateway) app.gateway = new Gateway();
  return *app.gateway;
}

void send_text_on(SoupWebsocketConnection* conn, const std::string& text) {
  if (soup_websocket_connection_get_state(conn) != SOUP_WEBSOCKET_STATE_OPEN) return;
  ws_send_text(conn, text);
}

void send_on(SoupWebsocketConnection* conn, const nlohmann::json& message) {
  send_text_on(conn, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

struct ConnData {
  App* app;
  std::string user_id;
  SoupWebsocketConnection* conn = nullptr;
  std::string session_id;  // the sign-in session of its token (empty: a token without one)
  long long exp = 0;       // when its token expires (Unix seconds; 0: never)
  guint expiry = 0;        // the timer that closes it then
  long long replayed_through = 0;  // resumed: the newest number its replay covered
};

// Presence goes to the user's friends and to the members of the user's servers.
void announce_presence(App& app, const std::string& user_id, const std::string& status) {
  publish(app, events::friends_presence(friend_ids(app, user_id), user_id, status));
  for (const auto& sid : server_ids_of(app, user_id)) publish(app, events::member_status(sid, user_id, status, user_id));
}

void send_member_statuses(App& app, SoupWebsocketConnection* conn, const std::string& user_id) {
  for (const auto& sid : server_ids_of(app, user_id)) {
    nlohmann::json members = nlohmann::json::array();
    Stmt s(app.db,
           "SELECT p.id, p.status FROM server_members m JOIN profiles p ON p.id = m.user_id "
           "WHERE m.server_id = ?1 ORDER BY m.joined_at");
    s.bind(1, sid);
    while (s.step())
      members.push_back({{"userId", s.text(0)}, {"status", effective_status(app, s.text(0), s.text(1))}});
    send_on(conn, {{"type", "server_member_statuses"}, {"serverId", sid}, {"members", members}});
  }
}

void user_offline(App& app, const std::string& user_id) {
  try {
    announce_presence(app, user_id, "offline");
  } catch (const std::exception& e) {
    juv::log::error("juv_backend::gateway", "Presence update failed", {{"err", e.what()}});
  }
  if (app.hooks.user_gateway_closed) app.hooks.user_gateway_closed(user_id);
}

// ---- Resume and session end ------------------------------------------------------------

// Close codes the client sees when the backend ends a connection.
constexpr gushort kCloseSessionEnded = 4001;  // signed out, suspended or deleted
constexpr gushort kCloseTokenExpired = 4002;  // the token ran out and was not renewed

void close_conn(SoupWebsocketConnection* conn, gushort code, const char* reason) {
  if (soup_websocket_connection_get_state(conn) == SOUP_WEBSOCKET_STATE_OPEN) ws_close(conn, code, reason);
}

// Why a user may not hold a connection (a missing or suspended account), or nullopt.
std::optional<std::string> account_refusal(App& app, const std::string& user_id) {
  Stmt s(app.db, "SELECT suspended FROM profiles WHERE id = ?1");
  s.bind(1, user_id);
  if (!s.step()) return std::string("Profile not found");
  if (s.integer(0) != 0) return std::string("Your account is suspended");
  return std::nullopt;
}

std::string session_of(const nlohmann::json& claims) {
  const auto it = claims.find("session_id");
  return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string();
}

long long expiry_of(const nlohmann::json& claims) {
  const auto it = claims.find("exp");
  return it != claims.end() && it->is_number() ? it->get<long long>() : 0;
}

gboolean on_token_expiry(gpointer data) {
  auto* cd = static_cast<ConnData*>(data);
  cd->expiry = 0;
  // A renewal may have moved the expiry on after this timer was set.
  if (cd->exp && cd->exp <= unix_now()) close_conn(cd->conn, kCloseTokenExpired, "Token expired");
  return G_SOURCE_REMOVE;
}

void schedule_expiry(ConnData& cd) {
  if (cd.expiry) g_source_remove(cd.expiry);
  cd.expiry = 0;
  if (!cd.exp) return;
  const long long left = std::max(0LL, cd.exp - unix_now());
  cd.expiry = g_timeout_add_seconds(static_cast<guint>(std::min(left, 86400LL * 30)) + 1, on_token_expiry, &cd);
}

// {"type":"auth","token"}: a fresh token of the same user and a live session extends the
// connection's life to that token's expiry.
void renew_token(App& app, ConnData& cd, const nlohmann::json& m) {
  const auto it = m.find("token");
  std::string why = "token is required";
  std::optional<AuthUser> user;
  if (it != m.end() && it->is_string()) user = authenticate_token(app, it->get<std::string>(), &why);
  if (user && user->id != cd.user_id) user.reset(), why = "The token is for another user";
  if (!user) {
    send_on(cd.conn, {{"type", "error"}, {"message", "Token not accepted: " + why}});
    return;
  }
  cd.session_id = session_of(user->claims);
  cd.exp = expiry_of(user->claims);
  schedule_expiry(cd);
  send_on(cd.conn, {{"type", "auth_ok"}, {"expiresAt", cd.exp}});
}

// The connections of one user whose session has ended, or all of them when the account may no
// longer connect, are closed.
void recheck_user(App& app, const std::string& user_id) {
  auto& g = registry(app);
  auto it = g.by_user.find(user_id);
  if (it == g.by_user.end()) return;
  const auto refusal = account_refusal(app, user_id);
  for (auto* conn : std::vector<SoupWebsocketConnection*>(it->second)) {
    auto* cd = static_cast<ConnData*>(g_object_get_data(G_OBJECT(conn), "juv-conn"));
    const bool ended = cd && !cd->session_id.empty() && !auth_session_live(app.db, cd->session_id);
    if (refusal || ended) close_conn(conn, kCloseSessionEnded, "Session ended");
  }
}

// Accounts can be suspended or deleted by another process (the admin command): every few
// seconds each connected user is checked again (JUV_GATEWAY_ACCESS_CHECK_MS, default 5000).
gboolean access_sweep(gpointer data) {
  App& app = *static_cast<App*>(data);
  std::vector<std::string> users;
  for (auto& [id, _] : registry(app).by_user) users.push_back(id);
  try {
    for (const auto& id : users) recheck_user(app, id);
  } catch (const std::exception& e) {
    juv::log::error("juv_backend::gateway", "Access check failed", {{"err", e.what()}});
  }
  return G_SOURCE_CONTINUE;
}

// What a new connection gets before anything live: the messages missed since `resume`, then
// "ready" with the newest number (the client's next resume point).
// Answers the newest number a replay covered (0 without one): with other nodes, a message
// numbered before it may still arrive from them, and is not sent twice.
long long send_resume(App& app, SoupWebsocketConnection* conn, const std::string& user_id, const char* resume) {
  if (!resume) {
    send_on(conn, {{"type", "ready"}, {"seq", event_log_last_seq(app)}});
    return 0;
  }
  char* end = nullptr;
  const long long after = std::strtoll(resume, &end, 10);
  Replay r;
  if (end && *end == '\0' && end != resume) r = event_log_replay(app, user_id, after);
  else r.last_seq = event_log_last_seq(app);
  for (const auto& text : r.messages) send_text_on(conn, text);
  send_on(conn, {{"type", "ready"}, {"seq", r.last_seq}, {"resumed", r.ok}});
  return r.ok ? r.last_seq : 0;
}

// ---- Messages from the client ------------------------------------------------------------

void handle_frame(App& app, ConnData& cd, const std::string& text) {
  SoupWebsocketConnection* conn = cd.conn;
  const std::string& user_id = cd.user_id;
  nlohmann::json m = parse_client_json(text);
  if (m.is_discarded() || !m.is_object() || !m.contains("type") || !m["type"].is_string()) {
    send_on(conn, {{"type", "error"}, {"message", "Malformed message"}});
    return;
  }
  const std::string type = m["type"];
  if (type == "ping") {
    send_on(conn, {{"type", "pong"}});
    return;
  }
  if (type == "auth") return renew_token(app, cd, m);
  if (type == "typing_start" || type == "typing_stop") {
    const auto& cid = m.contains("conversationId") ? m["conversationId"] : nlohmann::json();
    if (!cid.is_string()) {
      send_on(conn, {{"type", "error"}, {"message", "conversationId is required"}});
      return;
    }
    auto other = conversation_other(app, cid.get<std::string>(), user_id);
    if (!other) {
      send_on(conn, {{"type", "error"}, {"message", "Conversation not found"}});
      return;
    }
    if (blocked_either(app, user_id, *other)) return;  // no typing signals between blocked users
    publish(app, events::dm_typing(*other, cid.get<std::string>(), user_id, display_name_of(app, user_id),
                                   type == "typing_start"));
    return;
  }
  send_on(conn, {{"type", "error"}, {"message", "Unknown message type: " + type}});
}

void on_message(SoupWebsocketConnection* conn, gint kind, GBytes* message, gpointer data) {
  auto* cd = static_cast<ConnData*>(data);
  if (kind != SOUP_WEBSOCKET_DATA_TEXT) {
    send_on(conn, {{"type", "error"}, {"message", "Only text frames are accepted"}});
    return;
  }
  gsize size = 0;
  const char* p = static_cast<const char*>(g_bytes_get_data(message, &size));
  try {
    handle_frame(*cd->app, *cd, std::string(p ? p : "", size));
  } catch (const std::exception& e) {
    juv::log::error("juv_backend::gateway", "Gateway message failed", {{"err", e.what()}});
    send_on(conn, {{"type", "error"}, {"message", "Internal error"}});
  }
}

void on_closed(SoupWebsocketConnection* conn, gpointer data) {
  auto* cd = static_cast<ConnData*>(data);
  App& app = *cd->app;
  if (cd->expiry) g_source_remove(cd->expiry);
  cd->expiry = 0;
  // Copies: dropping the last reference below ends the connection and with it `cd`.
  const std::string user_id = cd->user_id;
  auto& g = registry(app);
  auto it = g.by_user.find(user_id);
  if (it == g.by_user.end()) return;
  auto& v = it->second;
  for (auto i = v.begin(); i != v.end(); ++i)
    if (*i == conn) {
      v.erase(i);
      // Not from inside the connection's own signal.
      g_idle_add(
          [](gpointer c) {
            g_object_unref(c);
            return G_SOURCE_REMOVE;
          },
          conn);
      break;
    }
  if (v.empty()) {
    g.by_user.erase(it);
    cluster_user_down(app, user_id);
    // Still connected to another node: nothing changes for the others.
    if (!cluster_online_elsewhere(app, user_id)) user_offline(app, user_id);
  }
}

// What the handshake checked, for the connection that follows it.
struct Admission {
  std::string user_id, session_id;
  long long exp = 0;
  std::optional<std::string> resume;
};

void ws_opened(App& app, const Admission& a, SoupWebsocketConnection* conn) {
  auto* cd = new ConnData{&app, a.user_id, conn, a.session_id, a.exp};
  g_object_ref(conn);
  g_object_set_data(G_OBJECT(conn), "juv-conn", cd);
  g_signal_connect_data(conn, "message", G_CALLBACK(on_message), cd, nullptr, GConnectFlags(0));
  g_signal_connect_data(
      conn, "closed", G_CALLBACK(on_closed), cd, [](gpointer p, GClosure*) { delete static_cast<ConnData*>(p); },
      GConnectFlags(0));
  schedule_expiry(*cd);
  auto& v = registry(app).by_user[cd->user_id];
  const bool first = v.empty();
  // The first connection anywhere in the cluster makes the user online for the others.
  const bool first_anywhere = first && !cluster_online_elsewhere(app, cd->user_id);
  v.push_back(conn);
  if (first) cluster_user_up(app, cd->user_id);
  try {
    // Nothing else runs in between: what the user missed, then everything live, with no gap.
    cd->replayed_through = send_resume(app, conn, cd->user_id, a.resume ? a.resume->c_str() : nullptr);
    if (first_anywhere) announce_presence(app, cd->user_id, effective_status(app, cd->user_id, [&] {
                                   Stmt s(app.db, "SELECT status FROM profiles WHERE id = ?1");
                                   s.bind(1, cd->user_id);
                                   return s.step() ? s.text(0) : std::string("online");
                                 }()));
    send_member_statuses(app, conn, cd->user_id);
  } catch (const std::exception& e) {
    juv::log::error("juv_backend::gateway", "Gateway open failed", {{"err", e.what()}});
  }
  if (first && app.hooks.user_gateway_opened) app.hooks.user_gateway_opened(cd->user_id);
}

// /ws: refuses the handshake without a valid token or for an account that may not connect,
// else upgrades the connection with the per-connection limits (ws_guard.hpp).
void ws_handler(SoupServer*, SoupServerMessage* msg, const char*, GHashTable* query, gpointer data) {
  App& app = *static_cast<App*>(data);
  const char* token = query ? static_cast<const char*>(g_hash_table_lookup(query, "token")) : nullptr;
  std::string why;
  auto user = authenticate_token(app, token ? token : "", &why);
  if (!user) {
    reply_error(msg, 401, why);
    return;
  }
  if (auto refusal = account_refusal(app, user->id)) {
    reply_error(msg, 403, *refusal);
    return;
  }
  Admission a{user->id, session_of(user->claims), expiry_of(user->claims), std::nullopt};
  if (const char* r = query ? static_cast<const char*>(g_hash_table_lookup(query, "resume")) : nullptr) a.resume = r;
  ws_accept(msg, app.limits, [&app, a](SoupWebsocketConnection* conn) { ws_opened(app, a, conn); });
}

}  // namespace

void send_text_to_user(App& app, const std::string& user_id, const std::string& text, long long seq) {
  auto& g = registry(app);
  auto it = g.by_user.find(user_id);
  if (it == g.by_user.end()) return;
  // Copy: a send may close a connection and change the list.
  auto conns = it->second;
  for (auto* c : conns) {
    const auto* cd = static_cast<ConnData*>(g_object_get_data(G_OBJECT(c), "juv-conn"));
    if (seq > 0 && cd && seq <= cd->replayed_through) continue;
    send_text_on(c, text);
  }
}

void gateway_user_gone(App& app, const std::string& user_id) {
  if (!gateway_online(app, user_id)) user_offline(app, user_id);
}

void user_access_changed(App& app, const std::string& user_id) {
  for (const auto& check : app.hooks.user_access_changed) check(user_id);
}

bool gateway_online(App& app, const std::string& user_id) {
  auto& g = registry(app);
  auto it = g.by_user.find(user_id);
  return (it != g.by_user.end() && !it->second.empty()) || cluster_online_elsewhere(app, user_id);
}

void gateway_close_all(App& app) {
  auto& g = registry(app);
  std::vector<SoupWebsocketConnection*> all;
  for (auto& [_, v] : g.by_user) all.insert(all.end(), v.begin(), v.end());
  for (auto* c : all)
    if (soup_websocket_connection_get_state(c) == SOUP_WEBSOCKET_STATE_OPEN)
      soup_websocket_connection_close(c, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, "server shutting down");
}

void gateway_install(App& app, SoupServer* server) {
  registry(app);
  app.hooks.user_access_changed.push_back([&app](const std::string& user_id) { recheck_user(app, user_id); });
  const char* every = std::getenv("JUV_GATEWAY_ACCESS_CHECK_MS");
  const long long ms = every && std::atoll(every) > 0 ? std::atoll(every) : 5000;
  g_timeout_add(static_cast<guint>(ms), access_sweep, &app);
  soup_server_add_handler(server, "/ws", ws_handler, &app, nullptr);
}

}  // namespace juvb
