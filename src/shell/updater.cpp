#include "shell/updater.hpp"

namespace juv::shell {

void install_updater(std::string, std::string, std::string) {}

}  // namespace juv::shell
