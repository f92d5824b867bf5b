#pragma once
// Records the log events emitted while it lives (optionally at debug level).
#include <mutex>
#include <string>
#include <vector>

#include "common/log/log.hpp"

namespace juv::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<log::Record> records() const;
  // Events with this target, as "LEVEL message key=value ...", e.g. "INFO Muted".
  std::vector<std::string> lines(const std::string& target) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<log::Record> records_;
};

// Lets debug events through the filter for the rest of the program.
void enable_debug_logs();

}  // namespace juv::test
