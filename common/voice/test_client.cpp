/*
 * Drives a ClientSession over a connected UDP socket with blocking, time-limited waits. Every
 * datagram the session produces goes out through send, which drops empty ones and keeps a copy as
 * last_sent_. Every datagram received goes through receive, which reads into the one reused buf_
 * and passes the bytes to the session's open with the current monotonic time. handshake,
 * wait_until, wait_audio and drain are all built on receive. While auto_poll is on, each turn of
 * receive first sends whatever the session's poll says is due.
 */
#include "voice/test_client.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <time.h>

namespace juv::wire::testing {

std::uint64_t now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The clock is monotonic, so timeouts and session timers are not moved by wall-clock changes.
  // For example, 2 s and 500 ns gives 2000000 µs.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

TestClient::TestClient(const std::string& host, std::uint16_t port, std::span<const std::uint8_t, TOKEN_BYTES> token,
                       ClientOptions options)
    : session_(token, options) {
  std::memset(&server_, 0, sizeof server_);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&server_);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&server_);
  // Only numeric addresses parse. IPv4 is tried first, then IPv6, and server_len_ is set to the
  // size of the family that matched.
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    server_len_ = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    server_len_ = sizeof(sockaddr_in6);
  } else {
    throw std::runtime_error("not a numeric address: " + host);
  }
  open_socket();
}

TestClient::~TestClient() {
  if (fd_ >= 0) close(fd_);
}

void TestClient::open_socket() {
  // The socket's family follows the parsed address.
  const int fd = socket(server_.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // Connecting the UDP socket fixes its peer, so plain send and recv reach only the server and
  // datagrams from other addresses are not delivered.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&server_), server_len_) != 0) {
    const int e = errno;
    close(fd);
    throw std::runtime_error(std::string("connect: ") + std::strerror(e));
  }
  // The old socket is closed only after the new one is connected, so a failed rebind throws and
  // leaves the previous socket in use.
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

std::uint16_t TestClient::local_port() const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  // The port is the one the system picked at connect, and it changes after rebind.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                 : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

void TestClient::rebind() { open_socket(); }

void TestClient::send(Bytes datagram) {
  // Session calls return an empty datagram when nothing may be sent: before the WELCOME, after a
  // close, or when nothing is due. Those are ignored, and last_sent_ keeps the previous datagram.
  if (datagram.empty()) return;
  last_sent_.assign(datagram.begin(), datagram.end());
  // A refused send (ICMP from an earlier datagram) is no concern of a test client.
  (void)::send(fd_, datagram.data(), datagram.size(), 0);
}

void TestClient::send_due() {
  if (auto_poll) send(session_.poll(now_us()));
}

bool TestClient::handshake(int timeout_ms) {
  // Sends the first HELLO directly. Retries come from send_due inside receive, so with auto_poll
  // off only this one HELLO goes out.
  send(session_.poll(now_us()));
  const bool ok = wait_until(
      [](const Incoming& in) { return std::holds_alternative<Welcomed>(in) || std::holds_alternative<RejectedIn>(in); },
      timeout_ms);
  // A REJECT also ends the wait, so the session's state decides the result.
  if (!ok || !session_.connected()) return false;
  send(session_.poll(now_us()));  // the first KEEPALIVE: the server switches to the new connection
  return true;
}

std::vector<std::uint8_t> TestClient::send_audio(Bytes opus, bool speaking, std::uint8_t level) {
  const Bytes d = session_.seal_audio(opus, sequence_, timestamp_, speaking, level);
  // Sequence and timestamp advance only when a datagram was actually sealed. The 16-bit sequence
  // wraps from 65535 to 0.
  if (d.empty()) return {};
  ++sequence_;
  timestamp_ += 960;
  send(d);
  return last_sent_;
}

void TestClient::send_keepalive() { send(session_.make_keepalive(now_us())); }

void TestClient::send_state(bool muted, bool deafened) { send(session_.set_state(muted, deafened, now_us())); }

void TestClient::set_sharing(bool sharing) { send(session_.set_sharing(sharing, now_us())); }

std::size_t TestClient::send_frame(std::uint32_t frame, Bytes data, bool keyframe, int skip) {
  const FragmentPlan plan = plan_fragments(data.size());
  std::size_t sent = 0;
  for (std::uint16_t i = 0; i < plan.count; ++i) {
    // skip is compared as an int, so -1 never matches an index and every fragment is sent. For
    // example, 4 fragments with skip 1 sends 0, 2 and 3 and returns 3.
    if (i == skip) continue;
    const VideoHeader h{static_cast<std::uint8_t>(keyframe ? VIDEO_KEYFRAME : 0), CODEC_VP8, frame, frame * 3000, i,
                        plan.count};
    send(session_.seal_video(h, data.subspan(plan.offset(i), plan.length(i))));
    ++sent;
  }
  return sent;
}

void TestClient::subscribe(std::uint32_t source, bool on) { send(session_.make_subscribe(source, on)); }
void TestClient::request_keyframe(std::uint32_t source) { send(session_.make_keyframe_request(source)); }
void TestClient::show_size(std::uint32_t source, VideoSize size) { send(session_.make_video_size(source, size)); }
void TestClient::report() { send(session_.make_video_report()); }

std::optional<Incoming> TestClient::receive_ready() {
  // MSG_DONTWAIT makes the call fail at once with n < 0 when nothing has arrived, which is
  // reported as nullopt.
  const ssize_t n = recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  return session_.open(Bytes(buf_.data(), static_cast<std::size_t>(n)), now_us());
}

std::optional<Incoming> TestClient::receive(int timeout_ms) {
  const std::uint64_t end = now_us() + static_cast<std::uint64_t>(timeout_ms) * 1000;
  for (;;) {
    send_due();
    const std::uint64_t now = now_us();
    if (now >= end) return std::nullopt;
    std::uint64_t wait = end - now;
    // With auto_poll on, the sleep is cut short at the session's next poll time, so HELLO retries
    // and KEEPALIVEs leave on schedule during the wait.
    if (auto_poll && session_.next_poll_us() > now) wait = std::min(wait, session_.next_poll_us() - now);
    pollfd p{fd_, POLLIN, 0};
    // Microseconds are rounded up to whole milliseconds (1500 µs waits 2 ms), so a positive
    // remainder never becomes a zero timeout.
    const int r = ::poll(&p, 1, static_cast<int>((wait + 999) / 1000));
    // A timeout or failed poll loops back, which sends anything now due and checks the deadline
    // again.
    if (r <= 0) continue;
    const ssize_t n = recv(fd_, buf_.data(), buf_.size(), 0);
    if (n < 0) continue;  // e.g. a refused earlier send
    return session_.open(Bytes(buf_.data(), static_cast<std::size_t>(n)), now_us());
  }
}

bool TestClient::wait_until(const std::function<bool(const Incoming&)>& match, int timeout_ms) {
  const std::uint64_t end = now_us() + static_cast<std::uint64_t>(timeout_ms) * 1000;
  for (;;) {
    const std::uint64_t now = now_us();
    if (now >= end) return false;
    // Each receive gets only the time that is left, rounded up; datagrams that do not match are
    // discarded.
    auto in = receive(static_cast<int>((end - now + 999) / 1000));
    if (in && match(*in)) return true;
  }
}

std::optional<ReceivedAudio> TestClient::wait_audio(int timeout_ms) {
  std::optional<ReceivedAudio> got;
  wait_until(
      [&](const Incoming& in) {
        const auto* a = std::get_if<AudioIn>(&in);
        if (!a) return false;
        // The opus bytes are copied because the view into buf_ is overwritten by the next receive.
        got = ReceivedAudio{a->source, a->header, std::vector<std::uint8_t>(a->opus.begin(), a->opus.end())};
        return true;
      },
      timeout_ms);
  return got;
}

std::vector<ReceivedAudio> TestClient::drain(int ms) {
  std::vector<ReceivedAudio> seen;
  wait_until(
      [&](const Incoming& in) {
        if (const auto* a = std::get_if<AudioIn>(&in))
          seen.push_back(ReceivedAudio{a->source, a->header, std::vector<std::uint8_t>(a->opus.begin(), a->opus.end())});
        // Because nothing ever matches, receiving goes on until the time runs out, collecting
        // audio along the way.
        return false;
      },
      ms);
  return seen;
}

}  // namespace juv::wire::testing
