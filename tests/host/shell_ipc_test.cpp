// The IPC entry point without a window: origin check, message shape, access rules and the
// hand-off to the native commands.
#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "commands/state.hpp"
#include "support/bridge_call.hpp"

using nlohmann::json;

namespace {

using Result = juv::test::BridgeResult;

// The configured access rules with the native commands added.
juv::bridge::Bridge& bridge() {
  // Both statics live for the whole test binary, so every test shares one bridge and one app
  // state. Handlers added by one test, such as plugin:app|version and plugin:event|emit, stay
  // registered for the tests that run after it.
  static auto state = juv::create_app_state();
  static auto b = [] {
    auto b = juv::test::configured_bridge();
    // add_commands registers the native commands against *state. The lambda can use state without
    // capturing it because it is static and outlives the bridge.
    juv::commands::add_commands(*b, *state);
    return b;
  }();
  return *b;
}

// send_bridge_message feeds one message in as if it were posted from origin. called records
// whether the reply callback ran, so every message, good or malformed, is expected to get an
// answer.
Result call(std::string_view origin, const json& message) {
  auto out = juv::test::send_bridge_message(bridge(), origin, message);
  EXPECT_TRUE(out->called) << message;
  return *out;
}

constexpr const char* kApp = "app://localhost";

TEST(ShellIpc, OnlyTheApplicationOriginMayCallAnything) {
  bridge().add("plugin:app|version", [](juv::bridge::Args&) { return juv::Result<juv::bridge::Json>("1"); });
  for (const char* origin : {"https://evil.example", "app://other", "", "http://localhost"}) {
    Result r = call(origin, {{"cmd", "plugin:app|version"}});
    EXPECT_FALSE(r.ok) << origin;
    EXPECT_EQ(r.error, "Command plugin:app|version not allowed by ACL") << origin;
    r = call(origin, {{"cmd", "get_voice_state"}});
    EXPECT_FALSE(r.ok) << origin << ": native commands are checked too";
    r = call(origin, json::array());
    EXPECT_FALSE(r.ok);
  }
  EXPECT_EQ(call(kApp, {{"cmd", "plugin:app|version"}}).value, "1");
}

// Each message that is not an object with a string cmd, or whose args is an array, a string or a
// number, is rejected with non-empty error text instead of ending the process. A null args is
// accepted further down, at the get_all_windows call.
TEST(ShellIpc, MalformedMessagesAreRejectedNotFatal) {
  const json bad[] = {json(), json(42), json("get_voice_state"), json::array({"cmd"}), json::object(),
                      json{{"cmd", 7}}, json{{"cmd", nullptr}}, json{{"cmd", json::object()}},
                      json{{"cmd", "get_voice_state"}, {"args", json::array()}},
                      json{{"cmd", "get_voice_state"}, {"args", "x"}},
                      json{{"cmd", "plugin:app|version"}, {"args", 3}}};
  for (const auto& m : bad) {
    Result r = call(kApp, m);
    EXPECT_FALSE(r.ok) << m;
    EXPECT_FALSE(r.error.empty()) << m;
  }
}

// command_allowed judges by name alone: listed commands pass whether or not a handler exists, and
// a bare prefix or empty parts fail. It returns false for the native get_voice_state, which the
// app origin can still call, so native commands are admitted by a check of their own.
TEST(ShellIpc, AccessRulesGrantOnlyTheListedShellCommands) {
  struct Case {
    const char* name;
    bool allowed;
  } cases[] = {
      {"plugin:window|toggle_maximize", true}, {"plugin:window|maximize", false},
      {"plugin:window|minimize", true},        {"plugin:window|set_size", false},
      {"plugin:window|is_maximized", true},    {"plugin:window|inner_size", true},
      {"plugin:shell|open", true},             {"plugin:shell|execute", false},
      {"plugin:shell|spawn", false},           {"plugin:opener|open_url", true},
      {"plugin:opener|open_path", false},      {"plugin:process|restart", true},
      {"plugin:deep-link|get_current", true},  {"plugin:deep-link|register", false},
      {"plugin:updater|download_and_install", true}, {"plugin:event|listen", true},
      {"plugin:fs|read_file", false},          {"plugin:window", false},
      {"plugin:|", false},                     {"get_voice_state", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge().command_allowed(c.name), c.allowed) << c.name;

  Result r = call(kApp, {{"cmd", "plugin:window|maximize"}});
  EXPECT_EQ(r.error, "Command plugin:window|maximize not allowed by ACL");
  // Granted but not provided by this host (no window here).
  r = call(kApp, {{"cmd", "plugin:window|get_all_windows"}, {"args", nullptr}});
  EXPECT_EQ(r.error, "Command plugin:window|get_all_windows not found");
}

// The bridge passes native errors on unchanged. An unknown name gives "not found", and a missing
// or wrongly typed muted key gives the invalid-args prefix. get_voice_state on a fresh state
// returns all three flags false.
TEST(ShellIpc, NativeCommandsKeepTheirArgumentRejections) {
  Result r = call(kApp, {{"cmd", "no_such_command"}, {"args", json::object()}});
  EXPECT_EQ(r.error, "Command no_such_command not found");
  r = call(kApp, {{"cmd", "set_muted"}, {"args", json::object()}});
  EXPECT_EQ(r.error, "invalid args `muted` for command `set_muted`: command set_muted missing required key muted");
  r = call(kApp, {{"cmd", "set_muted"}, {"args", {{"muted", "yes"}}}});
  EXPECT_EQ(r.error.rfind("invalid args `muted` for command `set_muted`: ", 0), 0u) << r.error;
  r = call(kApp, {{"cmd", "get_voice_state"}});
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, (json{{"connected", false}, {"muted", false}, {"deafened", false}}));
}

// A handler of the Reply form that throws is turned into a rejection carrying the exception's
// what() text.
TEST(ShellIpc, PluginHandlersThatThrowRejectWithTheirText) {
  bridge().add("plugin:event|emit", [](juv::bridge::Args&, juv::bridge::Reply) {
    throw std::runtime_error("missing required key event");
  });
  Result r = call(kApp, {{"cmd", "plugin:event|emit"}, {"args", json::object()}});
  EXPECT_EQ(r.error, "missing required key event");
}

// The sink is reset afterwards so that later emits on the shared bridge do not write into script,
// which ends with this test. The payload mixes </script>, U+2028, quotes and a closing parenthesis
// to show all of them arrive inside one string literal.
TEST(ShellIpc, EventsAreDeliveredAsScriptData) {
  std::string script;
  bridge().set_sink([&](const std::string& s) { script = s; });
  bridge().emit("deep-link://new-url", json::array({"juv://x</script>\u2028\"');alert(1)//"}));
  bridge().set_sink(nullptr);
  // One call with two JSON literals; every non-ASCII character escaped.
  EXPECT_EQ(script,
            "window.__JUV__&&window.__JUV__.deliver(\"deep-link://new-url\","
            "[\"juv://x</script>\\u2028\\\"');alert(1)//\"]);");
}

// origin_of keeps scheme, host and port and drops the path. Addresses without an authority, such
// as about:blank, and unparsable text give the empty string, which the origin check above turns
// down.
TEST(ShellIpc, OriginOfPageAddresses) {
  EXPECT_EQ(juv::bridge::origin_of("app://localhost/servers/1"), "app://localhost");
  EXPECT_EQ(juv::bridge::origin_of("app://localhost"), "app://localhost");
  EXPECT_EQ(juv::bridge::origin_of("http://127.0.0.1:8787/x"), "http://127.0.0.1:8787");
  EXPECT_EQ(juv::bridge::origin_of("about:blank"), "");
  EXPECT_EQ(juv::bridge::origin_of("not a url"), "");
}

}  // namespace
