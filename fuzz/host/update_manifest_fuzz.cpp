// Release manifests as the update server sends them, and the version ordering that decides
// whether one is offered. An offered release is always newer than the running version and is
// downloaded only from an allowed address.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/check.hpp"
#include "shell/semver.hpp"
#include "shell/updater_core.hpp"

using juv::fuzz::check;
using juv::shell::SemVer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);

  juv::shell::UpdaterOptions options;
  options.current_version = "0.1.1-alpha.1";
  options.target.kind = juv::shell::InstallTarget::Kind::deb;
  const auto current = SemVer::parse(options.current_version);
  if (auto checked = juv::shell::evaluate_manifest(body, options); checked && *checked) {
    const auto& release = **checked;
    const auto offered = SemVer::parse(release.version);
    check(offered && *offered > *current);
    check(juv::shell::update_url_allowed(release.url) && !release.signature.empty());
    (void)release.to_json().dump();
  }

  // The first two lines as versions: the order is total and agrees with itself both ways.
  const auto nl = body.find('\n');
  const auto a = SemVer::parse(body.substr(0, nl));
  const auto b = SemVer::parse(nl == std::string::npos ? std::string() : body.substr(nl + 1));
  if (a) check(SemVer::parse(a->to_string()) == a);
  if (a && b) {
    const auto ab = *a <=> *b, ba = *b <=> *a;
    check((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0));
  }
  return 0;
}
