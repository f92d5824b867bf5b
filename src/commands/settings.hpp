#pragma once
// The user's audio settings, held by the host in one JSON file
// ($XDG_CONFIG_HOME/juv/settings.json):
//
//   {"audio": {"inputDevice", "outputDevice", "inputVolume", "outputVolume",
//              "noiseSuppression", "automaticGain", "echoCancellation", "inputMode",
//              "vadSensitivity", "pushToTalkKey", "pushToTalkReleaseMs", "lowLatency"},
//    "participants": {"<user id>": {"volume", "muted"}}}
//
// Volumes are whole percent (0..200); an empty device name means the system's default device;
// inputMode is "voiceActivity" or "pushToTalk"; the key is a physical key code ("KeyV").
// Keys this program does not know, in the file or inside "audio", are kept as they are.
//
// Saving is atomic: the new text goes to a temporary file beside it, which is flushed to disk
// and renamed over the old one, so a crash at any moment leaves either the old or the new
// file. A file that cannot be read as settings is moved aside (settings.json.damaged), the
// defaults take its place, and the problem is told once.
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace juv {

struct AudioSettings {
  std::string input_device;
  std::string output_device;
  int input_volume = 100;
  int output_volume = 100;
  bool noise_suppression = true;
  bool automatic_gain = true;
  bool echo_cancellation = true;
  bool push_to_talk = false;  // inputMode "pushToTalk"
  int vad_sensitivity = 30;
  std::string push_to_talk_key;
  int push_to_talk_release_ms = 200;
  bool low_latency = false;
  bool operator==(const AudioSettings&) const = default;
};

struct ParticipantAudio {
  int volume = 100;
  bool muted = false;
  bool operator==(const ParticipantAudio&) const = default;
};

struct Settings {
  AudioSettings audio;
  std::map<std::string, ParticipantAudio> participants;
};

class SettingsStore {
 public:
  // The file's place: $XDG_CONFIG_HOME/juv/settings.json (GLib's user config directory).
  static std::string default_path();
  // Reads the file (missing: defaults). An empty path keeps the settings in memory only.
  static SettingsStore load(std::string path);

  const Settings& current() const { return settings_; }
  // {"audio": {...}, "participants": {...}} with every known key, in the order above.
  nlohmann::ordered_json to_json() const;

  // The settings with a change applied ({"audio": {...}, "participants": {"id": {...} or
  // null to forget}}), checked key by key; fails on an unknown key or a value out of range.
  Result<Settings> with_change(const nlohmann::json& change) const;
  // Makes `next` current and writes the file.
  Result<void> commit(Settings next);

  // The damaged-file notice, once.
  std::optional<std::string> take_problem();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  nlohmann::json doc_ = nlohmann::json::object();  // the file as read: unknown keys live here
  Settings settings_;
  std::optional<std::string> problem_;
};

// Writes `text` to `path` atomically (temporary file, fsync, rename, fsync of the folder),
// creating the folder when needed.
Result<void> write_file_atomically(const std::string& path, const std::string& text);

}  // namespace juv
