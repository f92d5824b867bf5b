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
    entry["description"] = d.description;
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

// ---- settings ----

float gain_of(int percent) { return static_cast<float>(percent) / 100.0f; }

float participant_gain(const ParticipantAudio& p) { return p.muted ? 0.0f : gain_of(p.volume); }

// Selects a device by name ("" is the system's default); a running stream of that direction
// moves to it at once.
Result<void> choose_device(AppState& s, bool input, const std::string& name) {
  auto& e = s.audio_engine;
  const auto direction = input ? audio::Direction::capture : audio::Direction::playback;
  if (name.empty()) return e.fall_back_to_default(direction);
  JUV_TRY(input ? e.set_input_device(name) : e.set_output_device(name));
  if (input && e.capture_running()) return e.start_capture();
  if (!input && e.playback_running()) return e.start_playback();
  return {};
}

// Reads the push-to-talk key outside the window the way this desktop allows: XInput raw events
// on X11, the portal's global shortcut on Wayland; elsewhere the page presses the gate while
// the window has the focus.
void apply_push_to_talk_key(AppState& s, const AudioSettings& a) {
  const bool wanted = a.push_to_talk && !a.push_to_talk_key.empty();
  const bool global = wanted && s.push_to_talk_method == "global";
  const bool portal = wanted && s.push_to_talk_method == "portal";
  if (!global) s.key_watcher.reset();
  if (!portal) s.portal_shortcut.reset();
  auto gate = s.push_to_talk;
  auto press = [gate](bool pressed) {
    if (pressed) gate->press();
    else gate->release();
  };
  if (portal) {
    if (s.portal_shortcut && s.portal_shortcut->key_code() == a.push_to_talk_key) return;
    s.portal_shortcut.reset();
    // A portal that refuses (or a user who cancels its dialog) leaves the key to the page
    // while the window has the focus.
    s.portal_shortcut = input::PortalShortcut::start(a.push_to_talk_key, press, [&s](const std::string&) {
      s.push_to_talk_method = "focused";
    });
    return;
  }
  if (!global) return;
  if (s.key_watcher && s.key_watcher->key_code() == a.push_to_talk_key) return;
  s.key_watcher.reset();
  auto watcher = input::KeyWatcher::start_x11(a.push_to_talk_key, press);
  if (!watcher) {
    log::warn(kTarget, "Push-to-talk key not watched", {{"key", a.push_to_talk_key}, {"err", watcher.error()}});
    return;
  }
  s.key_watcher = std::move(*watcher);
  log::info(kTarget, "Push-to-talk key watched", {{"key", a.push_to_talk_key}});
}

}  // namespace

Result<void> apply_settings(AppState& s, const Settings* before, const Settings& next) {
  const AudioSettings& a = next.audio;
  auto& e = s.audio_engine;
  for (const bool input : {true, false}) {
    const std::string& name = input ? a.input_device : a.output_device;
    if (before && name == (input ? before->audio.input_device : before->audio.output_device)) continue;
    if (!before && name.empty()) continue;
    if (auto r = choose_device(s, input, name); !r) {
      if (before) return r;
      log::warn(kTarget, input ? "Saved input device not available" : "Saved output device not available",
                {{"device", name}, {"err", r.error()}});
    }
  }
  e.set_input_volume(gain_of(a.input_volume));
  e.set_output_volume(gain_of(a.output_volume));

  auto& v = s.voice_settings;
  const bool low_latency = a.low_latency || s.forced_low_latency;
  e.set_low_latency(low_latency);  // streams and calls started from now on
  v.frame_samples = static_cast<int>(low_latency ? audio::LOW_LATENCY_BUFFER_FRAMES : audio::BUFFER_FRAMES);
  v.noise_suppression = a.noise_suppression;
  v.automatic_gain = a.automatic_gain;
  v.echo = a.echo_cancellation ? voice::EchoCancellerKind::webrtc : voice::EchoCancellerKind::none;
  v.vad_sensitivity = a.vad_sensitivity;
  v.input_mode = a.push_to_talk ? voice::InputMode::push_to_talk : voice::InputMode::voice_activity;
  s.push_to_talk->set_release_delay_ms(a.push_to_talk_release_ms);
  apply_push_to_talk_key(s, a);

  if (auto* media = s.voice_client.media()) {
    media->set_processing(a.noise_suppression, a.automatic_gain, a.echo_cancellation, a.vad_sensitivity);
    media->set_input_mode(v.input_mode);
    for (const auto& [id, p] : next.participants) {
      auto old = before ? before->participants.find(id) : next.participants.end();
      if (!before || old == before->participants.end() || !(old->second == p))
        media->set_participant_volume(id, participant_gain(p));
    }
    if (before) {
      for (const auto& [id, p] : before->participants)
        if (!next.participants.contains(id)) media->set_participant_volume(id, 1.0f);
    }
  }
  if (s.monitor) {
    s.monitor->set_processing(a.noise_suppression, a.automatic_gain, a.echo_cancellation, a.vad_sensitivity);
    s.monitor->set_input_mode(v.input_mode);
  }
  return {};
}

namespace {

Json settings_reply(AppState& s, std::optional<std::string> problem) {
  Json out = Json::object();
  out["settings"] = s.settings.to_json();
  out["pushToTalk"] = s.push_to_talk_method;
  out["problem"] = problem ? Json(*problem) : Json();
  return out;
}

Result<Json> get_settings(AppState& s) { return settings_reply(s, s.settings.take_problem()); }

// Checks the change, puts it into effect, then saves it; a change that cannot take effect (a
// device that will not open) is neither kept nor saved.
Result<Json> update_settings(AppState& s, const nlohmann::json& change) {
  JUV_TRY_ASSIGN(next, s.settings.with_change(change));
  Settings before = s.settings.current();
  JUV_TRY(apply_settings(s, &before, next));
  JUV_TRY(s.settings.commit(std::move(next)));
  log::info(kTarget, "Settings changed via IPC");
  return settings_reply(s, std::nullopt);
}

Result<Json> set_push_to_talk_pressed(AppState& s, bool pressed) {
  if (pressed) s.push_to_talk->press();
  else s.push_to_talk->release();
  return Json();
}

void stop_monitor(AppState& s) {
  if (auto* media = s.voice_client.media()) media->set_level_reports(false);
  if (!s.monitor) return;
  s.monitor.reset();
  if (s.monitor_started_capture) (void)s.audio_engine.stop_capture();
  if (s.monitor_started_playback) (void)s.audio_engine.stop_playback();
  s.monitor_started_capture = s.monitor_started_playback = false;
  log::info(kTarget, "Microphone check stopped");
}

// The live input level for the settings screen, and with play_back the microphone check:
// outside a call the input runs through the call's processing and back to the speakers;
// during a call the call's own input is measured.
Result<Json> start_input_monitor(AppState& s, bool play_back) {
  if (auto* media = s.voice_client.media()) {
    media->set_level_reports(true);
    return Json();
  }
  stop_monitor(s);
  auto& e = s.audio_engine;
  if (!e.capture_running()) {
    JUV_TRY(e.start_capture());
    s.monitor_started_capture = true;
  }
  if (play_back && !e.playback_running()) {
    if (auto r = e.start_playback(); !r) {
      stop_monitor(s);
      if (s.monitor_started_capture) (void)e.stop_capture();
      s.monitor_started_capture = false;
      return r.failure();
    }
    s.monitor_started_playback = true;
  }
  auto ports = e.media_ports();
  auto undo = [&](std::string err) -> Result<Json> {
    if (s.monitor_started_capture) (void)e.stop_capture();
    if (s.monitor_started_playback) (void)e.stop_playback();
    s.monitor_started_capture = s.monitor_started_playback = false;
    return fail(std::move(err));
  };
  if (!ports) return undo("The voice media path is busy");
  auto monitor = voice::InputMonitor::start(std::move(*ports), s.voice_settings, play_back, s.voice_events);
  if (!monitor) return undo(monitor.error());
  s.monitor = std::move(*monitor);
  log::info(kTarget, "Microphone check started", {{"play_back", play_back}});
  return Json();
}

// Defined below: mute and deafen as the media session sees them.
void tell_media(AppState& s, bool muted, bool deafened);

// Connects the socket, starts both streams and the media session on them. A failure after
// the socket connected leaves nothing behind: the client is disconnected and the streams this
// call started are stopped, so the voice state never says connected without media.
Result<Json> connect_voice(AppState& s, const std::string& host, std::uint16_t port, const std::string& token) {
  stop_monitor(s);  // the call takes the microphone and the media ports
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
  for (const auto& [id, p] : s.settings.current().participants)
    client.media()->set_participant_volume(id, participant_gain(p));
  // A call that moves to another voice server (connect without disconnect) stays muted or
  // deafened as it was.
  if (s.mute_state.deafened) {
    tell_media(s, true, true);
    (void)engine.stop_playback();
    (void)engine.stop_capture();
  } else if (s.mute_state.muted) {
    tell_media(s, true, false);
    (void)engine.stop_capture();
  }
  log::info(kTarget, "Voice connected via IPC", {{"host", host}, {"port", static_cast<unsigned>(port)}});
  return Json();
}

Result<Json> disconnect_voice(AppState& s) {
  stop_share(s);
  stop_monitor(s);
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

// How the call's connection is doing, for the interface's quality indicator: the last measured
// round trip and the share of expected frames that were lost (before repair).
Result<Json> get_voice_stats(AppState& s) {
  Json out = Json::object();
  auto* media = s.voice_client.media();
  out["connected"] = media && media->counters().connected.load();
  double rtt_ms = media ? media->counters().rtt_us.load() / 1000.0 : 0.0;
  double lost = media ? static_cast<double>(media->counters().frames_lost.load()) : 0.0;
  double played = media ? static_cast<double>(media->counters().packets_received.load()) : 0.0;
  out["rttMs"] = rtt_ms;
  out["lossPercent"] = lost + played > 0 ? 100.0 * lost / (lost + played) : 0.0;
  return out;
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
  bridge.add("get_settings", [s](Args&) { return get_settings(*s); });
  bridge.add("get_voice_stats", [s](Args&) { return get_voice_stats(*s); });
  bridge.add("update_settings", [s](Args& a) -> Result<Json> {
    const nlohmann::json* change = a.optional("changes");
    if (!change || !change->is_object())
      return fail("invalid args `changes` for command `update_settings`: expected an object");
    return update_settings(*s, *change);
  });
  bridge.add("set_push_to_talk_pressed", [s](Args& a) -> Result<Json> {
    JUV_TRY_ASSIGN(pressed, a.boolean("pressed"));
    return set_push_to_talk_pressed(*s, pressed);
  });
  bridge.add("start_input_monitor", [s](Args& a) -> Result<Json> {
    JUV_TRY_ASSIGN(play_back, a.boolean("playBack"));
    return start_input_monitor(*s, play_back);
  });
  bridge.add("stop_input_monitor", [s](Args&) -> Result<Json> {
    stop_monitor(*s);
    return Json();
  });
}

}  // namespace juv::commands
