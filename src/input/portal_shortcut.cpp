/*
 * Binds push-to-talk as a desktop portal global shortcut over the session bus, asynchronously on
 * the GLib main loop. start() subscribes to the Activated and Deactivated signals, then chains two
 * portal requests: CreateSession, whose Response carries the session path, and BindShortcuts on
 * that session. Each request's answer arrives as a Response signal on a path predicted from its
 * handle token, and State::on_response routes it. Callbacks hold only weak references to State, so
 * once the PortalShortcut drops it they find nothing and return. Failures go through State::fail,
 * which reports at most once.
 */
#include "input/portal_shortcut.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <utility>

#include "common/log/log.hpp"

namespace juv::input {
namespace {

constexpr const char* kTarget = "juv::input";
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kShortcutId = "push-to-talk";

// Returns a new reference the caller must unref, or null with the error discarded when there is no
// session bus.
GDBusConnection* session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) g_error_free(error);
  return bus;
}

// Tokens join the process id with one counter shared by every caller, so two requests of this
// process never share a request path; the atomic keeps that true across threads.
std::string next_token() {
  static std::atomic<unsigned> n{0};
  return "juv_ptt_" + std::to_string(getpid()) + "_" + std::to_string(++n);
}

// Where the portal announces the answer to a request made with this handle token.
std::string request_path(GDBusConnection* bus, const std::string& token) {
  // The request path uses the bus's unique name without its leading colon and with dots as
  // underscores: ":1.42" with token "juv_ptt_100_3" gives
  // "/org/freedesktop/portal/desktop/request/1_42/juv_ptt_100_3".
  std::string sender = g_dbus_connection_get_unique_name(bus);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (auto& c : sender)
    if (c == '.') c = '_';
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

// Builds an a{sv} dictionary and leaves out any entry whose value is null, so an optional entry
// such as preferred_trigger can be passed conditionally.
GVariant* vardict(std::initializer_list<std::pair<const char*, GVariant*>> entries) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  for (const auto& [key, value] : entries)
    if (value) g_variant_builder_add(&b, "{sv}", key, value);
  return g_variant_builder_end(&b);
}

}  // namespace

// Lives as long as the PortalShortcut; callbacks reach it through weak references, so a reply
// or signal arriving after the shortcut is gone does nothing.
struct PortalShortcut::State {
  GDBusConnection* bus = nullptr;
  std::string trigger;
  std::string session;  // the portal session's object path, once created
  std::function<void(bool)> on_change;
  std::function<void(const std::string&)> on_failure;
  // The continuation of the one request in flight; on_response clears it before running it.
  std::function<void(const std::shared_ptr<State>&, GVariant*)> on_response;
  // pressed is the last state reported through on_change; failed makes fail report only once.
  bool pressed = false, failed = false;
  // Signal subscription ids, zero when not subscribed; the destructor removes each non-zero one.
  guint response_sub = 0, activated_sub = 0, deactivated_sub = 0, closed_sub = 0;

  // Removing the subscriptions lets GLib free their weak references through drop; the bus
  // reference taken by session_bus is released last.
  ~State() {
    for (guint id : {response_sub, activated_sub, deactivated_sub, closed_sub})
      if (id) g_dbus_connection_signal_unsubscribe(bus, id);
    if (bus) g_object_unref(bus);
  }

  // Releases a held key before reporting, so a failure never leaves the caller stuck pressed;
  // later failures are ignored.
  void fail(const std::string& text) {
    if (failed) return;
    failed = true;
    set_pressed(false);
    log::warn(kTarget, "Push-to-talk shortcut not available", {{"err", text}});
    if (on_failure) on_failure(text);
  }

  // Only changes are reported: two Activated signals in a row give one on_change(true).
  void set_pressed(bool down) {
    if (down == pressed) return;
    pressed = down;
    on_change(down);
  }
};

namespace {

using State = PortalShortcut::State;
using Weak = std::weak_ptr<State>;

// A heap-allocated weak_ptr travels as the GLib user data; drop is its destroy function, and reach
// yields null once the State is gone.
gpointer hold(const std::shared_ptr<State>& s) { return new Weak(s); }
void drop(gpointer p) { delete static_cast<Weak*>(p); }
std::shared_ptr<State> reach(gpointer p) { return static_cast<Weak*>(p)->lock(); }

guint subscribe(const std::shared_ptr<State>& s, const char* iface, const char* member, const char* path,
                GDBusSignalCallback callback) {
  // Matches on the portal's name as sender plus the interface, member and object path; each
  // subscription owns its own weak reference.
  return g_dbus_connection_signal_subscribe(s->bus, kPortal, iface, member, path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                            callback, hold(s), drop);
}

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                 gpointer data) {
  auto s = reach(data);
  if (!s || !s->on_response) return;
  // Response codes: 0 is success, 1 is cancelled by the user, anything else is a refusal.
  guint32 code = 2;
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &code, &results);
  // Taken out and cleared before running, because the continuation may call request, which stores
  // the next continuation in on_response; a repeated Response for this request then finds nothing
  // to run.
  auto then = std::move(s->on_response);
  s->on_response = nullptr;
  if (code == 0) then(s, results);
  else s->fail(code == 1 ? "the desktop's dialog was cancelled" : "the portal refused it");
  g_variant_unref(results);
}

void on_called(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  auto s = reach(data);
  // Frees the weak reference that request handed to this call; the shared_ptr from reach keeps the
  // State alive until the function returns.
  drop(data);
  // The reply only carries the request's object path, which the token already fixes, so it is
  // discarded; only an error matters.
  if (reply) g_variant_unref(reply);
  if (error) {
    if (s) s->fail(error->message);
    g_error_free(error);
  }
}

// Calls one of the portal's request methods; `then` runs with the results of its Response.
void request(const std::shared_ptr<State>& s, const std::string& token, const char* method, GVariant* args,
             std::function<void(const std::shared_ptr<State>&, GVariant*)> then) {
  // One request is in flight at a time, so the previous Response subscription is replaced.
  if (s->response_sub) g_dbus_connection_signal_unsubscribe(s->bus, s->response_sub);
  s->on_response = std::move(then);
  // Subscribing before making the call means a Response sent right after the call is answered is
  // not missed.
  s->response_sub =
      subscribe(s, "org.freedesktop.portal.Request", "Response", request_path(s->bus, token).c_str(), on_response);
  g_dbus_connection_call(s->bus, kPortal, kPortalPath, kShortcuts, method, args, G_VARIANT_TYPE("(o)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_called, hold(s));
}

void on_shortcut(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant* params,
                 gpointer data) {
  auto s = reach(data);
  if (!s) return;
  const gchar* session = nullptr;
  const gchar* id = nullptr;
  // Activated and Deactivated both carry the session path first and the shortcut id second.
  g_variant_get_child(params, 0, "&o", &session);
  g_variant_get_child(params, 1, "&s", &id);
  // Signals for other sessions or shortcuts are ignored; before the session exists s->session is
  // empty and nothing matches.
  if (s->session != session || std::string_view(id) != kShortcutId) return;
  // One handler serves both signals; the member name picks press or release.
  s->set_pressed(std::string_view(member) == "Activated");
}

void on_session_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                       gpointer data) {
  if (auto s = reach(data)) s->fail("the desktop closed the shortcut's session");
}

// The session's object path from CreateSession's results (a string or an object path).
bool take_session(State& s, GVariant* results) {
  // The handle may be typed as a string or as an object path; its text must then be a valid object
  // path, or the shortcut fails.
  GVariant* handle = g_variant_lookup_value(results, "session_handle", nullptr);
  const bool ok = handle && (g_variant_is_of_type(handle, G_VARIANT_TYPE_STRING) ||
                             g_variant_is_of_type(handle, G_VARIANT_TYPE_OBJECT_PATH));
  if (ok) s.session = g_variant_get_string(handle, nullptr);
  if (handle) g_variant_unref(handle);
  if (!ok || !g_variant_is_object_path(s.session.c_str())) {
    s.fail("the portal gave no session");
    return false;
  }
  return true;
}

}  // namespace

bool portal_offers_global_shortcuts() {
  GDBusConnection* bus = session_bus();
  if (!bus) return false;
  GError* error = nullptr;
  // Reads the interface's version property with a 2-second timeout. Any reply means the interface
  // exists; any error, such as no portal or no such interface, means it does not.
  GVariant* reply = g_dbus_connection_call_sync(bus, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", kShortcuts, "version"), G_VARIANT_TYPE("(v)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

std::string portal_trigger(const std::string& key_code) {
  // Names for keys that follow none of the patterns below.
  static const std::pair<const char*, const char*> named[] = {
      {"Space", "space"},           {"Tab", "Tab"},           {"Backquote", "grave"},     {"CapsLock", "Caps_Lock"},
      {"ControlLeft", "Control_L"}, {"ControlRight", "Control_R"}, {"ShiftLeft", "Shift_L"}, {"ShiftRight", "Shift_R"},
      {"AltLeft", "Alt_L"},         {"AltRight", "Alt_R"},     {"Insert", "Insert"},       {"Home", "Home"},
      {"End", "End"},               {"PageUp", "Page_Up"},     {"PageDown", "Page_Down"},  {"Pause", "Pause"},
      {"ScrollLock", "Scroll_Lock"}, {"Escape", "Escape"},
  };
  for (const auto& [code, name] : named)
    if (key_code == code) return name;
  // "KeyV" gives "v": the letter is lowercased.
  if (key_code.size() == 4 && key_code.starts_with("Key") && std::isupper(static_cast<unsigned char>(key_code[3])))
    return std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(key_code[3]))));
  // "Digit5" gives "5".
  if (key_code.size() == 6 && key_code.starts_with("Digit") && std::isdigit(static_cast<unsigned char>(key_code[5])))
    return key_code.substr(5);
  // F followed by one or two digits passes through unchanged: "F13" stays, while "F" and "F123" do
  // not match.
  if (key_code.size() >= 2 && key_code.size() <= 3 && key_code[0] == 'F' &&
      key_code.find_first_not_of("0123456789", 1) == std::string::npos)
    return key_code;
  // "Numpad7" gives "KP_7"; any other key gets an empty trigger.
  if (key_code.size() == 7 && key_code.starts_with("Numpad") && std::isdigit(static_cast<unsigned char>(key_code[6])))
    return "KP_" + key_code.substr(6);
  return {};
}

std::unique_ptr<PortalShortcut> PortalShortcut::start(const std::string& key_code,
                                                      std::function<void(bool)> on_change,
                                                      std::function<void(const std::string&)> on_failure) {
  // The object is returned even when the bus is missing or a request fails later; failure is
  // reported through on_failure, not through the return value.
  std::unique_ptr<PortalShortcut> p(new PortalShortcut());
  p->key_code_ = key_code;
  auto s = std::make_shared<State>();
  p->state_ = s;
  s->on_change = std::move(on_change);
  s->on_failure = std::move(on_failure);
  s->trigger = portal_trigger(key_code);
  s->bus = session_bus();
  if (!s->bus) {
    // on_change is not called here, since pressed starts false.
    s->fail("no session bus");
    return p;
  }
  // Press and release are watched on the portal's own path before any session exists; on_shortcut
  // filters them by session.
  s->activated_sub = subscribe(s, kShortcuts, "Activated", kPortalPath, on_shortcut);
  s->deactivated_sub = subscribe(s, kShortcuts, "Deactivated", kPortalPath, on_shortcut);

  // The handle token fixes the path this request's Response arrives on; the session token is a
  // separate one.
  const std::string token = next_token();
  GVariant* options = vardict({{"handle_token", g_variant_new_string(token.c_str())},
                               {"session_handle_token", g_variant_new_string(next_token().c_str())}});
  // The continuations take the State as an argument instead of capturing it, so the stored
  // on_response holds no reference to its own State.
  request(s, token, "CreateSession", g_variant_new_tuple(&options, 1), [](const std::shared_ptr<State>& self, GVariant* results) {
    if (!take_session(*self, results)) return;
    // Closed is watched on the session's own path, which is known only now.
    self->closed_sub = subscribe(self, "org.freedesktop.portal.Session", "Closed", self->session.c_str(), on_session_closed);
    // One shortcut, with the user's key suggested as its trigger.
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    g_variant_builder_add(&shortcuts, "(s@a{sv})", kShortcutId,
                          vardict({{"description", g_variant_new_string("Push to talk")},
                                   {"preferred_trigger",
                                    self->trigger.empty() ? nullptr : g_variant_new_string(self->trigger.c_str())}}));
    const std::string bind_token = next_token();
    // BindShortcuts takes the session, the shortcuts, an empty parent window and options carrying
    // its own handle token.
    GVariant* args = g_variant_new("(o@a(sa{sv})s@a{sv})", self->session.c_str(), g_variant_builder_end(&shortcuts), "",
                                   vardict({{"handle_token", g_variant_new_string(bind_token.c_str())}}));
    request(self, bind_token, "BindShortcuts", args, [](const std::shared_ptr<State>& bound, GVariant*) {
      log::info(kTarget, "Push-to-talk shortcut bound through the desktop portal", {{"trigger", bound->trigger}});
    });
  });
  return p;
}

PortalShortcut::~PortalShortcut() {
  if (!state_) return;
  // A key still held is reported released first; once state_ is released after this body, the weak
  // references of subscriptions and pending calls no longer lock.
  state_->set_pressed(false);
  // Close is sent only when a session was created.
  if (state_->bus && !state_->session.empty()) {
    // The call holds the bus until it is answered: the last reference going would close the
    // connection before the call is written.
    g_object_ref(state_->bus);
    g_dbus_connection_call(
        state_->bus, kPortal, state_->session.c_str(), "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* bus, GAsyncResult* result, gpointer) {
          // The reply and any error are ignored; only the extra bus reference is released.
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
          if (reply) g_variant_unref(reply);
          g_object_unref(bus);
        },
        nullptr);
  }
}

}  // namespace juv::input
