/*
 * Builds HostConfig from the host JSON and the build-settings JSON, both taken from the embedded
 * table. install_context lets a caller supply a configuration instead. context() and
 * install_context share one once_flag, so whichever runs first fixes the configuration for the
 * process. After that, install_context does nothing and context() returns the stored object.
 */
#include "shell/config.hpp"

#include <memory>
#include <mutex>

#include "shell/assets_table.hpp"

namespace juv::shell {

using nlohmann::json;

// json::parse throws on malformed text, and at() throws when a required key is missing. The
// required keys are productName, version, app.windows[0], plugins.deep-link.desktop.schemes,
// plugins.shell and capabilities[0] with its origins and permissions. Every value() read supplies
// its own default instead.
HostConfig parse_config(const std::string& host_json, const std::string& settings_json) {
  const json host = json::parse(host_json);
  const json settings = json::parse(settings_json);
  HostConfig c;
  c.product_name = host.at("productName").get<std::string>();
  c.version = host.at("version").get<std::string>();
  c.package_name = host.value("packageName", "");
  c.identifier = settings.value("appIdentifier", "app.juv.desktop");
  c.origin = host.at("app").value("origin", "app://localhost");
  // The CSP is taken only when it is a string; absent, null or other types leave c.csp as it was.
  if (const json& csp = host.at("app").value("security", json::object()).value("csp", json()); csp.is_string())
    c.csp = csp.get<std::string>();
  c.update_endpoint = settings.value("updateEndpoint", "");
  c.update_pubkey = settings.value("updatePubkey", "");
  c.build_settings = settings;

  const json& w = host.at("app").at("windows").at(0);
  c.window.label = w.value("label", "main");
  c.window.url = w.value("url", "index.html");
  c.window.title = w.value("title", c.product_name);
  c.window.width = w.value("width", 900);
  c.window.height = w.value("height", 700);
  c.window.min_width = w.value("minWidth", 0);
  c.window.min_height = w.value("minHeight", 0);
  c.window.decorations = w.value("decorations", true);
  c.window.resizable = w.value("resizable", true);
  c.window.visible = w.value("visible", true);
  c.window.focus = w.value("focus", true);
  c.window.maximized = w.value("maximized", false);
  c.window.fullscreen = w.value("fullscreen", false);
  c.window.always_on_top = w.value("alwaysOnTop", false);
  c.window.hardware_acceleration = w.value("hardwareAcceleration", "on-demand");

  const json& plugins = host.at("plugins");
  c.schemes = plugins.at("deep-link").at("desktop").at("schemes").get<std::vector<std::string>>();
  c.shell_open = plugins.at("shell").value("open", false);

  const json& cap = host.at("capabilities").at(0);
  for (const auto& o : cap.at("origins")) c.capability_origins.insert(o.get<std::string>());
  // Each key under permissions names a facility, and its array of command names is inserted under
  // that facility.
  for (const auto& [facility, cmds] : cap.at("permissions").items())
    for (const auto& cmd : cmds) c.permissions[facility].insert(cmd.get<std::string>());
  const json& scopes = cap.value("scopes", json::object());
  if (scopes.contains("opener:open_url"))
    c.opener_url_scope = scopes.at("opener:open_url").get<std::vector<std::string>>();
  // The default pattern accepts mailto:, tel: and http or https addresses whose next character is
  // a word character.
  c.shell_open_pattern = scopes.value("shell:open", "^((mailto:\\w+)|(tel:\\w+)|(https?://\\w+)).+");
  return c;
}

HostConfig build_context() {
  const auto& t = generated::table();
  return parse_config(std::string(t.host_config), std::string(t.build_settings));
}

namespace {
std::once_flag g_once;
std::unique_ptr<HostConfig> g_context;
}  // namespace

void install_context(HostConfig config) {
  // The config is moved only if this call wins the once_flag; after context() or an earlier
  // install it is dropped.
  std::call_once(g_once, [&] { g_context = std::make_unique<HostConfig>(std::move(config)); });
}

// g_context is never reset, so the reference stays valid for the rest of the process.
const HostConfig& context() {
  std::call_once(g_once, [] { g_context = std::make_unique<HostConfig>(build_context()); });
  return *g_context;
}

}  // namespace juv::shell
