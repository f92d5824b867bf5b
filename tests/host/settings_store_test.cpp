// The settings the host keeps in its file: through the commands, across a restart, with a
// damaged file, and with the process killed while it saves.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "commands/commands.hpp"
#include "commands/state.hpp"
#include "support/bridge_call.hpp"
#include "support/fake_audio.hpp"

namespace juv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each call builds a new bridge and registers the commands against the given state, so the result
// reflects that state's current settings; args are sent only when given, so get_settings goes out
// with no args key.
test::BridgeResult call(AppState& state, const std::string& name, json args = nullptr) {
  json message = {{"cmd", name}};
  if (!args.is_null()) message["args"] = args;
  auto bridge = test::configured_bridge();
  commands::add_commands(*bridge, state);
  return *test::send_bridge_message(*bridge, "app://localhost", message);
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs and the tests of this suite off each other's
    // file; removing the directory first clears what an earlier run left.
    dir = fs::temp_directory_path() / ("juv-settings-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    // The file lies in a subdirectory the tests do not always create, so the killed-saving test
    // depends on a save creating it.
    path = dir / "juv" / "settings.json";
    host = std::make_shared<test::FakeHost>();
    // Device changes must name one of these; any other name, such as 'Gone Mic', is unknown.
    host->inputs.push_back(std::make_shared<test::FakeDevice>("USB Mic", "USB Microphone"));
    host->outputs.push_back(std::make_shared<test::FakeDevice>("Headset"));
  }
  void TearDown() override { fs::remove_all(dir); }
  // Each call builds new state from the same file path, which is how a restart is simulated.
  std::shared_ptr<AppState> start() { return create_app_state(host, path.string()); }

  fs::path dir, path;
  std::shared_ptr<test::FakeHost> host;
};

TEST_F(SettingsTest, ChangesActAtOnceAreSavedAndComeBackAfterARestartWithUnknownKeysKept) {
  fs::create_directories(path.parent_path());
  // On its 0 to 200 scale, inputVolume 40 gives an engine gain of 0.4; 'someday' is unknown to the
  // store and must survive saves.
  std::ofstream(path) << R"({"theme": "dark", "audio": {"inputVolume": 40, "someday": [1, 2]}})";
  auto state = start();
  EXPECT_FLOAT_EQ(state->audio_engine.input_volume(), 0.4f);  // applied at start

  json change = {{"audio",
                  {{"inputDevice", "USB Mic"}, {"outputVolume", 180}, {"noiseSuppression", false},
                   {"inputMode", "pushToTalk"}, {"pushToTalkKey", "KeyV"}, {"pushToTalkReleaseMs", 300}}},
                 {"participants", {{"user-b", {{"volume", 50}}}}}};
  auto r = call(*state, "update_settings", {{"changes", change}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["settings"]["audio"]["outputVolume"], 180);
  // Only volume was sent, yet muted comes back filled in as false.
  EXPECT_EQ(r.value["settings"]["participants"]["user-b"], (json{{"volume", 50}, {"muted", false}}));
  EXPECT_EQ(state->audio_engine.input_device_name(), "USB Mic");
  EXPECT_FLOAT_EQ(state->audio_engine.output_volume(), 1.8f);  // above 100 % is kept, not clamped
  EXPECT_EQ(state->voice_settings.input_mode, voice::InputMode::push_to_talk);
  EXPECT_FALSE(state->voice_settings.noise_suppression);

  // The file still holds the theme, the unknown key and inputVolume 40, since the change did not
  // touch them.
  json file = json::parse(read(path));
  EXPECT_EQ(file["theme"], "dark");
  EXPECT_EQ(file["audio"]["someday"], json::array({1, 2}));
  EXPECT_EQ(file["audio"]["inputVolume"], 40);

  // The first state is dropped first, so the second start sees only what was saved.
  state.reset();
  auto again = start();
  auto got = call(*again, "get_settings");
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.value["settings"], r.value["settings"]);
  EXPECT_EQ(got.value["problem"], nullptr);
  EXPECT_EQ(again->audio_engine.input_device_name(), "USB Mic");
  EXPECT_FLOAT_EQ(again->audio_engine.output_volume(), 1.8f);
  EXPECT_FLOAT_EQ(again->audio_engine.input_volume(), 0.4f);
}

TEST_F(SettingsTest, AChangeThatCannotActIsRefusedAndNotSaved) {
  auto state = start();
  struct Case {
    json change;
    std::string error;
  };
  // The last case pairs a valid volume with an unknown device; because the volume stays at 100
  // afterwards, a change applies whole or not at all.
  for (const auto& c : {
           Case{{{"audio", {{"inputVolume", 201}}}}, "Setting `inputVolume` must be between 0 and 200"},
           Case{{{"audio", {{"inputMode", "always"}}}}, R"(Setting `inputMode` must be "voiceActivity" or "pushToTalk")"},
           Case{{{"audio", {{"volume", 1}}}}, "Unknown setting `volume`"},
           Case{{{"audio", {{"inputDevice", "Gone Mic"}, {"inputVolume", 10}}}}, "Input device 'Gone Mic' not found"},
       }) {
    auto r = call(*state, "update_settings", {{"changes", c.change}});
    EXPECT_FALSE(r.ok) << c.change;
    EXPECT_EQ(r.error, c.error);
  }
  // A refused change never reaches disk, so the file is never created.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(call(*state, "get_settings").value["settings"]["audio"]["inputVolume"], 100);
}

TEST_F(SettingsTest, ADamagedFileIsReportedOnceAndReplacedByTheDefaults) {
  fs::create_directories(path.parent_path());
  // The JSON is cut off before its closing braces.
  std::ofstream(path) << R"({"audio": {"inputVolume": 40)";
  auto state = start();
  auto first = call(*state, "get_settings");
  ASSERT_TRUE(first.ok) << first.error;
  // The problem is reported once: the first get_settings carries it, the next gets null, and the
  // bad file is kept beside it with a .damaged suffix.
  EXPECT_NE(first.value["problem"].get<std::string>().find("damaged"), std::string::npos);
  EXPECT_EQ(first.value["settings"]["audio"]["inputVolume"], 100);
  EXPECT_EQ(call(*state, "get_settings").value["problem"], nullptr);
  EXPECT_TRUE(fs::exists(path.string() + ".damaged"));
  // The next start finds no damaged file and says nothing.
  state.reset();
  EXPECT_EQ(call(*start(), "get_settings").value["problem"], nullptr);
}

// A process killed at any moment of a save leaves the file whole: the last complete save or
// the one before it.
TEST_F(SettingsTest, KilledWhileSavingNeverLosesTheFile) {
  // The kill comes 20, 37, 54 and 71 ms after the file first appears, so each round stops a save
  // at a different point.
  for (int round = 0; round < 4; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto store = SettingsStore::load(path.string());
      for (int i = 0;; ++i) {
        Settings next = store.current();
        // Every commit writes different content; exit code 3 marks a failed commit, which the
        // signal check below would report.
        next.audio.input_volume = i % 201;
        next.participants["u" + std::to_string(i % 50)] = {i % 201, false};
        if (!store.commit(next)) _exit(3);
      }
    }
    // Let it save a good number of times, then kill it mid-stride.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 17 * round));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child stopped by itself: " << status;
    ASSERT_TRUE(fs::exists(path));
    EXPECT_TRUE(json::accept(read(path))) << "round " << round;
    auto store = SettingsStore::load(path.string());
    // The file left after the kill loads with no problem recorded.
    EXPECT_EQ(store.take_problem(), std::nullopt);
  }
}

}  // namespace
}  // namespace juv
