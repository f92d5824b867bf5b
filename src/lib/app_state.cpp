#include "lib/app_state.hpp"

namespace juv {

struct AppState {};

std::shared_ptr<AppState> create_app_state() { return std::make_shared<AppState>(); }

}  // namespace juv
