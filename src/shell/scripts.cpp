/*
 * Serves the scripts the host injects into each page. Each named script is looked up by name in
 * the table built at build time. The settings script is built from environment variables as JSON
 * that merges into any existing globalThis.__JUV_SETTINGS__.
 */
#include "shell/scripts.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "shell/assets_table.hpp"

namespace juv::shell::scripts {

// The text of src/shell/page/<name>.js, embedded at build time.
std::string page_script(std::string_view name) {
  // This is a linear search by exact name, and the first match wins. A name with no entry yields
  // an empty string rather than an error, so a wrapper such as bridge() then injects nothing.
  for (const auto& s : generated::table().page_scripts)
    if (s.name == name) return std::string(s.text);
  return "";
}

std::string bridge() { return page_script("bridge"); }

nlohmann::json settings_overrides() {
  static constexpr std::pair<const char*, const char*> kVars[] = {
      {"JUV_API_BASE_URL", "apiBaseUrl"},
      {"JUV_SUPABASE_URL", "supabaseUrl"},
      {"JUV_SUPABASE_ANON_KEY", "supabaseAnonKey"},
  };
  nlohmann::json settings = nlohmann::json::object();
  for (const auto& [var, key] : kVars)
    if (const char* v = std::getenv(var)) settings[key] = v;
  return settings;
}

std::string settings_from_env() {
  const nlohmann::json settings = settings_overrides();
  // With no overrides the result is empty, so the caller can skip injecting a settings script
  // entirely.
  if (settings.empty()) return "";
  // ASCII-only JSON: any byte of the variables stays inside the string literal.
  return "globalThis.__JUV_SETTINGS__ = Object.assign({}, globalThis.__JUV_SETTINGS__ || {}, " +
         settings.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ");\n";
}

std::string console_forwarder() { return page_script("console"); }

std::string first_paint() { return page_script("first-paint"); }

std::string shell_links() { return page_script("shell-links"); }

std::string opener_links() { return page_script("opener-links"); }

}  // namespace juv::shell::scripts
