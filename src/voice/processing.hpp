#pragma once
// Sending side of the voice path: what a captured frame goes through before it is encoded.
// Echo cancellation against what was played during the same frame (speexdsp's adaptive
// filter, its residual echo suppressed by the preprocessor), noise suppression, automatic
// gain and voice-activity detection (speexdsp's preprocessor, plus an energy gate and a
// short hang-over so word ends are not cut).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct SpeexPreprocessState_;
struct SpeexEchoState_;

namespace juv::voice {

struct ProcessorSettings {
  int frame_samples = 960;
  bool echo_cancellation = true;
  bool noise_suppression = true;
  bool automatic_gain = true;
  int echo_tail_ms = 200;  // how long an echo path the canceller can follow
};

// The loudness of a frame as carried in voice packets: 0 is full scale, 127 is -127 dBov or
// quieter (the larger, the quieter).
std::uint8_t level_of(const float* samples, int count);

struct FrameInfo {
  bool speaking = false;
  std::uint8_t level = 127;
};

// Cancels the echo of `played` from `captured`. Implementations keep their own state and never
// allocate per frame.
class EchoCanceller {
 public:
  virtual ~EchoCanceller() = default;
  virtual void cancel(const std::int16_t* captured, const std::int16_t* played, std::int16_t* out) = 0;
};

class CaptureProcessor {
 public:
  static std::unique_ptr<CaptureProcessor> create(const ProcessorSettings& settings, std::string* error = nullptr);
  ~CaptureProcessor();
  CaptureProcessor(const CaptureProcessor&) = delete;
  CaptureProcessor& operator=(const CaptureProcessor&) = delete;

  // One frame in, one frame out (out may equal captured). `played` is what the playback
  // stream played over the same stretch of time, or null when nothing was played.
  FrameInfo process(const float* captured, const float* played, float* out);

  // Replaces the echo canceller (the benchmark compares implementations).
  void set_echo_canceller(std::unique_ptr<EchoCanceller> canceller);

 private:
  CaptureProcessor() = default;

  ProcessorSettings settings_;
  ::SpeexPreprocessState_* pre_ = nullptr;
  ::SpeexEchoState_* echo_ = nullptr;
  std::unique_ptr<EchoCanceller> custom_echo_;
  std::vector<std::int16_t> in_, ref_, clean_;
  int hangover_ = 0;
};

}  // namespace juv::voice
