#pragma once
// The native commands: the ten named commands the interface calls with a JSON argument object
// to list and choose audio devices, set volumes, join and leave voice, mute and deafen.
#include "bridge/bridge.hpp"

namespace juv {
struct AppState;
}

namespace juv::commands {

// Registers the ten commands on the bridge, acting on `state` (which must outlive the bridge).
// A call converts its arguments first and runs only when all converted; it resolves with its
// result (null for commands that return nothing) or rejects with the engine's or client's
// error text.
void add_commands(bridge::Bridge& bridge, AppState& state);

// The screen sharing commands (share_commands.cpp), also registered by add_commands.
void add_share_commands(bridge::Bridge& bridge, AppState& state);
// Ends this user's screen share, if one runs.
void stop_share(AppState& state);

}  // namespace juv::commands
