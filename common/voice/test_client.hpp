#pragma once
// A small blocking voice client over a real UDP socket, for tests and benchmarks: a
// ClientSession plus the socket, with waits that time out. Not used by the product.
//
//   TestClient c("127.0.0.1", port, token);
//   ASSERT_TRUE(c.handshake());
//   c.send_audio(opus_bytes);
//   auto got = c.wait_audio(2000);   // the next audio forwarded to this client
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "voice/wire_client.hpp"

namespace juv::wire::testing {

// Monotonic microseconds (the clock every call below passes to the session).
std::uint64_t now_us();

struct ReceivedAudio {
  std::uint32_t source = 0;
  AudioHeader header;
  std::vector<std::uint8_t> opus;
};

class TestClient {
 public:
  // Opens a UDP socket connected to host:port (a numeric address). Throws std::runtime_error
  // when it cannot.
  TestClient(const std::string& host, std::uint16_t port, std::span<const std::uint8_t, TOKEN_BYTES> token,
             ClientOptions options = {});
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  ClientSession& session() { return session_; }
  std::uint16_t local_port() const;

  // While true (the default), every wait also sends what the session's poll() says is due
  // (HELLO retries, KEEPALIVEs). Off, the client sends only what the test sends.
  bool auto_poll = true;

  // Sends HELLOs until the WELCOME arrives and then the first KEEPALIVE; true once connected.
  // False on time-out or a REJECT.
  bool handshake(int timeout_ms = 5000);

  // Sends a datagram as it is (and remembers it as last_sent()).
  void send(Bytes datagram);
  const std::vector<std::uint8_t>& last_sent() const { return last_sent_; }

  // Seals and sends one AUDIO packet; sequence and timestamp advance by themselves
  // (960 samples per packet). Returns the datagram sent (empty when not connected).
  std::vector<std::uint8_t> send_audio(Bytes opus, bool speaking = true, std::uint8_t level = 20);
  void send_keepalive();
  void send_state(bool muted, bool deafened);

  // Screen sharing: the sharing flag, one frame sealed in fragments (`skip`: the index of a
  // fragment to leave out, as if lost; -1 none; returns the fragments sent), subscriptions,
  // keyframe requests and reports.
  void set_sharing(bool sharing);
  std::size_t send_frame(std::uint32_t frame, Bytes data, bool keyframe, int skip = -1);
  void subscribe(std::uint32_t source, bool on = true);
  void request_keyframe(std::uint32_t source);
  void show_size(std::uint32_t source, VideoSize size);
  void report();

  // Opens a datagram that has already arrived, without waiting; nullopt when there is none.
  std::optional<Incoming> receive_ready();
  // Waits for one datagram and opens it; nullopt on time-out. The views inside the result are
  // valid until the next receive.
  std::optional<Incoming> receive(int timeout_ms);
  // Receives until `match` returns true for an opened datagram; false on time-out.
  bool wait_until(const std::function<bool(const Incoming&)>& match, int timeout_ms);
  // The next audio forwarded to this client, skipping everything else.
  std::optional<ReceivedAudio> wait_audio(int timeout_ms);
  // Receives and discards for `ms` milliseconds; returns the audio packets seen meanwhile.
  std::vector<ReceivedAudio> drain(int ms);

  // Moves to a new socket with a new local port, as a NAT rebinding does; the session stays.
  void rebind();

 private:
  void open_socket();
  void send_due();

  sockaddr_storage server_{};
  socklen_t server_len_ = 0;
  int fd_ = -1;
  ClientSession session_;
  std::uint16_t sequence_ = 0;
  std::uint32_t timestamp_ = 0;
  std::vector<std::uint8_t> last_sent_;
  std::array<std::uint8_t, 2048> buf_{};
};

}  // namespace juv::wire::testing
