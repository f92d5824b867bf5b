/*
 * Builds and checks compact HS256 tokens. Encoding is libsodium base64url without padding, and the
 * signature is an HMAC-SHA256 over the "header.payload" text. Token parts are decoded through
 * parse_client_json, so they obey the same nesting limit as other client input.
 */
#include "jwt.hpp"

#include <sodium.h>

#include <vector>

#include "db.hpp"
#include "json_input.hpp"

namespace juvb {

std::string base64url_encode(std::string_view bytes) {
  const size_t cap = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  std::string out(cap, '\0');
  sodium_bin2base64(out.data(), cap, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(cap - 1);  // drop the terminating NUL
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // Decoded output is never longer than its text, so text.size() bytes are enough; len receives
  // the real length.
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

static std::string hmac_sha256(std::string_view data, std::string_view secret) {
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  crypto_auth_hmacsha256_final(&st, mac);
  return std::string(reinterpret_cast<char*>(mac), sizeof mac);
}

std::string jwt_sign(const nlohmann::json& claims, std::string_view secret) {
  // Built once and shared by every token.
  static const std::string header = base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
  std::string signing_input = header + "." + base64url_encode(claims.dump());
  return signing_input + "." + base64url_encode(hmac_sha256(signing_input, secret));
}

std::optional<nlohmann::json> jwt_verify(std::string_view token, std::string_view secret, long long now_seconds,
                                         std::string* error) {
  auto fail = [&](const char* why) -> std::optional<nlohmann::json> {
    if (error) *error = why;
    return std::nullopt;
  };
  // A token must have exactly two dots, giving three parts.
  const size_t d1 = token.find('.');
  if (d1 == std::string_view::npos) return fail("malformed token");
  const size_t d2 = token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return fail("malformed token");
  auto header = base64url_decode(token.substr(0, d1));
  auto payload = base64url_decode(token.substr(d1 + 1, d2 - d1 - 1));
  auto sig = base64url_decode(token.substr(d2 + 1));
  if (!header || !payload || !sig) return fail("malformed token");
  // Header and claims go through the depth-limited parser and must both be objects.
  nlohmann::json h = parse_client_json(*header);
  nlohmann::json claims = parse_client_json(*payload);
  if (!h.is_object() || !claims.is_object()) return fail("malformed token");
  // Only HS256 is accepted, so the header cannot choose another algorithm.
  if (h.value("alg", "") != "HS256") return fail("malformed token");
  // The MAC covers the token's own encoded text up to the second dot, not a re-encoding of the
  // parsed JSON.
  const std::string expected = hmac_sha256(token.substr(0, d2), secret);
  // The length check comes first because sodium_memcmp compares a fixed length in constant time.
  if (sig->size() != expected.size() || sodium_memcmp(sig->data(), expected.data(), expected.size()) != 0)
    return fail("invalid signature");
  if (claims.contains("exp")) {
    if (!claims["exp"].is_number()) return fail("malformed token");
    // A token whose exp equals now_seconds is already expired; exp may be fractional.
    if (claims["exp"].get<double>() <= static_cast<double>(now_seconds)) return fail("token expired");
  }
  return claims;
}

// Whole seconds, truncating the milliseconds from now_ms().
long long unix_now() { return now_ms() / 1000; }

}  // namespace juvb
