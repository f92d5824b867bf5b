#include "audio/engine.hpp"

#include <algorithm>

#include "common/log/log.hpp"

namespace juv::audio {
namespace {

constexpr StreamConfig kVoiceFormat{CHANNELS, SAMPLE_RATE, BUFFER_FRAMES};

const char* side(Direction d) { return d == Direction::capture ? "input" : "output"; }

}  // namespace

void capture_block(Shared<float>& volume, Shared<RingProducer>& ring, const float* samples, std::size_t count) {
  float gain;
  {
    std::lock_guard lock(volume.lock);
    gain = volume.value;
  }
  std::lock_guard lock(ring.lock);
  for (std::size_t i = 0; i < count; ++i) ring.value.push(samples[i] * gain);  // full: dropped
}

void playback_block(Shared<float>& volume, Shared<RingConsumer>& ring, float* samples, std::size_t count) {
  float gain;
  {
    std::lock_guard lock(volume.lock);
    gain = volume.value;
  }
  std::lock_guard lock(ring.lock);
  for (std::size_t i = 0; i < count; ++i) {
    float s = 0.0f;
    ring.value.pop(s);
    samples[i] = s * gain;
  }
}

AudioEngine::AudioEngine() : AudioEngine(alsa_host()) {}

AudioEngine::AudioEngine(std::shared_ptr<Host> host) : audio_host_(std::move(host)) {
  auto [cap_prod, cap_cons] = make_ring(RING_CAPACITY);
  auto [play_prod, play_cons] = make_ring(RING_CAPACITY);
  input_device_ = audio_host_->default_input_device();
  output_device_ = audio_host_->default_output_device();
  if (input_device_)
    log::info(ENGINE_LOG_TARGET, "Default input device", {{"device", input_device_->name().value_or("")}});
  if (output_device_)
    log::info(ENGINE_LOG_TARGET, "Default output device", {{"device", output_device_->name().value_or("")}});
  capture_producer_ = std::make_shared<Shared<RingProducer>>(std::move(cap_prod));
  capture_consumer_ = std::make_shared<Shared<RingConsumer>>(std::move(cap_cons));
  playback_producer_ = std::make_shared<Shared<RingProducer>>(std::move(play_prod));
  playback_consumer_ = std::make_shared<Shared<RingConsumer>>(std::move(play_cons));
  input_volume_ = std::make_shared<Shared<float>>(1.0f);
  output_volume_ = std::make_shared<Shared<float>>(1.0f);
}

AudioEngine::~AudioEngine() {
  input_stream_.reset();
  output_stream_.reset();
}

std::string AudioEngine::default_name(const DevicePtr& device) {
  if (!device) return {};
  return device->name().value_or("");
}

std::vector<AudioDeviceInfo> AudioEngine::list_devices(Direction direction, const DevicePtr& default_device) {
  std::string def = default_name(default_device);
  std::vector<AudioDeviceInfo> out;
  auto devices = audio_host_->devices(direction);
  if (!devices) return out;
  for (const auto& d : devices.value()) {
    auto name = d->name();
    if (!name) continue;
    bool is_default = *name == def;
    out.push_back({std::move(*name), is_default});
  }
  return out;
}

std::vector<AudioDeviceInfo> AudioEngine::list_input_devices() {
  return list_devices(Direction::capture, audio_host_->default_input_device());
}

std::vector<AudioDeviceInfo> AudioEngine::list_output_devices() {
  return list_devices(Direction::playback, audio_host_->default_output_device());
}

Result<void> AudioEngine::select_device(Direction direction, const std::string& name, DevicePtr& slot) {
  auto devices = audio_host_->devices(direction);
  bool input = direction == Direction::capture;
  if (!devices)
    return fail(std::string("Failed to enumerate ") + side(direction) + " devices: " + devices.error());
  auto found = std::find_if(devices.value().begin(), devices.value().end(), [&](const DevicePtr& d) {
    auto n = d->name();
    return n && *n == name;
  });
  if (found == devices.value().end())
    return fail(std::string(input ? "Input" : "Output") + " device '" + name + "' not found");
  log::info(ENGINE_LOG_TARGET, input ? "Input device set" : "Output device set", {{"device", name}});
  slot = *found;
  return {};
}

Result<void> AudioEngine::set_input_device(const std::string& name) {
  return select_device(Direction::capture, name, input_device_);
}

Result<void> AudioEngine::set_output_device(const std::string& name) {
  return select_device(Direction::playback, name, output_device_);
}

void AudioEngine::set_input_volume(float volume) {
  float v = std::clamp(volume, 0.0f, 1.0f);
  {
    std::lock_guard lock(input_volume_->lock);
    input_volume_->value = v;
  }
  log::debug(ENGINE_LOG_TARGET, "Input volume set", {{"volume", v}});
}

void AudioEngine::set_output_volume(float volume) {
  float v = std::clamp(volume, 0.0f, 1.0f);
  {
    std::lock_guard lock(output_volume_->lock);
    output_volume_->value = v;
  }
  log::debug(ENGINE_LOG_TARGET, "Output volume set", {{"volume", v}});
}

Result<void> AudioEngine::start_capture() {
  if (!input_device_) return fail("No input device selected");
  auto built = audio_host_->build_input_stream(
      *input_device_, kVoiceFormat,
      [volume = input_volume_, ring = capture_producer_](const float* s, std::size_t n) {
        capture_block(*volume, *ring, s, n);
      },
      [](const std::string& err) { log::error(ENGINE_LOG_TARGET, "Input stream error", {{"err", err}}); });
  if (!built) return built.failure();
  StreamPtr stream = std::move(built.value());
  JUV_TRY(stream->play());  // the new stream is released; a running one stays
  log::info(ENGINE_LOG_TARGET, "Capture stream started");
  std::swap(input_stream_, stream);  // the previous stream, if any, is released here
  return {};
}

Result<void> AudioEngine::start_playback() {
  if (!output_device_) return fail("No output device selected");
  auto built = audio_host_->build_output_stream(
      *output_device_, kVoiceFormat,
      [volume = output_volume_, ring = playback_consumer_](float* s, std::size_t n) {
        playback_block(*volume, *ring, s, n);
      },
      [](const std::string& err) { log::error(ENGINE_LOG_TARGET, "Output stream error", {{"err", err}}); });
  if (!built) return built.failure();
  StreamPtr stream = std::move(built.value());
  JUV_TRY(stream->play());
  log::info(ENGINE_LOG_TARGET, "Playback stream started");
  std::swap(output_stream_, stream);
  return {};
}

Result<void> AudioEngine::stop_capture() {
  StreamPtr stream = std::move(input_stream_);
  if (!stream) return {};
  JUV_TRY(stream->pause());  // released on return
  log::info(ENGINE_LOG_TARGET, "Capture stream stopped");
  return {};
}

Result<void> AudioEngine::stop_playback() {
  StreamPtr stream = std::move(output_stream_);
  if (!stream) return {};
  JUV_TRY(stream->pause());
  log::info(ENGINE_LOG_TARGET, "Playback stream stopped");
  return {};
}

float AudioEngine::input_volume() const {
  std::lock_guard lock(input_volume_->lock);
  return input_volume_->value;
}

float AudioEngine::output_volume() const {
  std::lock_guard lock(output_volume_->lock);
  return output_volume_->value;
}

std::optional<std::string> AudioEngine::input_device_name() const {
  return input_device_ ? input_device_->name() : std::nullopt;
}

std::optional<std::string> AudioEngine::output_device_name() const {
  return output_device_ ? output_device_->name() : std::nullopt;
}

}  // namespace juv::audio
