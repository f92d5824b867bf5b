#include "voice/processing.hpp"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>

namespace juv::voice {
namespace {

// Frames that stay "speaking" after the voice stopped, about 200 ms.
constexpr int kHangoverMs = 200;
// Quieter than this is never speech, whatever the detector says (dBov).
constexpr int kSpeechFloorDb = 55;
// Speech probability (percent) from which a frame counts as voice.
constexpr int kSpeechProbability = 50;

std::int16_t to_pcm16(float v) {
  float s = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::lrint(s));
}

}  // namespace

std::uint8_t level_of(const float* s, int n) {
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += static_cast<double>(s[i]) * s[i];
  double rms = n > 0 ? std::sqrt(sum / n) : 0.0;
  if (rms <= 0) return 127;
  double db = -20.0 * std::log10(rms);
  return static_cast<std::uint8_t>(std::clamp(db, 0.0, 127.0));
}

std::unique_ptr<CaptureProcessor> CaptureProcessor::create(const ProcessorSettings& settings, std::string* error) {
  std::unique_ptr<CaptureProcessor> p(new CaptureProcessor());
  p->settings_ = settings;
  int n = settings.frame_samples;
  int rate = 48000;
  p->pre_ = speex_preprocess_state_init(n, rate);
  if (!p->pre_) {
    if (error) *error = "Failed to create the audio preprocessor";
    return nullptr;
  }
  int on = 1, off = 0;
  speex_preprocess_ctl(p->pre_, SPEEX_PREPROCESS_SET_DENOISE, settings.noise_suppression ? &on : &off);
  speex_preprocess_ctl(p->pre_, SPEEX_PREPROCESS_SET_AGC, settings.automatic_gain ? &on : &off);
  float agc_level = 12000.0f;
  speex_preprocess_ctl(p->pre_, SPEEX_PREPROCESS_SET_AGC_LEVEL, &agc_level);
  int max_gain_db = 15;  // more would lift room noise and what is left of echo
  speex_preprocess_ctl(p->pre_, SPEEX_PREPROCESS_SET_AGC_MAX_GAIN, &max_gain_db);
  if (settings.echo_cancellation) {
    int tail = settings.echo_tail_ms * rate / 1000;
    p->echo_ = speex_echo_state_init(n, tail);
    if (!p->echo_) {
      if (error) *error = "Failed to create the echo canceller";
      return nullptr;
    }
    speex_echo_ctl(p->echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    speex_preprocess_ctl(p->pre_, SPEEX_PREPROCESS_SET_ECHO_STATE, p->echo_);
  }
  p->in_.resize(n);
  p->ref_.resize(n);
  p->clean_.resize(n);
  return p;
}

CaptureProcessor::~CaptureProcessor() {
  if (pre_) speex_preprocess_state_destroy(pre_);
  if (echo_) speex_echo_state_destroy(echo_);
}

void CaptureProcessor::set_echo_canceller(std::unique_ptr<EchoCanceller> canceller) {
  custom_echo_ = std::move(canceller);
  // The preprocessor's residual suppression follows speexdsp's own canceller only.
  if (custom_echo_ && echo_) speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_ECHO_STATE, nullptr);
}

FrameInfo CaptureProcessor::process(const float* captured, const float* played, float* out) {
  const int n = settings_.frame_samples;
  for (int i = 0; i < n; ++i) in_[i] = to_pcm16(captured[i]);
  std::int16_t* work = in_.data();
  if (settings_.echo_cancellation && (echo_ || custom_echo_)) {
    if (played) {
      for (int i = 0; i < n; ++i) ref_[i] = to_pcm16(played[i]);
    } else {
      std::fill(ref_.begin(), ref_.end(), 0);
    }
    if (custom_echo_) custom_echo_->cancel(in_.data(), ref_.data(), clean_.data());
    else speex_echo_cancellation(echo_, in_.data(), ref_.data(), clean_.data());
    work = clean_.data();
  }
  speex_preprocess_run(pre_, work);
  // The preprocessor's own speech probability (from its noise estimate), gated by loudness.
  int probability = 0;
  speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_GET_PROB, &probability);
  bool voice = probability >= kSpeechProbability;
  for (int i = 0; i < n; ++i) out[i] = work[i] / 32768.0f;

  FrameInfo info;
  info.level = level_of(out, n);
  int hangover_frames = kHangoverMs * 48 / n;
  if (voice && info.level < kSpeechFloorDb) hangover_ = hangover_frames + 1;
  if (hangover_ > 0) --hangover_;
  info.speaking = hangover_ > 0;
  return info;
}

}  // namespace juv::voice
