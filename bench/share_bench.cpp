// Screen sharing figures of the host, through the backend's voice server on loopback, on an X
// display of the bench's own (Xvfb, 1920 x 1080) on which a moving picture is drawn 60 times a
// second (a square crossing the screen and a band of blocks changing colour):
//   share_encode_720p_fps            frames the share encodes per second at 720p30 (goal 30)
//   share_encode_cpu_percent         CPU of its capture and encoder threads, % of one core
//                                    (goal <= 60)
//   share_encode_1080p60_fps, share_encode_1080p60_cpu_percent   the same at the source's size
//                                    and 60 fps, the picker's best quality
//   share_viewer_native_decode_cpu_percent   what decoding the 720p30 stream in the host would
//                                    cost (libvpx, each picture converted to RGBA for a page),
//                                    % of one core; the page's own decoding is measured by
//                                    bench/share.bench.test.ts
//   share_viewer_frames_per_second   whole frames a watching host received per second at 720p30
// JUV_BENCH_SHARE_SECONDS sets the length of each run (default 10).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <time.h>

#include "common/log/log.hpp"
#include "share/decoder.hpp"
#include "support/voice_peer.hpp"
#include "support/x_desk.hpp"
#include "voice_server.hpp"

using namespace std::chrono_literals;
using juv::test::VoicePeer;

namespace {

double thread_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Run {
  double fps = 0, cpu_percent = 0, viewer_fps = 0, native_decode_percent = 0;
};

Run share(const char* resolution, int fps, int seconds, bool decode) {
  std::string error;
  auto server = juvb::VoiceServer::start({}, &error);
  if (!server) {
    std::fprintf(stderr, "share_bench: %s\n", error.c_str());
    std::exit(1);
  }
  const auto epoch = std::chrono::steady_clock::now();
  auto join = [&](const std::string& user) {
    juvb::VoiceServer::Token token;
    for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(user[0] * 37 + i);
    server->add_session(token, user, "bench-room", 3600'000);
    auto peer = std::make_unique<VoicePeer>(epoch);
    if (auto err = peer->connect("127.0.0.1", static_cast<std::uint16_t>(server->port()), juv::test::hex16(token)); !err.empty()) {
      std::fprintf(stderr, "share_bench: connect failed: %s\n", err.c_str());
      std::exit(1);
    }
    return peer;
  };
  auto a = join("a"), b = join("b");
  std::this_thread::sleep_for(1s);
  if (auto err = a->command("start_share", {{"sourceId", "screen"}, {"resolution", resolution}, {"fps", fps}}); !err.empty()) {
    std::fprintf(stderr, "share_bench: %s\n", err.c_str());
    std::exit(1);
  }
  b->command("watch_share", {{"userId", "a"}, {"watching", true}});
  std::this_thread::sleep_for(2s);  // the encoder's rate control settles

  const auto& c = a->state().share->counters();
  const auto frames0 = c.frames_encoded.load();
  const double cpu0 = static_cast<double>(c.capture_cpu_ns.load() + c.encode_cpu_ns.load()) / 1e9;
  const std::size_t seen0 = b->frames().size();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Run r;
  r.fps = static_cast<double>(c.frames_encoded.load() - frames0) / wall;
  r.cpu_percent = (static_cast<double>(c.capture_cpu_ns.load() + c.encode_cpu_ns.load()) / 1e9 - cpu0) / wall * 100;
  std::fprintf(stderr, "share_bench: %s %d fps: %.1f ms capture and %.1f ms encoding a frame (CPU, whole run), %llu grabbed, %llu replaced\n",
               resolution, fps, static_cast<double>(c.capture_cpu_ns.load()) / 1e6 / static_cast<double>(c.frames_grabbed.load()),
               static_cast<double>(c.encode_cpu_ns.load()) / 1e6 / static_cast<double>(c.frames_encoded.load()),
               static_cast<unsigned long long>(c.frames_grabbed.load()), static_cast<unsigned long long>(c.frames_replaced.load()));
  const auto frames = b->frames();
  r.viewer_fps = static_cast<double>(frames.size() - seen0) / wall;
  a->command("stop_share");

  if (decode) {
    // All the viewer got, decoded as a host would: from the first keyframe on.
    auto decoder = juv::share::Vp8Decoder::create();
    juv::share::DecodedPicture picture;
    std::vector<std::uint8_t> rgba;
    std::size_t first = 0;
    while (first < frames.size() && !frames[first].keyframe) ++first;
    const double start = thread_cpu_s();
    std::size_t n = 0;
    for (std::size_t i = first; i < frames.size(); ++i, ++n)
      (void)(*decoder)->decode(frames[i].data.data(), frames[i].data.size(), picture);
    const double per_frame = n ? (thread_cpu_s() - start) / static_cast<double>(n) : 0;
    r.native_decode_percent = per_frame * r.viewer_fps * 100;
  }
  return r;
}

}  // namespace

int main() {
  setenv("JUV_LOG", "error", 0);
  juv::log::install_from_env({"JUV_LOG", stderr});
  const int seconds = std::getenv("JUV_BENCH_SHARE_SECONDS") ? std::atoi(std::getenv("JUV_BENCH_SHARE_SECONDS")) : 10;
  juv::test::XDesk desk("1920x1080");
  juv::test::MovingPicture animation(1920, 1080);
  std::this_thread::sleep_for(500ms);

  const Run hd = share("720p", 30, seconds, true);
  std::printf("share_encode_720p_fps: %.1f fps\n", hd.fps);
  std::printf("share_encode_cpu_percent: %.1f %%\n", hd.cpu_percent);
  std::printf("share_viewer_frames_per_second: %.1f fps\n", hd.viewer_fps);
  std::printf("share_viewer_native_decode_cpu_percent: %.1f %%\n", hd.native_decode_percent);
  const Run full = share("source", 60, seconds, false);
  std::printf("share_encode_1080p60_fps: %.1f fps\n", full.fps);
  std::printf("share_encode_1080p60_cpu_percent: %.1f %%\n", full.cpu_percent);
  std::fprintf(stderr, "share_bench: the picture changed %.1f times a second\n", animation.fps());
  return 0;
}
