#pragma once
// The content security policy of the interface's pages. Scripts run only from the app's own
// origin and the page's own inline scripts (by their hashes, computed at build time), so markup
// that ever slipped into the page (an attribute handler, a script element, a javascript: link)
// cannot run script; the page may talk only to its own origin and to the backend.
#include <string>
#include <string_view>
#include <vector>

#include "shell/config.hpp"

namespace juv::shell::csp {

// The configured policy with its placeholders filled in:
//   {inline-scripts}  the hashes of the page's inline scripts
//   {backend}         the origins of the backend addresses, each also in its WebSocket form
//                     (http → ws, https → wss)
// Addresses that do not parse as http(s) URLs are left out.
std::string fill_policy(std::string_view policy, std::string_view inline_hashes, const std::vector<std::string>& backend);

// The backend addresses the interface uses in this run: the REST and sign-in addresses of
// the build settings, or their overrides from the environment.
std::vector<std::string> backend_addresses(const HostConfig& config);

// The policy for a page of the bundle ("/index.html"), or "" when none is configured.
std::string for_page(std::string_view page);

}  // namespace juv::shell::csp
