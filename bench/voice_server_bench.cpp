// Voice server benchmark: the backend's voice server in this process (its own forwarding
// thread, one core's worth) and clients of the wire library on loopback UDP sockets.
//  1. voice_server_packets_per_second: 50 participants in one room, 5 of them sending audio as
//     fast as they can (packets sealed beforehand); AUDIO datagrams forwarded per second.
//  2. voice_server_forward_delay_{p50,p99}_us: the same room, 5 speakers paced at one packet
//     per 20 ms each, each on its own phase within the 20 ms (independent clients' clocks);
//     from just before a speaker's send to the kernel's receive time stamp of each forwarded
//     copy (SO_TIMESTAMPNS), over every copy to every receiver.
// Prints "name: value unit" lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "voice/wire_client.hpp"
#include "voice_flood.hpp"
#include "voice_server.hpp"

namespace w = juv::wire;

namespace {

constexpr int kParticipants = 50;
constexpr int kSpeakers = 5;
constexpr std::size_t kOpusBytes = 80;  // ~32 kbit/s at 20 ms
constexpr int kPacedSeconds = 10;

std::uint64_t mono_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

std::int64_t real_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "voice_server_bench: %s\n", what);
  std::exit(1);
}

using juv::bench::Participant;

// A room of `n` connected participants on `server`.
std::vector<Participant> fill_room(juvb::VoiceServer& server, int n) {
  std::vector<Participant> ps(static_cast<std::size_t>(n));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(server.port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < n; ++i) {
    juvb::VoiceServer::Token token;
    randombytes_buf(token.data(), token.size());
    server.add_session(token, "bench-user-" + std::to_string(i), "bench-room", 3600'000);
    Participant& p = ps[static_cast<std::size_t>(i)];
    p.session = std::make_unique<w::ClientSession>(token);
    p.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int big = 1 << 20;
    setsockopt(p.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (connect(p.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) die("connect");
    const int one = 1;
    setsockopt(p.fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    std::uint8_t buf[2048];
    const std::uint64_t end = mono_us() + 10'000'000;
    while (!p.session->connected()) {
      const w::Bytes out = p.session->poll(mono_us());
      if (!out.empty()) send(p.fd, out.data(), out.size(), 0);
      pollfd pf{p.fd, POLLIN, 0};
      if (::poll(&pf, 1, 50) > 0) {
        const ssize_t got = recv(p.fd, buf, sizeof buf, 0);
        if (got > 0) p.session->open(w::Bytes(buf, static_cast<std::size_t>(got)), mono_us());
      }
      if (mono_us() > end) die("handshake timed out");
    }
    const w::Bytes ka = p.session->poll(mono_us());  // takes over the connection
    send(p.fd, ka.data(), ka.size(), 0);
  }
  return ps;
}

std::unique_ptr<juvb::VoiceServer> start_server() {
  juvb::VoiceServerOptions o;
  o.rate_pps = 1'000'000'000;  // the benchmark's senders are far over any real client's rate
  o.rate_burst = 1'000'000'000;
  o.idle_timeout_ms = 600'000;
  std::string err;
  auto server = juvb::VoiceServer::start(o, &err);
  if (!server) die(err.c_str());
  return server;
}

double packets_per_second() {
  auto server = start_server();
  auto ps = fill_room(*server, kParticipants);
  juv::bench::drain(ps);
  // Seal every packet first, so the senders cost little beside the server.
  const auto packets = juv::bench::seal_flood(ps, kSpeakers, 6000, kOpusBytes);
  std::atomic<bool> done{false};
  std::thread sender = juv::bench::start_flood(packets, ps, kSpeakers, done);
  // Measure over a window in the middle of the flood.
  usleep(300'000);
  const auto a = server->stats();
  const std::uint64_t t0 = mono_us();
  usleep(2'000'000);
  const auto b = server->stats();
  const std::uint64_t t1 = mono_us();
  done = true;
  sender.join();
  for (auto& p : ps) close(p.fd);
  return static_cast<double>(b.forwarded - a.forwarded) * 1e6 / static_cast<double>(t1 - t0);
}

std::pair<double, double> forward_delay_us() {
  auto server = start_server();
  auto ps = fill_room(*server, kParticipants);
  juv::bench::drain(ps);
  std::atomic<bool> done{false};
  std::vector<double> delays;
  delays.reserve(kSpeakers * (kParticipants - 1) * 50 * kPacedSeconds);
  std::thread receiver([&] {
    std::vector<pollfd> pfds;
    for (auto& p : ps) pfds.push_back({p.fd, POLLIN, 0});
    std::uint8_t buf[2048];
    alignas(cmsghdr) char control[256];
    while (!done.load()) {
      if (::poll(pfds.data(), pfds.size(), 100) <= 0) continue;
      for (std::size_t i = 0; i < ps.size(); ++i) {
        if (!(pfds[i].revents & POLLIN)) continue;
        for (;;) {
          iovec iov{buf, sizeof buf};
          msghdr m{};
          m.msg_iov = &iov;
          m.msg_iovlen = 1;
          m.msg_control = control;
          m.msg_controllen = sizeof control;
          const ssize_t n = recvmsg(ps[i].fd, &m, MSG_DONTWAIT);
          if (n <= 0) break;
          std::int64_t at = 0;
          for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
              timespec ts;
              std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
              at = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
            }
          const w::Incoming in = ps[i].session->open(w::Bytes(buf, static_cast<std::size_t>(n)), mono_us());
          const auto* a = std::get_if<w::AudioIn>(&in);
          if (!a || a->opus.size() < 8 || at == 0) continue;
          std::int64_t sent = 0;
          std::memcpy(&sent, a->opus.data(), sizeof sent);
          delays.push_back(static_cast<double>(at - sent) / 1000.0);
        }
      }
    }
  });
  std::vector<std::uint8_t> opus(kOpusBytes, 0x33);
  // The speakers' clock reading and send belong together: where permitted, this thread runs
  // at the forwarding thread's priority so that a busy machine does not slip in between.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -10);
  const std::uint64_t start = mono_us();
  constexpr std::uint64_t kPhaseUs[kSpeakers] = {0, 3'700, 8'100, 11'900, 16'300};
  for (int tick = 0; tick < 50 * kPacedSeconds * kSpeakers; ++tick) {
    const int frame = tick / kSpeakers, s = tick % kSpeakers;
    const std::uint64_t due = start + static_cast<std::uint64_t>(frame) * 20'000 + kPhaseUs[s];
    if (const std::uint64_t now = mono_us(); now < due) usleep(static_cast<useconds_t>(due - now));
    {
      Participant& p = ps[static_cast<std::size_t>(s)];
      const std::int64_t now = real_ns();
      std::memcpy(opus.data(), &now, sizeof now);
      const w::Bytes d = p.session->seal_audio(opus, static_cast<std::uint16_t>(frame),
                                               static_cast<std::uint32_t>(frame * 960), true, 20);
      send(p.fd, d.data(), d.size(), 0);
    }
  }
  usleep(200'000);
  done = true;
  receiver.join();
  for (auto& p : ps) close(p.fd);
  if (delays.empty()) die("no forwarded packet arrived");
  std::sort(delays.begin(), delays.end());
  auto pct = [&](double q) { return delays[std::min(delays.size() - 1, static_cast<std::size_t>(q * static_cast<double>(delays.size())))]; };
  const std::size_t expected = static_cast<std::size_t>(kSpeakers) * (kParticipants - 1) * 50 * kPacedSeconds;
  if (delays.size() < expected)
    std::fprintf(stderr, "voice_server_bench: %zu of %zu forwarded copies arrived\n", delays.size(), expected);
  return {pct(0.5), pct(0.99)};
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  const double pps = packets_per_second();
  std::printf("voice_server_packets_per_second: %.0f packets/s\n", pps);
  const auto [p50, p99] = forward_delay_us();
  std::printf("voice_server_forward_delay_p50_us: %.0f us\n", p50);
  std::printf("voice_server_forward_delay_p99_us: %.0f us\n", p99);
  return 0;
}
