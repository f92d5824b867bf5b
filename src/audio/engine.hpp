#pragma once
// The host's audio engine: device selection and listing, input and output gains, and one
// capture and one playback stream in the voice format. The capture stream scales every
// captured sample by the input volume into the capture ring; the playback stream plays the
// playback ring (silence when empty) scaled by the output volume, and copies what it played
// into the echo reference ring.
//
// Operations are not synchronised: the owner calls them on one thread. The stream callbacks
// never lock, allocate or log: volumes are atomics, each ring end is used by one thread at a
// time (a callback takes its end with a try-only flag, so a replaced stream's last block and
// its successor's first never touch the end together), and stream problems are counted in
// atomics that the owner reads and logs from its own thread (report_stream_problems).
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/layer.hpp"
#include "audio/ports.hpp"
#include "audio/ring.hpp"

namespace juv::audio {

inline constexpr unsigned CHANNELS = 1;
inline constexpr unsigned SAMPLE_RATE = 48000;
inline constexpr std::size_t BUFFER_FRAMES = 960;
// The periods of the low-latency mode: 10 ms frames are captured whole, and played in 5 ms
// blocks, so a frame that arrives waits at most half a frame for the speaker to take it.
inline constexpr std::size_t LOW_LATENCY_BUFFER_FRAMES = 480;
inline constexpr std::size_t LOW_LATENCY_PLAYBACK_FRAMES = 240;
// Volumes run from 0 to 2.0: above 1.0 is real gain, through the soft limiter so it never clips.
inline constexpr float MAX_VOLUME = 2.0f;

inline constexpr const char* ENGINE_LOG_TARGET = "juv_desktop_lib::audio::engine";

struct AudioDeviceInfo {
  std::string name;
  bool is_default = false;
  std::string description;  // the human name; the device name when the layer has none
  bool operator==(const AudioDeviceInfo&) const = default;
};

// Problems a stream reported, counted on its worker thread and read on the owner's.
struct StreamProblems {
  std::atomic<std::uint64_t> xruns{0};
  std::atomic<std::uint64_t> suspends{0};
  // The text of a lost device: written once by the worker (state 1 -> 2), read by the owner.
  std::atomic<int> lost_state{0};
  std::array<char, 256> lost_text{};

  void record(StreamProblem problem, const std::string& text);
};

// What one direction's callbacks share with the engine.
struct CaptureSide {
  explicit CaptureSide(RingProducer r) : ring(std::move(r)) {}
  std::atomic<float> volume{1.0f};
  std::atomic_flag busy = ATOMIC_FLAG_INIT;
  RingProducer ring;  // the capture ring's writing end
  int wake_fd = -1;   // signalled after every block (may be -1)
  StreamProblems problems;
};

struct PlaybackSide {
  PlaybackSide(RingConsumer r, RingProducer p) : ring(std::move(r)), played(std::move(p)) {}
  std::atomic<float> volume{1.0f};
  std::atomic_flag busy = ATOMIC_FLAG_INIT;
  RingConsumer ring;    // the playback ring's reading end
  RingProducer played;  // the echo reference ring's writing end (what was played, unscaled)
  int wake_fd = -1;     // its own: the media thread listens to it only when it lost the beat
  // When the last block was taken (steady clock, nanoseconds), and its length in samples.
  std::shared_ptr<std::atomic<std::int64_t>> clock = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<std::atomic<std::uint32_t>> block = std::make_shared<std::atomic<std::uint32_t>>(0);
  StreamProblems problems;
};

// The capture callback: scales one block by the volume (read once; above 1.0 through the
// soft limiter) into the ring. Never
// allocates, logs or waits; a block that finds the ring end taken is dropped.
void capture_block(CaptureSide& side, const float* samples, std::size_t count);
// The playback callback: fills one block from the ring (0.0 when empty) scaled by the volume.
void playback_block(PlaybackSide& side, float* samples, std::size_t count);

class AudioEngine {
 public:
  // On the system's default host (ALSA).
  AudioEngine();
  explicit AudioEngine(std::shared_ptr<Host> host);
  ~AudioEngine();
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // Devices that can open in the voice format now (the selected and the default device are
  // always listed), with their human names.
  std::vector<AudioDeviceInfo> list_input_devices();
  std::vector<AudioDeviceInfo> list_output_devices();

  // Failures carry the error text; the selection is unchanged then.
  Result<void> set_input_device(const std::string& name);
  Result<void> set_output_device(const std::string& name);

  // Clamped to 0.0..MAX_VOLUME; a running stream uses the new value from its next block.
  void set_input_volume(float volume);
  void set_output_volume(float volume);

  // The periods of the streams started from now on: BUFFER_FRAMES for both, or
  // LOW_LATENCY_BUFFER_FRAMES for capture and LOW_LATENCY_PLAYBACK_FRAMES for playback.
  void set_low_latency(bool on) {
    period_ = on ? LOW_LATENCY_BUFFER_FRAMES : BUFFER_FRAMES;
    playback_period_ = on ? LOW_LATENCY_PLAYBACK_FRAMES : BUFFER_FRAMES;
  }
  std::size_t period() const { return period_; }
  std::size_t playback_period() const { return playback_period_; }

  Result<void> start_capture();
  Result<void> stop_capture();
  Result<void> start_playback();
  Result<void> stop_playback();

  // Lends the media ends of the rings to one voice media session; nullopt while another
  // session holds them.
  std::optional<MediaPorts> media_ports();

  // Logs what the streams reported since the last call (xruns as counts, a lost device with
  // its text) and returns the devices lost since then. Called on the owner's thread.
  struct LostDevice {
    Direction direction;
    std::string text;
  };
  std::vector<LostDevice> report_stream_problems();

  // After a lost device: selects the system's default device of that direction and, when a
  // stream of that direction was running, restarts it there.
  Result<void> fall_back_to_default(Direction direction);

  // Read access for the host's own tests and tools.
  float input_volume() const;
  float output_volume() const;
  std::optional<std::string> input_device_name() const;
  std::optional<std::string> output_device_name() const;
  bool capture_running() const { return input_stream_ != nullptr; }
  bool playback_running() const { return output_stream_ != nullptr; }

 private:
  std::vector<AudioDeviceInfo> list_devices(Direction direction, const DevicePtr& default_device,
                                            const DevicePtr& selected);
  Result<void> select_device(Direction direction, const std::string& name, DevicePtr& slot);
  static std::string default_name(const DevicePtr& device);

  std::shared_ptr<Host> audio_host_;
  DevicePtr input_device_;
  DevicePtr output_device_;
  std::size_t period_ = BUFFER_FRAMES;
  std::size_t playback_period_ = BUFFER_FRAMES;
  std::shared_ptr<CaptureSide> capture_;
  std::shared_ptr<PlaybackSide> playback_;
  // The media ends: the capture ring's reading end, the playback ring's writing end and the
  // echo reference's reading end.
  std::shared_ptr<RingConsumer> capture_consumer_;
  std::shared_ptr<RingProducer> playback_producer_;
  std::shared_ptr<RingConsumer> played_consumer_;
  int wake_fd_ = -1;           // capture blocks
  int playback_wake_fd_ = -1;  // playback blocks
  std::shared_ptr<std::atomic<bool>> ports_lent_;
  std::uint64_t reported_xruns_[2] = {0, 0};
  std::uint64_t reported_suspends_[2] = {0, 0};
  bool reported_lost_[2] = {false, false};
  StreamPtr input_stream_;
  StreamPtr output_stream_;
};

}  // namespace juv::audio
