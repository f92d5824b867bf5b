#pragma once
// The application context: the host configuration (config/host.json) and the build settings
// (config/build-settings*.json), compiled into the executable and parsed once at start-up.
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace juv::shell {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Juv";
  int width = 900, height = 700;
  int min_width = 600, min_height = 500;
  bool decorations = false, resizable = true, visible = true, focus = true;
  bool maximized = false, fullscreen = false, always_on_top = false;
  // How the web view composites its page: "never" (painted in software, the quickest start
  // and the smallest memory), "on-demand" or "always" (through the GPU).
  std::string hardware_acceleration = "on-demand";
};

struct HostConfig {
  std::string product_name;
  std::string version;
  std::string package_name;
  std::string identifier;  // reverse-domain application identifier
  std::string origin;      // the interface's origin, "app://localhost"
  WindowConfig window;
  std::vector<std::string> schemes;          // deep-link schemes
  bool shell_open = false;
  std::string shell_open_pattern;            // address check of shell open
  std::vector<std::string> opener_url_scope; // glob patterns for opener open_url
  // The pages' content security policy, with the placeholders of shell/csp.hpp; "" for none.
  std::string csp;
  std::string update_endpoint;
  std::string update_pubkey;
  std::set<std::string> capability_origins;
  std::map<std::string, std::set<std::string>> permissions;  // facility -> granted commands
  nlohmann::json build_settings;
};

// Parses the given texts; throws on malformed configuration.
HostConfig parse_config(const std::string& host_json, const std::string& settings_json);

// The configuration compiled into this executable. Built on first use.
HostConfig build_context();

// The context installed by start-up (or, when none was installed, the compiled one).
const HostConfig& context();
void install_context(HostConfig config);

}  // namespace juv::shell
