// X11 capture through XCB on a connection of its own (no process-wide Xlib error handler is
// involved, so a closed window is an error value here, never an abort): MIT-SHM reads the
// screen into shared memory, DAMAGE says when anything was drawn, XFIXES gives the cursor,
// which is drawn into the picture. A window is captured as the screen area it covers, so it
// can be partly off-screen or overlapped and still be read.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "share/capture.hpp"

namespace juv::share {
namespace {

// XCB replies are malloc'd and must be released with free. reply() wraps a possibly null pointer,
// so every early return below frees it.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <typename T>
Reply<T> reply(T* r) {
  return Reply<T>(r, &std::free);
}

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Clips `r` to the screen; empty when nothing of it is on screen.
Rect clip(Rect r, int screen_w, int screen_h) {
  // Example on 1920x1080: {-10, 5, 100, 50} gives x0 = 0, y0 = 5, x1 = 90, y1 = 55, so the result
  // is {0, 5, 90, 50}.
  const int x0 = std::max(0, r.x), y0 = std::max(0, r.y);
  const int x1 = std::min(screen_w, r.x + r.width), y1 = std::min(screen_h, r.y + r.height);
  // A zero Rect is returned, so callers test width == 0 for nothing on screen.
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

// One XCB connection with the screen it captures from.
class Display {
 public:
  // Connects to the display the environment names and selects the screen that name chose. The
  // returned connection is disconnected by the destructor, including on the failure paths here,
  // since d owns it from the start.
  static Result<std::unique_ptr<Display>> open() {
    auto d = std::unique_ptr<Display>(new Display());
    int screen_number = 0;
    d->c_ = xcb_connect(nullptr, &screen_number);
    if (!d->c_ || xcb_connection_has_error(d->c_)) return fail("Cannot open the display for screen sharing");
    auto it = xcb_setup_roots_iterator(xcb_get_setup(d->c_));
    // Walks the root list to the chosen screen. If the list runs out first, rem is zero and
    // opening fails.
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return fail("Cannot open the display for screen sharing");
    d->screen_ = it.data;
    // 32 bits per pixel at the root's depth: the BGRx layout everything here reads.
    bool bgrx = false;
    // Needs a pixmap format with 32 bits per pixel at the root's depth, and a depth of at least
    // 24, or the 4-byte reads below would be wrong.
    for (auto f = xcb_setup_pixmap_formats_iterator(xcb_get_setup(d->c_)); f.rem; xcb_format_next(&f))
      if (f.data->depth == d->screen_->root_depth && f.data->bits_per_pixel == 32) bgrx = true;
    if (!bgrx || d->screen_->root_depth < 24) return fail("Screen sharing needs a display of 24 or 32 bits per pixel");
    return d;
  }
  ~Display() {
    if (c_) xcb_disconnect(c_);
  }
  xcb_connection_t* c() const { return c_; }
  xcb_window_t root() const { return screen_->root; }
  int width() const { return screen_->width_in_pixels; }
  int height() const { return screen_->height_in_pixels; }

  // only_if_exists is 0, so a missing atom is created; a failed reply gives XCB_ATOM_NONE.
  xcb_atom_t atom(const char* name) {
    auto r = reply(xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  // A text property (UTF-8 or Latin-1 as stored) of a window; empty when absent.
  std::string text(xcb_window_t w, xcb_atom_t property) {
    // Asks for at most 1024 four-byte units, so values over 4096 bytes are cut short. Properties
    // that are not 8-bit are treated as absent.
    auto r = reply(xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr));
    if (!r || r->format != 8) return {};
    const char* p = static_cast<const char*>(xcb_get_property_value(r.get()));
    std::string s(p, static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
    // Text that is not valid UTF-8 is converted as Latin-1; a failed conversion gives "".
    if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
    gchar* utf8 = g_convert(s.data(), static_cast<gssize>(s.size()), "UTF-8", "ISO-8859-1", nullptr, nullptr, nullptr);
    std::string out = utf8 ? utf8 : "";
    g_free(utf8);
    return out;
  }

  // Prefers _NET_WM_NAME and falls back to WM_NAME when it is empty or missing.
  std::string window_name(xcb_window_t w) {
    std::string name = text(w, atom("_NET_WM_NAME"));
    return name.empty() ? text(w, XCB_ATOM_WM_NAME) : name;
  }

  // Where a window is on screen (its outer rectangle), or nothing when it is gone or unmapped.
  bool window_rect(xcb_window_t w, Rect& out) {
    // The size comes from the geometry. The position comes from translating the window's own (0,
    // 0) into root coordinates, so a window nested inside a frame still gets its place on screen.
    auto attrs = reply(xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr));
    if (!attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE) return false;
    auto geo = reply(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr));
    auto pos = reply(xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w, root(), 0, 0), nullptr));
    if (!geo || !pos) return false;
    out = {pos->dst_x, pos->dst_y, geo->width, geo->height};
    return true;
  }

 private:
  // Instances exist only through open().
  Display() = default;
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
};

// The monitors RandR knows (none when it does not say).
std::vector<std::pair<std::string, Rect>> monitors(Display& d) {
  std::vector<std::pair<std::string, Rect>> out;
  // Active monitors only; a failed request leaves the list empty.
  const auto* ext = xcb_get_extension_data(d.c(), &xcb_randr_id);
  if (!ext || !ext->present) return out;
  auto r = reply(xcb_randr_get_monitors_reply(d.c(), xcb_randr_get_monitors(d.c(), d.root(), 1), nullptr));
  if (!r) return out;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
    // Monitor names are atoms, resolved one round trip each. A failed look-up gives "", which
    // list_x11_sources replaces with "Screen N".
    auto name = reply(xcb_get_atom_name_reply(d.c(), xcb_get_atom_name(d.c(), it.data->name), nullptr));
    std::string n = name ? std::string(xcb_get_atom_name_name(name.get()),
                                       static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get())))
                         : "";
    out.emplace_back(n, Rect{it.data->x, it.data->y, it.data->width, it.data->height});
  }
  return out;
}

// Top-level windows worth offering: the window manager's client list when there is one,
// else the mapped children of the root that have a name.
std::vector<xcb_window_t> top_windows(Display& d) {
  std::vector<xcb_window_t> out;
  // xcb_get_property_value_length counts bytes, so with 32-bit items the window count is the
  // length divided by 4. At most 4096 windows are read.
  auto list = reply(xcb_get_property_reply(
      d.c(), xcb_get_property(d.c(), 0, d.root(), d.atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, 4096), nullptr));
  if (list && list->format == 32 && xcb_get_property_value_length(list.get()) > 0) {
    const auto* w = static_cast<const xcb_window_t*>(xcb_get_property_value(list.get()));
    out.assign(w, w + xcb_get_property_value_length(list.get()) / 4);
    std::reverse(out.begin(), out.end());  // the newest first
    return out;
  }
  // Query-tree children come bottom of the stack first, hence the reverse loop. Override-redirect
  // windows are skipped.
  auto tree = reply(xcb_query_tree_reply(d.c(), xcb_query_tree(d.c(), d.root()), nullptr));
  if (!tree) return out;
  const xcb_window_t* kids = xcb_query_tree_children(tree.get());
  for (int i = xcb_query_tree_children_length(tree.get()) - 1; i >= 0; --i) {  // top of the stack first
    auto attrs = reply(xcb_get_window_attributes_reply(d.c(), xcb_get_window_attributes(d.c(), kids[i]), nullptr));
    if (attrs && !attrs->override_redirect && attrs->map_state == XCB_MAP_STATE_VIEWABLE) out.push_back(kids[i]);
  }
  return out;
}

// A small JPEG of a screen area as a data: URL (empty when it cannot be read).
std::string preview_of(Display& d, Rect r, int preview_width) {
  // Reading outside the root fails, so the area is clipped to the screen first.
  r = clip(r, d.width(), d.height());
  if (r.width == 0) return {};
  auto img = reply(xcb_get_image_reply(
      d.c(),
      xcb_get_image(d.c(), XCB_IMAGE_FORMAT_Z_PIXMAP, d.root(), static_cast<std::int16_t>(r.x),
                    static_cast<std::int16_t>(r.y), static_cast<std::uint16_t>(r.width),
                    static_cast<std::uint16_t>(r.height), ~0u),
      nullptr));
  // With all planes and 32 bits per pixel the reply must hold width × height × 4 bytes; a shorter
  // one is refused.
  if (!img || xcb_get_image_data_length(img.get()) < r.width * r.height * 4) return {};
  // Example: 1920x1080 with preview_width 320 gives w = 320 and h = 1080 × 320 / 1920 = 180.
  // Narrower areas are not enlarged. A 1000x2 strip gives h = 0, raised to 1.
  const int w = std::min(preview_width, r.width);
  const int h = std::max(1, r.height * w / r.width);
  std::vector<std::uint8_t> small(static_cast<std::size_t>(w) * h * 4), rgb(static_cast<std::size_t>(w) * h * 3);
  libyuv::ARGBScale(xcb_get_image_data(img.get()), r.width * 4, r.width, r.height, small.data(), w * 4, w, h,
                    libyuv::kFilterBox);
  libyuv::ARGBToRAW(small.data(), w * 4, rgb.data(), w * 3, w, h);  // BGRx -> RGB in memory
  // The pixbuf uses rgb's bytes without a free function, so rgb must outlive it; it is released
  // before return.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, w, h, w * 3, nullptr, nullptr);
  gchar* jpeg = nullptr;
  gsize size = 0;
  std::string url;
  // JPEG at quality 80, then base64. On failure url stays empty.
  if (gdk_pixbuf_save_to_buffer(pixbuf, &jpeg, &size, "jpeg", nullptr, "quality", "80", nullptr)) {
    gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(jpeg), size);
    url = std::string("data:image/jpeg;base64,") + b64;
    g_free(b64);
    g_free(jpeg);
  }
  g_object_unref(pixbuf);
  return url;
}

class X11Source final : public FrameSource {
 public:
  // If init fails, s is destroyed and its destructor releases whatever init had already obtained.
  static Result<std::unique_ptr<FrameSource>> open(const std::string& id) {
    JUV_TRY_ASSIGN(display, Display::open());
    auto s = std::unique_ptr<X11Source>(new X11Source(std::move(display)));
    JUV_TRY(s->init(id));
    return std::unique_ptr<FrameSource>(std::move(s));
  }

  // Requests are flushed here, before d_ is destroyed after this body and disconnects. shm_ equals
  // (void*)-1 when shmat failed, so it is not detached then.
  ~X11Source() override {
    xcb_connection_t* c = d_->c();
    if (damage_) xcb_damage_destroy(c, damage_);
    if (seg_) xcb_shm_detach(c, seg_);
    xcb_flush(c);
    if (shm_ && shm_ != reinterpret_cast<std::uint8_t*>(-1)) shmdt(shm_);
  }

  int width() const override { return rect_.width; }
  int height() const override { return rect_.height; }

  // Returns true when a new picture was read and false when nothing changed or a followed window
  // is off screen. It is an error when the connection broke, the window closed or the read failed.
  // The order is cursor, damage events, window position, read, then cursor drawing.
  Result<bool> grab(Picture& out, bool force) override {
    xcb_connection_t* c = d_->c();
    if (xcb_connection_has_error(c)) return fail("The display of the shared screen went away");
    bool changed = force;
    auto cursor = reply(xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    // A new position or serial marks a change. The cursor's rectangle is its position minus the
    // hotspot. The previous rectangle is kept so that damage from erasing the old cursor is also
    // ignored.
    if (cursor && (cursor->x != cursor_x_ || cursor->y != cursor_y_ || cursor->cursor_serial != cursor_serial_)) {
      changed = true;
      cursor_x_ = cursor->x;
      cursor_y_ = cursor->y;
      cursor_serial_ = cursor->cursor_serial;
      last_cursor_ = cursor_;
      cursor_ = Rect{cursor->x - cursor->xhot, cursor->y - cursor->yhot, cursor->width, cursor->height};
    }
    // Drawing the cursor in software (as Xvfb does, hiding it around every read of the screen)
    // damages the screen where the cursor is: that alone is no change of the picture.
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
      // The 0x7f mask drops the bit set on events sent by SendEvent. All other events are freed
      // unread.
      if ((e->response_type & 0x7f) == damage_event_ + XCB_DAMAGE_NOTIFY) {
        const auto& area = reinterpret_cast<const xcb_damage_notify_event_t*>(e)->area;
        const Rect r{area.x, area.y, area.width, area.height};
        // Example: cursor at {100, 100, 16, 16} and damage {99, 99, 18, 18}. With the 2-pixel
        // slack, 99 ≥ 98 and 117 ≤ 118, so the damage counts as the cursor's own.
        if (!inside(r, cursor_) && !inside(r, last_cursor_)) changed = true;
      }
      std::free(e);
    }
    // Empties the damage region the server keeps for the root.
    xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
    // The window's position is re-read on every grab. A move or resize forces a read, and the
    // picture's size follows rect_. The segment sized for the whole screen still holds it.
    if (window_) {
      Rect r;
      if (!d_->window_rect(window_, r)) return fail("The shared window was closed");
      r = clip(r, d_->width(), d_->height());
      // rect_ keeps its last on-screen value.
      if (r.width == 0) return false;  // off screen: nothing to show
      if (r.x != rect_.x || r.y != rect_.y || r.width != rect_.width || r.height != rect_.height) changed = true;
      rect_ = r;
    }
    if (!changed) return false;
    // The pixels are written into the segment at offset 0, rows rect_.width × 4 bytes apart,
    // matching the stride passed out below; the reply carries only metadata.
    xcb_generic_error_t* err = nullptr;
    auto img = reply(xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, d_->root(), static_cast<std::int16_t>(rect_.x), static_cast<std::int16_t>(rect_.y),
                          static_cast<std::uint16_t>(rect_.width), static_cast<std::uint16_t>(rect_.height), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0),
        &err));
    if (!img) {
      std::free(err);
      return fail("The shared screen could not be read");
    }
    // The cursor is blended into the segment after the read, and the next read overwrites it.
    if (cursor) draw_cursor(*cursor);
    out = Picture{shm_, rect_.width, rect_.height, rect_.width * 4};
    return true;
  }

 private:
  explicit X11Source(std::unique_ptr<Display> d) : d_(std::move(d)) {}

  // Runs once from open. It checks the three extensions, records DAMAGE's first event code,
  // announces the versions, picks rect_ from id, then attaches a shared segment and creates the
  // damage object.
  Result<void> init(const std::string& id) {
    xcb_connection_t* c = d_->c();
    const std::pair<xcb_extension_t*, const char*> needed[] = {
        {&xcb_shm_id, "MIT-SHM"}, {&xcb_damage_id, "DAMAGE"}, {&xcb_xfixes_id, "XFIXES"}};
    for (const auto& [ext, name] : needed) {
      const auto* data = xcb_get_extension_data(c, ext);
      if (!data || !data->present) return fail(std::string("Screen sharing needs the display's ") + name + " extension");
      if (ext == &xcb_damage_id) damage_event_ = data->first_event;
    }
    // The versions must be asked before the extensions answer.
    std::free(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));

    rect_ = Rect{0, 0, d_->width(), d_->height()};
    // "monitor:N" indexes the same unfiltered monitors() list that list_x11_sources numbers. A
    // non-numeric N reads as 0, and "window:" with no number gives 0, which is rejected.
    if (id.rfind("monitor:", 0) == 0) {
      const auto list = monitors(*d_);
      const std::size_t n = std::strtoul(id.c_str() + 8, nullptr, 10);
      if (n >= list.size()) return fail("That screen is no longer there");
      rect_ = clip(list[n].second, d_->width(), d_->height());
    } else if (id.rfind("window:", 0) == 0) {
      window_ = static_cast<xcb_window_t>(std::strtoul(id.c_str() + 7, nullptr, 10));
      Rect r;
      if (!window_ || !d_->window_rect(window_, r)) return fail("That window is no longer there");
      rect_ = clip(r, d_->width(), d_->height());
    } else if (id != "screen") {
      return fail("Unknown screen share source: " + id);
    }
    // Also reached for a monitor lying wholly off the screen.
    if (rect_.width == 0) return fail("That window is not on the screen");

    // Room for the whole screen: a window may grow up to it.
    const std::size_t bytes = static_cast<std::size_t>(d_->width()) * d_->height() * 4;
    const int shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shmid < 0) return fail("Cannot allocate shared memory for screen sharing");
    // Failure here is (void*)-1, checked only after the attach attempt.
    shm_ = static_cast<std::uint8_t*>(shmat(shmid, nullptr, 0));
    seg_ = xcb_generate_id(c);
    xcb_generic_error_t* err = xcb_request_check(c, xcb_shm_attach_checked(c, seg_, static_cast<std::uint32_t>(shmid), 0));
    // Marked for removal right after the attach, so the segment does not outlive both users.
    shmctl(shmid, IPC_RMID, nullptr);  // gone once both sides let go
    if (err || shm_ == reinterpret_cast<std::uint8_t*>(-1)) {
      std::free(err);
      // Cleared so the destructor does not detach a segment the server never attached; shm_ is
      // still detached there if it was mapped.
      seg_ = 0;
      return fail("The display refused shared memory for screen sharing");
    }
    damage_ = xcb_generate_id(c);
    // Raw rectangles give one DamageNotify per drawn area, which grab compares with the cursor.
    xcb_damage_create(c, damage_, d_->root(), XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
    xcb_flush(c);
    return {};
  }

  // Blends the cursor (premultiplied ARGB) into the captured picture.
  void draw_cursor(const xcb_xfixes_get_cursor_image_reply_t& cur) {
    // width × height 32-bit pixels with alpha in the top byte. Shifts 0, 8 and 16 line up with the
    // picture's first three bytes of each pixel.
    const std::uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(&cur);
    // The cursor's top-left in picture coordinates; pixels falling outside rect_ are skipped one
    // by one.
    const int left = cur.x - cur.xhot - rect_.x, top = cur.y - cur.yhot - rect_.y;
    for (int y = 0; y < cur.height; ++y) {
      const int ty = top + y;
      if (ty < 0 || ty >= rect_.height) continue;
      for (int x = 0; x < cur.width; ++x) {
        const int tx = left + x;
        if (tx < 0 || tx >= rect_.width) continue;
        const std::uint32_t p = px[y * cur.width + x];
        const std::uint32_t a = p >> 24;
        if (a == 0) continue;
        std::uint8_t* d = shm_ + (static_cast<std::size_t>(ty) * rect_.width + tx) * 4;
        for (int ch = 0; ch < 3; ++ch) {
          const std::uint32_t src = (p >> (8 * ch)) & 0xff;
          // Premultiplied blend, src + dst × (255 - a) / 255. Example: a = 128 and src = 128 over
          // dst = 255 gives 128 + 127 = 255.
          d[ch] = static_cast<std::uint8_t>(src + d[ch] * (255 - a) / 255);
        }
      }
    }
  }

  std::unique_ptr<Display> d_;
  // The root area read, in screen coordinates.
  Rect rect_;
  // Nonzero when following a window.
  xcb_window_t window_ = 0;
  xcb_shm_seg_t seg_ = 0;
  std::uint8_t* shm_ = nullptr;
  xcb_damage_damage_t damage_ = 0;
  // DAMAGE's first event code, the base for DamageNotify.
  std::uint8_t damage_event_ = 0;
  // True when r lies within box grown by 2 pixels on each side; an empty box, meaning no cursor
  // seen yet, never matches.
  static bool inside(const Rect& r, const Rect& box) {
    constexpr int slack = 2;
    return box.width > 0 && r.x >= box.x - slack && r.y >= box.y - slack && r.x + r.width <= box.x + box.width + slack &&
           r.y + r.height <= box.y + box.height + slack;
  }

  // Start values no on-screen position has, so the first cursor reply marks the picture changed.
  std::int16_t cursor_x_ = -1, cursor_y_ = -1;
  Rect cursor_, last_cursor_;
  std::uint32_t cursor_serial_ = 0;
};

}  // namespace

// Lists the entire screen first. Monitors follow only when there are more than one. Then come
// named windows of at least 32x32, each with a preview read on this separate connection. Monitor
// ids keep their index in the unfiltered list, so a skipped monitor does not shift later ids.
Result<std::vector<SourceInfo>> list_x11_sources(int preview_width) {
  JUV_TRY_ASSIGN(d, Display::open());
  std::vector<SourceInfo> out;
  const Rect whole{0, 0, d->width(), d->height()};
  out.push_back({"screen", "screen", "Entire screen", whole.width, whole.height, preview_of(*d, whole, preview_width)});
  const auto mons = monitors(*d);
  if (mons.size() > 1) {
    for (std::size_t i = 0; i < mons.size(); ++i) {
      const Rect r = clip(mons[i].second, d->width(), d->height());
      if (r.width == 0) continue;
      const std::string name = mons[i].first.empty() ? "Screen " + std::to_string(i + 1) : mons[i].first;
      out.push_back({"monitor:" + std::to_string(i), "screen", name, r.width, r.height, preview_of(*d, r, preview_width)});
    }
  }
  for (xcb_window_t w : top_windows(*d)) {
    Rect r;
    // The minimum is checked on the unclipped size.
    if (!d->window_rect(w, r) || r.width < 32 || r.height < 32) continue;
    const std::string name = d->window_name(w);
    if (name.empty()) continue;
    out.push_back({"window:" + std::to_string(w), "window", name, r.width, r.height, preview_of(*d, r, preview_width)});
  }
  return out;
}

Result<std::unique_ptr<FrameSource>> open_x11_source(const std::string& id) { return X11Source::open(id); }

}  // namespace juv::share
