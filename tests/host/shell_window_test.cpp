// The real window in this process (under Xvfb): the app:// origin and its assets as the page
// sees them, the bridge with its access rules, events, the link scripts, console forwarding
// and closing.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/log/log.hpp"
#include "lib/app.hpp"
#include "shell/assets.hpp"
#include "support/process.hpp"

using nlohmann::json;
namespace shell = juv::shell;

namespace {

// Storage, desktop entry and mime list go to a scratch home; set before GLib reads them.
const std::string kHome = [] {
  // These are set at static initialization, before SetUpTestSuite creates the app. JUV_LOG enables
  // debug for the webview target that ConsoleMessagesReachTheLogAtDebug looks for. The API base
  // URL carries a quote, </script> and U+2028 so PageRunsOnTheSecureAppOrigin can check that it
  // reaches the page unchanged.
  const std::string dir = juv::test::temp_dir("juv-window-test");
  setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
  setenv("JUV_LOG", "info,juv_desktop_lib::webview=debug", 1);
  setenv("JUV_API_BASE_URL", "http://127.0.0.1:1/\"</script>\u2028", 1);
  return dir;
}();

// Filled by the log observer installed in SetUpTestSuite; tests clear it before a check or scan it
// for a record.
std::vector<juv::log::Record> g_records;

// One app and window, created in SetUpTestSuite, serve every test in the suite, so each test sees
// what earlier ones left behind. The closing test is declared last for that reason.
std::unique_ptr<juv::App> g_app;

// Valid only while g_app exists and its window has not been closed.
WebKitWebView* view() { return g_app->window().view(); }

// Turns the default main context one non-blocking iteration at a time, sleeping 1 ms in between,
// until done() is true or timeout_ms passes. A timeout returns without error, leaving the caller's
// own later check to fail.
void spin_until(const std::function<bool()>& done, int timeout_ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
}

// Like spin_until with no condition: it gives the window, WebKit and posted callbacks a fixed time
// to act.
void spin_for(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
}

// Runs an async function body in the page (it may `await`) and returns its JSON result, or
// {"thrown": text} when it throws.
json page(const std::string& body) {
  // Out lives on this stack frame and the completion callback writes into it, which is why page
  // waits in spin_until for done before returning.
  struct Out {
    bool done = false;
    json value;
  } out;
  // The body runs inside an async arrow so it may await, and the result is stringified in the page
  // and parsed back here. A thrown string is kept as is, an Error gives its message, and type
  // records which of the two was thrown.
  const std::string wrapped = "try { return JSON.stringify({ ok: await (async () => { " + body +
                              " })() }); } catch (e) { return JSON.stringify({ thrown: typeof e === 'string' ? e : "
                              "String(e && e.message || e), type: typeof e }); }";
  webkit_web_view_call_async_javascript_function(
      view(), wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (v) {
          char* s = jsc_value_to_string(v);
          // Parsing with exceptions off yields a discarded value instead of throwing when the text
          // is not JSON.
          o->value = json::parse(s, nullptr, false);
          g_free(s);
          g_object_unref(v);
        } else {
          // A failure of the call itself, as opposed to a throw in the body, comes back as
          // {"error": message}.
          o->value = json{{"error", err->message}};
          g_error_free(err);
        }
        o->done = true;
      },
      &out);
  spin_until([&] { return out.done; });
  return out.value;
}

class ShellWindow : public ::testing::Test {
 protected:
  // Runs once before the suite. It needs a display, installs logging from JUV_LOG and the
  // observer, and opens the window with argv {"juv"} so no deep link is current. It then waits
  // until loading ends and the page has __JUV__ with readyState complete.
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under xvfb-run)";
    juv::log::install_from_env();
    juv::log::set_observer([](const juv::log::Record& r) { g_records.push_back(r); });
    g_app = std::make_unique<juv::App>(juv::AppOptions{{"juv"}, {}, nullptr});
    g_app->open_window();
    spin_until([] { return !webkit_web_view_is_loading(view()); });
    // Comparing ["ok"] to true keeps polling while __JUV__ is not yet defined or the document is
    // still loading.
    spin_until([] { return page("return !!window.__JUV__ && document.readyState === 'complete'")["ok"] == true; });
  }
};

// The window opens at 900x700, undecorated and titled Juv. A request to shrink to 300x200 is held
// at no less than 600x500. The size is then restored, because later tests read inner_size as
// 900x700.
TEST_F(ShellWindow, OpensUndecoratedAtItsSizeAndKeepsItsMinimum) {
  GtkWindow* w = g_app->window().gtk_window();
  spin_for(200);
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  EXPECT_EQ(width, 900);
  EXPECT_EQ(height, 700);
  EXPECT_FALSE(gtk_window_get_decorated(w));
  EXPECT_STREQ(gtk_window_get_title(w), "Juv");
  gtk_window_resize(w, 300, 200);
  spin_for(300);
  gtk_window_get_size(w, &width, &height);
  EXPECT_GE(width, 600);
  EXPECT_GE(height, 500);
  gtk_window_resize(w, 900, 700);
  spin_for(200);
}

TEST_F(ShellWindow, PageRunsOnTheSecureAppOrigin) {
  json r = page("return [location.origin, isSecureContext, document.contentType]");
  EXPECT_EQ(r["ok"], json::array({"app://localhost", true, "text/html"})) << r;
  // Settings from the environment arrive as data, whatever characters they hold.
  r = page("return globalThis.__JUV_SETTINGS__.apiBaseUrl");
  EXPECT_EQ(r["ok"], "http://127.0.0.1:1/\"</script>\u2028") << r;
}

// Picks a bundled key under /_app/immutable/chunks/ and fetches it from the page. Status 200,
// text/javascript and a body equal to the bundled bytes show that the asset is served as stored. A
// client route with an encoded space gets the HTML page instead.
TEST_F(ShellWindow, ServesModulesAndClientRoutesWithTheirMediaTypes) {
  std::string module;
  for (const auto& k : shell::assets::keys())
    if (k.rfind("/_app/immutable/chunks/", 0) == 0) module = k;
  ASSERT_FALSE(module.empty());
  const std::string bundled = *shell::assets::find(module);
  json r = page("const res = await fetch('" + module +
                "'); return [res.status, res.headers.get('content-type'), await res.text()]");
  ASSERT_TRUE(r.contains("ok")) << r;
  EXPECT_EQ(r["ok"][0], 200);
  EXPECT_EQ(r["ok"][1], "text/javascript");
  EXPECT_EQ(r["ok"][2], bundled);
  r = page("const res = await fetch('/servers/abc/room%20one'); return [res.headers.get('content-type'), "
           "(await res.text()).includes('<html')]");
  EXPECT_EQ(r["ok"], json::array({"text/html", true})) << r;
}

TEST_F(ShellWindow, BridgeAppliesTheAccessRulesAndRejectsWithText) {
  // A denied command rejects with a plain string, not an Error, so the type field reads "string".
  json r = page("return await __JUV__.invoke('plugin:window|maximize')");
  EXPECT_EQ(r["thrown"], "Command plugin:window|maximize not allowed by ACL");
  EXPECT_EQ(r["type"], "string");
  r = page("return await __JUV__.invoke('plugin:window|toggle_maximize')");
  EXPECT_EQ(r["ok"], nullptr) << r;
  // Xvfb has no window manager, so the state itself does not change here.
  page("return await __JUV__.invoke('plugin:window|toggle_maximize')");
  r = page("return [await __JUV__.invoke('plugin:window|is_maximized'), "
           "await __JUV__.invoke('plugin:window|inner_size')]");
  EXPECT_EQ(r["ok"], json::array({false, json{{"width", 900}, {"height", 700}}})) << r;
  // The page's resize grips: an edge or corner by name.
  r = page("return await __JUV__.invoke('plugin:window|start_resize_dragging', {value: 'SouthEast'})");
  EXPECT_EQ(r["ok"], nullptr) << r;
  r = page("return await __JUV__.invoke('plugin:window|start_resize_dragging', {value: 'Sideways'})");
  EXPECT_EQ(r["thrown"], "Unknown resize direction Sideways");

  r = page("return [await __JUV__.invoke('plugin:app|version'), await __JUV__.invoke('plugin:app|name'), "
           "await __JUV__.invoke('plugin:deep-link|get_current')]");
  // get_current is null because the app was started with argv {"juv"} alone.
  EXPECT_EQ(r["ok"], json::array({"0.1.1-alpha.1", "Juv", nullptr})) << r;

  r = page("return await __JUV__.invoke('no_such_command', {})");
  EXPECT_EQ(r["thrown"], "Command no_such_command not found");
  r = page("return await __JUV__.invoke('set_muted', {})");
  EXPECT_EQ(r["thrown"], "invalid args `muted` for command `set_muted`: command set_muted missing required key muted");
  // An array as args is rejected with the invalid-args prefix, even for a command that takes no
  // arguments.
  r = page("return await __JUV__.invoke('plugin:app|version', [1, 2])");
  EXPECT_TRUE(r["thrown"].get<std::string>().rfind("invalid args", 0) == 0) << r;
}

// Results reach the page in the key order the host built them in, call after call.
TEST_F(ShellWindow, ResultsKeepTheirKeyOrderAtThePage) {
  // Forty calls each add their key order to a Set. A single entry, connected,muted,deafened, shows
  // that the order stays stable between calls.
  json r = page("const seen = new Set(); for (let i = 0; i < 40; i++) "
                "seen.add(Object.keys(await __JUV__.invoke('get_voice_state')).join(',')); return [...seen]");
  EXPECT_EQ(r["ok"], json::array({"connected,muted,deafened"})) << r;
}

// Of the four handle_args calls, only the one with exactly one juv URL after the program path
// reaches the listener. It arrives once, with the payload as a one-element array. get_current then
// returns that URL, so accepted arguments replace the current link as well.
TEST_F(ShellWindow, DeepLinksReachListenersOnlyForAcceptedArguments) {
  page("window.__got = []; __JUV__.on('deep-link://new-url', (e) => window.__got.push(e.payload)); return null");
  const std::string url = "juv://auth/callback#access_token=a&refresh_token=b";
  g_app->facilities().handle_args({"/usr/bin/juv", url, "extra"});
  g_app->facilities().handle_args({"/usr/bin/juv", "https://example.com/"});
  g_app->facilities().handle_args({"/usr/bin/juv"});
  g_app->facilities().handle_args({"/usr/bin/juv", url});
  spin_for(300);
  json r = page("return window.__got");
  EXPECT_EQ(r["ok"], json::array({json::array({url})})) << r;
  EXPECT_EQ(page("return await __JUV__.invoke('plugin:deep-link|get_current')")["ok"], json::array({url}));
}

// The shell open and opener handlers on the shared bridge are replaced with recorders. opened is
// static because the handlers are captureless lambdas.
TEST_F(ShellWindow, LinkScriptsHandOutsideLinksToTheFacilities) {
  // Record what the page asks for instead of starting a browser.
  static std::vector<std::string> opened;
  g_app->bridge().add("plugin:shell|open", [](juv::bridge::Args& a) -> juv::Result<juv::bridge::Json> {
    opened.push_back("shell " + *a.string("path"));
    return juv::bridge::Json();
  });
  g_app->bridge().add("plugin:opener|open_url", [](juv::bridge::Args& a) -> juv::Result<juv::bridge::Json> {
    opened.push_back("opener " + *a.string("url"));
    return juv::bridge::Json();
  });
  // A plain click on a target _blank link goes through shell open, even when it lands on a child
  // span. A ctrl or shift click without a target goes through the opener. Meta with ctrl, the
  // middle button, a disallowed scheme and a relative link open nothing.
  struct Case {
    const char* link;
    const char* init;
    const char* expect;  // "" when nothing may be opened
  } cases[] = {
      {"<a href='https://example.com/a' target='_blank'><span>x</span></a>", "{}", "shell https://example.com/a"},
      {"<a href='mailto:someone@example.com' target='_blank'>x</a>", "{}", "shell mailto:someone@example.com"},
      {"<a href='https://example.com/b'>x</a>", "{ctrlKey: true}", "opener https://example.com/b"},
      {"<a href='tel:123456'>x</a>", "{shiftKey: true}", "opener tel:123456"},
      {"<a href='https://example.com/c'>x</a>", "{metaKey: true, ctrlKey: true}", ""},
      {"<a href='https://example.com/d'>x</a>", "{ctrlKey: true, button: 1}", ""},
      {"<a href='ftp://example.com/e' target='_blank'>x</a>", "{}", ""},
      {"<a href='/friends'>x</a>", "{ctrlKey: true}", ""},
  };
  for (const auto& c : cases) {
    opened.clear();
    // Each link is built in a fresh div and clicked with a synthetic MouseEvent whose defaults
    // (left button, bubbling, cancelable) are merged with the case's modifiers. The div is removed
    // before the next case.
    page(std::string("const d = document.createElement('div'); d.innerHTML = \"") + c.link +
         "\"; document.body.appendChild(d); const t = d.querySelector('span') || d.querySelector('a');"
         "const init = Object.assign({bubbles: true, cancelable: true, button: 0}, " +
         c.init + "); t.dispatchEvent(new MouseEvent('click', init)); d.remove(); return null");
    // The bridge call made by the link script completes later, so the loop runs for 100 ms before
    // opened is checked.
    spin_for(100);
    if (*c.expect)
      EXPECT_EQ(opened, std::vector<std::string>{c.expect}) << c.link << " " << c.init;
    else
      EXPECT_TRUE(opened.empty()) << c.link << " " << c.init << ": " << (opened.empty() ? "" : opened[0]);
  }
  // Nothing above navigated the page away.
  EXPECT_EQ(page("return location.origin")["ok"], "app://localhost");
}

// console.warn with an object argument must be logged at debug level under the webview target. The
// message text is the string part and the object as compact JSON, joined by a space.
TEST_F(ShellWindow, ConsoleMessagesReachTheLogAtDebug) {
  g_records.clear();
  page("console.warn('from the page', {n: 1}); return null");
  // Waits for any webview record to arrive; the loop below then checks the level and the message
  // field.
  spin_until([] {
    for (const auto& r : g_records)
      if (r.target == "juv_desktop_lib::webview") return true;
    return false;
  });
  bool found = false;
  for (const auto& r : g_records)
    if (r.target == "juv_desktop_lib::webview" && r.level == juv::log::Level::debug)
      for (const auto& f : r.fields)
        if (f.key == "message" && f.value == "from the page {\"n\":1}") found = true;
  EXPECT_TRUE(found);
}

// The page runs under a content security policy: the interface itself started (its inline
// start-up script is allowed by its hash), while markup put into the page cannot run script,
// and the page can reach only its own origin and the backend.
TEST_F(ShellWindow, MarkupInThePageCannotRunScript) {
  // Each attempt sets a different __ran value, so a non-null ran would tell which path ran. eval
  // must throw EvalError and the outside fetch must fail with TypeError. The collected directives
  // must include script-src and connect-src, and the 300 ms wait lets the image error and the
  // iframe load fire first.
  const json r = page(R"(
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
    const box = document.createElement('div');
    document.body.appendChild(box);
    box.innerHTML = '<img src="data:," onerror="window.__ran = 1"><a id="js" href="javascript:window.__ran = 2">x</a>' +
                    '<iframe srcdoc="<script>parent.__ran = 3</script>"></iframe>';
    const s = document.createElement('script');
    s.textContent = 'window.__ran = 4';
    document.body.appendChild(s);
    document.getElementById('js').click();
    let evaluated = 'no';
    try { evaluated = String(eval('5')); } catch (e) { evaluated = e.name; }
    let fetched = 'no';
    try { await fetch('http://192.0.2.1/'); fetched = 'yes'; } catch (e) { fetched = e.name; }
    await new Promise((done) => setTimeout(done, 300));
    box.remove();
    return { ran: window.__ran ?? null, evaluated, fetched, violations: [...new Set(violations)].sort(),
             started: !!document.querySelector('[data-sveltekit-preload-data]') && typeof __sveltekit_dev === 'undefined' };
  )");
  ASSERT_TRUE(r.contains("ok")) << r;
  EXPECT_EQ(r["ok"]["ran"], nullptr) << r;
  EXPECT_EQ(r["ok"]["evaluated"], "EvalError") << r;
  EXPECT_EQ(r["ok"]["fetched"], "TypeError") << r;
  EXPECT_NE(r["ok"]["violations"].dump().find("script-src"), std::string::npos) << r;
  EXPECT_NE(r["ok"]["violations"].dump().find("connect-src"), std::string::npos) << r;
  // The interface's own start-up script ran: its start-up screen was replaced or its first
  // screen reported.
  bool shown = false;
  // Either the "Interface frame shown" log record or the removal of the juv-splash element counts
  // as proof that the start-up script ran.
  spin_until([&] {
    for (const auto& rec : g_records)
      if (rec.message == "Interface frame shown") shown = true;
    return shown || page("return !document.getElementById('juv-splash')")["ok"] == true;
  });
  EXPECT_TRUE(shown || page("return !document.getElementById('juv-splash')")["ok"] == true);
}

// Whatever the page posts to any of the host's message handlers, the host answers or ignores
// it and goes on: wrong field types, values without a JSON form, and nesting far deeper than
// any call needs.
TEST_F(ShellWindow, PageMessagesOfAnyShapeNeverEndTheHost) {
  // Posts to juvPainted and juvConsole get no answer, so only the four juv calls are awaited. The
  // 5000 nested arrays go past the 64-level limit, which rejects with the same text whether deep
  // is the whole message or sits inside args.
  const json r = page(R"(
    const h = window.webkit.messageHandlers;
    let deep = 0;
    for (let i = 0; i < 5000; i++) deep = [deep];
    for (const m of [{screen: 5}, {screen: 'frame', at: 1e300}, {screen: null, at: -1}, {at: {}}, 7, 'x', null])
      h.juvPainted.postMessage(m);
    for (const m of [{level: 3, text: {a: 1}, url: []}, {level: ['error'], text: 5}, [1, 2], true, deep])
      h.juvConsole.postMessage(m);
    const rejected = [];
    for (const m of [{cmd: 'get_voice_state', args: {a: deep}}, deep, {cmd: 'set_muted', args: {muted: deep}},
                     {cmd: 'connect_voice', args: {sfuHost: 1, sfuPort: [[[1]]], sessionToken: {}}}]) {
      try { await h.juv.postMessage(m); rejected.push('resolved'); }
      catch (e) { rejected.push(String(e && e.message || e)); }
    }
    return rejected;
  )");
  ASSERT_TRUE(r.contains("ok")) << r;
  // Four entries show that each juv call settled, by resolving or by rejecting.
  ASSERT_EQ(r["ok"].size(), 4u) << r;
  EXPECT_EQ(r["ok"][0], "invalid IPC message: nested deeper than 64 levels");
  EXPECT_EQ(r["ok"][1], "invalid IPC message: nested deeper than 64 levels");
  // The connect_voice rejection names sfuHost among the arguments of the wrong type.
  EXPECT_NE(r["ok"][3].get<std::string>().find("invalid args `sfuHost` for command `connect_voice`"), std::string::npos)
      << r;
  // Still alive and answering.
  EXPECT_EQ(page("return await __JUV__.invoke('plugin:app|name')")["ok"], "Juv");
}

// Last: closing ends the loop with status 0.
TEST_F(ShellWindow, ZClosingTheWindowEndsTheLoopWithStatusZero) {
  // close is not awaited, because the call ends the window and the page along with it.
  page("__JUV__.invoke('plugin:window|close'); return null");
  bool quit = false;
  // The 5-second timer is a guard: if close does not end the loop, it sets quit to false and quits
  // gtk_main itself, so the test fails instead of hanging.
  const guint guard = g_timeout_add(
      5000, [](gpointer q) -> gboolean { *static_cast<bool*>(q) = false; gtk_main_quit(); return G_SOURCE_REMOVE; },
      &quit);
  // quit is set true just before gtk_main and only the guard sets it false. After gtk_main, a true
  // quit means close ended the loop, and the guard is then removed so it cannot later write to
  // this frame's quit.
  quit = true;
  gtk_main();
  if (quit) g_source_remove(guard);
  EXPECT_TRUE(quit) << "the loop did not end after close";
  // After close the window pointer is null and the exit status is 0.
  EXPECT_EQ(g_app->window().gtk_window(), nullptr);
  EXPECT_EQ(g_app->window().exit_status(), 0);
}

}  // namespace
