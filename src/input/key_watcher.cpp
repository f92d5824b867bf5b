/*
 * Maps the page's physical key codes to kernel key numbers, picks from the environment how
 * push-to-talk reads its key, and on X11 watches one key from anywhere on the desktop. start_x11
 * opens its own display connection, selects raw XInput 2 key events on the root window and starts
 * a thread in run, which reports each change between up and down through on_change_, on that
 * thread. The destructor signals the eventfd, joins the thread and only then closes the display,
 * which run uses alone.
 */
#include "input/key_watcher.hpp"

#include "input/portal_shortcut.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace juv::input {
namespace {

struct Code {
  const char* name;
  int evdev;
};

// Physical key codes (as the page reports them) and their kernel key numbers.
constexpr Code kCodes[] = {
    {"Escape", 1}, {"Digit1", 2}, {"Digit2", 3}, {"Digit3", 4}, {"Digit4", 5}, {"Digit5", 6}, {"Digit6", 7},
    {"Digit7", 8}, {"Digit8", 9}, {"Digit9", 10}, {"Digit0", 11}, {"Minus", 12}, {"Equal", 13},
    {"Backspace", 14}, {"Tab", 15}, {"KeyQ", 16}, {"KeyW", 17}, {"KeyE", 18}, {"KeyR", 19}, {"KeyT", 20},
    {"KeyY", 21}, {"KeyU", 22}, {"KeyI", 23}, {"KeyO", 24}, {"KeyP", 25}, {"BracketLeft", 26},
    {"BracketRight", 27}, {"Enter", 28}, {"ControlLeft", 29}, {"KeyA", 30}, {"KeyS", 31}, {"KeyD", 32},
    {"KeyF", 33}, {"KeyG", 34}, {"KeyH", 35}, {"KeyJ", 36}, {"KeyK", 37}, {"KeyL", 38}, {"Semicolon", 39},
    {"Quote", 40}, {"Backquote", 41}, {"ShiftLeft", 42}, {"Backslash", 43}, {"KeyZ", 44}, {"KeyX", 45},
    {"KeyC", 46}, {"KeyV", 47}, {"KeyB", 48}, {"KeyN", 49}, {"KeyM", 50}, {"Comma", 51}, {"Period", 52},
    {"Slash", 53}, {"ShiftRight", 54}, {"NumpadMultiply", 55}, {"AltLeft", 56}, {"Space", 57},
    {"CapsLock", 58}, {"F1", 59}, {"F2", 60}, {"F3", 61}, {"F4", 62}, {"F5", 63}, {"F6", 64}, {"F7", 65},
    {"F8", 66}, {"F9", 67}, {"F10", 68}, {"NumLock", 69}, {"ScrollLock", 70}, {"Numpad7", 71},
    {"Numpad8", 72}, {"Numpad9", 73}, {"NumpadSubtract", 74}, {"Numpad4", 75}, {"Numpad5", 76},
    {"Numpad6", 77}, {"NumpadAdd", 78}, {"Numpad1", 79}, {"Numpad2", 80}, {"Numpad3", 81}, {"Numpad0", 82},
    {"NumpadDecimal", 83}, {"IntlBackslash", 86}, {"F11", 87}, {"F12", 88}, {"NumpadEnter", 96},
    {"ControlRight", 97}, {"NumpadDivide", 98}, {"PrintScreen", 99}, {"AltRight", 100}, {"Home", 102},
    {"ArrowUp", 103}, {"PageUp", 104}, {"ArrowLeft", 105}, {"ArrowRight", 106}, {"End", 107},
    {"ArrowDown", 108}, {"PageDown", 109}, {"Insert", 110}, {"Delete", 111}, {"Pause", 119},
    {"MetaLeft", 125}, {"MetaRight", 126}, {"ContextMenu", 127}, {"F13", 183}, {"F14", 184}, {"F15", 185},
    {"F16", 186}, {"F17", 187}, {"F18", 188}, {"F19", 189}, {"F20", 190}, {"F21", 191}, {"F22", 192},
    {"F23", 193}, {"F24", 194},
};

}  // namespace

// A linear, case-sensitive scan; -1 for a code the table lacks, which start_x11 rejects.
int evdev_code(std::string_view key_code) {
  for (const auto& c : kCodes)
    if (key_code == c.name) return c.evdev;
  return -1;
}

std::string push_to_talk_method() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* x11 = std::getenv("DISPLAY");
  const char* backend = std::getenv("GDK_BACKEND");
  // The window runs on X11 (a plain X session, or X11 forced under Wayland, where XInput only
  // sees other X clients): raw events are read there.
  bool on_wayland = wayland && *wayland && !(backend && std::strncmp(backend, "x11", 3) == 0);
  // GDK_BACKEND only has to start with "x11", so "x11,wayland" counts. For example
  // WAYLAND_DISPLAY=wayland-0, GDK_BACKEND=x11 and DISPLAY=:0 give "global"; Wayland with no
  // override and no portal shortcuts, or no display at all, gives "focused".
  if (!on_wayland && x11 && *x11) return "global";
  // On Wayland no program sees another's keys: the desktop portal's global shortcuts, where
  // the desktop offers them.
  if (on_wayland && portal_offers_global_shortcuts()) return "portal";
  return "focused";
}

Result<std::unique_ptr<KeyWatcher>> KeyWatcher::start_x11(const std::string& key_code,
                                                          std::function<void(bool)> on_change) {
  int evdev = evdev_code(key_code);
  if (evdev < 0) return fail("Push-to-talk cannot watch the key " + key_code);
  Display* display = XOpenDisplay(nullptr);
  if (!display) return fail("Push-to-talk found no X display");
  int opcode = 0, event = 0, error = 0;
  // Asks for XInput 2.2; a server that answers with anything but Success ends the start.
  int major = 2, minor = 2;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
      XIQueryVersion(display, &major, &minor) != Success) {
    XCloseDisplay(display);
    return fail("Push-to-talk needs XInput 2.2 on the X display");
  }
  // Raw events selected on the root window for all master devices arrive whichever window has the
  // focus.
  unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
  XIEventMask mask{XIAllMasterDevices, sizeof mask_bits, mask_bits};
  XISetMask(mask_bits, XI_RawKeyPress);
  XISetMask(mask_bits, XI_RawKeyRelease);
  XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
  // XSync makes the server apply the selection before start_x11 returns.
  XSync(display, False);

  std::unique_ptr<KeyWatcher> w(new KeyWatcher());
  w->key_code_ = key_code;
  // X keycodes are kernel key numbers plus 8: "KeyV" is 47 in the table, so the watcher waits for
  // keycode 55.
  w->x_keycode_ = evdev + 8;
  w->xi_opcode_ = opcode;
  w->display_ = display;
  w->on_change_ = std::move(on_change);
  // The thread waits on this eventfd beside the X connection; the destructor writes to it to stop
  // the thread.
  w->stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  try {
    w->thread_ = std::thread([p = w.get()] { p->run(); });
  } catch (const std::system_error& e) {
    // Returning drops w, and its destructor closes the display and the eventfd; no thread is
    // joinable then.
    return fail(std::string("Failed to start the push-to-talk thread: ") + e.what());
  }
  return w;
}

KeyWatcher::~KeyWatcher() {
  if (stop_fd_ >= 0) eventfd_write(stop_fd_, 1);
  if (thread_.joinable()) thread_.join();
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void KeyWatcher::run() {
  auto* display = static_cast<Display*>(display_);
  bool pressed = false;
  for (;;) {
    // Xlib may already hold events read from the socket, which poll would not report, so the queue
    // is drained before each wait.
    while (XPending(display) > 0) {
      XEvent ev;
      XNextEvent(display, &ev);
      XGenericEventCookie* cookie = &ev.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != xi_opcode_ || !XGetEventData(display, cookie)) continue;
      if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
        auto* raw = static_cast<XIRawEvent*>(cookie->data);
        bool down = cookie->evtype == XI_RawKeyPress;
        // Auto-repeat comes as more presses: only changes are told.
        if (raw->detail == x_keycode_ && down != pressed) {
          pressed = down;
          on_change_(down);
        }
      }
      XFreeEventData(display, cookie);
    }
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // An interrupted poll loops; any other poll error, a stop signal or a broken X connection ends
    // the thread.
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
    if (fds[0].revents & (POLLHUP | POLLERR)) break;
  }
  // A key still held when the watcher stops is reported released, so whatever the callback drives
  // is not left pressed.
  if (pressed) on_change_(false);
}

}  // namespace juv::input
