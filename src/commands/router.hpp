#pragma once
// The native command surface: the ten named commands the interface calls with a JSON
// argument object. The shell's IPC bridge hands every call whose name does not start
// with "plugin:" to invoke().
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace juv {
struct AppState;
}

namespace juv::commands {

struct Outcome {
  bool ok = false;
  // The command's result (null for commands that return nothing). Objects keep their keys
  // in the order the command wrote them ("name" before "is_default", "connected" first).
  nlohmann::ordered_json value;
  std::string error;     // the rejection text when !ok
};

// Converts the arguments (a JSON object, or null when the call carries none), runs the
// command and returns its result or rejection text ("invalid args ...",
// "Command <name> not found", or the engine's / client's error text).
Outcome invoke(AppState& state, std::string_view name, const nlohmann::json& args);

}  // namespace juv::commands
