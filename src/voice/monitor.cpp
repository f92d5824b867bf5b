/*
 * Runs the microphone check on its own thread. start builds a CaptureProcessor from the settings
 * and launches run, which sleeps on the stop eventfd and the ports' wake fd, pops whole capture
 * frames with a matching echo-reference frame, processes them, optionally pushes what would be
 * sent to the playback ring, and raises level events. Setters on other threads only store atomics,
 * which the thread applies before its next frames. The destructor sets the stop flag and signals
 * the eventfd before joining.
 */
#include "voice/monitor.hpp"

#include "voice/codec.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <vector>

namespace juv::voice {

Result<std::unique_ptr<InputMonitor>> InputMonitor::start(audio::MediaPorts ports, const MediaSettings& settings,
                                                          bool play_back, MediaEventSink events) {
  if (!ports.capture || !ports.playback || !ports.echo_reference) return fail("The voice media path is not ready");
  // Frames shorter than the default frame get half a processing block as the preprocessor's
  // sub-block; create rejects any sub-block that does not divide kProcessBlock.
  const int pre_block = settings.frame_samples < kDefaultFrameSamples ? kProcessBlock / 2 : kProcessBlock;
  JUV_TRY_ASSIGN(processor, CaptureProcessor::create({settings.frame_samples, pre_block, settings.echo,
                                                      settings.noise_suppression, settings.automatic_gain,
                                                      threshold_level(settings.vad_sensitivity)}));
  std::unique_ptr<InputMonitor> m(new InputMonitor());
  m->ports_ = std::move(ports);
  m->settings_ = settings;
  m->play_back_ = play_back;
  m->events_ = std::move(events);
  m->processor_ = std::move(processor);
  m->push_to_talk_.store(settings.input_mode == InputMode::push_to_talk);
  m->stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m->stop_fd_ < 0) return fail("Failed to create the microphone check's event");
  try {
    // The thread holds a raw pointer to the monitor; this is sound only because the destructor
    // joins the thread before any member is destroyed.
    m->thread_ = std::thread([p = m.get()] { p->run(); });
  } catch (const std::system_error& e) {
    return fail(std::string("Failed to start the microphone check: ") + e.what());
  }
  return m;
}

InputMonitor::~InputMonitor() {
  stop_.store(true);
  // Signalling the eventfd wakes poll at once instead of after its 100 ms timeout.
  if (stop_fd_ >= 0) eventfd_write(stop_fd_, 1);
  if (thread_.joinable()) thread_.join();
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void InputMonitor::set_processing(bool ns, bool agc, bool echo, int sensitivity) {
  processing_[0].store(ns);
  processing_[1].store(agc);
  processing_[2].store(echo);
  processing_[3].store(sensitivity);
  // The flag is stored after the four values, so a call that races with the thread's loads sets it
  // again and is applied on the next wake.
  processing_dirty_.store(true);
}

void InputMonitor::run() {
  const std::size_t frame = static_cast<std::size_t>(settings_.frame_samples);
  std::vector<float> captured(frame), reference(frame), processed(frame), silence(frame, 0.0f);
  auto& cap = *ports_.capture;
  auto& ref = *ports_.echo_reference;
  // Input queued before the check started is discarded so that it processes only live audio.
  cap.skip(cap.size());
  ref.skip(ref.size());
  std::int64_t last_report = 0;
  while (!stop_.load()) {
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {ports_.wake_fd, POLLIN, 0}};
    // Without a wake fd (test layers) look every 5 ms.
    poll(fds, ports_.wake_fd >= 0 ? 2 : 1, ports_.wake_fd >= 0 ? 100 : 5);
    if (stop_.load()) break;
    if (ports_.wake_fd >= 0) {
      eventfd_t v;
      while (eventfd_read(ports_.wake_fd, &v) == 0) {
      }
    }
    if (processing_dirty_.exchange(false))
      processor_->configure(processing_[0].load(), processing_[1].load(), processing_[2].load(),
                            threshold_level(processing_[3].load()));
    // More than six frames queued means the thread fell behind, so only the newest frame is kept.
    // For example, with 960-sample frames and 7000 samples queued, 6040 are skipped.
    if (cap.size() > 6 * frame) cap.skip(cap.size() - frame);
    while (cap.size() >= frame) {
      cap.pop(captured.data(), frame);
      if (ref.size() > 2 * frame) ref.skip(ref.size() - frame);
      bool have_ref = ref.size() >= frame && ref.pop(reference.data(), frame) == frame;
      FrameInfo info = processor_->process(captured.data(), have_ref ? reference.data() : nullptr, processed.data());
      std::int64_t now = steady_ns();
      // In push-to-talk mode without a gate, nothing is ever transmitted.
      bool transmit = push_to_talk_.load() ? settings_.gate && settings_.gate->open(now) : info.speaking;
      // What others would hear: the processed voice while the gate is open, else nothing.
      if (play_back_ && ports_.playback->size() < 3 * frame)
        ports_.playback->push(transmit ? processed.data() : silence.data(), frame);
      if (events_ && now - last_report >= 50'000'000) {
        last_report = now;
        // level_of gives decibels below full scale as a positive number, so negating it yields
        // dBov. The 50 ms spacing gives about 20 reports a second.
        events_("voice://level", {{"level", -static_cast<int>(info.level)},
                                  {"speaking", info.speaking},
                                  {"transmitting", transmit}});
      }
    }
  }
}

}  // namespace juv::voice
