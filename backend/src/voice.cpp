/*
 * Tracks voice presence behind the HTTP voice endpoints: which user is in which room's voice
 * (voice_participants) and which session carries the call. That session lives on this process's
 * own VoiceServer, on a voice server apart recorded in the store, or, through voice_token, on
 * LiveKit with a signed participant token. voice_install creates one State per App, starts the
 * local VoiceServer and a periodic check of servers apart, and chains onto the App's hooks for
 * gateway loss, membership changes and deletions. voice_join and voice_token pass check_access,
 * then enter_voice, then replace any earlier session. Leaving, by call or by hook, goes through
 * leave_voice.
 */
#include "voice.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "common/log/log.hpp"
#include "core.hpp"
#include "db.hpp"
#include "endpoints.hpp"
#include "events.hpp"
#include "jwt.hpp"
#include "voice_registry.hpp"
#include "voice_server.hpp"

namespace juvb {

using nlohmann::json;
namespace wire = juv::wire;

namespace {

// Per-App voice state, held in states() and referred to by raw pointer from timers and hooks.
// Nothing in this file removes it once it is installed.
struct State {
  App* app = nullptr;
  VoiceOptions options;
  std::unique_ptr<VoiceServer> server;
  std::map<std::string, std::uint64_t> native_sessions;  // user id -> voice server session handle
  std::map<std::string, guint> grace_timers;         // user id -> pending leave after gateway loss
  VoiceKey key{};                                    // tokens of voice servers apart
  VoiceRegistryTiming timing;
  // Source id of the periodic check_voice_servers timer.
  guint monitor = 0;
};

// A function-local static, so the map exists on first use whatever the order of static
// initialization.
std::map<App*, std::unique_ptr<State>>& states() {
  static std::map<App*, std::unique_ptr<State>> m;
  return m;
}

struct Current {
  std::string room_id, server_id, joined_at;
};

// Only the first row is read: a user is treated as being in at most one room's voice.
std::optional<Current> current_room(App& app, const std::string& user_id) {
  Stmt s(app.db, "SELECT room_id, server_id, joined_at FROM voice_participants WHERE user_id = ?1");
  s.bind(1, user_id);
  if (!s.step()) return std::nullopt;
  return Current{s.text(0), s.text(1), s.text(2)};
}

// Falls back to an empty username and null names when user_public gives no object. The mute,
// deafen and speaking flags are always false here.
json participant_json(App& app, const std::string& user_id, const std::string& joined_at) {
  json pub = user_public(app, user_id);
  return json{{"userId", user_id},
              {"username", pub.is_object() ? pub["username"] : json("")},
              {"displayName", pub.is_object() ? pub["displayName"] : json(nullptr)},
              {"avatarUrl", pub.is_object() ? pub["avatarUrl"] : json(nullptr)},
              {"isMuted", false},
              {"isDeafened", false},
              {"isSpeaking", false},
              {"joinedAt", joined_at}};
}

json participants_of(App& app, const std::string& room_id) {
  json out = json::array();
  // Ordered by join time, with the user id breaking ties, so the list comes out in a stable order.
  Stmt s(app.db, "SELECT user_id, joined_at FROM voice_participants WHERE room_id = ?1 ORDER BY joined_at, user_id");
  s.bind(1, room_id);
  // Rows are collected before participant_json runs its own queries for each user.
  std::vector<std::pair<std::string, std::string>> rows;
  while (s.step()) rows.emplace_back(s.text(0), s.text(1));
  for (auto& [user, at] : rows) out.push_back(participant_json(app, user, at));
  return out;
}

// Ends the user's session on the voice server (its client gets CLOSE with `reason`).
// A session on a voice server apart ends when that server reads the reason from the store.
void end_native_session(State& st, const std::string& user_id, wire::CloseReason reason) {
  // The store is marked for every node. The local map only knows sessions on this process's
  // server.
  voice_sessions_end_for_user(st.app->db, user_id, reason);
  auto it = st.native_sessions.find(user_id);
  if (it == st.native_sessions.end()) return;
  // Without a running server, the handle is simply dropped.
  if (st.server) st.server->end_session(it->second, reason);
  st.native_sessions.erase(it);
}

// Ends the sessions of users whose voice presence went with a deleted room or server.
void end_orphan_sessions(State& st, wire::CloseReason reason) {
  {
    // Marks, in the store, every still-open session whose user no longer has a participant row.
    Stmt s(st.app->db,
           "UPDATE voice_sessions SET ended_reason = ?1 WHERE ended_reason IS NULL "
           "AND user_id NOT IN (SELECT user_id FROM voice_participants)");
    s.bind(1, static_cast<int>(reason)).run();
  }
  std::vector<std::string> gone;
  // Users are collected first, because end_native_session erases from native_sessions.
  for (auto& [user, _] : st.native_sessions)
    if (!current_room(*st.app, user)) gone.push_back(user);
  for (auto& user : gone) end_native_session(st, user, reason);
}

// Removes the user from whatever room's voice they are in, announcing it.
void leave_voice(State& st, const std::string& user_id, const std::optional<std::string>& only_room = std::nullopt,
                 wire::CloseReason reason = wire::CloseReason::left) {
  App& app = *st.app;
  auto cur = current_room(app, user_id);
  // Does nothing when the user is in no voice, or, with only_room given, is in another room's
  // voice: a leave for room X while in room Y is ignored.
  if (!cur || (only_room && *only_room != cur->room_id)) return;
  {
    Stmt s(app.db, "DELETE FROM voice_participants WHERE user_id = ?1");
    s.bind(1, user_id).run();
  }
  // Runs after the delete, so the room counts as empty when this user was its last participant.
  voice_room_release_if_empty(app.db, cur->room_id);
  end_native_session(st, user_id, reason);
  juv::log::info("juv_backend::voice", "Voice left",
                 {{"user", user_id}, {"room", cur->room_id}, {"reason", std::string(wire::to_string(reason))}});
  publish(app, events::voice_left(cur->server_id, cur->room_id, user_id));
}

// Puts the user into a room's voice (leaving any other first). Returns false when the room is full.
bool enter_voice(State& st, const std::string& user_id, const std::string& room_id, const std::string& server_id,
                 const std::string& platform) {
  App& app = *st.app;
  auto cur = current_room(app, user_id);
  // Rejoining the same room only refreshes the platform, with no capacity check and no
  // voice_joined event.
  if (cur && cur->room_id == room_id) {
    Stmt s(app.db, "UPDATE voice_participants SET platform = ?2 WHERE user_id = ?1");
    s.bind(1, user_id).bind(2, platform).run();
    return true;
  }
  {
    Stmt s(app.db,
           "SELECT r.max_participants, (SELECT COUNT(*) FROM voice_participants v WHERE v.room_id = r.id) "
           "FROM rooms r WHERE r.id = ?1");
    s.bind(1, room_id);
    // Full only when max_participants is set and positive and the count has reached it. With a max
    // of 5 and 5 present, the join is refused. Null or 0 means no cap, and a missing room row
    // counts as not full.
    if (s.step() && !s.is_null(0) && s.integer(0) > 0 && s.integer(1) >= s.integer(0)) return false;
  }
  // The old room is left only after the capacity check, so a refused join leaves the user where
  // they were.
  if (cur) leave_voice(st, user_id);
  const std::string joined_at = now_iso();
  {
    Stmt s(app.db,
           "INSERT INTO voice_participants (user_id, room_id, server_id, platform, joined_at) VALUES (?1, ?2, ?3, ?4, ?5)");
    s.bind(1, user_id).bind(2, room_id).bind(3, server_id).bind(4, platform).bind(5, joined_at).run();
  }
  juv::log::info("juv_backend::voice", "Voice joined", {{"user", user_id}, {"room", room_id}, {"platform", platform}});
  publish(app, events::voice_joined(server_id, room_id, participant_json(app, user_id, joined_at)));
  return true;
}


// Voice servers apart. A server whose heartbeat stopped is lost: the node that removes its row
// first tells the users in its rooms' voice to join again (they stay in the room meanwhile);
// those who have not within the grace leave. Sessions a server ended by itself (silence,
// expiry) take their participant out of the room's voice, as on this node's own server.
void check_voice_servers(State& st) {
  App& app = *st.app;
  const long long now = now_ms();
  // A server whose heartbeat is older than lost_after_ms counts as lost.
  const long long cutoff = now - st.timing.lost_after_ms;
  std::vector<std::string> lost;
  {
    Stmt s(app.db, "SELECT id FROM voice_servers WHERE heartbeat_ms < ?1");
    s.bind(1, cutoff);
    lost = s.texts();
  }
  for (const std::string& id : lost) {
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> rooms;  // (server, room) -> users
    {
      Tx tx(app.db);
      {
        // Repeats the heartbeat condition, so a server that beat again since the SELECT is kept.
        // db_changes then tells whether this node removed the row.
        Stmt s(app.db, "DELETE FROM voice_servers WHERE id = ?1 AND heartbeat_ms < ?2");
        s.bind(1, id).bind(2, cutoff).run();
      }
      if (db_changes(app.db) == 0) continue;  // another node took it
      Stmt(app.db, "DELETE FROM voice_sessions WHERE voice_server_id = ?1").bind(1, id).run();
      Stmt(app.db, "DELETE FROM voice_room_hosts WHERE voice_server_id = ?1").bind(1, id).run();
      {
        Stmt s(app.db, "SELECT user_id, room_id, server_id FROM voice_participants WHERE voice_server_id = ?1");
        s.bind(1, id);
        while (s.step()) rooms[{s.text(2), s.text(1)}].push_back(s.text(0));
      }
      // Participants stay in the room without a server and get a deadline of now +
      // rejoin_grace_ms. A join in time resets rejoin_by_ms to 0.
      Stmt(app.db,
           "UPDATE voice_participants SET voice_server_id = '', voice_session_id = '', rejoin_by_ms = ?2 "
           "WHERE voice_server_id = ?1")
          .bind(1, id)
          .bind(2, now + st.timing.rejoin_grace_ms)
          .run();
      tx.commit();
    }
    juv::log::warn("juv_backend::voice", "Voice server lost",
                   {{"id", id}, {"rooms", static_cast<long long>(rooms.size())}});
    // Published after the commit: one rejoin event per (server, room), listing its users.
    for (const auto& [where, users] : rooms) publish(app, events::voice_rejoin(where.first, where.second, users));
  }
  // Told to rejoin and did not.
  std::vector<std::pair<std::string, std::string>> stale;  // (user, room)
  {
    Stmt s(app.db,
           "SELECT user_id, room_id, server_id FROM voice_participants WHERE rejoin_by_ms > 0 AND rejoin_by_ms < ?1");
    s.bind(1, now);
    while (s.step()) stale.emplace_back(s.text(0), s.text(1) + "\n" + s.text(2));
  }
  for (const auto& [user, where] : stale) {
    // Repeats the deadline condition, so a user who rejoined since the SELECT, or whom another
    // node already removed, changes no row and is skipped.
    Stmt(app.db, "DELETE FROM voice_participants WHERE user_id = ?1 AND rejoin_by_ms > 0 AND rejoin_by_ms < ?2")
        .bind(1, user)
        .bind(2, now)
        .run();
    if (db_changes(app.db) == 0) continue;
    const std::string room_id = where.substr(0, where.find('\n')), server_id = where.substr(where.find('\n') + 1);
    voice_room_release_if_empty(app.db, room_id);
    juv::log::info("juv_backend::voice", "Voice left", {{"user", user}, {"room", room_id}, {"reason", "not rejoined"}});
    publish(app, events::voice_left(server_id, room_id, user));
  }
  // Ended by their voice server.
  std::vector<std::tuple<std::string, std::string, std::string, int>> ended;  // session, user, room, reason
  {
    Stmt s(app.db, "SELECT id, user_id, room_id, ended_reason FROM voice_sessions WHERE ended_by_server = 1");
    while (s.step()) ended.emplace_back(s.text(0), s.text(1), s.text(2), static_cast<int>(s.integer(3)));
  }
  for (const auto& [session_id, user, room_id, reason] : ended) {
    voice_session_forget(app.db, session_id);
    // No change after forgetting the session means it was already gone, so it is not handled
    // again.
    if (db_changes(app.db) == 0) continue;
    bool current = false;
    {
      // Leaves only if the participant still points at this session. A newer join carries another
      // session id and is left alone.
      Stmt s(app.db, "SELECT 1 FROM voice_participants WHERE user_id = ?1 AND voice_session_id = ?2");
      s.bind(1, user).bind(2, session_id);
      current = s.step();
    }
    if (current) leave_voice(st, user, room_id, static_cast<wire::CloseReason>(reason));
  }
}

json room_info(App& app, const std::string& room_id, const std::string& server_id) {
  std::string name;
  {
    Stmt s(app.db, "SELECT name FROM rooms WHERE id = ?1");
    s.bind(1, room_id);
    // The name stays empty when the room row is missing.
    if (s.step()) name = s.text(0);
  }
  return json{{"id", room_id}, {"serverId", server_id}, {"name", name}, {"participants", participants_of(app, room_id)}};
}

struct Access {
  AuthUser user;
  std::string server_id;
};

// The caller and the room's server, after the checks every voice call shares.
Access check_access(App& app, SoupServerMessage* msg, const std::string& room_id) {
  AuthUser user = require_bearer(app, msg);
  {
    Stmt s(app.db, "SELECT has_access, suspended FROM profiles WHERE id = ?1");
    s.bind(1, user.id);
    if (!s.step()) throw HttpError{404, "Profile not found"};
    // Suspension is checked before the waitlist, so a suspended user still on the waitlist gets
    // the suspension message.
    if (s.integer(1)) throw HttpError{403, "Your account is suspended"};
    if (!s.integer(0)) throw HttpError{403, "Your account is on the waitlist"};
  }
  auto server_id = server_of_room(app, room_id);
  if (!server_id) throw HttpError{404, "Room not found"};
  if (!is_member(app, user.id, *server_id)) throw HttpError{403, "You are not a member of this server"};
  return Access{std::move(user), *server_id};
}

// map::at throws std::out_of_range when voice_install has not run for this App.
State& state_of(App& app) { return *states().at(&app); }

// Empty when the URL does not parse or has no host.
std::string host_of(const std::string& url) {
  std::string host;
  if (GUri* u = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    if (const char* h = g_uri_get_host(u)) host = h;
    g_uri_unref(u);
  }
  return host;
}


// The reply to a join on a voice server apart waits (briefly) until that server has read the
// session from the store, so that the client's first HELLO is answered with a WELCOME and not
// refused as unknown.
struct TakeWait {
  State* st;
  SoupServerMessage* msg;
  std::string session_id;
  json reply;
  // Monotonic microseconds after which the reply goes out even if the session was not taken.
  gint64 deadline_us;
  gulong gone_handler = 0;
  // Set by the disconnected signal. Then no reply is written.
  bool gone = false;
};

gboolean poll_take(gpointer data) {
  auto* w = static_cast<TakeWait*>(data);
  bool taken = false;
  try {
    taken = voice_session_is_taken(w->st->app->db, w->session_id);
  } catch (const std::exception& e) {
    juv::log::warn("juv_backend::voice", "Reading a voice session failed", {{"err", e.what()}});
  }
  // Polls again while the client is connected, the session is not taken and the deadline has not
  // passed. A failed read counts as not taken.
  if (!w->gone && !taken && g_get_monotonic_time() < w->deadline_us) return G_SOURCE_CONTINUE;
  if (!taken && !w->gone)
    juv::log::warn("juv_backend::voice", "Voice server has not taken the session yet", {{"session", w->session_id}});
  g_signal_handler_disconnect(w->msg, w->gone_handler);
  if (!w->gone) {
    reply_json(w->msg, 200, w->reply);
    soup_server_message_unpause(w->msg);
  }
  // Drops the reference taken in reply_when_taken. w is freed here and nowhere else.
  g_object_unref(w->msg);
  delete w;
  return G_SOURCE_REMOVE;
}

void reply_when_taken(State& st, SoupServerMessage* msg, const std::string& session_id, json reply) {
  // take_wait_ms is turned into microseconds to match g_get_monotonic_time.
  auto* w = new TakeWait{&st, msg, session_id, std::move(reply), g_get_monotonic_time() + st.timing.take_wait_ms * 1000};
  g_object_ref(msg);
  w->gone_handler = g_signal_connect(msg, "disconnected", G_CALLBACK(+[](SoupServerMessage*, gpointer d) {
                                       static_cast<TakeWait*>(d)->gone = true;
                                     }), w);
  // Paused so that libsoup sends nothing until poll_take writes the reply and unpauses.
  soup_server_message_pause(msg);
  // Checks the store every 10 ms.
  g_timeout_add(10, poll_take, w);
}

}  // namespace

std::string livekit_participant_token(const std::string& api_key, const std::string& api_secret,
                                      const std::string& identity, const std::string& name, const std::string& room,
                                      long long now, long long lifetime) {
  // nbf and iat are now and exp is now + lifetime, all in the units of now (unix_now at the call
  // site). The grant lets the holder join, publish, subscribe and send data only in room.
  json claims{{"iss", api_key},
              {"sub", identity},
              {"name", name},
              {"nbf", now},
              {"iat", now},
              {"exp", now + lifetime},
              {"jti", identity},
              {"video",
               {{"room", room}, {"roomJoin", true}, {"canPublish", true}, {"canSubscribe", true}, {"canPublishData", true}}}};
  return jwt_sign(claims, api_secret);
}

VoiceOptions voice_options_from_env() {
  VoiceOptions o;
  // Unset variables read as empty strings.
  auto env = [](const char* k) -> std::string {
    const char* v = std::getenv(k);
    return v ? v : "";
  };
  o.provider = env("VOICE_PROVIDER");
  o.livekit_url = env("LIVEKIT_URL");
  o.livekit_api_key = env("LIVEKIT_API_KEY");
  o.livekit_api_secret = env("LIVEKIT_API_SECRET");
  if (auto v = env("JUV_SFU_BIND"); !v.empty()) o.sfu_bind = v;
  o.sfu_host = env("JUV_SFU_HOST");
  // Replaced only when set. atoi turns non-numeric text into 0.
  if (auto v = env("JUV_SFU_PORT"); !v.empty()) o.sfu_port = std::atoi(v.c_str());
  // These millisecond settings keep their defaults unless the value parses to a positive number.
  // "0" or "abc" leave them unchanged.
  if (auto v = env("JUV_VOICE_GATEWAY_GRACE_MS"); !v.empty() && std::atoll(v.c_str()) > 0)
    o.gateway_grace_ms = std::atoll(v.c_str());
  if (auto v = env("JUV_VOICE_IDLE_TIMEOUT_MS"); !v.empty() && std::atoll(v.c_str()) > 0)
    o.idle_timeout_ms = std::atoll(v.c_str());
  if (auto v = env("JUV_VOICE_TOKEN_TTL_MS"); !v.empty() && std::atoll(v.c_str()) > 0)
    o.token_lifetime_ms = std::atoll(v.c_str());
  if (auto v = env("JUV_VOICE_MONITOR_MS"); !v.empty() && std::atoll(v.c_str()) > 0)
    o.monitor_ms = std::atoll(v.c_str());
  return o;
}

int voice_sfu_port(App& app) {
  auto it = states().find(&app);
  // 0 when voice was not installed for this App or its local server did not start.
  return it != states().end() && it->second->server ? it->second->server->port() : 0;
}

void voice_install(App& app, SoupServer* server) { voice_install(app, server, voice_options_from_env()); }

void voice_install(App& app, SoupServer*, const VoiceOptions& options) {
  // Voice presence on this process's own voice server does not outlive it; the calls on voice
  // servers apart go on.
  db_exec(app.db, "DELETE FROM voice_participants WHERE voice_server_id = '' AND rejoin_by_ms = 0");
  db_exec(app.db, "DELETE FROM voice_room_hosts WHERE voice_server_id = ''");
  auto owned = std::make_unique<State>();
  State* st = owned.get();
  st->app = &app;
  st->options = options;
  // A dedicated voice secret wins, and the app secret is used otherwise. Tokens for servers apart
  // are derived from this key.
  st->key = voice_key_from_secret(options.voice_secret.empty() ? app.secret : options.voice_secret);
  st->timing = voice_registry_timing_from_env();
  // The timer receives the raw State pointer. Exceptions are caught inside the callback, since
  // they must not unwind into GLib.
  st->monitor = g_timeout_add(static_cast<guint>(options.monitor_ms), [](gpointer d) -> gboolean {
    try {
      check_voice_servers(*static_cast<State*>(d));
    } catch (const std::exception& e) {
      juv::log::error("juv_backend::voice", "Checking the voice servers failed", {{"err", e.what()}});
    }
    return G_SOURCE_CONTINUE;
  }, st);
  if (st->options.sfu_host.empty()) {
    const std::string h = host_of(app.public_base_url);
    st->options.sfu_host = h.empty() || h == "0.0.0.0" ? st->options.sfu_bind : h;
  }
  std::string why;
  VoiceServerOptions vo;
  vo.bind_host = st->options.sfu_bind;
  vo.port = st->options.sfu_port;
  vo.idle_timeout_ms = static_cast<std::uint32_t>(st->options.idle_timeout_ms);
  st->server = VoiceServer::start(vo, &why);
  if (st->server) {
    juv::log::info("juv_backend::voice", "Voice server listening",
                   {{"addr", st->options.sfu_bind + ":" + std::to_string(st->server->port())},
                    {"livekit", st->options.livekit_enabled() ? "on" : "off"}});
    // Silence and token expiry end a session on the voice server; its user then leaves the
    // room's voice like one who called leave (unless a newer join replaced that session).
    st->server->on_ended = [st](const VoiceSessionEnded& e) {
      auto it = st->native_sessions.find(e.user_id);
      // Ignores the end of a session that was already replaced: the handle must match the user's
      // current one.
      if (it == st->native_sessions.end() || it->second != e.handle) return;
      // Erased before leave_voice, so its end_native_session finds nothing left to end on the
      // server.
      st->native_sessions.erase(it);
      try {
        leave_voice(*st, e.user_id, e.room_id, e.reason);
      } catch (const std::exception& ex) {
        juv::log::error("juv_backend::voice", "Voice leave after the session ended failed", {{"err", ex.what()}});
      }
    };
  } else {
    juv::log::error("juv_backend::voice", "Voice server cannot start", {{"err", why}});
  }
  // The timer and hooks already hold st. Moving the unique_ptr into the map leaves the State where
  // it is.
  states()[&app] = std::move(owned);

  app.hooks.room_participants = [&app](const std::string& room_id) { return participants_of(app, room_id); };
  auto prev_closed = app.hooks.user_gateway_closed;
  // Each hook calls the one it replaces first, so several installers chain.
  app.hooks.user_gateway_closed = [st, prev_closed](const std::string& user_id) {
    if (prev_closed) prev_closed(user_id);
    // Only one pending leave per user: a second close does not restart the grace.
    if (st->grace_timers.count(user_id)) return;
    struct Pending {
      State* st;
      std::string user_id;
    };
    auto* p = new Pending{st, user_id};
    // The destroy notify frees Pending both when the timer has run and when user_gateway_opened
    // removes it.
    st->grace_timers[user_id] = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(st->options.gateway_grace_ms),
        [](gpointer d) -> gboolean {
          auto* pending = static_cast<Pending*>(d);
          pending->st->grace_timers.erase(pending->user_id);
          // Back on another node in the meantime: still there.
          if (gateway_online(*pending->st->app, pending->user_id)) return G_SOURCE_REMOVE;
          try {
            leave_voice(*pending->st, pending->user_id);
          } catch (const std::exception& e) {
            juv::log::error("juv_backend::voice", "Voice leave after gateway loss failed", {{"err", e.what()}});
          }
          return G_SOURCE_REMOVE;
        },
        p, [](gpointer d) { delete static_cast<Pending*>(d); });
  };
  auto prev_opened = app.hooks.user_gateway_opened;
  app.hooks.user_gateway_opened = [st, prev_opened](const std::string& user_id) {
    if (prev_opened) prev_opened(user_id);
    // A reconnect within the grace cancels the pending leave.
    auto it = st->grace_timers.find(user_id);
    if (it == st->grace_timers.end()) return;
    g_source_remove(it->second);
    st->grace_timers.erase(it);
  };
  // Membership and room changes end voice presence that lost its footing: a member who leaves
  // or is removed from the server leaves its voice; a deleted room takes its tokens along.
  auto prev_broadcast = app.hooks.broadcast;
  app.hooks.broadcast = [st, prev_broadcast](const std::string& topic, const std::string& event, const json& payload) {
    if (prev_broadcast) prev_broadcast(topic, event, payload);
    try {
      // The payload must carry string user_id and server_id. Only a member whose current voice is
      // on that server is removed.
      if (event == "server_member_left" && payload.contains("user_id") && payload["user_id"].is_string() &&
          payload.contains("server_id") && payload["server_id"].is_string()) {
        const std::string user = payload["user_id"], server_id = payload["server_id"];
        if (auto cur = current_room(*st->app, user); cur && cur->server_id == server_id)
          leave_voice(*st, user, std::nullopt, wire::CloseReason::removed);
      } else if (event == "server_room_deleted") {
        end_orphan_sessions(*st, wire::CloseReason::room_deleted);
      }
    } catch (const std::exception& e) {
      juv::log::error("juv_backend::voice", "Voice update after a server change failed", {{"err", e.what()}});
    }
  };
  // Deleting a whole server removes its rooms' voice rows along with it.
  auto prev_deleted = app.hooks.server_deleted;
  app.hooks.server_deleted = [st, prev_deleted](const std::string& server_id) {
    if (prev_deleted) prev_deleted(server_id);
    try {
      end_orphan_sessions(*st, wire::CloseReason::server_deleted);
    } catch (const std::exception& e) {
      juv::log::error("juv_backend::voice", "Voice update after a server deletion failed", {{"err", e.what()}});
    }
  };
}

void voice_token(Req& r) {
  State& st = state_of(r.app);
  App& app = r.app;
  const std::string& room_id = r.param("rid");
  const Access a = check_access(app, r.msg, room_id);
  // Access failures are reported before the configuration error.
  if (!st.options.livekit_enabled()) throw HttpError{503, "LiveKit is not configured on this server"};
  // The participant's platform becomes livekit. A full room stops the request before any session
  // changes.
  if (!enter_voice(st, a.user.id, room_id, a.server_id, "livekit")) throw HttpError{403, "This voice room is full"};
  // Any session on this process's server ends as replaced, since the call now runs elsewhere.
  end_native_session(st, a.user.id, wire::CloseReason::replaced);
  // On LiveKit now: no voice server of ours carries this user's call.
  Stmt(app.db,
       "UPDATE voice_participants SET voice_server_id = '', voice_session_id = '', rejoin_by_ms = 0 WHERE user_id = ?1")
      .bind(1, a.user.id)
      .run();
  std::string name = display_name_of(app, a.user.id);
  // Falls back to the user id when there is no display name.
  if (name.empty()) name = a.user.id;
  const std::string token = livekit_participant_token(st.options.livekit_api_key, st.options.livekit_api_secret,
                                                      a.user.id, name, room_id, unix_now());
  reply_json(r.msg, 200,
             json{{"voiceUrl", st.options.livekit_url}, {"participantToken", token}, {"room", room_info(app, room_id, a.server_id)}});
}

void voice_join(Req& r) {
  State& st = state_of(r.app);
  App& app = r.app;
  const std::string& room_id = r.param("rid");
  const Access a = check_access(app, r.msg, room_id);
  const json body = parse_json_body(r.msg);
  std::string platform = "desktop";
  if (body.contains("platform")) {
    const json& p = body["platform"];
    // platform must be a non-empty string of at most 32 bytes. When absent, it stays desktop.
    if (!p.is_string() || p.get<std::string>().empty() || p.get<std::string>().size() > 32)
      throw HttpError{400, "platform must be a string"};
    platform = p.get<std::string>();
  }
  // A room already hosted on a live server apart goes there. Otherwise this process's server must
  // be running.
  const std::optional<VoiceServerRow> apart = voice_host_for_room(app.db, room_id, st.timing.lost_after_ms);
  // 503 only when neither exists.
  if (!apart && !st.server) throw HttpError{503, "The voice server is not running"};
  if (!enter_voice(st, a.user.id, room_id, a.server_id, platform)) throw HttpError{403, "This voice room is full"};
  // A fresh token on every join; the previous one stops working at once.
  end_native_session(st, a.user.id, wire::CloseReason::replaced);
  VoiceServer::Token raw;
  json reply;
  std::string pending_session;
  if (apart) {
    // On a voice server apart: the store carries the session's nonce, the token is derived
    // from it with the voice secret on both sides.
    const std::string nonce = new_voice_nonce();
    // Only the nonce goes into the store. Both sides derive the token from it with the shared key.
    raw = voice_token_of(st.key, nonce);
    const std::string session_id =
        voice_session_create(app.db, apart->id, a.user.id, room_id, nonce, now_ms() + st.options.token_lifetime_ms);
    Stmt s(app.db,
           "UPDATE voice_participants SET voice_server_id = ?2, voice_session_id = ?3, rejoin_by_ms = 0 "
           "WHERE user_id = ?1");
    s.bind(1, a.user.id).bind(2, apart->id).bind(3, session_id).run();
    reply = json{{"sfuHost", apart->host}, {"sfuPort", apart->port}, {"voiceServerId", apart->id}};
    pending_session = session_id;
  } else {
    // A local session gets a random token, registered directly with the server. The store gets no
    // nonce.
    randombytes_buf(raw.data(), raw.size());
    // The handle lets on_ended tell a replaced session from the current one.
    st.native_sessions[a.user.id] = st.server->add_session(raw, a.user.id, room_id, st.options.token_lifetime_ms);
    Stmt s(app.db,
           "UPDATE voice_participants SET voice_server_id = '', voice_session_id = '', rejoin_by_ms = 0 "
           "WHERE user_id = ?1");
    s.bind(1, a.user.id).run();
    reply = json{{"sfuHost", st.options.sfu_host}, {"sfuPort", st.server->port()}};
  }
  // Two hex digits per byte plus the terminator.
  char hex[wire::TOKEN_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw.data(), raw.size());
  // The raw token and the hex buffer are wiped once they are copied into the reply.
  sodium_memzero(raw.data(), raw.size());
  reply["sessionToken"] = std::string(hex);
  sodium_memzero(hex, sizeof hex);
  reply["room"] = room_info(app, room_id, a.server_id);
  // Local sessions are answered at once. Sessions apart wait in reply_when_taken.
  if (pending_session.empty()) return reply_json(r.msg, 200, reply);
  reply_when_taken(st, r.msg, pending_session, std::move(reply));
}

void voice_leave(Req& r) {
  const AuthUser user = require_bearer(r.app, r.msg);
  // Leaves only if the user's voice is in this room. The request is answered with no content
  // either way.
  leave_voice(state_of(r.app), user.id, r.param("rid"));
  reply_no_content(r.msg);
}

}  // namespace juvb
