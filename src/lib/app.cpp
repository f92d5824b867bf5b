#include "lib/app.hpp"

#include <glib.h>

#include "commands/commands.hpp"

namespace juv {

bridge::Access access_of(const shell::HostConfig& config) {
  return bridge::Access{config.capability_origins, config.permissions};
}

App::App(AppOptions options)
    : options_(std::move(options)),
      bridge_(access_of(shell::context())),
      state_(options_.audio_host ? create_app_state(options_.audio_host) : create_app_state()),
      facilities_(bridge_, options_.args, [this](int status) { window_.close(status); }),
      updater_(bridge_, shell::context().update_endpoint, shell::context().update_pubkey, shell::context().version),
      window_(bridge_) {
  commands::add_commands(bridge_, *state_);

  // The voice media thread's events reach the page through the main loop.
  state_->voice_events = [this](const std::string& name, const nlohmann::json& payload) {
    shell::post_to_main([this, name, payload] { bridge_.emit(name, payload); });
  };
  // Stream problems are counted on the audio threads and told here, once a second.
  stream_problems_ = g_timeout_add_seconds(1, [](gpointer data) -> gboolean {
    auto* app = static_cast<App*>(data);
    for (const auto& text : app->state_->audio_engine.report_stream_problems())
      app->bridge_.emit("voice://device-error", {{"message", text}});
    return G_SOURCE_CONTINUE;
  }, this);
}

App::~App() { g_source_remove(stream_problems_); }

}  // namespace juv
