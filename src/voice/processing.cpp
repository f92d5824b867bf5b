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

class WebrtcEchoCanceller : public EchoCanceller {
 public:
  WebrtcEchoCanceller() {
    webrtc::Config config;
    // The longer filter follows echo paths of a few hundred milliseconds, and the delay
    // estimator finds where in it the echo sits, so no device latency has to be known.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    apm_.reset(webrtc::AudioProcessing::Create(config));
    apm_->echo_cancellation()->enable_drift_compensation(false);
    apm_->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
    apm_->echo_cancellation()->Enable(true);
    apm_->high_pass_filter()->Enable(true);
  }
  void cancel(const float* captured, const float* played, float* out) override {
    webrtc::StreamConfig config(kRate, 1);
    std::copy(played, played + kProcessBlock, reference_);
    float* ref = reference_;
    apm_->ProcessReverseStream(&ref, config, config, &ref);
    apm_->set_stream_delay_ms(0);
    std::copy(captured, captured + kProcessBlock, out);
    apm_->ProcessStream(&out, config, config, &out);
  }

 private:
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  float reference_[kProcessBlock];
};

class SpeexEchoCanceller : public EchoCanceller {
 public:
  SpeexEchoCanceller() {
    int rate = kRate;
    state_ = speex_echo_state_init(kProcessBlock, kRate / 5);  // 200 ms of echo path
    speex_echo_ctl(state_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  }
  ~SpeexEchoCanceller() override { speex_echo_state_destroy(state_); }
  void cancel(const float* captured, const float* played, float* out) override {
    std::int16_t in[kProcessBlock], ref[kProcessBlock], clean[kProcessBlock];
    for (int i = 0; i < kProcessBlock; ++i) in[i] = to_pcm16(captured[i]), ref[i] = to_pcm16(played[i]);
    speex_echo_cancellation(state_, in, ref, clean);
    for (int i = 0; i < kProcessBlock; ++i) out[i] = clean[i] / 32768.0f;
  }
  SpeexEchoState* state() const { return state_; }

 private:
  SpeexEchoState* state_;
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

std::unique_ptr<EchoCanceller> make_echo_canceller(EchoCancellerKind kind) {
  switch (kind) {
    case EchoCancellerKind::webrtc: return std::make_unique<WebrtcEchoCanceller>();
    case EchoCancellerKind::speex: return std::make_unique<SpeexEchoCanceller>();
    case EchoCancellerKind::none: break;
  }
  return nullptr;
}

Result<std::unique_ptr<CaptureProcessor>> CaptureProcessor::create(const ProcessorSettings& settings) {
  if (settings.frame_samples <= 0 || settings.frame_samples % kProcessBlock != 0 || settings.preprocess_block <= 0 ||
      kProcessBlock % settings.preprocess_block != 0) {
    return fail("Unsupported voice frame size: " + std::to_string(settings.frame_samples));
  }
  std::unique_ptr<CaptureProcessor> p(new CaptureProcessor());
  p->settings_ = settings;
  p->pre_ = speex_preprocess_state_init(settings.preprocess_block, kRate);
  if (!p->pre_) {
    return fail("Failed to create the audio preprocessor");
  }
  int on = 1, off = 0;
  speex_preprocess_ctl(p->pre_, SPEEX_PREPROCESS_SET_DENOISE, settings.noise_suppression ? &on : &off);
  speex_preprocess_ctl(p->pre_, SPEEX_PREPROCESS_SET_AGC, settings.automatic_gain ? &on : &off);
  float agc_level = 12000.0f;
  speex_preprocess_ctl(p->pre_, SPEEX_PREPROCESS_SET_AGC_LEVEL, &agc_level);
  int max_gain_db = 15;  // more would lift room noise and what is left of echo
  speex_preprocess_ctl(p->pre_, SPEEX_PREPROCESS_SET_AGC_MAX_GAIN, &max_gain_db);
  p->echo_ = make_echo_canceller(settings.echo);
  // speexdsp's canceller hands its residual echo estimate to the preprocessor to suppress.
  if (auto* speex = dynamic_cast<SpeexEchoCanceller*>(p->echo_.get()))
    speex_preprocess_ctl(p->pre_, SPEEX_PREPROCESS_SET_ECHO_STATE, speex->state());
  p->silence_.assign(kProcessBlock, 0.0f);
  p->block_.resize(kProcessBlock);
  return p;
}

void CaptureProcessor::configure(bool noise_suppression, bool automatic_gain, bool echo_cancellation,
                                 std::uint8_t speech_threshold) {
  settings_.speech_threshold = speech_threshold;
  int on = 1, off = 0;
  if (noise_suppression != settings_.noise_suppression)
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_DENOISE, noise_suppression ? &on : &off);
  if (automatic_gain != settings_.automatic_gain)
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_AGC, automatic_gain ? &on : &off);
  settings_.noise_suppression = noise_suppression;
  settings_.automatic_gain = automatic_gain;
  if (echo_cancellation == (echo_ != nullptr)) return;
  if (!echo_cancellation) {
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_ECHO_STATE, nullptr);
    echo_.reset();
    settings_.echo = EchoCancellerKind::none;
  } else {
    settings_.echo = EchoCancellerKind::webrtc;
    echo_ = make_echo_canceller(settings_.echo);
  }
}

CaptureProcessor::~CaptureProcessor() {
  if (pre_) speex_preprocess_state_destroy(pre_);
}

FrameInfo CaptureProcessor::process(const float* captured, const float* played, float* out) {
  const int n = settings_.frame_samples;
  for (int off = 0; off < n; off += kProcessBlock) {
    const float* in = captured + off;
    float* o = out + off;
    if (echo_) {
      echo_->cancel(in, played ? played + off : silence_.data(), o);
      in = o;
    }
    const int pre = settings_.preprocess_block;
    for (int sub = 0; sub < kProcessBlock; sub += pre) {
      for (int i = 0; i < pre; ++i) block_[i] = to_pcm16(in[sub + i]);
      speex_preprocess_run(pre_, block_.data());
      for (int i = 0; i < pre; ++i) o[sub + i] = block_[i] / 32768.0f;
    }
  }

  FrameInfo info;
  info.level = level_of(out, n);
  int hangover_frames = kHangoverMs * 48 / n;
  if (info.level <= settings_.speech_threshold) hangover_ = hangover_frames + 1;
  if (hangover_ > 0) --hangover_;
  info.speaking = hangover_ > 0;
  return info;
}

}  // namespace juv::voice
