#pragma once
// Internals of the IPC bridge shared by the window and the facilities.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace juv::shell {

// Where emit_event() sends its script (the main web view). Without a sink events are dropped.
using EventSink = std::function<void(const std::string& script)>;
void set_event_sink(EventSink sink);

// The script that hands one event to the page's listeners.
std::string event_script(std::string_view event, const nlohmann::json& payload);

// True when the access rules let the interface call this shell command ("plugin:f|c").
bool command_allowed(std::string_view full_name);

// True when pages of this origin may call the host at all.
bool origin_allowed(std::string_view origin);

// The origin ("scheme://host[:port]") of a page address, or "" when it has none.
std::string origin_of(std::string_view uri);

}  // namespace juv::shell
