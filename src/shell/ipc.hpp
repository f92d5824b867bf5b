#pragma once
// The bridge between the interface and the host.
//
// The page posts {"cmd": <name>, "args": <object or null>} to the script-message handler
// "juv" and gets a promise back. Names of the form "plugin:<facility>|<command>" go to the
// shell's facilities, subject to the access rules; every other name goes to the native
// commands (commands::invoke). Only pages of the application's own origin may call anything.
// Events travel the other way: emit_event() calls window.__JUV__.deliver(event, payload) in
// the page, which hands them to the listeners registered with __JUV__.on().
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace juv {
struct AppState;
}

namespace juv::shell {

// Completes one call, exactly once, on the main thread: resolve with a JSON result, or
// reject with the error text. Results keep the key order they were built with (the native
// commands' records have a fixed key order).
struct Reply {
  std::function<void(nlohmann::ordered_json)> resolve;
  std::function<void(std::string)> reject;
};

// A facility command. It may answer at once or later (for example after a download), but
// always from the main thread.
using PluginCommand = std::function<void(const nlohmann::json& args, Reply reply)>;

// Makes "plugin:<facility>|<command>" callable. The access rules still decide whether the
// interface may call it.
void register_plugin_command(std::string facility, std::string command, PluginCommand handler);

// Handles one message from the page: origin is the page's origin ("app://localhost" for the
// interface), message the posted value. Malformed messages are rejected, never fatal.
void handle_message(AppState& state, std::string_view origin, const nlohmann::json& message, Reply reply);

// Delivers an event to the interface's listeners. Main thread only.
void emit_event(std::string_view event, const nlohmann::json& payload);

}  // namespace juv::shell
