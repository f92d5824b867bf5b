#pragma once
#include "app.hpp"

namespace juvb {

// Fills an empty database with a demo world (users, friendships, a pending request, a server
// with rooms and recent messages, a conversation). Does nothing when the demo users exist.
// The demo users have fixed ids and e-mail addresses (table demo_users).
void seed_demo(App& app);

}  // namespace juvb
