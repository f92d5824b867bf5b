// Page zoom: the ladder of levels and its file, then the real window (under Xvfb) zoomed by
// Ctrl+= and Ctrl with the wheel as GTK delivers them, and the level restored by the next start.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "common/log/log.hpp"
#include "lib/app.hpp"
#include "shell/zoom.hpp"
#include "support/process.hpp"

namespace shell = juv::shell;
using nlohmann::json;

namespace {

// Runs during static initialisation, before any test and before GTK or the app start, so
// everything the app keeps under the XDG base directories lands in a fresh temporary directory
// instead of the user's.
const std::string kHome = [] {
  const std::string dir = juv::test::temp_dir("juv-zoom-test");
  setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
  return dir;
}();

// Truncates the file first, so an empty text leaves an empty file rather than an old one.
void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// EXPECT_EQ compares doubles exactly, so every level the zoom reports must equal the literal
// exactly. Two steps down from 1.1 land on 0.9, which puts 1.0 on the ladder between them; reset
// reports true only when it changes the level.
TEST(Zoom, StepsAlongTheLadderAndStopsAtItsEnds) {
  const std::string file = juv::test::temp_dir("juv-zoom") + "/state.json";
  shell::Zoom zoom(file);
  EXPECT_EQ(zoom.level(), 1.0);
  EXPECT_TRUE(zoom.zoom_in());
  EXPECT_EQ(zoom.level(), 1.1);
  EXPECT_TRUE(zoom.zoom_out());
  EXPECT_TRUE(zoom.zoom_out());
  EXPECT_EQ(zoom.level(), 0.9);
  EXPECT_TRUE(zoom.reset());
  EXPECT_FALSE(zoom.reset());
  // Twenty steps are more than the ladder has above 1.0, so the level saturates at the top and the
  // next zoom_in reports false.
  for (int i = 0; i < 20; ++i) zoom.zoom_in();
  EXPECT_EQ(zoom.level(), 3.0);
  EXPECT_FALSE(zoom.zoom_in());
  for (int i = 0; i < 20; ++i) zoom.zoom_out();
  EXPECT_EQ(zoom.level(), 0.5);
  EXPECT_FALSE(zoom.zoom_out());
  // Every change is kept.
  EXPECT_EQ(json::parse(juv::test::read_file(file))["zoom"], 0.5);
}

// The cases read 1.3 as 1.25 because it is 0.05 from 1.25 and 0.2 from 1.5. A value of 40 is
// clamped to 3.0 and -2 to 0.5. A string, text that is not JSON, an array and an empty file all
// read as 1.0.
TEST(Zoom, ReadsAKeptLevelAsTheNearestStepAndAnythingElseAs100Percent) {
  const std::string dir = juv::test::temp_dir("juv-zoom");
  struct Case {
    const char* text;
    double level;
  } cases[] = {
      {R"({"zoom": 1.5})", 1.5},   {R"({"zoom": 1.3})", 1.25}, {R"({"zoom": 40})", 3.0},
      {R"({"zoom": -2})", 0.5},    {R"({"zoom": "2"})", 1.0},  {"not json", 1.0},
      {R"([1.5])", 1.0},           {"", 1.0},
  };
  for (const auto& c : cases) {
    write(dir + "/state.json", c.text);
    // The case text is streamed into the failure message, which shows which input failed.
    EXPECT_EQ(shell::Zoom(dir + "/state.json").level(), c.level) << c.text;
  }
  // A file in a directory that does not exist also reads as 1.0.
  EXPECT_EQ(shell::Zoom(dir + "/missing/state.json").level(), 1.0);
}

// Runs one non-blocking iteration of the default GLib context per millisecond, so callbacks and
// redraws proceed. It returns silently on timeout, which means callers must check the condition
// themselves afterwards.
void spin_until(const std::function<bool()>& done, int timeout_ms = 15000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
}

// The page's own width in CSS pixels: a zoomed page is narrower than its window.
int page_width(WebKitWebView* view) {
  // Stays -1 when the evaluation fails, because the callback still sets done but leaves width
  // untouched.
  int width = -1;
  bool done = false;
  struct Out {
    int* width;
    bool* done;
  } out{&width, &done};
  webkit_web_view_evaluate_javascript(
      view, "window.innerWidth", -1, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Out*>(data);
        if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr)) {
          *o->width = jsc_value_to_int32(v);
          g_object_unref(v);
        }
        *o->done = true;
      },
      &out);
  // page_width waits here until the callback has run, because the callback writes through pointers
  // to this function's locals.
  spin_until([&] { return done; });
  return width;
}

// Waits for the page load to finish and for the window to be realized, because deliver needs the
// widget's GdkWindow.
std::unique_ptr<juv::App> start_app() {
  auto app = std::make_unique<juv::App>(juv::AppOptions{{"juv"}, {}, nullptr});
  app->open_window();
  spin_until([&] { return !webkit_web_view_is_loading(app->window().view()); });
  spin_until([&] { return gtk_widget_get_realized(GTK_WIDGET(app->window().gtk_window())); });
  return app;
}

// Hands an event to GTK as the display would: to the window, which offers it to its widgets.
void deliver(GdkEvent* e, GtkWidget* target) {
  // The event holds its own reference to the window, which gdk_event_free releases.
  e->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(target)));
  e->any.send_event = TRUE;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  // GTK expects a source device on every event: scrolls get the seat's pointer and keys get its
  // keyboard.
  gdk_event_set_device(e, e->type == GDK_SCROLL ? gdk_seat_get_pointer(seat) : gdk_seat_get_keyboard(seat));
  // Dispatches synchronously, so the zoom level can be checked right after press or wheel returns.
  gtk_main_do_event(e);
  gdk_event_free(e);
}

void press(juv::App& app, guint keyval, GdkModifierType state) {
  GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
  e->key.keyval = keyval;
  e->key.state = state;
  e->key.time = GDK_CURRENT_TIME;
  deliver(e, GTK_WIDGET(app.window().gtk_window()));
}

void wheel(juv::App& app, GdkScrollDirection direction, GdkModifierType state) {
  GdkEvent* e = gdk_event_new(GDK_SCROLL);
  e->scroll.direction = direction;
  e->scroll.state = state;
  e->scroll.x = e->scroll.y = 100;
  e->scroll.time = GDK_CURRENT_TIME;
  deliver(e, GTK_WIDGET(app.window().view()));
}

TEST(ZoomWindow, CtrlEqualsZoomsThePageAndTheNextStartOpensAtThatZoom) {
  // Stops the test at once when no display is available, instead of failing inside GTK calls.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under xvfb-run)";
  juv::log::install_from_env();
  auto app = start_app();
  WebKitWebView* view = app->window().view();
  EXPECT_EQ(webkit_web_view_get_zoom_level(view), 1.0);
  // The width at 100% is the baseline for the layout check further down.
  const int plain = page_width(view);
  ASSERT_GT(plain, 0);

  const auto level = [&] { return webkit_web_view_get_zoom_level(view); };
  press(*app, GDK_KEY_equal, GDK_CONTROL_MASK);
  EXPECT_EQ(level(), 1.1);
  // Without Ctrl the key is the page's.
  press(*app, GDK_KEY_equal, GdkModifierType(0));
  EXPECT_EQ(level(), 1.1);
  // One wheel notch up moves one step: 1.1 becomes 1.25.
  wheel(*app, GDK_SCROLL_UP, GDK_CONTROL_MASK);
  EXPECT_EQ(level(), 1.25);
  wheel(*app, GDK_SCROLL_DOWN, GDK_CONTROL_MASK);
  EXPECT_EQ(level(), 1.1);
  press(*app, GDK_KEY_0, GDK_CONTROL_MASK);
  EXPECT_EQ(level(), 1.0);
  // Ctrl++ (with Shift on most layouts) and Ctrl+- step both ways: 1.1, 1.25, 1.5, 1.75, 2.0.
  for (int i = 0; i < 5; ++i) press(*app, GDK_KEY_plus, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
  EXPECT_EQ(level(), 2.0);
  press(*app, GDK_KEY_minus, GDK_CONTROL_MASK);
  EXPECT_EQ(level(), 1.75);
  // The page itself is laid out narrower: 1.75 times fewer CSS pixels across.
  spin_until([&] { return std::abs(page_width(view) - plain / 1.75) <= 1; }, 5000);
  EXPECT_NEAR(page_width(view), plain / 1.75, 1);

  // The first app is destroyed before the second starts, so the second app can only get 1.75 from
  // what was kept on disk.
  app.reset();
  app = start_app();
  EXPECT_EQ(webkit_web_view_get_zoom_level(app->window().view()), 1.75);
  EXPECT_EQ(json::parse(juv::test::read_file(shell::window_state_file()))["zoom"], 1.75);
  app.reset();
}

}  // namespace
