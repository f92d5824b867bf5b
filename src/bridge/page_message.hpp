#pragma once
// The messages the page posts to the host (calls, console lines, paint reports), read so that
// no value the page can post ends the host: text that is not JSON, nesting of any depth, and
// fields of any type are all answered or ignored.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace juv::bridge {

// The deepest nesting of arrays and objects a page message may have. Deeper messages are
// refused before they are parsed: copying, comparing and printing JSON values recurse once per
// level, so a message a hundred thousand levels deep would overflow the stack.
inline constexpr std::size_t kMaxMessageDepth = 64;

// The nesting depth of JSON text (brackets outside strings), counted in one pass without
// recursion; malformed text gets the depth it reaches before it goes wrong.
std::size_t json_depth(std::string_view text);

// Parses one page message, the JSON text of the value the page posted. Fails with the text a
// call is rejected with when the text is not JSON or nests deeper than max_depth.
Result<nlohmann::json> parse_page_message(std::string_view text, std::size_t max_depth = kMaxMessageDepth);

// A console line the page forwarded: {level, text, url}. A field that is not a string is shown
// as its JSON text, a missing one as "".
struct ConsoleLine {
  std::string level, text, url;
};
ConsoleLine console_line(const nlohmann::json& message);

// A paint report: {screen, at, shown}. screen is "" unless it is a string; page_ms is the whole
// milliseconds of a finite, non-negative "at" below a day's worth, else "?"; shown (which of the
// interface's screens its first one is, e.g. "app" or "signin") is a short lowercase word, else "?".
struct PaintReport {
  std::string screen;
  std::string page_ms;
  std::string shown;
};
PaintReport paint_report(const nlohmann::json& message);

}  // namespace juv::bridge
