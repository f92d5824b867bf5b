#pragma once

namespace juv {

// Starts the host: logging, AppState, the shell's facilities, the command handler,
// the application context, then the GTK event loop with the one window. Returns the
// process exit status once the window is closed; fatal start-up failures exit with 101.
int run(int argc, char** argv);

}  // namespace juv
