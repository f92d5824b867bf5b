#include "voice/client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/log/log.hpp"
#include "voice/media.hpp"

namespace juv::voice {
namespace {

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string system_error_text(int err) { return std::strerror(err); }

// An IPv4 "a.b.c.d:port" or IPv6 "[addr]:port" literal.
std::optional<SocketAddress> parse_literal(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  std::string port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535 || port_text.empty())
    return std::nullopt;
  SocketAddress addr;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&addr.storage);
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &sa->sin6_addr) != 1) return std::nullopt;
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<std::uint16_t>(port));
    addr.length = sizeof(sockaddr_in6);
    return addr;
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(&addr.storage);
  if (inet_pton(AF_INET, host.c_str(), &sa->sin_addr) != 1) return std::nullopt;
  sa->sin_family = AF_INET;
  sa->sin_port = htons(static_cast<std::uint16_t>(port));
  addr.length = sizeof(sockaddr_in);
  return addr;
}

// The address text's literal, or the system resolver's answer for the part before the
// last ':' with the port after it.
Result<std::vector<SocketAddress>> resolve(const std::string& text) {
  if (auto literal = parse_literal(text)) return std::vector<SocketAddress>{*literal};
  auto colon = text.rfind(':');
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    int saved = errno;
    return fail(rc == EAI_SYSTEM ? system_error_text(saved) : std::string(gai_strerror(rc)));
  }
  std::vector<SocketAddress> out;
  for (auto* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    SocketAddress a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    out.push_back(a);
  }
  freeaddrinfo(list);
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("Hex string must have even length");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(static_cast<unsigned char>(text[i]));
    int lo = hex_value(static_cast<unsigned char>(text[i + 1]));
    if (hi < 0 || lo < 0)
      return fail("Invalid hex at position " + std::to_string(i) + ": invalid digit found in string");
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::uint16_t SocketAddress::port() const {
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

std::string SocketAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&storage);
    inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf);
    std::string out = "[" + std::string(buf);
    if (sa->sin6_scope_id != 0) out += "%" + std::to_string(sa->sin6_scope_id);
    return out + "]:" + std::to_string(port());
  }
  const auto* sa = reinterpret_cast<const sockaddr_in*>(&storage);
  inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(port());
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<SocketAddress> UdpSocket::local_address() const {
  SocketAddress a;
  a.length = sizeof a.storage;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a.storage), &a.length) != 0) return std::nullopt;
  return a;
}

VoiceClient::VoiceClient() = default;
VoiceClient::~VoiceClient() = default;

void VoiceClient::set_media(std::unique_ptr<MediaSession> media) {
  media_.reset();  // the old thread ends before the new one starts
  media_ = std::move(media);
}

// Steps that fail before the socket exists leave the state untouched, except that a valid
// token is stored first. The old socket is replaced only once the new one is connected.
Result<void> VoiceClient::connect(const std::string& host, std::uint16_t port, const std::string& session_token) {
  JUV_TRY_ASSIGN(decoded, hex_decode(session_token));
  if (decoded.size() != SESSION_TOKEN_LEN)
    return fail("Session token must be 16 bytes (32 hex chars), got " + std::to_string(decoded.size()) + " bytes");
  std::copy(decoded.begin(), decoded.end(), session_token_.begin());

  // Port 0 is no server's port; a host with NUL or control characters would be cut short or
  // mean something else to the resolver than what was asked for.
  if (port == 0) return fail("Voice server port must not be 0");
  if (std::any_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return fail("Voice server host must not contain control characters");

  std::string address_text = host + ":" + std::to_string(port);
  JUV_TRY_ASSIGN(resolved, resolve(address_text));
  if (resolved.empty()) return fail("Failed to resolve SFU address: " + address_text);
  const SocketAddress addr = resolved.front();

  // Bound to the wildcard of the peer's own family, so IPv6 peers work as well as IPv4.
  SocketAddress local;
  if (addr.family() == AF_INET6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&local.storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_addr = in6addr_any;
    local.length = sizeof(sockaddr_in6);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&local.storage);
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = htonl(INADDR_ANY);
    local.length = sizeof(sockaddr_in);
  }
  int fd = ::socket(addr.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(system_error_text(errno));
  auto sock = std::make_shared<UdpSocket>(fd);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local.storage), local.length) != 0)
    return fail(system_error_text(errno));

  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(system_error_text(errno));
  timeval timeout{0, SFU_READ_TIMEOUT_MS * 1000};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return fail(system_error_text(errno));
  // A shared screen's keyframe arrives as a burst of datagrams: room for it (the system caps
  // the size; what it grants is enough, so a refusal is no failure).
  const int receive_buffer = 1 << 20;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) != 0)
    return fail(system_error_text(errno));

  log::info(CLIENT_LOG_TARGET, "Connected to SFU", {{"sfu_addr", addr.to_string()}});
  media_.reset();  // it speaks on the socket being replaced
  socket_ = std::move(sock);
  sfu_addr_ = addr;
  sequence_ = 0;
  connected_ = true;
  return {};
}

void VoiceClient::disconnect() {
  media_.reset();
  socket_.reset();
  sfu_addr_.reset();
  connected_ = false;
  sequence_ = 0;
  log::info(CLIENT_LOG_TARGET, "Disconnected from SFU");
}

}  // namespace juv::voice
