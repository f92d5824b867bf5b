#pragma once
// JSON from clients. Every entry point that parses text a client sent (request bodies,
// gateway frames, channel frames, token parts) goes through parse_client_json, which refuses
// nesting deeper than kMaxJsonDepth before the parser or anything after it sees the text.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "limits.hpp"

namespace juvb {

// Whether the arrays and objects of `text` nest at most `max_depth` deep (brackets inside
// strings do not count). Linear and allocation-free; the text need not be valid JSON.
bool json_depth_within(std::string_view text, int max_depth = kMaxJsonDepth);

enum class JsonRefusal { none, malformed, too_deep };

// The parsed value, or a discarded value (is_discarded()) when the text is malformed or nests
// too deeply; `why` tells which.
nlohmann::json parse_client_json(std::string_view text, JsonRefusal* why = nullptr);

}  // namespace juvb
