#pragma once
// The updater facility: "plugin:updater|check", "download", "install" and
// "download_and_install". Download progress reaches the interface as the event
// "updater://download-progress" with {"event":"Started","data":{"contentLength":N|null}},
// {"event":"Progress","data":{"chunkLength":N}} and {"event":"Finished"}.
//
// "check" resolves with null or {currentVersion, version, date, body, rawJson} and remembers
// the offered release; the other three act on that release.
#include <memory>
#include <optional>
#include <string>

#include "bridge/bridge.hpp"
#include "shell/updater_core.hpp"

namespace juv::shell {

class UpdaterFacility {
 public:
  // Registers the facility's commands on the bridge (which must outlive it). endpoint: the
  // release manifest URL; pubkey: the Base64 minisign public key; current_version: the
  // running version.
  UpdaterFacility(bridge::Bridge& bridge, std::string endpoint, std::string pubkey, std::string current_version);
  UpdaterFacility(const UpdaterFacility&) = delete;
  UpdaterFacility& operator=(const UpdaterFacility&) = delete;

 private:
  bool need_offer(const bridge::Reply& reply) const;

  bridge::Bridge& bridge_;
  std::unique_ptr<Updater> updater_;
  std::optional<UpdateRelease> offered_;  // from the last successful check
};

}  // namespace juv::shell
