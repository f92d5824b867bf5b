/*
 * Turns text the page posted into JSON, then into display strings, without throwing. json_depth
 * scans the raw text once and parse_page_message refuses anything too deep before the text reaches
 * the parser. console_line and paint_report take the parsed value, object or not, and fall back to
 * fixed strings for fields that are absent or have an unexpected type.
 */
#include "bridge/page_message.hpp"

#include <algorithm>
#include <cmath>

namespace juv::bridge {

using nlohmann::json;

std::size_t json_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      // Inside a string, a backslash makes the next character literal, so the text "a\"[" adds no
      // depth because its bracket is still inside the string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

Result<json> parse_page_message(std::string_view text, std::size_t max_depth) {
  if (json_depth(text) > max_depth)
    return fail("invalid IPC message: nested deeper than " + std::to_string(max_depth) + " levels");
  // With exceptions turned off, bad text yields a discarded value instead of throwing.
  json message = json::parse(text, nullptr, false);
  if (message.is_discarded()) return fail("invalid IPC message: not JSON");
  return message;
}

namespace {

std::string field_text(const json& message, const char* key) {
  if (!message.is_object()) return "";
  const auto it = message.find(key);
  if (it == message.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  // Non-string values are dumped compact, so 3 becomes "3". The replace handler substitutes
  // invalid UTF-8 instead of throwing.
  return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

ConsoleLine console_line(const json& message) {
  return {field_text(message, "level"), field_text(message, "text"), field_text(message, "url")};
}

PaintReport paint_report(const json& message) {
  PaintReport r{"", "?", "?"};
  if (!message.is_object()) return r;
  if (auto it = message.find("screen"); it != message.end() && it->is_string()) r.screen = it->get<std::string>();
  if (auto it = message.find("shown"); it != message.end() && it->is_string()) {
    const auto& word = it->get_ref<const std::string&>();
    const bool plain = !word.empty() && word.size() <= 16 &&
                       std::all_of(word.begin(), word.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
    if (plain) r.shown = word;
  }
  if (auto it = message.find("at"); it != message.end() && it->is_number()) {
    const double ms = it->get<double>();
    // For example, 1234.6 becomes "1235", while NaN, -1 or 86400000 leaves "?".
    if (std::isfinite(ms) && ms >= 0 && ms < 86'400'000.0) r.page_ms = std::to_string(std::llround(ms));
  }
  return r;
}

}  // namespace juv::bridge
