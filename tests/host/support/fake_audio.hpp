#pragma once
// An audio layer for tests: devices and failures are set up by the test, and the test
// drives the streams' data and error callbacks itself (on its own thread).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/layer.hpp"

namespace juv::test {

class FakeDevice : public audio::Device {
 public:
  explicit FakeDevice(std::optional<std::string> name, std::optional<std::string> description = std::nullopt)
      : name_(std::move(name)), description_(std::move(description)) {}
  std::optional<std::string> name() const override { return name_; }
  std::optional<std::string> description() const override { return description_; }

 private:
  std::optional<std::string> name_;
  std::optional<std::string> description_;
};

// What the test sees of a stream; stays valid after the engine releases the stream.
struct FakeStreamState {
  audio::Direction direction;
  std::string device;
  audio::StreamConfig config;
  audio::InputCallback input;
  audio::OutputCallback output;
  audio::ErrorCallback error_callback;
  bool playing = false;
  bool released = false;
  int live_streams_at_play = 0;  // live streams of the host when play() was called

  void capture(const std::vector<float>& block) const { input(block.data(), block.size()); }
  void error(audio::StreamProblem problem, const std::string& text) const { error_callback(problem, text); }
  std::vector<float> play_block(std::size_t n, float fill = 7.0f) const {
    std::vector<float> out(n, fill);
    output(out.data(), out.size());
    return out;
  }
};

class FakeHost : public audio::Host {
 public:
  std::shared_ptr<audio::Device> default_input = std::make_shared<FakeDevice>("default");
  std::shared_ptr<audio::Device> default_output = std::make_shared<FakeDevice>("default");
  std::vector<std::shared_ptr<audio::Device>> inputs{default_input};
  std::vector<std::shared_ptr<audio::Device>> outputs{default_output};
  std::optional<std::string> enumerate_error;
  // Devices by name that cannot open in the voice format.
  std::vector<std::string> unopenable;
  // Failures of the next builds / plays / pauses (consumed in order; empty means success).
  std::vector<std::string> build_errors;
  std::vector<std::string> play_errors;
  std::vector<std::string> pause_errors;

  std::vector<std::shared_ptr<FakeStreamState>> streams;  // every stream ever built

  int live(audio::Direction d) const;
  std::shared_ptr<FakeStreamState> last(audio::Direction d) const;

  audio::DevicePtr default_input_device() override { return default_input; }
  audio::DevicePtr default_output_device() override { return default_output; }
  Result<std::vector<audio::DevicePtr>> devices(audio::Direction d) override;
  bool can_open(const audio::Device& device, audio::Direction, const audio::StreamConfig&) override;
  Result<audio::StreamPtr> build_input_stream(const audio::Device&, const audio::StreamConfig&,
                                                     audio::InputCallback, audio::ErrorCallback) override;
  Result<audio::StreamPtr> build_output_stream(const audio::Device&, const audio::StreamConfig&,
                                                      audio::OutputCallback, audio::ErrorCallback) override;

 private:
  Result<audio::StreamPtr> build(std::shared_ptr<FakeStreamState> state);
};

}  // namespace juv::test
