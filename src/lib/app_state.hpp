#pragma once
// The host state shared by the native commands: the audio engine, the SFU voice client and
// the mute state, each a shared handle to a value behind its own lock.
#include <memory>
#include <mutex>
#include <utility>

#include "audio/engine.hpp"
#include "voice/client.hpp"
#include "voice/media.hpp"

namespace juv {

// A value and the plain lock that guards it.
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

// Commands that need several members lock them in the order voice_client, audio_engine,
// mute_state, or mute_state then audio_engine; commands never run concurrently.
struct AppState {
  std::shared_ptr<Locked<audio::AudioEngine>> audio_engine;
  std::shared_ptr<Locked<voice::VoiceClient>> voice_client;
  std::shared_ptr<Locked<MuteState>> mute_state;
  // How connect_voice sets up the media session, and where the session's events go. The
  // events are raised on the media thread: the sink must hand them to the main loop.
  voice::MediaSettings voice_settings;
  voice::MediaEventSink voice_events;
};

// Creates the engine on the system's audio host, a disconnected voice client and the mute
// state (muted and deafened false). JUV_VOICE_LOW_LATENCY=1 selects 10 ms frames and periods.
std::shared_ptr<AppState> create_app_state();
// The same on a given audio host (tests use a fake one).
std::shared_ptr<AppState> create_app_state(std::shared_ptr<audio::Host> host);

}  // namespace juv
