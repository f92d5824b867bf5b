#pragma once
// The voice server's UDP endpoint. Every datagram must start with the 16 bytes of a live
// session token (handed out by POST /voice/rooms/{roomId}/join as 32 hex digits); anything
// else is dropped. What follows the token is the media exchange, not handled here yet.
#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

namespace juvb {

inline constexpr size_t kSfuTokenBytes = 16;

// Whether a datagram carries a live token in its first 16 bytes.
bool sfu_datagram_accepted(const std::unordered_set<std::string>& live_tokens, std::string_view datagram);

class Sfu {
 public:
  struct Stats {
    uint64_t accepted = 0;
    uint64_t dropped = 0;
  };

  // Binds a UDP socket to host:port (port 0 picks a free one) and reads it on the thread-default
  // main context. Returns null with *error set when the socket cannot be bound.
  static std::unique_ptr<Sfu> start(const std::string& bind_host, int port, std::string* error);
  ~Sfu();
  Sfu(const Sfu&) = delete;
  Sfu& operator=(const Sfu&) = delete;

  int port() const { return port_; }
  // Tokens are the raw 16 bytes.
  void add_token(const std::string& token) { live_.insert(token); }
  void remove_token(const std::string& token) { live_.erase(token); }
  bool has_token(const std::string& token) const { return live_.count(token) > 0; }
  const Stats& stats() const { return stats_; }

 private:
  Sfu() = default;
  static gboolean on_readable(GSocket* socket, GIOCondition condition, gpointer data);

  GSocket* socket_ = nullptr;
  GSource* source_ = nullptr;
  int port_ = 0;
  std::unordered_set<std::string> live_;
  Stats stats_;
};

}  // namespace juvb
