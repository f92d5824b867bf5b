// The listening socket and the upkeep of HTTP connections (see connections.hpp).
//
// Each connection is known by its socket. What libsoup tells about a connection:
//   request-started  the connection's next request began: at accept for the first one, at the
//                    first byte for later ones (a request that has not started is invisible);
//   got-body         the request was read whole;
//   request-finished / request-aborted  the reply went out (the connection may stay open);
//   disconnected     (on every message of the connection) libsoup let the connection go.
// Between two requests the socket is watched at a higher priority than libsoup's own reader,
// so the client's close is seen here first and the connection can still be taken over: once
// libsoup has read the end of the stream for a request that never started, nothing can close
// it any more.
#include "connections.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <map>
#include <memory>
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
  SoupServerMessage* msg = nullptr;  // a reference: the current or the last message
  enum class Phase { reading, handling, idle } phase = Phase::reading;
  gint64 deadline_us = 0;  // 0: none
  GSource* watch = nullptr;
};

struct Upkeep {
  Limits limits;
  std::unordered_map<GSocket*, std::unique_ptr<Tracked>> conns;
  HttpConnectionCounts counts;
  guint sweep_source = 0;
};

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
  stop_watch(*t);
  if (t->msg) g_object_unref(t->msg);
  g_object_unref(t->sock);
}

// Takes the connection over from libsoup and closes it. libsoup reports it disconnected on
// the way (which forgets it here) and drops it from the server's clients.
void close_connection(Upkeep* up, Tracked* t) {
  GSocket* key = t->sock;
  SoupServerMessage* msg = SOUP_SERVER_MESSAGE(g_object_ref(t->msg));
  GSocket* sock = G_SOCKET(g_object_ref(key));
  stop_watch(*t);
  GIOStream* io = soup_server_message_steal_connection(msg);
  if (io) {
    g_io_stream_close(io, nullptr, nullptr);
    g_object_unref(io);
  }
  g_socket_close(sock, nullptr);
  forget(up, key);
  g_object_unref(sock);
  g_object_unref(msg);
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
  GSocket* sock = soup_server_message_get_socket(msg);
  if (!sock) return;
  auto& slot = up->conns[sock];
  if (!slot) {
    slot = std::make_unique<Tracked>();
    slot->up = up;
    slot->sock = G_SOCKET(g_object_ref(sock));
  }
  Tracked& t = *slot;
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

}  // namespace

bool serve_http(SoupServer* server, GSocketAddress* address, const Limits& limits, GError** error) {
  GSocket* sock = listening_socket(address, limits.listen_backlog, error);
  if (!sock) return false;
  const bool ok = soup_server_listen_socket(server, sock, SoupServerListenOptions(0), error);
  g_object_unref(sock);
  if (!ok) return false;
  auto* up = new Upkeep();
  up->limits = limits;
  upkeeps()[server] = up;
  g_signal_connect(server, "request-started", G_CALLBACK(on_request_started), up);
  g_signal_connect(server, "request-finished", G_CALLBACK(on_request_done), up);
  g_signal_connect(server, "request-aborted", G_CALLBACK(on_request_done), up);
  up->sweep_source = g_timeout_add(static_cast<guint>(limits.http_sweep_interval_ms), sweep, up);
  return true;
}

HttpConnectionCounts http_connection_counts(SoupServer* server) {
  auto it = upkeeps().find(server);
  if (it == upkeeps().end()) return {};
  HttpConnectionCounts c = it->second->counts;
  c.open = it->second->conns.size();
  return c;
}

}  // namespace juvb
