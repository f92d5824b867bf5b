#pragma once
// The server's listening socket and the upkeep of its HTTP connections.
//
// libsoup (3.2) on its own keeps a connection for as long as the client likes: a request whose
// headers never finish holds its socket, and a kept-alive connection that the client closes
// between two requests is never noticed (libsoup reads the end of the stream for a request that
// has not started and drops it silently, so the socket stays in CLOSE-WAIT with its descriptor).
// serve_http listens on a socket of its own with a large backlog, accepts every waiting
// connection at each wake-up, and watches every connection:
//   - a request must be read whole within Limits::http_request_timeout_ms of its start;
//   - between two requests a connection is watched for the client's close (closed at once) and
//     closed after Limits::http_idle_timeout_ms;
// a connection is closed by taking it over from libsoup (steal) and closing it, which also
// removes it from the server's list of clients.
#include <libsoup/soup.h>

#include <cstddef>

#include "limits.hpp"

namespace juvb {

// Listens on `address` with Limits::listen_backlog and installs the upkeep on `server`.
// False with `error` set when the address cannot be bound.
bool serve_http(SoupServer* server, GSocketAddress* address, const Limits& limits, GError** error);

// The socket of a request's connection (libsoup knows none for the connections accepted
// here), or null.
GSocket* connection_socket(SoupServerMessage* msg);

// Connections currently watched, and how many were closed by the upkeep (for tests and logs).
struct HttpConnectionCounts {
  size_t open = 0;
  size_t closed_idle = 0;       // kept alive past the idle time-out
  size_t closed_by_peer = 0;    // the client closed its side between two requests
  size_t closed_timed_out = 0;  // a request not read whole in time
};
HttpConnectionCounts http_connection_counts(SoupServer* server);

}  // namespace juvb
