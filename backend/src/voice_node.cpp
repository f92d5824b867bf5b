#include "voice_node.hpp"

#include <glib-unix.h>
#include <sodium.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include "common/log/log.hpp"
#include "db.hpp"
#include "voice_registry.hpp"
#include "voice_server.hpp"

namespace juvb {

namespace {

constexpr const char* kTarget = "juv_backend::voice_node";
namespace w = juv::wire;

struct Node {
  VoiceNodeOptions options;
  VoiceRegistryTiming timing;
  VoiceKey key{};
  Db* db = nullptr;
  std::unique_ptr<VoiceServer> server;
  VoiceServerRow row;
  std::map<std::string, std::uint64_t> sessions;  // store session id -> voice server handle
  std::map<std::uint64_t, std::string> by_handle;

  void forget(const std::string& id) {
    auto it = sessions.find(id);
    if (it == sessions.end()) return;
    by_handle.erase(it->second);
    sessions.erase(it);
  }

  // Takes up the sessions handed to this server, ends those the API nodes ended.
  void sync() {
    const long long now = now_ms();
    std::set<std::string> seen;
    for (const StoredVoiceSession& s : voice_sessions_of_server(db, row.id)) {
      seen.insert(s.id);
      auto known = sessions.find(s.id);
      if (s.ended_reason) {
        if (s.ended_by_server) continue;  // waits for an API node to take the participant out
        if (known != sessions.end()) server->end_session(known->second, static_cast<w::CloseReason>(*s.ended_reason));
        forget(s.id);
        voice_session_forget(db, s.id);
        continue;
      }
      if (known != sessions.end()) continue;
      if (s.expires_ms <= now) {
        voice_session_ended_by_server(db, s.id, w::CloseReason::expired);
        continue;
      }
      VoiceToken token = voice_token_of(key, s.nonce);
      const auto handle =
          server->add_session(token, s.user_id, s.room_id, static_cast<std::uint64_t>(s.expires_ms - now));
      sodium_memzero(token.data(), token.size());
      sessions[s.id] = handle;
      by_handle[handle] = s.id;
      // Queued commands are applied before any later datagram: its HELLO finds it now.
      voice_session_taken(db, s.id);
    }
    // A row that vanished (its room or server was deleted with it): the session ends.
    std::vector<std::string> gone;
    for (auto& [id, _] : sessions)
      if (!seen.count(id)) gone.push_back(id);
    for (auto& id : gone) {
      server->end_session(sessions[id], w::CloseReason::left);
      forget(id);
    }
  }

  void end_all(w::CloseReason reason) {
    for (auto& [_, handle] : sessions) server->end_session(handle, reason);
    sessions.clear();
    by_handle.clear();
  }
};

gboolean on_quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run_voice_node(const VoiceNodeOptions& options) {
  Node node;
  node.options = options;
  node.timing = voice_registry_timing_from_env();
  node.key = voice_key_from_secret(options.voice_secret);
  try {
    node.db = db_open(options.db);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "juv-backend: %s\n", e.what());
    return 1;
  }
  VoiceServerOptions vo;
  vo.bind_host = options.bind;
  vo.port = options.port;
  vo.idle_timeout_ms = static_cast<std::uint32_t>(options.idle_timeout_ms);
  vo.rate_pps = options.rate_pps;
  vo.rate_burst = options.rate_burst;
  std::string why;
  node.server = VoiceServer::start(vo, &why);
  if (!node.server) {
    std::fprintf(stderr, "juv-backend: the voice server cannot start: %s\n", why.c_str());
    db_close(node.db);
    return 1;
  }
  node.row = VoiceServerRow{new_id(), options.advertise.empty() ? options.bind : options.advertise,
                            node.server->port()};
  Node* n = &node;
  // Silence and token lifetime end sessions here: the store tells the API nodes, which take
  // the participant out of the room's voice.
  node.server->on_ended = [n](const VoiceSessionEnded& e) {
    auto it = n->by_handle.find(e.handle);
    if (it == n->by_handle.end()) return;
    const std::string id = it->second;
    n->forget(id);
    try {
      voice_session_ended_by_server(n->db, id, e.reason);
    } catch (const std::exception& ex) {
      juv::log::error(kTarget, "Recording an ended voice session failed", {{"err", ex.what()}});
    }
  };
  try {
    voice_server_register(node.db, node.row);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "juv-backend: cannot register the voice server: %s\n", e.what());
    return 1;
  }
  const std::string addr = node.row.host + ":" + std::to_string(node.row.port);
  std::printf("voice server listening on %s\n", addr.c_str());
  std::printf("voice server id: %s\n", node.row.id.c_str());
  std::fflush(stdout);
  juv::log::info(kTarget, "Voice server registered", {{"id", node.row.id}, {"addr", addr}});

  g_timeout_add(static_cast<guint>(options.poll_ms), [](gpointer d) -> gboolean {
    auto* n = static_cast<Node*>(d);
    try {
      n->sync();
    } catch (const std::exception& e) {
      juv::log::warn(kTarget, "Reading voice sessions failed", {{"err", e.what()}});
    }
    return G_SOURCE_CONTINUE;
  }, n);
  g_timeout_add(static_cast<guint>(node.timing.heartbeat_ms), [](gpointer d) -> gboolean {
    auto* n = static_cast<Node*>(d);
    try {
      if (!voice_server_heartbeat(n->db, n->row.id, static_cast<long long>(n->server->stats().sessions))) {
        // Declared lost (this process stalled past the limit): its participants were told to
        // join elsewhere. Close what is left and register anew.
        juv::log::warn(kTarget, "Voice server was declared lost; registering again", {{"id", n->row.id}});
        n->end_all(w::CloseReason::shutting_down);
        n->row.id = new_id();
        voice_server_register(n->db, n->row);
      }
    } catch (const std::exception& e) {
      juv::log::warn(kTarget, "Voice server heartbeat failed", {{"err", e.what()}});
    }
    return G_SOURCE_CONTINUE;
  }, n);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGINT, on_quit, loop);
  g_unix_signal_add(SIGTERM, on_quit, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);

  // Marked stopping before the clients hear CLOSE: a client that joins again at once is not
  // handed this server.
  const VoiceServerStats stats = node.server->stats();
  juv::log::info(kTarget, "Voice server stopping",
                 {{"id", node.row.id},
                  {"received", static_cast<long long>(stats.received)},
                  {"forwarded", static_cast<long long>(stats.forwarded)},
                  {"dropped", static_cast<long long>(stats.dropped())}});
  try {
    voice_server_stopping(node.db, node.row.id);
  } catch (const std::exception& e) {
    juv::log::warn(kTarget, "Marking the voice server stopping failed", {{"err", e.what()}});
  }
  node.server.reset();
  db_close(node.db);
  return 0;
}

}  // namespace juvb
