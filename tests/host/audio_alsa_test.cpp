// The audio engine on real ALSA devices defined by a test configuration (file-backed PCMs).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/engine.hpp"
#include "support/alsa_devices.hpp"
#include "support/log_capture.hpp"

namespace juv {
namespace {

using audio::AudioDeviceInfo;
using audio::AudioEngine;
using namespace std::chrono_literals;

// A recognisable ramp: sample i is i / 100000.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  // Each sample is its index divided by 100000, so sample 200 is 0.002 and the ten-second table
  // built below (480000 samples) climbs to about 4.8.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) / 100000.0f;
  return v;
}

// A function-local static: the test devices are built once, on the first call, from the ramp, and
// every test in this file shares them.
test::AlsaTestDevices& devices() {
  static test::AlsaTestDevices d(ramp(48000 * 10));
  return d;
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Number of samples waiting in the engine's capture ring; each pop removes one.
std::size_t captured(AudioEngine& e) { return e.media_ports()->capture->size(); }

class AlsaEngineTest : public ::testing::Test {
 protected:
  // Creates the shared devices before any test of the suite constructs an engine.
  static void SetUpTestSuite() { devices(); }
};

// Compares whole entries, so a right name with the wrong default flag or description does not
// match.
bool contains(const std::vector<AudioDeviceInfo>& list, const AudioDeviceInfo& d) {
  return std::find(list.begin(), list.end(), d) != list.end();
}

TEST_F(AlsaEngineTest, ListsTheConfiguredDevicesThatOpenWithTheirDescriptionsAndDefaultMarked) {
  test::LogCapture logs;
  AudioEngine e;
  // Constructing the engine logs exactly these two lines and nothing else under the engine's
  // target.
  EXPECT_EQ(logs.lines(audio::ENGINE_LOG_TARGET),
            (std::vector<std::string>{"INFO Default input device device=default",
                                      "INFO Default output device device=default"}));
  for (const auto& list : {e.list_input_devices(), e.list_output_devices()}) {
    EXPECT_TRUE(contains(list, {"default", true, "Default test device"}));
    EXPECT_TRUE(contains(list, {"juv_mic", false, "Test microphone"}));
    EXPECT_TRUE(contains(list, {"juv_speaker", false, "Test speaker"}));
    // Listed by ALSA, but it cannot open: it would only fail at join time.
    EXPECT_TRUE(std::none_of(list.begin(), list.end(), [](auto& d) { return d.name == "juv_broken"; }));
    // Each list marks exactly one device as the default.
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](auto& d) { return d.is_default; }), 1);
  }
}

TEST_F(AlsaEngineTest, SelectsByExactName) {
  AudioEngine e;
  // Names match case-sensitively, and a failed selection leaves the previous device ("default")
  // selected.
  EXPECT_EQ(error_of(e.set_input_device("JUV_MIC")), "Input device 'JUV_MIC' not found");
  EXPECT_EQ(e.input_device_name(), "default");
  EXPECT_EQ(error_of(e.set_input_device("juv_mic")), std::nullopt);
  EXPECT_EQ(e.input_device_name(), "juv_mic");
}

TEST_F(AlsaEngineTest, CaptureDeliversTheDeviceSamplesScaledIntoTheRing) {
  AudioEngine e;
  ASSERT_EQ(error_of(e.set_input_device("juv_mic")), std::nullopt);
  e.set_input_volume(0.5f);
  ASSERT_EQ(error_of(e.start_capture()), std::nullopt);
  // Waits for 9600 samples in the ring before stopping, so the loop below has that many to pop.
  ASSERT_TRUE(eventually([&] { return captured(e) >= 9600; }));
  ASSERT_EQ(error_of(e.stop_capture()), std::nullopt);
  auto ports = e.media_ports();
  auto expected = ramp(9600);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // -1 is not a ramp value, so a pop that left s untouched could not pass by accident.
    float s = -1.0f;
    ASSERT_TRUE(ports->capture->pop(s));
    // Exact equality holds because halving a float is exact: sample 200 is 0.002, and 0.5 of it
    // must arrive as 0.001, in order and with none dropped.
    ASSERT_EQ(s, expected[i] * 0.5f) << "sample " << i;
  }
}

TEST_F(AlsaEngineTest, PlaybackWritesSilenceToTheDevice) {
  AudioEngine e;
  ASSERT_EQ(error_of(e.set_output_device("juv_speaker")), std::nullopt);
  ASSERT_EQ(error_of(e.start_playback()), std::nullopt);
  ASSERT_TRUE(eventually([&] { return devices().speaker_samples().size() >= 9600; }));
  ASSERT_EQ(error_of(e.stop_playback()), std::nullopt);
  auto played = devices().speaker_samples();
  // With nothing queued for playback, every sample the engine wrote to the speaker file is zero.
  EXPECT_EQ(played, std::vector<float>(played.size(), 0.0f));
}

TEST_F(AlsaEngineTest, UnopenableDeviceFailsWithTheLayerTextAndKeepsTheRunningStream) {
  AudioEngine e;
  ASSERT_EQ(error_of(e.set_input_device("juv_mic")), std::nullopt);
  ASSERT_EQ(error_of(e.start_capture()), std::nullopt);
  // Selecting the broken device succeeds; it only fails when a stream is opened on it.
  ASSERT_EQ(error_of(e.set_input_device("juv_broken")), std::nullopt);
  auto err = error_of(e.start_capture());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->rfind("Failed to open audio device 'juv_broken': ", 0), 0u) << *err;
  EXPECT_TRUE(e.capture_running());
  std::size_t before = captured(e);
  // The running stream is not only flagged as running: the ring keeps growing after the failed
  // start.
  EXPECT_TRUE(eventually([&] { return captured(e) > before; })) << "the first stream stopped capturing";
}

TEST_F(AlsaEngineTest, ADeviceFailingMidStreamIsReportedAndTheStreamKept) {
  test::LogCapture logs;
  AudioEngine e;
  ASSERT_EQ(error_of(e.set_output_device("juv_failing")), std::nullopt);
  ASSERT_EQ(error_of(e.start_playback()), std::nullopt);
  auto errors = [&] {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
      if (r.level == log::Level::error) out.push_back(r.message + " " + r.fields.at(0).key + "=" + r.fields.at(0).value);
    return out;
  };
  // Reported on the owner's thread, as the host's main loop does.
  ASSERT_TRUE(eventually([&] { return !e.report_stream_problems().empty(); }));
  // Waits longer so that repeated reports, if any, would show up in the log before the check.
  std::this_thread::sleep_for(100ms);  // reported once, not once per block
  EXPECT_EQ(errors(), (std::vector<std::string>{"Output stream error err=Audio device is no longer available: "
                                                "Input/output error"}));
  EXPECT_TRUE(e.playback_running());
  EXPECT_EQ(error_of(e.stop_playback()), std::nullopt);
  // A failed stream does not block the device: stopping and starting again both succeed.
  EXPECT_EQ(error_of(e.start_playback()), std::nullopt);  // a new stream can be opened again
  EXPECT_EQ(error_of(e.stop_playback()), std::nullopt);
}

TEST_F(AlsaEngineTest, StartWhileRunningReplacesTheStream) {
  AudioEngine e;
  ASSERT_EQ(error_of(e.set_output_device("juv_speaker")), std::nullopt);
  ASSERT_EQ(error_of(e.start_playback()), std::nullopt);
  // A second start while running replaces the stream and reports no error; one stop then leaves
  // nothing running.
  ASSERT_EQ(error_of(e.start_playback()), std::nullopt);
  EXPECT_TRUE(e.playback_running());
  EXPECT_EQ(error_of(e.stop_playback()), std::nullopt);
  EXPECT_FALSE(e.playback_running());
}

}  // namespace
}  // namespace juv
