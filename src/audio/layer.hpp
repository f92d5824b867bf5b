#pragma once
// The audio I/O layer the engine runs on: a host with default devices and device
// enumeration, and streams built on a device in a fixed format whose data and error
// callbacks run on a worker thread owned by the stream. alsa_host() is the real layer;
// tests substitute their own Host.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace juv::audio {

enum class Direction { capture, playback };

struct StreamConfig {
  unsigned channels = 1;
  unsigned sample_rate = 48000;
  std::size_t buffer_frames = 960;
};

class Device {
 public:
  virtual ~Device() = default;
  // The device's name as the layer reports it; nullopt when it cannot be read.
  virtual std::optional<std::string> name() const = 0;
  // What a person calls it (on ALSA the device's description hint); nullopt when the layer
  // knows no better name than name().
  virtual std::optional<std::string> description() const { return std::nullopt; }
};
using DevicePtr = std::shared_ptr<Device>;

// A built stream. It does nothing until play(); destroying it stops the worker thread
// (no callback runs after the destructor returns) and closes the device.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Result<void> play() = 0;
  virtual Result<void> pause() = 0;
};
using StreamPtr = std::unique_ptr<Stream>;

// Called on the stream's worker thread with one block of samples.
using InputCallback = std::function<void(const float* samples, std::size_t count)>;
using OutputCallback = std::function<void(float* samples, std::size_t count)>;
// What went wrong with a running stream. Over- and underruns are recovered by the layer and
// the stream goes on; a lost device ends the stream's transfers until it is released.
enum class StreamProblem { xrun, suspended, lost };
// Called on the stream's worker thread; `text` says what happened in words.
using ErrorCallback = std::function<void(StreamProblem problem, const std::string& text)>;

class Host {
 public:
  virtual ~Host() = default;
  virtual DevicePtr default_input_device() = 0;
  virtual DevicePtr default_output_device() = 0;
  // Every device able to capture (or to play), in the layer's order.
  virtual Result<std::vector<DevicePtr>> devices(Direction direction) = 0;
  // Whether a stream in this format can be opened on the device right now (the device is
  // opened and closed again). Layers that cannot tell say yes.
  virtual bool can_open(const Device&, Direction, const StreamConfig&) { return true; }
  virtual Result<StreamPtr> build_input_stream(const Device& device, const StreamConfig& config,
                                               InputCallback data, ErrorCallback error) = 0;
  virtual Result<StreamPtr> build_output_stream(const Device& device, const StreamConfig& config,
                                                OutputCallback data, ErrorCallback error) = 0;
};

// The system's default host: ALSA, whose default device in both directions is "default".
std::shared_ptr<Host> alsa_host();

}  // namespace juv::audio
