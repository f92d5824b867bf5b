#include "api.hpp"
namespace juvb {
bool route_friends(Req&) { return false; }
bool route_dms(Req&) { return false; }
}  // namespace juvb
