// The host log: filter from JUV_LOG, colour unless NO_COLOR, and the line layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

#include "common/log/log.hpp"

namespace {

// Sets or clears JUV_LOG and NO_COLOR (nullptr means unset), rebuilds the logger from them, and
// returns what body wrote to stdout. The environment belongs to the whole process, so each call
// replaces what the last one set.
std::string capture(const char* filter, const char* no_color, const std::function<void()>& body) {
  if (filter) setenv("JUV_LOG", filter, 1); else unsetenv("JUV_LOG");
  if (no_color) setenv("NO_COLOR", no_color, 1); else unsetenv("NO_COLOR");
  juv::log::reconfigure_from_env();
  testing::internal::CaptureStdout();
  body();
  return testing::internal::GetCapturedStdout();
}

// Makes one line each at debug, info and error, on three targets. The error line carries two
// fields that the layout test matches.
void sample() {
  juv::log::debug("juv_desktop_lib::audio::engine", "Input volume changed", {{"volume", 0.5}});
  juv::log::info("juv_desktop_lib", "Juv desktop starting");
  juv::log::error("juv_desktop_lib::commands", "Stream failed", {{"err", "boom"}, {"device", "hw:0"}});
}

// An unset, empty or unparsable filter falls back to info. A target=level directive also covers
// submodules, but only at a :: boundary, so "aud" does not reach "audio". A bad level or an empty
// key or value also leaves info. The error line gets through every filter here.
TEST(LogFilter, DirectivesDecideWhatIsWritten) {
  struct Case {
    const char* filter;
    bool debug_line;
    bool info_line;
  } cases[] = {
      {nullptr, false, true},                                      // unset: info
      {"", false, true},                                           // empty: info
      {"info", false, true},
      {"debug", true, true},
      {"error", false, false},
      {"info,juv_desktop_lib::audio::engine=debug", true, true},   // per target
      {"info,juv_desktop_lib::audio=debug", true, true},           // module prefix
      {"info,juv_desktop_lib::aud=debug", false, true},            // not a module boundary
      {"very loud!", false, true},                                 // unparsable: info
      {"debug=", false, true},
      {"info,=debug", false, true},
      {"juv_desktop_lib::commands=warp", false, true},
  };
  for (const auto& c : cases) {
    const std::string out = capture(c.filter, "1", sample);
    EXPECT_EQ(out.find("Input volume changed") != std::string::npos, c.debug_line) << (c.filter ? c.filter : "unset");
    EXPECT_EQ(out.find("Juv desktop starting") != std::string::npos, c.info_line) << (c.filter ? c.filter : "unset");
    EXPECT_NE(out.find("Stream failed"), std::string::npos) << (c.filter ? c.filter : "unset");
  }
}

// Expects a UTC timestamp with optional fractions, a padded level, the target, the message, then
// the key=value fields in the order given.
TEST(LogFilter, LineLayoutAndColour) {
  const std::string plain = capture(nullptr, "1", sample);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  std::regex line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z +ERROR juv_desktop_lib::commands: Stream failed err=boom device=hw:0$)");
  bool matched = false;
  size_t start = 0;
  // Checks each newline-separated line of the output against the pattern.
  while (start < plain.size()) {
    size_t end = plain.find('\n', start);
    if (std::regex_match(plain.substr(start, end - start), line)) matched = true;
    start = end + 1;
  }
  EXPECT_TRUE(matched) << plain;

  // Colour escapes appear when NO_COLOR is unset, and also when it is set but empty.
  EXPECT_NE(capture(nullptr, nullptr, sample).find("\x1b["), std::string::npos);
  EXPECT_NE(capture(nullptr, "", sample).find("\x1b["), std::string::npos) << "an empty NO_COLOR keeps colour";
}

// A text from outside (a server's reply, a device name) can never start a line of its own,
// hide part of one or fake colours; the escaping is reversible (backslashes are doubled).
TEST(LogFilter, ValuesCannotForgeLines) {
  // This value holds a NUL, then a newline followed by text shaped like a whole log line.
  const std::string forged = std::string("boom") + '\0' + "\n2025-01-01T00:00:00Z  INFO juv_desktop_lib: Signed in";
  const std::string out = capture(nullptr, "1", [&] {
    juv::log::info("juv_desktop_lib::voice::client", std::string("Join failed\r"),
                   {{"err", forged}, {"path", "C:\\x\tq\x1b[31m\x7f"}, {"bad key=", "v"}});
  });
  // Exactly one newline in the output means the forged text stayed inside its field.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(out.find('\0'), std::string::npos);
  // Control bytes are written as backslash escapes and a real backslash is doubled. The space and
  // '=' in the key become '_'.
  EXPECT_NE(out.find(R"(: Join failed\r err=boom\0\n2025-01-01T00:00:00Z  INFO juv_desktop_lib: Signed in )"
                     R"(path=C:\\x\tq\x1b[31m\x7f bad_key_=v)"),
            std::string::npos)
      << out;
}

// The first install may succeed or be refused, depending on what ran before, but a second one must
// return false.
TEST(LogFilter, SecondInstallIsRefused) {
  juv::log::install_from_env();
  EXPECT_FALSE(juv::log::install_from_env());
}

}  // namespace
