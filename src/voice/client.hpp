#pragma once
// The host's end of the native voice path: validates the session token, resolves the voice
// server's address and keeps a UDP socket connected to it. Once the audio streams run, the
// media session (media.hpp) carries audio and control over that socket on its own thread.
//
// Operations are not synchronised: the owner calls them under its own lock.
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace juv::voice {

inline constexpr const char* CLIENT_LOG_TARGET = "juv_desktop_lib::voice::client";
inline constexpr std::size_t SESSION_TOKEN_LEN = 16;
inline constexpr int SFU_READ_TIMEOUT_MS = 1;

// Hex text to bytes.
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// An IPv4 or IPv6 socket address.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  std::uint16_t port() const;
  // "1.2.3.4:5000" or "[::1]:5000".
  std::string to_string() const;
};

// A UDP socket, closed when the last holder lets go of it.
class UdpSocket {
 public:
  explicit UdpSocket(int fd) : fd_(fd) {}
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  int fd() const { return fd_; }
  // The address the socket is bound to.
  std::optional<SocketAddress> local_address() const;

 private:
  int fd_;
};

class MediaSession;

class VoiceClient {
 public:
  VoiceClient();
  ~VoiceClient();
  VoiceClient(const VoiceClient&) = delete;
  VoiceClient& operator=(const VoiceClient&) = delete;

  // Failures return the error text; see the .cpp for which state they leave behind.
  Result<void> connect(const std::string& host, std::uint16_t port, const std::string& session_token);
  // Stops the media session (if any), then closes the socket.
  void disconnect();

  // The media session running on the connected socket; replaced by the next connect and
  // ended by disconnect.
  void set_media(std::unique_ptr<MediaSession> media);
  MediaSession* media() const { return media_.get(); }

  bool connected() const { return connected_; }
  const std::shared_ptr<UdpSocket>& socket() const { return socket_; }
  const std::optional<SocketAddress>& sfu_addr() const { return sfu_addr_; }
  const std::array<std::uint8_t, SESSION_TOKEN_LEN>& session_token() const { return session_token_; }
  std::uint16_t sequence() const { return sequence_; }

 private:
  std::unique_ptr<MediaSession> media_;
  std::shared_ptr<UdpSocket> socket_;
  std::optional<SocketAddress> sfu_addr_;
  std::array<std::uint8_t, SESSION_TOKEN_LEN> session_token_{};
  std::uint16_t sequence_ = 0;
  bool connected_ = false;
};

}  // namespace juv::voice
