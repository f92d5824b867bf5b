// Push-to-talk on Wayland through the desktop portal's global shortcuts, against a stand-in
// portal on the session bus (its own connection, owning the portal's name): the host asks
// for a session, binds its shortcut with the user's key suggested, and presses the gate on
// the portal's Activated and Deactivated signals; a cancelled binding leaves the key to the
// page.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "commands/commands.hpp"
#include "commands/state.hpp"
#include "input/key_watcher.hpp"
#include "input/portal_shortcut.hpp"
#include "support/fake_audio.hpp"
#include "support/own_bus_connection.hpp"

namespace juv {
namespace {

constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";

// GlobalShortcuts lives on the desktop object. The Session interface, with its Close method, is
// registered at each created session's path.
constexpr const char* kXml = R"xml(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="BindShortcuts">
      <arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session"><method name="Close"/></interface>
</node>)xml";

// Iterates the test's default main context until done, giving up after 20 s with false so that an
// ASSERT can report the failure.
bool eventually(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

// The portal's side, on a thread and main loop of its own (as another process would be):
// answers every request with a Response to the caller, remembers what was bound and which
// sessions were closed.
struct FakePortal {
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;
  guint name_id = 0, object_id = 0;
  // The registration ids of the per-session objects, unregistered when the thread shuts down.
  std::vector<guint> session_ids;
  std::atomic<bool> owned{false};
  guint32 bind_answer = 0;  // 0 bound, 1 cancelled by the user
  // Guards session, trigger, description and closed, which the portal thread writes and the test
  // reads through read().
  mutable std::mutex lock;
  std::string session, trigger, description;
  std::vector<std::string> closed;

  // Polls the atomic flag while sleeping, because the name-acquired callback runs on the portal's
  // own thread and context. The wait gives up after 20 s.
  explicit FakePortal(guint32 answer = 0) : bind_answer(answer) {
    node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    thread = std::thread([this] {
      g_main_context_push_thread_default(context);
      bus = test::own_session_bus_connection();
      static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
      object_id = g_dbus_connection_register_object(bus, kPath, node->interfaces[0], &vtable, this, nullptr, nullptr);
      name_id = g_bus_own_name_on_connection(
          bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakePortal*>(self)->owned = true; },
          nullptr, this, nullptr);
      g_main_loop_run(loop);
      g_bus_unown_name(name_id);
      for (guint id : session_ids) g_dbus_connection_unregister_object(bus, id);
      g_dbus_connection_unregister_object(bus, object_id);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
      g_main_context_pop_thread_default(context);
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!owned && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~FakePortal() {
    g_main_loop_quit(loop);
    thread.join();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
    g_dbus_node_info_unref(node);
  }
  // Copies one of this object's own fields under the lock.
  template <typename T>
  T read(const T& field) const {
    std::lock_guard l(lock);
    return field;
  }

  // Every property read answers 1, so the portal reports version 1.
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                               gpointer) {
    return g_variant_new_uint32(1);
  }

  // Drops the first character of the unique bus name and turns dots into underscores, so ":1.42"
  // becomes "1_42", the form used in request and session paths.
  static std::string sender_part(const gchar* sender) {
    std::string s = sender + 1;
    for (auto& c : s)
      if (c == '.') c = '_';
    return s;
  }

  // Emits Response on the request path built from the caller's token, sent only to that caller.
  void respond(const gchar* sender, const std::string& token, guint32 code, GVariant* results) {
    const std::string request = std::string(kPath) + "/request/" + sender_part(sender) + "/" + token;
    g_dbus_connection_emit_signal(bus, sender, request.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", code, results), nullptr);
  }

  // Close records the session path it was called on. CreateSession and BindShortcuts read
  // handle_token from their options (argument 0 or 3), reply with the request path, and only then
  // emit Response.
  static void on_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* call, gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    const std::string name = method;
    // The lock is held for the whole call, because each branch writes shared fields.
    std::lock_guard l(self->lock);
    if (name == "Close") {
      self->closed.push_back(path);
      g_dbus_method_invocation_return_value(call, nullptr);
      return;
    }
    GVariant* options = g_variant_get_child_value(params, name == "CreateSession" ? 0 : 3);
    const gchar* token = "";
    g_variant_lookup(options, "handle_token", "&s", &token);
    const std::string request = std::string(kPath) + "/request/" + sender_part(sender) + "/" + token;
    g_dbus_method_invocation_return_value(call, g_variant_new("(o)", request.c_str()));
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    guint32 code = 0;
    if (name == "CreateSession") {
      const gchar* session_token = "";
      g_variant_lookup(options, "session_handle_token", "&s", &session_token);
      // The session path is built from the sender and session_handle_token, and it is returned as
      // session_handle.
      self->session = std::string(kPath) + "/session/" + sender_part(sender) + "/" + session_token;
      // Session objects share on_call, which is how Close reaches the branch above.
      static const GDBusInterfaceVTable session_vtable = {on_call, nullptr, nullptr, {}};
      self->session_ids.push_back(g_dbus_connection_register_object(self->bus, self->session.c_str(),
                                                                    self->node->interfaces[1], &session_vtable, self,
                                                                    nullptr, nullptr));
      g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(self->session.c_str()));
    } else {  // BindShortcuts: one shortcut and its suggested trigger
      GVariant* list = g_variant_get_child_value(params, 1);
      GVariant* props = nullptr;
      const gchar* id = nullptr;
      // Only the first shortcut in the list is read. Its id is appended to the description, so
      // "Push to talk" becomes "Push to talk (push-to-talk)".
      g_variant_get_child(list, 0, "(&s@a{sv})", &id, &props);
      const gchar* text = "";
      if (g_variant_lookup(props, "preferred_trigger", "&s", &text)) self->trigger = text;
      if (g_variant_lookup(props, "description", "&s", &text)) self->description = text;
      self->description += std::string(" (") + id + ")";
      g_variant_unref(props);
      g_variant_unref(list);
      code = self->bind_answer;
    }
    self->respond(sender, token, code, g_variant_builder_end(&results));
    g_variant_unref(options);
  }

  // The desktop saw the shortcut pressed (or let go).
  void shortcut(const char* signal, const std::string& in_session, const char* id = "push-to-talk") {
    // Broadcasts the signal with a session handle, a shortcut id, a timestamp of 1 and empty
    // options, then flushes before returning.
    g_dbus_connection_emit_signal(bus, nullptr, kPath, kShortcuts, signal,
                                  g_variant_new("(ost@a{sv})", in_session.c_str(), id, static_cast<guint64>(1),
                                                g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                  nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
};

// Each test gets a session bus of its own: ctest runs tests side by side, and a stand-in portal
// of one test on a shared bus is the portal another test sees.
class PortalShortcutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    // Makes the code under test see a Wayland session, with no GDK backend forced.
    setenv("WAYLAND_DISPLAY", "wayland-juv-test", 1);
    unsetenv("GDK_BACKEND");
  }
  void TearDown() override {
    unsetenv("WAYLAND_DISPLAY");
    g_test_dbus_stop(bus_);
    g_object_unref(bus_);
  }
  GTestDBus* bus_ = nullptr;
};

TEST_F(PortalShortcutTest, OnWaylandTheKeyIsTheDesktopsShortcutAndPressesTheGate) {
  // With no portal owning its name on the bus, the method is "focused".
  EXPECT_EQ(input::push_to_talk_method(), "focused");  // no portal on the bus yet
  FakePortal portal;
  EXPECT_EQ(input::push_to_talk_method(), "portal");

  auto state = create_app_state(std::make_shared<test::FakeHost>());
  ASSERT_EQ(state->push_to_talk_method, "portal");
  Settings next = state->settings.current();
  next.audio.push_to_talk = true;
  next.audio.push_to_talk_key = "KeyV";
  // Turning on push-to-talk binds the shortcut through the portal. KeyV is suggested as "v", and
  // no key watcher is created.
  ASSERT_TRUE(commands::apply_settings(*state, nullptr, next));
  ASSERT_TRUE(eventually([&] { return !portal.read(portal.trigger).empty(); })) << "nothing was bound";
  EXPECT_EQ(portal.read(portal.trigger), "v");
  EXPECT_EQ(portal.read(portal.description), "Push to talk (push-to-talk)");
  EXPECT_EQ(state->key_watcher, nullptr);

  // Only this session's shortcut counts.
  const std::string session = portal.read(portal.session);
  // Wrong shortcut id, then wrong session, then the right one; the gate may only follow the third.
  portal.shortcut("Activated", session, "something-else");
  portal.shortcut("Activated", std::string(kPath) + "/session/other/s1");
  portal.shortcut("Activated", session);
  ASSERT_TRUE(eventually([&] { return state->push_to_talk->held(); })) << "the shortcut's press did not reach the gate";
  portal.shortcut("Deactivated", session);
  ASSERT_TRUE(eventually([&] { return !state->push_to_talk->held(); }));

  // Voice activity again: the portal session is closed, a press no longer counts.
  next.audio.push_to_talk = false;
  // Turning push-to-talk off drops the portal shortcut and closes its session.
  ASSERT_TRUE(commands::apply_settings(*state, nullptr, next));
  EXPECT_EQ(state->portal_shortcut, nullptr);
  ASSERT_TRUE(eventually([&] { return !portal.read(portal.closed).empty(); }));
  EXPECT_EQ(portal.read(portal.closed), std::vector<std::string>{session});
  portal.shortcut("Activated", session);
  // Nothing should arrive, so this spins a fixed number of times.
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(state->push_to_talk->held());
}

// The portal answers 1, meaning cancelled. The method falls back to "focused", but the suggested
// trigger F13 was still sent.
TEST_F(PortalShortcutTest, ACancelledBindingIsToldAndLeavesTheKeyToTheWindow) {
  FakePortal portal(1);
  auto state = create_app_state(std::make_shared<test::FakeHost>());
  Settings next = state->settings.current();
  next.audio.push_to_talk = true;
  next.audio.push_to_talk_key = "F13";
  ASSERT_TRUE(commands::apply_settings(*state, nullptr, next));
  ASSERT_TRUE(eventually([&] { return state->push_to_talk_method == "focused"; }));
  EXPECT_EQ(portal.read(portal.trigger), "F13");
}

// Maps page key codes to the portal's trigger names. Codes it does not know, such as
// IntlBackslash, Keyboard or a bare F, map to "".
TEST(PortalTrigger, NamesKeysAsTheDesktopDoes) {
  const std::pair<const char*, const char*> cases[] = {
      {"KeyV", "v"}, {"Digit4", "4"}, {"F13", "F13"}, {"Space", "space"}, {"ControlLeft", "Control_L"},
      {"Backquote", "grave"}, {"Numpad5", "KP_5"}, {"IntlBackslash", ""}, {"Keyboard", ""}, {"F", ""},
  };
  for (const auto& [code, trigger] : cases) EXPECT_EQ(input::portal_trigger(code), trigger) << code;
}

}  // namespace
}  // namespace juv
