#pragma once
// Push-to-talk on Wayland: the desktop portal's global shortcuts. The portal keeps a session
// for this program with one shortcut in it ("push-to-talk"), suggests the user's key as its
// trigger (the desktop may ask the user to confirm it or to pick another), and tells when the
// shortcut is pressed and released whichever window has the focus.
#include <functional>
#include <memory>
#include <string>

namespace juv::input {

// Whether the session bus has a desktop portal that offers global shortcuts.
bool portal_offers_global_shortcuts();

// The portal's name of a physical key code as a trigger ("KeyV" -> "v", "F13" -> "F13",
// "ControlLeft" -> "Control_L"); empty for a key it has no name for (the desktop then asks).
std::string portal_trigger(const std::string& key_code);

class PortalShortcut {
 public:
  // Opens a portal session on the session bus and binds the shortcut. Everything happens on
  // the main loop: on_change(true) on press, (false) on release; on_failure(text) when the
  // portal refuses the session or the binding (or the user cancels it).
  static std::unique_ptr<PortalShortcut> start(const std::string& key_code, std::function<void(bool pressed)> on_change,
                                               std::function<void(const std::string&)> on_failure);
  ~PortalShortcut();  // closes the portal session; no callback runs afterwards
  PortalShortcut(const PortalShortcut&) = delete;
  PortalShortcut& operator=(const PortalShortcut&) = delete;

  const std::string& key_code() const { return key_code_; }

  struct State;

 private:
  PortalShortcut() = default;
  std::string key_code_;
  std::shared_ptr<State> state_;
};

}  // namespace juv::input
