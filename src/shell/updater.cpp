/*
 * Exposes the updater to the page through four bridge commands. The constructor builds an Updater
 * for the detected install target and registers handlers that forward to it. A successful check
 * stores the offered release in offered_, which download and download_and_install require.
 * Progress reaches the page as bridge events, and each completion settles the pending reply.
 */
#include "shell/updater.hpp"

namespace juv::shell {
namespace {

constexpr const char* kProgressEvent = "updater://download-progress";

}  // namespace

UpdaterFacility::UpdaterFacility(bridge::Bridge& bridge, std::string endpoint, std::string pubkey,
                                 std::string current_version)
    : bridge_(bridge) {
  UpdaterOptions options;
  options.endpoint = std::move(endpoint);
  options.pubkey = std::move(pubkey);
  options.current_version = std::move(current_version);
  options.target = InstallTarget::detect();
  updater_ = std::make_unique<Updater>(std::move(options));

  auto progress = [this](const nlohmann::json& event) { bridge_.emit(kProgressEvent, event); };
  // Turns a Reply into an Updater completion callback, so the reply is resolved or rejected when
  // the asynchronous step ends.
  auto settle = [](bridge::Reply reply) {
    return [reply = std::move(reply)](Result<void> done) { reply.settle(done); };
  };
  bridge.add("plugin:updater|check", [this](bridge::Args&, bridge::Reply reply) {
    updater_->check([this, reply = std::move(reply)](Result<std::optional<UpdateRelease>> checked) {
      if (!checked) return reply.reject(checked.error());
      // Every successful check replaces the stored offer, and clears it when no newer release
      // exists. A later download is then refused until a new offer appears.
      offered_ = *checked;
      reply.resolve(offered_ ? offered_->to_json() : nlohmann::json(nullptr));
    });
  });
  bridge.add("plugin:updater|download", [this, progress, settle](bridge::Args&, bridge::Reply reply) {
    if (!need_offer(reply)) return;
    updater_->download(*offered_, progress, settle(std::move(reply)));
  });
  bridge.add("plugin:updater|install", [this, settle](bridge::Args&, bridge::Reply reply) {
    // Install does not consult offered_. Updater::install itself refuses when nothing verified is
    // staged.
    updater_->install(settle(std::move(reply)));
  });
  bridge.add("plugin:updater|download_and_install", [this, progress, settle](bridge::Args&, bridge::Reply reply) {
    if (!need_offer(reply)) return;
    updater_->download_and_install(*offered_, progress, settle(std::move(reply)));
  });
}

bool UpdaterFacility::need_offer(const bridge::Reply& reply) const {
  if (offered_) return true;
  reply.reject("No update is available; check for updates first");
  return false;
}

}  // namespace juv::shell
