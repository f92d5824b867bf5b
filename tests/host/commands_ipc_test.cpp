// The ten native commands through the host's IPC entry point (the function the web view's
// message handler calls), on a fake audio layer and a loopback UDP peer.
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "commands/state.hpp"
#include "support/alsa_devices.hpp"
#include "support/fake_audio.hpp"
#include "support/log_capture.hpp"
#include "support/bridge_call.hpp"

namespace juv {
namespace {

using audio::Direction;
using nlohmann::json;
using Lines = std::vector<std::string>;

// Log target of the command handlers; logs.lines(kTarget) keeps only lines written under it.
constexpr const char* kTarget = "juv_desktop_lib::commands";
// 32 hex characters decode to the 16 bytes connect_voice requires, as the bad-token cases below
// show.
const std::string kToken = "00112233445566778899aabbccddeeff";

using Result = juv::test::BridgeResult;

// Builds the message the page would send and leaves out "args" when none are given, so
// missing-argument cases can be sent. Each call uses a fresh bridge with the commands registered
// on the same state, so state carries over between calls while the bridge does not. The handler
// must report the message as handled even when the command itself fails.
Result call(AppState& state, const std::string& name, json args = nullptr) {
  json message = {{"cmd", name}};
  if (!args.is_null()) message["args"] = args;
  auto bridge = test::configured_bridge();
  commands::add_commands(*bridge, state);
  auto out = test::send_bridge_message(*bridge, "app://localhost", message);
  EXPECT_TRUE(out->called) << name;
  return *out;
}

// A UDP port on 127.0.0.1 to connect to.
struct Peer {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  std::uint16_t port = 0;
  Peer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Peer() { close(fd); }
};

class CommandsTest : public ::testing::Test {
 protected:
  // A fake audio layer with one input and one output device. The logs are cleared after
  // create_app_state so that start-up lines never count in a test's log checks.
  void SetUp() override {
    host = std::make_shared<test::FakeHost>();
    host->inputs.push_back(std::make_shared<test::FakeDevice>("USB Mic"));
    host->outputs.push_back(std::make_shared<test::FakeDevice>("Headset"));
    state = create_app_state(host);
    logs.clear();
  }

  // For commands that return nothing: success and a null value are both required.
  Result ok_call(const std::string& name, json args = nullptr) {
    Result r = call(*state, name, std::move(args));
    EXPECT_TRUE(r.ok) << name << ": " << r.error;
    EXPECT_EQ(r.value, nullptr) << name;
    return r;
  }
  json voice_state() { return call(*state, "get_voice_state").value; }
  audio::AudioEngine& engine() { return state->audio_engine; }
  json connect_args() { return {{"sfuHost", "127.0.0.1"}, {"sfuPort", peer.port}, {"sessionToken", kToken}}; }
  // Keys are listed in the same order get_voice_state uses.
  static json status(bool connected, bool muted, bool deafened) {
    return {{"connected", connected}, {"muted", muted}, {"deafened", deafened}};
  }

  // Members are destroyed in reverse order, so the peer socket outlives the app state that may
  // still point at its port.
  Peer peer;
  std::shared_ptr<test::FakeHost> host;
  std::shared_ptr<AppState> state;
  test::LogCapture logs;
};

TEST_F(CommandsTest, UnknownNamesAreRejected) {
  // Names must match exactly: a near miss, the empty name and an upper-case name are all unknown.
  for (const char* name : {"get_voice_status", "", "GET_VOICE_STATE"})
    EXPECT_EQ(call(*state, name).error, std::string("Command ") + name + " not found");
}

TEST_F(CommandsTest, ArgumentErrorsRejectBeforeTheCommandRuns) {
  const std::string port_prefix = "invalid args `sfuPort` for command `connect_voice`: ";
  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  const Case cases[] = {
      {"connect_voice", {{"sfuHost", "127.0.0.1"}, {"sfuPort", 1.5}, {"sessionToken", kToken}},
       port_prefix + "expected an integer from 0 to 65535, got 1.5"},
      {"connect_voice", {{"sfuHost", "127.0.0.1"}, {"sfuPort", -1}, {"sessionToken", kToken}},
       port_prefix + "expected an integer from 0 to 65535, got -1"},
      {"connect_voice", {{"sfuHost", "127.0.0.1"}, {"sfuPort", 70000}, {"sessionToken", kToken}},
       port_prefix + "expected an integer from 0 to 65535, got 70000"},
      {"connect_voice", {{"sfuHost", "127.0.0.1"}, {"sfuPort", "5000"}, {"sessionToken", kToken}},
       port_prefix + "expected an integer from 0 to 65535, got \"5000\""},
      {"connect_voice", {{"sfuHost", "127.0.0.1"}, {"sfuPort", 5000}},
       "invalid args `sessionToken` for command `connect_voice`: command connect_voice missing required key "
       "sessionToken"},
      {"set_muted", {{"muted", "true"}}, "invalid args `muted` for command `set_muted`: expected a boolean, got a string"},
      {"set_muted", json::object(),
       "invalid args `muted` for command `set_muted`: command set_muted missing required key muted"},
      {"set_muted", nullptr, "invalid args `muted` for command `set_muted`: command set_muted missing required key muted"},
      {"set_deafened", {{"deafened", 1}},
       "invalid args `deafened` for command `set_deafened`: expected a boolean, got an integer"},
      {"set_input_device", {{"name", 5}},
       "invalid args `name` for command `set_input_device`: expected a string, got an integer"},
      {"set_output_volume", {{"volume", "0.5"}},
       "invalid args `volume` for command `set_output_volume`: expected a number, got a string"},
  };
  // Every case fails during argument checking, so afterwards the state is still all false, no
  // stream was built and nothing was logged.
  for (const auto& c : cases) EXPECT_EQ(call(*state, c.command, c.args).error, c.error) << c.args;
  EXPECT_EQ(voice_state(), status(false, false, false));
  EXPECT_TRUE(host->streams.empty());
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(CommandsTest, GetAudioDevicesReturnsInputsThenOutputsWithKeysInOrder) {
  auto r = call(*state, "get_audio_devices");
  ASSERT_TRUE(r.ok) << r.error;
  // The page receives "name", "is_default", then the human name ("description").
  EXPECT_EQ(r.text,
            R"([[{"name":"default","is_default":true,"description":"default"},)"
            R"({"name":"USB Mic","is_default":false,"description":"USB Mic"}],)"
            R"([{"name":"default","is_default":true,"description":"default"},)"
            R"({"name":"Headset","is_default":false,"description":"Headset"}]])");
  // With no devices, the reply is still two lists, both empty.
  host->inputs.clear();
  host->outputs.clear();
  EXPECT_EQ(call(*state, "get_audio_devices").value, json::parse("[[],[]]"));
}

TEST_F(CommandsTest, DeviceSelection) {
  ok_call("set_input_device", {{"name", "USB Mic"}});
  // Keys the command does not take are ignored.
  ok_call("set_output_device", {{"name", "Headset"}, {"ignored", true}});
  EXPECT_EQ(engine().input_device_name(), "USB Mic");
  EXPECT_EQ(engine().output_device_name(), "Headset");
  // A failed selection keeps the device chosen before.
  EXPECT_EQ(call(*state, "set_input_device", {{"name", "usb mic"}}).error, "Input device 'usb mic' not found");
  EXPECT_EQ(call(*state, "set_output_device", {{"name", "x"}}).error, "Output device 'x' not found");
  EXPECT_EQ(engine().input_device_name(), "USB Mic");
  EXPECT_EQ(logs.lines(kTarget),
            (Lines{"INFO Input device changed via IPC device=USB Mic", "INFO Output device changed via IPC device=Headset"}));
}

TEST_F(CommandsTest, VolumesTakeAnyNumberAndAreClamped) {
  // Any number is accepted and stored clamped to 0..2: 250 becomes 2.0, -2.5 becomes 0, and 1e300,
  // beyond float range, becomes 2.0. No volume change is logged.
  const std::pair<json, float> cases[] = {{1.5, 1.5f}, {250, 2.0f}, {0.35, 0.35f}, {0, 0.0f}, {-2.5, 0.0f}, {1e300, 2.0f}};
  for (const auto& [in, stored] : cases) {
    ok_call("set_input_volume", {{"volume", in}});
    ok_call("set_output_volume", {{"volume", in}});
    EXPECT_EQ(engine().input_volume(), stored) << in;
    EXPECT_EQ(engine().output_volume(), stored) << in;
  }
  EXPECT_TRUE(logs.lines(kTarget).empty());
}

TEST_F(CommandsTest, ConnectStartsBothStreamsAndACallThatMovesKeepsItsMuteAndDeafen) {
  ok_call("connect_voice", connect_args());
  EXPECT_TRUE(engine().capture_running());
  EXPECT_TRUE(engine().playback_running());
  EXPECT_EQ(voice_state(), status(true, false, false));
  EXPECT_EQ(logs.lines(kTarget), (Lines{"INFO Voice connected via IPC host=127.0.0.1 port=" + std::to_string(peer.port)}));

  // The call moves to another voice server: a connect without a disconnect.
  ok_call("set_muted", {{"muted", true}});
  // Connecting again while muted keeps capture stopped and the muted flag set; with deafened
  // added, playback stays stopped as well.
  ok_call("connect_voice", connect_args());
  EXPECT_FALSE(engine().capture_running());
  EXPECT_TRUE(engine().playback_running());
  EXPECT_EQ(voice_state(), status(true, true, false));
  ok_call("set_deafened", {{"deafened", true}});
  ok_call("connect_voice", connect_args());
  EXPECT_FALSE(engine().capture_running());
  EXPECT_FALSE(engine().playback_running());
  EXPECT_EQ(voice_state(), status(true, true, true));

  // A call left and joined afresh starts unmuted.
  ok_call("disconnect_voice", json::object());
  // Disconnecting clears mute and deafen, so the next connect starts capture again.
  ok_call("connect_voice", connect_args());
  EXPECT_TRUE(engine().capture_running());
  EXPECT_EQ(voice_state(), status(true, false, false));
}

TEST_F(CommandsTest, ConnectWithABadTokenOrAddressStartsNothing) {
  struct Case {
    const char* key;
    json value;
    const char* error;
  };
  // Cases in order: an odd length fails hex decoding; "abcd" decodes to only 2 bytes; port 0 is
  // refused; a host with an embedded NUL (the string is built with an explicit length of 15 so the
  // NUL is kept) and a host with a newline are both refused.
  for (const auto& c : {Case{"sessionToken", "abc", "Hex string must have even length"},
                        Case{"sessionToken", "abcd", "Session token must be 16 bytes (32 hex chars), got 2 bytes"},
                        Case{"sfuPort", 0, "Voice server port must not be 0"},
                        Case{"sfuHost", std::string("127.0.0.1\0evil", 15), "Voice server host must not contain control characters"},
                        Case{"sfuHost", "127.0.0.1\n", "Voice server host must not contain control characters"}}) {
    json args = connect_args();
    args[c.key] = c.value;
    EXPECT_EQ(call(*state, "connect_voice", args).error, c.error) << c.key;
  }
  EXPECT_TRUE(host->streams.empty());
  EXPECT_EQ(voice_state(), status(false, false, false));
}

TEST_F(CommandsTest, ConnectThatFailsAfterTheSocketConnectedLeavesNothingConnected) {
  // build_errors fails stream builds in order. Here the first build fails; in the next case an
  // empty entry lets the first build pass and the second fail. Both leave no socket, no running
  // stream and no log line.
  host->build_errors = {"capture device busy"};
  EXPECT_EQ(call(*state, "connect_voice", connect_args()).error, "capture device busy");
  EXPECT_EQ(voice_state(), status(false, false, false));
  EXPECT_EQ(state->voice_client.socket(), nullptr);

  host->build_errors = {"", "playback device busy"};
  EXPECT_EQ(call(*state, "connect_voice", connect_args()).error, "playback device busy");
  EXPECT_EQ(voice_state(), status(false, false, false));
  EXPECT_FALSE(engine().capture_running());
  EXPECT_FALSE(engine().playback_running());
  EXPECT_TRUE(logs.lines(kTarget).empty());

  // A later connect works and runs the media session.
  ok_call("connect_voice", connect_args());
  EXPECT_NE(state->voice_client.media(), nullptr);
}

TEST_F(CommandsTest, ConnectedSessionSaysHelloAndMutingKeepsItTalking) {
  ok_call("connect_voice", connect_args());
  // The media session opens the connection on its own: its first datagram reaches the peer.
  timeval timeout{5, 0};
  setsockopt(peer.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::uint8_t buf[2048];
  ssize_t n = recv(peer.fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(buf[0], 1);  // protocol version
  ok_call("set_muted", {{"muted", true}});
  // Muting stops capture but keeps the media session.
  EXPECT_NE(state->voice_client.media(), nullptr);
  ok_call("disconnect_voice");
  EXPECT_EQ(state->voice_client.media(), nullptr);
}

TEST_F(CommandsTest, DisconnectStopsEverythingAndResetsTheMuteState) {
  ok_call("disconnect_voice");
  EXPECT_EQ(voice_state(), status(false, false, false));
  EXPECT_EQ(logs.lines(kTarget), (Lines{"INFO Voice disconnected via IPC"}));

  ok_call("connect_voice", connect_args());
  ok_call("set_deafened", {{"deafened", true}});
  ok_call("set_deafened", {{"deafened", false}});
  // Pause failures during disconnect are swallowed: the disconnect still succeeds and resets
  // everything.
  host->pause_errors = {"pause failed", "pause failed"};  // never reported
  ok_call("disconnect_voice", json::object());
  EXPECT_FALSE(engine().capture_running());
  EXPECT_FALSE(engine().playback_running());
  EXPECT_EQ(voice_state(), status(false, false, false));
  EXPECT_EQ(state->voice_client.socket(), nullptr);
}

TEST_F(CommandsTest, MuteStopsAndUnmuteStartsCapture) {
  ok_call("connect_voice", connect_args());
  logs.clear();
  ok_call("set_muted", {{"muted", true}});
  EXPECT_FALSE(engine().capture_running());
  EXPECT_TRUE(engine().playback_running());
  EXPECT_EQ(voice_state(), status(true, true, false));
  ok_call("set_muted", {{"muted", false}});
  EXPECT_TRUE(engine().capture_running());
  EXPECT_EQ(voice_state(), status(true, false, false));
  EXPECT_EQ(logs.lines(kTarget), (Lines{"INFO Muted", "INFO Unmuted"}));

  // Unmuting records the wish even when capture cannot start.
  ok_call("set_muted", {{"muted", true}});
  host->build_errors = {"mic gone"};
  // The failed unmute still leaves muted false, though capture stays stopped.
  EXPECT_EQ(call(*state, "set_muted", {{"muted", false}}).error, "mic gone");
  EXPECT_FALSE(engine().capture_running());
  EXPECT_EQ(voice_state(), status(true, false, false));
}

TEST_F(CommandsTest, DeafenStopsBothAndUndeafenRestartsBothAndUnmutes) {
  ok_call("connect_voice", connect_args());
  logs.clear();
  ok_call("set_deafened", {{"deafened", true}});
  EXPECT_FALSE(engine().capture_running());
  EXPECT_FALSE(engine().playback_running());
  EXPECT_EQ(voice_state(), status(true, true, true));
  ok_call("set_deafened", {{"deafened", false}});
  EXPECT_TRUE(engine().capture_running());
  EXPECT_TRUE(engine().playback_running());
  EXPECT_EQ(voice_state(), status(true, false, false));
  EXPECT_EQ(logs.lines(kTarget), (Lines{"INFO Deafened (also muted)", "INFO Undeafened"}));
}

TEST_F(CommandsTest, UndeafenFailuresKeepMutedAsItWas) {
  // Runs without a connection. Deafened is cleared even when undeafening fails, and muted stays
  // true as deafening set it. The first failure stops before playback starts; the second starts
  // playback and then fails on capture.
  ok_call("set_deafened", {{"deafened", true}});
  host->build_errors = {"speaker gone"};
  EXPECT_EQ(call(*state, "set_deafened", {{"deafened", false}}).error, "speaker gone");
  EXPECT_FALSE(engine().playback_running());
  EXPECT_FALSE(engine().capture_running());
  EXPECT_EQ(voice_state(), status(false, true, false));

  ok_call("set_deafened", {{"deafened", true}});
  host->build_errors = {"", "mic gone"};
  EXPECT_EQ(call(*state, "set_deafened", {{"deafened", false}}).error, "mic gone");
  EXPECT_TRUE(engine().playback_running());
  EXPECT_FALSE(engine().capture_running());
  EXPECT_EQ(voice_state(), status(false, true, false));
}

TEST_F(CommandsTest, VoiceStateKeysAreInOrder) {
  // Exact text, to pin the key order the page receives.
  EXPECT_EQ(call(*state, "get_voice_state").text, R"({"connected":false,"muted":false,"deafened":false})");
}

// The same path on the real audio layer with the file-backed test devices.
TEST(CommandsOnAlsa, ConnectAndDisconnectRunRealStreams) {
  // File-backed devices playing a constant 0.25. create_app_state without a host runs on the real
  // audio layer, whose input list must include the test microphone.
  test::AlsaTestDevices devices(std::vector<float>(48000 * 5, 0.25f));
  auto state = create_app_state();
  Peer peer;
  auto r = call(*state, "connect_voice", {{"sfuHost", "127.0.0.1"}, {"sfuPort", peer.port}, {"sessionToken", kToken}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(state->audio_engine.capture_running());
  EXPECT_TRUE(state->audio_engine.playback_running());
  auto inputs = call(*state, "get_audio_devices").value.at(0);
  EXPECT_NE(std::find_if(inputs.begin(), inputs.end(), [](const json& d) { return d["name"] == "juv_mic"; }),
            inputs.end());
  EXPECT_TRUE(call(*state, "disconnect_voice").ok);
  EXPECT_FALSE(state->audio_engine.capture_running());
  EXPECT_FALSE(state->audio_engine.playback_running());
}

}  // namespace
}  // namespace juv
