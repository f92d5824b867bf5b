// The gateway: WebSocket connections at /ws?token=..., several per user. It answers pings,
// relays conversation typing signals, announces presence when a user's first connection
// opens and the last one closes, and delivers the events of the REST handlers.
#include <unordered_map>
#include <vector>

#include "common/log/log.hpp"
#include "core.hpp"
#include "db.hpp"
#include "events.hpp"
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

void send_on(SoupWebsocketConnection* conn, const nlohmann::json& message) {
  if (soup_websocket_connection_get_state(conn) != SOUP_WEBSOCKET_STATE_OPEN) return;
  ws_send_text(conn, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

struct ConnData {
  App* app;
  std::string user_id;
};

// Presence goes to the user's friends and to the members of the user's servers.
void announce_presence(App& app, const std::string& user_id, const std::string& status) {
  publish(app, events::friends_presence(friend_ids(app, user_id), user_id, status != "offline"));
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

void handle_frame(App& app, SoupWebsocketConnection* conn, const std::string& user_id, const std::string& text) {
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
    handle_frame(*cd->app, conn, cd->user_id, std::string(p ? p : "", size));
  } catch (const std::exception& e) {
    juv::log::error("juv_backend::gateway", "Gateway message failed", {{"err", e.what()}});
    send_on(conn, {{"type", "error"}, {"message", "Internal error"}});
  }
}

void on_closed(SoupWebsocketConnection* conn, gpointer data) {
  auto* cd = static_cast<ConnData*>(data);
  App& app = *cd->app;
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
    try {
      announce_presence(app, user_id, "offline");
    } catch (const std::exception& e) {
      juv::log::error("juv_backend::gateway", "Presence update failed", {{"err", e.what()}});
    }
    if (app.hooks.user_gateway_closed) app.hooks.user_gateway_closed(user_id);
  }
}

void ws_opened(App& app, const std::string& uid, SoupWebsocketConnection* conn) {
  auto* cd = new ConnData{&app, uid};
  g_object_ref(conn);
  g_signal_connect_data(conn, "message", G_CALLBACK(on_message), cd, nullptr, GConnectFlags(0));
  g_signal_connect_data(
      conn, "closed", G_CALLBACK(on_closed), cd, [](gpointer p, GClosure*) { delete static_cast<ConnData*>(p); },
      GConnectFlags(0));
  auto& v = registry(app).by_user[cd->user_id];
  const bool first = v.empty();
  v.push_back(conn);
  try {
    if (first) announce_presence(app, cd->user_id, effective_status(app, cd->user_id, [&] {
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

// /ws: refuses the handshake without a valid token, else upgrades the connection with the
// per-connection limits (ws_guard.hpp).
void ws_handler(SoupServer*, SoupServerMessage* msg, const char*, GHashTable* query, gpointer data) {
  App& app = *static_cast<App*>(data);
  const char* token = query ? static_cast<const char*>(g_hash_table_lookup(query, "token")) : nullptr;
  std::string why;
  auto user = authenticate_token(app, token ? token : "", &why);
  if (!user) {
    reply_error(msg, 401, why);
    return;
  }
  ws_accept(msg, app.limits, [&app, uid = user->id](SoupWebsocketConnection* conn) { ws_opened(app, uid, conn); });
}

}  // namespace

void send_to_user(App& app, const std::string& user_id, const nlohmann::json& message) {
  auto& g = registry(app);
  auto it = g.by_user.find(user_id);
  if (it == g.by_user.end()) return;
  // Copy: a send may close a connection and change the list.
  auto conns = it->second;
  for (auto* c : conns) send_on(c, message);
}

bool gateway_online(App& app, const std::string& user_id) {
  auto& g = registry(app);
  auto it = g.by_user.find(user_id);
  return it != g.by_user.end() && !it->second.empty();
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
  soup_server_add_handler(server, "/ws", ws_handler, &app, nullptr);
}

}  // namespace juvb
