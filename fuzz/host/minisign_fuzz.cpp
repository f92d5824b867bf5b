// Minisign public keys and signature files as they arrive in the configuration and in release
// manifests (Base64 text). Nothing that decodes may be taken for a valid signature of data it
// does not sign.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/check.hpp"
#include "shell/minisign.hpp"

using juv::fuzz::check;
namespace minisign = juv::shell::minisign;

namespace {

// A real key (made with the minisign tool); its signature of "juv" is among the seeds.
constexpr const char* kPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRjEyOUZEMEJDNUU0QzgyOApSV1FveU9URkMvMHA4Znd0Q0F0"
    "KytORUhrM1BKZkxmczUwbW9DOXhBUjlkN1oxSFBlRFFURUNPWgo=";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)minisign::parse_public_key(text);
  static const auto key = minisign::parse_public_key(kPubkey);
  check(static_cast<bool>(key));
  if (auto sig = minisign::parse_signature(text)) {
    (void)minisign::key_id_hex(sig->key_id);
    // Whatever the signature file says, it cannot sign these bytes: finding one would mean a
    // forgery of Ed25519 or a check that accepts anything.
    check(!minisign::verify(*key, *sig, "bytes nobody signed"));
    // Only the seed's trusted comment was signed by the key; the version field is read from
    // any comment without harm.
    if (minisign::check_trusted_comment(*key, *sig))
      check(sig->trusted_comment == "timestamp:1 file:juv-desktop_0.1.2_amd64.deb version:0.1.2");
    (void)minisign::trusted_version(*sig);
  }
  return 0;
}
