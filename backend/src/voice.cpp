#include "app.hpp"

namespace juvb {

void voice_install(App&, SoupServer*) {}

}  // namespace juvb
