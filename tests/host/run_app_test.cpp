// The real executable: start-up log, the window, closing, the single-instance hand-over and
// the fatal start-up path. Each test runs juv on a private session bus.
#include <gtest/gtest.h>

#include <glib.h>

#include <csignal>
#include <regex>

#include "support/process.hpp"

using juv::test::Child;
using juv::test::PrivateBus;

namespace {

std::map<std::string, std::string> env_for(const PrivateBus& bus, const std::string& home,
                                           const std::string& log = "info") {
  return {{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
          {"XDG_DATA_HOME", home + "/data"},
          {"XDG_CONFIG_HOME", home + "/config"},
          {"XDG_CACHE_HOME", home + "/cache"},
          {"NO_COLOR", "1"},
          {"JUV_LOG", log}};
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(RunApp, OpensTheWindowAndClosingItExitsZero) {
  PrivateBus bus;
  const auto home = juv::test::temp_dir("juv-run");
  Child juv({juv::test::juv_binary()}, env_for(bus, home));
  auto win = juv::test::find_window(juv.pid(), "Juv", 30000);
  ASSERT_TRUE(win) << juv.out() << juv.err();
  EXPECT_EQ(win->width, 900);
  EXPECT_EQ(win->height, 700);
  EXPECT_EQ(win->min_width, 600);
  EXPECT_EQ(win->min_height, 500);
  EXPECT_TRUE(win->undecorated);
  ASSERT_TRUE(juv::test::wait_for_output(juv, "Deep link schemes registered", 10000)) << juv.out();
  // The page's start-up screen is on the display first, then the interface's own.
  // A new home has no stored session: its first screen is the sign-in screen.
  ASSERT_TRUE(juv::test::wait_for_output(juv, "Interface frame shown screen=signin", 30000)) << juv.out();
  EXPECT_LT(juv.out().find("Interface painted screen=splash"), juv.out().find("Interface frame shown")) << juv.out();
  EXPECT_TRUE(std::regex_search(
      juv.out(), std::regex(R"(^\d{4}-\d\d-\d\dT[\d:.]+Z +INFO juv_desktop_lib: Juv desktop starting\n)")))
      << juv.out();
  EXPECT_EQ(juv.out().find("DEBUG"), std::string::npos);

  ASSERT_TRUE(juv::test::close_window(win->id));
  auto status = juv.wait(15000);
  ASSERT_TRUE(status) << "still running after the window was closed";
  EXPECT_EQ(*status, 0) << juv.err();
}

TEST(RunApp, EndOfSessionSignalsCloseTheWindowAndExitZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    PrivateBus bus;
    const auto home = juv::test::temp_dir("juv-run");
    Child juv({juv::test::juv_binary()}, env_for(bus, home));
    ASSERT_TRUE(juv::test::find_window(juv.pid(), "Juv", 30000)) << juv.out() << juv.err();
    ASSERT_EQ(::kill(juv.pid(), sig), 0);
    auto status = juv.wait(15000);
    ASSERT_TRUE(status) << "still running after signal " << sig;
    EXPECT_EQ(*status, 0) << juv.err();
    EXPECT_NE(juv.out().find("Juv desktop exiting status=0"), std::string::npos) << juv.out();
  }
}

TEST(RunApp, LaterLaunchesHandOverTheirArgumentsAndExitZero) {
  PrivateBus bus;
  const auto home = juv::test::temp_dir("juv-run");
  Child first({juv::test::juv_binary()}, env_for(bus, home, "info,juv_desktop_lib::shell::ipc=debug"));
  ASSERT_TRUE(juv::test::find_window(first.pid(), "Juv", 30000)) << first.out() << first.err();
  ASSERT_TRUE(juv::test::wait_for_output(first, "Deep link schemes registered", 10000));

  const std::string url = "juv://auth/callback#access_token=a&refresh_token=b";
  struct Case {
    std::vector<std::string> extra;
    bool delivered;
  } cases[] = {
      {{url}, true},
      {{url, "second"}, false},
      {{url, "a", "b"}, false},
      {{"https://example.com/"}, false},
      {{}, false},
      {{"", "\xff"}, false},
  };
  int delivered = 0;
  for (const auto& c : cases) {
    std::vector<std::string> argv{juv::test::juv_binary()};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    Child later(argv, env_for(bus, home));
    auto status = later.wait(10000);
    ASSERT_TRUE(status) << "the later launch did not end";
    EXPECT_EQ(*status, 0) << later.err();
    if (c.delivered) {
      ++delivered;
      ASSERT_TRUE(juv::test::wait_for_output(first, "Deep link received", 5000));
    }
  }
  // The later launch waits for the running one to take its command line before it exits.
  EXPECT_EQ(count(first.out(), "Second instance started"), 6);
  EXPECT_EQ(count(first.out(), "Deep link received"), delivered);
  EXPECT_EQ(count(first.out(), "Event emitted event=deep-link://new-url"), delivered);
  EXPECT_FALSE(first.wait(0)) << "the first instance must keep running";
  // Still exactly one window.
  EXPECT_TRUE(juv::test::find_window(first.pid(), "Juv", 1000));
}

TEST(RunApp, FatalStartUpFailuresExitWith101) {
  PrivateBus bus;
  const auto home = juv::test::temp_dir("juv-run");
  auto env = env_for(bus, home);
  env["DISPLAY"] = "";
  env["WAYLAND_DISPLAY"] = "";
  Child juv({juv::test::juv_binary()}, env);
  auto status = juv.wait(15000);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 101);
  EXPECT_EQ(juv.err().rfind("error while running Juv: ", 0), 0u) << juv.err();
  EXPECT_NE(juv.out().find("Juv desktop starting"), std::string::npos);

  // The scheme registration runs beside the window's start; when it cannot write its desktop
  // entry (the data directory is a file), the program still ends with its text.
  const auto blocked = juv::test::temp_dir("juv-run");
  auto env2 = env_for(bus, blocked);
  ASSERT_TRUE(g_file_set_contents((blocked + "/data").c_str(), "", 0, nullptr));
  Child juv2({juv::test::juv_binary()}, env2);
  status = juv2.wait(30000);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 101);
  EXPECT_EQ(juv2.err().rfind("Failed to setup app: ", 0), 0u) << juv2.err();
}

}  // namespace
