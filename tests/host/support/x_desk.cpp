/*
 * Starts a private Xvfb server and points DISPLAY at it for as long as an XDesk lives. Painter
 * draws plain windows on that display through an xcb connection, and MovingPicture animates a
 * window on its own thread. Most Painter calls end with sync(), a round trip that returns only
 * after the server has handled all earlier requests, so a test can look at the screen right after
 * a call; fill_rect may put that round trip off. A Painter made while an XDesk lives connects to
 * that desk, since xcb_connect(nullptr) reads DISPLAY, and MovingPicture builds its Painter inside
 * its thread, so the thread has a connection of its own.
 */
#include "support/x_desk.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace juv::test {

XDesk::XDesk(const char* size) {
  // Appends the depth: "1280x1024" becomes "1280x1024x24".
  const std::string screen = std::string(size) + "x24";
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    // Xvfb is told to write its display number to fd 3, so the write end of the pipe is moved
    // there.
    if (fds[1] != 3) dup2(fds[1], 3);
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset", nullptr};
    execvp("Xvfb", const_cast<char* const*>(argv));
    // If exec fails, the child exits, the parent reads end of file, number stays empty and the
    // constructor throws.
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  char c;
  while (poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + number;
  // Saved so the destructor can restore DISPLAY, or unset it when there was none.
  if (const char* d = std::getenv("DISPLAY")) previous_ = d, had_previous_ = true;
  setenv("DISPLAY", display_.c_str(), 1);
}

XDesk::~XDesk() {
  if (had_previous_) setenv("DISPLAY", previous_.c_str(), 1);
  else unsetenv("DISPLAY");
  if (pid_ > 0) {
    // SIGTERM, then a wait, so the server process is reaped before the destructor returns.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

Painter::Painter() {
  int n = 0;
  c_ = xcb_connect(nullptr, &n);
  if (xcb_connection_has_error(c_)) throw std::runtime_error("cannot open the display");
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
  // n is the screen number taken from DISPLAY; the iterator steps past that many screens.
  for (int i = 0; i < n; ++i) xcb_screen_next(&it);
  screen_ = it.data;
  gc_ = xcb_generate_id(c_);
  // One graphics context serves every fill_rect; each call sets its foreground colour again.
  xcb_create_gc(c_, gc_, screen_->root, 0, nullptr);
}

Painter::~Painter() { xcb_disconnect(c_); }

xcb_window_t Painter::window(int x, int y, int w, int h, std::uint32_t rgb, const std::string& name) {
  const xcb_window_t win = xcb_generate_id(c_);
  const std::uint32_t values[] = {rgb};
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, win, screen_->root, static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_BACK_PIXEL, values);
  // A WM_NAME property, as an 8-bit STRING, is set only for a non-empty name.
  if (!name.empty())
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(name.size()), name.data());
  xcb_map_window(c_, win);
  sync();
  return win;
}

void Painter::fill(xcb_window_t w, std::uint32_t rgb) {
  const std::uint32_t values[] = {rgb};
  xcb_change_window_attributes(c_, w, XCB_CW_BACK_PIXEL, values);
  // Width and height 0 clear to the window's edges, so the whole window repaints with the new
  // background pixel.
  xcb_clear_area(c_, 0, w, 0, 0, 0, 0);
  sync();
}

void Painter::fill_rect(xcb_window_t w, int x, int y, int width, int height, std::uint32_t rgb, bool wait) {
  const std::uint32_t values[] = {rgb};
  xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, values);
  const xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height)};
  // With wait false, the request may stay in the client's buffer until a later sync().
  xcb_poly_fill_rectangle(c_, w, gc_, 1, &r);
  if (wait) sync();
}

void Painter::move(xcb_window_t w, int x, int y) {
  const std::uint32_t values[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
  xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
  sync();
}

void Painter::destroy(xcb_window_t w) {
  xcb_destroy_window(c_, w);
  sync();
}

void Painter::warp_pointer(int x, int y) {
  xcb_warp_pointer(c_, XCB_NONE, screen_->root, 0, 0, 0, 0, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
  sync();
}

// GetInputFocus needs a reply, so waiting for it flushes the queue and proves that the server
// handled every earlier request; the reply is freed unread.
void Painter::sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

MovingPicture::MovingPicture(int width, int height) : thread_([this, width, height] { run(width, height); }) {}

MovingPicture::~MovingPicture() {
  // The loop checks the flag once per frame, so join can wait for the current frame, including its
  // sleep of about 16.7 ms.
  stop_ = true;
  thread_.join();
}

void MovingPicture::run(int width, int height) {
  Painter paint;
  const auto w = paint.window(0, 0, width, height, 0x202020, "Moving picture");
  // e.g. 1920x1080 gives a 300-pixel square and 160-pixel blocks.
  const int side = height * 5 / 18, block = width / 12;
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  for (int frame = 1; !stop_; ++frame) {
    // The square moves 12 pixels per frame and wraps at width - side, which must be positive; e.g.
    // width 1920 and side 300: frame 135 gives 1620 % 1620 = 0.
    const int x = (frame * 12) % (width - side);
    // Repaints the strip at 5/9 of the height, where the square runs, before drawing the square at
    // its new place.
    paint.fill_rect(w, 0, height * 5 / 9, width, side, 0x202020, false);
    paint.fill_rect(w, x, height * 5 / 9, side, side, 0xf0f0f0, false);
    for (int i = 0; i < 24; ++i) {
      // Each block's 24-bit colour is computed from the frame and the block index, so the colour
      // of every block changes from one frame to the next.
      const std::uint32_t c = static_cast<std::uint32_t>((frame * 2654435761u + i * 40503u) & 0xffffff);
      // Twelve blocks per row in two rows, starting at a tenth of the height, with 10-pixel gaps
      // between them.
      paint.fill_rect(w, (i % 12) * block, height / 10 + (i / 12) * block, block - 10, block - 10, c, false);
    }
    paint.sync();
    // The average rate since the start, not the rate of the last frame.
    fps_ = frame / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Each deadline steps from the previous one, not from now, so a late frame does not shift the
    // schedule; 1'000'000 / 60 truncates to 16666 µs, a pace slightly above 60 per second.
    next += std::chrono::microseconds(1'000'000 / 60);
    std::this_thread::sleep_until(next);
  }
}

}  // namespace juv::test
