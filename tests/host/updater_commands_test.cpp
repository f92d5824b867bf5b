// The updater commands as the interface calls them through the bridge: check, then
// download_and_install with progress events, against a release served on a loopback port.
#include <gtest/gtest.h>

#include "shell/updater.hpp"
#include "updater_fixture.hpp"
#include "support/bridge_call.hpp"

using nlohmann::json;
using namespace updater_test;
namespace shell = juv::shell;

namespace {

using Result = juv::test::BridgeResult;

// One bridge for the whole test program, made on first use, so the facility and call() talk
// through the same one.
juv::bridge::Bridge& bridge() {
  static auto b = juv::test::configured_bridge();
  return *b;
}

// Sends the command with empty args and pumps the main loop until the bridge answers.
Result call(const std::string& cmd) {
  auto out = juv::test::send_bridge_message(bridge(), "app://localhost", {{"cmd", cmd}, {"args", json::object()}});
  EXPECT_TRUE(run_until([&] { return out->called; })) << cmd;
  return *out;
}

}  // namespace

TEST(UpdaterCommands, CheckThenDownloadAndInstallThroughTheBridge) {
  TempDir dir;
  MinisignKey key(dir.path() / "key");
  // This file is what APPIMAGE names while the facility is built, and the install must overwrite
  // it.
  const fs::path installed = dir.path() / "Juv.AppImage";
  write_file(installed, "old program");
  const fs::path release_file = dir.path() / "new.AppImage";
  write_file(release_file, "new program");

  ReleaseServer server;
  json manifest = {{"version", "0.2.0"},
                   {"notes", "Notes"},
                   {"pub_date", "2026-12-01T00:00:00Z"},
                   {"platforms", {{"linux-x86_64", {{"url", server.url("/new.AppImage")}, {"signature", key.sign(release_file)}}}}}};
  server.set("/latest.json", {200, manifest.dump()});
  server.set("/new.AppImage", {200, "new program", "application/octet-stream"});

  std::vector<std::string> scripts;
  bridge().set_sink([&](const std::string& script) { scripts.push_back(script); });
  g_setenv("APPIMAGE", installed.c_str(), TRUE);
  // APPIMAGE is unset right after construction, yet the install later writes that file, so the
  // facility takes the path when it is built.
  shell::UpdaterFacility facility(bridge(), server.url("/latest.json"), key.pubkey(), "0.1.1-alpha.1");
  g_unsetenv("APPIMAGE");

  // Downloading before any check is refused with a clear text.
  Result early = call("plugin:updater|download_and_install");
  EXPECT_EQ(early.error, "No update is available; check for updates first");

  Result check = call("plugin:updater|check");
  ASSERT_TRUE(check.ok) << check.error;
  // The check answer carries the whole manifest as rawJson beside the mapped fields.
  EXPECT_EQ(check.value, json({{"currentVersion", "0.1.1-alpha.1"},
                               {"version", "0.2.0"},
                               {"date", "2026-12-01T00:00:00Z"},
                               {"body", "Notes"},
                               {"rawJson", manifest}}));

  Result install = call("plugin:updater|download_and_install");
  ASSERT_TRUE(install.ok) << install.error;
  EXPECT_EQ(install.value, nullptr);
  // The served body "new program" is 11 bytes, which gives contentLength 11 and one Progress chunk
  // of 11 below.
  EXPECT_EQ(read_file(installed), "new program");

  std::string all;
  // Progress events reach the page as scripts through the bridge sink; only those that name the
  // progress event are joined for searching.
  for (const auto& s : scripts) {
    if (s.find("updater://download-progress") != std::string::npos) all += s + "\n";
  }
  EXPECT_NE(all.find(R"({"data":{"contentLength":11},"event":"Started"})"), std::string::npos) << all;
  EXPECT_NE(all.find(R"({"data":{"chunkLength":11},"event":"Progress"})"), std::string::npos) << all;
  EXPECT_NE(all.find(R"({"event":"Finished"})"), std::string::npos) << all;
  // The bridge is static and outlives this test's scripts vector, so the sink that captures it is
  // removed.
  bridge().set_sink(nullptr);
}
