#pragma once
// Sign-in at an outside identity provider (Discord, Google) by the OAuth 2.0 authorization
// code flow: each provider's settings, the address of its sign-in page for a flow, and the
// exchange of the code it hands back for the account that signed in.
#include <libsoup/soup.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace juvb {

struct ProviderSettings {
  std::string name;  // "discord" or "google"
  std::string authorize_url, token_url, userinfo_url;
  std::string client_id;
  std::string client_secret;  // never logged
  std::string scopes;
  // A provider takes part once it has a client id and secret.
  bool configured() const { return !client_id.empty() && !client_secret.empty(); }
};

// The provider's settings from the environment: JUV_AUTH_<NAME>_CLIENT_ID, _CLIENT_SECRET, and
// optionally _AUTHORIZE_URL, _TOKEN_URL, _USERINFO_URL and _SCOPES (the provider's public
// endpoints and usual scopes by default).
ProviderSettings provider_settings_from_env(const std::string& name);

// Why settings cannot be used (an endpoint that is not https, or http on a loopback host, so
// the secret and the codes never cross a network in the clear), or nullopt when they can.
std::optional<std::string> provider_settings_problem(const ProviderSettings& p);

// The provider's sign-in page for one flow: it sends the person back to `redirect_uri` with
// a code and the same `state`.
std::string provider_authorize_url(const ProviderSettings& p, const std::string& redirect_uri,
                                   const std::string& state);

// An account as the provider describes it.
struct ProviderAccount {
  std::string subject;  // the provider's id of the account
  std::string email;    // the address when the provider has verified it, else empty
  std::string full_name;
  std::string username;
  std::optional<std::string> avatar_url;
};

// Reads the account from the provider's user record (each provider has its own shape).
juv::Result<ProviderAccount> provider_account_from(const std::string& provider, const nlohmann::json& record);

// Exchanges the code at the token endpoint (client id and secret in the form body), then reads
// the account at the user-info endpoint with the access token it got. `done` runs later on the
// main loop, once.
void provider_fetch_account(SoupSession* session, const ProviderSettings& p, const std::string& code,
                            const std::string& redirect_uri,
                            std::function<void(juv::Result<ProviderAccount>)> done);

}  // namespace juvb
