// Backend benchmark (plain sockets as clients, so the figures are the server's): starts build/juv-backend on a free port with a fresh database, then
//  1. 50 clients post room messages as fast as the server answers, for a few seconds:
//     sustained posts per second;
//  2. 200 gateway clients sit in the same server while messages are posted one at a time:
//     the time from a post until all 200 have received it (median and 99th percentile);
//  3. one client floods the gateway with pings: another user's REST requests meanwhile (p99);
//  4. a channel member that never reads, for 60 s: the server's memory growth;
//  5. 10,000 keep-alive connections closed by their clients, then an idle second: the
//     descriptors the server still holds above where it started;
//  6. 1,000 gateway connections opened at once: failures and the p99 time to the upgrade.
// Prints "name: value unit" lines. The backend binary is $JUV_BACKEND_BIN, else ../juv-backend
// next to this program's directory.
#include <glib.h>
#include <sodium.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <csignal>
#include <functional>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth_service.hpp"
#include "db.hpp"
#include "jwt.hpp"

using nlohmann::json;

namespace {

constexpr int kPosters = 50;
constexpr int kListeners = 200;
constexpr double kPostSeconds = 5.0;
constexpr int kDeliveryRounds = 200;

std::string g_base, g_secret, g_db, g_anon_key;

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// An access token of a new sign-in session of the user (made in the backend's database).
std::string token_for(const std::string& uid) {
  juvb::Db* db = juvb::db_open(g_db);
  const std::string session = juvb::auth_start_session(db, uid).session_id;
  juvb::db_close(db);
  return juvb::jwt_sign({{"sub", uid},
                         {"aud", "authenticated"},
                         {"role", "authenticated"},
                         {"exp", juvb::unix_now() + 3600},
                         {"session_id", session}},
                        g_secret);
}

// --- a raw keep-alive HTTP client: each request goes out in one write ----------------------

int g_port = 0;
double g_t_start = 0;

int raw_connect() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(g_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("backend_bench: connect");
    std::exit(1);
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::string raw_request(const std::string& path, const std::string& token, const std::string& body,
                        const char* method = "POST") {
  return std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void raw_send(int fd, const std::string& req) {
  size_t off = 0;
  while (off < req.size()) {
    const ssize_t n = write(fd, req.data() + off, req.size() - off);
    if (n <= 0) {
      std::perror("backend_bench: write");
      std::exit(1);
    }
    off += static_cast<size_t>(n);
  }
}

// Consumes one complete response from `buf` if present; returns its status, or 0.
int take_response(std::string& buf, std::string* body = nullptr) {
  const size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  size_t len = 0;
  const size_t cl = buf.find("Content-Length: ");
  if (cl != std::string::npos && cl < end) len = std::stoul(buf.substr(cl + 16));
  if (buf.size() < end + 4 + len) return 0;
  const int status = std::atoi(buf.c_str() + 9);
  if (body) *body = buf.substr(end + 4, len);
  buf.erase(0, end + 4 + len);
  return status;
}

// Appends what one read of fd gives to buf; a closed connection ends the benchmark.
void read_into(int fd, std::string& buf, const char* what = "connection") {
  char tmp[65536];
  const ssize_t n = read(fd, tmp, sizeof tmp);
  if (n <= 0) {
    std::fprintf(stderr, "backend_bench: %s closed\n", what);
    std::exit(1);
  }
  buf.append(tmp, static_cast<size_t>(n));
}

// Blocks until one response has arrived on fd.
int raw_read_response(int fd, std::string& buf, std::string* body = nullptr) {
  for (;;) {
    if (int st = take_response(buf, body)) return st;
    read_into(fd, buf);
  }
}

int g_setup_fd = -1;
std::string g_setup_buf;

// One request on the set-up connection; exits on failure.
json call(const char* method, const std::string& path, const std::string& token, const json* body = nullptr) {
  if (g_setup_fd < 0) g_setup_fd = raw_connect();
  raw_send(g_setup_fd, raw_request(path, token, body ? body->dump() : std::string(), method));
  std::string reply;
  const int status = raw_read_response(g_setup_fd, g_setup_buf, &reply);
  if (status >= 300) {
    std::fprintf(stderr, "backend_bench: %s %s answered %d\n", method, path.c_str(), status);
    std::exit(1);
  }
  return reply.empty() ? json() : json::parse(reply, nullptr, false);
}

// --- phase 1: posting clients ---------------------------------------------------------------

// Keeps `clients` requests in flight on as many connections for `seconds`; returns posts/s.
// CPU time the backend process has used so far (user + system), in microseconds: per post it
// tells what a change costs even when other work shares the machine.
double cpu_us_of(GPid pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (!f) return 0;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The fields after the command name, which is in parentheses: utime and stime are 14 and 15.
  const char* p = std::strrchr(buf, ')');
  unsigned long long utime = 0, stime = 0;
  if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long g_posts_ok = 0;

double post_rate(const std::vector<std::string>& tokens, const std::string& path, int clients, double seconds) {
  struct C {
    int fd;
    std::string buf;
    int n = 0;
  };
  std::vector<C> cs(static_cast<size_t>(clients));
  std::vector<pollfd> pfds(cs.size());
  for (size_t i = 0; i < cs.size(); ++i) {
    cs[i].fd = raw_connect();
    pfds[i] = {cs[i].fd, POLLIN, 0};
  }
  auto send_next = [&](size_t i) {
    const json body = {{"content", "bench message " + std::to_string(cs[i].n++)}};
    raw_send(cs[i].fd, raw_request(path, tokens[i % tokens.size()], body.dump()));
  };
  for (size_t i = 0; i < cs.size(); ++i) send_next(i);
  long ok = 0, failed = 0;
  const double start = now_ms(), warm = start + 500, end = warm + seconds * 1000;
  long ok_at_warm = -1;
  while (now_ms() < end) {
    if (ok_at_warm < 0 && now_ms() >= warm) ok_at_warm = ok;
    if (poll(pfds.data(), pfds.size(), 1000) <= 0) continue;
    for (size_t i = 0; i < cs.size(); ++i) {
      if (!(pfds[i].revents & POLLIN)) continue;
      read_into(cs[i].fd, cs[i].buf);
      while (int st = take_response(cs[i].buf)) {
        (st == 201 ? ok : failed)++;
        send_next(i);
      }
    }
  }
  const double rate = static_cast<double>(ok - std::max(0L, ok_at_warm)) / seconds;
  g_posts_ok = ok;
  for (auto& c : cs) close(c.fd);
  if (failed) std::fprintf(stderr, "backend_bench: %ld posts failed\n", failed);
  return rate;
}

// --- phase 2: gateway listeners on raw WebSocket connections ---------------------------------

struct Round {
  double sent_at = 0;
  int received = 0;
  double all_at = 0;
};

std::vector<Round> g_rounds;

struct Listener {
  int fd;
  std::string buf;
};

void on_text(const char* d, size_t n) {
  json m = json::parse(d, d + n, nullptr, false);
  if (!m.is_object() || m.value("type", "") != "server_event" || m.value("event", "") != "room_message") return;
  const std::string content = m["payload"].value("content", "");
  if (content.rfind("round ", 0) != 0) return;
  const size_t i = std::stoul(content.substr(6));
  if (i >= g_rounds.size()) return;
  if (++g_rounds[i].received == kListeners) g_rounds[i].all_at = now_ms();
}

// Server frames are unmasked; only text frames matter here.
void consume_frames(std::string& buf) {
  for (;;) {
    if (buf.size() < 2) return;
    const auto* b = reinterpret_cast<const unsigned char*>(buf.data());
    size_t hdr = 2, len = b[1] & 0x7f;
    if (len == 126) {
      if (buf.size() < 4) return;
      len = (size_t{b[2]} << 8) | b[3];
      hdr = 4;
    } else if (len == 127) {
      if (buf.size() < 10) return;
      len = 0;
      for (int k = 2; k < 10; ++k) len = (len << 8) | b[k];
      hdr = 10;
    }
    if (buf.size() < hdr + len) return;
    if ((b[0] & 0x0f) == 1) on_text(buf.data() + hdr, len);
    buf.erase(0, hdr + len);
  }
}

Listener ws_open(const std::string& token) {
  Listener l{raw_connect(), {}};
  raw_send(l.fd, "GET /ws?token=" + token +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  while (l.buf.find("\r\n\r\n") == std::string::npos) {
    char tmp[4096];
    const ssize_t n = read(l.fd, tmp, sizeof tmp);
    if (n <= 0) {
      std::fprintf(stderr, "backend_bench: gateway handshake failed\n");
      std::exit(1);
    }
    l.buf.append(tmp, static_cast<size_t>(n));
  }
  if (l.buf.compare(0, 12, "HTTP/1.1 101") != 0) {
    std::fprintf(stderr, "backend_bench: gateway refused: %s\n", l.buf.substr(0, 40).c_str());
    std::exit(1);
  }
  l.buf.erase(0, l.buf.find("\r\n\r\n") + 4);
  return l;
}

// Reads from every listener until `done` holds or the time runs out.
void pump(std::vector<Listener>& ls, const std::function<bool()>& done, double timeout_ms) {
  std::vector<pollfd> pfds;
  for (auto& l : ls) pfds.push_back({l.fd, POLLIN, 0});
  const double end = now_ms() + timeout_ms;
  while (!done()) {
    const double left = end - now_ms();
    if (left <= 0) {
      std::fprintf(stderr, "backend_bench: timed out\n");
      std::exit(1);
    }
    if (poll(pfds.data(), pfds.size(), static_cast<int>(std::min(left, 100.0))) <= 0) continue;
    for (size_t i = 0; i < ls.size(); ++i) {
      if (!(pfds[i].revents & POLLIN)) continue;
      read_into(ls[i].fd, ls[i].buf, "gateway connection");
      consume_frames(ls[i].buf);
    }
  }
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}


// --- phases 3-6: one client against the rest --------------------------------------------------

// A masked client text frame (the zero mask: the payload goes as it is).
std::string client_frame(const std::string& text) {
  std::string f;
  f.push_back(static_cast<char>(0x81));
  if (text.size() < 126) {
    f.push_back(static_cast<char>(0x80 | text.size()));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(text.size() >> 8));
    f.push_back(static_cast<char>(text.size() & 0xff));
  }
  f.append(4, '\0');
  return f + text;
}

// A WebSocket on `path` (handshake done), or -1 when refused or closed.
int ws_try_open(const std::string& path) {
  const int fd = raw_connect();
  raw_send(fd, "GET " + path +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    char c;
    if (read(fd, &c, 1) != 1) {
      close(fd);
      return -1;
    }
    head.push_back(c);
  }
  if (head.compare(0, 12, "HTTP/1.1 101") != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

long rss_kib(GPid pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  long kib = 0;
  char line[256];
  while (f && std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %ld", &kib) == 1) break;
  if (f) std::fclose(f);
  return kib;
}

size_t open_fds(GPid pid) {
  size_t n = 0;
  if (GDir* d = g_dir_open(("/proc/" + std::to_string(pid) + "/fd").c_str(), 0, nullptr)) {
    while (g_dir_read_name(d)) ++n;
    g_dir_close(d);
  }
  return n;
}

// Phase 3: one signed-in client sends pings on the gateway as fast as it can (reconnecting
// whenever it is closed) while another user's REST requests are timed; their 99th percentile.
double rest_p99_during_flood(const std::string& flooder_token, const std::string& user_token, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long> closes{0};
  std::thread flooder([&] {
    const std::string ping = client_frame(R"({"type":"ping"})");
    std::string burst;
    for (int i = 0; i < 64; ++i) burst += ping;
    while (!stop) {
      const int fd = ws_try_open("/ws?token=" + flooder_token);
      if (fd < 0) continue;
      // A connection the server has closed may never say so to a client that does not read:
      // a write that cannot go on for a while counts as the end.
      timeval tv{0, 200 * 1000};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      while (!stop && write_all(fd, burst)) {}
      closes++;
      close(fd);
    }
  });
  const int fd = raw_connect();
  std::string buf;
  std::vector<double> times;
  const double end = now_ms() + seconds * 1000;
  while (now_ms() < end) {
    const double t0 = now_ms();
    raw_send(fd, raw_request("/users/me", user_token, "", "GET"));
    if (raw_read_response(fd, buf) != 200) std::fprintf(stderr, "backend_bench: a request during the flood failed\n");
    times.push_back(now_ms() - t0);
  }
  stop = true;
  flooder.join();
  close(fd);
  std::fprintf(stderr, "backend_bench: flood: %zu requests, the flooder was closed %ld times\n", times.size(),
               closes.load());
  return percentile(times, 0.99);
}

// Phase 4: a channel member that never reads while another broadcasts to it within the
// limits for `seconds`: the server's largest resident-memory growth over that time, in MiB.
double memory_growth_unread_client(GPid pid, const std::string& anon_key, const std::string& sid,
                                   const std::string& reader_token, const std::string& sender_token, double seconds) {
  const std::string path = "/realtime/v1/websocket?apikey=" + anon_key + "&vsn=1.0.0";
  const std::string topic = "realtime:server:" + sid;
  auto join = [&](int fd, const std::string& token) {
    const json j = {{"join_ref", "1"}, {"ref", "1"}, {"topic", topic}, {"event", "phx_join"},
                    {"payload", {{"config", {{"private", true}}}, {"access_token", token}}}};
    write_all(fd, client_frame(j.dump()));
  };
  const int reader = ws_try_open(path), sender = ws_try_open(path);
  if (reader < 0 || sender < 0) {
    std::fprintf(stderr, "backend_bench: channel socket refused\n");
    std::exit(1);
  }
  join(reader, reader_token);
  join(sender, sender_token);
  usleep(300 * 1000);
  const long base = rss_kib(pid);
  long most = base;
  const json b = {{"join_ref", "1"}, {"ref", nullptr}, {"topic", topic}, {"event", "broadcast"},
                  {"payload", {{"type", "broadcast"}, {"event", "note"}, {"payload", {{"blob", std::string(32 * 1024, 'x')}}}}}};
  const std::string frame = client_frame(b.dump());
  const double start = now_ms(), end = start + seconds * 1000;
  int sent = 0;
  char drain[65536];
  while (now_ms() < end) {
    // 25 broadcasts of 32 KiB per second: within the sender's own rate limits.
    if (sent < (now_ms() - start) / 40) {
      if (!write_all(sender, frame)) break;
      ++sent;
    }
    while (recv(sender, drain, sizeof drain, MSG_DONTWAIT) > 0) {}
    most = std::max(most, rss_kib(pid));
    usleep(10 * 1000);
  }
  close(sender);
  close(reader);
  return static_cast<double>(most - base) / 1024.0;
}

// Phase 5: `count` keep-alive connections, each making one request and then closed by the
// client, `batch` at a time; then an idle second. Descriptors the server holds above where it
// started.
long fds_after_closed_keepalive(GPid pid, int count, int batch) {
  const long before = static_cast<long>(open_fds(pid));
  for (int done = 0; done < count; done += batch) {
    std::vector<int> fds;
    for (int i = 0; i < batch && done + i < count; ++i) {
      fds.push_back(raw_connect());
      raw_send(fds.back(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    for (int fd : fds) {
      std::string buf;
      raw_read_response(fd, buf);
      close(fd);
    }
  }
  usleep(1000 * 1000);
  return static_cast<long>(open_fds(pid)) - before;
}

// Phase 6: `count` gateway connections opened at once (non-blocking connects, then the
// handshakes as each connects). Sets the failures; returns the 99th percentile of connect to
// upgrade, in ms.
double gateway_storm(const std::vector<std::string>& tokens, int count, int* failures) {
  struct S {
    int fd = -1;
    double t0 = 0;
    bool sent = false, done = false;
    std::string buf;
  };
  std::vector<S> ss(static_cast<size_t>(count));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(g_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto& s : ss) {
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    s.t0 = now_ms();
    connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::vector<double> times;
  *failures = 0;
  const double end = now_ms() + 30000;
  size_t open_count = 0;
  while (open_count + static_cast<size_t>(*failures) < ss.size() && now_ms() < end) {
    std::vector<pollfd> pfds;
    std::vector<size_t> idx;
    for (size_t i = 0; i < ss.size(); ++i) {
      if (ss[i].done) continue;
      pfds.push_back({ss[i].fd, static_cast<short>(ss[i].sent ? POLLIN : POLLOUT), 0});
      idx.push_back(i);
    }
    if (poll(pfds.data(), pfds.size(), 100) <= 0) continue;
    for (size_t k = 0; k < pfds.size(); ++k) {
      S& s = ss[idx[k]];
      if (!pfds[k].revents) continue;
      if (pfds[k].revents & (POLLERR | POLLHUP)) {
        s.done = true;
        ++*failures;
        continue;
      }
      if (!s.sent) {
        s.sent = write_all(s.fd, "GET /ws?token=" + tokens[idx[k] % tokens.size()] +
                                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        if (!s.sent) s.done = true, ++*failures;
        continue;
      }
      char tmp[4096];
      const ssize_t n = read(s.fd, tmp, sizeof tmp);
      if (n <= 0) {
        s.done = true;
        ++*failures;
        continue;
      }
      s.buf.append(tmp, static_cast<size_t>(n));
      if (s.buf.find("\r\n\r\n") == std::string::npos) continue;
      s.done = true;
      if (s.buf.compare(0, 12, "HTTP/1.1 101") == 0) {
        times.push_back(now_ms() - s.t0);
        ++open_count;
      } else {
        ++*failures;
      }
    }
  }
  *failures += static_cast<int>(ss.size() - open_count - static_cast<size_t>(*failures));
  for (auto& s : ss) close(s.fd);
  return times.empty() ? 0 : percentile(times, 0.99);
}
}  // namespace

int main(int argc, char** argv) {
  g_t_start = now_ms();
  if (sodium_init() < 0) return 1;
  std::string bin;
  if (const char* env = std::getenv("JUV_BACKEND_BIN"); env && *env) bin = env;
  else {
    gchar* self = g_file_read_link("/proc/self/exe", nullptr);
    gchar* dir = g_path_get_dirname(self ? self : argv[0]);
    bin = std::string(dir) + "/../juv-backend";
    g_free(dir);
    g_free(self);
  }
  (void)argc;

  gchar* tmp = g_dir_make_tmp("juv-backend-bench-XXXXXX", nullptr);
  const std::string db = g_db = std::string(tmp) + "/bench.db";
  unsigned char raw[24];
  randombytes_buf(raw, sizeof raw);
  g_secret = juvb::base64url_encode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));

  const char* args[] = {bin.c_str(), "--listen", "127.0.0.1:0", "--db", db.c_str(), "--secret", g_secret.c_str(),
                        "--open-access", nullptr};
  // The bench makes its users from one address: lift the budget of sign-ups per address.
  g_setenv("JUV_THROTTLE_SIGNUPS", "1000000/1", TRUE);
  GPid pid = 0;
  gint out_fd = -1, err_fd = -1;
  GError* err = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(args), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                nullptr, &pid, nullptr, &out_fd, &err_fd, &err)) {
    std::fprintf(stderr, "backend_bench: cannot start %s: %s\n", bin.c_str(), err->message);
    return 1;
  }
  // Log lines are not needed: let them go.
  close(err_fd);
  {
    std::string out;
    char buf[512];
    while (out.find("anon key:") == std::string::npos) {
      const ssize_t n = read(out_fd, buf, sizeof buf);
      if (n <= 0) {
        std::fprintf(stderr, "backend_bench: the backend did not start\n");
        return 1;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    const size_t key_at = out.find("anon key: ");
    g_anon_key = out.substr(key_at + 10, out.find('\n', key_at) - key_at - 10);
    const size_t at = out.find("listening on ");
    g_base = out.substr(at + 13, out.find('\n', at) - at - 13);
    g_port = std::atoi(g_base.c_str() + g_base.rfind(':') + 1);
  }


  // Users: one owner and enough members for both phases, all in one server.
  const int users = std::max(kPosters, kListeners);
  std::vector<std::string> tokens;
  for (int i = 0; i < users; ++i) {
    const std::string uid = "bench-user-" + std::to_string(i);
    tokens.push_back(token_for(uid));
    const json setup = {{"username", "bench_user_" + std::to_string(i)}, {"displayName", "Bench " + std::to_string(i)}};
    call("POST", "/users/me/setup", tokens.back(), &setup);
  }
  const json name = {{"name", "Bench"}};
  const json server = call("POST", "/servers", tokens[0], &name);
  const std::string sid = server["id"];
  const json empty = json::object();
  const std::string code = call("POST", "/servers/" + sid + "/invites", tokens[0], &empty)["code"];
  for (int i = 1; i < users; ++i) call("POST", "/servers/join/" + code, tokens[i]);
  const std::string rid = call("GET", "/servers/" + sid, tokens[0])["rooms"][0]["id"];
  const std::string messages = "/servers/" + sid + "/rooms/" + rid + "/messages";

  std::fprintf(stderr, "backend_bench: set-up done after %.0f ms\n", now_ms() - g_t_start);
  // BACKEND_BENCH_ONLY=storm runs the set-up and the last phase alone (for profiling it).
  const bool storm_only = std::getenv("BACKEND_BENCH_ONLY") && std::string(std::getenv("BACKEND_BENCH_ONLY")) == "storm";
  if (storm_only) {
    std::fprintf(stderr, "backend_bench: storm in 3 s (pid %d)\n", static_cast<int>(pid));
    usleep(3000 * 1000);
    int failures = 0;
    const double p99 = gateway_storm(tokens, 1000, &failures);
    std::printf("backend_gateway_storm_1000_failures: %d connections\nbackend_gateway_storm_1000_connect_p99: %.0f ms\n",
                failures, p99);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return 0;
  }
  // Phase 1.
  const double cpu_before = cpu_us_of(pid);
  const double rate = post_rate(std::vector<std::string>(tokens.begin(), tokens.begin() + kPosters), messages,
                                kPosters, kPostSeconds);
  const double cpu_per_post = g_posts_ok ? (cpu_us_of(pid) - cpu_before) / static_cast<double>(g_posts_ok) : 0;

  std::fprintf(stderr, "backend_bench: posting done after %.0f ms\n", now_ms() - g_t_start);
  // Phase 2.
  std::vector<Listener> listeners;
  for (int i = 0; i < kListeners; ++i) {
    listeners.push_back(ws_open(tokens[static_cast<size_t>(i)]));
    // Keep the earlier ones drained of the arrival announcements (a short read of what is there).
    const double drain_end = now_ms() + 5;
    pump(listeners, [&] { return now_ms() >= drain_end; }, 1000);
  }
  const double settle_end = now_ms() + 1500;
  pump(listeners, [&] { return now_ms() >= settle_end; }, 10000);
  std::fprintf(stderr, "backend_bench: gateway clients ready after %.0f ms\n", now_ms() - g_t_start);

  g_rounds.resize(kDeliveryRounds);
  const int poster = raw_connect();
  std::string poster_buf;
  std::vector<double> latencies;
  for (int i = 0; i < kDeliveryRounds; ++i) {
    const json body = {{"content", "round " + std::to_string(i)}};
    const std::string req = raw_request(messages, tokens[static_cast<size_t>(i) % tokens.size()], body.dump());
    g_rounds[i].sent_at = now_ms();
    raw_send(poster, req);
    pump(listeners, [&] { return g_rounds[i].received == kListeners; }, 30000);
    if (raw_read_response(poster, poster_buf) != 201) std::fprintf(stderr, "backend_bench: a round post failed\n");
    latencies.push_back(g_rounds[i].all_at - g_rounds[i].sent_at);
  }
  for (auto& l : listeners) close(l.fd);
  close(poster);

  std::printf("backend_posts_per_second_50_clients: %.0f posts/s\n", rate);
  std::printf("backend_cpu_per_post: %.0f us\n", cpu_per_post);
  std::printf("backend_delivery_200_clients_median: %.2f ms\n", percentile(latencies, 0.5));
  std::printf("backend_delivery_200_clients_p99: %.2f ms\n", percentile(latencies, 0.99));
  std::fflush(stdout);

  // Phases 3-6.
  std::printf("backend_rest_p99_during_gateway_flood: %.2f ms\n", rest_p99_during_flood(tokens[1], tokens[2], 5.0));
  std::fflush(stdout);
  std::printf("backend_memory_growth_unread_client_60s: %.1f MiB\n",
              memory_growth_unread_client(pid, g_anon_key, sid, tokens[3], tokens[4], 60.0));
  std::fflush(stdout);
  std::printf("backend_fds_held_after_10000_closed_connections: %ld fds\n", fds_after_closed_keepalive(pid, 10000, 100));
  std::fflush(stdout);
  int storm_failures = 0;
  const double storm_p99 = gateway_storm(tokens, 1000, &storm_failures);
  std::printf("backend_gateway_storm_1000_failures: %d connections\n", storm_failures);
  std::printf("backend_gateway_storm_1000_connect_p99: %.0f ms\n", storm_p99);
  std::fflush(stdout);

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  g_spawn_close_pid(pid);
  gchar* rm_args[] = {const_cast<gchar*>("rm"), const_cast<gchar*>("-rf"), tmp, nullptr};
  g_spawn_sync(nullptr, rm_args, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  g_free(tmp);
  return 0;
}
