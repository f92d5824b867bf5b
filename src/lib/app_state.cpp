#include "lib/app_state.hpp"

namespace juv {

std::shared_ptr<AppState> create_app_state(std::shared_ptr<audio::Host> host) {
  auto state = std::make_shared<AppState>();
  state->audio_engine = std::make_shared<Locked<audio::AudioEngine>>(std::move(host));
  state->voice_client = std::make_shared<Locked<voice::VoiceClient>>();
  state->mute_state = std::make_shared<Locked<MuteState>>();
  return state;
}

std::shared_ptr<AppState> create_app_state() { return create_app_state(audio::alsa_host()); }

}  // namespace juv
