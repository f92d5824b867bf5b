#pragma once
// The shell's facilities: deep links, link opening (shell and opener), process control,
// application information and events. Their commands reach the interface through the bridge
// as "plugin:<facility>|<command>".
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"
#include "common/result.hpp"

namespace juv::shell {

// Runs work on the main loop (callable from any thread).
void post_to_main(std::function<void()> work);

namespace deep_link {
// The URL of an argument list when it is exactly [program, url] and the URL's scheme is one
// of the given schemes.
std::optional<std::string> accepted_url(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& schemes);
// Writes the desktop entry for `exe` and makes it the default handler of every scheme.
Result<void> register_all(const std::string& exe);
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

// The app, event, deep-link, shell, opener and process facilities. Main thread only.
class Facilities {
 public:
  // Registers the facilities' commands on the bridge (which must outlive them). argv: the
  // program's own arguments, which decide the first current deep link; quit: how process
  // exit and restart end the program.
  Facilities(bridge::Bridge& bridge, const std::vector<std::string>& argv, QuitFn quit);
  Facilities(const Facilities&) = delete;
  Facilities& operator=(const Facilities&) = delete;

  // The current deep-link URL list, or null.
  const nlohmann::json& current_deep_link() const { return current_; }
  // Arguments handed over by a later launch: an accepted URL becomes current and is emitted
  // as "deep-link://new-url" on the next turn of the main loop.
  void handle_args(const std::vector<std::string>& argv);
  // True once the interface asked for a restart; run() re-executes the program after the
  // window is gone.
  bool restart_requested() const { return restart_; }

 private:
  bridge::Bridge& bridge_;
  nlohmann::json current_;  // null or a list of URL texts
  bool restart_ = false;
  long long next_listener_ = 1;
};

}  // namespace juv::shell
