#pragma once
// The state the native commands act on: the audio engine, the SFU voice client (with its media
// session) and the mute state.
//
// Threads. Commands run one at a time on the main thread, so these members need no lock. The
// audio engine's stream workers and the voice media thread share only what the engine and the
// media session hand them (their own atomics, rings and ports), never these members. Data that
// another thread must read or write while commands run goes into its own value held as
// std::shared_ptr<Locked<T>> (declared below), so that thread keeps it alive and every access
// names the lock it takes; nothing else here is to be touched off the main thread.
#include <memory>
#include <mutex>
#include <utility>

#include <string>

#include "audio/engine.hpp"
#include "commands/settings.hpp"
#include "input/key_watcher.hpp"
#include "input/portal_shortcut.hpp"
#include "share/session.hpp"
#include "voice/client.hpp"
#include "voice/media.hpp"
#include "voice/monitor.hpp"
#include "voice/video_link.hpp"

namespace juv {

// A value and the plain lock that guards it, for data shared with another thread.
template <typename T>
struct Locked {
  template <typename... A>
  explicit Locked(A&&... a) : value(std::forward<A>(a)...) {}
  std::mutex lock;
  T value;
};

// What the interface last asked for; only the commands act on it.
struct MuteState {
  bool muted = false;
  bool deafened = false;
};

struct AppState {
  explicit AppState(std::shared_ptr<audio::Host> host) : audio_engine(std::move(host)) {}
  ~AppState() {
    key_watcher.reset();  // its thread presses the gate
    portal_shortcut.reset();
    monitor.reset();
  }

  audio::AudioEngine audio_engine;
  voice::VoiceClient voice_client;
  MuteState mute_state;
  // How connect_voice sets up the media session, and where the session's events go. The
  // events are raised on the media thread: the sink must hand them to the main loop.
  voice::MediaSettings voice_settings;
  voice::MediaEventSink voice_events;

  // Screen sharing on the voice connection: its video link (made by connect_voice), the share
  // this user runs (if any), where whole frames of watched shares go (raised on the media
  // thread, like voice_events), and a way to run work on the main thread from another one.
  std::shared_ptr<voice::VideoLink> video_link;
  std::unique_ptr<share::ShareSession> share;
  std::uint64_t share_generation = 0;  // +1 per share started, so a late failure stops only its own
  voice::VideoFrameSink video_frames;
  std::function<void(std::function<void()>)> run_on_main;
  // The user's settings as held in the settings file, and what puts them into effect: the
  // push-to-talk gate (pressed by the key watcher, or by the page while the window has the
  // focus), how the key is read here, and the microphone check outside calls.
  SettingsStore settings;
  std::shared_ptr<voice::TransmitGate> push_to_talk = std::make_shared<voice::TransmitGate>();
  std::string push_to_talk_method = "focused";
  std::unique_ptr<input::KeyWatcher> key_watcher;
  std::unique_ptr<input::PortalShortcut> portal_shortcut;  // on Wayland, the portal's shortcut
  std::unique_ptr<voice::InputMonitor> monitor;
  // The streams the microphone check started (stopped with it).
  bool monitor_started_capture = false, monitor_started_playback = false;
  // JUV_VOICE_LOW_LATENCY=1: 10 ms frames whatever the settings say.
  bool forced_low_latency = false;
};

// Creates the engine on the system's audio host, a disconnected voice client and the mute
// state (muted and deafened false), loads the settings file and applies it.
// JUV_VOICE_LOW_LATENCY=1 selects 10 ms frames and periods.
std::shared_ptr<AppState> create_app_state();
// The same on a given audio host (tests use a fake one) with the settings file at
// `settings_path` (empty: settings kept in memory only).
std::shared_ptr<AppState> create_app_state(std::shared_ptr<audio::Host> host, std::string settings_path = {});

}  // namespace juv
