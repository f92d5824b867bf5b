// Wayland: the desktop portal's ScreenCast asks the user what to share (its own dialog, with
// the cursor embedded in the stream) and hands over a PipeWire node; a PipeWire stream on a
// thread loop of its own receives its frames, and the capture thread takes the newest one.
// PipeWire sends a frame when the picture changed, which is what damage does on X11.
#include <gtk/gtk.h>
#include <libportal-gtk3/portal-gtk3.h>
#include <libportal/portal.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/raw.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "common/log/log.hpp"
#include "share/capture.hpp"

namespace juv::share {
namespace {

// Receives PipeWire frames on its own thread loop and keeps the newest one under lock_ for the
// capture thread. width_, height_, fresh_, closed_ and both pixel buffers are shared between the
// PipeWire thread, the GLib main loop and the capture thread.
class PortalSource final : public FrameSource {
 public:
  PortalSource(XdpSession* session, int fd, std::uint32_t node, int width, int height)
      : session_(session), width_(width), height_(height) {
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("juv-share", nullptr);
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    // The portal session's "closed" signal runs on the GLib main loop. mark_closed takes the lock
    // because grab reads the flag on the capture thread.
    closed_handler_ = g_signal_connect(session_, "closed", G_CALLBACK(+[](XdpSession*, gpointer self) {
                                         static_cast<PortalSource*>(self)->mark_closed();
                                       }),
                                       this);
    // The loop lock is held while the stream is built and connected; the loop thread only starts
    // after it is released.
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect_fd(context_, fd, nullptr, 0);
    if (core_) {
      stream_ = pw_stream_new(core_, "Juv screen share",
                              pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                PW_KEY_MEDIA_ROLE, "Screen", nullptr));
      // Built once and shared by every instance; each listener gets its own object through the
      // `this` user-data pointer.
      static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.param_changed = [](void* self, std::uint32_t id, const spa_pod* param) {
          static_cast<PortalSource*>(self)->on_param(id, param);
        };
        e.process = [](void* self) { static_cast<PortalSource*>(self)->on_process(); };
        return e;
      }();
      pw_stream_add_listener(stream_, &listener_, &events, this);
      // The format pod lives in this stack buffer only until pw_stream_connect has taken it.
      std::uint8_t buffer[1024];
      spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
      const spa_rectangle min_size = SPA_RECTANGLE(1, 1), max_size = SPA_RECTANGLE(8192, 8192),
                          def_size = SPA_RECTANGLE(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
      const spa_fraction min_rate = SPA_FRACTION(0, 1), max_rate = SPA_FRACTION(240, 1), def_rate = SPA_FRACTION(30, 1);
      // The 32-bit blue-first layouts only: what the capture thread reads without converting.
      const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
          SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
          SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
          SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def_size, &min_size, &max_size),
          SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&def_rate, &min_rate, &max_rate)))};
      // When the portal's fd cannot be connected, core_ stays null and no stream is made;
      // connected() reports this to the caller.
      pw_stream_connect(stream_, PW_DIRECTION_INPUT, node,
                        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    }
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_start(loop_);
  }

  ~PortalSource() override {
    // The thread loop is stopped first, so no on_process or on_param call can run while the stream
    // and context are torn down.
    pw_thread_loop_stop(loop_);
    if (stream_) pw_stream_destroy(stream_);
    if (core_) pw_core_disconnect(core_);
    pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
    // The signal handler is disconnected before the session is closed and released, so "closed"
    // cannot reach a destroyed source.
    g_signal_handler_disconnect(session_, closed_handler_);
    xdp_session_close(session_);
    g_object_unref(session_);
  }

  bool connected() const { return core_ && stream_; }

  int width() const override {
    std::lock_guard lock(lock_);
    return width_;
  }
  int height() const override {
    std::lock_guard lock(lock_);
    return height_;
  }

  Result<bool> grab(Picture& out, bool force) override {
    std::lock_guard lock(lock_);
    if (closed_) return fail("Screen sharing was stopped by the system");
    // Returns false before the first frame arrives, even when forced, because there is nothing to
    // show yet.
    if (latest_.empty() || (!fresh_ && !force)) return false;
    // The new frame moves into picture_, which `out` points to until the next grab. latest_ is
    // then refilled with a copy, so a forced grab with no new frame can return the same picture
    // again.
    picture_.swap(latest_);
    if (latest_.size() != picture_.size()) latest_ = picture_;  // keep a copy for a forced repeat
    else std::memcpy(latest_.data(), picture_.data(), picture_.size());
    fresh_ = false;
    // on_process packs rows tightly, so the stride is always width * 4 whatever PipeWire's stride
    // was.
    out = Picture{picture_.data(), width_, height_, width_ * 4};
    return true;
  }

 private:
  void mark_closed() {
    std::lock_guard lock(lock_);
    closed_ = true;
  }

  // Runs on the PipeWire thread when the format is negotiated. Only the size is kept; the format
  // itself is one of the two 32-bit blue-first layouts offered.
  void on_param(std::uint32_t id, const spa_pod* param) {
    if (!param || id != SPA_PARAM_Format) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    std::lock_guard lock(lock_);
    width_ = static_cast<int>(info.size.width);
    height_ = static_cast<int>(info.size.height);
  }

  // Runs on the PipeWire thread for each buffer. It copies the frame out at once and returns the
  // buffer, so PipeWire never waits on the capture thread.
  void on_process() {
    pw_buffer* b = pw_stream_dequeue_buffer(stream_);
    if (!b) return;
    const spa_buffer* buf = b->buffer;
    if (buf->n_datas > 0 && buf->datas[0].data && buf->datas[0].chunk->size > 0) {
      const spa_data& d = buf->datas[0];
      std::lock_guard lock(lock_);
      // A chunk stride of 0 or less is taken to mean tightly packed rows.
      const int stride = d.chunk->stride > 0 ? d.chunk->stride : width_ * 4;
      const auto* src = static_cast<const std::uint8_t*>(d.data) + d.chunk->offset;
      // Sized from the negotiated width and height. resize keeps old bytes, so rows not copied
      // below keep the previous frame's content.
      latest_.resize(static_cast<std::size_t>(width_) * height_ * 4);
      // Copies row by row while a whole stride still fits within the buffer's maxsize, dropping
      // any padding at the end of each source row.
      for (int y = 0; y < height_ && static_cast<std::uint32_t>((y + 1) * stride) <= d.maxsize; ++y)
        std::memcpy(latest_.data() + static_cast<std::size_t>(y) * width_ * 4, src + static_cast<std::size_t>(y) * stride,
                    static_cast<std::size_t>(width_) * 4);
      fresh_ = true;
    }
    // Returned to the stream whether or not it held data, so PipeWire can reuse it.
    pw_stream_queue_buffer(stream_, b);
  }

  XdpSession* session_;
  gulong closed_handler_ = 0;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};

  mutable std::mutex lock_;
  int width_, height_;
  bool fresh_ = false, closed_ = false;
  std::vector<std::uint8_t> latest_, picture_;
};

// Lives on the heap across the two asynchronous portal calls. Every path through on_created and
// on_started ends in finish exactly once, which calls `done` and deletes the request.
struct PortalRequest {
  std::function<void(Result<std::unique_ptr<FrameSource>>)> done;
  XdpPortal* portal = nullptr;
  XdpSession* session = nullptr;
  ~PortalRequest() {
    if (session) g_object_unref(session);
    if (portal) g_object_unref(portal);
  }
  void finish(Result<std::unique_ptr<FrameSource>> r) {
    done(std::move(r));
    delete this;
  }
  // Takes ownership of the GError and frees it. A cancelled operation gets the fixed cancellation
  // text that callers can recognise.
  Failure failure_of(GError* e) {
    const bool cancelled = g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    std::string text = cancelled ? "Screen sharing was cancelled" : std::string("Screen sharing failed: ") + e->message;
    g_error_free(e);
    return fail(std::move(text));
  }
};

// The first visible toplevel becomes the parent of the portal's dialog; when there is none, the
// dialog opens without a parent.
GtkWindow* main_window() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l && !found; l = l->next)
    if (gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WINDOW(l->data);
  g_list_free(all);
  return found;
}

void on_started(GObject* object, GAsyncResult* result, gpointer data) {
  auto* req = static_cast<PortalRequest*>(data);
  GError* error = nullptr;
  if (!xdp_session_start_finish(XDP_SESSION(object), result, &error)) return req->finish(req->failure_of(error));
  GVariant* streams = xdp_session_get_streams(req->session);
  std::uint32_t node = 0;
  // Used when the portal reports no size for the stream. Only the first stream's node and size are
  // used.
  int w = 1280, h = 720;
  if (streams && g_variant_n_children(streams) > 0) {
    GVariant* props = nullptr;
    g_variant_get_child(streams, 0, "(u@a{sv})", &node, &props);
    g_variant_lookup(props, "size", "(ii)", &w, &h);
    g_variant_unref(props);
  }
  if (!node) return req->finish(fail("Screen sharing failed: the system shared nothing"));
  const int fd = xdp_session_open_pipewire_remote(req->session);
  if (fd < 0) return req->finish(fail("Screen sharing failed: no access to the screen's stream"));
  auto source = std::make_unique<PortalSource>(req->session, fd, node, w, h);
  // The PortalSource destructor closes and releases the session. Clearing the pointer keeps
  // ~PortalRequest from releasing it a second time, even on the failure path below, where `source`
  // is destroyed on return.
  req->session = nullptr;  // the source owns it now
  if (!source->connected()) return req->finish(fail("Screen sharing failed: the screen's stream did not open"));
  log::info(LOG_TARGET, "Portal screen cast started", {{"node", static_cast<unsigned>(node)}, {"width", w}, {"height", h}});
  req->finish(std::unique_ptr<FrameSource>(std::move(source)));
}

// First step: the session now exists; starting it shows the portal's picker, and on_started
// continues with the user's choice.
void on_created(GObject* object, GAsyncResult* result, gpointer data) {
  auto* req = static_cast<PortalRequest*>(data);
  GError* error = nullptr;
  req->session = xdp_portal_create_screencast_session_finish(XDP_PORTAL(object), result, &error);
  if (!req->session) return req->finish(req->failure_of(error));
  XdpParent* parent = nullptr;
  if (GtkWindow* w = main_window()) parent = xdp_parent_new_gtk(w);
  xdp_session_start(req->session, parent, nullptr, on_started, req);
  // xdp_session_start has already used the parent, so it is freed right away.
  if (parent) xdp_parent_free(parent);
}

}  // namespace

// A non-empty JUV_SHARE_BACKEND wins. Without a GDK display, DISPLAY being set decides "x11".
// Otherwise the GDK display's type name decides, and anything neither Wayland nor X11 gives
// "none".
std::string capture_backend() {
  if (const char* forced = g_getenv("JUV_SHARE_BACKEND"); forced && *forced) return forced;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return g_getenv("DISPLAY") ? "x11" : "none";
  const std::string type = G_OBJECT_TYPE_NAME(display);
  if (type.find("Wayland") != std::string::npos) return "portal";
  if (type.find("X11") != std::string::npos) return "x11";
  return "none";
}

void open_portal_source(std::function<void(Result<std::unique_ptr<FrameSource>>)> done) {
  auto* req = new PortalRequest{std::move(done)};
  // The portal object is kept in the request so it outlives the asynchronous calls. Monitors and
  // windows are offered, the cursor is embedded, and the choice is not persisted.
  req->portal = xdp_portal_new();
  xdp_portal_create_screencast_session(req->portal, static_cast<XdpOutputType>(XDP_OUTPUT_MONITOR | XDP_OUTPUT_WINDOW),
                                       XDP_SCREENCAST_FLAG_NONE, XDP_CURSOR_MODE_EMBEDDED, XDP_PERSIST_MODE_NONE,
                                       nullptr, nullptr, on_created, req);
}

}  // namespace juv::share
