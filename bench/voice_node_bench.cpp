// A voice server apart: `juv-backend voice-server` as its own process on a SQLite store, its
// sessions handed out through the store as an API node does, clients of the wire library on
// loopback UDP sockets.
//  voice_server_packets_per_s: 50 participants in one room, 5 of them sending audio as fast as
//    they can for 3 s; AUDIO datagrams the server forwarded per second (its own count, which it
//    logs when it stops), as voice_server_packets_per_second counts them in-process.
//  voice_server_join_ready_ms: from a session written to the store to the voice server having
//    taken it up (the median over the 50 joins): how long a join reply waits for its server.
// The program is build/juv-backend beside build/bench/, or JUV_BACKEND_BIN.
// Prints "name: value unit" lines.
#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db.hpp"
#include "voice/wire_client.hpp"
#include "voice_flood.hpp"
#include "voice_registry.hpp"

namespace w = juv::wire;

namespace {

constexpr int kParticipants = 50;
constexpr int kSpeakers = 5;
constexpr std::size_t kOpusBytes = 80;
constexpr const char* kSecret = "voice-node-bench-secret";

std::uint64_t mono_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "voice_node_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string backend_bin(const char* argv0) {
  if (const char* b = std::getenv("JUV_BACKEND_BIN"); b && *b) return b;
  gchar* dir = g_path_get_dirname(argv0);
  std::string bin = std::string(dir) + "/../juv-backend";
  g_free(dir);
  return bin;
}

using juv::bench::Participant;

}  // namespace

int main(int, char** argv) {
  if (sodium_init() < 0) return 1;
  gchar* tmp = g_dir_make_tmp("juv-voice-node-bench-XXXXXX", nullptr);
  const std::string dir = tmp, db_path = dir + "/juv.db";
  g_free(tmp);
  juvb::Db* db = juvb::db_open(db_path);

  // The voice server, with no limit on the senders' rate (JUV_VOICE_RATE_PPS).
  const std::string bin = backend_bin(argv[0]);
  const char* args[] = {bin.c_str(), "voice-server", "--db", db_path.c_str(), "--secret", kSecret, nullptr};
  gchar** envp = g_environ_setenv(g_get_environ(), "JUV_VOICE_IDLE_TIMEOUT_MS", "600000", TRUE);
  envp = g_environ_setenv(envp, "JUV_LOG", "info", TRUE);
  envp = g_environ_setenv(envp, "NO_COLOR", "1", TRUE);
  envp = g_environ_setenv(envp, "JUV_VOICE_RATE_PPS", "1000000000", TRUE);  // far over any real client's rate
  GPid pid = 0;
  gint out = -1, log = -1;
  GError* err = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(args), envp, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                                &pid, nullptr, &out, &log, &err))
    die(err->message);
  g_strfreev(envp);
  std::string text;
  char buf[2048];
  while (text.find("voice server id: ") == std::string::npos || text.back() != '\n') {
    const ssize_t n = read(out, buf, sizeof buf);
    if (n <= 0) die("the voice server did not start");
    text.append(buf, static_cast<size_t>(n));
  }
  close(out);
  auto after = [&](const std::string& p) {
    const size_t at = text.find(p) + p.size();
    return text.substr(at, text.find('\n', at) - at);
  };
  const std::string id = after("voice server id: "), addr = after("voice server listening on ");
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));

  // Sessions written as an API node writes them; each client handshakes once its server took it.
  const juvb::VoiceKey key = juvb::voice_key_from_secret(kSecret);
  std::vector<Participant> ps(kParticipants);
  std::vector<double> ready_ms;
  std::vector<std::string> session_ids;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < kParticipants; ++i) {
    const std::string nonce = juvb::new_voice_nonce();
    const std::uint64_t t0 = mono_us();
    session_ids.push_back(juvb::voice_session_create(db, id, "bench-user-" + std::to_string(i), "bench-room", nonce,
                                                     juvb::now_ms() + 3600'000));
    auto id_of = [&](int k) { return session_ids[static_cast<std::size_t>(k)]; };
    Participant& p = ps[static_cast<std::size_t>(i)];
    p.session = std::make_unique<w::ClientSession>(juvb::voice_token_of(key, nonce));
    p.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int big = 1 << 20;
    setsockopt(p.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (connect(p.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) die("connect");
    // What a join reply waits for: the server has read the session from the store.
    while (!juvb::voice_session_is_taken(db, id_of(i))) {
      usleep(2000);
      if (mono_us() - t0 > 10'000'000) die("the voice server did not take the session");
    }
    ready_ms.push_back(static_cast<double>(mono_us() - t0) / 1000.0);
    while (!p.session->connected()) {
      const w::Bytes o = p.session->poll(mono_us());
      if (!o.empty()) send(p.fd, o.data(), o.size(), 0);
      pollfd pf{p.fd, POLLIN, 0};
      if (::poll(&pf, 1, 20) > 0) {
        const ssize_t got = recv(p.fd, buf, sizeof buf, 0);
        if (got > 0) p.session->open(w::Bytes(reinterpret_cast<std::uint8_t*>(buf), static_cast<std::size_t>(got)), mono_us());
      }
      if (mono_us() - t0 > 10'000'000) die("handshake timed out");
    }
    const w::Bytes ka = p.session->poll(mono_us());
    send(p.fd, ka.data(), ka.size(), 0);
  }
  juv::bench::drain(ps);
  std::atomic<bool> done{false};
  std::thread sender([&] {
    std::vector<std::uint8_t> opus(kOpusBytes, 0x55);
    for (std::uint32_t i = 0; !done.load(); ++i) {
      for (int s = 0; s < kSpeakers; ++s)
        for (int k = 0; k < 16; ++k) {
          const std::uint32_t n = i * 16 + static_cast<std::uint32_t>(k);
          const w::Bytes d = ps[static_cast<std::size_t>(s)].session->seal_audio(opus, static_cast<std::uint16_t>(n),
                                                                                n * 960, true, 20);
          send(ps[static_cast<std::size_t>(s)].fd, d.data(), d.size(), 0);
        }
      std::this_thread::yield();
    }
  });
  // Counted by the server (its log line when it stops), over the flood's time.
  const std::uint64_t flood_start = mono_us();
  usleep(3'000'000);
  done = true;
  sender.join();
  const std::uint64_t flood_us = mono_us() - flood_start;
  for (auto& p : ps) close(p.fd);

  kill(pid, SIGTERM);
  std::string log_text;
  for (ssize_t n; (n = read(log, buf, sizeof buf)) > 0;) log_text.append(buf, static_cast<size_t>(n));
  close(log);
  waitpid(pid, nullptr, 0);
  const size_t at = log_text.find("forwarded=");
  if (at == std::string::npos) die("the voice server did not log its counts");
  const double forwarded = std::stod(log_text.substr(at + 10));
  juvb::db_close(db);
  gchar* rm[] = {const_cast<gchar*>("rm"), const_cast<gchar*>("-rf"), const_cast<gchar*>(dir.c_str()), nullptr};
  g_spawn_sync(nullptr, rm, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);

  std::sort(ready_ms.begin(), ready_ms.end());
  std::printf("voice_server_packets_per_s: %.0f packets/s\n", forwarded * 1e6 / static_cast<double>(flood_us));
  std::printf("voice_server_join_ready_ms: %.1f ms\n", ready_ms[ready_ms.size() / 2]);
  return 0;
}
