#pragma once
// Every limit the backend puts on what one client may send, hold or make it queue, in one
// place: request sizes, JSON nesting, HTTP connection time-outs, and the per-connection caps of
// the two WebSocket endpoints (the gateway /ws and the channel socket). Each time-out and rate
// can be changed through the environment (JUV_BACKEND_<NAME>, e.g.
// JUV_BACKEND_HTTP_IDLE_TIMEOUT_MS=200), so tests never wait for the defaults.
#include <cstddef>
#include <string_view>

namespace juvb {

// Largest request body accepted (an avatar of 2 MiB in base64 inside JSON fits).
constexpr long long kMaxBodyBytes = 3 * 1024 * 1024;
// Largest image sent in a room or conversation (its raw bytes are the body of the upload):
// 10 MiB unless JUV_BACKEND_IMAGE_MAX_BYTES says otherwise. Read once.
long long max_image_bytes();
// The largest body accepted for a request of this method and Content-Type: image uploads (a
// POST of an image/* body) may be as large as max_image_bytes(), everything else kMaxBodyBytes.
long long max_body_bytes(const char* method, const char* content_type);

// Deepest nesting of arrays and objects accepted in any JSON a client sends: request bodies,
// gateway and channel frames, token parts. No message needs more than a few levels, and
// refusing deeper ones before parsing keeps every later walk over the value shallow.
constexpr int kMaxJsonDepth = 32;

struct Limits {
  // HTTP connections. A request must be read whole (headers and body) within
  // request_timeout_ms of its start; a kept-alive connection waiting for its next request is
  // closed after idle_timeout_ms, or at once when the client has closed its side.
  long long http_request_timeout_ms = 15000;
  // Longer than the idle time of common clients (libsoup's own is 60 s), so that a client
  // closes a connection it no longer wants before the server does and never reuses one the
  // server has just closed.
  long long http_idle_timeout_ms = 75000;
  long long http_sweep_interval_ms = 1000;  // how often the time-outs above are checked
  int listen_backlog = 4096;                // pending connections the kernel keeps for accept

  // WebSocket connections (gateway and channels), per connection.
  size_t ws_max_message_bytes = 1024 * 1024;  // one message, all its fragments together
  double ws_messages_per_second = 50;         // sustained rate of incoming frames
  double ws_message_burst = 200;              // frames allowed at once above the rate
  double ws_bytes_per_second = 1024 * 1024;   // sustained rate of incoming bytes
  double ws_byte_burst = 4 * 1024 * 1024;     // bytes allowed at once above the rate
  size_t ws_max_queued_bytes = 4 * 1024 * 1024;  // unsent outgoing bytes before the close
  long long ws_close_grace_ms = 2000;  // how long a closed connection may take to send its close
};

// The defaults, with any JUV_BACKEND_<NAME> variable of the environment applied (names in
// upper case: JUV_BACKEND_WS_MESSAGES_PER_SECOND). Values that do not parse or are not positive
// are ignored.
Limits limits_from_env();

// Close codes of the WebSocket endpoints when a connection breaks a limit.
constexpr unsigned short kCloseTooLarge = 1009;       // a message over ws_max_message_bytes
constexpr unsigned short kCloseRateLimited = 4008;    // over the message or byte rate
constexpr unsigned short kCloseSlowConsumer = 4009;   // over ws_max_queued_bytes of unread output
constexpr std::string_view kCloseTooLargeReason = "Message too large";
constexpr std::string_view kCloseRateLimitedReason = "Rate limit exceeded";
constexpr std::string_view kCloseSlowConsumerReason = "Too much unread data";

}  // namespace juvb
