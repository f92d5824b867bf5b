#pragma once
// The application's one window, labelled "main": an undecorated GTK window holding the web
// view that shows the embedded interface on the app://localhost origin.
#include <gtk/gtk.h>

#include <string>

namespace juv {
struct AppState;
}

namespace juv::shell {

struct WindowOptions {
  bool automation = false;  // let WebKitWebDriver drive the web view
};

// Registers the app:// scheme, the bridge and the window commands, and opens the window.
// Main thread, once.
void open_main_window(AppState& state, const WindowOptions& options);

// Sets the web engine's environment for the configured painting; called once, early, while
// the process still has a single thread (the environment is not safe to change later).
void prepare_engine_environment();

// The main window, or nullptr once it is gone. Main thread only.
GtkWindow* main_window();

// Closes the window, lets the web view's storage reach the disk, then ends the main loop;
// run() returns `status`. Safe to call more than once (the first status wins).
void close_main_window(int status);

// The status given to close_main_window (0 when the user closed the window).
int exit_status();

// Where the web view keeps its storage: <user data dir>/<identifier>.
std::string website_data_directory();

}  // namespace juv::shell
