#pragma once
// Push-to-talk keys read outside the window: on X11 through XInput 2 raw key events, which
// the X server sends for every key whichever window has the focus, without grabbing the key
// (the game still gets it). Keys are named by their physical key code as the page names them
// ("KeyV", "ControlLeft", "F13"), which maps onto the kernel's key numbers and from there onto
// X key codes (kernel number + 8), whatever the keyboard layout.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.hpp"

namespace juv::input {

// The kernel (evdev) key number of a physical key code; -1 when unknown.
int evdev_code(std::string_view key_code);

// How push-to-talk reads its key on this desktop: "global" (X11), "portal" (the desktop
// portal's global shortcuts) or "focused" (only while the window has the focus).
std::string push_to_talk_method();

class KeyWatcher {
 public:
  // Watches one key on the X display of $DISPLAY. on_change(true) on press, (false) on
  // release, called on the watcher's own thread. Fails without an X display, without
  // XInput 2.2, or for a key code it does not know.
  static Result<std::unique_ptr<KeyWatcher>> start_x11(const std::string& key_code,
                                                       std::function<void(bool pressed)> on_change);
  ~KeyWatcher();  // stops and joins the thread
  KeyWatcher(const KeyWatcher&) = delete;
  KeyWatcher& operator=(const KeyWatcher&) = delete;

  const std::string& key_code() const { return key_code_; }

 private:
  KeyWatcher() = default;
  void run();

  std::string key_code_;
  int x_keycode_ = 0;
  int xi_opcode_ = 0;
  void* display_ = nullptr;  // Display*
  int stop_fd_ = -1;
  std::function<void(bool)> on_change_;
  std::thread thread_;
};

}  // namespace juv::input
