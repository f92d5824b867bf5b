// The screen sharing commands: list what can be shared, start and stop this user's share, and
// say which shares the interface shows (the host subscribes to those).
//
//   list_share_sources  -> {"backend": "x11"|"portal"|"none", "sources": [{"id", "kind", "name",
//                          "width", "height", "preview"}]}  (on Wayland the portal picks later)
//   start_share {sourceId, resolution: "720p"|"source", fps: 30|60}
//   stop_share
//   watch_share {userId, watching, width?, height?}  width x height: the largest the page shows it, in
//                          device pixels (the sharer encodes no larger than its viewers show)
//   request_keyframe {userId}   the interface could not decode that share: start again at a keyframe
//
// Events: "share://ended" {"reason"} when the host ended this user's share itself (the window
// closed, the capture failed). Whole frames of watched shares go to the page as bytes on the
// frames' response (shell/frame_stream.hpp, wired in lib/app.cpp).
#include <algorithm>

#include "commands/commands.hpp"
#include "commands/state.hpp"
#include "common/log/log.hpp"
#include "share/capture.hpp"

namespace juv::commands {
namespace {

using bridge::Args;
using bridge::Json;
using bridge::Reply;

constexpr int kPreviewWidth = 240;

Result<Json> list_share_sources(AppState&) {
  Json out = Json::object();
  const std::string backend = share::capture_backend();
  out["backend"] = backend;
  Json list = Json::array();
  if (backend == "x11") {
    JUV_TRY_ASSIGN(sources, share::list_x11_sources(kPreviewWidth));
    for (const auto& s : sources) {
      Json e = Json::object();
      e["id"] = s.id;
      e["kind"] = s.kind;
      e["name"] = s.name;
      e["width"] = s.width;
      e["height"] = s.height;
      e["preview"] = s.preview;
      list.push_back(std::move(e));
    }
  }
  out["sources"] = std::move(list);
  return out;
}

void stop(AppState& s) {
  if (!s.share) return;
  s.share.reset();
  ++s.share_generation;
}

// Runs the share on the source once it is open (at once on X11, after the portal's dialog on
// Wayland). The voice connection may have gone meanwhile.
void begin(AppState& s, Result<std::unique_ptr<share::FrameSource>> source, share::ShareSettings settings, Reply reply) {
  if (!source) return reply.reject(source.error());
  if (!s.video_link || !s.voice_client.connected()) return reply.reject("Join a voice room to share your screen");
  stop(s);
  const std::uint64_t generation = ++s.share_generation;
  AppState* state = &s;
  auto on_failed = [state, generation](const std::string& reason) {
    if (!state->run_on_main) return;
    state->run_on_main([state, generation, reason] {
      if (state->share_generation != generation) return;  // already stopped or replaced
      stop(*state);
      if (state->voice_events) state->voice_events("share://ended", {{"reason", reason}});
    });
  };
  auto started = share::ShareSession::start(std::move(*source), settings, s.video_link, on_failed);
  if (!started) return reply.reject(started.error());
  s.share = std::move(*started);
  reply.resolve(Json());
}

void start_share(AppState& s, Args& a, Reply reply) {
  auto id = a.string("sourceId");
  if (!id) return reply.reject(id.error());
  share::ShareSettings settings;
  if (const auto* r = a.optional("resolution"); r && r->is_string() && *r == "source") settings.source_resolution = true;
  if (const auto* f = a.optional("fps"); f && f->is_number() && f->get<double>() >= 60) settings.fps = 60;
  if (!s.video_link || !s.voice_client.connected()) return reply.reject("Join a voice room to share your screen");
  if (share::capture_backend() == "portal") {
    AppState* state = &s;
    share::open_portal_source([state, settings, reply](Result<std::unique_ptr<share::FrameSource>> source) {
      begin(*state, std::move(source), settings, reply);
    });
    return;
  }
  begin(s, share::open_x11_source(*id), settings, reply);
}

}  // namespace

void stop_share(AppState& s) { stop(s); }

void add_share_commands(bridge::Bridge& bridge, AppState& state) {
  AppState* s = &state;
  bridge.add("list_share_sources", [s](Args&) { return list_share_sources(*s); });
  bridge.add("start_share", [s](Args& a, Reply reply) { start_share(*s, a, std::move(reply)); });
  bridge.add("stop_share", [s](Args&) -> Result<Json> {
    stop(*s);
    return Json();
  });
  bridge.add("watch_share", [s](Args& a) -> Result<Json> {
    JUV_TRY_ASSIGN(user, a.string("userId"));
    JUV_TRY_ASSIGN(watching, a.boolean("watching"));
    if (!s->video_link) return Json();
    s->video_link->watch(user, watching);
    // How large the page shows it (device pixels): the sharer encodes no larger than its viewers show.
    const auto dimension = [&a](const char* name) -> std::uint16_t {
      const auto* v = a.optional(name);
      if (!v || !v->is_number()) return 0;
      return static_cast<std::uint16_t>(std::clamp(v->get<double>(), 0.0, 16383.0));
    };
    if (watching) s->video_link->show_size(user, wire::VideoSize{dimension("width"), dimension("height")});
    return Json();
  });
  bridge.add("request_keyframe", [s](Args& a) -> Result<Json> {
    JUV_TRY_ASSIGN(user, a.string("userId"));
    if (s->video_link) s->video_link->want_keyframe(user);
    return Json();
  });
}

}  // namespace juv::commands
