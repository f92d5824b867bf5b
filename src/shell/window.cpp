#include "shell/window.hpp"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>

#include "common/log/log.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/config.hpp"
#include "shell/ipc.hpp"
#include "shell/scripts.hpp"

namespace juv::shell {

using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "juv_desktop_lib::shell::window";
constexpr std::string_view kConsoleTarget = "juv_desktop_lib::webview";

struct Window {
  AppState* state = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  bool closing = false;
  int status = 0;
  int last_width = 0, last_height = 0;
  GdkWindowState gdk_state = GdkWindowState(0);
};

Window g_win;

// ---- app:// scheme ----------------------------------------------------------------------

void serve_request(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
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
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

// ---- IPC ----------------------------------------------------------------------------------

std::string page_origin() {
  if (!g_win.view) return "";
  const char* uri = webkit_web_view_get_uri(g_win.view);
  return uri ? origin_of(uri) : "";
}

gboolean on_message_with_reply(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer) {
  json message;
  char* text = jsc_value_to_json(value, 0);
  if (text) {
    message = json::parse(text, nullptr, false);
    g_free(text);
  }
  if (message.is_discarded()) message = json();
  JSCContext* js = jsc_value_get_context(value);
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  auto done = std::make_shared<bool>(false);
  Reply r;
  r.resolve = [reply, js, done](nlohmann::ordered_json result) {
    if (*done) return;
    *done = true;
    const std::string out = result.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    JSCValue* v = jsc_value_new_from_json(js, out.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  };
  r.reject = [reply, js, done](std::string error) {
    if (*done) return;
    *done = true;
    webkit_script_message_reply_return_error_message(reply, error.c_str());
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  };
  handle_message(*g_win.state, page_origin(), message, r);
  return TRUE;
}

// A one-way message of the application's own page, as a JSON object; anything else (another
// origin, not an object) gives nullopt.
std::optional<json> page_message(WebKitJavascriptResult* result) {
  if (page_origin() != context().origin) return std::nullopt;
  char* text = jsc_value_to_json(webkit_javascript_result_get_js_value(result), 0);
  if (!text) return std::nullopt;
  json m = json::parse(text, nullptr, false);
  g_free(text);
  if (!m.is_object()) return std::nullopt;
  return m;
}

void on_console_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  const auto message = page_message(result);
  if (!message) return;
  const json& m = *message;
  log::debug(kConsoleTarget, "Console message",
             {{"level", m.value("level", "")}, {"message", m.value("text", "")}, {"url", m.value("url", "")}});
}

// ---- navigation -------------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  const std::string target = uri ? uri : "";
  const bool same_origin = origin_of(target) == context().origin;
  const bool blank = target == "about:blank" || target.rfind("about:srcdoc", 0) == 0;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !(same_origin || blank)) {
    // Links leave the app through the shell and opener facilities, never by navigation.
    log::info(kTarget, "Navigation blocked", {{"url", target}});
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// ---- window state -------------------------------------------------------------------------

int scale() { return g_win.window ? gtk_widget_get_scale_factor(GTK_WIDGET(g_win.window)) : 1; }

json inner_size() {
  const int s = scale();
  GtkAllocation a{};
  if (g_win.view) gtk_widget_get_allocation(GTK_WIDGET(g_win.view), &a);
  if (a.width <= 1 && g_win.window) gtk_window_get_size(g_win.window, &a.width, &a.height);
  return {{"width", a.width * s}, {"height", a.height * s}};
}

json outer_size() {
  const int s = scale();
  int w = 0, h = 0;
  if (g_win.window) gtk_window_get_size(g_win.window, &w, &h);
  if (GdkWindow* gw = g_win.window ? gtk_widget_get_window(GTK_WIDGET(g_win.window)) : nullptr) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gw, &frame);
    if (frame.width > 0) {
      w = frame.width;
      h = frame.height;
    }
  }
  return {{"width", w * s}, {"height", h * s}};
}

json position(bool outer) {
  int x = 0, y = 0;
  if (GdkWindow* gw = g_win.window ? gtk_widget_get_window(GTK_WIDGET(g_win.window)) : nullptr) {
    if (outer) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gw, &frame);
      x = frame.x;
      y = frame.y;
    } else {
      gdk_window_get_origin(gw, &x, &y);
    }
  }
  return {{"x", x * scale()}, {"y", y * scale()}};
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer) {
  if (e->width != g_win.last_width || e->height != g_win.last_height) {
    g_win.last_width = e->width;
    g_win.last_height = e->height;
    const int s = scale();
    emit_event("window://resized", json{{"width", e->width * s}, {"height", e->height * s}});
  }
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer) {
  g_win.gdk_state = e->new_window_state;
  return FALSE;
}

bool has_state(GdkWindowState s) { return (g_win.gdk_state & s) != 0; }

void start_dragging() {
  if (!g_win.window) return;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(g_win.window));
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!gw || !pointer) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(g_win.window, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
}

void register_window_commands() {
  using Handler = std::function<json()>;
  auto add = [](const char* name, Handler h) {
    register_plugin_command("window", name, [h](const json&, Reply r) {
      if (!g_win.window) {
        r.reject("window not found");
        return;
      }
      r.resolve(h());
    });
  };
  add("minimize", [] { gtk_window_iconify(g_win.window); return json(); });
  auto toggle = [] {
    if (gtk_window_is_maximized(g_win.window))
      gtk_window_unmaximize(g_win.window);
    else
      gtk_window_maximize(g_win.window);
    return json();
  };
  add("toggle_maximize", toggle);
  add("internal_toggle_maximize", toggle);
  add("close", [] {
    // Answer first; the window goes away on the next loop turn.
    g_idle_add([](gpointer) -> gboolean { close_main_window(0); return G_SOURCE_REMOVE; }, nullptr);
    return json();
  });
  add("start_dragging", [] { start_dragging(); return json(); });
  add("is_maximized", [] { return json(gtk_window_is_maximized(g_win.window) != FALSE); });
  add("is_minimized", [] { return json(has_state(GDK_WINDOW_STATE_ICONIFIED)); });
  add("is_fullscreen", [] { return json(has_state(GDK_WINDOW_STATE_FULLSCREEN)); });
  add("is_focused", [] { return json(gtk_window_is_active(g_win.window) != FALSE); });
  add("is_decorated", [] { return json(gtk_window_get_decorated(g_win.window) != FALSE); });
  add("is_resizable", [] { return json(gtk_window_get_resizable(g_win.window) != FALSE); });
  add("is_maximizable", [] { return json(gtk_window_get_resizable(g_win.window) != FALSE); });
  add("is_minimizable", [] { return json(true); });
  add("is_closable", [] { return json(gtk_window_get_deletable(g_win.window) != FALSE); });
  add("is_visible", [] { return json(gtk_widget_get_visible(GTK_WIDGET(g_win.window)) != FALSE); });
  add("is_enabled", [] { return json(gtk_widget_get_sensitive(GTK_WIDGET(g_win.window)) != FALSE); });
  add("is_always_on_top", [] { return json(has_state(GDK_WINDOW_STATE_ABOVE)); });
  add("inner_size", [] { return inner_size(); });
  add("outer_size", [] { return outer_size(); });
  add("inner_position", [] { return position(false); });
  add("outer_position", [] { return position(true); });
  add("scale_factor", [] { return json(scale()); });
  add("title", [] {
    const char* t = gtk_window_get_title(g_win.window);
    return json(t ? t : "");
  });
  add("theme", [] {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return json(dark ? "dark" : "light");
  });
  add("get_all_windows", [] { return json::array({context().window.label}); });
  add("cursor_position", [] {
    int x = 0, y = 0;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    if (GdkDevice* p = seat ? gdk_seat_get_pointer(seat) : nullptr) gdk_device_get_position(p, nullptr, &x, &y);
    return json{{"x", x * scale()}, {"y", y * scale()}};
  });
  register_plugin_command("webview", "get_all_webviews", [](const json&, Reply r) {
    r.resolve(json::array({json{{"label", context().window.label}, {"windowLabel", context().window.label}}}));
  });
  register_plugin_command("webview", "webview_size", [](const json&, Reply r) { r.resolve(inner_size()); });
  register_plugin_command("webview", "webview_position", [](const json&, Reply r) {
    r.resolve(json{{"x", 0}, {"y", 0}});
  });
}

// ---- automation ---------------------------------------------------------------------------

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) { return g_win.view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "juv");
  webkit_application_info_set_version(info, 0, 1, 1);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
  log::info(kTarget, "Automation session started");
}

// "Interface painted" is logged once, when the first screen of the page is on the display;
// "Interface frame shown" once, when the interface's own first screen is. Each carries the
// page's time from the start of its navigation.
void on_painted(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  static bool painted = false, frame = false;
  const auto message = page_message(result);
  if (!message) return;
  const json& m = *message;
  const std::string screen = m.value("screen", "");
  const std::string at = m.contains("at") && m["at"].is_number() ? std::to_string(m["at"].get<long long>()) : "?";
  if (!painted) {
    painted = true;
    log::info(kTarget, "Interface painted", {{"screen", screen}, {"page_ms", at}});
  }
  if (screen == "frame" && !frame) {
    frame = true;
    log::info(kTarget, "Interface frame shown", {{"page_ms", at}});
  }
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

void prepare_engine_environment() {
  // Painted in software, the page needs no GPU buffers shared between processes; without them
  // the engine skips setting up that renderer, here and in its web process.
  if (acceleration_policy(context().window.hardware_acceleration) == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER)
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
}

std::string website_data_directory() {
  return (std::filesystem::path(g_get_user_data_dir()) / context().identifier).string();
}

GtkWindow* main_window() { return g_win.window; }

int exit_status() { return g_win.status; }

void close_main_window(int status) {
  if (g_win.closing) return;
  g_win.closing = true;
  g_win.status = status;
  set_event_sink(nullptr);
  // Tear the web view down first so its storage is written, then give the network and
  // storage processes a moment before the loop ends.
  if (g_win.window) {
    GtkWidget* w = GTK_WIDGET(g_win.window);
    g_win.window = nullptr;
    g_win.view = nullptr;
    gtk_widget_destroy(w);
  }
  if (g_win.context) {
    g_object_unref(g_win.context);
    g_win.context = nullptr;
  }
  g_timeout_add(150, [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

void open_main_window(AppState& state, const WindowOptions& options) {
  const auto& cfg = context();
  g_win.state = &state;

  const WebKitHardwareAccelerationPolicy policy = acceleration_policy(cfg.window.hardware_acceleration);
  const std::string data_dir = website_data_directory();
  const std::string cache_dir = (std::filesystem::path(g_get_user_cache_dir()) / cfg.identifier).string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                   "base-cache-directory", cache_dir.c_str(), nullptr);
  g_win.context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(g_win.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  webkit_web_context_register_uri_scheme(g_win.context, "app", serve_request, nullptr, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(g_win.context);
  webkit_security_manager_register_uri_scheme_as_secure(sec, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "app");

  if (options.automation) {
    webkit_web_context_set_automation_allowed(g_win.context, TRUE);
    g_signal_connect(g_win.context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "juv", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::juv", G_CALLBACK(on_message_with_reply), nullptr);
  add_script(ucm, scripts::settings_from_env());
  add_script(ucm, scripts::bridge());
  if (log::enabled(log::Level::debug, kConsoleTarget)) {
    webkit_user_content_manager_register_script_message_handler(ucm, "juvConsole");
    g_signal_connect(ucm, "script-message-received::juvConsole", G_CALLBACK(on_console_message), nullptr);
    add_script(ucm, scripts::console_forwarder());
  }
  webkit_user_content_manager_register_script_message_handler(ucm, "juvPainted");
  g_signal_connect(ucm, "script-message-received::juvPainted", G_CALLBACK(on_painted), nullptr);
  add_script(ucm, scripts::first_paint());
  add_script(ucm, scripts::shell_links());
  add_script(ucm, scripts::opener_links());

  g_win.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g_win.context,
                                            "user-content-manager", ucm, "is-controlled-by-automation",
                                            options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(g_win.view);
  webkit_settings_set_enable_developer_extras(settings, std::getenv("JUV_DEVTOOLS") != nullptr);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, policy);
  g_signal_connect(g_win.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(g_win.view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer) { close_main_window(0); }), nullptr);

  const auto& wc = cfg.window;
  g_win.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(g_win.window, wc.title.c_str());
  gtk_window_set_default_size(g_win.window, wc.width, wc.height);
  GdkGeometry hints{};
  hints.min_width = wc.min_width;
  hints.min_height = wc.min_height;
  gtk_window_set_geometry_hints(g_win.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(g_win.window, wc.decorations);
  gtk_window_set_resizable(g_win.window, wc.resizable);
  gtk_window_set_keep_above(g_win.window, wc.always_on_top);
  gtk_container_add(GTK_CONTAINER(g_win.window), GTK_WIDGET(g_win.view));
  g_signal_connect(g_win.window, "configure-event", G_CALLBACK(on_configure), nullptr);
  g_signal_connect(g_win.window, "window-state-event", G_CALLBACK(on_window_state), nullptr);
  g_signal_connect(g_win.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     close_main_window(0);
                     return TRUE;
                   }),
                   nullptr);

  register_window_commands();
  set_event_sink([](const std::string& script) {
    if (g_win.view && !g_win.closing)
      webkit_web_view_evaluate_javascript(g_win.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
  });

  const std::string page = cfg.origin + "/";
  webkit_web_view_load_uri(g_win.view, page.c_str());
  log::debug(kTarget, "Page requested");
  if (wc.maximized) gtk_window_maximize(g_win.window);
  if (wc.fullscreen) gtk_window_fullscreen(g_win.window);
  if (wc.visible) gtk_widget_show_all(GTK_WIDGET(g_win.window));
  if (wc.focus) gtk_widget_grab_focus(GTK_WIDGET(g_win.view));
  log::info(kTarget, "Window opened", {{"label", wc.label}});
}

}  // namespace juv::shell
