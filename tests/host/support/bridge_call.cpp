/*
 * Sends a message through a bridge, as a page of the given origin would, and collects the host's
 * answer into a shared result. The Reply's resolve and reject callbacks each hold a share of that
 * result. This keeps the result alive for answers that arrive after send_bridge_message has
 * returned.
 */
#include "support/bridge_call.hpp"

#include "lib/app.hpp"

namespace juv::test {

std::shared_ptr<BridgeResult> send_bridge_message(const bridge::Bridge& bridge, std::string_view origin,
                                                  const nlohmann::json& message) {
  auto out = std::make_shared<BridgeResult>();
  bridge::Reply reply{[out](bridge::Json v) {
                        out->called = true, out->ok = true, out->text = v.dump(), out->value = std::move(v);
                      },
                      [out](std::string e) { out->called = true, out->error = std::move(e); }};
  bridge.handle(origin, message, reply);
  return out;
}

// Builds a bridge from the access rules of the shell's context.
std::unique_ptr<bridge::Bridge> configured_bridge() {
  return std::make_unique<bridge::Bridge>(access_of(shell::context()));
}

}  // namespace juv::test
