#include "shell/window.hpp"

#include <libsoup/soup.h>

#include <filesystem>
#include <optional>

#include "bridge/page_message.hpp"
#include "common/log/log.hpp"
#include "shell/assets.hpp"
#include "shell/config.hpp"
#include "shell/csp.hpp"
#include "shell/facilities.hpp"
#include "shell/scripts.hpp"

namespace juv::shell {

using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "juv_desktop_lib::shell::window";
constexpr std::string_view kConsoleTarget = "juv_desktop_lib::webview";

// ---- app:// scheme ----------------------------------------------------------------------

// The frames of the watched shares: a response whose body never ends (frame_stream.hpp).
void serve_frames(WebKitURISchemeRequest* request, FrameStream& frames) {
  GInputStream* stream = frames.open();
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, -1);
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  webkit_uri_scheme_response_set_content_type(resp, "application/octet-stream");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "application/octet-stream");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

void serve_request(WebKitURISchemeRequest* request, gpointer window) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path && path == kFramesPath) {
    serve_frames(request, *static_cast<Window*>(window)->frames());
    return;
  }
  if (log::enabled(log::Level::debug, kTarget)) log::debug(kTarget, "Asset requested", {{"path", path ? path : ""}});
  auto response = assets::serve(path ? path : "");
  if (!response.ok) {
    log::error(kTarget, "Asset request failed", {{"err", response.error}});
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, response.error.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  const gsize size = response.body.size();
  auto* body = new std::string(std::move(response.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); },
                                             body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  webkit_uri_scheme_response_set_content_type(resp, response.mime.c_str());
  // The type must also be in the headers, or scripts do not see it.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", response.mime.c_str());
  soup_message_headers_append(headers, "Content-Length", std::to_string(size).c_str());
  if (response.mime == "text/html")
    if (const std::string policy = csp::for_page(response.path); !policy.empty())
      soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

// ---- navigation -------------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  const std::string target = uri ? uri : "";
  const bool same_origin = bridge::origin_of(target) == context().origin;
  const bool blank = target == "about:blank" || target.rfind("about:srcdoc", 0) == 0;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !(same_origin || blank)) {
    // Links leave the app through the shell and opener facilities, never by navigation.
    log::info(kTarget, "Navigation blocked", {{"url", target}});
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// The configured compositing policy; JUV_HARDWARE_ACCELERATION (never, on-demand, always)
// overrides it for one run, e.g. on a machine whose GPU makes scrolling smoother.
WebKitHardwareAccelerationPolicy acceleration_policy(const std::string& configured) {
  const char* env = std::getenv("JUV_HARDWARE_ACCELERATION");
  const std::string v = env && *env ? env : configured;
  if (v == "never") return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  if (v == "always") return WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  if (v != "on-demand") log::warn(kTarget, "Unknown hardware acceleration policy", {{"value", v}});
  return WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
}

void add_script(WebKitUserContentManager* ucm, const std::string& source) {
  if (source.empty()) return;
  WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, s);
  webkit_user_script_unref(s);
}

}  // namespace

// The GTK and WebKit signal handlers; each gets the window as its user data.
struct Window::Callbacks {
  static gboolean on_message_with_reply(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                        gpointer data) {
    auto* w = static_cast<Window*>(data);
    // A value without a JSON form (a function, a cycle) reads as null and is rejected as such.
    char* text = jsc_value_to_json(value, 0);
    auto message = bridge::parse_page_message(text ? text : "null");
    g_free(text);
    JSCContext* js = jsc_value_get_context(value);
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    // Results travel as JSON text that the page-side bridge parses: a value built here would
    // reach the page with its object keys reordered.
    bridge::Reply r(
        [reply, js](bridge::Json result) {
          const std::string out = result.dump(-1, ' ', false, bridge::Json::error_handler_t::replace);
          JSCValue* v = jsc_value_new_string(js, out.c_str());
          webkit_script_message_reply_return_value(reply, v);
          g_object_unref(v);
          webkit_script_message_reply_unref(reply);
          g_object_unref(js);
        },
        [reply, js](std::string error) {
          webkit_script_message_reply_return_error_message(reply, error.c_str());
          webkit_script_message_reply_unref(reply);
          g_object_unref(js);
        });
    if (message) w->bridge_.handle(w->page_origin(), *message, r);
    else r.reject(message.error());
    return TRUE;
  }

  // A one-way message of the application's own page, as a JSON object; anything else (another
  // origin, not an object) gives nullopt.
  static std::optional<json> page_message(Window* w, WebKitJavascriptResult* result) {
    if (w->page_origin() != context().origin) return std::nullopt;
    char* text = jsc_value_to_json(webkit_javascript_result_get_js_value(result), 0);
    if (!text) return std::nullopt;
    auto m = bridge::parse_page_message(text);
    g_free(text);
    if (!m || !m->is_object()) return std::nullopt;
    return std::move(m).value();
  }

  static void on_console_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    const auto message = page_message(static_cast<Window*>(data), result);
    if (!message) return;
    const auto line = bridge::console_line(*message);
    log::debug(kConsoleTarget, "Console message", {{"level", line.level}, {"message", line.text}, {"url", line.url}});
  }

  // "Interface painted" is logged once, when the first screen of the page is on the display;
  // "Interface frame shown" once, when the interface's own first screen is (which one: the
  // signed-in frame "app", the sign-in screen "signin", ...). Each carries the page's time from
  // the start of its navigation.
  static void on_painted(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* w = static_cast<Window*>(data);
    const auto message = page_message(w, result);
    if (!message) return;
    const auto report = bridge::paint_report(*message);
    if (!w->painted_) {
      w->painted_ = true;
      log::info(kTarget, "Interface painted", {{"screen", report.screen}, {"page_ms", report.page_ms}});
    }
    if (report.screen == "frame" && !w->frame_shown_) {
      w->frame_shown_ = true;
      log::info(kTarget, "Interface frame shown", {{"screen", report.shown}, {"page_ms", report.page_ms}});
    }
  }

  static int scale(Window* w) { return w->window_ ? gtk_widget_get_scale_factor(GTK_WIDGET(w->window_)) : 1; }

  static json inner_size(Window* w) {
    const int s = scale(w);
    GtkAllocation a{};
    if (w->view_) gtk_widget_get_allocation(GTK_WIDGET(w->view_), &a);
    if (a.width <= 1 && w->window_) gtk_window_get_size(w->window_, &a.width, &a.height);
    return {{"width", a.width * s}, {"height", a.height * s}};
  }

  static json outer_size(Window* w) {
    const int s = scale(w);
    int width = 0, height = 0;
    if (w->window_) gtk_window_get_size(w->window_, &width, &height);
    if (GdkWindow* gw = w->window_ ? gtk_widget_get_window(GTK_WIDGET(w->window_)) : nullptr) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gw, &frame);
      if (frame.width > 0) {
        width = frame.width;
        height = frame.height;
      }
    }
    return {{"width", width * s}, {"height", height * s}};
  }

  static json position(Window* w, bool outer) {
    int x = 0, y = 0;
    if (GdkWindow* gw = w->window_ ? gtk_widget_get_window(GTK_WIDGET(w->window_)) : nullptr) {
      if (outer) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gw, &frame);
        x = frame.x;
        y = frame.y;
      } else {
        gdk_window_get_origin(gw, &x, &y);
      }
    }
    return {{"x", x * scale(w)}, {"y", y * scale(w)}};
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (e->width != w->last_width_ || e->height != w->last_height_) {
      w->last_width_ = e->width;
      w->last_height_ = e->height;
      const int s = scale(w);
      w->bridge_.emit("window://resized", json{{"width", e->width * s}, {"height", e->height * s}});
    }
    return FALSE;
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
    static_cast<Window*>(data)->gdk_state_ = e->new_window_state;
    return FALSE;
  }

  static bool has_state(Window* w, GdkWindowState s) { return (w->gdk_state_ & s) != 0; }

  static void start_dragging(Window* w) {
    if (!w->window_) return;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window_));
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!gw || !pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w->window_, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
  }

  // Resizing the undecorated window from an edge or corner the page reports (the page draws
  // thin grips along its border): the window manager takes over from the pointer's position.
  static Result<void> start_resize_dragging(Window* w, const std::string& direction) {
    static const std::pair<const char*, GdkWindowEdge> kEdges[] = {
        {"North", GDK_WINDOW_EDGE_NORTH},         {"South", GDK_WINDOW_EDGE_SOUTH},
        {"East", GDK_WINDOW_EDGE_EAST},           {"West", GDK_WINDOW_EDGE_WEST},
        {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST}, {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
        {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST}, {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST}};
    const GdkWindowEdge* edge = nullptr;
    for (const auto& [name, e] : kEdges)
      if (direction == name) edge = &e;
    if (!edge) return fail("Unknown resize direction " + direction);
    if (!w->window_ || !gtk_window_get_resizable(w->window_)) return {};
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return {};
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_resize_drag(w->window_, *edge, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
    return {};
  }

  // Applies a zoom change to the page.
  static gboolean apply_zoom(Window* w, bool changed) {
    if (changed && w->view_) webkit_web_view_set_zoom_level(w->view_, w->zoom_->level());
    return TRUE;
  }

  // Ctrl+= (or Ctrl++ and the keypad's +) zooms in, Ctrl+- out, Ctrl+0 back to 100 %. The
  // window sees key presses before the page does, so the page cannot take these keys.
  static gboolean on_key_press(GtkWidget*, GdkEventKey* e, gpointer data) {
    auto* w = static_cast<Window*>(data);
    const auto mods = e->state & gtk_accelerator_get_default_mod_mask();
    if (!w->zoom_ || (mods & ~GDK_SHIFT_MASK) != GDK_CONTROL_MASK) return FALSE;
    switch (e->keyval) {
      case GDK_KEY_equal:
      case GDK_KEY_plus:
      case GDK_KEY_KP_Add:
        return apply_zoom(w, w->zoom_->zoom_in());
      case GDK_KEY_minus:
      case GDK_KEY_underscore:
      case GDK_KEY_KP_Subtract:
        return apply_zoom(w, w->zoom_->zoom_out());
      case GDK_KEY_0:
      case GDK_KEY_KP_0:
      case GDK_KEY_KP_Insert:
        return apply_zoom(w, w->zoom_->reset());
      default:
        return FALSE;
    }
  }

  // Ctrl with the wheel: one step per notch (or per notch's worth of smooth scrolling), up to
  // zoom in. Without Ctrl the page scrolls as usual.
  static gboolean on_scroll(GtkWidget*, GdkEventScroll* e, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!w->zoom_ || (e->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK) return FALSE;
    double dy = 0;
    if (e->direction == GDK_SCROLL_UP) dy = -1;
    else if (e->direction == GDK_SCROLL_DOWN) dy = 1;
    else if (e->direction == GDK_SCROLL_SMOOTH) dy = e->delta_y;
    w->wheel_ += dy;
    bool changed = false;
    while (w->wheel_ <= -1) {
      w->wheel_ += 1;
      changed = w->zoom_->zoom_in() || changed;
    }
    while (w->wheel_ >= 1) {
      w->wheel_ -= 1;
      changed = w->zoom_->zoom_out() || changed;
    }
    return apply_zoom(w, changed);
  }

  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Window*>(data)->view_;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "juv");
    webkit_application_info_set_version(info, 0, 1, 1);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
    log::info(kTarget, "Automation session started");
  }
};

Window::Window(bridge::Bridge& bridge) : bridge_(bridge), frames_(std::make_shared<FrameStream>(post_to_main)) {}

Window::~Window() {
  bridge_.set_sink(nullptr);
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  if (context_) g_object_unref(context_);
}

std::string Window::page_origin() const {
  if (!view_) return "";
  const char* uri = webkit_web_view_get_uri(view_);
  return uri ? bridge::origin_of(uri) : "";
}

void Window::close(int status) {
  if (closing_) return;
  closing_ = true;
  status_ = status;
  bridge_.set_sink(nullptr);
  // Tear the web view down first so its storage is written, then give the network and
  // storage processes a moment before the loop ends.
  if (window_) {
    GtkWidget* w = GTK_WIDGET(window_);
    window_ = nullptr;
    view_ = nullptr;
    gtk_widget_destroy(w);
  }
  if (context_) {
    g_object_unref(context_);
    context_ = nullptr;
  }
  g_timeout_add(150, [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

void Window::add_window_commands() {
  using Handler = std::function<json()>;
  Window* w = this;
  auto add = [this](const char* name, Handler h) {
    bridge_.add(std::string("plugin:window|") + name, [this, h](bridge::Args&) -> Result<bridge::Json> {
      if (!window_) return fail("window not found");
      return bridge::Json(h());
    });
  };
  add("minimize", [w] { gtk_window_iconify(w->window_); return json(); });
  auto toggle = [w] {
    if (gtk_window_is_maximized(w->window_))
      gtk_window_unmaximize(w->window_);
    else
      gtk_window_maximize(w->window_);
    return json();
  };
  add("toggle_maximize", toggle);
  add("internal_toggle_maximize", toggle);
  add("close", [w] {
    // Answer first; the window goes away on the next loop turn.
    g_idle_add([](gpointer data) -> gboolean { static_cast<Window*>(data)->close(0); return G_SOURCE_REMOVE; }, w);
    return json();
  });
  add("start_dragging", [w] { Callbacks::start_dragging(w); return json(); });
  bridge_.add("plugin:window|start_resize_dragging", [this, w](bridge::Args& a) -> Result<bridge::Json> {
    if (!window_) return fail("window not found");
    JUV_TRY_ASSIGN(direction, a.string("value"));
    JUV_TRY(Callbacks::start_resize_dragging(w, direction));
    return bridge::Json();
  });
  add("is_maximized", [w] { return json(gtk_window_is_maximized(w->window_) != FALSE); });
  add("is_minimized", [w] { return json(Callbacks::has_state(w, GDK_WINDOW_STATE_ICONIFIED)); });
  add("is_fullscreen", [w] { return json(Callbacks::has_state(w, GDK_WINDOW_STATE_FULLSCREEN)); });
  add("is_focused", [w] { return json(gtk_window_is_active(w->window_) != FALSE); });
  add("is_decorated", [w] { return json(gtk_window_get_decorated(w->window_) != FALSE); });
  add("is_resizable", [w] { return json(gtk_window_get_resizable(w->window_) != FALSE); });
  add("is_maximizable", [w] { return json(gtk_window_get_resizable(w->window_) != FALSE); });
  add("is_minimizable", [w] { return json(true); });
  add("is_closable", [w] { return json(gtk_window_get_deletable(w->window_) != FALSE); });
  add("is_visible", [w] { return json(gtk_widget_get_visible(GTK_WIDGET(w->window_)) != FALSE); });
  add("is_enabled", [w] { return json(gtk_widget_get_sensitive(GTK_WIDGET(w->window_)) != FALSE); });
  add("is_always_on_top", [w] { return json(Callbacks::has_state(w, GDK_WINDOW_STATE_ABOVE)); });
  add("inner_size", [w] { return Callbacks::inner_size(w); });
  add("outer_size", [w] { return Callbacks::outer_size(w); });
  add("inner_position", [w] { return Callbacks::position(w, false); });
  add("outer_position", [w] { return Callbacks::position(w, true); });
  add("scale_factor", [w] { return json(Callbacks::scale(w)); });
  add("title", [w] {
    const char* t = gtk_window_get_title(w->window_);
    return json(t ? t : "");
  });
  // The page's unread count shows in the title; the task bar shows it.
  bridge_.add("plugin:window|set_title", [w](bridge::Args& a) -> Result<bridge::Json> {
    if (!w->window_) return fail("window not found");
    JUV_TRY_ASSIGN(title, a.string("value"));
    gtk_window_set_title(w->window_, title.c_str());
    return bridge::Json();
  });
  // Asks the desktop to draw the user's eye to the window (value true) or stops asking. The
  // request also ends when the window gets the focus.
  bridge_.add("plugin:window|request_user_attention", [w](bridge::Args& a) -> Result<bridge::Json> {
    if (!w->window_) return fail("window not found");
    const json* v = a.optional("value");
    const bool urgent = v && !v->is_null() && !(v->is_boolean() && !v->get<bool>());
    gtk_window_set_urgency_hint(w->window_, urgent && !gtk_window_is_active(w->window_));
    return bridge::Json();
  });
  add("theme", [] {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return json(dark ? "dark" : "light");
  });
  add("get_all_windows", [] { return json::array({context().window.label}); });
  add("cursor_position", [w] {
    int x = 0, y = 0;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    if (GdkDevice* p = seat ? gdk_seat_get_pointer(seat) : nullptr) gdk_device_get_position(p, nullptr, &x, &y);
    return json{{"x", x * Callbacks::scale(w)}, {"y", y * Callbacks::scale(w)}};
  });
  bridge_.add("plugin:webview|get_all_webviews", [](bridge::Args&) -> Result<bridge::Json> {
    return bridge::Json(json::array({json{{"label", context().window.label}, {"windowLabel", context().window.label}}}));
  });
  bridge_.add("plugin:webview|webview_size",
              [w](bridge::Args&) -> Result<bridge::Json> { return bridge::Json(Callbacks::inner_size(w)); });
  bridge_.add("plugin:webview|webview_position",
              [](bridge::Args&) -> Result<bridge::Json> { return bridge::Json(json{{"x", 0}, {"y", 0}}); });
}


void prepare_engine_environment() {
  // Painted in software, the page needs no GPU buffers shared between processes; without them
  // the engine skips setting up that renderer, here and in its web process.
  if (acceleration_policy(context().window.hardware_acceleration) == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER)
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
}

namespace {

// The web process's memory monitor. Its default limit is the machine's memory (at most 3 GB),
// where it never acts, and a busy room with history grew the page by 60 to 90 MB for every
// thousand messages while its rows and kept messages stayed bounded: rows, texts and script
// objects come and go, and the engine held on to what they freed until it happened to let go.
// With a limit of 100 MB it looks every 2 s: past 30 % the page lets go of its caches and
// collects garbage, past half also of compiled code, which a page with a room open always is.
// Measured: after 3,000 messages the busy room is about 30 MB over its idle figure (55 MB at
// the most on the way) and no longer grows, and the idle page is ~6 MB smaller; this costs
// about 5 ms of processor time a second at rest. (A limit of 140 MB, or
// looking every 5 s, let the page grow by 100 to 150 MB between releases.) It never kills the
// page.
WebKitMemoryPressureSettings* web_process_memory_settings() {
  WebKitMemoryPressureSettings* s = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(s, 100);
  webkit_memory_pressure_settings_set_conservative_threshold(s, 0.3);
  webkit_memory_pressure_settings_set_strict_threshold(s, 0.5);
  webkit_memory_pressure_settings_set_kill_threshold(s, 0);
  webkit_memory_pressure_settings_set_poll_interval(s, 2);
  return s;
}

}  // namespace

std::string website_data_directory() {
  return (std::filesystem::path(g_get_user_data_dir()) / context().identifier).string();
}

void Window::open(const WindowOptions& options) {
  const auto& cfg = context();

  const WebKitHardwareAccelerationPolicy policy = acceleration_policy(cfg.window.hardware_acceleration);
  const std::string data_dir = website_data_directory();
  const std::string cache_dir = (std::filesystem::path(g_get_user_cache_dir()) / cfg.identifier).string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                   "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitMemoryPressureSettings* memory = web_process_memory_settings();
  context_ = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  webkit_web_context_register_uri_scheme(context_, "app", serve_request, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(sec, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "app");

  if (options.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(Callbacks::on_automation_started), this);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "juv", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::juv", G_CALLBACK(Callbacks::on_message_with_reply), this);
  add_script(ucm, scripts::settings_from_env());
  add_script(ucm, scripts::bridge());
  if (log::enabled(log::Level::debug, kConsoleTarget)) {
    webkit_user_content_manager_register_script_message_handler(ucm, "juvConsole");
    g_signal_connect(ucm, "script-message-received::juvConsole", G_CALLBACK(Callbacks::on_console_message), this);
    add_script(ucm, scripts::console_forwarder());
  }
  webkit_user_content_manager_register_script_message_handler(ucm, "juvPainted");
  g_signal_connect(ucm, "script-message-received::juvPainted", G_CALLBACK(Callbacks::on_painted), this);
  add_script(ucm, scripts::first_paint());
  add_script(ucm, scripts::shell_links());
  add_script(ucm, scripts::opener_links());

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                            "user-content-manager", ucm, "is-controlled-by-automation",
                                            options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, std::getenv("JUV_DEVTOOLS") != nullptr);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, policy);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  zoom_ = std::make_unique<Zoom>(window_state_file());
  webkit_web_view_set_zoom_level(view_, zoom_->level());
  g_signal_connect(view_, "scroll-event", G_CALLBACK(Callbacks::on_scroll), this);
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer w) { static_cast<Window*>(w)->close(0); }),
                   this);

  const auto& wc = cfg.window;
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, wc.title.c_str());
  gtk_window_set_default_size(window_, wc.width, wc.height);
  GdkGeometry hints{};
  hints.min_width = wc.min_width;
  hints.min_height = wc.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(window_, wc.decorations);
  gtk_window_set_resizable(window_, wc.resizable);
  gtk_window_set_keep_above(window_, wc.always_on_top);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "configure-event", G_CALLBACK(Callbacks::on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(Callbacks::on_window_state), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(Callbacks::on_key_press), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                     gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer w) -> gboolean {
                     static_cast<Window*>(w)->close(0);
                     return TRUE;
                   }),
                   this);

  add_window_commands();
  bridge_.set_sink([this](const std::string& script) {
    if (view_ && !closing_)
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });

  const std::string page = cfg.origin + "/";
  webkit_web_view_load_uri(view_, page.c_str());
  log::debug(kTarget, "Page requested");
  if (wc.maximized) gtk_window_maximize(window_);
  if (wc.fullscreen) gtk_window_fullscreen(window_);
  if (wc.visible) gtk_widget_show_all(GTK_WIDGET(window_));
  if (wc.focus) gtk_widget_grab_focus(GTK_WIDGET(view_));
  log::info(kTarget, "Window opened", {{"label", wc.label}});
}

}  // namespace juv::shell
