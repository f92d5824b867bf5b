// Private broadcast channels at /realtime/v1/websocket.
//
// A client opens one WebSocket (query apikey=<anonymous key>, vsn=1.0.0|2.0.0) and joins
// channels on it. Only two kinds of topic exist: "realtime:server:{serverId}" and
// "realtime:server:{serverId}:room:{roomId}". A join must carry the user's access token; it
// is granted to members of that server only, and for a room topic only when the room belongs
// to that server. Members broadcast to each other (never back to the sender unless the
// channel asked for it with config.broadcast.self); the backend itself broadcasts the changes
// of servers and rooms through App::hooks.broadcast.
//
// Every connection must show life (any frame; clients send a heartbeat every 25 s) within
// the idle time-out or it is closed. Channel tokens are re-checked when they expire or are
// replaced, and a member who leaves a server loses its channels.
//
// POST /realtime/v1/api/broadcast carries broadcasts of clients whose channel is not joined
// yet, with the same checks.
#include <libsoup/soup.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/log/log.hpp"
#include "app.hpp"
#include "auth_service.hpp"
#include "cluster.hpp"
#include "core.hpp"
#include "endpoints.hpp"
#include "jwt.hpp"
#include "phoenix.hpp"
#include "realtime.hpp"
#include "ws_guard.hpp"

namespace juvb {

using nlohmann::json;
using phoenix::Vsn;

namespace {

constexpr const char* kTopicPrefix = "realtime:";
constexpr const char* kSocketPath = "/realtime/v1/websocket";

struct Sub {
  std::string join_ref;
  std::string user_id;
  std::string server_id;
  std::string room_id;  // empty on the server topic
  long long exp = 0;    // expiry of the channel's token (seconds; 0: none)
  std::string session_id;  // the sign-in session of the channel's token (empty: none)
  bool self = false;    // deliver the member's own broadcasts back to it
  bool ack = false;     // acknowledge broadcasts with a reply
};

struct State;

struct Conn {
  State* st = nullptr;
  SoupWebsocketConnection* ws = nullptr;
  Vsn vsn = Vsn::V1;
  gint64 last_seen_us = 0;
  std::map<std::string, Sub> subs;  // by full topic
};

struct State {
  App* app = nullptr;
  RealtimeOptions options;
  std::set<Conn*> conns;
  std::map<std::string, std::set<Conn*>> topics;  // full topic -> joined connections
  guint sweep_source = 0;
};

std::map<App*, std::unique_ptr<State>>& states() {
  static std::map<App*, std::unique_ptr<State>> m;
  return m;
}

State* state_of(App& app) {
  auto it = states().find(&app);
  return it == states().end() ? nullptr : it->second.get();
}

// Whether a connection taken from a copied list is still open and registered: walks over
// copies stay safe even if a send ends a connection on the way.
bool alive(State* st, Conn* c) { return st->conns.count(c) > 0; }

// Events only the backend may send: the changes of servers, rooms, messages and voice.
// Members may not forge them on a channel.
bool reserved_event(std::string_view e) {
  static const std::set<std::string_view> names = {
      "room_message",         "room_message_edited",   "room_message_deleted", "voice_room_user_joined",
      "voice_room_user_left", "server_member_joined",  "server_member_left",   "server_room_created",
      "server_room_deleted",  "voice_room_user_speaking"};
  return names.count(e) > 0 || e.rfind("phx_", 0) == 0 || e == "system" || e == "presence";
}

struct TopicRef {
  std::string server_id;
  std::string room_id;
};

bool valid_id(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c == ':' || c == 0x7f) return false;
  return true;
}

std::optional<TopicRef> parse_topic(std::string_view full) {
  const std::string_view prefix = kTopicPrefix;
  if (full.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view name = full.substr(prefix.size());
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t colon = name.find(':', start);
    parts.push_back(name.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() == 2 && parts[0] == "server" && valid_id(parts[1])) return TopicRef{std::string(parts[1]), ""};
  if (parts.size() == 4 && parts[0] == "server" && parts[2] == "room" && valid_id(parts[1]) && valid_id(parts[3]))
    return TopicRef{std::string(parts[1]), std::string(parts[3])};
  return std::nullopt;
}

void send_text(Conn* c, const std::string& text) { ws_send_text(c->ws, text); }

void send_binary(Conn* c, const std::string& bytes) { ws_send_binary(c->ws, bytes); }

void reply(Conn* c, const phoenix::Frame& f, std::string_view status, const json& response) {
  // Pushes without a ref expect no answer.
  if (!f.ref) return;
  send_text(c, phoenix::encode(c->vsn, f.join_ref, f.ref, f.topic, "phx_reply", phoenix::reply_payload(status, response)));
}

void reply_error(Conn* c, const phoenix::Frame& f, const std::string& reason) {
  reply(c, f, "error", json{{"reason", reason}});
}

void drop_sub(State* st, Conn* c, const std::string& topic) {
  c->subs.erase(topic);
  auto it = st->topics.find(topic);
  if (it == st->topics.end()) return;
  it->second.erase(c);
  if (it->second.empty()) st->topics.erase(it);
}

// Ends a member's channel from the server side: a system notice, then the channel closes.
void close_sub(State* st, Conn* c, const std::string& topic, const std::string& why) {
  auto it = c->subs.find(topic);
  if (it == c->subs.end()) return;
  const std::string join_ref = it->second.join_ref;
  send_text(c, phoenix::encode(c->vsn, join_ref, std::nullopt, topic, "system",
                               json{{"extension", "system"}, {"status", "error"}, {"message", why}}));
  send_text(c, phoenix::encode(c->vsn, join_ref, std::nullopt, topic, "phx_close", json::object()));
  drop_sub(st, c, topic);
}

// Checks an access token for a topic. Returns the reason on refusal.
std::optional<std::string> authorise(State* st, const json& token, const TopicRef& t, Sub& out) {
  App& app = *st->app;
  if (!token.is_string() || token.get<std::string>().empty()) return "Unauthorized: an access token is required";
  std::string why;
  auto user = authenticate_token(app, token.get<std::string>(), &why);
  if (!user) return "Unauthorized: " + why;
  if (user->role != "authenticated") return "Unauthorized: a signed-in user is required";
  if (!auth_session_active(app, user->claims)) return "Unauthorized: the session has ended";
  if (!is_member(app, user->id, t.server_id)) return "Unauthorized: not a member of this server";
  if (!t.room_id.empty() && !room_in_server(app, t.room_id, t.server_id)) return "Unauthorized: no such room in this server";
  out.user_id = user->id;
  out.server_id = t.server_id;
  out.room_id = t.room_id;
  out.exp = user->claims.contains("exp") && user->claims["exp"].is_number() ? user->claims["exp"].get<long long>() : 0;
  out.session_id = user->claims.contains("session_id") && user->claims["session_id"].is_string()
                       ? user->claims["session_id"].get<std::string>()
                       : std::string();
  return std::nullopt;
}

void handle_join(State* st, Conn* c, const phoenix::Frame& f) {
  auto t = parse_topic(f.topic);
  if (!t) return reply_error(c, f, "Unknown topic");
  const json& payload = f.payload;
  Sub sub;
  const json token = payload.contains("access_token") ? payload["access_token"] : json();
  if (auto refused = authorise(st, token, *t, sub)) {
    juv::log::info("juv_backend::realtime", "Realtime join refused", {{"topic", f.topic}, {"reason", *refused}});
    return reply_error(c, f, *refused);
  }
  sub.join_ref = f.join_ref.value_or(f.ref.value_or(""));
  if (payload.contains("config") && payload["config"].is_object()) {
    const json& cfg = payload["config"];
    if (cfg.contains("broadcast") && cfg["broadcast"].is_object()) {
      const json& b = cfg["broadcast"];
      sub.self = b.contains("self") && b["self"].is_boolean() && b["self"].get<bool>();
      sub.ack = b.contains("ack") && b["ack"].is_boolean() && b["ack"].get<bool>();
    }
  }
  c->subs[f.topic] = sub;
  st->topics[f.topic].insert(c);
  reply(c, f, "ok", json{{"postgres_changes", json::array()}});
}

void handle_access_token(State* st, Conn* c, const phoenix::Frame& f, Sub& sub) {
  auto t = parse_topic(f.topic);
  Sub fresh;
  const json token = f.payload.contains("access_token") ? f.payload["access_token"] : json();
  std::optional<std::string> refused = t ? authorise(st, token, *t, fresh) : std::optional<std::string>("Unknown topic");
  if (!refused && fresh.user_id != sub.user_id) refused = "Unauthorized: the token is for another user";
  if (refused) {
    reply_error(c, f, *refused);
    close_sub(st, c, f.topic, *refused);
    return;
  }
  sub.exp = fresh.exp;
  sub.session_id = fresh.session_id;
  reply(c, f, "ok", json::object());
}

// Typing notices must name their sender and, on a room topic, that room.
bool typing_payload_ok(const Sub& sub, const json& payload) {
  if (!payload.is_object()) return false;
  auto field = [&](const char* snake, const char* camel) -> std::optional<std::string> {
    for (const char* k : {snake, camel})
      if (payload.contains(k) && !payload[k].is_null())
        return payload[k].is_string() ? payload[k].get<std::string>() : payload[k].dump();
    return std::nullopt;
  };
  auto user = field("user_id", "userId");
  if (!user || *user != sub.user_id) return false;
  auto room = field("room_id", "roomId");
  if (room && !sub.room_id.empty() && *room != sub.room_id) return false;
  return true;
}

// A typing notice as members see it: the name shown is the sender's own, whatever the client
// put in the payload.
json typing_as_sent_by(App& app, const std::string& user_id, const json& payload) {
  json out = payload;
  out.erase("displayName");
  out["display_name"] = display_name_of(app, user_id);
  return out;
}

// Delivers one broadcast to one connection in its own serialisation.
void deliver(Conn* to, const std::string& topic, const std::string& event, const json& payload,
             const json& meta = json(), const std::string* raw = nullptr) {
  if (raw) {
    // Raw byte payloads only exist in the binary form.
    if (to->vsn != Vsn::V2) return;
    const std::string meta_text = meta.is_object() ? meta.dump() : std::string();
    if (auto frame = phoenix::encode_user_broadcast(topic, event, meta_text, true, *raw)) send_binary(to, *frame);
    return;
  }
  json envelope{{"type", "broadcast"}, {"event", event}, {"payload", payload}};
  if (meta.is_object()) envelope["meta"] = meta;
  send_text(to, phoenix::encode(to->vsn, std::nullopt, std::nullopt, topic, "broadcast", envelope));
}

void handle_broadcast(State* st, Conn* c, const phoenix::Frame& f, const Sub& sub, size_t frame_size) {
  if (frame_size > st->options.max_payload_bytes) return reply_error(c, f, "Payload too large");
  if (reserved_event(f.user_event)) return reply_error(c, f, "Event reserved for the server");
  if ((f.user_event == "typing" || f.user_event == "typing_stop") && !typing_payload_ok(sub, f.user_payload))
    return reply_error(c, f, "Typing notices must name their sender and room");
  if (!is_member(*st->app, sub.user_id, sub.server_id)) {
    reply_error(c, f, "Unauthorized: not a member of this server");
    close_sub(st, c, f.topic, "Unauthorized: not a member of this server");
    return;
  }
  const json payload = f.user_event == "typing" ? typing_as_sent_by(*st->app, sub.user_id, f.user_payload) : f.user_payload;
  // Copy: delivery never changes the set, but keep the walk independent of it.
  const auto members = st->topics[f.topic];
  for (Conn* to : members) {
    if (!alive(st, to) || (to == c && !sub.self)) continue;
    deliver(to, f.topic, f.user_event, payload, f.meta, f.binary_payload ? &f.raw_user_payload : nullptr);
  }
  // Members on other nodes get it too (the sender's connection is here, so none is left out).
  cluster_send_client_broadcast(*st->app, f.topic, f.user_event, payload, f.meta,
                                f.binary_payload ? &f.raw_user_payload : nullptr, std::string());
  if (sub.ack) reply(c, f, "ok", json::object());
}

void handle_frame(State* st, Conn* c, const phoenix::Frame& f, size_t frame_size) {
  if (f.topic == "phoenix") {
    if (f.event == "heartbeat") return reply(c, f, "ok", json::object());
    return reply_error(c, f, "Unknown event");
  }
  if (f.event == "phx_join") return handle_join(st, c, f);
  auto it = c->subs.find(f.topic);
  if (it == c->subs.end()) return reply_error(c, f, "unmatched topic");
  Sub& sub = it->second;
  if (f.event == "phx_leave") {
    drop_sub(st, c, f.topic);
    return reply(c, f, "ok", json::object());
  }
  if (f.event == "access_token") return handle_access_token(st, c, f, sub);
  if (f.is_broadcast) return handle_broadcast(st, c, f, sub, frame_size);
  reply_error(c, f, "Unsupported event");
}

void on_message(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
  auto* c = static_cast<Conn*>(data);
  c->last_seen_us = g_get_monotonic_time();
  gsize size = 0;
  const char* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
  const std::string_view view(bytes ? bytes : "", size);
  std::string why;
  std::optional<phoenix::Frame> frame;
  if (type == SOUP_WEBSOCKET_DATA_TEXT) frame = phoenix::decode_text(view, c->vsn, &why);
  else if (c->vsn == Vsn::V2) frame = phoenix::decode_binary(view, &why);
  else why = "binary frames need vsn 2.0.0";
  if (!frame) {
    juv::log::warn("juv_backend::realtime", "Realtime frame dropped", {{"reason", why}, {"size", size}});
    return;
  }
  try {
    handle_frame(c->st, c, *frame, size);
  } catch (const std::exception& e) {
    juv::log::error("juv_backend::realtime", "Realtime frame failed", {{"err", e.what()}});
    reply_error(c, *frame, "Internal error");
  }
}

void on_closed(SoupWebsocketConnection* ws, gpointer data) {
  auto* c = static_cast<Conn*>(data);
  State* st = c->st;
  std::vector<std::string> topics;
  for (auto& [topic, _] : c->subs) topics.push_back(topic);
  for (auto& topic : topics) drop_sub(st, c, topic);
  st->conns.erase(c);
  g_signal_handlers_disconnect_by_data(ws, c);
  g_object_unref(ws);
  delete c;
}

gboolean sweep(gpointer data) {
  auto* st = static_cast<State*>(data);
  const gint64 now_us = g_get_monotonic_time();
  const long long now_s = unix_now();
  const std::vector<Conn*> conns(st->conns.begin(), st->conns.end());
  for (Conn* c : conns) {
    if (!alive(st, c)) continue;
    if (now_us - c->last_seen_us > st->options.idle_timeout_ms * 1000) {
      ws_close(c->ws, SOUP_WEBSOCKET_CLOSE_NORMAL, "heartbeat timeout");
      continue;
    }
    std::vector<std::string> expired;
    for (auto& [topic, sub] : c->subs)
      if (sub.exp && sub.exp <= now_s) expired.push_back(topic);
    for (auto& topic : expired) close_sub(st, c, topic, "Unauthorized: the access token has expired");
  }
  return G_SOURCE_CONTINUE;
}

void socket_opened(State* st, Vsn vsn, SoupWebsocketConnection* ws) {
  auto* c = new Conn();
  c->st = st;
  c->ws = static_cast<SoupWebsocketConnection*>(g_object_ref(ws));
  c->vsn = vsn;
  c->last_seen_us = g_get_monotonic_time();
  g_signal_connect(ws, "message", G_CALLBACK(on_message), c);
  g_signal_connect(ws, "closed", G_CALLBACK(on_closed), c);
  st->conns.insert(c);
}

// Refuses the upgrade when the project key or protocol version is wrong, else upgrades the
// connection with the per-connection limits (ws_guard.hpp).
void socket_handler(SoupServer*, SoupServerMessage* msg, const char*, GHashTable* query, gpointer data) {
  auto* st = static_cast<State*>(data);
  const char* key = query ? static_cast<const char*>(g_hash_table_lookup(query, "apikey")) : nullptr;
  if (!key) key = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "apikey");
  if (!key || key != st->app->anon_key) return juvb::reply_error(msg, 401, "Invalid API key");
  const char* v = query ? static_cast<const char*>(g_hash_table_lookup(query, "vsn")) : nullptr;
  const auto vsn = v ? phoenix::parse_vsn(v) : std::optional<Vsn>(Vsn::V1);
  if (!vsn) return juvb::reply_error(msg, 400, "Unsupported protocol version");
  ws_accept(msg, st->app->limits, [st, vsn = *vsn](SoupWebsocketConnection* ws) { socket_opened(st, vsn, ws); });
}

}  // namespace

// POST /realtime/v1/api/broadcast: what the client library sends when a channel is not joined
// yet. Body {"messages": [{"topic", "event", "payload", "private"}]}; the caller's access token
// is in the Authorization header and is checked exactly like a join. Delivered to every member
// joined to the topic except the sender's own connections.
void broadcast_from_rest(Req& r) {
  State* st = state_of(r.app);
  App& app = r.app;
  SoupServerMessage* msg = r.msg;
  const char* key = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "apikey");
  if (!key && r.query) key = static_cast<const char*>(g_hash_table_lookup(r.query, "apikey"));
  if (!key || key != app.anon_key) throw HttpError{401, "Invalid API key"};
  const char* auth = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Authorization");
  std::string token;
  if (auth && g_ascii_strncasecmp(auth, "Bearer ", 7) == 0) token = auth + 7;
  const json body = parse_json_body(msg);
  if (!body.contains("messages") || !body["messages"].is_array() || body["messages"].size() > 100)
    throw HttpError{400, "messages must be an array of at most 100 entries"};
  struct Out {
    std::string topic, event;
    json payload;
    std::string sender;
  };
  std::vector<Out> out;
  for (const json& m : body["messages"]) {
    if (!m.is_object() || !m.contains("topic") || !m["topic"].is_string() || !m.contains("event") ||
        !m["event"].is_string() || m["event"].get<std::string>().empty())
      throw HttpError{400, "each message needs a topic and an event"};
    const std::string topic = kTopicPrefix + m["topic"].get<std::string>();
    const std::string event = m["event"].get<std::string>();
    const json payload = m.contains("payload") ? m["payload"] : json::object();
    auto t = parse_topic(topic);
    if (!t) throw HttpError{404, "Unknown topic"};
    Sub sub;
    if (auto refused = authorise(st, json(token), *t, sub)) throw HttpError{403, *refused};
    if (payload.dump().size() > st->options.max_payload_bytes) throw HttpError{413, "Payload too large"};
    if (reserved_event(event)) throw HttpError{403, "Event reserved for the server"};
    if ((event == "typing" || event == "typing_stop") && !typing_payload_ok(sub, payload))
      throw HttpError{403, "Typing notices must name their sender and room"};
    out.push_back(Out{topic, event, event == "typing" ? typing_as_sent_by(app, sub.user_id, payload) : payload, sub.user_id});
  }
  for (const auto& o : out) {
    realtime_deliver_broadcast(app, o.topic, o.event, o.payload, json(), nullptr, o.sender);
    cluster_send_client_broadcast(app, o.topic, o.event, o.payload, json(), nullptr, o.sender);
  }
  soup_server_message_set_status(msg, 202, nullptr);
  soup_server_message_set_response(msg, nullptr, SOUP_MEMORY_STATIC, nullptr, 0);
}

RealtimeOptions realtime_options_from_env() {
  RealtimeOptions o;
  if (const char* v = std::getenv("JUV_REALTIME_IDLE_TIMEOUT_MS"); v && *v) {
    const long long ms = std::atoll(v);
    if (ms > 0) o.idle_timeout_ms = ms;
  }
  return o;
}

void realtime_deliver_broadcast(App& app, const std::string& topic, const std::string& event, const json& payload,
                                const json& meta, const std::string* raw, const std::string& except_user) {
  State* st = state_of(app);
  if (!st) return;
  auto it = st->topics.find(topic);
  if (it == st->topics.end()) return;
  const auto members = it->second;
  for (Conn* c : members) {
    if (!alive(st, c)) continue;
    auto sub = c->subs.find(topic);
    if (!except_user.empty() && sub != c->subs.end() && sub->second.user_id == except_user) continue;
    deliver(c, topic, event, payload, meta, raw);
  }
}

void realtime_broadcast(App& app, const std::string& topic, const std::string& event, const json& payload) {
  State* st = state_of(app);
  if (!st) return;
  const std::string full = kTopicPrefix + topic;
  if (auto it = st->topics.find(full); it != st->topics.end()) {
    const auto members = it->second;
    for (Conn* c : members)
      if (alive(st, c)) deliver(c, full, event, payload);
  }
  // Membership changes take effect on open channels at once.
  auto text = [&](const char* snake, const char* camel) -> std::string {
    for (const char* k : {snake, camel})
      if (payload.contains(k) && payload[k].is_string()) return payload[k].get<std::string>();
    return {};
  };
  auto t = parse_topic(full);
  if (!t || !t->room_id.empty()) return;
  if (event == "server_member_left") {
    const std::string user = text("user_id", "userId");
    const std::string room_prefix = full + ":room:";
    std::vector<std::pair<Conn*, std::string>> lost;
    for (Conn* c : st->conns)
      for (auto& [topic_name, sub] : c->subs)
        if (sub.user_id == user && (topic_name == full || topic_name.rfind(room_prefix, 0) == 0))
          lost.emplace_back(c, topic_name);
    for (auto& [c, topic_name] : lost)
      if (alive(st, c)) close_sub(st, c, topic_name, "Unauthorized: not a member of this server");
  } else if (event == "server_room_deleted") {
    const std::string room = text("room_id", "roomId");
    const std::string room_topic = full + ":room:" + room;
    if (auto it = st->topics.find(room_topic); !room.empty() && it != st->topics.end()) {
      const auto members = it->second;
      for (Conn* c : members)
        if (alive(st, c)) close_sub(st, c, room_topic, "The room was deleted");
    }
  }
}

// A user's sessions changed: channels joined with a token of a session that has ended close,
// and so does a socket left with none.
static void realtime_recheck_user(App& app, const std::string& user_id) {
  State* st = state_of(app);
  if (!st) return;
  std::vector<std::pair<Conn*, std::string>> ended;
  for (Conn* c : st->conns)
    for (auto& [topic, sub] : c->subs)
      if (sub.user_id == user_id && !sub.session_id.empty() && !auth_session_live(app.db, sub.session_id))
        ended.emplace_back(c, topic);
  for (auto& [c, topic] : ended) {
    if (!alive(st, c)) continue;
    close_sub(st, c, topic, "Unauthorized: the session has ended");
    if (c->subs.empty() && soup_websocket_connection_get_state(c->ws) == SOUP_WEBSOCKET_STATE_OPEN)
      ws_close(c->ws, SOUP_WEBSOCKET_CLOSE_NORMAL, "session ended");
  }
}

size_t realtime_channel_count(App& app) {
  State* st = state_of(app);
  size_t n = 0;
  if (st)
    for (auto& [_, members] : st->topics) n += members.size();
  return n;
}

void realtime_install(App& app, SoupServer* server) { realtime_install(app, server, realtime_options_from_env()); }

void realtime_install(App& app, SoupServer* server, const RealtimeOptions& options) {
  auto st = std::make_unique<State>();
  st->app = &app;
  st->options = options;
  State* raw = st.get();
  states()[&app] = std::move(st);
  const guint interval = static_cast<guint>(std::max<long long>(50, std::min<long long>(5000, options.idle_timeout_ms / 4)));
  raw->sweep_source = g_timeout_add(interval, sweep, raw);
  app.hooks.broadcast = [&app](const std::string& topic, const std::string& event, const json& payload) {
    realtime_broadcast(app, topic, event, payload);
  };
  app.hooks.user_access_changed.push_back([&app](const std::string& user_id) { realtime_recheck_user(app, user_id); });
  soup_server_add_handler(server, kSocketPath, socket_handler, raw, nullptr);
}

}  // namespace juvb
