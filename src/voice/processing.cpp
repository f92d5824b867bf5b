#include "voice/processing.hpp"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>

namespace juv::voice {
namespace {

constexpr int kRate = 48000;
// Frames that stay "speaking" after the voice stopped, about 200 ms.
constexpr int kHangoverMs = 200;

std::int16_t to_pcm16(float v) {
  float s = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::lrint(s));
}

}  // namespace

class ProcessingPass {
 public:
  virtual ~ProcessingPass() = default;
  // played: what was played over the block, or null when nothing was.
  virtual void run(const float* captured, const float* played, float* out) = 0;
  virtual void configure(bool noise_suppression, bool automatic_gain, bool echo_cancellation) = 0;
};

namespace {

// webrtc-audio-processing does it all in one pass: high-pass filter, echo cancellation against
// the played reference, noise suppression and digital gain share its band splitting and
// buffering, which a second preprocessor would do over again.
class WebrtcPass : public ProcessingPass {
 public:
  WebrtcPass() {
    webrtc::Config config;
    // The longer filter follows echo paths of a few hundred milliseconds, and the delay
    // estimator finds where in it the echo sits, so no device latency has to be known.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    // The digital gain set below, not the emulation of an analog microphone gain (which would
    // steer a volume control nobody reads).
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    apm_.reset(webrtc::AudioProcessing::Create(config));
    apm_->echo_cancellation()->enable_drift_compensation(false);
    apm_->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
    apm_->high_pass_filter()->Enable(true);
    // Low: the higher levels also take parts of clean speech for noise (the envelope
    // correlation of clean speech through this and Opus with what was said: 0.96 at low, 0.94
    // at moderate) and eat into the first milliseconds of a word.
    apm_->noise_suppression()->set_level(webrtc::NoiseSuppression::kLow);
    // A compressor towards -3 dBFS peaks with up to 6 dB of gain for quiet voices; steady
    // room noise is not lifted (it comes out quieter than it went in). More gain flattens the
    // rise and fall of speech: with 15 dB the envelope correlation of processed speech with
    // what was said fell from 0.97 to 0.95.
    apm_->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
    apm_->gain_control()->set_target_level_dbfs(3);
    apm_->gain_control()->set_compression_gain_db(6);
    apm_->gain_control()->enable_limiter(true);
  }
  void configure(bool noise_suppression, bool automatic_gain, bool echo_cancellation) override {
    apm_->noise_suppression()->Enable(noise_suppression);
    apm_->gain_control()->Enable(automatic_gain);
    apm_->echo_cancellation()->Enable(echo_cancellation);
    echo_ = echo_cancellation;
    active_ = noise_suppression || automatic_gain || echo_cancellation;
  }
  void run(const float* captured, const float* played, float* out) override {
    std::copy(captured, captured + kProcessBlock, out);
    if (!active_) return;
    webrtc::StreamConfig config(kRate, 1);
    if (echo_) {
      if (played) std::copy(played, played + kProcessBlock, reference_);
      else std::fill(reference_, reference_ + kProcessBlock, 0.0f);
      float* ref = reference_;
      apm_->ProcessReverseStream(&ref, config, config, &ref);
      apm_->set_stream_delay_ms(0);
    }
    apm_->ProcessStream(&out, config, config, &out);
  }

 private:
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  bool echo_ = false;
  bool active_ = false;
  float reference_[kProcessBlock];
};

// speexdsp's canceller, which hands its residual echo estimate to speexdsp's preprocessor
// (noise suppression and gain) to suppress. Kept to compare cancellers.
class SpeexPass : public ProcessingPass {
 public:
  explicit SpeexPass(int preprocess_block) : pre_block_(preprocess_block) {
    int rate = kRate;
    echo_state_ = speex_echo_state_init(kProcessBlock, kRate / 5);  // 200 ms of echo path
    speex_echo_ctl(echo_state_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    pre_ = speex_preprocess_state_init(preprocess_block, kRate);
    float agc_level = 12000.0f;
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_AGC_LEVEL, &agc_level);
    int max_gain_db = 15;  // more would lift room noise and what is left of echo
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_AGC_MAX_GAIN, &max_gain_db);
  }
  ~SpeexPass() override {
    speex_preprocess_state_destroy(pre_);
    speex_echo_state_destroy(echo_state_);
  }
  bool ok() const { return echo_state_ && pre_; }
  void configure(bool noise_suppression, bool automatic_gain, bool echo_cancellation) override {
    int on = 1, off = 0;
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_DENOISE, noise_suppression ? &on : &off);
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_AGC, automatic_gain ? &on : &off);
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo_cancellation ? echo_state_ : nullptr);
    echo_ = echo_cancellation;
  }
  void run(const float* captured, const float* played, float* out) override {
    for (int i = 0; i < kProcessBlock; ++i) in_[i] = to_pcm16(captured[i]);
    if (echo_) {
      for (int i = 0; i < kProcessBlock; ++i) ref_[i] = played ? to_pcm16(played[i]) : 0;
      speex_echo_cancellation(echo_state_, in_, ref_, clean_);
      std::copy(clean_, clean_ + kProcessBlock, in_);
    }
    for (int sub = 0; sub < kProcessBlock; sub += pre_block_) speex_preprocess_run(pre_, in_ + sub);
    for (int i = 0; i < kProcessBlock; ++i) out[i] = in_[i] / 32768.0f;
  }

 private:
  int pre_block_;
  SpeexEchoState* echo_state_ = nullptr;
  SpeexPreprocessState* pre_ = nullptr;
  bool echo_ = false;
  std::int16_t in_[kProcessBlock], ref_[kProcessBlock], clean_[kProcessBlock];
};

}  // namespace

std::uint8_t level_of(const float* s, int n) {
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += static_cast<double>(s[i]) * s[i];
  double rms = n > 0 ? std::sqrt(sum / n) : 0.0;
  if (rms <= 0) return 127;
  double db = -20.0 * std::log10(rms);
  return static_cast<std::uint8_t>(std::clamp(db, 0.0, 127.0));
}

Result<std::unique_ptr<CaptureProcessor>> CaptureProcessor::create(const ProcessorSettings& settings) {
  if (settings.frame_samples <= 0 || settings.frame_samples % kProcessBlock != 0 || settings.preprocess_block <= 0 ||
      kProcessBlock % settings.preprocess_block != 0) {
    return fail("Unsupported voice frame size: " + std::to_string(settings.frame_samples));
  }
  std::unique_ptr<CaptureProcessor> p(new CaptureProcessor());
  p->settings_ = settings;
  if (settings.echo == EchoCancellerKind::speex) {
    auto speex = std::make_unique<SpeexPass>(settings.preprocess_block);
    if (!speex->ok()) return fail("Failed to create the audio preprocessor");
    p->pass_ = std::move(speex);
    p->canceller_ = EchoCancellerKind::speex;
  } else {
    p->pass_ = std::make_unique<WebrtcPass>();
  }
  p->pass_->configure(settings.noise_suppression, settings.automatic_gain, settings.echo != EchoCancellerKind::none);
  return p;
}

void CaptureProcessor::configure(bool noise_suppression, bool automatic_gain, bool echo_cancellation,
                                 std::uint8_t speech_threshold) {
  settings_.speech_threshold = speech_threshold;
  const bool echo_now = settings_.echo != EchoCancellerKind::none;
  if (noise_suppression == settings_.noise_suppression && automatic_gain == settings_.automatic_gain &&
      echo_cancellation == echo_now)
    return;
  settings_.noise_suppression = noise_suppression;
  settings_.automatic_gain = automatic_gain;
  // Turned on again, the canceller is the one the processor was made with (webrtc's when none).
  settings_.echo = echo_cancellation ? canceller_ : EchoCancellerKind::none;
  pass_->configure(noise_suppression, automatic_gain, echo_cancellation);
}

CaptureProcessor::~CaptureProcessor() = default;

FrameInfo CaptureProcessor::process(const float* captured, const float* played, float* out) {
  const int n = settings_.frame_samples;
  for (int off = 0; off < n; off += kProcessBlock) pass_->run(captured + off, played ? played + off : nullptr, out + off);

  FrameInfo info;
  info.level = level_of(out, n);
  int hangover_frames = kHangoverMs * 48 / n;
  if (info.level <= settings_.speech_threshold) hangover_ = hangover_frames + 1;
  if (hangover_ > 0) --hangover_;
  info.speaking = hangover_ > 0;
  return info;
}

}  // namespace juv::voice
