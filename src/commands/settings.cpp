/*
 * Keeps the settings in two forms that must agree: the typed Settings that commands read, and
 * doc_, the whole JSON document as last read or written, which also carries keys this program does
 * not know. The kFields table ties each known audio key to its member and value kind, so reading,
 * checking and writing all walk the same list. load fills both forms from the file, with_change
 * builds a checked copy without touching the store, and commit makes that copy current, merges it
 * into doc_ and saves it through write_file_atomically.
 */
#include "commands/settings.hpp"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/log/log.hpp"

namespace juv {
namespace {

using Json = nlohmann::json;
constexpr const char* kTarget = "juv_desktop_lib::settings";

// One setting: its key, how it is read from JSON (checked) and written back.
struct Field {
  const char* key;
  enum Kind { text, boolean, percent, sensitivity, release_ms, mode } kind;
  // Returns the address of its member inside the given settings; kind tells how to cast it: text
  // to std::string, boolean and mode to bool, the three number kinds to int.
  void* (*member)(AudioSettings&);
};

#define JUV_FIELD(key, kind, member) \
  Field { key, Field::kind, [](AudioSettings& a) -> void* { return &a.member; } }

// The order here is the key order of to_json's "audio" object and so of the written file.
const Field kFields[] = {
    JUV_FIELD("inputDevice", text, input_device),
    JUV_FIELD("outputDevice", text, output_device),
    JUV_FIELD("inputVolume", percent, input_volume),
    JUV_FIELD("outputVolume", percent, output_volume),
    JUV_FIELD("noiseSuppression", boolean, noise_suppression),
    JUV_FIELD("automaticGain", boolean, automatic_gain),
    JUV_FIELD("echoCancellation", boolean, echo_cancellation),
    JUV_FIELD("inputMode", mode, push_to_talk),
    JUV_FIELD("vadSensitivity", sensitivity, vad_sensitivity),
    JUV_FIELD("pushToTalkKey", text, push_to_talk_key),
    JUV_FIELD("pushToTalkReleaseMs", release_ms, push_to_talk_release_ms),
    JUV_FIELD("lowLatency", boolean, low_latency),
};
#undef JUV_FIELD

// Accepts any JSON number in [lo, hi] and rounds half up, which holds because every caller passes
// lo = 0: 50.4 gives 50, 50.5 gives 51. NaN fails the range test, since both comparisons are
// false.
Result<int> whole_number(const Json& v, const char* key, int lo, int hi) {
  if (!v.is_number()) return fail(std::string("Setting `") + key + "` must be a number");
  double d = v.get<double>();
  if (!(d >= lo && d <= hi))
    return fail(std::string("Setting `") + key + "` must be between " + std::to_string(lo) + " and " +
                std::to_string(hi));
  return static_cast<int>(d + 0.5);
}

// Reads one known key into the settings, checked.
Result<void> read_field(const Field& f, const Json& v, AudioSettings& a) {
  void* m = f.member(a);
  switch (f.kind) {
    case Field::text:
      if (!v.is_string()) return fail(std::string("Setting `") + f.key + "` must be text");
      *static_cast<std::string*>(m) = v.get<std::string>();
      return {};
    case Field::boolean:
      if (!v.is_boolean()) return fail(std::string("Setting `") + f.key + "` must be true or false");
      *static_cast<bool*>(m) = v.get<bool>();
      return {};
    // A non-string value compares unequal to both names, so it fails here too; true in the bool
    // means push-to-talk.
    case Field::mode:
      if (v != "voiceActivity" && v != "pushToTalk")
        return fail(std::string("Setting `") + f.key + "` must be \"voiceActivity\" or \"pushToTalk\"");
      *static_cast<bool*>(m) = v == "pushToTalk";
      return {};
    case Field::percent: {
      JUV_TRY_ASSIGN(n, whole_number(v, f.key, 0, 200));
      *static_cast<int*>(m) = n;
      return {};
    }
    case Field::sensitivity: {
      JUV_TRY_ASSIGN(n, whole_number(v, f.key, 0, 100));
      *static_cast<int*>(m) = n;
      return {};
    }
    case Field::release_ms: {
      JUV_TRY_ASSIGN(n, whole_number(v, f.key, 0, 2000));
      *static_cast<int*>(m) = n;
      return {};
    }
  }
  return {};
}

Json write_field(const Field& f, AudioSettings& a) {
  void* m = f.member(a);
  switch (f.kind) {
    case Field::text: return *static_cast<std::string*>(m);
    case Field::boolean: return *static_cast<bool*>(m);
    case Field::mode: return *static_cast<bool*>(m) ? "pushToTalk" : "voiceActivity";
    default: return *static_cast<int*>(m);
  }
}

// A linear scan with an exact, case-sensitive match; nullptr for a key kFields does not list.
const Field* field_named(const std::string& key) {
  for (const auto& f : kFields)
    if (key == f.key) return &f;
  return nullptr;
}

// Applies each key of v on top of p, so a change that names only "muted" keeps p's volume; the
// first bad or unknown key fails the whole entry.
Result<ParticipantAudio> read_participant(const Json& v, ParticipantAudio p) {
  if (!v.is_object()) return fail("A participant's settings must be an object");
  for (const auto& [key, value] : v.items()) {
    if (key == "volume") {
      JUV_TRY_ASSIGN(n, whole_number(value, "volume", 0, 200));
      p.volume = n;
    } else if (key == "muted") {
      if (!value.is_boolean()) return fail("Setting `muted` must be true or false");
      p.muted = value.get<bool>();
    } else {
      return fail("Unknown setting `" + key + "`");
    }
  }
  return p;
}

// Settings from the file's document; a key with a wrong value keeps its default (logged).
Settings from_document(const Json& doc) {
  Settings s;
  if (auto a = doc.find("audio"); a != doc.end() && a->is_object()) {
    for (const auto& f : kFields) {
      auto v = a->find(f.key);
      if (v == a->end()) continue;
      if (auto r = read_field(f, *v, s.audio); !r)
        log::warn(kTarget, "Setting ignored", {{"key", f.key}, {"err", r.error()}});
    }
  }
  // An entry that fails read_participant is left out without a log, unlike a bad audio key, which
  // keeps its default and is logged.
  if (auto p = doc.find("participants"); p != doc.end() && p->is_object()) {
    for (const auto& [id, value] : p->items()) {
      if (auto r = read_participant(value, {}); r) s.participants[id] = r.value();
    }
  }
  return s;
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

std::string SettingsStore::default_path() {
  return std::string(g_get_user_config_dir()) + "/juv/settings.json";
}

// An empty path or a missing file gives the defaults with no notice; a file that does not parse to
// an object is renamed aside, and the store keeps the defaults and an empty doc_, so the next
// commit writes a fresh file.
SettingsStore SettingsStore::load(std::string path) {
  SettingsStore store;
  store.path_ = std::move(path);
  if (store.path_.empty()) return store;
  std::ifstream in(store.path_, std::ios::binary);
  if (!in) return store;  // no file yet: the defaults
  std::stringstream text;
  text << in.rdbuf();
  try {
    Json doc = Json::parse(text.str());
    if (!doc.is_object()) throw std::runtime_error("the file does not hold an object");
    store.doc_ = std::move(doc);
    store.settings_ = from_document(store.doc_);
    log::info(kTarget, "Settings loaded", {{"path", store.path_}});
  } catch (const std::exception& e) {
    std::string aside = store.path_ + ".damaged";
    std::rename(store.path_.c_str(), aside.c_str());
    store.problem_ = "Your settings file was damaged and has been reset to the defaults (the old file was kept as " +
                     aside + ")";
    log::error(kTarget, "Settings file damaged", {{"path", store.path_}, {"err", e.what()}});
  }
  return store;
}

nlohmann::ordered_json SettingsStore::to_json() const {
  using Ordered = nlohmann::ordered_json;
  Settings s = settings_;
  Ordered audio = Ordered::object();
  // write_field returns an unordered json, so dumping and parsing it converts it to ordered_json;
  // walking kFields sets the keys' order.
  for (const auto& f : kFields) audio[f.key] = Ordered::parse(write_field(f, s.audio).dump());
  Ordered participants = Ordered::object();
  // Participants come out sorted by id, as std::map keeps them.
  for (const auto& [id, p] : s.participants) {
    Ordered entry = Ordered::object();
    entry["volume"] = p.volume;
    entry["muted"] = p.muted;
    participants[id] = std::move(entry);
  }
  Ordered out = Ordered::object();
  out["audio"] = std::move(audio);
  out["participants"] = std::move(participants);
  return out;
}

// Works on a copy of the current settings, so a change that fails at any key leaves the store as
// it was and applies none of its keys.
Result<Settings> SettingsStore::with_change(const Json& change) const {
  if (!change.is_object()) return fail("Settings changes must be an object");
  Settings next = settings_;
  for (const auto& [section, body] : change.items()) {
    if (section == "audio") {
      if (!body.is_object()) return fail("Settings `audio` must be an object");
      for (const auto& [key, value] : body.items()) {
        const Field* f = field_named(key);
        if (!f) return fail("Unknown setting `" + key + "`");
        JUV_TRY(read_field(*f, value, next.audio));
      }
    } else if (section == "participants") {
      if (!body.is_object()) return fail("Settings `participants` must be an object");
      for (const auto& [id, value] : body.items()) {
        if (value.is_null()) {
          next.participants.erase(id);
          continue;
        }
        auto it = next.participants.find(id);
        // An existing entry is the base, so {"muted": true} keeps its volume; a new id starts from
        // volume 100, unmuted.
        JUV_TRY_ASSIGN(p, read_participant(value, it == next.participants.end() ? ParticipantAudio{} : it->second));
        next.participants[id] = p;
      }
    } else {
      return fail("Unknown setting `" + section + "`");
    }
  }
  return next;
}

// The settings become current, and doc_ is updated, before the file is written; a failed write
// leaves them in effect in memory and only the returned error tells of it.
Result<void> SettingsStore::commit(Settings next) {
  Json doc = doc_;
  settings_ = std::move(next);
  Json known = Json::parse(to_json().dump());
  // Keys inside "audio" that this program does not know stay as they were.
  if (!doc["audio"].is_object()) doc["audio"] = Json::object();
  for (const auto& [key, value] : known["audio"].items()) doc["audio"][key] = value;
  // Participants are replaced whole, so ids forgotten by with_change leave the file; top-level
  // keys other than these two stay in doc_ as they were.
  doc["participants"] = known["participants"];
  doc_ = doc;
  if (path_.empty()) return {};
  return write_file_atomically(path_, doc_.dump(2) + "\n");
}

// Moves the notice out and clears it, so only the first call after load returns it.
std::optional<std::string> SettingsStore::take_problem() {
  auto p = std::move(problem_);
  problem_.reset();
  return p;
}

Result<void> write_file_atomically(const std::string& path, const std::string& text) {
  // For "/cfg/juv/settings.json" the folder is "/cfg/juv"; the folder is created with mode 0700
  // and the file with 0600, so only the user can read them.
  std::string dir = path.substr(0, path.rfind('/'));
  if (!dir.empty() && g_mkdir_with_parents(dir.c_str(), 0700) != 0)
    return fail("Failed to create the settings folder " + dir + ": " + errno_text());
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("Failed to save the settings: " + errno_text());
  const char* p = text.data();
  std::size_t left = text.size();
  // write may take only part of the text, so the loop moves past what was written; EINTR retries,
  // and a zero return or any other error removes the temporary file.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string err = errno_text();
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail("Failed to save the settings: " + err);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename makes the name point at it, or a crash could leave
  // the new name on an empty file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::string err = errno_text();
    ::unlink(tmp.c_str());
    return fail("Failed to save the settings: " + err);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return fail("Failed to save the settings: " + errno_text());
  // The rename itself is on disk once the folder is.
  if (int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace juv
