#pragma once
// The scripts the host adds to every page before the page's own code runs. Apart from the
// settings, they are the files of src/shell/page/, embedded at build time and type-checked
// with the interface's TypeScript (npm run check:page).
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace juv::shell::scripts {

// The text of src/shell/page/<name>.js ("" when there is no such file).
std::string page_script(std::string_view name);

// window.__JUV__: invoke(cmd, args) -> Promise, on(event, handler) -> unsubscribe, and
// deliver(event, payload), which the host calls to hand events to the listeners.
std::string bridge();

// The build settings that JUV_API_BASE_URL, JUV_SUPABASE_URL and JUV_SUPABASE_ANON_KEY
// override for this run ({"apiBaseUrl": …}, only those set).
nlohmann::json settings_overrides();

// globalThis.__JUV_SETTINGS__ from settings_overrides(); empty when none is set.
std::string settings_from_env();

// Forwards the page's console messages and uncaught errors to the host log.
std::string console_forwarder();

// Tells the host (handler "juvPainted") once the loaded page has been drawn.
std::string first_paint();

// Body-level click handler: target="_blank" web, mail and telephone links open through
// the shell facility.
std::string shell_links();

// Window-level click handler: Ctrl/Shift-clicks (or target="_blank") on web, mail and
// telephone links open through the opener facility.
std::string opener_links();

}  // namespace juv::shell::scripts
