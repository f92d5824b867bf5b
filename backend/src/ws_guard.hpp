#pragma once
// The limits of one WebSocket connection, shared by the gateway (/ws) and the channel socket:
//   - a message over Limits::ws_max_message_bytes, counted over all its fragments, closes the
//     connection with 1009 before the rest of it is read;
//   - frames and bytes beyond the per-connection rates close it with 4008, and the connection
//     is no longer read from, so one client cannot keep the main loop to itself;
//   - output a client leaves unread beyond Limits::ws_max_queued_bytes closes it with 4009;
//   - a connection that does not finish closing within Limits::ws_close_grace_ms gets the end
//     of the stream after what was sent (its sending side shut, what still arrives read, so no
//     reset wipes the close frame) and is cut two seconds later, which releases everything
//     queued for it.
// libsoup only shows whole messages, so ws_accept performs the upgrade itself and puts a
// guard in front of libsoup's frame handling.
#include <libsoup/soup.h>

#include <functional>
#include <string_view>

#include "limits.hpp"

namespace juvb {

// Answers the WebSocket handshake of `msg` (from a normal server handler, after the caller's
// own checks). On a valid handshake the reply is 101 and `on_open` gets the connection once
// the reply went out (the callee takes its own reference); otherwise the reply is an error
// and false is returned.
bool ws_accept(SoupServerMessage* msg, const Limits& limits,
               std::function<void(SoupWebsocketConnection*)> on_open);

// Sends a message on a connection made by ws_accept, unless it is closing. Closes it with
// 4009 when too much sent earlier is still unread.
void ws_send_text(SoupWebsocketConnection* conn, std::string_view text);
void ws_send_binary(SoupWebsocketConnection* conn, std::string_view bytes);

// Closes with a code and reason; cuts the connection if the close is not through within the
// grace time.
void ws_close(SoupWebsocketConnection* conn, unsigned short code, std::string_view reason);

// The guard's decisions for one connection, as a plain object (what the fuzz target and unit
// tests drive): frames in, verdicts out.
class WsFrameLimiter {
 public:
  enum class Verdict { pass, too_large, rate_limited };
  explicit WsFrameLimiter(const Limits& limits, gint64 now_us);
  // One incoming frame: its first header byte (FIN and opcode) and payload length.
  Verdict frame(unsigned char header0, size_t payload_len, gint64 now_us);

 private:
  Limits limits_;
  double frame_tokens_, byte_tokens_;
  gint64 last_us_;
  size_t message_bytes_ = 0;
};

}  // namespace juvb
