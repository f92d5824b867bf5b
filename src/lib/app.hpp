#pragma once
// The running application: one object that owns the bridge, the native commands' state, the
// shell's facilities, the updater and the window, wired together. run() makes one; tests make
// their own. Construct it on the main thread once GTK is initialised and the application
// context is installed.
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"
#include "commands/state.hpp"
#include "shell/config.hpp"
#include "shell/facilities.hpp"
#include "shell/notifications.hpp"
#include "shell/updater.hpp"
#include "shell/window.hpp"

namespace juv {

struct AppOptions {
  std::vector<std::string> args;                // the program's arguments (deep link on start)
  shell::WindowOptions window;                  // automation
  std::shared_ptr<audio::Host> audio_host;      // the system's (ALSA) when empty
};

class App {
 public:
  explicit App(AppOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Opens the window and loads the interface.
  void open_window() { window_.open(options_.window); }

  bridge::Bridge& bridge() { return bridge_; }
  AppState& state() { return *state_; }
  shell::Facilities& facilities() { return facilities_; }
  shell::Window& window() { return window_; }

 private:
  AppOptions options_;
  bridge::Bridge bridge_;
  std::shared_ptr<AppState> state_;
  shell::Facilities facilities_;
  shell::UpdaterFacility updater_;
  shell::Window window_;
  shell::Notifications notifications_;
  unsigned stream_problems_ = 0;  // the timer that reports audio stream problems
};

// Who may call what, from the host configuration's capability.
bridge::Access access_of(const shell::HostConfig& config);

}  // namespace juv
