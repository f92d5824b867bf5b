#pragma once
// The host state shared by the native commands: the audio engine, the SFU voice client and
// the mute state, each behind its own lock.
#include <memory>

namespace juv {

struct AppState;

// Creates the engine, a disconnected voice client and the mute state (muted and deafened false).
std::shared_ptr<AppState> create_app_state();

}  // namespace juv
