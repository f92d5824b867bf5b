// Downloading, verifying and installing a release served on a loopback port: an AppImage-style
// file replaced in place, and a package handed to the administrator-rights installer.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "shell/updater_core.hpp"
#include "updater_fixture.hpp"

using namespace juv::shell;
using namespace updater_test;

namespace {

class UpdateInstall : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir app_dir;  // holds only the installed program, so leftovers show up
  MinisignKey key{dir.path() / "key"};
  MinisignKey other_key{dir.path() / "other"};
  ReleaseServer server;
  fs::path installed = app_dir.path() / "Juv.AppImage";
  fs::path release_file = dir.path() / "Juv-0.2.0.AppImage";
  const std::string old_program = "#!/bin/sh\necho old\n";
  std::string new_program;
  std::vector<nlohmann::json> events;

  void SetUp() override {
    write_file(installed, old_program);
    fs::permissions(installed, fs::perms(0750));
    new_program = "#!/bin/sh\necho new\n" + std::string(300000, 'n');
    write_file(release_file, new_program);
    server.set("/Juv-0.2.0.AppImage", {200, new_program, "application/octet-stream"});
  }

  UpdaterOptions options() {
    UpdaterOptions o;
    o.current_version = "0.1.1-alpha.1";
    o.pubkey = key.pubkey();
    o.target.kind = InstallTarget::Kind::appimage;
    o.target.path = installed.string();
    return o;
  }

  UpdateRelease release(const std::string& signature, const std::string& path = "/Juv-0.2.0.AppImage") {
    UpdateRelease r;
    r.current_version = "0.1.1-alpha.1";
    r.version = "0.2.0";
    r.url = server.url(path);
    r.signature = signature;
    return r;
  }

  std::string download_and_install(Updater& updater, const UpdateRelease& r) {
    bool done = false;
    std::string error;
    updater.download_and_install(
        r, [&](const nlohmann::json& e) { events.push_back(e); },
        [&](juv::Result<void> r) {
          error = r ? "" : r.error();
          done = true;
        });
    EXPECT_TRUE(run_until([&] { return done; })) << "update did not finish";
    return error;
  }
};

}  // namespace

TEST_F(UpdateInstall, GoodSignatureReplacesTheAppImageInPlace) {
  Updater updater(options());
  EXPECT_EQ(download_and_install(updater, release(key.sign(release_file))), "");

  EXPECT_EQ(read_file(installed), new_program);
  EXPECT_EQ(fs::status(installed).permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_EQ(app_dir.entries(), std::vector<std::string>{"Juv.AppImage"});  // no staging file left

  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), nlohmann::json({{"event", "Started"}, {"data", {{"contentLength", new_program.size()}}}}));
  EXPECT_EQ(events.back(), nlohmann::json({{"event", "Finished"}}));
  std::size_t sum = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    sum += events[i]["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(sum, new_program.size());
}

TEST_F(UpdateInstall, RejectedReleasesLeaveTheOldProgramUntouched) {
  server.set("/cut.AppImage", {200, new_program, "application/octet-stream", /*cut_off=*/true});
  struct Case {
    const char* name;
    UpdateRelease release;
    std::string error_prefix;
  };
  const std::string good = key.sign(release_file);
  const Case cases[] = {
      {"signed by another key", release(other_key.sign(release_file)), "The update was signed with another key"},
      {"signature of other bytes", release(key.sign(installed)), "The update's signature does not match the downloaded file"},
      {"undecodable signature", release("bm90IGEgc2lnbmF0dXJl"), "The update's signature could not be decoded"},
      {"cut off half-way", release(good, "/cut.AppImage"), "Download failed: "},
      {"missing on the server", release(good, "/nothing.AppImage"), "Download failed: the server answered 404 Not Found"},
  };
  for (const auto& c : cases) {
    Updater updater(options());
    std::string error = download_and_install(updater, c.release);
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << c.name << " gave: " << error;
    EXPECT_EQ(read_file(installed), old_program) << c.name;
    EXPECT_EQ(app_dir.entries(), std::vector<std::string>{"Juv.AppImage"}) << c.name;
    EXPECT_FALSE(updater.busy()) << c.name;
  }
}

TEST_F(UpdateInstall, NothingIsDownloadedWithoutAKeyOrAWayToInstall) {
  auto no_key = options();
  no_key.pubkey = "";
  auto no_target = options();
  no_target.target = {};
  for (auto& o : {no_key, no_target}) {
    Updater updater(o);
    EXPECT_NE(download_and_install(updater, release(key.sign(release_file))), "");
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(read_file(installed), old_program);
}

// A package is installed by the package manager behind the elevation prompt; a stand-in for
// the prompt records what it was asked to run, tries to change the package it was handed (as
// any other process of the user could), keeps a copy, and exits with the status under test.
class PackageInstall : public UpdateInstall {
 protected:
  fs::path prompt = dir.path() / "fake-pkexec";
  fs::path record = dir.path() / "asked";

  void SetUp() override {
    UpdateInstall::SetUp();
    write_file(prompt, "#!/bin/sh\necho \"$@\" > '" + record.string() + "'\n" +
                           "printf tampered 2>/dev/null > \"$3\" && echo changed >> '" + record.string() + "'\n" +
                           "cp \"$3\" '" + record.string() + ".pkg'\necho 'dpkg: some detail' >&2\n" +
                           "exit \"${PROMPT_STATUS:-0}\"\n");
    fs::permissions(prompt, fs::perms(0755));
  }

  // Serves the package as /juv.deb, signed as version 0.2.0, and installs it.
  std::string install(const std::string& package, InstallTarget::Kind kind = InstallTarget::Kind::deb) {
    server.set("/juv.deb", {200, package, "application/vnd.debian.binary-package"});
    const fs::path file = dir.path() / "served.deb";
    write_file(file, package);
    fs::remove(record);
    auto o = options();
    o.target.kind = kind;
    o.target.path.clear();
    o.target.elevate = {prompt.string()};
    Updater updater(o);
    return download_and_install(updater, release(key.sign(file), "/juv.deb"));
  }
};

TEST_F(PackageInstall, TheInstallerReadsTheSealedVerifiedPackage) {
  const std::string package = make_deb(dir.path(), "juv-desktop", "0.2.0");
  struct Case {
    const char* status;
    std::string error;
  };
  const Case cases[] = {
      {"0", ""},
      {"126", "The update was not installed: the administrator password prompt was dismissed"},
      {"127", "The update was not installed: administrator authentication failed"},
      {"1", "The package installer failed (exit status 1): dpkg: some detail"},
  };
  for (const auto& c : cases) {
    g_setenv("PROMPT_STATUS", c.status, TRUE);
    EXPECT_EQ(install(package), c.error) << c.status;
    // The package manager (no --force) reads the release through this process's descriptor of
    // the sealed in-memory file: nothing another process could write to or replace.
    const std::string asked = read_file(record);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(asked, m, std::regex(R"(^(\S*/)?dpkg -i (/proc/(\d+)/fd/\d+)\n$)"))) << asked;
    EXPECT_EQ(m[3], std::to_string(getpid()));
    EXPECT_EQ(read_file(record.string() + ".pkg"), package) << "the package was changed before it was installed";
    // Closed afterwards, whatever the outcome.
    EXPECT_FALSE(fs::exists(m[2].str())) << m[2];
  }
  g_unsetenv("PROMPT_STATUS");
}

// A validly signed package of another program or of another version is never handed over.
TEST_F(PackageInstall, OnlyThisProgramAtTheOfferedVersionIsInstalled) {
  struct Case {
    const char* name;
    const char* version;
    std::string error;
  };
  const Case cases[] = {
      {"other-program", "0.2.0", "The update package is other-program, not juv-desktop"},
      {"juv-desktop", "0.1.0", "The update package has version 0.1.0, not the offered 0.2.0"},
      {"juv-desktop", "1:0.2.0~rc.1", "The update package has version 1:0.2.0~rc.1, not the offered 0.2.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(install(make_deb(dir.path(), c.name, c.version)), c.error) << c.name << " " << c.version;
    EXPECT_FALSE(fs::exists(record)) << "the installer was started";
  }
  EXPECT_EQ(install("not a package").rfind("The update package could not be read: ", 0), 0u);
  EXPECT_FALSE(fs::exists(record));
  // A Debian epoch and "~" for the pre-release mark are how a package spells a release version.
  EXPECT_EQ(install(make_deb(dir.path(), "juv-desktop", "1:0.2.0")), "");
}

// The same on a system of rpm packages: rpm -U (no --force) reads the sealed release, and only
// after the package's own name and version were checked.
TEST_F(PackageInstall, OnRpmSystemsOnlyTheCheckedPackageIsHandedToRpm) {
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  // A stand-in rpm whose packages are their name and version, one a line.
  write_file(bin / "rpm", "#!/bin/sh\n[ \"$1\" = -qp ] && exec cat \"$4\"\nexit 3\n");
  fs::permissions(bin / "rpm", fs::perms(0755));
  const std::string path = g_getenv("PATH");
  g_setenv("PATH", (bin.string() + ":" + path).c_str(), TRUE);
  const auto rpm = InstallTarget::Kind::rpm;
  EXPECT_EQ(install("other-program\n0.2.0\n", rpm), "The update package is other-program, not juv-desktop");
  EXPECT_EQ(install("juv-desktop\n0.1.0\n", rpm), "The update package has version 0.1.0, not the offered 0.2.0");
  EXPECT_FALSE(fs::exists(record)) << "the installer was started";
  EXPECT_EQ(install("juv-desktop\n0.2.0\n", rpm), "");
  const std::string asked = read_file(record);
  EXPECT_TRUE(std::regex_match(asked, std::regex("^" + (bin / "rpm").string() + R"( -U /proc/\d+/fd/\d+\n$)"))) << asked;
  EXPECT_EQ(read_file(record.string() + ".pkg"), "juv-desktop\n0.2.0\n") << "the package was changed before it was installed";
  g_setenv("PATH", path.c_str(), TRUE);
}

// The signature names the version it was made for; a manifest cannot offer a genuinely signed
// older build under a newer number, nor one not newer than the running program. Refused before
// anything is downloaded.
TEST_F(UpdateInstall, SignaturesMustNameTheOfferedNewerVersion) {
  struct Case {
    std::string trusted;
    std::string offered;
    std::string error;
  };
  const Case cases[] = {
      {"timestamp:1 file:old.AppImage version:0.1.0", "9.9.9",
       "The update's signature is for version 0.1.0, not the offered 9.9.9"},
      {"timestamp:1 file:old.AppImage", "0.2.0", "The update's signature names no version"},
      {"file:version:0.2.0", "0.2.0", "The update's signature names no version"},
      {"timestamp:1 version:0.1.1-alpha.1+evil", "0.1.1-alpha.1+evil",
       "The update's version 0.1.1-alpha.1+evil is not newer than the running version 0.1.1-alpha.1"},
      {"timestamp:1 version:0.1.0", "0.1.0", "The update's version 0.1.0 is not newer than the running version 0.1.1-alpha.1"},
  };
  for (const auto& c : cases) {
    Updater updater(options());
    UpdateRelease r = release(key.sign(release_file, false, c.trusted));
    r.version = c.offered;
    EXPECT_EQ(download_and_install(updater, r), c.error) << c.trusted;
    EXPECT_EQ(read_file(installed), old_program);
  }
  EXPECT_TRUE(server.requests().empty());
  Updater updater(options());
  EXPECT_EQ(download_and_install(updater, release(key.sign(release_file, false, "timestamp:1 version:v0.2.0"))), "");
}
