// The SHA-256 of some bytes as lower-case hex: how the backend names stored images and keeps
// tokens, codes and flow states (only their digest is stored, never the value).
#pragma once

#include <sodium.h>

#include <string>
#include <string_view>

namespace juvb {

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

}  // namespace juvb
