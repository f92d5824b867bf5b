/*
 * Ties the capture and playback streams of an audio host to rings that the media side reads and
 * fills. The stream callbacks call capture_block and playback_block on the host's worker threads.
 * Capture scales device samples by the input volume and pushes them into a ring. Playback pops
 * samples, copies them into the echo reference ring before applying the output gain, and both
 * paths then signal an eventfd. The callbacks count stream problems in atomics, and
 * report_stream_problems turns those counts into log lines and lost-device reports on the caller's
 * thread; media_ports lends the other ring ends to one holder at a time.
 */
#include "audio/engine.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "audio/limiter.hpp"
#include "common/log/log.hpp"

namespace juv::audio {
namespace {

const char* side(Direction d) { return d == Direction::capture ? "input" : "output"; }

}  // namespace

// Called from the stream's worker. Xrun and suspend totals only grow, and relaxed order is enough
// because only their totals are read. For a loss, lost_state goes from 0 to 1 when the first loss
// claims the slot, and to 2 once the text is complete. Any later loss finds 1 or 2 and is dropped
// until start_capture or start_playback resets the state.
void StreamProblems::record(StreamProblem problem, const std::string& text) {
  switch (problem) {
    case StreamProblem::xrun: xruns.fetch_add(1, std::memory_order_relaxed); break;
    case StreamProblem::suspended: suspends.fetch_add(1, std::memory_order_relaxed); break;
    case StreamProblem::lost: {
      int expected = 0;
      if (!lost_state.compare_exchange_strong(expected, 1)) return;  // the first loss is the one told
      // The text is cut to fit with room for the terminator. For example, with a 128-byte buffer a
      // 300-character message keeps 127 characters plus the NUL.
      std::size_t n = std::min(text.size(), lost_text.size() - 1);
      std::memcpy(lost_text.data(), text.data(), n);
      lost_text[n] = '\0';
      // The release store pairs with the acquire load in report_stream_problems, so a reader that
      // sees 2 also sees the whole text.
      lost_state.store(2, std::memory_order_release);
      break;
    }
  }
}

namespace {

// A descriptor of -1 means eventfd failed in the constructor, and the wake is then skipped.
void wake(int fd) {
  if (fd >= 0) eventfd_write(fd, 1);  // non-blocking; a full counter just stays full
}

}  // namespace

// The side is held for the whole block. If a replaced stream's callback still holds it, this
// entire block is dropped rather than mixed into the ring. Samples go through a 256-float stack
// buffer so the callback allocates nothing; 600 samples, for example, are handled as 256, 256 and
// 88.
void capture_block(CaptureSide& side, const float* samples, std::size_t count) {
  const float gain = side.volume.load(std::memory_order_relaxed);
  if (side.busy.test_and_set(std::memory_order_acquire)) return;  // a replaced stream still holds it
  float scaled[256];
  for (std::size_t done = 0; done < count;) {
    std::size_t n = std::min(count - done, std::size(scaled));
    for (std::size_t i = 0; i < n; ++i) scaled[i] = samples[done + i] * gain;
    if (gain > 1.0f) soft_limit(scaled, n);  // real gain above 100 %, never a clipped sample
    side.ring.push(scaled, n);  // what does not fit is dropped
    done += n;
  }
  side.busy.clear(std::memory_order_release);
  // The wake comes after the flag is cleared and once per block, even if the ring dropped some or
  // all of the samples.
  wake(side.wake_fd);
}

// The block size and timestamp are stored before the busy check, so they are updated even when the
// block is silenced. The release on the clock lets a reader that sees the new time also see the
// block size. A short ring is padded with zeros: 480 requested and 300 popped leaves 180 zeros.
void playback_block(PlaybackSide& side, float* samples, std::size_t count) {
  side.block->store(static_cast<std::uint32_t>(count), std::memory_order_relaxed);
  side.clock->store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch()).count(),
                    std::memory_order_release);
  const float gain = side.volume.load(std::memory_order_relaxed);
  if (side.busy.test_and_set(std::memory_order_acquire)) {
    std::fill(samples, samples + count, 0.0f);
    return;
  }
  std::size_t got = side.ring.pop(samples, count);
  std::fill(samples + got, samples + count, 0.0f);
  // The echo canceller wants what reached the speaker before the output gain is applied to
  // it as well: the gain is part of the echo path it learns.
  side.played.push(samples, count);
  for (std::size_t i = 0; i < count; ++i) samples[i] *= gain;
  if (gain > 1.0f) soft_limit(samples, count);
  side.busy.clear(std::memory_order_release);
  wake(side.wake_fd);
}

// Runs on the process-wide ALSA host.
AudioEngine::AudioEngine() : AudioEngine(alsa_host()) {}

// Each ring is split into a producer end and a consumer end. The callbacks' sides keep the capture
// producer, the playback consumer and the echo producer. The engine keeps the opposite ends to
// lend out through media_ports. The default devices are chosen here, before any stream exists.
AudioEngine::AudioEngine(std::shared_ptr<Host> host) : audio_host_(std::move(host)) {
  auto [cap_prod, cap_cons] = make_ring(RING_CAPACITY);
  auto [play_prod, play_cons] = make_ring(RING_CAPACITY);
  // The echo reference needs only the last few frames; a second is plenty.
  auto [ref_prod, ref_cons] = make_ring(SAMPLE_RATE);
  input_device_ = audio_host_->default_input_device();
  output_device_ = audio_host_->default_output_device();
  if (input_device_)
    log::info(ENGINE_LOG_TARGET, "Default input device", {{"device", input_device_->name().value_or("")}});
  if (output_device_)
    log::info(ENGINE_LOG_TARGET, "Default output device", {{"device", output_device_->name().value_or("")}});
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  playback_wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  capture_ = std::make_shared<CaptureSide>(std::move(cap_prod));
  capture_->wake_fd = wake_fd_;
  playback_ = std::make_shared<PlaybackSide>(std::move(play_cons), std::move(ref_prod));
  playback_->wake_fd = playback_wake_fd_;
  capture_consumer_ = std::make_shared<RingConsumer>(std::move(cap_cons));
  playback_producer_ = std::make_shared<RingProducer>(std::move(play_prod));
  played_consumer_ = std::make_shared<RingConsumer>(std::move(ref_cons));
  ports_lent_ = std::make_shared<std::atomic<bool>>(false);
}

// The streams are released before the descriptors are closed, because their callbacks write to
// those descriptors.
AudioEngine::~AudioEngine() {
  input_stream_.reset();
  output_stream_.reset();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (playback_wake_fd_ >= 0) ::close(playback_wake_fd_);
}

// Returns an empty name both for a null device and for a device that reports no name.
std::string AudioEngine::default_name(const DevicePtr& device) {
  if (!device) return {};
  return device->name().value_or("");
}

// If enumeration fails, the list is empty. Each direction is probed with its own period, and
// devices without a name are left out. When a device has no description, its name is shown in its
// place.
std::vector<AudioDeviceInfo> AudioEngine::list_devices(Direction direction, const DevicePtr& default_device,
                                                       const DevicePtr& selected) {
  std::string def = default_name(default_device);
  std::string chosen = default_name(selected);
  std::vector<AudioDeviceInfo> out;
  auto devices = audio_host_->devices(direction);
  if (!devices) return out;
  const StreamConfig config{CHANNELS, SAMPLE_RATE, direction == Direction::capture ? period_ : playback_period_};
  for (const auto& d : devices.value()) {
    auto name = d->name();
    if (!name) continue;
    bool is_default = *name == def;
    // A device that cannot open in the voice format would only fail at join time. The one in
    // use (possibly busy with our own stream) and the default stay listed.
    if (!is_default && *name != chosen && !audio_host_->can_open(*d, direction, config)) continue;
    std::string description = d->description().value_or(*name);
    out.push_back({std::move(*name), is_default, std::move(description)});
  }
  return out;
}

std::vector<AudioDeviceInfo> AudioEngine::list_input_devices() {
  return list_devices(Direction::capture, audio_host_->default_input_device(), input_device_);
}

std::vector<AudioDeviceInfo> AudioEngine::list_output_devices() {
  return list_devices(Direction::playback, audio_host_->default_output_device(), output_device_);
}

// The slot is replaced with the host's current default. A stream is rebuilt only if one is already
// running, so a stopped side just keeps the new device for its next start.
Result<void> AudioEngine::fall_back_to_default(Direction direction) {
  const bool input = direction == Direction::capture;
  DevicePtr device = input ? audio_host_->default_input_device() : audio_host_->default_output_device();
  if (!device) return fail(input ? "No input device selected" : "No output device selected");
  log::info(ENGINE_LOG_TARGET, input ? "Input device set" : "Output device set", {{"device", default_name(device)}});
  (input ? input_device_ : output_device_) = std::move(device);
  if (input && input_stream_) return start_capture();
  if (!input && output_stream_) return start_playback();
  return {};
}

// Matches the exact name against a fresh enumeration. On failure the slot is left unchanged. A
// running stream keeps its old device until the next start_capture or start_playback.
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
  float v = std::clamp(volume, 0.0f, MAX_VOLUME);
  capture_->volume.store(v, std::memory_order_relaxed);
  log::debug(ENGINE_LOG_TARGET, "Input volume set", {{"volume", v}});
}

void AudioEngine::set_output_volume(float volume) {
  float v = std::clamp(volume, 0.0f, MAX_VOLUME);
  playback_->volume.store(v, std::memory_order_relaxed);
  log::debug(ENGINE_LOG_TARGET, "Output volume set", {{"volume", v}});
}

// The new stream is built and started while the old one may still be running. The busy flag in
// capture_block keeps the two from writing to the ring at the same time. The old stream is swapped
// out and released only after play succeeds.
Result<void> AudioEngine::start_capture() {
  if (!input_device_) return fail("No input device selected");
  // A loss the new stream reports must not be taken for one already told.
  capture_->problems.lost_state.store(0);
  reported_lost_[0] = false;
  auto built = audio_host_->build_input_stream(
      *input_device_, {CHANNELS, SAMPLE_RATE, period_},
      [side = capture_](const float* s, std::size_t n) { capture_block(*side, s, n); },
      [side = capture_](StreamProblem p, const std::string& text) { side->problems.record(p, text); });
  if (!built) return built.failure();
  StreamPtr stream = std::move(built.value());
  JUV_TRY(stream->play());  // the new stream is released; a running one stays
  log::info(ENGINE_LOG_TARGET, "Capture stream started");
  std::swap(input_stream_, stream);
  stream.reset();  // the previous stream, if any, is released here
  return {};
}

Result<void> AudioEngine::start_playback() {
  if (!output_device_) return fail("No output device selected");
  playback_->problems.lost_state.store(0);
  reported_lost_[1] = false;
  auto built = audio_host_->build_output_stream(
      *output_device_, {CHANNELS, SAMPLE_RATE, playback_period_},
      [side = playback_](float* s, std::size_t n) { playback_block(*side, s, n); },
      [side = playback_](StreamProblem p, const std::string& text) { side->problems.record(p, text); });
  if (!built) return built.failure();
  StreamPtr stream = std::move(built.value());
  JUV_TRY(stream->play());
  log::info(ENGINE_LOG_TARGET, "Playback stream started");
  std::swap(output_stream_, stream);
  stream.reset();
  return {};
}

// The stream is moved out first, so input_stream_ is empty afterwards even if pause fails. In both
// cases the stream is released when the function returns.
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

float AudioEngine::input_volume() const { return capture_->volume.load(); }

float AudioEngine::output_volume() const { return playback_->volume.load(); }

// Only one set of ports can be out at a time. Later calls return nullopt until every copy of the
// previous ports, which all share the lease, is gone. The deleter captures ports_lent_ by shared
// pointer, so it can still reset the flag after the engine is destroyed.
std::optional<MediaPorts> AudioEngine::media_ports() {
  bool expected = false;
  if (!ports_lent_->compare_exchange_strong(expected, true)) return std::nullopt;
  MediaPorts ports;
  ports.capture = capture_consumer_;
  ports.playback = playback_producer_;
  ports.echo_reference = played_consumer_;
  ports.wake_fd = wake_fd_;
  ports.playback_wake_fd = playback_wake_fd_;
  ports.playback_clock = playback_->clock;
  ports.playback_block = playback_->block;
  ports.playback_period = playback_period_;
  // The lease hands the ends back when the last copy of the ports is gone.
  ports.lease = std::shared_ptr<void>(nullptr, [lent = ports_lent_](void*) { lent->store(false); });
  return ports;
}

// Logs only the growth since the last call. For example, 7 xruns with 4 already reported logs a
// count of 3. A loss is returned once per stream start. A loss whose text is still being copied
// (state 1) is picked up on a later call.
std::vector<AudioEngine::LostDevice> AudioEngine::report_stream_problems() {
  std::vector<LostDevice> lost;
  StreamProblems* sides[2] = {&capture_->problems, &playback_->problems};
  for (int i = 0; i < 2; ++i) {
    const bool input = i == 0;
    const char* message = input ? "Input stream error" : "Output stream error";
    StreamProblems& p = *sides[i];
    std::uint64_t xruns = p.xruns.load();
    if (xruns != reported_xruns_[i]) {
      log::warn(ENGINE_LOG_TARGET, message,
                {{"err", input ? "Audio input overrun: captured samples were lost"
                               : "Audio output underrun: playback ran out of samples"},
                 {"count", xruns - reported_xruns_[i]}});
      reported_xruns_[i] = xruns;
    }
    std::uint64_t suspends = p.suspends.load();
    if (suspends != reported_suspends_[i]) {
      log::warn(ENGINE_LOG_TARGET, message, {{"err", "Audio device was suspended"}, {"count", suspends - reported_suspends_[i]}});
      reported_suspends_[i] = suspends;
    }
    if (!reported_lost_[i] && p.lost_state.load(std::memory_order_acquire) == 2) {
      reported_lost_[i] = true;
      // record always ends lost_text with a NUL, so it can be read as a C string.
      std::string text(p.lost_text.data());
      log::error(ENGINE_LOG_TARGET, message, {{"err", text}});
      lost.push_back({input ? Direction::capture : Direction::playback, std::move(text)});
    }
  }
  return lost;
}

// The result can be nullopt even when a device is set, because the device may have no name.
std::optional<std::string> AudioEngine::input_device_name() const {
  return input_device_ ? input_device_->name() : std::nullopt;
}

std::optional<std::string> AudioEngine::output_device_name() const {
  return output_device_ ? output_device_->name() : std::nullopt;
}

}  // namespace juv::audio
