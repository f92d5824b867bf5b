#include "lib/app.hpp"

#include <glib.h>


#include "commands/commands.hpp"
#include "share/encoder.hpp"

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
      window_(bridge_),
      notifications_(bridge_, [this] {
        if (GtkWindow* w = window_.gtk_window()) gtk_window_present(w);
      }) {
  commands::add_commands(bridge_, *state_);

  // The voice media thread's events reach the page through the main loop.
  state_->voice_events = [this](const std::string& name, const nlohmann::json& payload) {
    shell::post_to_main([this, name, payload] { bridge_.emit(name, payload); });
  };
  state_->run_on_main = [](std::function<void()> work) { shell::post_to_main(std::move(work)); };
  // Whole frames of the shares on the stage, for the page's decoder, straight from the media
  // thread. When the main loop is behind by a few frames, a frame is refused: the share then
  // restarts at a keyframe rather than piling up.
  state_->video_frames = [frames = window_.frames()](const voice::ShownFrame& f) {
    int w = 0, h = 0;
    if (f.keyframe) share::vp8_keyframe_size(f.data.data(), f.data.size(), w, h);
    const std::string_view data(reinterpret_cast<const char*>(f.data.data()), f.data.size());
    return frames->push(shell::frame_record({.user_id = f.user_id,
                                                      .timestamp = f.timestamp,
                                                      .keyframe = f.keyframe,
                                                      .width = static_cast<std::uint16_t>(w),
                                                      .height = static_cast<std::uint16_t>(h),
                                                      .data = data}));
  };
  // Stream problems are counted on the audio threads and told here, once a second.
  stream_problems_ = g_timeout_add_seconds(1, [](gpointer data) -> gboolean {
    auto* app = static_cast<App*>(data);
    auto& engine = app->state_->audio_engine;
    for (const auto& lost : engine.report_stream_problems()) {
      const bool input = lost.direction == audio::Direction::capture;
      std::string message = input ? "Your microphone was disconnected" : "Your speakers or headset were disconnected";
      auto moved = engine.fall_back_to_default(lost.direction);
      message += moved ? ": switched to the default device." : " and the default device could not be opened: " + moved.error();
      app->bridge_.emit("voice://device-error", {{"message", message}, {"detail", lost.text}, {"input", input}});
    }
    return G_SOURCE_CONTINUE;
  }, this);
}

App::~App() { g_source_remove(stream_problems_); }

}  // namespace juv
