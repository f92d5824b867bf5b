// Screen sharing through the voice server over real UDP on loopback: only viewers who
// subscribed get a share, a lost fragment is healed by a keyframe the viewer asks for, and a
// viewer that reads nothing costs the server no memory and the others no frames, and a share
// ends with its sharer's session.
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <fstream>
#include <string>
#include <thread>

#include "voice/video_assembler.hpp"
#include "voice_server_fixture.hpp"

using namespace juvb;
using namespace juvb::voice_testing;

namespace {

std::vector<std::uint8_t> frame_of(std::uint32_t n, std::size_t size) {
  std::vector<std::uint8_t> f(size);
  for (std::size_t i = 0; i < size; ++i) f[i] = static_cast<std::uint8_t>(n * 31 + i);
  return f;
}

// The frames a viewer's assembler hands on, and its keyframe requests as the product makes them.
struct Viewer {
  Viewer(TestClient& c, std::uint32_t s) : client(c), source(s) {}
  TestClient& client;
  std::uint32_t source;
  w::FrameAssembler assembler;
  std::vector<std::uint32_t> frames, keyframes;
  std::size_t requests = 0;

  // Takes in everything that arrived; asks for a keyframe once per loss.
  void take(const w::Incoming& in) {
    const auto* v = std::get_if<w::VideoIn>(&in);
    if (!v) return;
    EXPECT_EQ(v->source, source);
    const bool waiting = assembler.needs_keyframe();
    assembler.add(v->header, v->data, w::testing::now_us(), [&](const w::AssembledFrame& f) {
      EXPECT_EQ(std::vector<std::uint8_t>(f.data.begin(), f.data.end()), frame_of(f.frame, f.data.size()));
      frames.push_back(f.frame);
      if (f.keyframe) keyframes.push_back(f.frame);
    });
    if (!waiting && assembler.needs_keyframe()) {
      client.request_keyframe(source);
      ++requests;
    }
  }
  bool wait_frame(std::uint32_t frame) {
    return client.wait_until(
        [&](const w::Incoming& in) {
          take(in);
          return !frames.empty() && frames.back() == frame;
        },
        kWaitMs);
  }
};

// Until `c`'s roster shows participant `id` sharing.
bool wait_sharing(TestClient& c, std::uint32_t id) {
  auto sharing = [&] {
    for (const auto& p : c.session().roster())
      if (p.id == id) return p.sharing();
    return false;
  };
  return sharing() || c.wait_until([&](const w::Incoming&) { return sharing(); }, kWaitMs);
}

// The sharer waits for the server's keyframe request (answered by its next frame).
bool wait_keyframe_request(TestClient& sharer) {
  return sharer.wait_until([](const w::Incoming& in) { return std::holds_alternative<w::KeyframeRequestIn>(in); },
                           kWaitMs);
}

// The sharer shares and the watcher, once its roster shows it, subscribes; true when the
// sharer was then asked for a keyframe. `id` is the sharer's participant id.
bool share_and_subscribe(TestClient& sharer, TestClient& watcher, std::uint32_t& id) {
  id = sharer.session().participant_id();
  sharer.set_sharing(true);
  if (!wait_sharing(watcher, id)) return false;
  watcher.subscribe(id);
  return wait_keyframe_request(sharer);
}

std::size_t rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

}  // namespace

TEST_F(VoiceServerTest, AShareGoesOnlyToItsSubscribersStartingAtAKeyframe) {
  start();
  auto sharer = join("ava", "room-a"), watcher = join("ben", "room-a"), other = join("chloe", "room-a"),
       elsewhere = join("dmitri", "room-b");
  wait_roster({sharer.client.get(), watcher.client.get(), other.client.get()}, 3);
  const std::uint32_t id = sharer.client->session().participant_id();

  // Video before the sharing flag is refused; the flag reaches everyone's roster.
  sharer.client->send_frame(1, frame_of(1, 500), true);
  ASSERT_TRUE(until([](const VoiceServerStats& s) { return s.dropped_not_sharing == 1; }));
  sharer.client->set_sharing(true);
  EXPECT_TRUE(wait_sharing(*watcher.client, id));

  // Subscribing asks the sharer for a keyframe; deltas sent meanwhile are not forwarded.
  watcher.client->subscribe(id);
  elsewhere.client->subscribe(id);  // another room: no such participant there
  ASSERT_TRUE(wait_keyframe_request(*sharer.client));
  Viewer v{*watcher.client, id};
  sharer.client->send_frame(2, frame_of(2, 3000), false);
  sharer.client->send_frame(3, frame_of(3, 3000), true);
  sharer.client->send_frame(4, frame_of(4, 3000), false);
  ASSERT_TRUE(v.wait_frame(4));
  EXPECT_EQ(v.frames, (std::vector<std::uint32_t>{3, 4}));
  EXPECT_EQ(server->stats().video_received, 9u);  // three fragments each of frames 2 to 4

  auto video_seen = [](TestClient& c, int ms) {
    bool seen = false;
    c.wait_until(
        [&](const w::Incoming& in) {
          seen = seen || std::holds_alternative<w::VideoIn>(in);
          return false;
        },
        ms);
    return seen;
  };
  EXPECT_FALSE(video_seen(*other.client, 200)) << "never subscribed";
  EXPECT_FALSE(video_seen(*elsewhere.client, 50)) << "another room";
  EXPECT_EQ(server->stats().video_forwarded, 6u) << "frames 3 and 4 to the one subscriber";

  // After unsubscribing, and after the share stops, nothing more is forwarded.
  watcher.client->subscribe(id, false);
  ASSERT_TRUE(until([&](const VoiceServerStats&) { return true; }));
  sharer.client->send_frame(5, frame_of(5, 3000), true);
  EXPECT_FALSE(video_seen(*watcher.client, 200));
  watcher.client->subscribe(id);
  ASSERT_TRUE(wait_keyframe_request(*sharer.client));
  sharer.client->set_sharing(false);
  sharer.client->send_frame(6, frame_of(6, 3000), true);
  ASSERT_TRUE(until([](const VoiceServerStats& s) { return s.dropped_not_sharing == 4; }));  // 1 + 3 fragments
  EXPECT_FALSE(video_seen(*watcher.client, 200));
  EXPECT_EQ(server->stats().video_forwarded, 6u);
}

TEST_F(VoiceServerTest, ALostFragmentIsHealedByTheNextFrameAfterTheViewersKeyframeRequest) {
  start();
  auto sharer = join("ava", "room-a"), watcher = join("ben", "room-a");
  wait_roster({sharer.client.get(), watcher.client.get()}, 2);
  std::uint32_t id = 0;
  ASSERT_TRUE(share_and_subscribe(*sharer.client, *watcher.client, id));

  Viewer v{*watcher.client, id};
  std::uint32_t frame = 1;
  bool key = true;
  auto send = [&](int skip = -1) {
    sharer.client->send_frame(frame, frame_of(frame, 4000), key, skip);
    key = false;
    ++frame;
  };
  for (int i = 0; i < 5; ++i) {
    send();
    ASSERT_TRUE(v.wait_frame(frame - 1));
  }
  // Frame 6 loses a fragment; frame 7 arrives whole, which tells the viewer 6 is gone.
  send(1);
  send();
  EXPECT_TRUE(v.client.wait_until(
      [&](const w::Incoming& in) {
        v.take(in);
        return v.requests == 1;
      },
      kWaitMs));
  EXPECT_EQ(v.frames.back(), 5u) << "nothing undecodable is handed on";
  // The request reaches the sharer, whose next frame is a keyframe: the picture is back one
  // round trip plus one frame after the loss was noticed.
  ASSERT_TRUE(wait_keyframe_request(*sharer.client));
  key = true;
  send();
  ASSERT_TRUE(v.wait_frame(8));
  EXPECT_EQ(v.keyframes, (std::vector<std::uint32_t>{1, 8}));
  send();
  ASSERT_TRUE(v.wait_frame(9));
  EXPECT_EQ(v.requests, 1u);
  EXPECT_EQ(server->stats().keyframe_requests, 2u);  // the subscription's and the viewer's
}

// Frames wait for a slow viewer; the session of the sharer or of the viewer ends (a leave;
// silence and expiry end sessions the same way): what waited is freed, and a share whose sharer
// left is gone from the viewer's roster.
TEST_F(VoiceServerTest, AShareEndsWithItsSharersSessionAndWhatWaitedForAViewerIsFreed) {
  for (const bool sharer_leaves : {true, false}) {
    SCOPED_TRACE(sharer_leaves ? "the sharer leaves" : "the viewer leaves");
    VoiceServerOptions o;
    o.video.viewer_start_rate = 2000;  // after its first 64 kB, the viewer gets a fragment a second
    start(o);
    auto sharer = join("ava", "room-a"), watcher = join("ben", "room-a");
    wait_roster({sharer.client.get(), watcher.client.get()}, 2);
    std::uint32_t id = 0;
    ASSERT_TRUE(share_and_subscribe(*sharer.client, *watcher.client, id));
    sharer.client->send_frame(1, frame_of(1, 60 * w::MAX_VIDEO_FRAGMENT_BYTES), true);
    sharer.client->send_frame(2, frame_of(2, 60 * w::MAX_VIDEO_FRAGMENT_BYTES), false);
    ASSERT_TRUE(until([](const VoiceServerStats& s) { return s.video_queued_bytes > 0; }));

    server->end_session((sharer_leaves ? sharer : watcher).handle, w::CloseReason::left);
    // Once the one who stayed sees the other gone, nothing waits any more (the counters are
    // published before the roster goes out).
    TestClient& stays = *(sharer_leaves ? watcher : sharer).client;
    wait_roster({&stays}, 1);
    EXPECT_EQ(server->stats().video_queued_bytes, 0u);
    if (sharer_leaves) {
      EXPECT_FALSE(stays.wait_until([](const w::Incoming& in) { return std::holds_alternative<w::VideoIn>(in); }, 1500))
          << "video after the sharer left";
    } else {
      const auto forwarded = server->stats().video_forwarded;
      sharer.client->send_frame(3, frame_of(3, 500), true);
      ASSERT_TRUE(until([](const VoiceServerStats& s) { return s.video_received >= 121; }));
      EXPECT_EQ(server->stats().video_forwarded, forwarded) << "no one watches any more";
    }
    server.reset();
  }
}

TEST_F(VoiceServerTest, TheSharerIsToldTheLargestSizeItsViewersShow) {
  start();
  auto sharer = join("ava", "room-a"), ben = join("ben", "room-a"), chloe = join("chloe", "room-a"),
       dmitri = join("dmitri", "room-a");
  wait_roster({sharer.client.get(), ben.client.get(), chloe.client.get(), dmitri.client.get()}, 4);
  std::uint32_t id = 0;
  ASSERT_TRUE(share_and_subscribe(*sharer.client, *ben.client, id));
  ASSERT_TRUE(wait_sharing(*chloe.client, id));
  ASSERT_TRUE(wait_sharing(*dmitri.client, id));
  sharer.client->auto_poll = false;  // its keep-alives only where a step sends one

  // Each step, then the size the sharer is told next (0 x 0: no limit).
  struct Step {
    const char* what;
    std::function<void()> act;
    w::VideoSize told;
  };
  const std::vector<Step> steps = {
      {"the one viewer's size", [&] { ben.client->show_size(id, {554, 309}); }, {554, 309}},
      {"a new viewer that has not said lifts the limit", [&] { chloe.client->subscribe(id); }, {0, 0}},
      {"both said: the larger", [&] { chloe.client->show_size(id, {200, 120}); }, {554, 309}},
      {"a focused tile asks for more", [&] { chloe.client->show_size(id, {1280, 720}); }, {1280, 720}},
      {"the box that holds both", [&] { ben.client->show_size(id, {640, 800}); }, {1280, 800}},
      {"a size from one not watching counts for nothing; a viewer leaving does",
       [&] {
         dmitri.client->show_size(id, {3840, 2160});
         chloe.client->subscribe(id, false);
       },
       {640, 800}},
      {"told again at each keep-alive of the sharer", [&] { sharer.client->set_sharing(true); }, {640, 800}},
      {"the last viewer gone", [&] { server->end_session(ben.handle, w::CloseReason::left); }, {0, 0}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    std::optional<w::VideoSize> told;
    sharer.client->wait_until(
        [&](const w::Incoming& in) {
          if (const auto* v = std::get_if<w::VideoSizeIn>(&in)) told = v->size;
          return told.has_value();
        },
        kWaitMs);
    ASSERT_TRUE(told);
    EXPECT_EQ(told->width, step.told.width);
    EXPECT_EQ(told->height, step.told.height);
  }
}

TEST_F(VoiceServerTest, AViewerThatReadsNothingHoldsAtMostTwoFramesAndCostsTheOthersNothing) {
  VoiceServerOptions o;
  o.video_rate_bytes = 50'000'000;  // let the sharer go as fast as the test can
  o.video_burst_bytes = 50'000'000;
  o.video.report_timeout_ms = 100;
  o.video.viewer_start_rate = 8'000'000;  // above the share's rate from the start
  start(o);
  auto sharer = join("ava", "room-a"), reader = join("ben", "room-a"), sleeper = join("chloe", "room-a");
  wait_roster({sharer.client.get(), reader.client.get(), sleeper.client.get()}, 3);
  const std::uint32_t id = sharer.client->session().participant_id();
  sharer.client->set_sharing(true);
  ASSERT_TRUE(wait_sharing(*reader.client, id));
  reader.client->subscribe(id);
  sleeper.client->subscribe(id);
  ASSERT_TRUE(until([](const VoiceServerStats& s) { return s.keyframe_requests >= 1; }));
  // From here on the sleeper reads nothing (and sends nothing) while the share runs.

  constexpr std::uint32_t kFrames = 1000;
  constexpr std::size_t kFrameBytes = 6 * w::MAX_VIDEO_FRAGMENT_BYTES;  // 6.9 kB: ~7 MB in all
  std::atomic<bool> done{false};
  Viewer v{*reader.client, id};
  std::thread reading([&] {
    std::uint64_t next_report = 0;
    for (;;) {
      auto in = reader.client->receive(20);
      if (in) v.take(*in);
      else if (done.load()) break;
      if (w::testing::now_us() >= next_report) {
        reader.client->report();
        next_report = w::testing::now_us() + 50'000;
      }
    }
  });
  const std::size_t rss_before = rss_kb();
  const VoiceServerStats before = server->stats();
  for (std::uint32_t f = 1; f <= kFrames; ++f) {
    // Every 25th frame a keyframe, as a sharer answering requests would make them.
    sharer.client->send_frame(f, frame_of(f, kFrameBytes), f % 25 == 1);
    usleep(2000);  // about 3 MB/s
    while (auto in = sharer.client->receive_ready()) {
    }
  }
  ASSERT_TRUE(until([&](const VoiceServerStats& s) { return s.video_received >= before.video_received + kFrames * 6; }));
  ASSERT_TRUE(until([](const VoiceServerStats& s) { return s.video_queued_bytes == 0 || s.video_frames_dropped > 0; }));
  usleep(300'000);
  done = true;
  reading.join();
  const VoiceServerStats after = server->stats();

  // The sleeper's queue never held more than two frames (plus the reader's, bounded alike);
  // the server's memory did not follow the ~7 MB sent at it.
  EXPECT_LE(after.video_queued_peak, 2 * 2 * (kFrameBytes + 6 * (w::SOURCE_ID_BYTES + w::VIDEO_HEADER_BYTES)));
  EXPECT_GT(after.video_frames_dropped, 0u) << "the sleeper fell behind and lost frames";
  EXPECT_LT(rss_kb(), rss_before + 8 * 1024) << "kB";
  // The reader was paced on its own reports and got a decodable stream: every frame it was
  // handed follows the one before, or restarts at a keyframe.
  // (A busy machine may still drop a datagram on the way to the reader.)
  EXPECT_GE(v.frames.size(), kFrames * 3 / 4);
  for (std::size_t i = 1; i < v.frames.size(); ++i)
    if (v.frames[i] != v.frames[i - 1] + 1) {
      EXPECT_EQ(v.frames[i] % 25, 1u) << "a restart is at a keyframe";
    }
  std::printf("reader: %zu of %u frames, %zu keyframe requests; frames the server dropped: %llu\n", v.frames.size(),
              kFrames, v.requests, static_cast<unsigned long long>(after.video_frames_dropped));
}
