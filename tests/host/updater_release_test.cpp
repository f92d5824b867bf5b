// End to end: the built .deb is signed by scripts/release, served with its manifest on a
// loopback port, and accepted by the updater's check, download and verification, which hands
// it to the package installer.
#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/updater_core.hpp"
#include "updater_fixture.hpp"

using namespace juv::shell;
using namespace updater_test;

namespace {

fs::path build_dir() {
  const char* dir = std::getenv("JUV_BUILD_DIR");
  return dir ? fs::path(dir) : fs::path(JUV_SOURCE_DIR) / "build";
}

// Packs the built program with CPack into `out` and returns the .deb.
fs::path build_package(const fs::path& out) {
  const fs::path config = build_dir() / "CPackConfig.cmake";
  EXPECT_TRUE(fs::exists(config)) << config;
  EXPECT_TRUE(fs::exists(build_dir() / "juv")) << "build the juv target first";
  std::string output;
  // Bounded, so that a stuck packer reports what it printed instead of running into the
  // test's own time limit.
  int rc = run_command({"timeout", "240", "cpack", "--config", config.string(), "-B", out.string()}, &output);
  EXPECT_EQ(rc, 0) << output;
  for (const auto& e : fs::directory_iterator(out)) {
    if (e.path().extension() == ".deb") return e.path();
  }
  ADD_FAILURE() << "cpack made no .deb:\n" << output;
  return {};
}

}  // namespace

TEST(ReleasePackage, SignedByTheReleaseScriptAndAcceptedByTheUpdater) {
  TempDir dir;
  const fs::path deb = build_package(dir.path() / "dist");
  ASSERT_FALSE(deb.empty());

  // The package carries the program, its desktop entry with the juv:// scheme, and its icon.
  std::string listing;
  ASSERT_EQ(run_command({"dpkg-deb", "-c", deb.string()}, &listing), 0) << listing;
  EXPECT_NE(listing.find("./usr/bin/juv"), std::string::npos) << listing;
  EXPECT_NE(listing.find("./usr/share/icons/hicolor/256x256/apps/juv.png"), std::string::npos) << listing;
  std::string fields;
  ASSERT_EQ(run_command({"dpkg-deb", "-f", deb.string(), "Package", "Version"}, &fields), 0);
  EXPECT_EQ(fields, "Package: juv-desktop\nVersion: 0.1.1~alpha.1\n");
  const fs::path unpacked = dir.path() / "unpacked";
  ASSERT_EQ(run_command({"dpkg-deb", "-x", deb.string(), unpacked.string()}), 0);
  bool found_entry = false;
  for (const auto& e : fs::directory_iterator(unpacked / "usr/share/applications")) {
    std::string entry = read_file(e.path());
    found_entry = found_entry || (entry.find("MimeType=x-scheme-handler/juv;") != std::string::npos &&
                                  entry.find("Exec=juv %u") != std::string::npos &&
                                  entry.find("Icon=juv") != std::string::npos);
  }
  EXPECT_TRUE(found_entry);

  // Sign it and write the manifest, as a release would.
  MinisignKey key(dir.path() / "keys");
  ReleaseServer server;
  const fs::path site = dir.path() / "site";
  std::string output;
  ASSERT_EQ(run_command({fs::path(JUV_SOURCE_DIR) / "scripts/release", "--package", deb.string(), "--key",
                         key.secret_key_file().string(), "--url", server.url("/pool/"), "--notes", "Better voice",
                         "--out", site.string()},
                        &output),
            0)
      << output;
  EXPECT_EQ(output.find(key.secret_key_file().string()), std::string::npos) << "the key path must not be printed";
  const auto manifest = nlohmann::json::parse(read_file(site / "latest.json"));
  EXPECT_EQ(manifest["version"], "0.1.1-alpha.1");
  EXPECT_EQ(manifest["notes"], "Better voice");
  EXPECT_TRUE(manifest["pub_date"].is_string());
  EXPECT_EQ(manifest["platforms"]["linux-x86_64"]["url"], server.url("/pool/" + deb.filename().string()));

  server.set("/latest.json", {200, manifest.dump()});
  const std::string deb_bytes = read_file(deb);
  server.set("/pool/" + deb.filename().string(), {200, deb_bytes, "application/vnd.debian.binary-package"});

  // The stand-in for the password prompt keeps the package it was asked to install.
  const fs::path prompt = dir.path() / "fake-pkexec";
  const fs::path handed = dir.path() / "handed-to-dpkg.deb";
  write_file(prompt, "#!/bin/sh\n[ \"$(basename \"$1\") $2\" = 'dpkg -i' ] || exit 2\ncp \"$3\" '" + handed.string() + "'\n");
  fs::permissions(prompt, fs::perms(0755));

  UpdaterOptions o;
  o.endpoint = server.url("/latest.json");
  o.pubkey = key.pubkey();
  o.arch = "x86_64";
  o.target.kind = InstallTarget::Kind::deb;
  o.target.elevate = {prompt.string()};

  auto check = [&](const std::string& running) {
    o.current_version = running;
    Updater updater(o);
    bool done = false;
    std::optional<UpdateRelease> offered;
    updater.check([&](juv::Result<std::optional<UpdateRelease>> r) {
      EXPECT_EQ(juv::error_of(r), std::nullopt);
      if (r) offered = std::move(*r);
      done = true;
    });
    EXPECT_TRUE(run_until([&] { return done; }));
    return offered;
  };
  EXPECT_FALSE(check("0.1.1-alpha.1")) << "the running version is not offered again";
  auto offered = check("0.1.0");
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->version, "0.1.1-alpha.1");

  auto install = [&](const UpdateRelease& release) {
    Updater updater(o);
    bool done = false;
    std::string error;
    updater.download_and_install(release, nullptr, [&](juv::Result<void> r) {
      error = r ? "" : r.error();
      done = true;
    });
    EXPECT_TRUE(run_until([&] { return done; }));
    return error;
  };
  EXPECT_EQ(install(*offered), "");
  EXPECT_EQ(read_file(handed), deb_bytes);

  // The same release with one byte changed on the server is refused before installing.
  fs::remove(handed);
  std::string tampered = deb_bytes;
  tampered[tampered.size() / 2] ^= 0x01;
  server.set("/pool/" + deb.filename().string(), {200, tampered, "application/vnd.debian.binary-package"});
  EXPECT_EQ(install(*offered), "The update's signature does not match the downloaded file");
  EXPECT_FALSE(fs::exists(handed));
}
