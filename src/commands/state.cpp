#include "commands/state.hpp"

#include <cstdlib>
#include <string_view>

namespace juv {

std::shared_ptr<AppState> create_app_state(std::shared_ptr<audio::Host> host) {
  auto state = std::make_shared<AppState>(std::move(host));
  const char* low_latency = std::getenv("JUV_VOICE_LOW_LATENCY");
  if (low_latency && std::string_view(low_latency) == "1") {
    state->audio_engine.set_low_latency(true);
    state->voice_settings.frame_samples = static_cast<int>(audio::LOW_LATENCY_BUFFER_FRAMES);
  }
  return state;
}

std::shared_ptr<AppState> create_app_state() { return create_app_state(audio::alsa_host()); }

}  // namespace juv
