#pragma once
// Verification of minisign signatures with libsodium.
//
// The public key is given as the Base64 text of a minisign public-key file (an untrusted
// comment line and the key line); the bare key line is accepted too. A signature is the Base64
// text of a signature file: untrusted comment, signature line, "trusted comment: ..." line and
// the global signature that binds the trusted comment to the signature. Both signature
// algorithms are understood: "Ed" (Ed25519 over the file) and "ED" (Ed25519 over the file's
// BLAKE2b-512 digest), the latter streamed so large files need not sit in memory.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace juv::shell::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  KeyId key_id{};
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, crypto_sign_BYTES> global_sig{};
};

// Both fail with one line of text when the input cannot be decoded.
Result<PublicKey> parse_public_key(std::string_view base64_text);
Result<Signature> parse_signature(std::string_view base64_text);

// The key id as minisign prints it (16 upper-case hex digits).
std::string key_id_hex(const KeyId& id);

// Succeeds when the signature was made by this key.
Result<void> check_key(const PublicKey& key, const Signature& sig);

// Succeeds when the trusted comment is the one this key signed with the file's signature (the
// global signature); checked without the file, so before anything is downloaded.
Result<void> check_trusted_comment(const PublicKey& key, const Signature& sig);

// The value of the "version:" field of a trusted comment ("timestamp:… file:… version:0.2.0"),
// or nullopt when it has none.
std::optional<std::string> trusted_version(const Signature& sig);

// Feeds the signed bytes in pieces, then finish() tells whether the signature holds.
class Verifier {
 public:
  Verifier(PublicKey key, Signature sig);
  void update(const void* data, std::size_t size);
  Result<void> finish();

 private:
  PublicKey key_;
  Signature sig_;
  crypto_generichash_state hash_{};
  std::string legacy_message_;  // the legacy form signs the whole message, not a digest
};

// One-shot form of Verifier.
Result<void> verify(const PublicKey& key, const Signature& sig, std::string_view data);

}  // namespace juv::shell::minisign
