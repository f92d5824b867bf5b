// The ALSA implementation of the audio layer.
//
// Each stream opens its PCM in non-blocking mode and owns one worker thread. The worker
// waits for the device in short slices (so pause and release never hang on a silent or
// vanished device), moves one period per turn and calls the data callback with it. Over-
// and underruns are recovered and reported through the error callback; any other device
// error is reported once and the worker stays parked until the stream is released.
//
// Devices that are not clocked (null and file PCMs) accept and deliver data instantly; the
// worker paces itself to the sample rate when it runs ahead of real time by more than the
// device buffer, which never happens on clocked hardware.
#include <alsa/asoundlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>
#include <mutex>
#include <thread>

#include "audio/layer.hpp"

namespace juv::audio {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWaitSliceMs = 50;

// Built once, so reporting an xrun from the worker allocates nothing.
const std::string kOverrunText = "Audio input overrun: captured samples were lost";
const std::string kUnderrunText = "Audio output underrun: playback ran out of samples";
const std::string kSuspendedText = "Audio device was suspended";
constexpr unsigned kPeriodsPerBuffer = 4;

std::string alsa_text(int err) { return snd_strerror(err); }

class AlsaDevice : public Device {
 public:
  explicit AlsaDevice(std::optional<std::string> name, std::optional<std::string> description = std::nullopt)
      : name_(std::move(name)), description_(std::move(description)) {}
  std::optional<std::string> name() const override { return name_; }
  std::optional<std::string> description() const override { return description_; }

 private:
  std::optional<std::string> name_;
  std::optional<std::string> description_;
};

// ALSA's description hint spans lines ("HDA Intel PCH, ALC892 Analog\nFront speakers"): one
// line for a list, joined with " – ".
std::optional<std::string> description_of(const char* desc) {
  if (!desc || !*desc) return std::nullopt;
  std::string out;
  for (const char* c = desc; *c; ++c) {
    if (*c == '\n') {
      if (!out.empty() && c[1]) out += " – ";
    } else {
      out += *c;
    }
  }
  return out;
}

class AlsaStream : public Stream {
 public:
  AlsaStream(snd_pcm_t* pcm, Direction direction, const StreamConfig& config, snd_pcm_uframes_t buffer_frames,
             InputCallback input, OutputCallback output, ErrorCallback error)
      : pcm_(pcm),
        direction_(direction),
        channels_(config.channels),
        rate_(config.sample_rate),
        period_(config.buffer_frames),
        buffer_time_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
            static_cast<double>(buffer_frames) / config.sample_rate))),
        block_(config.buffer_frames * config.channels),
        input_(std::move(input)),
        output_(std::move(output)),
        error_(std::move(error)) {}

  // Started separately so a failure to create the thread can be reported as a build error.
  void start_worker() { thread_ = std::thread([this] { worker(); }); }

  ~AlsaStream() override {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
      running_ = false;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    snd_pcm_drop(pcm_);
    snd_pcm_close(pcm_);
  }

  Result<void> play() override {
    std::unique_lock lock(mutex_);
    if (running_) return {};
    if (failed_) return fail(failed_text_);
    snd_pcm_state_t state = snd_pcm_state(pcm_);
    if (state != SND_PCM_STATE_PREPARED) {
      if (int err = snd_pcm_prepare(pcm_); err < 0) return fail(alsa_text(err));
    }
    if (direction_ == Direction::capture) {
      if (int err = snd_pcm_start(pcm_); err < 0) return fail(alsa_text(err));
    }
    started_ = Clock::now();
    frames_ = 0;
    running_ = true;
    lock.unlock();
    cv_.notify_all();
    return {};
  }

  Result<void> pause() override {
    std::unique_lock lock(mutex_);
    running_ = false;
    cv_.wait(lock, [this] { return !busy_; });
    if (failed_) return {};
    if (int err = snd_pcm_drop(pcm_); err < 0) return fail(alsa_text(err));
    return {};
  }

 private:
  void worker() {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        busy_ = false;
        cv_.notify_all();
        cv_.wait(lock, [this] { return quit_ || (running_ && !failed_); });
        if (quit_) return;
        busy_ = true;
      }
      if (direction_ == Direction::capture) capture_block();
      else playback_block();
      pace();
    }
  }

  bool keep_going() {
    std::lock_guard lock(mutex_);
    return running_ && !quit_ && !failed_;
  }

  // Waits until the device can transfer; false when the turn should end (stopped, timed out
  // or an error that has been dealt with).
  bool wait_ready() {
    int w = snd_pcm_wait(pcm_, kWaitSliceMs);
    if (w > 0) return true;
    if (w < 0) recover(w);
    return false;
  }

  void capture_block() {
    if (!wait_ready()) return;
    snd_pcm_sframes_t n = snd_pcm_readi(pcm_, block_.data(), period_);
    if (n == -EAGAIN) return;
    if (n < 0) {
      recover(static_cast<int>(n));
      return;
    }
    if (n == 0) return;
    input_(block_.data(), static_cast<std::size_t>(n) * channels_);
    frames_ += static_cast<std::uint64_t>(n);
  }

  void playback_block() {
    output_(block_.data(), block_.size());
    snd_pcm_uframes_t done = 0;
    while (done < period_) {
      if (!keep_going()) return;
      if (!wait_ready()) continue;
      snd_pcm_sframes_t n = snd_pcm_writei(pcm_, block_.data() + done * channels_, period_ - done);
      if (n == -EAGAIN) continue;
      if (n < 0) {
        if (!recover(static_cast<int>(n))) return;
        continue;
      }
      done += static_cast<snd_pcm_uframes_t>(n);
    }
    frames_ += period_;
  }

  // Handles a transfer error. Runs recover and go on; a lost device is reported once and
  // parks the worker. Returns true when the stream can keep transferring.
  bool recover(int err) {
    if (err == -EPIPE) {
      report(StreamProblem::xrun, direction_ == Direction::capture ? kOverrunText : kUnderrunText);
      int e = snd_pcm_prepare(pcm_);
      if (e >= 0 && direction_ == Direction::capture) e = snd_pcm_start(pcm_);
      if (e >= 0) {
        started_ = Clock::now();
        frames_ = 0;
        return true;
      }
      err = e;
    } else if (err == -ESTRPIPE) {
      report(StreamProblem::suspended, kSuspendedText);
      int e;
      while ((e = snd_pcm_resume(pcm_)) == -EAGAIN && keep_going())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (e < 0) e = snd_pcm_prepare(pcm_);
      if (e >= 0 && direction_ == Direction::capture) e = snd_pcm_start(pcm_);
      if (e >= 0) return true;
      err = e;
    }
    std::string text = "Audio device is no longer available: " + alsa_text(err);
    {
      std::lock_guard lock(mutex_);
      failed_ = true;
      failed_text_ = text;
    }
    report(StreamProblem::lost, text);
    return false;
  }

  void report(StreamProblem problem, const std::string& text) {
    if (error_) error_(problem, text);
  }

  // Sleeps while the worker is ahead of the sample clock by more than the device buffer.
  void pace() {
    if (frames_ == 0) return;
    auto due = started_ + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(static_cast<double>(frames_) / rate_));
    auto now = Clock::now();
    if (due - now > buffer_time_ * 3 / 2) std::this_thread::sleep_until(due - buffer_time_);
  }

  snd_pcm_t* pcm_;
  Direction direction_;
  unsigned channels_;
  unsigned rate_;
  snd_pcm_uframes_t period_;
  Clock::duration buffer_time_;
  std::vector<float> block_;
  InputCallback input_;
  OutputCallback output_;
  ErrorCallback error_;

  std::mutex mutex_;
  std::condition_variable cv_;
  bool running_ = false;
  bool busy_ = false;
  bool quit_ = false;
  bool failed_ = false;
  std::string failed_text_;
  std::thread thread_;

  // Worker-side pacing state (reset by play while the worker is parked).
  Clock::time_point started_{};
  std::uint64_t frames_ = 0;
};

// Opens the PCM and fixes the voice format; any parameter the device rejects fails the build.
Result<snd_pcm_t*> open_pcm(const std::string& name, Direction direction, const StreamConfig& config,
                            snd_pcm_uframes_t& buffer_frames) {
  snd_pcm_t* pcm = nullptr;
  auto stream = direction == Direction::capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
  if (int err = snd_pcm_open(&pcm, name.c_str(), stream, SND_PCM_NONBLOCK); err < 0)
    return fail("Failed to open audio device '" + name + "': " + alsa_text(err));

  auto refuse = [&](const char* what, int err) {
    snd_pcm_close(pcm);
    return fail("Audio device '" + name + "' does not support " + what + ": " +
                                       alsa_text(err));
  };
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  int err = snd_pcm_hw_params_any(pcm, hw);
  if (err < 0) return refuse("any configuration", err);
  if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
    return refuse("interleaved access", err);
  if ((err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_FLOAT_LE)) < 0)
    return refuse("32-bit float samples", err);
  if ((err = snd_pcm_hw_params_set_channels(pcm, hw, config.channels)) < 0)
    return refuse((std::to_string(config.channels) + " channel(s)").c_str(), err);
  if ((err = snd_pcm_hw_params_set_rate(pcm, hw, config.sample_rate, 0)) < 0)
    return refuse((std::to_string(config.sample_rate) + " Hz").c_str(), err);
  if ((err = snd_pcm_hw_params_set_period_size(pcm, hw, config.buffer_frames, 0)) < 0)
    return refuse(("a period of " + std::to_string(config.buffer_frames) + " frames").c_str(), err);
  buffer_frames = config.buffer_frames * kPeriodsPerBuffer;
  if ((err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer_frames)) < 0)
    return refuse("the buffer size", err);
  if ((err = snd_pcm_hw_params(pcm, hw)) < 0) return refuse("the voice format", err);

  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  if ((err = snd_pcm_sw_params_current(pcm, sw)) >= 0 &&
      (err = snd_pcm_sw_params_set_avail_min(pcm, sw, config.buffer_frames)) >= 0 &&
      (direction == Direction::capture ||
       (err = snd_pcm_sw_params_set_start_threshold(pcm, sw, config.buffer_frames)) >= 0))
    err = snd_pcm_sw_params(pcm, sw);
  if (err < 0) return refuse("the stream settings", err);
  return pcm;
}

Result<StreamPtr> build_stream(const Device& device, Direction direction, const StreamConfig& config,
                               InputCallback input, OutputCallback output, ErrorCallback error) {
  auto name = device.name();
  if (!name) return fail("The audio device has no readable name");
  snd_pcm_uframes_t buffer_frames = 0;
  auto pcm = open_pcm(*name, direction, config, buffer_frames);
  if (!pcm) return pcm.failure();
  auto stream = std::make_unique<AlsaStream>(pcm.value(), direction, config, buffer_frames, std::move(input),
                                             std::move(output), std::move(error));
  try {
    stream->start_worker();
  } catch (const std::system_error& e) {
    return fail(std::string("Failed to start the audio thread: ") + e.what());
  }
  return StreamPtr(std::move(stream));
}

void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

class AlsaHost : public Host {
 public:
  AlsaHost() { snd_lib_error_set_handler(quiet_alsa); }

  DevicePtr default_input_device() override { return std::make_shared<AlsaDevice>("default"); }
  DevicePtr default_output_device() override { return std::make_shared<AlsaDevice>("default"); }

  Result<std::vector<DevicePtr>> devices(Direction direction) override {
    void** hints = nullptr;
    if (int err = snd_device_name_hint(-1, "pcm", &hints); err < 0)
      return fail("Failed to list audio devices: " + alsa_text(err));
    std::vector<DevicePtr> out;
    const char* wanted = direction == Direction::capture ? "Input" : "Output";
    for (void** h = hints; *h; ++h) {
      char* name = snd_device_name_get_hint(*h, "NAME");
      char* ioid = snd_device_name_get_hint(*h, "IOID");
      char* desc = snd_device_name_get_hint(*h, "DESC");
      // No IOID means the device works both ways.
      if (!ioid || std::string_view(ioid) == wanted)
        out.push_back(std::make_shared<AlsaDevice>(name ? std::optional<std::string>(name) : std::nullopt,
                                                   description_of(desc)));
      free(name);
      free(ioid);
      free(desc);
    }
    snd_device_name_free_hint(hints);
    return out;
  }

  bool can_open(const Device& device, Direction direction, const StreamConfig& config) override {
    auto name = device.name();
    if (!name) return false;
    snd_pcm_uframes_t buffer_frames = 0;
    auto pcm = open_pcm(*name, direction, config, buffer_frames);
    if (!pcm) return false;
    snd_pcm_close(pcm.value());
    return true;
  }

  Result<StreamPtr> build_input_stream(const Device& device, const StreamConfig& config, InputCallback data,
                                       ErrorCallback error) override {
    return build_stream(device, Direction::capture, config, std::move(data), nullptr,
                                       std::move(error));
  }

  Result<StreamPtr> build_output_stream(const Device& device, const StreamConfig& config, OutputCallback data,
                                        ErrorCallback error) override {
    return build_stream(device, Direction::playback, config, nullptr, std::move(data),
                                        std::move(error));
  }
};

}  // namespace

std::shared_ptr<Host> alsa_host() {
  static std::shared_ptr<Host> host = std::make_shared<AlsaHost>();
  return host;
}

}  // namespace juv::audio
