/*
 * Parses client JSON only after a cheap bracket count has bounded its nesting, and reports through
 * the optional JsonRefusal which check failed.
 */
#include "json_input.hpp"

namespace juvb {

bool json_depth_within(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Checked on each opening bracket: with max_depth 2, [[1]] passes and [[[1]]] fails at the
      // third.
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      // Closing brackets are only counted, not matched against their openers.
      --depth;
    }
  }
  return true;
}

nlohmann::json parse_client_json(std::string_view text, JsonRefusal* why) {
  if (!json_depth_within(text)) {
    if (why) *why = JsonRefusal::too_deep;
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (why) *why = j.is_discarded() ? JsonRefusal::malformed : JsonRefusal::none;
  return j;
}

}  // namespace juvb
