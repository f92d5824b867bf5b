// Desktop notifications against a stand-in notification service on a session bus of the test's
// own: what the page asks for arrives at the service (title, plain-text body, the sender's
// picture, a default action), and the service's click raises the window and tells the page
// which conversation to open.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/notifications.hpp"
#include "support/bridge_call.hpp"
#include "support/eventually.hpp"
#include "support/own_bus_connection.hpp"

namespace juv {
namespace {

// Introspection data for the two methods the fake serves. Notify takes app name, replaced id,
// icon, summary, body, actions, hints and timeout, and returns the new id.
constexpr const char* kXml = R"xml(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
  </interface>
</node>)xml";

// What the fake recorded from one Notify call. The picture size comes from the image-data hint and
// stays 0 without one.
struct Shown {
  guint32 id;
  std::string app, summary, body;
  std::vector<std::string> actions;
  int picture_width = 0, picture_height = 0;
  std::string desktop_entry;
};

// The desktop's notification service, on a thread and connection of its own as another process
// would be. It reads markup in bodies, as most do.
struct FakeNotificationService {
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  // The service thread pushes this context as its thread default, so its bus callbacks are
  // dispatched there and never on the test's main context.
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;
  std::atomic<bool> owned{false};
  // Ids handed out start at 41 and go up by one for each Notify.
  guint32 next_id = 41;
  // The service thread writes shown and the test reads it, so both go through this lock.
  mutable std::mutex lock;
  std::vector<Shown> shown;

  // The thread connects, exports the object, asks for the well-known name and runs its loop. The
  // constructor waits until the name is owned, so the code under test finds a service at once.
  FakeNotificationService() {
    thread = std::thread([this] {
      g_main_context_push_thread_default(context);
      bus = test::own_session_bus_connection();
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      const guint object = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                                             node->interfaces[0], &vtable, this, nullptr, nullptr);
      const guint name = g_bus_own_name_on_connection(
          bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeNotificationService*>(self)->owned = true; },
          nullptr, this, nullptr);
      g_main_loop_run(loop);
      // Once the loop quits, the thread undoes its setup in reverse order, on the same context.
      g_bus_unown_name(name);
      g_dbus_connection_unregister_object(bus, object);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
      g_main_context_pop_thread_default(context);
    });
    EXPECT_TRUE(test::eventually([&] { return owned.load(); }));
  }
  // Quitting the loop lets the thread release the name and close its connection before the loop
  // and context are freed.
  ~FakeNotificationService() {
    g_main_loop_quit(loop);
    thread.join();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
    g_dbus_node_info_unref(node);
  }
  std::vector<Shown> read() const {
    std::lock_guard l(lock);
    return shown;
  }

  // GetCapabilities advertises body-markup, which is why the text sent to it is expected to be
  // escaped.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* call, gpointer data) {
    auto* self = static_cast<FakeNotificationService*>(data);
    if (g_str_equal(method, "GetCapabilities")) {
      const gchar* caps[] = {"actions", "body", "body-markup", "body-images", nullptr};
      g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
      return;
    }
    Shown s{};
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    gint32 timeout = 0;
    // The &s strings are borrowed from params, and they are copied into s before this call
    // returns.
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
    s.app = app, s.summary = summary, s.body = body;
    const gchar* a = nullptr;
    while (g_variant_iter_loop(actions, "&s", &a)) s.actions.emplace_back(a);
    g_variant_iter_free(actions);
    // Only the image's width and height, its first two fields, are recorded.
    if (GVariant* image = g_variant_lookup_value(hints, "image-data", G_VARIANT_TYPE("(iiibiiay)"))) {
      g_variant_get_child(image, 0, "i", &s.picture_width);
      g_variant_get_child(image, 1, "i", &s.picture_height);
      g_variant_unref(image);
    }
    const gchar* entry = nullptr;
    if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) s.desktop_entry = entry;
    g_variant_unref(hints);
    std::lock_guard l(self->lock);
    // The id is taken under the lock, so calls running at the same time get distinct ids.
    s.id = self->next_id++;
    self->shown.push_back(s);
    g_dbus_method_invocation_return_value(call, g_variant_new("(u)", s.id));
  }

  // The user clicked notification `id` (the desktop tells every client; each checks the id).
  void click(guint32 id, const char* action = "default") {
    // A null destination broadcasts the signal. The flush sends it before click returns.
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", id, action), nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
};

// Encodes a solid w by h PNG as base64, the form in which the page sends an icon.
std::string png_base64(int w, int h) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
  gdk_pixbuf_fill(p, 0x3366ccff);
  gchar* bytes = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(p, &bytes, &size, "png", nullptr, nullptr);
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes), size);
  std::string out = b64;
  g_free(b64);
  g_free(bytes);
  g_object_unref(p);
  return out;
}

// Iterates the default main context until done or the wait limit, so replies and signals for the
// code under test are dispatched.
void spin_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + test::wait_limit();
  while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
}

class NotificationsTest : public ::testing::Test {
 protected:
  // A private session bus per test. The bridge's output is collected in events_, and raise
  // requests are counted in raised_.
  void SetUp() override {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    bridge_ = test::configured_bridge();
    bridge_->set_sink([this](const std::string& script) { events_.push_back(script); });
    notifications_ = std::make_unique<shell::Notifications>(*bridge_, [this] { ++raised_; });
  }
  // The notifications object is destroyed before its bus is taken down.
  void TearDown() override {
    notifications_.reset();
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  std::shared_ptr<test::BridgeResult> notify(const nlohmann::json& args) {
    auto r = test::send_bridge_message(*bridge_, "app://localhost", {{"cmd", "plugin:notification|notify"}, {"args", args}});
    spin_until([&] { return r->called; });
    return r;
  }

  GTestDBus* bus_ = nullptr;
  std::unique_ptr<bridge::Bridge> bridge_;
  std::unique_ptr<shell::Notifications> notifications_;
  std::vector<std::string> events_;
  int raised_ = 0;
};

TEST_F(NotificationsTest, ANotificationReachesTheServiceAndItsClickOpensTheConversation) {
  FakeNotificationService service;
  auto r = notify({{"title", "Ben"},
                   {"body", "<b>not bold</b> & <a href='x'>no link</a>"},
                   {"icon", png_base64(256, 128)},
                   {"target", "/dms/c-1"}});
  ASSERT_TRUE(r->ok) << r->error;
  const auto shown = service.read();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(r->value, shown[0].id);
  EXPECT_EQ(shown[0].app, "Juv");
  EXPECT_EQ(shown[0].summary, "Ben");
  // The service reads markup: the chat text arrives escaped, so it shows as written.
  EXPECT_EQ(shown[0].body, "&lt;b&gt;not bold&lt;/b&gt; &amp; &lt;a href=&apos;x&apos;&gt;no link&lt;/a&gt;");
  EXPECT_EQ(shown[0].actions, (std::vector<std::string>{"default", "Open"}));
  // The 256 by 128 icon is scaled to fit within 96 with its aspect ratio kept, giving 96 by 48.
  EXPECT_EQ(shown[0].picture_width, 96);  // the avatar, scaled to fit
  EXPECT_EQ(shown[0].picture_height, 48);

  // A click on another program's notification, or another action of ours, does nothing.
  service.click(shown[0].id + 100);
  service.click(shown[0].id, "dismiss");
  // Nothing should arrive here, so this spins a fixed number of times instead of waiting for a
  // condition.
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(raised_, 0);
  EXPECT_TRUE(events_.empty());

  service.click(shown[0].id);
  spin_until([&] { return !events_.empty(); });
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_NE(events_[0].find("notification://activated"), std::string::npos) << events_[0];
  EXPECT_NE(events_[0].find("/dms/c-1"), std::string::npos) << events_[0];
  EXPECT_EQ(raised_, 1);
}

// An icon that cannot be decoded is dropped, but the notification is still shown, while a missing
// title fails the call. Once the service is destroyed at the end of the block, notify fails with
// an error explaining why.
TEST_F(NotificationsTest, WithoutAPictureOrServiceTheCallSaysWhy) {
  {
    FakeNotificationService service;
    auto r = notify({{"title", "Ben"}, {"body", "hi"}, {"icon", "not an image"}});
    ASSERT_TRUE(r->ok) << r->error;
    EXPECT_EQ(service.read().at(0).picture_width, 0);  // shown without the broken picture
    EXPECT_FALSE(notify({{"body", "no title"}})->ok);
  }
  auto r = notify({{"title", "Ben"}, {"body", "hi"}});
  EXPECT_FALSE(r->ok);
  EXPECT_NE(r->error.find("could not be shown"), std::string::npos) << r->error;
}

// Length counts characters. An over-long text keeps its first max characters, loses any trailing
// space and gets an ellipsis, so the first 9 characters "cut at a " become "cut at a…". Bell, tab
// and the right-to-left override become spaces, a newline is kept, and an invalid byte becomes
// U+FFFD.
TEST(NotificationText, IsShortenedByCharactersAndKeepsNoControls) {
  const struct {
    const char* in;
    std::size_t max;
    const char* out;
  } cases[] = {
      {"short", 10, "short"},
      {"exactly ten", 11, "exactly ten"},
      {"a longer line of text", 8, "a longer\u2026"},
      {"cut at a space here", 9, "cut at a\u2026"},
      {"\u00e9\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9\u2026"},  // whole characters, not bytes
      {"bell\a and\ttab", 20, "bell  and tab"},
      {"two\nlines", 20, "two\nlines"},
      {"rtl\u202eoverride", 20, "rtl override"},
      {"bad \xff byte", 20, "bad \ufffd byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::shorten_notification_text(c.in, c.max), c.out) << c.in;
}

}  // namespace
}  // namespace juv
