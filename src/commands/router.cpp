#include "commands/router.hpp"

namespace juv::commands {

Outcome invoke(AppState&, std::string_view name, const nlohmann::json&) {
  return Outcome{false, nullptr, "Command " + std::string(name) + " not found"};
}

}  // namespace juv::commands
