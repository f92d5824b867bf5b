// The listening socket and the upkeep of HTTP connections (see connections.hpp).
//
// Each connection is known by its socket. What libsoup tells about a connection:
//   request-started  the connection's next request began: at accept for the first one, at the
//                    first byte for later ones (a request that has not started is invisible);
//   got-body         the request was read whole;
//   request-finished / request-aborted  the reply went out (the connection may stay open);
//   disconnected     (on every message of the connection) libsoup let the connection go.
// Connections are accepted here, as many as are waiting at each wake-up (libsoup's own
// listener takes one per turn of the main loop, and every turn polls every open socket: a
// thousand clients arriving together took seconds), and handed to libsoup as streams. Such
// connections have no socket in libsoup's eyes, so each is known here by its peer's address.
// Between two requests the socket is watched at a higher priority than libsoup's own reader,
// so the client's close is seen here first and the connection can still be taken over: once
// libsoup has read the end of the stream for a request that never started, nothing can close
// it any more.
#include "connections.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/log/log.hpp"

namespace juvb {

namespace {

constexpr const char* kSocketKey = "juv-conn-socket";

struct Upkeep;

struct Tracked {
  Upkeep* up = nullptr;
  GSocket* sock = nullptr;          // a reference; also the key
  std::string peer;                 // the key of by_peer
  SoupServerMessage* msg = nullptr;  // a reference: the current or the last message
  enum class Phase { reading, handling, idle } phase = Phase::reading;
  gint64 deadline_us = 0;  // 0: none
  GSource* watch = nullptr;
};

struct Upkeep {
  Limits limits;
  SoupServer* server = nullptr;
  GSocket* listener = nullptr;
  std::unordered_map<GSocket*, std::unique_ptr<Tracked>> conns;
  std::unordered_map<std::string, GSocket*> by_peer;  // "address:port" of the client
  HttpConnectionCounts counts;
  guint sweep_source = 0;
};

std::string peer_key(GSocketAddress* address) {
  if (!address || !G_IS_INET_SOCKET_ADDRESS(address)) return {};
  auto* inet = G_INET_SOCKET_ADDRESS(address);
  gchar* host = g_inet_address_to_string(g_inet_socket_address_get_address(inet));
  std::string key = std::string(host) + ":" + std::to_string(g_inet_socket_address_get_port(inet));
  g_free(host);
  return key;
}

std::map<SoupServer*, Upkeep*>& upkeeps() {
  static std::map<SoupServer*, Upkeep*> m;
  return m;
}

void stop_watch(Tracked& t) {
  if (!t.watch) return;
  g_source_destroy(t.watch);
  g_source_unref(t.watch);
  t.watch = nullptr;
}

void forget(Upkeep* up, GSocket* key) {
  auto it = up->conns.find(key);
  if (it == up->conns.end()) return;
  std::unique_ptr<Tracked> t = std::move(it->second);
  up->conns.erase(it);
  up->by_peer.erase(t->peer);
  stop_watch(*t);
  if (t->msg) g_object_unref(t->msg);
  // The descriptor goes with the last reference, once libsoup let go of the stream too.
  g_object_unref(t->sock);
}

// Takes the connection over from libsoup and closes it. libsoup reports it disconnected on
// the way (which forgets it here) and drops it from the server's clients.
void close_connection(Upkeep* up, Tracked* t) {
  GSocket* key = t->sock;
  SoupServerMessage* msg = t->msg ? SOUP_SERVER_MESSAGE(g_object_ref(t->msg)) : nullptr;
  GSocket* sock = G_SOCKET(g_object_ref(key));
  stop_watch(*t);
  if (GIOStream* io = msg ? soup_server_message_steal_connection(msg) : nullptr) {
    g_io_stream_close(io, nullptr, nullptr);
    g_object_unref(io);
  }
  g_socket_close(sock, nullptr);
  forget(up, key);
  g_object_unref(sock);
  if (msg) g_object_unref(msg);
}

gboolean on_idle_socket(GSocket* sock, GIOCondition, gpointer data) {
  auto* t = static_cast<Tracked*>(data);
  char byte;
  const ssize_t n = recv(g_socket_get_fd(sock), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) {
    // The next request is arriving: libsoup reads it (request-started follows).
    GSource* s = t->watch;
    t->watch = nullptr;
    g_source_unref(s);
    return G_SOURCE_REMOVE;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return G_SOURCE_CONTINUE;
  // The client closed its side (or the socket failed) between two requests.
  Upkeep* up = t->up;
  up->counts.closed_by_peer++;
  close_connection(up, t);
  return G_SOURCE_REMOVE;
}

void start_watch(Tracked& t) {
  stop_watch(t);
  t.watch = g_socket_create_source(t.sock, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
  g_source_set_priority(t.watch, G_PRIORITY_HIGH);
  g_source_set_callback(t.watch, G_SOURCE_FUNC(on_idle_socket), &t, nullptr);
  g_source_attach(t.watch, nullptr);
}

Tracked* tracked_of(Upkeep* up, SoupServerMessage* msg) {
  auto* key = static_cast<GSocket*>(g_object_get_data(G_OBJECT(msg), kSocketKey));
  if (!key) return nullptr;
  auto it = up->conns.find(key);
  return it == up->conns.end() || it->second->msg != msg ? nullptr : it->second.get();
}

void on_got_body(SoupServerMessage* msg, gpointer data) {
  if (Tracked* t = tracked_of(static_cast<Upkeep*>(data), msg)) {
    t->phase = Tracked::Phase::handling;
    t->deadline_us = 0;
  }
}

void on_disconnected(SoupServerMessage* msg, gpointer data) {
  auto* up = static_cast<Upkeep*>(data);
  if (auto* key = static_cast<GSocket*>(g_object_get_data(G_OBJECT(msg), kSocketKey))) {
    auto it = up->conns.find(key);
    if (it != up->conns.end() && it->second->msg == msg) forget(up, key);
  }
}

void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer data) {
  auto* up = static_cast<Upkeep*>(data);
  auto peer = up->by_peer.find(peer_key(soup_server_message_get_remote_address(msg)));
  if (peer == up->by_peer.end()) return;
  GSocket* sock = peer->second;
  Tracked& t = *up->conns.at(sock);
  stop_watch(t);
  if (t.msg) g_object_unref(t.msg);
  t.msg = SOUP_SERVER_MESSAGE(g_object_ref(msg));
  t.phase = Tracked::Phase::reading;
  t.deadline_us = g_get_monotonic_time() + up->limits.http_request_timeout_ms * 1000;
  g_object_set_data(G_OBJECT(msg), kSocketKey, sock);
  g_signal_connect(msg, "got-body", G_CALLBACK(on_got_body), up);
  g_signal_connect(msg, "disconnected", G_CALLBACK(on_disconnected), up);
}

void on_request_done(SoupServer*, SoupServerMessage* msg, gpointer data) {
  auto* up = static_cast<Upkeep*>(data);
  Tracked* t = tracked_of(up, msg);
  if (!t) return;
  if (g_socket_is_closed(t->sock)) {
    forget(up, t->sock);
    return;
  }
  // Kept alive, or about to be disconnected by libsoup (which forgets it here).
  t->phase = Tracked::Phase::idle;
  t->deadline_us = g_get_monotonic_time() + up->limits.http_idle_timeout_ms * 1000;
  start_watch(*t);
}

gboolean sweep(gpointer data) {
  auto* up = static_cast<Upkeep*>(data);
  const gint64 now = g_get_monotonic_time();
  std::vector<GSocket*> due;
  for (auto& [key, t] : up->conns)
    if (t->deadline_us && now >= t->deadline_us) due.push_back(key);
  for (GSocket* key : due) {
    auto it = up->conns.find(key);
    if (it == up->conns.end()) continue;
    Tracked* t = it->second.get();
    const bool idle = t->phase == Tracked::Phase::idle;
    (idle ? up->counts.closed_idle : up->counts.closed_timed_out)++;
    if (!idle)
      juv::log::info("juv_backend::http", "Request timed out",
                     {{"ms", static_cast<long long>(up->limits.http_request_timeout_ms)}});
    close_connection(up, t);
  }
  return G_SOURCE_CONTINUE;
}

GSocket* listening_socket(GSocketAddress* address, int backlog, GError** error) {
  const GSocketFamily family = g_socket_address_get_family(address);
  GSocket* sock = g_socket_new(family, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, error);
  if (!sock) return nullptr;
  if (family == G_SOCKET_FAMILY_IPV6) g_socket_set_option(sock, IPPROTO_IPV6, IPV6_V6ONLY, TRUE, nullptr);
  // The kernel caps the backlog at net.core.somaxconn.
  g_socket_set_listen_backlog(sock, backlog);
  if (!g_socket_bind(sock, address, TRUE, error) || !g_socket_listen(sock, error)) {
    g_object_unref(sock);
    return nullptr;
  }
  return sock;
}

// Accepts every waiting connection and hands each to libsoup.
gboolean on_listener_ready(GSocket* listener, GIOCondition, gpointer data) {
  auto* up = static_cast<Upkeep*>(data);
  for (int i = 0; i < 1024; ++i) {
    GError* err = nullptr;
    GSocket* sock = g_socket_accept(listener, nullptr, &err);
    if (!sock) {
      if (!g_error_matches(err, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK))
        juv::log::warn("juv_backend::http", "Accept failed", {{"err", err->message}});
      g_error_free(err);
      break;
    }
    g_socket_set_option(sock, IPPROTO_TCP, TCP_NODELAY, TRUE, nullptr);
    GSocketAddress* local = g_socket_get_local_address(sock, nullptr);
    GSocketAddress* remote = g_socket_get_remote_address(sock, nullptr);
    const std::string peer = peer_key(remote);
    if (!local || !remote || peer.empty()) {
      g_clear_object(&local);
      g_clear_object(&remote);
      g_object_unref(sock);
      continue;
    }
    auto t = std::make_unique<Tracked>();
    t->up = up;
    t->sock = sock;  // the accept's reference
    t->peer = peer;
    up->by_peer[peer] = sock;
    up->conns[sock] = std::move(t);
    GSocketConnection* stream = g_socket_connection_factory_create_connection(sock);
    // libsoup starts the first request at once (request-started, which finds it above).
    soup_server_accept_iostream(up->server, G_IO_STREAM(stream), local, remote, nullptr);
    g_object_unref(stream);
    g_object_unref(local);
    g_object_unref(remote);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

bool serve_http(SoupServer* server, GSocketAddress* address, const Limits& limits, GError** error) {
  GSocket* sock = listening_socket(address, limits.listen_backlog, error);
  if (!sock) return false;
  // libsoup is given the socket too (it keeps connections alive only while it has a listener,
  // and it reports the address), but the accepting is done here, ahead of it: its own accept
  // finds nothing, and with a non-blocking socket that ends its watch.
  g_socket_set_blocking(sock, FALSE);
  if (!soup_server_listen_socket(server, sock, SoupServerListenOptions(0), error)) {
    g_object_unref(sock);
    return false;
  }
  auto* up = new Upkeep();
  up->limits = limits;
  up->server = server;
  up->listener = sock;
  upkeeps()[server] = up;
  GSource* accept = g_socket_create_source(sock, G_IO_IN, nullptr);
  g_source_set_priority(accept, G_PRIORITY_HIGH);
  g_source_set_callback(accept, G_SOURCE_FUNC(on_listener_ready), up, nullptr);
  g_source_attach(accept, nullptr);
  g_source_unref(accept);
  g_signal_connect(server, "request-started", G_CALLBACK(on_request_started), up);
  g_signal_connect(server, "request-finished", G_CALLBACK(on_request_done), up);
  g_signal_connect(server, "request-aborted", G_CALLBACK(on_request_done), up);
  up->sweep_source = g_timeout_add(static_cast<guint>(limits.http_sweep_interval_ms), sweep, up);
  return true;
}

GSocket* connection_socket(SoupServerMessage* msg) {
  if (GSocket* own = soup_server_message_get_socket(msg)) return own;
  const std::string peer = peer_key(soup_server_message_get_remote_address(msg));
  for (auto& [_, up] : upkeeps())
    if (auto it = up->by_peer.find(peer); it != up->by_peer.end()) return it->second;
  return nullptr;
}

HttpConnectionCounts http_connection_counts(SoupServer* server) {
  auto it = upkeeps().find(server);
  if (it == upkeeps().end()) return {};
  HttpConnectionCounts c = it->second->counts;
  c.open = it->second->conns.size();
  return c;
}

}  // namespace juvb
