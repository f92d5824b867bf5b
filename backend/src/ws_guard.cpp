// WebSocket connection limits (see ws_guard.hpp).
//
// The guard sits in libsoup's frame handling as a WebSocket extension that is never announced
// to the client: libsoup hands every frame, control frames included, to its extensions before
// it appends the frame to the message being assembled, so a limit can stop the connection
// before the frame is kept. The extension changes no bits and no payload. No other extension
// is ever accepted (compressed frames would be inflated past every limit).
#include "ws_guard.hpp"

#include <malloc.h>

#include <algorithm>
#include <memory>
#include <string>

#include "common/log/log.hpp"
#include "connections.hpp"

namespace juvb {
struct Guard;
}

extern "C" {

typedef struct {
  SoupWebsocketExtension parent;
  juvb::Guard* guard;
} JuvWsLimit;

typedef struct {
  SoupWebsocketExtensionClass parent_class;
} JuvWsLimitClass;

static GBytes* juv_ws_limit_incoming(SoupWebsocketExtension* ext, guint8* header, GBytes* payload, GError** error);

G_DEFINE_TYPE(JuvWsLimit, juv_ws_limit, SOUP_TYPE_WEBSOCKET_EXTENSION)

static void juv_ws_limit_init(JuvWsLimit* self) { self->guard = nullptr; }

static void juv_ws_limit_class_init(JuvWsLimitClass* klass) {
  auto* ext = SOUP_WEBSOCKET_EXTENSION_CLASS(klass);
  ext->name = "x-juv-limit";
  ext->process_incoming_message = juv_ws_limit_incoming;
}

}  // extern "C"

namespace juvb {

namespace {
constexpr const char* kGuardKey = "juv-ws-guard";
// Releasing a queue this large is worth handing the memory back to the system.
constexpr size_t kTrimAfterBytes = 1024 * 1024;
}  // namespace

struct Guard {
  Limits limits;
  WsFrameLimiter limiter;
  SoupWebsocketConnection* conn;  // the guard lives in the connection's data: no reference
  GSocket* sock;                  // a reference
  size_t queued = 0;              // bytes sent since the socket last had room
  size_t most_queued = 0;
  guint grace_source = 0;
  bool draining = false;  // the sending side is shut; what arrives is still read

  Guard(const Limits& l, SoupWebsocketConnection* c, GSocket* s)
      : limits(l), limiter(l, g_get_monotonic_time()), conn(c), sock(s ? G_SOCKET(g_object_ref(s)) : nullptr) {}
  ~Guard() {
    if (grace_source) g_source_remove(grace_source);
    if (sock) g_object_unref(sock);
    if (most_queued > kTrimAfterBytes) malloc_trim(0);
  }
};

WsFrameLimiter::WsFrameLimiter(const Limits& limits, gint64 now_us)
    : limits_(limits), frame_tokens_(limits.ws_message_burst), byte_tokens_(limits.ws_byte_burst), last_us_(now_us) {}

WsFrameLimiter::Verdict WsFrameLimiter::frame(unsigned char header0, size_t payload_len, gint64 now_us) {
  const double dt = static_cast<double>(std::max<gint64>(0, now_us - last_us_)) / 1e6;
  last_us_ = std::max(last_us_, now_us);
  frame_tokens_ = std::min(limits_.ws_message_burst, frame_tokens_ + dt * limits_.ws_messages_per_second);
  byte_tokens_ = std::min(limits_.ws_byte_burst, byte_tokens_ + dt * limits_.ws_bytes_per_second);
  const unsigned opcode = header0 & 0x0f;
  const bool fin = (header0 & 0x80) != 0;
  if (opcode < 0x8) {  // data: text, binary or a continuation
    if (payload_len > limits_.ws_max_message_bytes - std::min(message_bytes_, limits_.ws_max_message_bytes))
      return Verdict::too_large;
    message_bytes_ = fin ? 0 : message_bytes_ + payload_len;
  }
  frame_tokens_ -= 1;
  byte_tokens_ -= static_cast<double>(payload_len);
  if (frame_tokens_ < 0 || byte_tokens_ < 0) return Verdict::rate_limited;
  return Verdict::pass;
}

namespace {

Guard* guard_of(SoupWebsocketConnection* conn) {
  return static_cast<Guard*>(g_object_get_data(G_OBJECT(conn), kGuardKey));
}

// How long a connection whose close did not get through may still send before it is cut.
constexpr guint kCloseDrainMs = 2000;

gboolean cut_after_grace(gpointer data) {
  auto* g = static_cast<Guard*>(data);
  g->grace_source = 0;
  if (soup_websocket_connection_get_state(g->conn) == SOUP_WEBSOCKET_STATE_CLOSED || !g->sock) return G_SOURCE_REMOVE;
  if (!g->draining) {
    // The close did not get through in time. First only the sending side is shut: what was
    // written, the close frame included, still reaches the client, then the end of the stream,
    // and what the client still sends is read. Closing with frames unread or still arriving
    // would reset the connection, and a client whose write fails on the reset never reads the
    // close frame waiting for it. A client that does not read at all makes libsoup's next write
    // fail, which ends the connection and frees what it still queued.
    g->draining = true;
    g_socket_shutdown(g->sock, FALSE, TRUE, nullptr);
    g->grace_source = g_timeout_add(kCloseDrainMs, cut_after_grace, g);
    return G_SOURCE_REMOVE;
  }
  // Still open after that: shutting the reading side too ends libsoup's reading, which closes
  // the connection.
  g_socket_shutdown(g->sock, TRUE, TRUE, nullptr);
  return G_SOURCE_REMOVE;
}

void start_grace(Guard* g) {
  if (g->grace_source) return;
  g->grace_source = g_timeout_add(static_cast<guint>(g->limits.ws_close_grace_ms), cut_after_grace, g);
}

// Counts what libsoup may have to keep for a client: the bytes sent since its socket was last
// seen with room (a socket with room means the client is reading, and libsoup writes as soon
// as it can). The socket is looked at only every kLookEvery bytes, not at every message.
constexpr size_t kLookEvery = 64 * 1024;

bool account_send(SoupWebsocketConnection* conn, size_t len) {
  Guard* g = guard_of(conn);
  if (!g) return true;
  const size_t before = g->queued;
  g->queued += len;
  if (before / kLookEvery == g->queued / kLookEvery && g->queued <= g->limits.ws_max_queued_bytes) return true;
  if (!g->sock || (g_socket_condition_check(g->sock, G_IO_OUT) & G_IO_OUT)) g->queued = len;
  g->most_queued = std::max(g->most_queued, g->queued);
  if (g->queued <= g->limits.ws_max_queued_bytes) return true;
  juv::log::warn("juv_backend::ws", "Closing a connection that does not read", {{"queued", g->queued}});
  ws_close(conn, kCloseSlowConsumer, kCloseSlowConsumerReason);
  return false;
}

struct Pending {
  Limits limits;
  std::function<void(SoupWebsocketConnection*)> on_open;
};

void complete_upgrade(SoupServerMessage* msg, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  g_object_ref(msg);
  GSocket* sock = connection_socket(msg);
  if (sock) g_object_ref(sock);
  GUri* uri = g_uri_ref(soup_server_message_get_uri(msg));
  const char* origin = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Origin");
  std::string origin_copy = origin ? origin : "";
  GIOStream* stream = soup_server_message_steal_connection(msg);
  if (stream) {
    auto* ext = static_cast<JuvWsLimit*>(g_object_new(juv_ws_limit_get_type(), nullptr));
    GList* extensions = g_list_append(nullptr, ext);  // owned by the connection from here on
    SoupWebsocketConnection* conn = soup_websocket_connection_new(
        stream, uri, SOUP_WEBSOCKET_CONNECTION_SERVER, origin ? origin_copy.c_str() : nullptr, nullptr, extensions);
    g_object_unref(stream);
    auto* guard = new Guard(p->limits, conn, sock);
    ext->guard = guard;
    g_object_set_data_full(G_OBJECT(conn), kGuardKey, guard, [](gpointer g) { delete static_cast<Guard*>(g); });
    // A single frame over the limit is refused from its header, before it is read.
    soup_websocket_connection_set_max_incoming_payload_size(conn, p->limits.ws_max_message_bytes);
    soup_websocket_connection_set_keepalive_interval(conn, 0);
    p->on_open(conn);
    g_object_unref(conn);
  }
  g_uri_unref(uri);
  if (sock) g_object_unref(sock);
  g_object_unref(msg);
}

}  // namespace

bool ws_accept(SoupServerMessage* msg, const Limits& limits, std::function<void(SoupWebsocketConnection*)> on_open) {
  if (!soup_websocket_server_process_handshake(msg, nullptr, nullptr, nullptr, nullptr)) return false;
  g_signal_connect_data(msg, "wrote-informational", G_CALLBACK(complete_upgrade),
                        new Pending{limits, std::move(on_open)},
                        [](gpointer p, GClosure*) { delete static_cast<Pending*>(p); }, GConnectFlags(0));
  return true;
}

void ws_send_text(SoupWebsocketConnection* conn, std::string_view text) {
  if (soup_websocket_connection_get_state(conn) != SOUP_WEBSOCKET_STATE_OPEN) return;
  if (!account_send(conn, text.size())) return;
  // libsoup sends text up to its first NUL; JSON text never holds one.
  const std::string copy(text);
  soup_websocket_connection_send_text(conn, copy.c_str());
}

void ws_send_binary(SoupWebsocketConnection* conn, std::string_view bytes) {
  if (soup_websocket_connection_get_state(conn) != SOUP_WEBSOCKET_STATE_OPEN) return;
  if (!account_send(conn, bytes.size())) return;
  soup_websocket_connection_send_binary(conn, bytes.data(), bytes.size());
}

void ws_close(SoupWebsocketConnection* conn, unsigned short code, std::string_view reason) {
  if (soup_websocket_connection_get_state(conn) == SOUP_WEBSOCKET_STATE_OPEN) {
    const std::string r(reason);
    soup_websocket_connection_close(conn, code, r.c_str());
  }
  if (Guard* g = guard_of(conn)) start_grace(g);
}

}  // namespace juvb

extern "C" {

static GBytes* juv_ws_limit_incoming(SoupWebsocketExtension* ext, guint8* header, GBytes* payload, GError** error) {
  juvb::Guard* g = reinterpret_cast<JuvWsLimit*>(ext)->guard;
  if (!g || soup_websocket_connection_get_state(g->conn) != SOUP_WEBSOCKET_STATE_OPEN) return payload;
  const auto verdict = g->limiter.frame(header[0], g_bytes_get_size(payload), g_get_monotonic_time());
  if (verdict == juvb::WsFrameLimiter::Verdict::pass) return payload;
  const bool large = verdict == juvb::WsFrameLimiter::Verdict::too_large;
  const unsigned short code = large ? juvb::kCloseTooLarge : juvb::kCloseRateLimited;
  const std::string reason(large ? juvb::kCloseTooLargeReason : juvb::kCloseRateLimitedReason);
  juv::log::warn("juv_backend::ws", large ? "Closing a connection: message too large"
                                          : "Closing a connection: rate limit exceeded", {});
  juvb::ws_close(g->conn, code, reason);
  // Stops libsoup's handling of this frame and of anything after it.
  g_bytes_unref(payload);
  g_set_error_literal(error, SOUP_WEBSOCKET_ERROR, code, reason.c_str());
  return nullptr;
}

}  // extern "C"
