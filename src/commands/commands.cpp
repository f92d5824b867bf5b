// The ten native commands.
//
// A command that fails half-way keeps what it changed before the failing step; errors of
// stopping a stream are never reported.
#include "commands/commands.hpp"

#include "commands/state.hpp"
#include "common/log/log.hpp"

namespace juv::commands {
namespace {

constexpr const char* kTarget = "juv_desktop_lib::commands";

using bridge::Args;
using bridge::Json;

Json device_list(const std::vector<audio::AudioDeviceInfo>& devices) {
  Json out = Json::array();
  for (const auto& d : devices) {
    Json entry = Json::object();
    entry["name"] = d.name;
    entry["is_default"] = d.is_default;
    out.push_back(std::move(entry));
  }
  return out;
}

Result<Json> get_audio_devices(AppState& s) {
  auto& engine = s.audio_engine;
  auto inputs = engine.list_input_devices();
  auto outputs = engine.list_output_devices();
  return Json(Json::array({device_list(inputs), device_list(outputs)}));
}

Result<Json> set_device(AppState& s, bool input, const std::string& name) {
  auto& engine = s.audio_engine;
  JUV_TRY(input ? engine.set_input_device(name) : engine.set_output_device(name));
  log::info(kTarget, input ? "Input device changed via IPC" : "Output device changed via IPC", {{"device", name}});
  return Json();
}

Result<Json> set_volume(AppState& s, bool input, float volume) {
  auto& engine = s.audio_engine;
  if (input) engine.set_input_volume(volume);
  else engine.set_output_volume(volume);
  return Json();
}

// Connects the socket, starts both streams and the media session on them. A failure after
// the socket connected leaves nothing behind: the client is disconnected and the streams this
// call started are stopped, so the voice state never says connected without media.
Result<Json> connect_voice(AppState& s, const std::string& host, std::uint16_t port, const std::string& token) {
  auto& client = s.voice_client;
  JUV_TRY(client.connect(host, port, token));
  auto& engine = s.audio_engine;
  auto undo = [&](std::string err) {
    client.disconnect();
    (void)engine.stop_capture();
    (void)engine.stop_playback();
    return fail(std::move(err));
  };
  if (auto r = engine.start_capture(); !r) return undo(r.error());
  if (auto r = engine.start_playback(); !r) return undo(r.error());
  auto ports = engine.media_ports();
  if (!ports) return undo("The voice media path is busy");
  stop_share(s);
  s.video_link = std::make_shared<voice::VideoLink>(s.video_frames);
  auto media = voice::MediaSession::start(client.socket(), client.session_token(), std::move(*ports),
                                          s.voice_settings, s.voice_events, s.video_link);
  if (!media) return undo(media.error());
  client.set_media(std::move(*media));
  log::info(kTarget, "Voice connected via IPC", {{"host", host}, {"port", static_cast<unsigned>(port)}});
  return Json();
}

Result<Json> disconnect_voice(AppState& s) {
  stop_share(s);
  s.voice_client.disconnect();
  s.video_link.reset();
  (void)s.audio_engine.stop_capture();
  (void)s.audio_engine.stop_playback();
  s.mute_state = MuteState{};
  log::info(kTarget, "Voice disconnected via IPC");
  return Json();
}

// Mute and deafen as the media session and the room's roster see them: a muted session sends
// no audio (keep-alives go on), a deafened one plays nothing.
void tell_media(AppState& s, bool muted, bool deafened) {
  if (auto* media = s.voice_client.media()) {
    media->set_muted(muted);
    media->set_deafened(deafened);
  }
}

Result<Json> set_muted(AppState& s, bool muted) {
  s.mute_state.muted = muted;
  auto& engine = s.audio_engine;
  tell_media(s, muted, s.mute_state.deafened);
  if (muted) {
    (void)engine.stop_capture();
    log::info(kTarget, "Muted");
    return Json();
  }
  JUV_TRY(engine.start_capture());
  log::info(kTarget, "Unmuted");
  return Json();
}

Result<Json> set_deafened(AppState& s, bool deafened) {
  auto& mute = s.mute_state;
  mute.deafened = deafened;
  auto& engine = s.audio_engine;
  if (deafened) {
    tell_media(s, true, true);
    (void)engine.stop_playback();
    (void)engine.stop_capture();
    mute.muted = true;
    log::info(kTarget, "Deafened (also muted)");
    return Json();
  }
  JUV_TRY(engine.start_playback());
  JUV_TRY(engine.start_capture());
  mute.muted = false;
  tell_media(s, false, false);
  log::info(kTarget, "Undeafened");
  return Json();
}

Result<Json> get_voice_state(AppState& s) {
  // Built in this key order on purpose: the result lists "connected", "muted", "deafened".
  Json status = Json::object();
  status["connected"] = s.voice_client.connected();
  status["muted"] = s.mute_state.muted;
  status["deafened"] = s.mute_state.deafened;
  return Json(std::move(status));
}

}  // namespace

void add_commands(bridge::Bridge& bridge, AppState& state) {
  AppState* s = &state;
  bridge.add("get_audio_devices", [s](Args&) { return get_audio_devices(*s); });
  // The input and output sides of device choice and volume take the same arguments.
  for (const bool input : {true, false}) {
    bridge.add(input ? "set_input_device" : "set_output_device", [s, input](Args& a) -> Result<Json> {
      JUV_TRY_ASSIGN(name, a.string("name"));
      return set_device(*s, input, name);
    });
    bridge.add(input ? "set_input_volume" : "set_output_volume", [s, input](Args& a) -> Result<Json> {
      JUV_TRY_ASSIGN(v, a.volume("volume"));
      return set_volume(*s, input, v);
    });
  }
  bridge.add("connect_voice", [s](Args& a) -> Result<Json> {
    JUV_TRY_ASSIGN(host, a.string("sfuHost"));
    JUV_TRY_ASSIGN(port, a.port("sfuPort"));
    JUV_TRY_ASSIGN(token, a.string("sessionToken"));
    return connect_voice(*s, host, port, token);
  });
  bridge.add("disconnect_voice", [s](Args&) { return disconnect_voice(*s); });
  bridge.add("set_muted", [s](Args& a) -> Result<Json> {
    JUV_TRY_ASSIGN(m, a.boolean("muted"));
    return set_muted(*s, m);
  });
  bridge.add("set_deafened", [s](Args& a) -> Result<Json> {
    JUV_TRY_ASSIGN(d, a.boolean("deafened"));
    return set_deafened(*s, d);
  });
  bridge.add("get_voice_state", [s](Args&) { return get_voice_state(*s); });
  add_share_commands(bridge, state);
}

}  // namespace juv::commands
