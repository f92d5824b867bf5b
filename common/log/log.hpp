#pragma once
// The log shared by the host and the backend: one line per event with an RFC 3339 UTC
// timestamp, the level, the target (module path such as "juv_desktop_lib::audio::engine"),
// the message and key=value fields:
//
//   2025-01-02T03:04:05.123456Z  INFO juv_desktop_lib::commands: Muted device=USB Mic
//
// The filter comes from an environment variable (JUV_LOG unless the program picks another):
// "info", "info,juv_desktop_lib::audio::engine=debug"; unset or unparsable means "info".
// Colour escapes are written unless NO_COLOR is non-empty.
//
// One event is always one line. The message, field keys and field values are written as
// plain text (spaces stay spaces, values are never quoted) except for these bytes, which are
// escaped so that no text can start a line of its own, hide part of one or fake colours:
//   backslash          -> \\ (doubled)
//   line feed, CR, tab -> \n  \r  \t
//   NUL                -> \0
//   other bytes below 0x20 and 0x7f (DEL, ESC, ...) -> \xHH (two lower-case hex digits)
// Keys are names chosen in the code; a space or '=' in a key is written as '_', so the
// first '=' after a field's leading space always ends its key.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace juv::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

struct Field {
  std::string key;
  std::string value;  // written as plain text, never quoted

  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  Field(std::string_view k, int v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, unsigned v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, long v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, unsigned long v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, long long v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, unsigned long long v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, double v);
  Field(std::string_view k, float v) : Field(k, static_cast<double>(v)) {}
};

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
};

// Where and how a program logs.
struct Settings {
  const char* filter_variable = "JUV_LOG";  // the environment variable holding the filter
  std::FILE* out = stdout;                  // every line goes here, flushed at once
};

// Installs the process-wide logger from the environment (the filter variable, NO_COLOR).
// Returns false when a logger is already installed.
bool install_from_env(Settings settings = {});

// Reads the filter variable and NO_COLOR again (tests change them between cases).
void reconfigure_from_env();

// The text as it appears in a line (the escaping described above). Exposed for tests.
std::string escape(std::string_view text);

// True when an event of this level and target passes the filter.
bool enabled(Level level, std::string_view target);

// Writes one event (if the filter lets it through) and hands it to the observer, if any.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// Tests observe every event that passes the filter; pass an empty function to stop.
using Observer = std::function<void(const Record&)>;
void set_observer(Observer observer);

inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::debug, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::error, target, message, fields);
}

}  // namespace juv::log
