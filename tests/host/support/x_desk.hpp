#pragma once
// An X display of a test's own (Xvfb, 1280x1024 at 24 bits unless asked) and a painter that puts plain
// coloured windows on it, for screen sharing tests and benchmarks.
//
//   XDesk desk;                            // DISPLAY now names it, for this process
//   Painter paint;
//   auto w = paint.window(0, 0, 1280, 1024, 0xff0000, "Red");
//   paint.fill(w, 0x0000ff);               // the whole window turns blue
//   paint.fill_rect(w, 10, 10, 50, 50, 0x00ff00);
//   MovingPicture moving(1920, 1080);     // a picture changing 60 times a second, until destroyed
#include <sys/types.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace juv::test {

class XDesk {
 public:
  explicit XDesk(const char* size = "1280x1024");  // throws std::runtime_error when Xvfb does not start
  ~XDesk();
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_, previous_;
  bool had_previous_ = false;
};

class Painter {
 public:
  Painter();  // on $DISPLAY
  ~Painter();
  // A mapped top-level window (no window manager: it is where it is asked to be, on top).
  xcb_window_t window(int x, int y, int w, int h, std::uint32_t rgb, const std::string& name = "");
  void fill(xcb_window_t w, std::uint32_t rgb);
  // Draws a rectangle; `wait` false leaves the waiting for the server to a later call (sync()).
  void fill_rect(xcb_window_t w, int x, int y, int width, int height, std::uint32_t rgb, bool wait = true);
  void move(xcb_window_t w, int x, int y);
  void destroy(xcb_window_t w);
  void warp_pointer(int x, int y);
  // Waits until the server has done everything asked so far.
  void sync();

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_gcontext_t gc_ = 0;
};

// A full-screen window on $DISPLAY whose picture changes 60 times a second on a thread of its
// own: a square crossing it and two rows of blocks changing colour (what a shared game or video
// gives an encoder to do).
class MovingPicture {
 public:
  MovingPicture(int width, int height);
  ~MovingPicture();
  double fps() const { return fps_.load(); }  // how often it changed so far

 private:
  void run(int width, int height);
  std::atomic<bool> stop_{false};
  std::atomic<double> fps_{0};
  std::thread thread_;
};

}  // namespace juv::test
