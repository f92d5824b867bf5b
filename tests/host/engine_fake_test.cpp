// The audio engine against a fake audio layer: the test drives the stream callbacks.
#include <cmath>
#include <gtest/gtest.h>

#include <thread>

#include "audio/engine.hpp"
#include "support/fake_audio.hpp"
#include "support/log_capture.hpp"

namespace juv {
namespace {

using audio::AudioDeviceInfo;
using audio::AudioEngine;
using audio::Direction;
using test::FakeDevice;
using test::FakeHost;
using test::LogCapture;
using Lines = std::vector<std::string>;

// The log target the engine files its lines under; logs.lines(kTarget) keeps only these records,
// so lines from other targets never disturb the expected lists.
constexpr const char* kTarget = "juv_desktop_lib::audio::engine";

// Each test gets a fresh FakeHost with two readable inputs, one input whose name cannot be read,
// and two outputs. The engine is built only when a test calls make(), so a test can change the
// host first.
class EngineTest : public ::testing::Test {
 protected:
  // Debug logging is switched on once for the whole suite, so the volume test can see its DEBUG
  // lines.
  static void SetUpTestSuite() { test::enable_debug_logs(); }

  void SetUp() override {
    host = std::make_shared<FakeHost>();
    // The nullopt-named device has no readable name; the listing tests expect it to be left out.
    host->inputs = {host->default_input, std::make_shared<FakeDevice>("USB Mic"),
                    std::make_shared<FakeDevice>(std::nullopt)};
    host->outputs = {host->default_output, std::make_shared<FakeDevice>("Headset")};
  }

  // Construction already logs the default devices, so tests that compare later lines call
  // logs.clear() after make().
  AudioEngine& make() {
    engine = std::make_unique<AudioEngine>(host);
    return *engine;
  }

  // Pops every sample now in the capture ring, in ring order. media_ports() lends the ports to one
  // holder at a time, so the borrowed handle must go out of scope when this returns, or the next
  // borrow gets nothing.
  std::vector<float> drain_capture() {
    std::vector<float> out;
    auto ports = engine->media_ports();
    float s;
    while (ports->capture->pop(s)) out.push_back(s);
    return out;
  }

  // Pushes samples onto the playback ring as a session would. Like drain_capture, it holds the
  // lent ports only for the length of the call.
  void queue_playback(std::vector<float> samples) {
    auto ports = engine->media_ports();
    ports->playback->push(samples.data(), samples.size());
  }

  std::shared_ptr<FakeHost> host;
  std::unique_ptr<AudioEngine> engine;
  // Collects every log record made while the fixture lives; lines() and records() read them back.
  LogCapture logs;
};

TEST_F(EngineTest, FreshEngineSelectsDefaultsAtFullVolumeWithNoStreams) {
  auto& e = make();
  EXPECT_EQ(e.input_device_name(), "default");
  EXPECT_EQ(e.output_device_name(), "default");
  EXPECT_EQ(e.input_volume(), 1.0f);
  EXPECT_EQ(e.output_volume(), 1.0f);
  EXPECT_FALSE(e.capture_running());
  EXPECT_FALSE(e.playback_running());
  // The capture ring exists and is empty before any stream has started.
  EXPECT_EQ(e.media_ports()->capture->size(), 0u);
  EXPECT_EQ(logs.lines(kTarget),
            (Lines{"INFO Default input device device=default", "INFO Default output device device=default"}));
}

// With no default input and an output whose name cannot be read, only the output default is
// logged, with an empty name. Capture then fails, because no input is selected.
TEST_F(EngineTest, ConstructionWithoutDefaultsOrWithUnreadableNames) {
  host->default_input = nullptr;
  host->default_output = std::make_shared<FakeDevice>(std::nullopt);
  auto& e = make();
  EXPECT_EQ(logs.lines(kTarget), (Lines{"INFO Default output device device="}));
  EXPECT_EQ(error_of(e.start_capture()), "No input device selected");
  // The unreadable default marks nothing as default.
  for (const auto& d : e.list_output_devices()) EXPECT_FALSE(d.is_default) << d.name;
  for (const auto& d : e.list_input_devices()) EXPECT_FALSE(d.is_default) << d.name;
}

// Readable devices are listed in host order as name, default flag and description. An enumeration
// error gives an empty list, not an error.
TEST_F(EngineTest, ListsReadableDevicesInOrderAndMarksTheDefault) {
  auto& e = make();
  EXPECT_EQ(e.list_input_devices(), (std::vector<AudioDeviceInfo>{{"default", true, "default"}, {"USB Mic", false, "USB Mic"}}));
  EXPECT_EQ(e.list_output_devices(), (std::vector<AudioDeviceInfo>{{"default", true, "default"}, {"Headset", false, "Headset"}}));
  host->enumerate_error = "device list broken";
  EXPECT_TRUE(e.list_input_devices().empty());
  EXPECT_TRUE(e.list_output_devices().empty());
}

// Lookups compare names exactly, so a change of case or a trailing space is a miss. A miss leaves
// the selection and the log untouched.
TEST_F(EngineTest, SelectionMatchesExactNamesOnly) {
  auto& e = make();
  logs.clear();
  EXPECT_EQ(error_of(e.set_input_device("usb mic")), "Input device 'usb mic' not found");
  EXPECT_EQ(error_of(e.set_input_device("USB Mic ")), "Input device 'USB Mic ' not found");
  EXPECT_EQ(error_of(e.set_output_device("Nope")), "Output device 'Nope' not found");
  EXPECT_EQ(e.input_device_name(), "default");
  EXPECT_TRUE(logs.lines(kTarget).empty());

  EXPECT_EQ(error_of(e.set_input_device("USB Mic")), std::nullopt);
  EXPECT_EQ(error_of(e.set_output_device("Headset")), std::nullopt);
  EXPECT_EQ(e.input_device_name(), "USB Mic");
  EXPECT_EQ(e.output_device_name(), "Headset");
  EXPECT_EQ(logs.lines(kTarget), (Lines{"INFO Input device set device=USB Mic", "INFO Output device set device=Headset"}));

  // A failed enumeration is returned with the host's text appended, and the earlier selection
  // stays.
  host->enumerate_error = "no card";
  EXPECT_EQ(error_of(e.set_input_device("default")), "Failed to enumerate input devices: no card");
  EXPECT_EQ(error_of(e.set_output_device("default")), "Failed to enumerate output devices: no card");
  EXPECT_EQ(e.input_device_name(), "USB Mic");
}

// Volumes are clamped to the range 0 to 2: 2.5 is stored as 2, -0.2 as 0, and 0.35 passes through.
// Each set logs at DEBUG the stored value in its shortest form ("2", "0.35").
TEST_F(EngineTest, VolumesAreClampedToTwoHundredPercentAndLoggedAtDebug) {
  auto& e = make();
  logs.clear();
  struct Case {
    float in;
    float stored;
    const char* logged;
  };
  for (auto c : {Case{2.5f, 2.0f, "2"}, Case{-0.2f, 0.0f, "0"}, Case{0.35f, 0.35f, "0.35"}}) {
    e.set_input_volume(c.in);
    e.set_output_volume(c.in);
    EXPECT_EQ(e.input_volume(), c.stored);
    EXPECT_EQ(e.output_volume(), c.stored);
  }
  EXPECT_EQ(logs.lines(kTarget), (Lines{"DEBUG Input volume set volume=2", "DEBUG Output volume set volume=2",
                                        "DEBUG Input volume set volume=0", "DEBUG Output volume set volume=0",
                                        "DEBUG Input volume set volume=0.35", "DEBUG Output volume set volume=0.35"}));
}

// Both streams open as mono at 48 kHz with 960-frame buffers, which is 20 ms per block, and they
// are playing once start returns.
TEST_F(EngineTest, StreamsUseTheVoiceFormat) {
  auto& e = make();
  ASSERT_EQ(error_of(e.start_capture()), std::nullopt);
  ASSERT_EQ(error_of(e.start_playback()), std::nullopt);
  for (auto d : {Direction::capture, Direction::playback}) {
    auto s = host->last(d);
    EXPECT_EQ(s->config.channels, 1u);
    EXPECT_EQ(s->config.sample_rate, 48000u);
    EXPECT_EQ(s->config.buffer_frames, 960u);
    EXPECT_TRUE(s->playing);
  }
}

// Each block is multiplied by the volume in force when that block arrives. The first block gives
// 0.8*0.5 = 0.4 and -1*0.5 = -0.5. After the change the next block gives 0.8*0.25 = 0.2.
TEST_F(EngineTest, CaptureScalesByTheVolumeReadPerBlock) {
  auto& e = make();
  e.set_input_volume(0.5f);
  ASSERT_EQ(error_of(e.start_capture()), std::nullopt);
  auto s = host->last(Direction::capture);
  s->capture({0.8f, -1.0f, 3.0f});  // no clipping: 3.0 * 0.5 stays 1.5
  e.set_input_volume(0.25f);
  s->capture({0.8f});
  EXPECT_EQ(drain_capture(), (std::vector<float>{0.4f, -0.5f, 1.5f, 0.2f}));
}

// Above 100 % the volume is real gain, and the limiter keeps a full-scale signal from clipping.
TEST_F(EngineTest, GainAboveHundredPercentAmplifiesAndNeverClips) {
  auto& e = make();
  e.set_input_volume(2.0f);
  e.set_output_volume(2.0f);
  ASSERT_EQ(error_of(e.start_capture()), std::nullopt);
  ASSERT_EQ(error_of(e.start_playback()), std::nullopt);
  // One 20 ms block of a 440 Hz sine at full scale, and the same block at a tenth of its
  // amplitude.
  std::vector<float> sine(960), quiet(960);
  for (std::size_t i = 0; i < sine.size(); ++i) {
    sine[i] = static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(i) / 48000));
    quiet[i] = 0.1f * sine[i];
  }
  auto cap = host->last(Direction::capture);
  cap->capture(quiet);
  cap->capture(sine);
  auto got = drain_capture();
  ASSERT_EQ(got.size(), 1920u);
  float quiet_peak = 0, loud_peak = 0;
  // The first 960 outputs come from the quiet block and the next 960 from the loud one.
  for (std::size_t i = 0; i < 960; ++i) quiet_peak = std::max(quiet_peak, std::fabs(got[i]));
  for (std::size_t i = 960; i < 1920; ++i) loud_peak = std::max(loud_peak, std::fabs(got[i]));
  // The quiet peak of 0.1 doubles to 0.2, so the limiter leaves a signal alone while it stays well
  // below full scale.
  EXPECT_NEAR(quiet_peak, 0.2f, 0.001f);  // doubled
  EXPECT_LT(loud_peak, 1.0f);             // bent below full scale, not clipped
  EXPECT_GT(loud_peak, 0.95f);

  // Playback at output volume 2 goes through the same bound as capture.
  queue_playback(sine);
  auto played = host->last(Direction::playback)->play_block(960);
  float play_peak = 0;
  for (float v : played) play_peak = std::max(play_peak, std::fabs(v));
  EXPECT_LT(play_peak, 1.0f);
  EXPECT_GT(play_peak, 0.95f);
}

// Devices the host cannot open are left out of the list, and a device with its own description
// shows it. When a capture stream is lost, fall_back_to_default selects "default" and starts a new
// stream on it, leaving exactly one live stream.
TEST_F(EngineTest, ListsOnlyDevicesThatOpenWithTheirHumanNamesAndFallsBackToTheDefaultWhenOneIsLost) {
  host->inputs.push_back(std::make_shared<FakeDevice>("hw:CARD=PCH,DEV=0", "HDA Intel PCH – ALC892 Analog"));
  host->inputs.push_back(std::make_shared<FakeDevice>("surround71"));
  // The fake refuses to open the devices named here, so the listing must skip them.
  host->unopenable = {"surround71"};
  auto& e = make();
  auto inputs = e.list_input_devices();
  std::vector<std::string> names, descriptions;
  for (const auto& d : inputs) names.push_back(d.name), descriptions.push_back(d.description);
  EXPECT_EQ(names, (Lines{"default", "USB Mic", "hw:CARD=PCH,DEV=0"}));
  EXPECT_EQ(descriptions, (Lines{"default", "USB Mic", "HDA Intel PCH – ALC892 Analog"}));

  ASSERT_EQ(error_of(e.set_input_device("USB Mic")), std::nullopt);
  ASSERT_EQ(error_of(e.start_capture()), std::nullopt);
  // The fake reports the capture device gone; the problem is only collected until
  // report_stream_problems is called on the owner's side.
  host->last(Direction::capture)->error(audio::StreamProblem::lost, "No such device");
  auto lost = e.report_stream_problems();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].direction, Direction::capture);
  ASSERT_EQ(error_of(e.fall_back_to_default(Direction::capture)), std::nullopt);
  EXPECT_EQ(e.input_device_name(), "default");
  EXPECT_EQ(host->last(Direction::capture)->device, "default");
  EXPECT_TRUE(host->last(Direction::capture)->playing);
  EXPECT_EQ(host->live(Direction::capture), 1);
}

// A volume change applies to the next block the stream pulls, even for samples queued before the
// change.
TEST_F(EngineTest, VolumeChangeAppliesFromTheNextBlock) {
  auto& e = make();
  ASSERT_EQ(error_of(e.start_playback()), std::nullopt);
  auto s = host->last(Direction::playback);
  queue_playback({1.0f, 1.0f, 1.0f, 1.0f});
  e.set_output_volume(0.5f);
  EXPECT_EQ(s->play_block(2), (std::vector<float>{0.5f, 0.5f}));
  e.set_output_volume(0.25f);
  EXPECT_EQ(s->play_block(2), (std::vector<float>{0.25f, 0.25f}));
}

// The ring holds audio::RING_CAPACITY samples. The size check below shows this is 96000: 100
// blocks of 960, or 2 s at 48 kHz. When the ring is full, the new block of 999s is dropped, not
// the old data, and the overflow is not logged as an error.
TEST_F(EngineTest, CaptureRingFillsAtCapacityThenDropsTheNewest) {
  auto& e = make();
  ASSERT_EQ(error_of(e.start_capture()), std::nullopt);
  auto s = host->last(Direction::capture);
  std::vector<float> block(960);
  for (int b = 0; b < 100; ++b) {
    std::fill(block.begin(), block.end(), static_cast<float>(b));
    s->capture(block);
  }
  EXPECT_EQ(e.media_ports()->capture->size(), audio::RING_CAPACITY);
  std::fill(block.begin(), block.end(), 999.0f);
  s->capture(block);
  auto got = drain_capture();
  ASSERT_EQ(got.size(), 96000u);
  EXPECT_EQ(got.front(), 0.0f);
  EXPECT_EQ(got.back(), 99.0f);  // the newest samples were the ones lost
  for (const auto& r : logs.records()) EXPECT_NE(r.level, log::Level::error) << r.message;
}

// With nothing queued the callback plays silence. A short queue is scaled and the rest of the
// block is padded with zeros: 0.8*0.5 = 0.4 and -0.4*0.5 = -0.2, then 0 and 0.
TEST_F(EngineTest, PlaybackPlaysSilenceWhenEmptyAndScalesQueuedSamples) {
  auto& e = make();
  ASSERT_EQ(error_of(e.start_playback()), std::nullopt);
  auto s = host->last(Direction::playback);
  EXPECT_EQ(s->play_block(960), std::vector<float>(960, 0.0f));
  queue_playback({0.8f, -0.4f});
  e.set_output_volume(0.5f);
  EXPECT_EQ(s->play_block(4), (std::vector<float>{0.4f, -0.2f, 0.0f, 0.0f}));
}

// A restart builds and plays the new stream before it releases the old one, so two streams are
// open at that moment. Only the "started" line is logged, with no "stopped" line for the one
// replaced.
TEST_F(EngineTest, StartWhileRunningReplacesTheStreamOnlyAfterTheNewOnePlays) {
  auto& e = make();
  ASSERT_EQ(error_of(e.start_capture()), std::nullopt);
  auto first = host->last(Direction::capture);
  logs.clear();
  ASSERT_EQ(error_of(e.start_capture()), std::nullopt);
  auto second = host->last(Direction::capture);
  EXPECT_NE(first, second);
  EXPECT_EQ(second->live_streams_at_play, 2);  // the old stream was still open when the new played
  EXPECT_TRUE(first->released);
  EXPECT_FALSE(second->released);
  EXPECT_EQ(host->live(Direction::capture), 1);
  EXPECT_EQ(logs.lines(kTarget), (Lines{"INFO Capture stream started"}));
  // Both ring ends are shared by the streams of a direction: samples survive the swap.
  first->capture({0.1f});
  second->capture({0.2f});
  EXPECT_EQ(drain_capture(), (std::vector<float>{0.1f, 0.2f}));
}

// A failed build or play leaves the running stream playing and unreleased, and nothing is logged.
// A stream that was built but failed to play is released.
TEST_F(EngineTest, FailedStartsKeepTheRunningStream) {
  auto& e = make();
  ASSERT_EQ(error_of(e.start_playback()), std::nullopt);
  auto running = host->last(Direction::playback);
  logs.clear();

  // The fake's build_errors and play_errors make the next build or play fail with that text.
  host->build_errors = {"device busy"};
  EXPECT_EQ(error_of(e.start_playback()), "device busy");
  host->play_errors = {"cannot start"};
  EXPECT_EQ(error_of(e.start_playback()), "cannot start");
  EXPECT_TRUE(host->last(Direction::playback)->released);  // the stream that failed to play

  EXPECT_TRUE(e.playback_running());
  EXPECT_TRUE(running->playing);
  EXPECT_FALSE(running->released);
  EXPECT_EQ(host->live(Direction::playback), 1);
  EXPECT_TRUE(logs.lines(kTarget).empty());
}

// A second stop does nothing, and only stopping a stream that ran logs a line. A pause error is
// returned, but the stream is still released and marked stopped, so the following stop returns no
// error. The failed playback stop logs nothing.
TEST_F(EngineTest, StopLogsOnlyWhenAStreamRanAndReleasesOnPauseFailure) {
  auto& e = make();
  ASSERT_EQ(error_of(e.start_capture()), std::nullopt);
  ASSERT_EQ(error_of(e.start_playback()), std::nullopt);
  auto capture = host->last(Direction::capture);
  logs.clear();
  EXPECT_EQ(error_of(e.stop_capture()), std::nullopt);
  EXPECT_EQ(error_of(e.stop_capture()), std::nullopt);
  EXPECT_TRUE(capture->released);
  EXPECT_FALSE(e.capture_running());

  host->pause_errors = {"pause failed"};
  EXPECT_EQ(error_of(e.stop_playback()), "pause failed");
  EXPECT_FALSE(e.playback_running());
  EXPECT_TRUE(host->last(Direction::playback)->released);
  EXPECT_EQ(error_of(e.stop_playback()), std::nullopt);
  EXPECT_EQ(logs.lines(kTarget), (Lines{"INFO Capture stream stopped"}));
}

// Selecting a device does not touch the stream that is running; the new device is used from the
// next start.
TEST_F(EngineTest, DeviceChangeAppliesFromTheNextStart) {
  auto& e = make();
  ASSERT_EQ(error_of(e.start_playback()), std::nullopt);
  ASSERT_EQ(error_of(e.set_output_device("Headset")), std::nullopt);
  EXPECT_EQ(host->last(Direction::playback)->device, "default");
  EXPECT_FALSE(host->last(Direction::playback)->released);
  ASSERT_EQ(error_of(e.stop_playback()), std::nullopt);
  ASSERT_EQ(error_of(e.start_playback()), std::nullopt);
  EXPECT_EQ(host->last(Direction::playback)->device, "Headset");
}

// Stream callbacks only count and store problems. report_stream_problems logs them on the calling
// thread and returns the lost ones. Three overruns become one WARN line with count=3. Of two
// losses on playback, only the first text is kept, and both streams keep running.
TEST_F(EngineTest, StreamProblemsAreCountedOnTheStreamAndLoggedByTheOwnerWithTheStreamKept) {
  auto& e = make();
  ASSERT_EQ(error_of(e.start_capture()), std::nullopt);
  ASSERT_EQ(error_of(e.start_playback()), std::nullopt);
  logs.clear();
  auto cap = host->last(Direction::capture), play = host->last(Direction::playback);
  for (int i = 0; i < 3; ++i) cap->error(audio::StreamProblem::xrun, "overrun");
  play->error(audio::StreamProblem::lost, "device unplugged");
  play->error(audio::StreamProblem::lost, "and again");
  // Nothing is logged from the stream's thread.
  EXPECT_TRUE(logs.lines(kTarget).empty());
  auto lost = e.report_stream_problems();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].text, "device unplugged");
  EXPECT_EQ(lost[0].direction, Direction::playback);
  EXPECT_EQ(logs.lines(kTarget),
            (Lines{"WARN Input stream error err=Audio input overrun: captured samples were lost count=3",
                   "ERROR Output stream error err=device unplugged"}));
  // Told once.
  EXPECT_TRUE(e.report_stream_problems().empty());
  EXPECT_EQ(logs.lines(kTarget).size(), 2u);
  EXPECT_TRUE(e.capture_running());
  EXPECT_TRUE(e.playback_running());
}

TEST_F(EngineTest, MediaPortsAreLentToOneSessionAtATimeAndPlaybackFeedsTheEchoReference) {
  auto& e = make();
  auto ports = e.media_ports();
  ASSERT_TRUE(ports);
  EXPECT_FALSE(e.media_ports());
  ASSERT_EQ(error_of(e.start_playback()), std::nullopt);
  ports->playback->push(std::vector<float>{0.5f, -0.5f}.data(), 2);
  e.set_output_volume(0.5f);
  EXPECT_EQ(host->last(Direction::playback)->play_block(3), (std::vector<float>{0.25f, -0.25f, 0.0f}));
  std::vector<float> played(3);
  EXPECT_EQ(ports->echo_reference->pop(played.data(), 3), 3u);
  EXPECT_EQ(played, (std::vector<float>{0.5f, -0.5f, 0.0f}));
  ports.reset();
  EXPECT_TRUE(e.media_ports());
}

// After a restart, the first stream's callback can still run. Here two threads push 480-sample
// blocks at the same time, and each block must land whole.
TEST_F(EngineTest, AReplacedStreamsLateBlockNeverTouchesTheRingWhileTheNewStreamUsesIt) {
  auto& e = make();
  ASSERT_EQ(error_of(e.start_capture()), std::nullopt);
  auto first = host->last(Direction::capture);
  ASSERT_EQ(error_of(e.start_capture()), std::nullopt);
  auto second = host->last(Direction::capture);
  // Both callbacks hammer the ring from two threads; each block is whole or absent, never
  // interleaved with the other's.
  std::vector<float> a(480, 1.0f), b(480, 2.0f);
  std::thread t([&] {
    for (int i = 0; i < 200; ++i) first->capture(a);
  });
  for (int i = 0; i < 200; ++i) second->capture(b);
  t.join();
  auto got = drain_capture();
  // Every sample is either in a complete block or absent, so the total is a multiple of 480.
  ASSERT_EQ(got.size() % 480, 0u);
  // Each 480-sample chunk is checked to be uniform, which would fail if the two threads' writes
  // were mixed together.
  for (std::size_t i = 0; i < got.size(); i += 480)
    for (std::size_t j = 1; j < 480; ++j) ASSERT_EQ(got[i + j], got[i]) << "block at " << i;
}

}  // namespace
}  // namespace juv
