// Sends one message over the interface bridge, as a page of the given origin would, and keeps
// what the host answers.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "bridge/bridge.hpp"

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
std::shared_ptr<BridgeResult> send_bridge_message(const bridge::Bridge& bridge, std::string_view origin,
                                                  const nlohmann::json& message);

// A bridge with the access rules of the compiled host configuration and nothing added yet.
std::unique_ptr<bridge::Bridge> configured_bridge();

}  // namespace juv::test
