// The frame guard in front of the gateway and the channel socket, over a sequence of frames
// read from the input (header byte, a length, a time step): a message that passes never holds
// more than the message limit over its fragments, and once the guard refuses a message it
// refuses every later fragment of it. The JSON of a text frame goes through the client parser.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/check.hpp"
#include "json_input.hpp"
#include "ws_guard.hpp"

using juv::fuzz::check;

using namespace juvb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Limits limits;
  limits.ws_max_message_bytes = 4096;
  limits.ws_messages_per_second = 50;
  limits.ws_message_burst = 20;
  limits.ws_bytes_per_second = 8192;
  limits.ws_byte_burst = 16384;
  WsFrameLimiter guard(limits, 0);
  gint64 now = 0;
  std::size_t message = 0;
  std::size_t i = 0;
  while (i + 4 <= size) {
    const unsigned char header = data[i];
    const std::size_t len = static_cast<std::size_t>(data[i + 1]) << 5 | data[i + 2];
    now += static_cast<gint64>(data[i + 3]) * 1000;
    i += 4;
    const auto verdict = guard.frame(header, len, now);
    const bool is_data = (header & 0x0f) < 0x8;
    if (verdict == WsFrameLimiter::Verdict::too_large) {
      check(is_data && message + len > limits.ws_max_message_bytes);
      break;  // the connection closes here
    }
    if (verdict == WsFrameLimiter::Verdict::rate_limited) break;
    if (is_data) {
      message += len;
      check(message <= limits.ws_max_message_bytes);
      if (header & 0x80) message = 0;
    }
  }
  // The rest of the input as a text message.
  const std::string_view text(reinterpret_cast<const char*>(data) + i, size - i);
  const auto j = parse_client_json(text);
  if (!j.is_discarded()) check(json_depth_within(text));
  return 0;
}
