// Fills an X display with a known picture for screen sharing tests (on $DISPLAY, above every
// other window, until killed):
//
//   screen_pattern             four bars, red, green, blue and yellow, across the upper 60 %;
//                              below them on black a white square of 200 x 200 that moves right
//                              at 400 pixels a second and starts over at the left
//   screen_pattern --marker    all black; each line "RRGGBB" on standard input fills a 320 x 240
//                              box at the top left with that colour, and once the X server has
//                              drawn it, prints the wall-clock time in milliseconds
#include <sys/time.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

namespace {

xcb_connection_t* c;
xcb_window_t win;
xcb_gcontext_t gc;

void fill(std::uint32_t rgb, int x, int y, int w, int h) {
  xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &rgb);
  const xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                          static_cast<std::uint16_t>(h)};
  xcb_poly_fill_rectangle(c, win, gc, 1, &r);
}

void flush_sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

long long wall_ms() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

double mono_s() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const bool marker = argc > 1 && std::strcmp(argv[1], "--marker") == 0;
  int n = 0;
  c = xcb_connect(nullptr, &n);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < n; ++i) xcb_screen_next(&it);
  const xcb_screen_t* s = it.data;
  const int W = s->width_in_pixels, H = s->height_in_pixels;
  win = xcb_generate_id(c);
  const std::uint32_t values[] = {0x000000, 1};  // black background, override-redirect: no one moves it
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, s->root, 0, 0, static_cast<std::uint16_t>(W),
                    static_cast<std::uint16_t>(H), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, win);
  gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, win, 0, nullptr);
  flush_sync();

  if (marker) {
    fill(0x000000, 0, 0, W, H);
    flush_sync();
    std::printf("ready\n");
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
      const std::uint32_t rgb = static_cast<std::uint32_t>(std::strtoul(line, nullptr, 16));
      fill(rgb, 0, 0, 320, 240);
      flush_sync();
      std::printf("%lld\n", wall_ms());
      std::fflush(stdout);
    }
    return 0;
  }

  const std::uint32_t bars[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00};
  const int band = H * 6 / 10, square = 200;
  const double start = mono_s();
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    for (int i = 0; i < 4; ++i) fill(bars[i], W * i / 4, 0, W / 4 + 1, band);
    const int x = static_cast<int>((mono_s() - start) * 400) % (W - square);
    fill(0x000000, 0, band, W, H - band);
    fill(0xffffff, x, band + (H - band - square) / 2, square, square);
    xcb_flush(c);
    usleep(16'000);
    if (xcb_connection_has_error(c)) return 0;
  }
}
