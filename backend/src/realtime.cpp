#include "app.hpp"

namespace juvb {

void realtime_install(App&, SoupServer*) {}

}  // namespace juvb
