// Two and three desktop hosts' voice sides in one process, through the real voice server on
// loopback, on paced audio devices: a tone captured by one comes out of the other's speaker,
// mute silences it, the roster and speaking flags follow, and another room hears nothing;
// push-to-talk sends only while its key is held (also a key read globally from the X server
// while another window has the focus), and one participant's volume scales only them; a
// server that goes silent is reported lost, once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <cmath>
#include <numbers>
#include <thread>

#include "support/eventually.hpp"
#include "support/voice_peer.hpp"
#include "voice_server.hpp"

// Last: Xlib's macros would clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace juv {
namespace {

using namespace std::chrono_literals;
using test::VoicePeer;

using test::eventually;

// A tone in beeps (300 ms on, 200 ms off): a steady tone would be learnt as background noise
// and suppressed, as it should be. The automatic gain brings it down by about 12 dB.
VoicePeer::Signal tone(double hz, float amp) {
  return [hz, amp](std::uint64_t at) {
    if (at % 24000 >= 14400) return 0.0f;
    return amp * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(at) / 48000));
  };
}

// Amplitude of one frequency over the last 500 ms played (a beep cycle).
double recent_level(const VoicePeer& peer, double hz) {
  auto all = peer.played();
  const std::size_t n = 24000;
  if (all.size() < n) return 0;
  const float* x = all.data() + all.size() - n;
  double w = 2 * std::numbers::pi * hz / 48000, c = 2 * std::cos(w), s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double s0 = x[i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return std::sqrt(2 * power) / static_cast<double>(n);
}

double recent_rms(const VoicePeer& peer) {
  auto all = peer.played();
  const std::size_t n = 24000;
  if (all.size() < n) return 0;
  double sum = 0;
  for (std::size_t i = all.size() - n; i < all.size(); ++i) sum += all[i] * all[i];
  return std::sqrt(sum / n);
}

bool roster_has(const VoicePeer& peer, const std::string& user, const char* key = nullptr, bool value = true) {
  for (const auto& p : peer.roster())
    if (p.at("userId") == user) return !key || p.at(key) == value;
  return false;
}

class VoiceSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    juvb::VoiceServerOptions options;
    server = juvb::VoiceServer::start(options, &error);
    ASSERT_TRUE(server) << error;
  }

  std::unique_ptr<VoicePeer> join(const std::string& user, const std::string& room) {
    juvb::VoiceServer::Token token;
    for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(user[0] * 31 + i * 7 + room[0]);
    handles[user] = server->add_session(token, user, room, 3600'000);
    auto peer = std::make_unique<VoicePeer>(epoch);
    std::string err = peer->connect("127.0.0.1", static_cast<std::uint16_t>(server->port()), test::hex16(token));
    EXPECT_EQ(err, "");
    return peer;
  }

  std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
  std::unique_ptr<juvb::VoiceServer> server;
  std::map<std::string, std::uint64_t> handles;
};

TEST_F(VoiceSessionTest, ToneCrossesBothWaysMuteSilencesAndOtherRoomsHearNothing) {
  auto a = join("alice", "room-1");
  auto b = join("bob", "room-1");
  auto c = join("carol", "room-2");
  a->set_signal(tone(440, 0.3f));
  b->set_signal(tone(660, 0.3f));
  c->set_signal(tone(880, 0.3f));

  // Each hears the other's tone, and not their own.
  ASSERT_TRUE(eventually([&] { return recent_level(*b, 440) > 0.015; }))
      << "bob never heard alice: a captured " << a->counters()->frames_captured << " sent " << a->counters()->packets_sent
      << " connected " << a->counters()->connected << " b received " << b->counters()->packets_received << " played "
      << b->counters()->frames_played << " level " << recent_level(*b, 440) << " rms " << recent_rms(*b);
  ASSERT_TRUE(eventually([&] { return recent_level(*a, 660) > 0.015; })) << "alice never heard bob";
  EXPECT_LT(recent_level(*b, 880), 0.003) << "bob heard another room";
  EXPECT_LT(recent_rms(*c), 0.003) << "carol heard another room";

  // Both rosters list the room's two participants, speaking.
  EXPECT_TRUE(eventually([&] { return roster_has(*b, "alice") && roster_has(*b, "bob") && !roster_has(*b, "carol"); }));
  EXPECT_TRUE(eventually([&] {
    for (auto& [name, payload] : b->events())
      if (name == "voice://speaking" && payload.at("userId") == "alice" && payload.at("speaking") == true) return true;
    return false;
  }));

  // Alice mutes: Bob's speaker goes quiet and his roster shows her muted; keep-alives keep her in.
  ASSERT_EQ(a->command("set_muted", {{"muted", true}}), "");
  EXPECT_TRUE(eventually([&] { return recent_rms(*b) < 0.005; })) << "still hearing alice after mute";
  EXPECT_TRUE(eventually([&] { return roster_has(*b, "alice", "muted", true); }));
  EXPECT_TRUE(eventually([&] { return recent_level(*a, 660) > 0.015; }))
      << "alice stopped hearing bob: received " << a->counters()->packets_received << " played "
      << a->counters()->frames_played << " level " << recent_level(*a, 660) << " rms " << recent_rms(*a)
      << " blocks " << a->device().playback_blocks();

  // Bob deafens: nothing more is played to him, and Alice sees it.
  ASSERT_EQ(b->command("set_deafened", {{"deafened", true}}), "");
  EXPECT_TRUE(eventually([&] { return roster_has(*a, "bob", "deafened", true); }));

  // Alice leaves (her host disconnects, the backend ends her session): she drops out of Bob's roster.
  a.reset();
  server->end_session(handles["alice"], wire::CloseReason::left);
  EXPECT_TRUE(eventually([&] { return !roster_has(*b, "alice"); }));
}


// A UDP relay between one client and the voice server that can be cut: from then on nothing
// passes either way, as when a server dies without a word.
class CuttableRelay {
 public:
  explicit CuttableRelay(int server_port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    front_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bind(front_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    a.sin_port = htons(static_cast<std::uint16_t>(server_port));
    back_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    connect(back_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    thread_ = std::thread([this] {
      sockaddr_in client{};
      socklen_t client_len = 0;
      std::uint8_t buf[2048];
      while (!stop_) {
        pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
        if (::poll(fds, 2, 50) <= 0) continue;
        if (fds[0].revents & POLLIN) {
          client_len = sizeof client;
          const ssize_t n = recvfrom(front_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&client), &client_len);
          if (n > 0 && !cut_) send(back_, buf, static_cast<size_t>(n), 0);
        }
        if (fds[1].revents & POLLIN) {
          const ssize_t n = recv(back_, buf, sizeof buf, 0);
          if (n > 0 && !cut_ && client_len) sendto(front_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&client), client_len);
        }
      }
    });
  }
  ~CuttableRelay() {
    stop_ = true;
    thread_.join();
    close(front_);
    close(back_);
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  void cut() { cut_ = true; }

 private:
  int front_ = -1, back_ = -1, port_ = 0;
  std::atomic<bool> stop_{false}, cut_{false};
  std::thread thread_;
};

TEST(VoiceServerLoss, AServerThatGoesSilentIsReportedLostOnce) {
  juvb::VoiceServerOptions options;
  // Both announced in the WELCOME: the client hears a PONG every 300 ms while the path works
  // and calls the server lost after a second without one.
  options.idle_timeout_ms = 1000;
  options.keepalive_ms = 300;
  std::string error;
  auto server = juvb::VoiceServer::start(options, &error);
  ASSERT_TRUE(server) << error;
  juvb::VoiceServer::Token token{};
  token[0] = 42;
  server->add_session(token, "alice", "room-1", 3600'000);
  CuttableRelay relay(server->port());
  VoicePeer alice(std::chrono::steady_clock::now());
  ASSERT_EQ(alice.connect("127.0.0.1", relay.port(), test::hex16(token)), "");
  ASSERT_TRUE(eventually([&] { return roster_has(alice, "alice"); }));

  relay.cut();
  auto lost = [&] {
    int n = 0;
    for (auto& [name, payload] : alice.events()) n += name == "voice://closed" && payload.at("reason") == "server_lost";
    return n;
  };
  EXPECT_TRUE(eventually([&] { return lost() > 0; }));
  std::this_thread::sleep_for(1500ms);  // a few more keep-alive rounds go unanswered
  EXPECT_EQ(lost(), 1);
}


// Alice talks with push-to-talk (pressed by the page here): Bob hears nothing until the key
// is down, hears her at half amplitude once he sets her to 50 %, and nothing again after the
// release delay.
TEST_F(VoiceSessionTest, PushToTalkSendsOnlyWhileHeldAndAPersonsVolumeScalesOnlyThem) {
  auto a = join("alice", "room-1");
  auto b = join("bob", "room-1");
  // Alice's own gain control and noise suppression stay out of it: they move her level over
  // time, and the test compares her level before and after Bob's change.
  ASSERT_EQ(a->command("update_settings", {{"changes", {{"audio", {{"inputMode", "pushToTalk"},
                                                                   {"pushToTalkReleaseMs", 300},
                                                                   {"automaticGain", false},
                                                                   {"noiseSuppression", false}}}}}}),
            "");
  a->set_signal(tone(440, 0.3f));
  std::this_thread::sleep_for(1500ms);
  EXPECT_LT(recent_level(*b, 440), 0.003) << "alice was heard without pressing the key";
  EXPECT_EQ(a->counters()->packets_sent.load(), 0u);

  ASSERT_EQ(a->command("set_push_to_talk_pressed", {{"pressed", true}}), "");
  ASSERT_TRUE(eventually([&] { return recent_level(*b, 440) > 0.015; })) << "bob never heard alice's key held";
  std::this_thread::sleep_for(1000ms);
  // On a loaded machine a late packet now and then lets concealment fade part of a window, which
  // only ever lowers a level: so the full level is the highest of a few windows, the halved level
  // must show up within a while, and no later window may come back near the full one.
  auto loudest = [&] {
    double best = 0;
    for (int i = 0; i < 5; ++i, std::this_thread::sleep_for(200ms)) best = std::max(best, recent_level(*b, 440));
    return best;
  };
  const double full = loudest();
  ASSERT_EQ(b->command("update_settings", {{"changes", {{"participants", {{"alice", {{"volume", 50}}}}}}}}), "");
  double half = 0;
  EXPECT_TRUE(eventually([&] {
    half = recent_level(*b, 440);
    return half / full > 0.35 && half / full < 0.7;
  })) << full << " -> " << half;
  half = loudest();
  EXPECT_LT(half / full, 0.7) << full << " -> " << half;

  ASSERT_EQ(a->command("set_push_to_talk_pressed", {{"pressed", false}}), "");
  EXPECT_TRUE(eventually([&] { return recent_level(*b, 440) < 0.003; })) << "alice still heard after the release";
}

// The key is read from the X server with XInput raw events while another client's window has
// the focus; XTest injects it as a keyboard would.
TEST_F(VoiceSessionTest, PushToTalkKeyIsReadGloballyOnX11WhileAnotherWindowHasTheFocus) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr) << "needs an X display (run under xvfb-run)";
  Window other = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 200, 0, 0, 0);
  XMapWindow(display, other);
  XSync(display, False);
  XSetInputFocus(display, other, RevertToParent, CurrentTime);
  XSync(display, False);

  auto a = join("alice", "room-1");
  auto b = join("bob", "room-1");
  ASSERT_EQ(a->state().push_to_talk_method, "global");
  ASSERT_EQ(a->command("update_settings", {{"changes", {{"audio", {{"inputMode", "pushToTalk"},
                                                                   {"pushToTalkKey", "KeyV"},
                                                                   {"pushToTalkReleaseMs", 300}}}}}}),
            "");
  ASSERT_NE(a->state().key_watcher, nullptr);
  a->set_signal(tone(440, 0.3f));
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(a->counters()->packets_sent.load(), 0u);

  const KeyCode v = XKeysymToKeycode(display, XK_v);
  XTestFakeKeyEvent(display, v, True, CurrentTime);
  XFlush(display);
  ASSERT_TRUE(eventually([&] { return a->state().push_to_talk->held(); })) << "the key press was not seen";
  ASSERT_TRUE(eventually([&] { return recent_level(*b, 440) > 0.015; })) << "bob never heard alice";
  Window focus;
  int revert;
  XGetInputFocus(display, &focus, &revert);
  EXPECT_EQ(focus, other);  // nothing took the focus or grabbed the key

  XTestFakeKeyEvent(display, v, False, CurrentTime);
  XFlush(display);
  ASSERT_TRUE(eventually([&] { return !a->state().push_to_talk->held(); }));
  // Still sending during the release delay, silent after it.
  auto sent = a->counters()->packets_sent.load();
  EXPECT_TRUE(eventually([&] { return a->counters()->packets_sent.load() > sent; }));
  EXPECT_TRUE(eventually([&] { return recent_level(*b, 440) < 0.003; })) << "still heard after the release";
  sent = a->counters()->packets_sent.load();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(a->counters()->packets_sent.load(), sent);
  XDestroyWindow(display, other);
  XCloseDisplay(display);
}

}  // namespace
}  // namespace juv
