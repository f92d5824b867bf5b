#pragma once
// The host's audio engine: device selection and listing, input and output gains, and one
// capture and one playback stream in the voice format. The capture stream scales every
// captured sample by the input volume into the capture ring; the playback stream plays the
// playback ring (silence when empty) scaled by the output volume.
//
// Operations are not synchronised: the owner calls them under its own lock. Stream workers
// share only a volume cell and a ring end with the engine, each behind its own lock.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/layer.hpp"
#include "audio/ring.hpp"

namespace juv::audio {

inline constexpr unsigned CHANNELS = 1;
inline constexpr unsigned SAMPLE_RATE = 48000;
inline constexpr std::size_t BUFFER_FRAMES = 960;

inline constexpr const char* ENGINE_LOG_TARGET = "juv_desktop_lib::audio::engine";

struct AudioDeviceInfo {
  std::string name;
  bool is_default = false;
  bool operator==(const AudioDeviceInfo&) const = default;
};

// The capture callback: scales one block by the volume (read once) into the ring. Never
// allocates or logs; waits only on the two short locks.
void capture_block(Shared<float>& volume, Shared<RingProducer>& ring, const float* samples, std::size_t count);
// The playback callback: fills one block from the ring (0.0 when empty) scaled by the volume.
void playback_block(Shared<float>& volume, Shared<RingConsumer>& ring, float* samples, std::size_t count);

class AudioEngine {
 public:
  // On the system's default host (ALSA).
  AudioEngine();
  explicit AudioEngine(std::shared_ptr<Host> host);
  ~AudioEngine();
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  std::vector<AudioDeviceInfo> list_input_devices();
  std::vector<AudioDeviceInfo> list_output_devices();

  // Failures carry the error text; the selection is unchanged then.
  Result<void> set_input_device(const std::string& name);
  Result<void> set_output_device(const std::string& name);

  // Clamped to 0.0..1.0; a running stream uses the new value from its next block.
  void set_input_volume(float volume);
  void set_output_volume(float volume);

  Result<void> start_capture();
  Result<void> stop_capture();
  Result<void> start_playback();
  Result<void> stop_playback();

  // Read access for the host's own tests and tools.
  float input_volume() const;
  float output_volume() const;
  std::optional<std::string> input_device_name() const;
  std::optional<std::string> output_device_name() const;
  bool capture_running() const { return input_stream_ != nullptr; }
  bool playback_running() const { return output_stream_ != nullptr; }
  const SharedPtr<RingConsumer>& capture_consumer() const { return capture_consumer_; }
  const SharedPtr<RingProducer>& playback_producer() const { return playback_producer_; }

 private:
  std::vector<AudioDeviceInfo> list_devices(Direction direction, const DevicePtr& default_device);
  Result<void> select_device(Direction direction, const std::string& name, DevicePtr& slot);
  static std::string default_name(const DevicePtr& device);

  std::shared_ptr<Host> audio_host_;
  DevicePtr input_device_;
  DevicePtr output_device_;
  SharedPtr<RingProducer> capture_producer_;
  SharedPtr<RingConsumer> capture_consumer_;
  SharedPtr<RingProducer> playback_producer_;
  SharedPtr<RingConsumer> playback_consumer_;
  SharedPtr<float> input_volume_;
  SharedPtr<float> output_volume_;
  StreamPtr input_stream_;
  StreamPtr output_stream_;
};

}  // namespace juv::audio
