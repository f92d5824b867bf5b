// Screen sharing in the host, on an X display of the test's own: the X11 source grabs what is
// on screen when it changed (cursor included) and follows a window until it closes; the picker
// lists the screen and named windows with previews; and a share started through the commands
// reaches a watching peer through the real voice server as frames that decode to what is on the
// sharer's screen, the sharer's own preview included, and ends when the sharer stops. Also the
// sharer's bitrate following the uplink's loss and round trip.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <tuple>

#include "share/capture.hpp"
#include "share/decoder.hpp"
#include "support/eventually.hpp"
#include "support/voice_peer.hpp"
#include "support/x_desk.hpp"
#include "voice/video_link.hpp"
#include "voice_server.hpp"

namespace juv {
namespace {

using namespace std::chrono_literals;
using test::Painter;
using test::VoicePeer;

using test::eventually;

std::uint32_t pixel(const share::Picture& p, int x, int y) {
  const std::uint8_t* d = p.data + static_cast<std::size_t>(y) * p.stride + x * 4;
  return (std::uint32_t{d[2]} << 16) | (std::uint32_t{d[1]} << 8) | d[0];
}

// Colours after lossy coding: each channel within `tolerance`.
bool near(std::uint32_t a, std::uint32_t b, int tolerance = 40) {
  for (int shift : {0, 8, 16})
    if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) > tolerance) return false;
  return true;
}

class ShareTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { desk = std::make_unique<test::XDesk>(); }
  static void TearDownTestSuite() { desk.reset(); }
  static std::unique_ptr<test::XDesk> desk;
  Painter paint;
};
std::unique_ptr<test::XDesk> ShareTest::desk;

TEST_F(ShareTest, TheScreenIsGrabbedWhenSomethingChangedAndTheCursorIsDrawnIn) {
  const auto w = paint.window(0, 0, 1280, 1024, 0xff0000);
  paint.warp_pointer(1000, 900);
  auto source = share::open_x11_source("screen");
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ((*source)->width(), 1280);
  share::Picture p;
  ASSERT_TRUE((*source)->grab(p, true).value());
  EXPECT_EQ(pixel(p, 100, 100), 0xff0000u);
  EXPECT_FALSE((*source)->grab(p, false).value()) << "nothing changed";

  paint.fill(w, 0x0000ff);
  EXPECT_TRUE(eventually([&] { return (*source)->grab(p, false).value(); }));
  EXPECT_EQ(pixel(p, 100, 100), 0x0000ffu);

  // Moving the pointer is a change of its own; the cursor is in the picture where it is.
  EXPECT_FALSE((*source)->grab(p, false).value());
  paint.warp_pointer(500, 400);
  EXPECT_TRUE(eventually([&] { return (*source)->grab(p, false).value(); }));
  int cursor_pixels = 0;
  for (int y = 380; y < 420; ++y)
    for (int x = 480; x < 520; ++x) cursor_pixels += pixel(p, x, y) != 0x0000ffu;
  EXPECT_GT(cursor_pixels, 10);
  EXPECT_EQ(pixel(p, 100, 100), 0x0000ffu);
  paint.destroy(w);
}

TEST_F(ShareTest, ThePickerListsTheScreenAndNamedWindowsWithPreviews) {
  const auto w = paint.window(200, 150, 400, 300, 0x00ff00, "Pattern window");
  auto list = share::list_x11_sources(240);
  ASSERT_TRUE(list) << list.error();
  ASSERT_FALSE(list->empty());
  EXPECT_EQ((*list)[0].id, "screen");
  EXPECT_EQ((*list)[0].name, "Entire screen");
  EXPECT_EQ((*list)[0].preview.rfind("data:image/jpeg;base64,", 0), 0u);
  const auto it = std::find_if(list->begin(), list->end(), [](const auto& s) { return s.name == "Pattern window"; });
  ASSERT_NE(it, list->end());
  EXPECT_EQ(it->kind, "window");
  EXPECT_EQ(it->id, "window:" + std::to_string(w));
  EXPECT_EQ(it->width, 400);
  EXPECT_FALSE(it->preview.empty());
  paint.destroy(w);
}

TEST_F(ShareTest, AWindowIsFollowedWhereItGoesAndItsShareFailsWhenItCloses) {
  const auto w = paint.window(100, 100, 300, 200, 0x00ff00, "Green");
  paint.window(0, 0, 1280, 1024, 0x000000);  // a black background, then the window on top again
  paint.destroy(w);
  const auto green = paint.window(100, 100, 300, 200, 0x00ff00, "Green");
  auto source = share::open_x11_source("window:" + std::to_string(green));
  ASSERT_TRUE(source) << source.error();
  share::Picture p;
  ASSERT_TRUE((*source)->grab(p, true).value());
  EXPECT_EQ(p.width, 300);
  EXPECT_EQ(pixel(p, 150, 100), 0x00ff00u);
  paint.move(green, 600, 500);
  ASSERT_TRUE(eventually([&] { return (*source)->grab(p, false).value(); }));
  EXPECT_EQ(pixel(p, 150, 100), 0x00ff00u) << "the window, not the place it left";
  paint.destroy(green);
  auto gone = (*source)->grab(p, false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "The shared window was closed");
  EXPECT_EQ(error_of(share::open_x11_source("window:12345")), "That window is no longer there");
}

class ShareSessionTest : public ShareTest {
 protected:
  void SetUp() override {
    std::string error;
    server = juvb::VoiceServer::start(juvb::VoiceServerOptions{}, &error);
    ASSERT_TRUE(server) << error;
  }
  std::unique_ptr<VoicePeer> join(const std::string& user, const std::string& room) {
    juvb::VoiceServer::Token token;
    for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(user[0] * 31 + i * 7 + room[0]);
    server->add_session(token, user, room, 3600'000);
    auto peer = std::make_unique<VoicePeer>(std::chrono::steady_clock::now());
    EXPECT_EQ(peer->connect("127.0.0.1", static_cast<std::uint16_t>(server->port()), test::hex16(token)), "");
    return peer;
  }
  static bool sharing(const VoicePeer& peer, const std::string& user) {
    for (const auto& p : peer.roster())
      if (p.at("userId") == user) return p.value("sharing", false);
    return false;
  }
  // Decodes a peer's frames of one share from its first keyframe; the last picture.
  static share::DecodedPicture last_picture(const VoicePeer& peer, const std::string& user) {
    share::DecodedPicture out;
    auto decoder = share::Vp8Decoder::create();
    bool started = false;
    for (const auto& f : peer.frames()) {
      if (f.user_id != user || (!started && !f.keyframe)) continue;
      started = true;
      EXPECT_TRUE(decoder.value()->decode(f.data.data(), f.data.size(), out).ok());
    }
    return out;
  }
  std::unique_ptr<juvb::VoiceServer> server;
};

TEST_F(ShareSessionTest, AWatcherGetsDecodableFramesOfTheSharersScreenUntilTheShareStops) {
  const auto bg = paint.window(0, 0, 1280, 1024, 0xff0000);
  paint.warp_pointer(1270, 1010);  // the cursor out of the way of the pixels looked at
  auto alice = join("alice", "room-1"), bob = join("bob", "room-1"), carol = join("carol", "room-1");
  ASSERT_TRUE(eventually([&] { return carol->roster().size() == 3; }));

  EXPECT_EQ(bob->command("start_share", {{"sourceId", "nowhere"}}), "Unknown screen share source: nowhere");
  ASSERT_EQ(alice->command("start_share", {{"sourceId", "screen"}}), "");
  ASSERT_TRUE(eventually([&] { return sharing(*bob, "alice") && sharing(*carol, "alice"); }));
  ASSERT_EQ(bob->command("watch_share", {{"userId", "alice"}, {"watching", true}}), "");
  ASSERT_EQ(alice->command("watch_share", {{"userId", "alice"}, {"watching", true}}), "");  // her own preview

  // Bob's frames start at a keyframe and show the sharer's red screen, scaled to 720 lines.
  ASSERT_TRUE(eventually([&] { return !bob->frames().empty(); }));
  EXPECT_TRUE(bob->frames().front().keyframe);
  auto picture = last_picture(*bob, "alice");
  EXPECT_EQ(picture.width, 900);
  EXPECT_EQ(picture.height, 720);
  EXPECT_TRUE(near(picture.at(300, 200), 0xff0000)) << std::hex << picture.at(300, 200);

  // A change on the sharer's screen reaches him.
  paint.fill(bg, 0x00ff00);
  EXPECT_TRUE(eventually([&] { return near(last_picture(*bob, "alice").at(300, 200), 0x00ff00); }));
  EXPECT_TRUE(eventually([&] { return near(last_picture(*alice, "alice").at(300, 200), 0x00ff00); })) << "own preview";
  EXPECT_TRUE(carol->frames().empty()) << "carol never watched";

  // Bob shows the share in a 554 x 309 tile: alice encodes no larger, in her screen's
  // proportions; a tile larger than her quality's size gets that size.
  for (const auto& [w, h, want_w, want_h] : {std::tuple{554, 309, 386, 308}, std::tuple{3840, 2160, 900, 720}}) {
    ASSERT_EQ(bob->command("watch_share", {{"userId", "alice"}, {"watching", true}, {"width", w}, {"height", h}}), "");
    EXPECT_TRUE(eventually([&] {
      const auto p = last_picture(*bob, "alice");
      return p.width == want_w && p.height == want_h;
    })) << w << " x " << h;
  }
  EXPECT_TRUE(near(last_picture(*bob, "alice").at(300, 200), 0x00ff00));

  // The share stops: everyone's roster says so and no more frames come.
  ASSERT_EQ(alice->command("stop_share"), "");
  ASSERT_TRUE(eventually([&] { return !sharing(*bob, "alice") && !sharing(*carol, "alice"); }));
  const std::size_t seen = bob->frames().size();
  paint.fill(bg, 0x0000ff);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(bob->frames().size(), seen);
  EXPECT_EQ(alice->state().share, nullptr);
  paint.destroy(bg);
}

// Each keep-alive answer moves the sharer's bitrate: heavy loss cuts it hard, some loss or a
// round trip far above the path's best cuts it gently, a clean path raises it slowly; always
// within the range, and only while sharing.
TEST(ShareBitrate, FollowsTheUplinksLossAndRoundTripWithinItsRange) {
  voice::VideoLink link([](const voice::ShownFrame&) { return true; });
  link.set_bitrate_range(1000, 150, 1500);
  auto pong = [&](float loss, std::uint32_t rtt_ms) {
    wire::ClientStats s;
    s.uplink_loss = loss;
    s.smoothed_rtt_us = rtt_ms * 1000;
    link.on_pong(s);
    return link.target_kbps();
  };
  EXPECT_EQ(pong(0, 20), 1000u) << "not sharing: left alone";
  link.set_sharing(true);
  struct Step {
    float loss;
    std::uint32_t rtt_ms, kbps;
  };
  const Step steps[] = {
      {0, 20, 1080},      // clean: +8 %
      {0.05f, 20, 918},   // some loss: -15 %
      {0.2f, 20, 550},    // heavy loss: -40 %
      {0, 130, 594},      // 130 ms against a best of 20: not yet a queue (2 x 20 + 100)
      {0, 200, 504},      // 200 ms: a queue builds, -15 %
      {0.5f, 20, 302},    // -40 %
      {0.5f, 20, 181},
      {0.5f, 20, 150},    // never below the floor
  };
  for (const Step& step : steps) EXPECT_EQ(pong(step.loss, step.rtt_ms), step.kbps) << step.loss << " " << step.rtt_ms;
  for (int i = 0; i < 60; ++i) pong(0, 20);
  EXPECT_EQ(link.target_kbps(), 1500u) << "never above the ceiling";
}

}  // namespace
}  // namespace juv
