#pragma once
// The updater facility: "plugin:updater|check", "download", "install" and
// "download_and_install". Download progress reaches the interface as the event
// "updater://download-progress" with {"event":"Started","data":{"contentLength":N|null}},
// {"event":"Progress","data":{"chunkLength":N}} and {"event":"Finished"}.
//
// "check" resolves with null or {currentVersion, version, date, body, rawJson} and remembers
// the offered release; the other three act on that release.
#include <string>

namespace juv::shell {

// Registers the facility's commands. endpoint: the release manifest URL; pubkey: the Base64
// minisign public key; current_version: the running version.
void install_updater(std::string endpoint, std::string pubkey, std::string current_version);

}  // namespace juv::shell
