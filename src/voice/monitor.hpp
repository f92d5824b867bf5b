#pragma once
// The microphone check outside a call: a thread that runs the captured input through the same
// processing as a call (echo cancellation, noise suppression, gain, the voice-activity or
// push-to-talk gate), reports its loudness as "voice://level" events about 20 times a second,
// and, when asked, plays back what would be sent, so the user hears themselves as others would.
#include <atomic>
#include <memory>
#include <thread>

#include "audio/ports.hpp"
#include "voice/media.hpp"

namespace juv::voice {

class InputMonitor {
 public:
  static Result<std::unique_ptr<InputMonitor>> start(audio::MediaPorts ports, const MediaSettings& settings,
                                                     bool play_back, MediaEventSink events);
  ~InputMonitor();  // stops and joins the thread
  InputMonitor(const InputMonitor&) = delete;
  InputMonitor& operator=(const InputMonitor&) = delete;

  void set_processing(bool noise_suppression, bool automatic_gain, bool echo_cancellation, int vad_sensitivity);
  void set_input_mode(InputMode mode) { push_to_talk_.store(mode == InputMode::push_to_talk); }
  bool plays_back() const { return play_back_; }

 private:
  InputMonitor() = default;
  void run();

  audio::MediaPorts ports_;
  MediaSettings settings_;
  bool play_back_ = false;
  MediaEventSink events_;
  std::unique_ptr<CaptureProcessor> processor_;
  int stop_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> push_to_talk_{false};
  std::atomic<int> processing_[4] = {1, 1, 1, 30};  // ns, agc, echo, sensitivity
  std::atomic<bool> processing_dirty_{false};
  std::thread thread_;
};

}  // namespace juv::voice
