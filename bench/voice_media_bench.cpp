// Voice media figures, end to end through the backend's voice server on loopback, with every
// host's audio on a paced device (a real clock behind the audio layer's seam):
//   voice_mouth_to_ear_ms (median), _p95          a click into A's microphone to its onset in
//                                                 B's speaker, 20 ms frames and 960-sample periods
//   voice_mouth_to_ear_sharing_ms, _p95           the same while A shares its screen with B
//                                                 (720p30, a moving picture)
//   voice_mouth_to_ear_low_latency_ms, _p95       the same with 10 ms frames and periods
//   voice_mouth_to_ear_impaired_ms, _p95          through a relay losing 5 % of the datagrams
//                                                 at random and delaying each by 0-20 ms
//   voice_intelligibility_{clean,impaired_repaired,impaired_unrepaired}
//                                                 a short-time envelope correlation of speech
//                                                 (0..1, STOI-like) heard by B against what A
//                                                 said; "unrepaired" plays lost frames as silence;
//   voice_intelligibility_sharing                 clean, while A shares its screen with B
//   voice_client_cpu_percent                      one host listening to 4 speakers at once
//                                                 (its own capture processing included)
//   voice_echo_attenuation_db{,_speexdsp,_off}    A's speaker leaks into A's microphone; how much
//                                                 weaker what reaches B is than that echo, after
//                                                 2 s of adaptation (webrtc-audio-processing's
//                                                 canceller as the host uses it, speexdsp's, none;
//                                                 100 means nothing reached B), and ..._removed:
//                                                 how much A's processing took out of it
// JUV_BENCH_VOICE_SECONDS sets the length of each run (default 15), JUV_BENCH_VOICE_ONLY the
// parts to run (see wanted() below), JUV_BENCH_VOICE_DETAIL=1 prints every click's latency of
// the runs without sharing, by phase.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <numbers>
#include <queue>
#include <random>
#include <thread>
#include <vector>

#include "common/log/log.hpp"
#include "support/voice_peer.hpp"
#include "support/x_desk.hpp"
#include "voice/media.hpp"
#include "voice_server.hpp"


using namespace std::chrono_literals;
using juv::test::VoicePeer;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRate = 48000;

// ---- an impairing relay ---------------------------------------------------------------------

// Sits between the clients and the server: every datagram, either way, is lost with a given
// probability or delayed by a uniform random time. Each client gets its own upstream socket,
// so the server sees one address per client as it would without the relay.
class Relay {
 public:
  Relay(std::uint16_t server_port, double loss, int max_delay_ms, unsigned seed)
      : loss_(loss), max_delay_us_(max_delay_ms * 1000), rng_(seed) {
    server_.sin_family = AF_INET;
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server_.sin_port = htons(server_port);
    front_ = bound_socket();
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    close(front_);
    for (auto& [k, c] : clients_) close(c.up);
  }
  std::uint16_t port() const { return port_; }

 private:
  struct Client {
    sockaddr_in addr{};
    int up = -1;
  };
  struct Pending {
    std::int64_t due_us;
    int fd;
    sockaddr_in to;
    std::vector<std::uint8_t> data;
    bool operator>(const Pending& o) const { return due_us > o.due_us; }
  };

  static int bound_socket() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  static std::int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
  }

  void schedule(int fd, const sockaddr_in& to, const std::uint8_t* data, std::size_t n) {
    if (std::uniform_real_distribution<double>(0, 1)(rng_) < loss_) return;
    std::int64_t delay = max_delay_us_ > 0 ? std::uniform_int_distribution<int>(0, max_delay_us_)(rng_) : 0;
    queue_.push({now_us() + delay, fd, to, std::vector<std::uint8_t>(data, data + n)});
  }

  void run() {
    std::uint8_t buf[2048];
    while (!stop_) {
      std::vector<pollfd> fds{{front_, POLLIN, 0}};
      std::vector<Client*> owners{nullptr};
      for (auto& [k, c] : clients_) {
        fds.push_back({c.up, POLLIN, 0});
        owners.push_back(&c);
      }
      int timeout = 2;
      if (!queue_.empty()) timeout = static_cast<int>(std::clamp<std::int64_t>((queue_.top().due_us - now_us()) / 1000, 0, 2));
      poll(fds.data(), fds.size(), timeout);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        for (;;) {
          sockaddr_in from{};
          socklen_t len = sizeof from;
          ssize_t n = recvfrom(fds[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
          if (n < 0) break;
          if (i == 0) {
            std::uint64_t key = (std::uint64_t{from.sin_addr.s_addr} << 16) | from.sin_port;
            auto& c = clients_[key];
            if (c.up < 0) {
              c.addr = from;
              c.up = bound_socket();
            }
            schedule(c.up, server_, buf, static_cast<std::size_t>(n));
          } else {
            schedule(front_, owners[i]->addr, buf, static_cast<std::size_t>(n));
          }
        }
      }
      std::int64_t now = now_us();
      while (!queue_.empty() && queue_.top().due_us <= now) {
        const Pending& p = queue_.top();
        sendto(p.fd, p.data.data(), p.data.size(), 0, reinterpret_cast<const sockaddr*>(&p.to), sizeof p.to);
        queue_.pop();
      }
    }
  }

  double loss_;
  int max_delay_us_;
  std::mt19937 rng_;
  sockaddr_in server_{};
  int front_ = -1;
  std::uint16_t port_ = 0;
  std::map<std::uint64_t, Client> clients_;
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> queue_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- signals and measures -------------------------------------------------------------------

const std::vector<float>& speech_sample();

// A short tone burst every `every` samples: onsets are easy to find at the far end.
struct ClickTrain {
  std::uint64_t first = 0;
  std::uint64_t every = kRate / 2;
  std::uint64_t length = kRate * 30 / 1000;
  float operator()(std::uint64_t at) const {
    if (at < first) return 0;
    std::uint64_t in = (at - first) % every;
    if (in >= length) return 0;
    double ramp = std::min(1.0, std::min(in, length - in) / 96.0);
    return static_cast<float>(0.3 * ramp * std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(in) / kRate));
  }
};

// Speech: espeak-ng's voice converted to 48 kHz by sox; a speech-like synthetic signal (voiced
// harmonics with a moving pitch at a syllable rhythm) when either tool is missing.
std::vector<float> speech() {
  std::string dir = "/tmp/juv-voice-bench-" + std::to_string(getpid());
  std::string wav = dir + ".wav", raw = dir + ".f32";
  std::string cmd = "espeak-ng -s 150 -w " + wav +
                    " 'The quick brown fox jumps over the lazy dog while seven players wait in the lobby' "
                    ">/dev/null 2>&1 && sox " + wav + " -r 48000 -c 1 -e floating-point -b 32 -t raw " + raw +
                    " >/dev/null 2>&1";
  std::vector<float> out;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream in(raw, std::ios::binary);
    float v;
    while (in.read(reinterpret_cast<char*>(&v), sizeof v)) out.push_back(v);
  }
  std::remove(wav.c_str());
  std::remove(raw.c_str());
  if (out.size() > static_cast<std::size_t>(kRate)) {
    float peak = 0;
    for (float v : out) peak = std::max(peak, std::fabs(v));
    for (float& v : out) v *= 0.4f / std::max(peak, 1e-6f);
    return out;
  }
  out.resize(kRate * 4);
  double phase = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    double t = static_cast<double>(i) / kRate;
    double pitch = 120 + 30 * std::sin(2 * std::numbers::pi * 0.7 * t);
    phase += 2 * std::numbers::pi * pitch / kRate;
    double env = std::max(0.0, std::sin(2 * std::numbers::pi * 4 * t));
    double v = 0;
    for (int h = 1; h <= 20; ++h) v += std::sin(h * phase) / h * (1 + std::sin(2 * std::numbers::pi * (0.5 + h * 0.13) * t));
    out[i] = static_cast<float>(0.1 * env * v);
  }
  return out;
}

void fft(std::vector<std::complex<double>>& a) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    double ang = -2 * std::numbers::pi / static_cast<double>(len);
    std::complex<double> wl(std::cos(ang), std::sin(ang));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (std::size_t j = 0; j < len / 2; ++j) {
        auto u = a[i + j], v = a[i + j + len / 2] * w;
        a[i + j] = u + v;
        a[i + j + len / 2] = u - v;
        w *= wl;
      }
    }
  }
}

// Third-octave band envelopes (15 bands from 150 Hz) of 1024-sample frames, hop 512.
std::vector<std::array<double, 15>> band_envelopes(const std::vector<float>& x) {
  constexpr std::size_t N = 1024, hop = 512;
  std::vector<std::array<double, 15>> out;
  std::vector<std::complex<double>> buf(N);
  for (std::size_t start = 0; start + N <= x.size(); start += hop) {
    for (std::size_t i = 0; i < N; ++i) {
      double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / N);
      buf[i] = x[start + i] * w;
    }
    fft(buf);
    std::array<double, 15> bands{};
    for (int k = 0; k < 15; ++k) {
      double centre = 150 * std::pow(2.0, k / 3.0);
      double lo = centre / std::pow(2.0, 1 / 6.0), hi = centre * std::pow(2.0, 1 / 6.0);
      std::size_t b0 = static_cast<std::size_t>(lo * N / kRate), b1 = static_cast<std::size_t>(hi * N / kRate) + 1;
      double e = 0;
      for (std::size_t b = b0; b < std::min(b1, N / 2); ++b) e += std::norm(buf[b]);
      bands[k] = std::sqrt(e);
    }
    out.push_back(bands);
  }
  return out;
}

// The lag (in samples, 0..max_lag) at which `y` matches `x` best: the highest correlation of
// their loudness contours (5 ms frames, in dB, mean removed), so a louder or quieter copy
// matches as well as an exact one.
std::size_t best_lag(const std::vector<float>& x, const std::vector<float>& y, std::size_t max_lag) {
  constexpr std::size_t F = 240;  // 5 ms
  auto contour = [](const std::vector<float>& s) {
    std::vector<double> e(s.size() / F);
    double mean = 0;
    for (std::size_t i = 0; i < e.size(); ++i) {
      double sum = 1e-9;
      for (std::size_t j = 0; j < F; ++j) sum += s[i * F + j] * s[i * F + j];
      e[i] = 10 * std::log10(sum);
      mean += e[i] / static_cast<double>(e.size());
    }
    for (double& v : e) v -= mean;
    return e;
  };
  auto ex = contour(x), ey = contour(y);
  std::size_t best = 0;
  double best_score = -1e300;
  for (std::size_t lag = 0; lag <= max_lag / F && lag < ey.size(); ++lag) {
    double s = 0, ny = 0;
    for (std::size_t i = 0; i < ex.size() && i + lag < ey.size(); ++i) {
      s += ex[i] * ey[i + lag];
      ny += ey[i + lag] * ey[i + lag];
    }
    s /= std::sqrt(ny + 1e-9);
    if (s > best_score) best_score = s, best = lag;
  }
  return best * F;
}

// Short-time envelope correlation between what was said and what was heard (0..1): per band,
// per 30-frame segment, the correlation of the heard envelope (scaled to the said one's energy
// and clipped, so a few loud artefacts cannot dominate) with the said one; frames 40 dB below
// the loudest are left out. Lost audio lowers it; the same audio later or louder does not.
double envelope_correlation(const std::vector<float>& said, const std::vector<float>& heard) {
  auto X = band_envelopes(said), Y = band_envelopes(heard);
  std::size_t frames = std::min(X.size(), Y.size());
  double max_e = 0;
  std::vector<double> frame_e(frames);
  for (std::size_t m = 0; m < frames; ++m) {
    for (double v : X[m]) frame_e[m] += v * v;
    max_e = std::max(max_e, frame_e[m]);
  }
  std::vector<std::size_t> keep;
  for (std::size_t m = 0; m < frames; ++m)
    if (frame_e[m] > max_e * 1e-4) keep.push_back(m);
  constexpr std::size_t S = 30;
  const double clip = 1 + std::pow(10.0, 15.0 / 20);
  double total = 0;
  int count = 0;
  for (std::size_t s = 0; s + S <= keep.size(); s += S / 2) {
    for (int k = 0; k < 15; ++k) {
      double ex = 0, ey = 0;
      for (std::size_t i = 0; i < S; ++i) ex += X[keep[s + i]][k] * X[keep[s + i]][k], ey += Y[keep[s + i]][k] * Y[keep[s + i]][k];
      double scale = ey > 0 ? std::sqrt(ex / ey) : 0;
      std::vector<double> a(S), b(S);
      for (std::size_t i = 0; i < S; ++i) {
        a[i] = X[keep[s + i]][k];
        b[i] = std::min(Y[keep[s + i]][k] * scale, a[i] * clip);
      }
      double ma = 0, mb = 0;
      for (std::size_t i = 0; i < S; ++i) ma += a[i] / S, mb += b[i] / S;
      double num = 0, da = 0, db = 0;
      for (std::size_t i = 0; i < S; ++i) {
        num += (a[i] - ma) * (b[i] - mb);
        da += (a[i] - ma) * (a[i] - ma);
        db += (b[i] - mb) * (b[i] - mb);
      }
      total += da > 0 && db > 0 ? num / std::sqrt(da * db) : 0;
      ++count;
    }
  }
  return count ? total / count : 0;
}

// The envelope correlation of what was heard with what was said, half second by half second, each
// aligned on its own: a busy machine's audio devices slip by a few frames now and then, which
// shifts the voice in time without losing any of it.
double intelligibility_score(const std::vector<float>& said, const std::vector<float>& heard) {
  // Each chunk is looked for near where the one before it was found: the delay wanders by a
  // frame now and then (a stall adds one, the jitter buffer drops one again).
  std::size_t lag = best_lag(said, heard, kRate / 2);
  const std::size_t chunk = kRate / 2, reach = kRate / 8;
  double total = 0;
  int count = 0;
  for (std::size_t at = 0; at + chunk <= said.size(); at += chunk) {
    std::vector<float> x(said.begin() + static_cast<std::ptrdiff_t>(at), said.begin() + static_cast<std::ptrdiff_t>(at + chunk));
    std::size_t from = at + lag > reach ? at + lag - reach : 0;
    if (from + chunk + 2 * reach > heard.size()) break;
    std::vector<float> y(heard.begin() + static_cast<std::ptrdiff_t>(from),
                         heard.begin() + static_cast<std::ptrdiff_t>(from + chunk + 2 * reach));
    std::size_t local = best_lag(x, y, 2 * reach);
    std::vector<float> aligned(y.begin() + static_cast<std::ptrdiff_t>(local), y.begin() + static_cast<std::ptrdiff_t>(local + chunk));
    double score = envelope_correlation(x, aligned);
    lag = from + local - at;
    total += score;
    ++count;
  }
  return count ? total / count : 0;
}

const std::vector<float>& speech_sample() {
  static const std::vector<float> said = speech();
  return said;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

// ---- the room -------------------------------------------------------------------------------

class Room {
 public:
  explicit Room(std::unique_ptr<Relay>* relay = nullptr, double loss = 0, int jitter_ms = 0) {
    std::string error;
    server_ = juvb::VoiceServer::start({}, &error);
    if (!server_) {
      std::fprintf(stderr, "voice_media_bench: %s\n", error.c_str());
      std::exit(1);
    }
    port_ = static_cast<std::uint16_t>(server_->port());
    if (relay) {
      *relay = std::make_unique<Relay>(port_, loss, jitter_ms, 7);
      port_ = (*relay)->port();
    }
  }

  std::unique_ptr<VoicePeer> join(const std::string& user, juv::voice::MediaSettings settings = {},
                                  bool low_latency = false, double playback_phase = 0) {
    juvb::VoiceServer::Token token;
    for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(next_++ * 37 + i);
    server_->add_session(token, user, "bench-room", 3600'000);
    auto peer = std::make_unique<VoicePeer>(epoch, settings, low_latency);
    peer->device().set_playback_phase(playback_phase);
    if (auto err = peer->connect("127.0.0.1", port_, juv::test::hex16(token)); !err.empty()) {
      std::fprintf(stderr, "voice_media_bench: connect failed: %s\n", err.c_str());
      std::exit(1);
    }
    return peer;
  }

  std::uint64_t now_position() const {
    return static_cast<std::uint64_t>(std::chrono::duration<double>(Clock::now() - epoch).count() * kRate);
  }

  Clock::time_point epoch = Clock::now();

 private:
  std::unique_ptr<juvb::VoiceServer> server_;
  std::uint16_t port_ = 0;
  int next_ = 1;
};

// A shares its screen (720p30) and B watches it.
void share_screen(VoicePeer& a, VoicePeer& b) {
  if (auto err = a.command("start_share", {{"sourceId", "screen"}, {"resolution", "720p"}, {"fps", 30}}); !err.empty()) {
    std::fprintf(stderr, "voice_media_bench: start_share: %s\n", err.c_str());
    std::exit(1);
  }
  b.command("watch_share", {{"userId", "a"}, {"watching", true}});
  std::this_thread::sleep_for(1s);
}

// How many frames of A's share reached B, to show that it ran (on stderr).
void tell_shared(const char* name, VoicePeer& b) {
  std::fprintf(stderr, "%s: %zu frames of the share reached B\n", name, b.frames().size());
}

// Clicks from A to B for `seconds`; the latency of every click found, in ms. B's speaker runs
// at `phase` of a period against A's microphone (real devices are never in step). With
// `sharing`, A also shares its screen (720p30, a moving picture) and B watches it meanwhile.
std::vector<double> mouth_to_ear(bool low_latency, double loss, int jitter_ms, int seconds, double phase,
                                 bool sharing = false) {
  std::unique_ptr<Relay> relay;
  Room room(loss > 0 || jitter_ms > 0 ? &relay : nullptr, loss, jitter_ms);
  auto a = room.join("a", {}, low_latency);
  auto b = room.join("b", {}, low_latency, phase);
  std::this_thread::sleep_for(1s);  // handshakes done, streams settled
  if (sharing) share_screen(*a, *b);
  ClickTrain clicks;
  // Clicks fall at every phase of the periods (a prime spacing against 960 and 480).
  clicks.every = kRate / 2 + 97;
  clicks.first = room.now_position() + kRate / 4;
  a->set_signal(clicks);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  a->set_signal(nullptr);
  std::this_thread::sleep_for(500ms);
  std::vector<double> out;
  const std::size_t window = kRate * 2 / 5;
  for (std::uint64_t c = clicks.first; c + clicks.every < room.now_position() - kRate / 2; c += clicks.every) {
    auto heard = b->played_at(c, window);
    for (std::size_t i = 0; i < heard.size(); ++i) {
      if (std::fabs(heard[i]) > 0.03f) {
        out.push_back(static_cast<double>(i) * 1000.0 / kRate);
        break;
      }
    }
  }
  if (sharing) tell_shared("voice_mouth_to_ear_sharing_ms", *b);
  return out;
}

// Every click's latency of one phase, with JUV_BENCH_VOICE_DETAIL=1 (on stderr).
void tell_phase(double phase, const std::vector<double>& ms) {
  if (!std::getenv("JUV_BENCH_VOICE_DETAIL")) return;
  std::fprintf(stderr, "phase %.2f:", phase);
  for (double v : ms) std::fprintf(stderr, " %.1f", v);
  std::fprintf(stderr, "\n");
}

// Four runs at four phases of B's speaker against A's microphone, pooled.
std::vector<double> mouth_to_ear_all_phases(bool low_latency, double loss, int jitter_ms, int seconds) {
  std::vector<double> all;
  for (double phase : {0.0, 0.25, 0.5, 0.75}) {
    auto some = mouth_to_ear(low_latency, loss, jitter_ms, std::max(4, seconds / 2), phase);
    tell_phase(phase, some);
    all.insert(all.end(), some.begin(), some.end());
  }
  return all;
}

void print_latency(const char* name, const std::vector<double>& ms, std::size_t expected) {
  std::printf("%s: %.1f ms\n", name, percentile(ms, 0.5));  // the median
  std::printf("%s_p95: %.1f ms\n", name, percentile(ms, 0.95));
  std::fprintf(stderr, "%s: %zu of %zu clicks heard\n", name, ms.size(), expected);
}

// A says the speech twice; what B heard the second time compared with what was said (the first
// time lets the noise suppressor and the gain settle, as they have in a conversation).
double intelligibility(double loss, int jitter_ms, bool repair, bool sharing = false) {
  std::unique_ptr<Relay> relay;
  Room room(loss > 0 || jitter_ms > 0 ? &relay : nullptr, loss, jitter_ms);
  juv::voice::MediaSettings listener;
  listener.repair = repair;
  auto a = room.join("a");
  auto b = room.join("b", listener);
  std::this_thread::sleep_for(1s);
  if (sharing) share_screen(*a, *b);
  const std::vector<float>& said = speech_sample();
  const std::uint64_t first = room.now_position() + kRate / 4;
  const std::uint64_t start = first + said.size() + kRate / 2;
  a->set_signal([&said, first, start](std::uint64_t at) {
    if (at >= first && at - first < said.size()) return said[at - first];
    return at >= start && at - start < said.size() ? said[at - start] : 0.0f;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds((start - room.now_position() + said.size()) * 1000 / kRate + 1500));
  auto heard = b->played_at(start, said.size() + kRate);
  if (sharing) tell_shared("voice_intelligibility_sharing", *b);
  return intelligibility_score(said, heard);
}

// B listens to four speakers talking at once; B's media thread and audio workers, as a share of
// one core. The bench's own signal source and recorder on B's device are not the host's work:
// they are left out (and told apart on stderr).
double client_cpu_percent(int seconds) {
  Room room;
  auto b = room.join("listener");
  std::vector<std::unique_ptr<VoicePeer>> speakers;
  const std::vector<float>& said = speech_sample();
  for (int i = 0; i < 4; ++i) {
    speakers.push_back(room.join("speaker" + std::to_string(i)));
    std::size_t offset = static_cast<std::size_t>(i) * said.size() / 4;
    speakers.back()->set_signal([&said, offset](std::uint64_t at) { return said[(at + offset) % said.size()]; });
  }
  // The listener's own microphone hears a quiet room, so its processing runs as it would.
  b->set_signal([](std::uint64_t at) { return 0.001f * static_cast<float>(std::sin(static_cast<double>(at) * 0.37)); });
  std::this_thread::sleep_for(2s);
  auto cpu0 = b->counters()->cpu_ns.load() + b->device().worker_cpu_ns_.load();
  auto tools0 = b->device().source_sink_cpu_ns_.load();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  auto cpu1 = b->counters()->cpu_ns.load() + b->device().worker_cpu_ns_.load();
  auto tools1 = b->device().source_sink_cpu_ns_.load();
  double wall = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  std::fprintf(stderr, "voice_client_cpu_percent: the bench's source and recorder on B's device took %.2f %% more\n",
               100.0 * static_cast<double>(tools1 - tools0) / wall);
  return 100.0 * static_cast<double>(cpu1 - cpu0) / wall;
}


// B talks; A's speaker leaks into A's microphone one period later at half amplitude. After 2 s:
// how much weaker what B then hears of itself is than the echo that entered A's microphone
// (capped at 100 dB: nothing at all), and how much weaker A's processed microphone signal is
// than the raw one (what the canceller removed, before the silence gate that sends nothing).
struct EchoFigures {
  double reaching_b_db;
  double removed_db;
};
EchoFigures echo_attenuation_db(juv::voice::MediaSettings a_settings) {
  Room room;
  auto a = room.join("a", a_settings);
  auto b = room.join("b");
  const float gain = 0.5f;
  a->loop_playback(960 + 200, gain);
  std::this_thread::sleep_for(500ms);
  const std::vector<float>& said = speech_sample();
  std::uint64_t start = room.now_position();
  b->set_signal([&said, start](std::uint64_t at) { return at >= start ? said[(at - start) % said.size()] : 0.0f; });
  std::this_thread::sleep_for(2s);
  double cap0 = a->counters()->captured_energy.load(), proc0 = a->counters()->processed_energy.load();
  std::this_thread::sleep_for(6s);
  double cap1 = a->counters()->captured_energy.load(), proc1 = a->counters()->processed_energy.load();
  std::uint64_t from = start + 2 * kRate, to = room.now_position() - kRate / 2;
  auto a_played = a->played_at(from - 1160, to - from);
  auto b_heard = b->played_at(from, to - from);
  double echo = 0, leaked = 0;
  for (float v : a_played) echo += gain * gain * v * v;
  for (float v : b_heard) leaked += v * v;
  double reaching = std::min(100.0, 10 * std::log10(std::max(echo, 1e-12) / std::max(leaked, 1e-12)));
  double removed = 10 * std::log10(std::max(cap1 - cap0, 1e-12) / std::max(proc1 - proc0, 1e-12));
  return {reaching, removed};
}

void print_echo(const char* name, const EchoFigures& f) {
  std::printf("%s: %.1f dB\n", name, f.reaching_b_db);
  std::printf("%s_removed: %.1f dB\n", name, f.removed_db);
}

// JUV_BENCH_VOICE_ONLY: a comma-separated list of the parts to run (plain, low_latency,
// impaired, intelligibility, cpu, echo); all when unset.
bool wanted(const char* part) {
  const char* only = std::getenv("JUV_BENCH_VOICE_ONLY");
  if (!only || !*only) return true;
  std::string list = std::string(",") + only + ",";
  return list.find(std::string(",") + part + ",") != std::string::npos;
}

}  // namespace

int main() {
  setenv("JUV_LOG", "error", 0);
  juv::log::install_from_env({"JUV_LOG", stderr});
  // The speech sample is made before any host runs: making it loads the machine.
  (void)speech_sample();
  const int seconds = std::getenv("JUV_BENCH_VOICE_SECONDS") ? std::atoi(std::getenv("JUV_BENCH_VOICE_SECONDS")) : 15;
  const std::size_t clicks = 4 * static_cast<std::size_t>(std::max(4, seconds / 2)) * 2;
  if (wanted("plain")) {
    // Without and with A sharing a moving screen with B (on an X display of the bench's own),
    // taking turns at each phase so that both meet the same load of the machine.
    juv::test::XDesk desk("1920x1080");
    std::vector<double> plain, sharing;
    for (double phase : {0.0, 0.25, 0.5, 0.75}) {
      auto some = mouth_to_ear(false, 0, 0, std::max(4, seconds / 2), phase);
      tell_phase(phase, some);
      plain.insert(plain.end(), some.begin(), some.end());
      juv::test::MovingPicture moving(1920, 1080);
      some = mouth_to_ear(false, 0, 0, std::max(4, seconds / 2), phase, true);
      sharing.insert(sharing.end(), some.begin(), some.end());
    }
    print_latency("voice_mouth_to_ear_ms", plain, clicks);
    print_latency("voice_mouth_to_ear_sharing_ms", sharing, clicks);
    juv::test::MovingPicture moving(1920, 1080);
    std::printf("voice_intelligibility_sharing: %.3f\n", intelligibility(0, 0, true, true));
  }
  if (wanted("low_latency"))
    print_latency("voice_mouth_to_ear_low_latency_ms", mouth_to_ear_all_phases(true, 0, 0, seconds), clicks);
  if (wanted("impaired"))
    print_latency("voice_mouth_to_ear_impaired_ms", mouth_to_ear_all_phases(false, 0.05, 20, seconds), clicks);

  if (wanted("intelligibility")) {
    std::printf("voice_intelligibility_clean: %.3f\n", intelligibility(0, 0, true));
    std::printf("voice_intelligibility_impaired_repaired: %.3f\n", intelligibility(0.05, 20, true));
    std::printf("voice_intelligibility_impaired_unrepaired: %.3f\n", intelligibility(0.05, 20, false));
  }

  if (wanted("cpu")) std::printf("voice_client_cpu_percent: %.2f %%\n", client_cpu_percent(seconds));

  if (!wanted("echo")) return 0;
  // The product's canceller (webrtc-audio-processing), speexdsp's, and none.
  print_echo("voice_echo_attenuation_db", echo_attenuation_db({}));
  juv::voice::MediaSettings speex;
  speex.echo = juv::voice::EchoCancellerKind::speex;
  print_echo("voice_echo_attenuation_db_speexdsp", echo_attenuation_db(speex));
  juv::voice::MediaSettings off;
  off.echo = juv::voice::EchoCancellerKind::none;
  print_echo("voice_echo_attenuation_db_off", echo_attenuation_db(off));
  return 0;
}
