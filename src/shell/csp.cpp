/*
 * Builds each page's content security policy by filling the configured policy's placeholders.
 * for_page reads the installed context, collects the backend addresses once per process, and
 * passes them with the page's inline-script hashes to fill_policy. fill_policy rebuilds every
 * usable http(s) address from its parsed parts into an http/ws or https/wss origin pair, skipping
 * duplicates, before substituting both placeholders.
 */
#include "shell/csp.hpp"

#include <glib.h>

#include "shell/assets.hpp"
#include "shell/scripts.hpp"

namespace juv::shell::csp {
namespace {

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself contains the
  // placeholder is not expanded again and cannot loop.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// "scheme://host[:port]" built from the parsed parts, so no text of the address other than a
// host name or literal can reach the policy.
std::string origin(const char* scheme, GUri* uri) {
  const char* host = g_uri_get_host(uri);
  std::string out = std::string(scheme) + "://";
  out += std::string_view(host).find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : host;
  // g_uri_get_port gives -1 when the address names no port, so the scheme's default is left
  // implicit.
  if (const int port = g_uri_get_port(uri); port > 0) out += ":" + std::to_string(port);
  return out;
}

}  // namespace

std::string fill_policy(std::string_view policy, std::string_view inline_hashes, const std::vector<std::string>& backend) {
  std::string sources;
  for (const auto& address : backend) {
    GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) continue;
    const char* scheme = g_uri_get_scheme(uri);
    const char* host = g_uri_get_host(uri);
    const bool tls = g_ascii_strcasecmp(scheme, "https") == 0;
    // Hosts with a space, semicolon, comma or quote are dropped because they could split a source
    // or end the directive.
    if ((tls || g_ascii_strcasecmp(scheme, "http") == 0) && host && *host &&
        std::string_view(host).find_first_of(" ;,'\"") == std::string_view::npos) {
      for (const std::string& s : {origin(tls ? "https" : "http", uri), origin(tls ? "wss" : "ws", uri)})
        if (sources.find(s + " ") == std::string::npos) sources += s + " ";
    }
    g_uri_unref(uri);
  }
  if (!sources.empty()) sources.pop_back();
  std::string out(policy);
  replace_all(out, "{inline-scripts}", std::string(inline_hashes));
  replace_all(out, "{backend}", sources);
  return out;
}

std::vector<std::string> backend_addresses(const HostConfig& config) {
  const nlohmann::json overrides = scripts::settings_overrides();
  std::vector<std::string> out;
  for (const char* key : {"apiBaseUrl", "supabaseUrl"}) {
    // A key present in the overrides wins even when it is not a string; the address is then left
    // out rather than taken from the build settings.
    const nlohmann::json& from = overrides.contains(key) ? overrides : config.build_settings;
    if (auto it = from.find(key); it != from.end() && it->is_string()) out.push_back(it->get<std::string>());
  }
  return out;
}

std::string for_page(std::string_view page) {
  const auto& config = context();
  if (config.csp.empty()) return "";
  // Computed on the first call that has a policy and reused for the rest of the run.
  static const std::vector<std::string> backend = backend_addresses(config);
  return fill_policy(config.csp, assets::inline_script_hashes(page), backend);
}

}  // namespace juv::shell::csp
