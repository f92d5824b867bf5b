/*
 * Implements the process-wide logger declared in the header. A filter parsed from an environment
 * variable decides for each event whether it is written. Events that pass are formatted as one
 * escaped line, written and flushed, then handed to the observer. The settings, the parsed config
 * and the observer sit behind one mutex. install_from_env stores the settings once and then calls
 * reconfigure_from_env, which can be called again to re-read the environment. Until the first
 * reconfigure, the default config passes info and above with colour on, writing to stdout.
 */
#include "common/log/log.hpp"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <sstream>

namespace juv::log {
namespace {

// One filter clause: events whose target is this module path, or a path below it, pass at this
// level and above.
struct Directive {
  std::string target;  // empty: applies to every target
  Level level;
};

struct Config {
  // The default is one catch-all directive at info.
  std::vector<Directive> directives{{"", Level::info}};
  bool color = true;
};

std::mutex g_mutex;
Settings g_settings;
Config g_config;
Observer g_observer;
// Set by the first install_from_env and never cleared, so every later install returns false.
std::atomic<bool> g_installed{false};

std::optional<Level> parse_level(std::string_view s) {
  std::string l(s);
  // Matching ignores case, so "WARN" and "Warning" both parse.
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "trace") return Level::trace;
  if (l == "debug") return Level::debug;
  if (l == "info") return Level::info;
  if (l == "warn" || l == "warning") return Level::warn;
  if (l == "error") return Level::error;
  return std::nullopt;
}

// Only letters, digits, '_' and ':' are allowed in a target, and an empty target is invalid.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':')) return false;
  return true;
}

// "info,juv_desktop_lib::audio::engine=debug" → directives; nullopt when any piece is invalid.
std::optional<std::vector<Directive>> parse_filter(std::string_view text) {
  std::vector<Directive> out;
  size_t pos = 0;
  // The <= bound, together with the break below, also visits the piece after a trailing comma.
  // Empty pieces from ",," or spaces are skipped, and a text of only commas yields no directives
  // and so nullopt.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string_view part = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        // A bare word is a level for every target when it parses as one; otherwise it is a target
        // enabled down to trace. So "debug" is always the level, never a target named debug.
        if (auto lv = parse_level(part)) out.push_back({"", *lv});
        else if (valid_target(part)) out.push_back({std::string(part), Level::trace});
        else return std::nullopt;
      } else {
        auto lv = parse_level(part.substr(eq + 1));
        std::string_view target = part.substr(0, eq);
        // Both sides must be valid, so "a=" or "=info" makes the whole filter fail.
        if (!lv || !valid_target(target)) return std::nullopt;
        out.push_back({std::string(target), *lv});
      }
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The most specific directive whose target is a module-path prefix of the event's target wins.
Level threshold(const Config& cfg, std::string_view target) {
  // With no matching directive the threshold stays at error, so only errors pass.
  Level level = Level::error;
  size_t best = 0;
  bool found = false;
  for (const auto& d : cfg.directives) {
    // Matching stops at module boundaries: "a::b" matches targets "a::b" and "a::b::c" but not
    // "a::bc".
    bool matches = d.target.empty() ||
                   (target.substr(0, d.target.size()) == d.target &&
                    (target.size() == d.target.size() || target.substr(d.target.size(), 2) == "::"));
    // The longest match wins, and because of >= a later directive of equal length overrides an
    // earlier one. For example, with "info,a::b=debug,a::b=warn" the target "a::b::c" matches ""
    // (length 0) and then both "a::b" (length 4); the last of these gives warn.
    if (matches && (!found || d.target.size() >= best)) {
      level = d.level;
      best = d.target.size();
      found = true;
    }
  }
  return found ? level : Level::error;
}

const char* level_name(Level l) {
  switch (l) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    // Level names are padded to five characters so that the columns after them line up.
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
  }
  return "";
}

const char* level_color(Level l) {
  switch (l) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    case Level::error: return "\x1b[31m";
  }
  return "";
}

std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  // This is the remainder of the microsecond count since the epoch, that is, the fraction of the
  // current second printed after the dot.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  // gmtime_r gives UTC, which matches the trailing Z.
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  return buf;
}

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // Other control bytes and DEL become \x followed by the high and low nibble, so 0x1b is
        // written as "\x1b".
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
}

void append_key(std::string& out, std::string_view key) {
  // Only the bytes appended from start are rewritten, so earlier parts of the line keep their
  // spaces. Escape sequences contain no ' ' or '=' and are left as they are.
  const size_t start = out.size();
  append_escaped(out, key);
  for (size_t i = start; i < out.size(); ++i)
    if (out[i] == ' ' || out[i] == '=') out[i] = '_';
}

}  // namespace

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

Field::Field(std::string_view k, double v) : key(k) {
  std::ostringstream s;
  s << v;
  value = s.str();
}

bool install_from_env(Settings settings) {
  // exchange lets exactly one caller win even when two install at once; the flag is set before the
  // settings are stored.
  if (g_installed.exchange(true)) return false;
  {
    std::lock_guard lock(g_mutex);
    g_settings = settings;
  }
  reconfigure_from_env();
  return true;
}

void reconfigure_from_env() {
  const char* variable;
  {
    std::lock_guard lock(g_mutex);
    // Only the variable name is read under the lock. The environment is read and parsed without
    // holding it, and the result is swapped in at the end.
    variable = g_settings.filter_variable;
  }
  Config cfg;
  if (const char* f = std::getenv(variable)) {
    // An unset or unparsable variable keeps Config's default info directive.
    if (auto parsed = parse_filter(f)) cfg.directives = *parsed;
  }
  const char* nc = std::getenv("NO_COLOR");
  // A NO_COLOR that is set but empty leaves colour on.
  cfg.color = !(nc && *nc);
  std::lock_guard lock(g_mutex);
  g_config = std::move(cfg);
}

bool enabled(Level level, std::string_view target) {
  std::lock_guard lock(g_mutex);
  return level >= threshold(g_config, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  // The lock is held across the filter check, formatting, write and observer call, so lines from
  // concurrent emit calls do not interleave. The observer therefore must not call emit, enabled or
  // set_observer, which would block on this same mutex.
  std::lock_guard lock(g_mutex);
  if (level < threshold(g_config, target)) return;
  std::string line;
  line.reserve(128);
  const bool color = g_config.color;
  if (color) line += "\x1b[2m";
  line += timestamp();
  if (color) line += "\x1b[0m";
  line += ' ';
  if (color) line += level_color(level);
  line += level_name(level);
  if (color) line += "\x1b[0m";
  line += ' ';
  if (color) line += "\x1b[2m";
  append_escaped(line, target);
  line += ':';
  if (color) line += "\x1b[0m";
  line += ' ';
  append_escaped(line, message);
  for (const auto& f : fields) {
    line += ' ';
    if (color) line += "\x1b[3m";
    append_key(line, f.key);
    if (color) line += "\x1b[0m";
    line += '=';
    append_escaped(line, f.value);
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), g_settings.out);
  // Each line is flushed so it is visible at once even when out is buffered.
  std::fflush(g_settings.out);
  // The observer gets owned, unescaped copies of target, message and fields; they are built only
  // when an observer is set.
  if (g_observer) g_observer(Record{level, std::string(target), std::string(message), std::vector<Field>(fields)});
}

void set_observer(Observer observer) {
  std::lock_guard lock(g_mutex);
  g_observer = std::move(observer);
}

}  // namespace juv::log
