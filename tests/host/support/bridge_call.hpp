// Sends one message over the interface bridge, as a page of the given origin would, and keeps
// what the host answers.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "lib/app_state.hpp"

namespace juv::test {

struct BridgeResult {
  bool called = false;  // answered at all (resolved or rejected)
  bool ok = false;      // resolved
  nlohmann::json value;
  std::string text;  // the resolved value as the page receives it, in its key order
  std::string error;
};

// The result fills in when the host answers, which may be after the call returns (commands
// that finish on the main loop).
std::shared_ptr<BridgeResult> send_bridge_message(AppState& state, std::string_view origin,
                                                  const nlohmann::json& message);

}  // namespace juv::test
