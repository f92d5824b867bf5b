// Messages the page posts to the host: the input is the JSON text of a posted value, read the
// way the window reads it and handed to all three of its handlers: calls through the bridge
// (the configured access rules, the native commands on a stand-in audio host, the facilities),
// console lines and paint reports. A call is always answered exactly once, and its result
// can always be sent back to the page.
//
// Handlers that would reach outside the process are replaced by stand-ins that read the same
// arguments and run the same address checks: connect_voice (a fuzzer must not resolve names or
// send packets) and the link openers (they start programs).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/check.hpp"
#include "bridge/page_message.hpp"
#include "commands/commands.hpp"
#include "commands/state.hpp"
#include "lib/app.hpp"
#include "shell/config.hpp"
#include "shell/facilities.hpp"
#include "support/fake_audio.hpp"

using juv::fuzz::check;
using juv::bridge::Args;
using juv::bridge::Json;
using juv::bridge::Reply;

namespace {


struct Host {
  juv::bridge::Bridge bridge{juv::access_of(juv::shell::context())};
  std::shared_ptr<juv::AppState> state = juv::create_app_state(std::make_shared<juv::test::FakeHost>());
  juv::shell::Facilities facilities{bridge, {"juv"}, [](int) {}};
  std::size_t emitted = 0;

  Host() {
    juv::commands::add_commands(bridge, *state);
    bridge.add("connect_voice", [](Args& a) -> juv::Result<Json> {
      JUV_TRY(a.string("sfuHost"));
      JUV_TRY(a.port("sfuPort"));
      JUV_TRY(a.string("sessionToken"));
      return Json();
    });
    bridge.add("plugin:shell|open", [](Args& a) -> juv::Result<Json> {
      JUV_TRY_ASSIGN(path, a.string("path"));
      return Json(juv::shell::shell_open_allowed(path));
    });
    bridge.add("plugin:opener|open_url", [](Args& a) -> juv::Result<Json> {
      JUV_TRY_ASSIGN(url, a.string("url"));
      return Json(juv::shell::opener_url_allowed(url));
    });
    bridge.add("plugin:opener|reveal_item_in_dir", [](Args& a) -> juv::Result<Json> {
      JUV_TRY(a.string("path"));
      return Json();
    });
    bridge.set_sink([this](const std::string& script) { emitted += script.size(); });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Host host;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = juv::bridge::parse_page_message(text);
  if (!message) return 0;

  int answers = 0;
  Reply reply([&](Json result) { ++answers, (void)result.dump(-1, ' ', false, Json::error_handler_t::replace); },
              [&](std::string error) { ++answers, check(!error.empty()); });
  host.bridge.handle("app://localhost", *message, reply);
  check(answers == 1);

  (void)juv::bridge::console_line(*message);
  (void)juv::bridge::paint_report(*message);
  return 0;
}
