/*
 * Builds the shared application state: reads the low-latency switch from the environment, makes
 * the media settings use the same push-to-talk gate object, picks how the key is read, then loads
 * the settings file and applies it.
 */
#include "commands/state.hpp"

#include <cstdlib>
#include <string_view>

#include "commands/commands.hpp"

namespace juv {

std::shared_ptr<AppState> create_app_state(std::shared_ptr<audio::Host> host, std::string settings_path) {
  auto state = std::make_shared<AppState>(std::move(host));
  const char* low_latency = std::getenv("JUV_VOICE_LOW_LATENCY");
  // Only the exact value "1" turns it on.
  state->forced_low_latency = low_latency && std::string_view(low_latency) == "1";
  state->voice_settings.gate = state->push_to_talk;
  state->push_to_talk_method = input::push_to_talk_method();
  state->settings = SettingsStore::load(std::move(settings_path));
  (void)commands::apply_settings(*state, nullptr, state->settings.current());  // logs what it cannot apply
  return state;
}

std::shared_ptr<AppState> create_app_state() {
  return create_app_state(audio::alsa_host(), SettingsStore::default_path());
}

}  // namespace juv
