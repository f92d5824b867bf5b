#pragma once
// The shell's facilities: deep links, link opening (shell and opener), process control,
// application information and events. Their commands reach the interface through the IPC
// bridge as "plugin:<facility>|<command>".
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace juv::shell {

// Runs work on the main loop (callable from any thread).
void post_to_main(std::function<void()> work);

namespace deep_link {
// The URL of an argument list when it is exactly [program, url] and the URL's scheme is one
// of the given schemes.
std::optional<std::string> accepted_url(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& schemes);
// Applies the rule to the program's own arguments: they become the current URLs.
void init(const std::vector<std::string>& argv);
// The current URL list, or null.
nlohmann::json current();
// Arguments handed over by a later launch: an accepted URL becomes current and is emitted as
// "deep-link://new-url" on the main loop. Safe on any thread.
void handle_args(const std::vector<std::string>& argv);
// Writes the desktop entry for `exe` and makes it the default handler of every scheme.
// Returns the error text, or "" on success.
std::string register_all(const std::string& exe);
// Desktop-entry quoting of one Exec argument.
std::string quote_exec_arg(const std::string& arg);
}  // namespace deep_link

// Address checks of the link-opening commands.
bool shell_open_allowed(const std::string& path);
bool opener_url_allowed(const std::string& url);

// The running executable (for restart and the desktop entry).
std::string executable_path();

// Called by process exit/restart to end the program the same way closing the window does.
using QuitFn = std::function<void(int status)>;

// Registers the commands of the app, event, deep-link, shell, opener and process facilities.
// args: the program's arguments (restart re-runs the executable with its options).
void install_facilities(const std::vector<std::string>& args, QuitFn quit);

}  // namespace juv::shell

namespace juv::shell {
// True once the interface asked for a restart; run() re-executes the program after the
// window is gone.
bool restart_requested();
}  // namespace juv::shell
