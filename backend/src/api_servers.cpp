#include "api.hpp"
namespace juvb {
bool route_servers(Req&) { return false; }
}  // namespace juvb
