// Request plumbing: CORS and preflights for every request, 413 before a large body is read,
// one log line per request; the route table and the gateway on the server; the expiry of room
// messages.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>

#include <chrono>
#include <cstring>

#include "api.hpp"
#include "common/log/log.hpp"
#include "connections.hpp"
#include "event_log.hpp"
#include "router.hpp"

namespace juvb {

namespace {

bool allowed_origin(const char* origin) {
  if (!origin) return false;
  std::string o(origin);
  if (o == "app://localhost") return true;
  for (const char* prefix : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    const size_t n = std::strlen(prefix);
    if (o.compare(0, n, prefix) == 0 && (o.size() == n || o[n] == ':')) {
      for (size_t i = n + 1; i < o.size(); ++i)
        if (!g_ascii_isdigit(o[i])) return false;
      return true;
    }
  }
  return false;
}

void apply_cors(SoupServerMessage* msg) {
  SoupMessageHeaders* req = soup_server_message_get_request_headers(msg);
  SoupMessageHeaders* res = soup_server_message_get_response_headers(msg);
  const char* origin = soup_message_headers_get_one(req, "Origin");
  soup_message_headers_replace(res, "Vary", "Origin");
  if (!allowed_origin(origin)) return;
  soup_message_headers_replace(res, "Access-Control-Allow-Origin", origin);
  soup_message_headers_replace(res, "Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  soup_message_headers_replace(res, "Access-Control-Allow-Headers",
                               "apikey, authorization, content-type, x-client-info, x-supabase-api-version");
  soup_message_headers_replace(res, "Access-Control-Max-Age", "600");
}

struct Counted {
  goffset bytes = 0;
  long long limit = kMaxBodyBytes;
  bool refused = false;
};

// After a refusal the client may still be sending its body. Closing at once with unread
// bytes would reset the connection, and a reset can destroy the reply before the client reads
// it; so the write side is shut after the reply and what still arrives is read and dropped
// until the client closes, or for at most two seconds.
struct Lingering {
  GIOStream* io;
  GSocket* sock;
  gint64 until_us;
};

gboolean drain_lingering(GSocket* sock, GIOCondition, gpointer data) {
  auto* l = static_cast<Lingering*>(data);
  char buf[16384];
  for (;;) {
    GError* err = nullptr;
    const gssize n = g_socket_receive_with_blocking(sock, buf, sizeof buf, FALSE, nullptr, &err);
    if (n > 0) continue;
    const bool again = n < 0 && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
    g_clear_error(&err);
    if (again && g_get_monotonic_time() < l->until_us) return G_SOURCE_CONTINUE;
    break;
  }
  g_io_stream_close(l->io, nullptr, nullptr);
  g_object_unref(l->io);
  g_object_unref(l->sock);
  delete l;
  return G_SOURCE_REMOVE;
}

void close_after_reply(GIOStream* io, GSocket* sock) {
  if (!sock) {
    g_io_stream_close(io, nullptr, nullptr);
    g_object_unref(io);
    return;
  }
  g_socket_shutdown(sock, FALSE, TRUE, nullptr);
  auto* l = new Lingering{io, G_SOCKET(g_object_ref(sock)), g_get_monotonic_time() + 2 * G_USEC_PER_SEC};
  GSource* src = g_socket_create_source(sock, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
  g_source_set_ready_time(src, l->until_us);  // also wakes at the deadline
  g_source_set_callback(src, G_SOURCE_FUNC(drain_lingering), l, nullptr);
  g_source_attach(src, nullptr);
  g_source_unref(src);
}

gboolean reject_large_body(gpointer data) {
  auto* msg = static_cast<SoupServerMessage*>(data);
  const std::string method = soup_server_message_get_method(msg);
  GUri* uri = soup_server_message_get_uri(msg);
  const std::string path = uri ? g_uri_get_path(uri) : "?";
  SoupMessageHeaders* req = soup_server_message_get_request_headers(msg);
  const char* origin = soup_message_headers_get_one(req, "Origin");
  std::string cors;
  if (allowed_origin(origin)) cors = std::string("Access-Control-Allow-Origin: ") + origin + "\r\nVary: Origin\r\n";
  GSocket* sock = connection_socket(msg);
  if (sock) g_object_ref(sock);
  GIOStream* io = soup_server_message_steal_connection(msg);
  if (io) {
    const std::string body = R"({"message":"Request body too large"})";
    const std::string head = "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: application/json\r\n" + cors +
                             "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const std::string all = head + body;
    GOutputStream* out = g_io_stream_get_output_stream(io);
    g_output_stream_write_all(out, all.data(), all.size(), nullptr, nullptr, nullptr);
    close_after_reply(io, sock);
  }
  if (sock) g_object_unref(sock);
  juv::log::info("juv_backend::http", "Request refused", {{"method", method}, {"path", path}, {"status", 413}});
  g_object_unref(msg);
  return G_SOURCE_REMOVE;
}

void on_got_chunk(SoupServerMessage* msg, GBytes* chunk, gpointer data) {
  auto* c = static_cast<Counted*>(data);
  c->bytes += static_cast<goffset>(g_bytes_get_size(chunk));
  if (c->bytes > c->limit && !c->refused) {
    // A chunked body without a length that grows too large: stop reading it and answer 413,
    // as for a body whose length says so up front.
    c->refused = true;
    soup_server_message_pause(msg);
    g_idle_add(reject_large_body, g_object_ref(msg));
  }
}

void on_got_headers(SoupServerMessage* msg, gpointer) {
  // Clients that write the body after the headers in a second packet wait for our ACK of the
  // first (Nagle); acknowledge at once instead of after the delayed-ACK timer.
  if (GSocket* sock = connection_socket(msg))
    if (g_socket_get_family(sock) != G_SOCKET_FAMILY_UNIX) g_socket_set_option(sock, IPPROTO_TCP, TCP_QUICKACK, 1, nullptr);
  g_object_set_data_full(G_OBJECT(msg), "juv-start", new gint64(g_get_monotonic_time()),
                         [](gpointer p) { delete static_cast<gint64*>(p); });
  apply_cors(msg);
  SoupMessageHeaders* req = soup_server_message_get_request_headers(msg);
  if (std::strcmp(soup_server_message_get_method(msg), "OPTIONS") == 0) {
    reply_no_content(msg);
    return;
  }
  const goffset len = soup_message_headers_get_content_length(req);
  const long long limit =
      max_body_bytes(soup_server_message_get_method(msg), soup_message_headers_get_one(req, "Content-Type"));
  if (soup_message_headers_get_encoding(req) == SOUP_ENCODING_CONTENT_LENGTH && len > limit) {
    // The server would read the whole body before replying; instead stop reading, take the
    // connection over, answer 413 and close it.
    soup_server_message_pause(msg);
    g_idle_add(reject_large_body, g_object_ref(msg));
    return;
  }
  if (soup_message_headers_get_encoding(req) == SOUP_ENCODING_CHUNKED) {
    auto* c = new Counted();
    c->limit = limit;
    g_object_set_data_full(G_OBJECT(msg), "juv-counted", c, [](gpointer p) { delete static_cast<Counted*>(p); });
    g_signal_connect(msg, "got-chunk", G_CALLBACK(on_got_chunk), c);
  }
}

void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer) {
  clock_request_tick();
  // Replies are small and written in pieces; do not let them wait for the peer's ACKs.
  if (GSocket* sock = connection_socket(msg))
    if (g_socket_get_family(sock) != G_SOCKET_FAMILY_UNIX) g_socket_set_option(sock, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
  g_signal_connect(msg, "got-headers", G_CALLBACK(on_got_headers), nullptr);
}

void log_request(SoupServerMessage* msg, const char* outcome) {
  GUri* uri = soup_server_message_get_uri(msg);
  const gint64* start = static_cast<gint64*>(g_object_get_data(G_OBJECT(msg), "juv-start"));
  const double ms = start ? static_cast<double>(g_get_monotonic_time() - *start) / 1000.0 : 0.0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", ms);
  // The path only: the gateway's query carries the access token.
  juv::log::info("juv_backend::http", std::string("Request ") + outcome,
                 {{"method", soup_server_message_get_method(msg)},
                  {"path", uri ? g_uri_get_path(uri) : "?"},
                  {"status", soup_server_message_get_status(msg)},
                  {"ms", buf}});
}

void on_request_finished(SoupServer*, SoupServerMessage* msg, gpointer) { log_request(msg, "finished"); }
void on_request_aborted(SoupServer*, SoupServerMessage* msg, gpointer) { log_request(msg, "aborted"); }

gboolean expiry_tick(gpointer data) {
  App& app = *static_cast<App*>(data);
  try {
    const int n = expire_room_messages(app, now_ms());
    if (n > 0) juv::log::info("juv_backend::storage", "Expired room messages", {{"count", n}});
    event_log_prune(app, now_ms());
    // Files of images whose rows went with a deleted room or server.
    sweep_image_files(app, 60'000);
  } catch (const std::exception& e) {
    juv::log::error("juv_backend::storage", "Message expiry failed", {{"err", e.what()}});
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int expire_room_messages(App& app, long long now_unix_ms) {
  const std::string cutoff = iso_time_ms(now_unix_ms - kRoomMessageLifetimeMs);
  // Room images expire with their message.
  const auto files =
      image_files_of(app, "JOIN room_messages m ON m.id = i.room_message_id WHERE m.created_at < ?1", cutoff);
  Stmt s(app.db, "DELETE FROM room_messages WHERE created_at < ?1");
  s.bind(1, cutoff).run();
  const int n = db_changes(app.db);
  drop_unused_image_files(app, files);
  return n;
}

void core_install(App& app, SoupServer* server, const CoreOptions& options) {
  g_signal_connect(server, "request-started", G_CALLBACK(on_request_started), nullptr);
  g_signal_connect(server, "request-finished", G_CALLBACK(on_request_finished), nullptr);
  g_signal_connect(server, "request-aborted", G_CALLBACK(on_request_aborted), nullptr);
  gateway_install(app, server);
  routes_install(app, server, options);
  expiry_tick(&app);
  g_timeout_add_seconds(60, expiry_tick, &app);
}

void core_shutdown(App& app) { gateway_close_all(app); }

}  // namespace juvb
