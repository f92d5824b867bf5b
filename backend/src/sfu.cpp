/*
 * Runs a nonblocking UDP socket on the GLib main loop and counts each received datagram as
 * accepted or dropped, depending on whether its first kSfuTokenBytes bytes match a token in the
 * live set. Sfu::start parses the address, binds the socket and attaches a read source whose
 * callback, on_readable, is handed the raw Sfu pointer. The destructor destroys that source before
 * closing the socket, so the callback does not run for a destroyed Sfu.
 */
#include "sfu.hpp"

namespace juvb {

bool sfu_datagram_accepted(const std::unordered_set<std::string>& live_tokens, std::string_view datagram) {
  // A datagram shorter than the token, including an empty one, is refused without a lookup. Bytes
  // after the token play no part.
  if (datagram.size() < kSfuTokenBytes) return false;
  return live_tokens.count(std::string(datagram.substr(0, kSfuTokenBytes))) > 0;
}

std::unique_ptr<Sfu> Sfu::start(const std::string& bind_host, int port, std::string* error) {
  GError* err = nullptr;
  GInetAddress* addr = g_inet_address_new_from_string(bind_host.c_str());
  if (!addr) {
    if (error) *error = "not a numeric address: " + bind_host;
    return nullptr;
  }
  // The socket family follows the parsed address, so an IPv6 literal gives an IPv6 socket.
  GSocket* sock = g_socket_new(g_inet_address_get_family(addr), G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, &err);
  if (!sock) {
    g_object_unref(addr);
    if (error) *error = err->message;
    g_error_free(err);
    return nullptr;
  }
  GSocketAddress* sa = g_inet_socket_address_new(addr, static_cast<guint16>(port));
  g_object_unref(addr);
  const gboolean bound = g_socket_bind(sock, sa, FALSE, &err);
  g_object_unref(sa);
  if (!bound) {
    if (error) *error = err->message;
    g_error_free(err);
    g_object_unref(sock);
    return nullptr;
  }
  g_socket_set_blocking(sock, FALSE);
  std::unique_ptr<Sfu> sfu(new Sfu());
  sfu->socket_ = sock;
  // Reads the bound port back, so a requested port 0 reports the one the system chose.
  if (GSocketAddress* local = g_socket_get_local_address(sock, nullptr)) {
    sfu->port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
    g_object_unref(local);
  }
  sfu->source_ = g_socket_create_source(sock, G_IO_IN, nullptr);
  g_source_set_callback(sfu->source_, G_SOURCE_FUNC(&Sfu::on_readable), sfu.get(), nullptr);
  g_source_attach(sfu->source_, g_main_context_get_thread_default());
  return sfu;
}

Sfu::~Sfu() {
  if (source_) {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  if (socket_) {
    g_socket_close(socket_, nullptr);
    g_object_unref(socket_);
  }
}

gboolean Sfu::on_readable(GSocket* socket, GIOCondition, gpointer data) {
  auto* self = static_cast<Sfu*>(data);
  // The receive cuts a datagram longer than 2048 bytes down to that size. Only its first 16 bytes
  // are looked at.
  char buf[2048];
  // Bounded per wake-up so a flood cannot starve the rest of the loop.
  for (int i = 0; i < 64; ++i) {
    GError* err = nullptr;
    const gssize n = g_socket_receive_from(socket, nullptr, buf, sizeof buf, nullptr, &err);
    if (n < 0) {
      g_error_free(err);  // would block, or an error reported for an earlier send: nothing to read
      break;
    }
    if (sfu_datagram_accepted(self->live_, std::string_view(buf, static_cast<size_t>(n)))) ++self->stats_.accepted;
    else ++self->stats_.dropped;
  }
  // Keeps the source attached for the next datagrams.
  return G_SOURCE_CONTINUE;
}

}  // namespace juvb
