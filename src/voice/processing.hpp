#pragma once
// Sending side of the voice path: what a captured frame goes through before it is encoded, in
// blocks of 10 ms (so the processing delays the voice by a few milliseconds, not a whole frame):
//  - echo cancellation against what the speaker played over the same stretch of time, noise
//    suppression and automatic gain, all in one pass of webrtc-audio-processing (its canceller
//    measures far better than speexdsp's on our echo test, and one pass costs less than a
//    second, separate preprocessor; its noise suppressor delays the voice by 6 ms);
//  - or, to compare cancellers, speexdsp's canceller followed by speexdsp's preprocessor
//    (noise suppression and gain) in blocks of 10 or 5 ms;
//  - voice activity: the processed frame's loudness against a threshold the user sets (the
//    voice-activity sensitivity), with a short hang-over so word ends are not cut.
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.hpp"

namespace juv::voice {

// The processing block: 10 ms at 48 kHz. Frames are whole numbers of blocks.
inline constexpr int kProcessBlock = 480;

enum class EchoCancellerKind { webrtc, speex, none };

struct ProcessorSettings {
  int frame_samples = 960;
  // speexdsp's preprocessor block (with speexdsp's canceller): 10 ms, or 5 ms in the
  // low-latency mode (its delay is one block).
  int preprocess_block = kProcessBlock;
  EchoCancellerKind echo = EchoCancellerKind::webrtc;
  bool noise_suppression = true;
  bool automatic_gain = true;
  // Frames at least this loud (-dBov, larger is quieter) count as speech.
  std::uint8_t speech_threshold = 55;
};

// The loudness of a frame as carried in voice packets: 0 is full scale, 127 is -127 dBov or
// quieter (the larger, the quieter).
std::uint8_t level_of(const float* samples, int count);

struct FrameInfo {
  bool speaking = false;
  std::uint8_t level = 127;
};

// One block (kProcessBlock samples) of echo cancellation, noise suppression and gain.
// Implementations keep their own state and never allocate per block.
class ProcessingPass;

class CaptureProcessor {
 public:
  static Result<std::unique_ptr<CaptureProcessor>> create(const ProcessorSettings& settings);
  ~CaptureProcessor();
  CaptureProcessor(const CaptureProcessor&) = delete;
  CaptureProcessor& operator=(const CaptureProcessor&) = delete;

  // One frame in, one frame out (out may equal captured). `played` is what the playback
  // stream played over the same stretch of time, or null when nothing was played.
  FrameInfo process(const float* captured, const float* played, float* out);

  // Switches noise suppression, automatic gain and echo cancellation and sets the speech
  // threshold, between frames.
  void configure(bool noise_suppression, bool automatic_gain, bool echo_cancellation, std::uint8_t speech_threshold);

 private:
  CaptureProcessor() = default;

  ProcessorSettings settings_;
  std::unique_ptr<ProcessingPass> pass_;
  EchoCancellerKind canceller_ = EchoCancellerKind::webrtc;  // the pass's own, used when turned on
  int hangover_ = 0;
};

}  // namespace juv::voice
