#pragma once
// The native commands: the ten named commands the interface calls with a JSON argument object
// to list and choose audio devices, set volumes, join and leave voice, mute and deafen.
#include "bridge/bridge.hpp"

namespace juv {
struct AppState;
struct Settings;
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
// Puts settings into effect: devices (a running stream moves to the new device), volumes,
// processing, input mode and push-to-talk key, low latency (from the next call) and the
// participants' volumes. `before` is what was in effect (null at start, when a device that
// cannot be chosen is logged and the default kept); afterwards a device that cannot be chosen
// fails the change and the rest is not applied.
Result<void> apply_settings(AppState& state, const Settings* before, const Settings& next);

}  // namespace juv::commands
