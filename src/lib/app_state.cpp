/*
 * Creates the shared host state, with the engine, voice client and mute state each behind its own
 * lock, and applies the low-latency switch from the environment.
 */
#include "lib/app_state.hpp"

#include <cstdlib>
#include <string_view>

namespace juv {

std::shared_ptr<AppState> create_app_state(std::shared_ptr<audio::Host> host) {
  auto state = std::make_shared<AppState>();
  state->audio_engine = std::make_shared<Locked<audio::AudioEngine>>(std::move(host));
  state->voice_client = std::make_shared<Locked<voice::VoiceClient>>();
  state->mute_state = std::make_shared<Locked<MuteState>>();
  const char* low_latency = std::getenv("JUV_VOICE_LOW_LATENCY");
  // Only the exact value "1" turns it on; the engine and the voice frame size change together.
  if (low_latency && std::string_view(low_latency) == "1") {
    state->audio_engine->value.set_low_latency(true);
    state->voice_settings.frame_samples = static_cast<int>(audio::LOW_LATENCY_BUFFER_FRAMES);
  }
  return state;
}

std::shared_ptr<AppState> create_app_state() { return create_app_state(audio::alsa_host()); }

}  // namespace juv
