#pragma once
// The update machinery behind the updater commands, usable without a window: checking the
// release manifest, downloading and verifying a release, and installing it the way this copy
// of the program was installed. Everything runs asynchronously on the thread's default main
// context (libsoup for HTTP, GSubprocess for the package installer); completion callbacks are
// called from that main loop.
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace juv::shell {

// The Debian/RPM package name of the program.
inline constexpr std::string_view kPackageName = "juv-desktop";

// A newer release offered by the manifest.
struct UpdateRelease {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;   // "pub_date"
  std::optional<std::string> notes;  // "notes"
  std::string url;                   // the package to download
  std::string signature;             // Base64 of its minisign signature file
  std::string platform_key;          // the manifest entry used, e.g. "linux-x86_64"
  nlohmann::json raw;                // the whole manifest

  // What the interface receives: {currentVersion, version, date, body, rawJson}.
  nlohmann::json to_json() const;
};

// How this copy was installed, which decides how an update is installed.
struct InstallTarget {
  enum class Kind { none, appimage, deb, rpm };
  Kind kind = Kind::none;
  std::string path;  // appimage: the file that is replaced in place
  // The command prefix that runs the package manager with administrator rights (a graphical
  // password prompt); empty when already running as root.
  std::vector<std::string> elevate = {"pkexec"};

  // Looks at $APPIMAGE and at which package owns the running executable.
  static InstallTarget detect();
  // "appimage", "deb", "rpm", or "" when the program was not installed by either.
  std::string bundle_type() const;
};

struct UpdaterOptions {
  std::string endpoint;         // may hold {{current_version}}, {{target}}, {{arch}}, {{bundle_type}}
  std::string pubkey;           // Base64 of a minisign public-key file
  std::string current_version;  // the running version
  std::string os = "linux";
  std::string arch = default_arch();
  InstallTarget target;
  unsigned timeout_seconds = 30;  // connect and per-read I/O timeout

  static std::string default_arch();
};

// Evaluates a manifest: an offered release, or nullopt when it offers no newer one.
Result<std::optional<UpdateRelease>> evaluate_manifest(std::string_view body, const UpdaterOptions& options);

// Plain http is accepted only for loopback addresses, so releases can be served locally.
bool update_url_allowed(std::string_view url);

// The endpoint with its placeholders replaced.
std::string expand_endpoint(const UpdaterOptions& options);

class Updater {
 public:
  // The offered release, nullopt when there is no update, or the failure.
  using CheckDone = std::function<void(Result<std::optional<UpdateRelease>> checked)>;
  using Done = std::function<void(Result<void> done)>;
  // One download event: {"event":"Started","data":{"contentLength":N|null}},
  // {"event":"Progress","data":{"chunkLength":N}} or {"event":"Finished"}.
  using Progress = std::function<void(const nlohmann::json& event)>;

  explicit Updater(UpdaterOptions options);
  ~Updater();  // cancels running work; its callbacks are then never called
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  const UpdaterOptions& options() const;

  // One GET of the endpoint.
  void check(CheckDone done);
  // Downloads the release into memory, seals it, then verifies its signature and, for a
  // package, that it is this program's at the offered version; on success it is staged for
  // install(). Errors found before any transfer (no key, bad signature text, wrong key, a
  // signature that names another version or one not newer than the running one, an install
  // kind that cannot update) are reported at once.
  void download(const UpdateRelease& release, Progress progress, Done done);
  // Installs the staged package.
  void install(Done done);
  void download_and_install(const UpdateRelease& release, Progress progress, Done done);

  bool busy() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace juv::shell
