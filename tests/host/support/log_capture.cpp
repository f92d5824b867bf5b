/*
 * Collects log records while a LogCapture exists. The constructor installs an observer that
 * appends each record under the mutex, and the destructor installs an empty observer in its place.
 * records returns a copy taken under the lock. lines filters that copy by target and formats each
 * record as text.
 */
#include "support/log_capture.hpp"

#include <cstdlib>

namespace juv::test {

LogCapture::LogCapture() {
  log::set_observer([this](const log::Record& r) {
    std::lock_guard lock(mutex_);
    records_.push_back(r);
  });
}

LogCapture::~LogCapture() { log::set_observer({}); }

std::vector<log::Record> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> LogCapture::lines(const std::string& target) const {
  // The level's integer value indexes this table, so a level of 2 prints INFO.
  static const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  std::vector<std::string> out;
  for (const auto& r : records()) {
    if (r.target != target) continue;
    std::string line = std::string(names[static_cast<int>(r.level)]) + " " + r.message;
    for (const auto& f : r.fields) line += " " + f.key + "=" + f.value;
    out.push_back(line);
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

void enable_debug_logs() {
  // Overwrites any JUV_LOG the caller set, then reinstalls the logger so the new level takes
  // effect.
  setenv("JUV_LOG", "debug", 1);
  log::install_from_env();
}

}  // namespace juv::test
