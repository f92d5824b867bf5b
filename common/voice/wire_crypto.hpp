#pragma once
// Keys, sealing and replay protection of the voice wire format (libsodium).
//
// From the 16-byte session token both ends derive the session's keys; the token itself never
// leaves either end. A HELLO names the session by `session_id`, a value derived from the token
// that reveals nothing about it. Each connection (one HELLO/WELCOME exchange) gets fresh keys
// from both sides' randoms, one per direction, so counters may start at zero on every
// connection without a nonce ever repeating for a key.
//
// Every function here is allocation-free and safe to call from any thread (no shared state)
// once `crypto_init()` has returned true.
#include <array>
#include <cstdint>

#include "voice/wire.hpp"

namespace juv::wire {

// Initialises libsodium; false when it cannot be used. Safe to call more than once.
bool crypto_init();

// A 32-byte symmetric key, wiped when it goes away.
struct Key {
  std::array<std::uint8_t, KEY_BYTES> bytes{};
  Key() = default;
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  ~Key();
};

struct SessionKeys {
  SessionId session_id{};  // sent in clear in every HELLO
  Key hello_client;        // seals HELLOs (client -> server)
  Key hello_server;        // seals WELCOMEs (server -> client)
  Key connection_root;     // input to each connection's keys
};
SessionKeys derive_session_keys(std::span<const std::uint8_t, TOKEN_BYTES> token);

struct ConnectionKeys {
  Key client_to_server;
  Key server_to_client;
};
ConnectionKeys derive_connection_keys(const Key& connection_root, const Random& client_random,
                                      const Random& server_random);

enum class Direction : std::uint8_t { client_to_server = 1, server_to_client = 2 };
using Nonce = std::array<std::uint8_t, NONCE_BYTES>;

// Nonce of a data packet: direction, sender id (the connection id from the client, 0 from the
// server) and the sender's 64-bit counter. Distinct for every (direction, sender, counter).
Nonce data_nonce(Direction direction, std::uint32_t sender_id, std::uint64_t counter);
// Nonce of a HELLO or WELCOME: direction and the sender's fresh random.
Nonce handshake_nonce(Direction direction, const Random& random);

// Writes the data packet `header` + sealed `body` into `out`; returns its size, or 0 when
// `out` is too small or the packet would exceed MAX_DATAGRAM.
std::size_t seal_data(MutableBytes out, const DataHeader& header, Bytes body, const Key& key, Direction direction);
// Opens a data packet whose header `read_data_header` accepted; writes the body into
// `body_out` and returns its length, or -1 when the packet is not authentic under `key` (or
// `body_out` is too small).
long open_data(Bytes datagram, const DataHeader& header, const Key& key, Direction direction, MutableBytes body_out);

// HELLO: version, type, session id, client random, sealed body (padded to MIN_HELLO_BYTES).
std::size_t seal_hello(MutableBytes out, const SessionKeys& keys, const Random& client_random, const HelloBody& body);
struct HelloHeader {
  SessionId session_id{};
  Random client_random{};
};
bool read_hello_header(Bytes datagram, HelloHeader& out);
bool open_hello(Bytes datagram, const SessionKeys& keys, HelloBody& out);

// WELCOME: version, type, server random, sealed body.
std::size_t seal_welcome(MutableBytes out, const SessionKeys& keys, const Random& server_random,
                         const WelcomeBody& body);
bool open_welcome(Bytes datagram, const SessionKeys& keys, Random& server_random, WelcomeBody& out);

// REJECT: version, type, the client random of the refused HELLO, reason. Not sealed.
std::size_t write_reject(MutableBytes out, const Random& client_random, RejectReason reason);
bool read_reject(Bytes datagram, Random& client_random, RejectReason& reason);

void random_bytes(MutableBytes out);

// Sliding replay window over a sender's counters: accepts each counter once, and nothing more
// than WINDOW below the highest accepted. Out-of-order arrival within the window is fine.
class ReplayWindow {
 public:
  static constexpr std::size_t WORDS = 32;
  static constexpr std::uint64_t WINDOW = (WORDS - 1) * 64;  // 1984 counters

  // Whether `counter` would be accepted; changes nothing (a cheap test before opening).
  bool may_accept(std::uint64_t counter) const;
  // Records an authenticated counter; false when it was seen before or is too old.
  bool accept(std::uint64_t counter);
  bool empty() const { return !any_; }
  std::uint64_t highest() const { return highest_; }
  void reset();

 private:
  std::array<std::uint64_t, WORDS> bits_{};
  std::uint64_t highest_ = 0;
  bool any_ = false;
};

}  // namespace juv::wire
