// What the REST API reads from a request before any handler: the path (decoded into
// segments, each id one segment) and the JSON body (nesting refused before parsing).
#include <cstdint>
#include <cstdlib>
#include <string>

#include <glib.h>

#include "fuzz/check.hpp"
#include "json_input.hpp"
#include "router.hpp"

using juv::fuzz::check;

using namespace juvb;

namespace {

// Nesting depth of a parsed value, without recursion past the limit.
int depth(const nlohmann::json& j, int at = 0) {
  if (at > kMaxJsonDepth + 1) return at;
  int d = at;
  if (j.is_structured()) {
    d = at + 1;
    for (const auto& v : j) d = std::max(d, depth(v, at + 1));
  }
  return d;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  JsonRefusal why = JsonRefusal::none;
  const auto j = parse_client_json(in, &why);
  check(j.is_discarded() == (why != JsonRefusal::none));
  if (why == JsonRefusal::too_deep) check(!json_depth_within(in));
  if (!j.is_discarded()) {
    check(depth(j) <= kMaxJsonDepth);
    // What the API writes back parses to the same value.
    const std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (j.dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore) == text)
      check(parse_client_json(text) == j);
  }

  if (auto seg = decode_path(in)) {
    for (const auto& s : *seg) {
      check(!s.empty() || seg->size() == 1);
      check(g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr));
      // Each segment, percent-encoded whole, is one segment again.
      gchar* esc = g_uri_escape_string(s.c_str(), nullptr, FALSE);
      auto one = decode_path(std::string("/") + esc);
      g_free(esc);
      if (s.find('\0') == std::string::npos) check(one && one->size() == 1 && (*one)[0] == s);
    }
  }
  return 0;
}
