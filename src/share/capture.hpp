#pragma once
// Where a shared picture comes from: the whole screen, one monitor or one window. On X11 the
// host reads the screen itself (MIT-SHM, DAMAGE to know when something changed, XFIXES for the
// cursor, which it draws in); on Wayland the desktop portal asks the user what to share and
// PipeWire delivers the frames (portal_capture.cpp).
//
// A FrameSource belongs to one thread at a time (the capture thread once the share runs).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace juv::share {

inline constexpr const char* LOG_TARGET = "juv_desktop_lib::share";

// A picture in memory: 32-bit pixels, blue, green, red, unused (X11's and PipeWire's BGRx),
// valid until the next grab.
struct Picture {
  const std::uint8_t* data = nullptr;
  int width = 0, height = 0, stride = 0;
};

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Takes the current picture into `out`. Returns false, leaving `out` alone, when nothing
  // changed since the last grab (the cursor included) unless `force`. Fails when the source is
  // gone (the window was closed, the display went away).
  virtual Result<bool> grab(Picture& out, bool force) = 0;
  // The size the next grab will have (a window may change it).
  virtual int width() const = 0;
  virtual int height() const = 0;
};

// One entry of the picker.
struct SourceInfo {
  std::string id;    // "screen", "monitor:<n>", "window:<xid>"
  std::string kind;  // "screen" or "window"
  std::string name;
  int width = 0, height = 0;
  std::string preview;  // data: URL of a small JPEG, empty when none could be taken
};

// What the picker offers: on X11 the screens and windows; on Wayland nothing (the portal
// shows its own picker), with `portal` set.
struct SourceList {
  std::string backend;  // "x11", "portal" or "none"
  std::vector<SourceInfo> sources;
};

// Which way this session captures: the display the interface runs on, or JUV_SHARE_BACKEND
// ("x11", "portal") when set.
std::string capture_backend();

// X11 (x11_capture.cpp). Previews are `preview_width` pixels wide.
Result<std::vector<SourceInfo>> list_x11_sources(int preview_width);
Result<std::unique_ptr<FrameSource>> open_x11_source(const std::string& id);

// Wayland through the desktop portal (portal_capture.cpp): asks the user (the portal's own
// dialog) and calls `done` on the main loop with the source, or the failure ("Screen sharing
// was cancelled" when the user declined).
void open_portal_source(std::function<void(Result<std::unique_ptr<FrameSource>>)> done);

}  // namespace juv::share
