#include "shell/updater.hpp"

#include <memory>
#include <optional>

#include "shell/ipc.hpp"
#include "shell/updater_core.hpp"

namespace juv::shell {
namespace {

constexpr const char* kProgressEvent = "updater://download-progress";

struct Facility {
  std::unique_ptr<Updater> updater;
  std::optional<UpdateRelease> offered;  // from the last successful check
};

Facility& facility() {
  static Facility f;  // lives until exit; commands only run on the main thread
  return f;
}

void emit_progress(const nlohmann::json& event) { emit_event(kProgressEvent, event); }

Updater::Done settle(Reply reply) {
  return [reply = std::move(reply)](std::string error) {
    if (error.empty()) {
      reply.resolve(nullptr);
    } else {
      reply.reject(std::move(error));
    }
  };
}

bool need_offer(const Reply& reply) {
  if (facility().offered) return true;
  reply.reject("No update is available; check for updates first");
  return false;
}

}  // namespace

void install_updater(std::string endpoint, std::string pubkey, std::string current_version) {
  UpdaterOptions options;
  options.endpoint = std::move(endpoint);
  options.pubkey = std::move(pubkey);
  options.current_version = std::move(current_version);
  options.target = InstallTarget::detect();
  facility().updater = std::make_unique<Updater>(std::move(options));
  facility().offered.reset();

  register_plugin_command("updater", "check", [](const nlohmann::json&, Reply reply) {
    facility().updater->check([reply = std::move(reply)](std::optional<UpdateRelease> release, std::string error) {
      if (!error.empty()) return reply.reject(std::move(error));
      facility().offered = release;
      reply.resolve(release ? release->to_json() : nlohmann::json(nullptr));
    });
  });
  register_plugin_command("updater", "download", [](const nlohmann::json&, Reply reply) {
    if (!need_offer(reply)) return;
    facility().updater->download(*facility().offered, emit_progress, settle(std::move(reply)));
  });
  register_plugin_command("updater", "install", [](const nlohmann::json&, Reply reply) {
    facility().updater->install(settle(std::move(reply)));
  });
  register_plugin_command("updater", "download_and_install", [](const nlohmann::json&, Reply reply) {
    if (!need_offer(reply)) return;
    facility().updater->download_and_install(*facility().offered, emit_progress, settle(std::move(reply)));
  });
}

}  // namespace juv::shell
