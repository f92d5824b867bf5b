// Deep-link argument rule, scheme registration, and the address checks of shell open and
// opener open_url.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/config.hpp"
#include "shell/facilities.hpp"
#include "support/bridge_call.hpp"
#include "support/process.hpp"

namespace shell = juv::shell;
namespace fs = std::filesystem;

namespace {

using juv::test::read_file;

// The lambda runs during static initialization, before any test body, so GLib reads these XDG
// variables when it first looks up desktop entries and mime associations. The data and config dirs
// point at a "none" subdirectory that these tests never create, so only handlers written under the
// scratch home can be found.
const std::string kHome = [] {
  const std::string dir = juv::test::temp_dir("juv-facilities-test");
  setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
  setenv("XDG_DATA_DIRS", (dir + "/none").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (dir + "/none").c_str(), 1);
  return dir;
}();


TEST(DeepLink, OnlyExactlyOneUrlOfTheSchemeIsAccepted) {
  const std::vector<std::string> schemes{"juv"};
  const std::string cb = "juv://auth/callback#access_token=a&refresh_token=b";
  struct Case {
    std::vector<std::string> argv;
    bool accepted;
  } cases[] = {
      {{"juv", cb}, true},
      {{"/opt/juv/juv", "JUV://auth/callback"}, true},
      {{"juv", cb, "extra"}, false},
      {{"juv", cb, "a", "b"}, false},
      {{"juv"}, false},
      {{}, false},
      {{"juv", "https://example.com/"}, false},
      {{"juv", "juvx://auth"}, false},
      {{"juv", "auth/callback"}, false},
      {{"juv", ""}, false},
      {{"juv", "juv://\xff\xfe"}, false},
      {{"juv", "--automation"}, false},
  };
  for (const auto& c : cases) {
    auto url = shell::deep_link::accepted_url(c.argv, schemes);
    // The failure message prints argv[1], or "(none)" when the case has no such element, so a
    // short argv is never indexed past its end.
    EXPECT_EQ(url.has_value(), c.accepted) << (c.argv.size() > 1 ? c.argv[1] : "(none)");
    if (url) {
      // An accepted URL comes back exactly as passed, keeping its original case and its fragment.
      EXPECT_EQ(*url, c.argv[1]);
    }
  }
}

// current_deep_link returns the accepted URL wrapped in a one-element JSON array, or JSON null
// when the start arguments fail the one-URL rule.
TEST(DeepLink, GetCurrentFollowsTheStartArguments) {
  auto current = [](std::vector<std::string> argv) {
    auto bridge = juv::test::configured_bridge();
    // Each call builds its own bridge and Facilities from the given argv, and the int callback
    // does nothing here.
    shell::Facilities facilities(*bridge, argv, [](int) {});
    return facilities.current_deep_link();
  };
  EXPECT_TRUE(current({"juv"}).is_null());
  EXPECT_EQ(current({"juv", "juv://auth/callback#x=1"}), nlohmann::json::array({"juv://auth/callback#x=1"}));
  EXPECT_TRUE(current({"juv", "juv://a", "juv://b"}).is_null());
}

// register_all writes a desktop entry named after context().identifier under the scratch
// XDG_DATA_HOME and makes it the default handler for the juv scheme.
TEST(DeepLink, RegistersTheExecutableAsDefaultSchemeHandler) {
  // An awkward but real executable path: spaces, quotes and a dollar sign.
  const std::string exe = kHome + "/My Apps/juv \"$HOME\"";
  fs::create_directories(kHome + "/My Apps");
  std::ofstream(exe) << "#!/bin/sh\n";
  fs::permissions(exe, fs::perms::owner_all);
  ASSERT_TRUE(shell::deep_link::register_all(exe).ok());
  const std::string id = shell::context().identifier + ".desktop";
  const std::string entry = read_file(fs::path(kHome) / "data/applications" / id);
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/juv;"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Name=Juv"), std::string::npos);

  // The desktop machinery reads the Exec line back as the exact path plus the URL.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename((kHome + "/data/applications/" + id).c_str());
  ASSERT_NE(info, nullptr);
  int argc = 0;
  char** argv = nullptr;
  // g_shell_parse_argv splits the Exec command line as a shell would. Getting exactly two words,
  // with argv[0] equal to exe, shows that the spaces, quotes and dollar sign were escaped rather
  // than split or expanded.
  ASSERT_TRUE(g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(info)), &argc, &argv, nullptr));
  ASSERT_EQ(argc, 2);
  EXPECT_EQ(std::string(argv[0]), exe);
  EXPECT_EQ(std::string(argv[1]), "%u");
  g_strfreev(argv);
  g_object_unref(info);

  // Because XDG_DATA_DIRS and XDG_CONFIG_DIRS point into the scratch home, the default found here
  // can only come from what register_all wrote.
  GAppInfo* handler = g_app_info_get_default_for_uri_scheme("juv");
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(std::string(g_app_info_get_id(handler)), id);
  g_object_unref(handler);

  // Every start rewrites it for the current location, keeping other associations.
  std::ofstream(fs::path(kHome) / "config/mimeapps.list", std::ios::app) << "text/plain=editor.desktop\n";
  // A second registration with another path must replace the Exec line and keep the text/plain
  // association appended to mimeapps.list just before.
  ASSERT_TRUE(shell::deep_link::register_all("/usr/bin/juv").ok());
  EXPECT_NE(read_file(fs::path(kHome) / "data/applications" / id).find("Exec=/usr/bin/juv %u"), std::string::npos);
  EXPECT_NE(read_file(fs::path(kHome) / "config/mimeapps.list").find("text/plain=editor.desktop"), std::string::npos);
}

TEST(LinkOpening, AddressChecks) {
  struct Case {
    const char* address;
    bool shell_open;
    bool opener;
  } cases[] = {
      {"https://example.com/path", true, true},
      {"http://example.com", true, true},
      {"mailto:someone@example.com", true, true},
      {"tel:0123456", true, true},
      {"ftp://example.com/file", false, false},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"https://", false, true},
      {"/usr/bin/xterm", false, false},
      {"HTTPS://EXAMPLE.COM", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::shell_open_allowed(c.address), c.shell_open) << c.address;
    EXPECT_EQ(shell::opener_url_allowed(c.address), c.opener) << c.address;
  }
  // A link of any length in a message can be clicked: checking it must not overflow the stack
  // (a recursive matcher took one frame per character).
  const std::string long_link = "https://example.com/" + std::string(300000, 'x');
  EXPECT_TRUE(shell::shell_open_allowed(long_link));
  EXPECT_TRUE(shell::opener_url_allowed(long_link));
  // A long run of bytes after the scheme that shell_open_allowed turns down must also be checked
  // without one stack frame per character.
  EXPECT_FALSE(shell::shell_open_allowed("https://\xff" + std::string(300000, '\xff')));
}

}  // namespace
