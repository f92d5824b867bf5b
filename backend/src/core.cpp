// Request plumbing: CORS and preflights for every request, 413 before a large body is read,
// one log line per request, the REST router, /health, /beacon/disconnect, /media and the
// hourly-minded expiry of room messages.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>

#include <chrono>
#include <cstring>

#include "api.hpp"

namespace juvb {

namespace {

struct Installed {
  App* app;
  CoreOptions options;
};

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
};

void on_got_chunk(SoupServerMessage* msg, GBytes* chunk, gpointer data) {
  auto* c = static_cast<Counted*>(data);
  c->bytes += static_cast<goffset>(g_bytes_get_size(chunk));
  if (c->bytes > kMaxBodyBytes) {
    // A chunked body without a length that grows too large: drop the connection rather
    // than buffer it.
    if (GSocket* sock = soup_server_message_get_socket(msg)) g_socket_shutdown(sock, TRUE, TRUE, nullptr);
  }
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
  GIOStream* io = soup_server_message_steal_connection(msg);
  if (io) {
    const std::string body = R"({"message":"Request body too large"})";
    const std::string head = "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: application/json\r\n" + cors +
                             "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const std::string all = head + body;
    GOutputStream* out = g_io_stream_get_output_stream(io);
    g_output_stream_write_all(out, all.data(), all.size(), nullptr, nullptr, nullptr);
    g_io_stream_close(io, nullptr, nullptr);
    g_object_unref(io);
  }
  log_line("INFO", "Request refused method=" + method + " path=" + path + " status=413");
  g_object_unref(msg);
  return G_SOURCE_REMOVE;
}

void on_got_headers(SoupServerMessage* msg, gpointer) {
  // Clients that write the body after the headers in a second packet wait for our ACK of the
  // first (Nagle); acknowledge at once instead of after the delayed-ACK timer.
  if (GSocket* sock = soup_server_message_get_socket(msg))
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
  if (soup_message_headers_get_encoding(req) == SOUP_ENCODING_CONTENT_LENGTH && len > kMaxBodyBytes) {
    // The server would read the whole body before replying; instead stop reading, take the
    // connection over, answer 413 and close it.
    soup_server_message_pause(msg);
    g_idle_add(reject_large_body, g_object_ref(msg));
    return;
  }
  if (soup_message_headers_get_encoding(req) == SOUP_ENCODING_CHUNKED) {
    auto* c = new Counted();
    g_object_set_data_full(G_OBJECT(msg), "juv-counted", c, [](gpointer p) { delete static_cast<Counted*>(p); });
    g_signal_connect(msg, "got-chunk", G_CALLBACK(on_got_chunk), c);
  }
}

void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer) {
  clock_request_tick();
  // Replies are small and written in pieces; do not let them wait for the peer's ACKs.
  if (GSocket* sock = soup_server_message_get_socket(msg))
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
  log_line("INFO", std::string("Request ") + outcome + " method=" + soup_server_message_get_method(msg) +
                       " path=" + (uri ? g_uri_get_path(uri) : "?") +
                       " status=" + std::to_string(soup_server_message_get_status(msg)) + " ms=" + buf);
}

void on_request_finished(SoupServer*, SoupServerMessage* msg, gpointer) { log_request(msg, "finished"); }
void on_request_aborted(SoupServer*, SoupServerMessage* msg, gpointer) { log_request(msg, "aborted"); }

// Splits "/a/b%2Fc" into decoded segments; nullopt for an undecodable segment.
std::optional<std::vector<std::string>> split_path(const char* path) {
  std::vector<std::string> out;
  const std::string p = path ? path : "";
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      // An empty segment ("//") names nothing.
      if (i + 1 < p.size() && p[i + 1] == '/') return std::nullopt;
      ++i;
      continue;
    }
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    const std::string raw = p.substr(i, j - i);
    char* dec = g_uri_unescape_string(raw.c_str(), nullptr);
    if (!dec) return std::nullopt;
    std::string d(dec);
    g_free(dec);
    if (!g_utf8_validate(d.data(), static_cast<gssize>(d.size()), nullptr)) return std::nullopt;
    out.push_back(std::move(d));
    i = j;
  }
  return out;
}

void serve_media(App& app, SoupServerMessage* msg, const std::string& id) {
  Stmt s(app.db, "SELECT content_type, data FROM media WHERE id = ?1");
  s.bind(1, id);
  if (!s.step()) return reply_error(msg, 404, "Not found");
  const std::string type = s.text(0), data = s.blob(1);
  SoupMessageHeaders* res = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(res, "Cache-Control", "public, max-age=31536000, immutable");
  soup_message_headers_replace(res, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(res, "Cross-Origin-Resource-Policy", "cross-origin");
  soup_server_message_set_status(msg, 200, nullptr);
  soup_server_message_set_response(msg, type.c_str(), SOUP_MEMORY_COPY, data.data(), data.size());
}

void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer data) {
  auto* inst = static_cast<Installed*>(data);
  App& app = *inst->app;
  if (soup_server_message_get_status(msg) != 0 && soup_server_message_get_status(msg) != 200) return;
  const std::string method = soup_server_message_get_method(msg);
  auto seg = split_path(path);
  if (!seg) return reply_error(msg, 404, "Not found");
  try {
    if (seg->size() == 1 && (*seg)[0] == "health" && (method == "GET" || method == "HEAD"))
      return reply_json(msg, 200, {{"status", "ok"}});
    if (seg->size() == 2 && (*seg)[0] == "beacon" && (*seg)[1] == "disconnect") {
      if (method != "POST") return reply_error(msg, 405, "Method not allowed");
      return reply_no_content(msg);
    }
    // The desktop client's default update endpoint: this backend publishes no releases.
    if (seg->size() == 2 && (*seg)[0] == "updates" && (*seg)[1] == "latest.json" && method == "GET")
      return reply_no_content(msg);
    if (seg->size() == 2 && (*seg)[0] == "media" && (method == "GET" || method == "HEAD"))
      return serve_media(app, msg, (*seg)[1]);

    static const char* const groups[] = {"users", "friends", "dms", "servers"};
    bool known = false;
    for (const char* g : groups) known = known || (!seg->empty() && (*seg)[0] == g);
    if (!known) return reply_error(msg, 404, "Not found");

    std::string why;
    auto user = authenticate(app, msg, &why);
    if (!user) return reply_error(msg, 401, why);
    Req r{app, inst->options, msg, method, std::move(*seg), std::move(*user)};
    r.query = query;
    if (method == "POST" || method == "PATCH" || method == "PUT") {
      auto body = read_json_body(msg);
      if (!body) return;  // replied
      r.body = std::move(*body);
    }
    const std::string& g = r.seg[0];
    bool matched = g == "users" ? route_users(r) : g == "friends" ? route_friends(r) : g == "dms" ? route_dms(r)
                                                                                                : route_servers(r);
    if (!matched) reply_error(msg, 404, "Not found");
  } catch (const HttpError& e) {
    reply_error(msg, e.status, e.message);
  } catch (const std::exception& e) {
    log_line("ERROR", std::string("Request failed err=") + e.what());
    reply_error(msg, 500, "Internal server error");
  }
}

gboolean expiry_tick(gpointer data) {
  App& app = *static_cast<App*>(data);
  try {
    const int n = expire_room_messages(app, now_ms());
    if (n > 0) log_line("INFO", "Expired room messages count=" + std::to_string(n));
  } catch (const std::exception& e) {
    log_line("ERROR", std::string("Message expiry failed err=") + e.what());
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int expire_room_messages(App& app, long long now_unix_ms) {
  Stmt s(app.db, "DELETE FROM room_messages WHERE created_at < ?1");
  s.bind(1, iso_time_ms(now_unix_ms - kRoomMessageLifetimeMs)).run();
  return db_changes(app.db);
}

void core_install(App& app, SoupServer* server, const CoreOptions& options) {
  auto* inst = new Installed{&app, options};
  g_signal_connect(server, "request-started", G_CALLBACK(on_request_started), nullptr);
  g_signal_connect(server, "request-finished", G_CALLBACK(on_request_finished), nullptr);
  g_signal_connect(server, "request-aborted", G_CALLBACK(on_request_aborted), nullptr);
  gateway_install(app, server);
  soup_server_add_handler(server, nullptr, handle, inst, [](gpointer p) { delete static_cast<Installed*>(p); });
  expiry_tick(&app);
  g_timeout_add_seconds(60, expiry_tick, &app);
}

void core_shutdown(App& app) { gateway_close_all(app); }

}  // namespace juvb
