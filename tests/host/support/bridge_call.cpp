#include "support/bridge_call.hpp"

#include "shell/ipc.hpp"

namespace juv::test {

std::shared_ptr<BridgeResult> send_bridge_message(AppState& state, std::string_view origin,
                                                  const nlohmann::json& message) {
  auto out = std::make_shared<BridgeResult>();
  shell::Reply reply{[out](nlohmann::ordered_json v) {
                       out->called = true, out->ok = true, out->text = v.dump(), out->value = std::move(v);
                     },
                     [out](std::string e) { out->called = true, out->error = std::move(e); }};
  shell::handle_message(state, origin, message, reply);
  return out;
}

}  // namespace juv::test
