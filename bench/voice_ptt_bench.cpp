// Push-to-talk, from the key press to the first voice packet on the wire: one host's voice side
// on a paced audio device, joined to the real voice server on loopback, in push-to-talk mode
// with a tone in its microphone. The key is pressed on the X display through XTest and read
// back by the host's XInput key watcher, as a game's key would be; without a display the gate
// is pressed directly. Prints voice_ptt_press_to_send_ms (median of 20 presses) and its p95.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <thread>
#include <vector>

#include "support/voice_peer.hpp"
#include "voice_server.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int main() {
  std::string error;
  auto server = juvb::VoiceServer::start({}, &error);
  if (!server) {
    std::fprintf(stderr, "voice_ptt_bench: %s\n", error.c_str());
    return 1;
  }
  juvb::VoiceServer::Token token{};
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(7 * i + 3);
  server->add_session(token, "alice", "room", 3600'000);
  juv::test::VoicePeer peer(Clock::now());
  if (auto err = peer.connect("127.0.0.1", static_cast<std::uint16_t>(server->port()), juv::test::hex16(token)); !err.empty()) {
    std::fprintf(stderr, "voice_ptt_bench: connect failed: %s\n", err.c_str());
    return 1;
  }
  peer.set_signal([](std::uint64_t at) {
    return 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * static_cast<double>(at) / 48000));
  });
  Display* display = XOpenDisplay(nullptr);
  const bool x11 = display && peer.state().push_to_talk_method == "global";
  peer.command("update_settings", {{"changes", {{"audio", {{"inputMode", "pushToTalk"},
                                                          {"pushToTalkKey", x11 ? "KeyV" : ""},
                                                          {"pushToTalkReleaseMs", 0}}}}}});
  const KeyCode v = x11 ? XKeysymToKeycode(display, XK_v) : 0;
  std::this_thread::sleep_for(1000ms);

  std::vector<double> ms;
  for (int i = 0; i < 20; ++i) {
    auto before = peer.counters()->packets_sent.load();
    auto t0 = Clock::now();
    if (x11) {
      XTestFakeKeyEvent(display, v, True, CurrentTime);
      XFlush(display);
    } else {
      peer.state().push_to_talk->press();
    }
    while (peer.counters()->packets_sent.load() == before && Clock::now() - t0 < 2s) std::this_thread::sleep_for(100us);
    if (peer.counters()->packets_sent.load() != before)
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 13 * (i % 5)));  // a press of varying phase
    if (x11) {
      XTestFakeKeyEvent(display, v, False, CurrentTime);
      XFlush(display);
    } else {
      peer.state().push_to_talk->release();
    }
    std::this_thread::sleep_for(300ms);
  }
  if (display) XCloseDisplay(display);
  if (ms.empty()) {
    std::fprintf(stderr, "voice_ptt_bench: no press was sent\n");
    return 1;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("voice_ptt_press_to_send_ms: %.1f ms\n", ms[ms.size() / 2]);
  std::printf("voice_ptt_press_to_send_p95_ms: %.1f ms\n", ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]);
  std::fprintf(stderr, "voice_ptt_bench: %zu of 20 presses sent, key read %s\n", ms.size(), x11 ? "through XInput" : "from the gate");
  return 0;
}
