#pragma once
// HS256 JSON Web Tokens, as used for user access tokens, the project's anonymous key and
// voice participant tokens.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace juvb {

std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

// header {"alg":"HS256","typ":"JWT"} + claims, signed with HMAC-SHA256 over the secret.
std::string jwt_sign(const nlohmann::json& claims, std::string_view secret);

// Checks form and signature, then "exp" (seconds since the epoch) against now_seconds
// when the claim is present. On failure returns nullopt and sets *error to a short reason
// ("malformed token", "invalid signature", "token expired").
std::optional<nlohmann::json> jwt_verify(std::string_view token, std::string_view secret,
                                         long long now_seconds, std::string* error = nullptr);

long long unix_now();

}  // namespace juvb
