// The ten native commands and their argument conversion.
//
// Each command takes the locks it needs in a fixed order and holds them until it returns.
// A command that fails half-way keeps what it changed before the failing step; errors of
// stopping a stream are never reported.
#include "commands/router.hpp"

#include <cfloat>
#include <cmath>
#include <functional>
#include <optional>
#include <unordered_map>

#include "lib/app_state.hpp"
#include "common/log/log.hpp"

namespace juv::commands {
namespace {

constexpr const char* kTarget = "juv_desktop_lib::commands";

using Json = nlohmann::ordered_json;

// Outcome is built positionally from a success flag, a value and an error text. A success carries
// JSON null unless a value is given, and commands that return nothing resolve with that null.
Outcome ok(Json value = nullptr) { return Outcome{true, std::move(value), {}}; }
Outcome fail(std::string text) { return Outcome{false, nullptr, std::move(text)}; }

// Integers stored signed or unsigned both read as "an integer". A number written with a fraction
// or exponent is stored as float and reads as "a number".
const char* type_name(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "an integer";
    case nlohmann::json::value_t::number_float: return "a number";
    default: return "an unsupported value";
  }
}

// Argument lookup for one call; the first failure is kept and the command is not run.
class Args {
 public:
  // Holds only a view of the command name and a reference to the arguments, so both must outlive
  // the Args. invoke keeps them alive for the whole call.
  Args(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

  std::optional<std::string> string(const char* key) {
    const nlohmann::json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) return mismatch(key, std::string("expected a string, got ") + type_name(*v));
    return v->get<std::string>();
  }

  std::optional<bool> boolean(const char* key) {
    const nlohmann::json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) return mismatch(key, std::string("expected a boolean, got ") + type_name(*v));
    return v->get<bool>();
  }

  // Unsigned storage is tested first because non-negative integers parse as unsigned. A negative
  // integer stays signed and fails the range check, and a float such as 80.0 matches neither
  // branch. For 70000 the error ends with "got 70000".
  std::optional<std::uint16_t> port(const char* key) {
    const nlohmann::json* v = find(key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= 65535) return v->get<std::uint16_t>();
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      auto i = v->get<std::int64_t>();
      if (i >= 0 && i <= 65535) return static_cast<std::uint16_t>(i);
    }
    return mismatch(key, "expected an integer from 0 to 65535, got " + v->dump());
  }

  // Any JSON number, rounded to the nearest 32-bit float.
  std::optional<float> volume(const char* key) {
    const nlohmann::json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_number()) return mismatch(key, std::string("expected a number, got ") + type_name(*v));
    // Converting a double outside float range is undefined, so values past FLT_MAX clamp to
    // infinity of the matching sign. For example, 1e39 gives HUGE_VALF, and 3.5 gives 3.5f.
    double d = v->get<double>();
    if (d > FLT_MAX) return HUGE_VALF;
    if (d < -FLT_MAX) return -HUGE_VALF;
    return static_cast<float>(d);
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  const nlohmann::json* find(const char* key) {
    // Once an error is recorded, every later lookup returns null and keeps it. A handler can
    // therefore read all its arguments, check error() once, and get a message naming the first
    // failure.
    if (error_) return nullptr;
    if (args_.is_object()) {
      auto it = args_.find(key);
      if (it != args_.end()) return &*it;
    }
    // When the arguments are not an object, the first key requested is reported as missing.
    error_ = prefix(key) + "command " + std::string(command_) + " missing required key " + key;
    return nullptr;
  }

  std::nullopt_t mismatch(const char* key, const std::string& reason) {
    error_ = prefix(key) + reason;
    return std::nullopt;
  }

  std::string prefix(const char* key) const {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: ";
  }

  std::string_view command_;
  const nlohmann::json& args_;
  std::optional<std::string> error_;
};

// Each device becomes an object holding its name, then whether it is the default.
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

Outcome get_audio_devices(AppState& s) {
  std::lock_guard engine_lock(s.audio_engine->lock);
  auto& engine = s.audio_engine->value;
  auto inputs = engine.list_input_devices();
  auto outputs = engine.list_output_devices();
  // The result has two elements: the inputs first, then the outputs.
  return ok(Json::array({device_list(inputs), device_list(outputs)}));
}

Outcome set_device(AppState& s, bool input, const std::string& name) {
  std::lock_guard engine_lock(s.audio_engine->lock);
  auto& engine = s.audio_engine->value;
  if (auto r = input ? engine.set_input_device(name) : engine.set_output_device(name); !r) return fail(r.error());
  log::info(kTarget, input ? "Input device changed via IPC" : "Output device changed via IPC", {{"device", name}});
  return ok();
}

Outcome set_volume(AppState& s, bool input, float volume) {
  std::lock_guard engine_lock(s.audio_engine->lock);
  auto& engine = s.audio_engine->value;
  if (input) engine.set_input_volume(volume);
  else engine.set_output_volume(volume);
  return ok();
}

// Connects the socket, starts both streams and the media session on them. A failure after
// the socket connected leaves nothing behind: the client is disconnected and the streams this
// call started are stopped, so the voice state never says connected without media.
Outcome connect_voice(AppState& s, const std::string& host, std::uint16_t port, const std::string& token) {
  // The client lock is held from before the connect until return. The engine lock is added only
  // after the socket connects, so a failed connect never touches the engine.
  std::lock_guard client_lock(s.voice_client->lock);
  auto& client = s.voice_client->value;
  if (auto r = client.connect(host, port, token); !r) return fail(r.error());
  std::lock_guard engine_lock(s.audio_engine->lock);
  auto& engine = s.audio_engine->value;
  // Every failure after the connect goes through undo, which disconnects and stops both streams
  // before returning the text.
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
  // MediaSession::start reports failure with a result that tests false and leaves the reason in
  // media_error.
  std::string media_error;
  auto media = voice::MediaSession::start(client.socket(), client.session_token(), std::move(*ports),
                                          s.voice_settings, s.voice_events, &media_error);
  if (!media) return undo(media_error);
  // The session goes to the client only after every step above has succeeded.
  client.set_media(std::move(media));
  log::info(kTarget, "Voice connected via IPC", {{"host", host}, {"port", static_cast<unsigned>(port)}});
  return ok();
}

Outcome disconnect_voice(AppState& s) {
  std::lock_guard client_lock(s.voice_client->lock);
  // The client disconnects before the streams stop, and the mute state resets last. Each step
  // happens under its own lock, held until return.
  s.voice_client->value.disconnect();
  std::lock_guard engine_lock(s.audio_engine->lock);
  (void)s.audio_engine->value.stop_capture();
  (void)s.audio_engine->value.stop_playback();
  std::lock_guard mute_lock(s.mute_state->lock);
  s.mute_state->value = MuteState{};
  log::info(kTarget, "Voice disconnected via IPC");
  return ok();
}

// Mute and deafen as the media session and the room's roster see them: a muted session sends
// no audio (keep-alives go on), a deafened one plays nothing.
void tell_media(AppState& s, bool muted, bool deafened) {
  // Takes the client lock itself, so set_muted and set_deafened reach the media session while
  // still holding the mute and engine locks.
  std::lock_guard client_lock(s.voice_client->lock);
  if (auto* media = s.voice_client->value.media()) {
    media->set_muted(muted);
    media->set_deafened(deafened);
  }
}

Outcome set_muted(AppState& s, bool muted) {
  std::lock_guard mute_lock(s.mute_state->lock);
  s.mute_state->value.muted = muted;
  std::lock_guard engine_lock(s.audio_engine->lock);
  auto& engine = s.audio_engine->value;
  tell_media(s, muted, s.mute_state->value.deafened);
  if (muted) {
    (void)engine.stop_capture();
    log::info(kTarget, "Muted");
    return ok();
  }
  // If capture fails to start, the muted flag is already false, the session has already been told
  // it is unmuted, and the error is returned.
  if (auto r = engine.start_capture(); !r) return fail(r.error());
  log::info(kTarget, "Unmuted");
  return ok();
}

Outcome set_deafened(AppState& s, bool deafened) {
  std::lock_guard mute_lock(s.mute_state->lock);
  auto& mute = s.mute_state->value;
  mute.deafened = deafened;
  std::lock_guard engine_lock(s.audio_engine->lock);
  auto& engine = s.audio_engine->value;
  if (deafened) {
    tell_media(s, true, true);
    (void)engine.stop_playback();
    (void)engine.stop_capture();
    // Deafening always mutes as well, so a later undeafen must start capture as well as playback.
    mute.muted = true;
    log::info(kTarget, "Deafened (also muted)");
    return ok();
  }
  if (auto r = engine.start_playback(); !r) return fail(r.error());
  if (auto r = engine.start_capture(); !r) return fail(r.error());
  // The muted flag is cleared and the session told only after both streams start. A failure
  // between them leaves deafened false and muted as it was.
  mute.muted = false;
  tell_media(s, false, false);
  log::info(kTarget, "Undeafened");
  return ok();
}

// Both locks are held while reading, so no command that takes them changes the flags mid-read.
// Json is the ordered variant, so keys serialize in insertion order.
Outcome get_voice_state(AppState& s) {
  std::lock_guard client_lock(s.voice_client->lock);
  std::lock_guard mute_lock(s.mute_state->lock);
  // Built in this key order on purpose: the result lists "connected", "muted", "deafened".
  Json status = Json::object();
  status["connected"] = s.voice_client->value.connected();
  status["muted"] = s.mute_state->value.muted;
  status["deafened"] = s.mute_state->value.deafened;
  return ok(std::move(status));
}

using Handler = std::function<Outcome(AppState&, Args&)>;

// Each handler reads its arguments first and runs the command only when all converted.
const std::unordered_map<std::string_view, Handler>& handlers() {
  // The table is built once on first use. Its keys view string literals, which live for the whole
  // program.
  static const std::unordered_map<std::string_view, Handler> table{
      {"get_audio_devices", [](AppState& s, Args&) { return get_audio_devices(s); }},
      {"set_input_device",
       [](AppState& s, Args& a) {
         auto name = a.string("name");
         // name is dereferenced only when no error is recorded, which is exactly when the getter
         // returned a value.
         return a.error() ? fail(*a.error()) : set_device(s, true, *name);
       }},
      {"set_output_device",
       [](AppState& s, Args& a) {
         auto name = a.string("name");
         return a.error() ? fail(*a.error()) : set_device(s, false, *name);
       }},
      {"set_input_volume",
       [](AppState& s, Args& a) {
         auto v = a.volume("volume");
         return a.error() ? fail(*a.error()) : set_volume(s, true, *v);
       }},
      {"set_output_volume",
       [](AppState& s, Args& a) {
         auto v = a.volume("volume");
         return a.error() ? fail(*a.error()) : set_volume(s, false, *v);
       }},
      {"connect_voice",
       [](AppState& s, Args& a) {
         auto host = a.string("sfuHost");
         auto port = a.port("sfuPort");
         auto token = a.string("sessionToken");
         // All three getters run, but after a failure the later ones return empty without
         // replacing it. A call missing sfuHost and sending port -1 is rejected for sfuHost.
         return a.error() ? fail(*a.error()) : connect_voice(s, *host, *port, *token);
       }},
      {"disconnect_voice", [](AppState& s, Args&) { return disconnect_voice(s); }},
      {"set_muted",
       [](AppState& s, Args& a) {
         auto m = a.boolean("muted");
         return a.error() ? fail(*a.error()) : set_muted(s, *m);
       }},
      {"set_deafened",
       [](AppState& s, Args& a) {
         auto d = a.boolean("deafened");
         return a.error() ? fail(*a.error()) : set_deafened(s, *d);
       }},
      {"get_voice_state", [](AppState& s, Args&) { return get_voice_state(s); }},
  };
  return table;
}

}  // namespace

Outcome invoke(AppState& state, std::string_view name, const nlohmann::json& args) {
  const auto& table = handlers();
  auto it = table.find(name);
  // An unknown name fails before any argument is read.
  if (it == table.end()) return fail("Command " + std::string(name) + " not found");
  Args a(name, args);
  // Args lives in this frame, so its first-failure state belongs to this call only.
  return it->second(state, a);
}

}  // namespace juv::commands
