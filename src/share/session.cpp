/*
 * Runs one screen share as two threads that meet at a single hand-over slot guarded by lock_ and
 * wake_. The capture thread paces grabs at the frame rate, scales each changed picture to the
 * current target size and swaps it into handed_, merging keyframe requests. The encoder thread
 * takes whatever is in the slot, recreates its VP8 encoder when the frame size changes, and pushes
 * each packet to the video link. The destructor sets stop_, wakes both threads and joins them
 * before clearing the link's sharing flag.
 */
#include "share/session.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>

#include "common/log/log.hpp"

namespace juv::share {
namespace {

using Clock = std::chrono::steady_clock;

// Without a change, a frame is still forced at least once a second.
constexpr auto kRefresh = std::chrono::seconds(1);  // a frame at least this often (viewers see losses)
// The cap applied when the source resolution is requested.
constexpr int kMaxSourceWidth = 3840, kMaxSourceHeight = 2160;

// CPU time of the calling thread only, stored in the counters as a running total for each loop.
std::uint64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(t.tv_nsec);
}

// Steady-clock microseconds times 9/100: one second gives 90,000 ticks. The result wraps at 32
// bits, like an RTP timestamp.
std::uint32_t ts90(Clock::time_point t) {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() * 9 / 100);
}

// Bits per pixel and frame that keep screen content sharp: about 2.5 Mbit/s at 720p30.
std::uint32_t kbps_for(int w, int h, int fps) {
  // 1280 x 720 x 30 x 0.09 / 1000 gives 2488 kbps. A tiny window is raised to 300 and 4K at 60 fps
  // is held at 12000.
  const double kbps = static_cast<double>(w) * h * fps * 0.09 / 1000;
  return static_cast<std::uint32_t>(std::clamp(kbps, 300.0, 12000.0));
}

}  // namespace

Result<std::unique_ptr<ShareSession>> ShareSession::start(std::unique_ptr<FrameSource> source,
                                                          const ShareSettings& settings,
                                                          std::shared_ptr<voice::VideoLink> link,
                                                          std::function<void(const std::string&)> on_failed) {
  if (!source || !link) return fail("Screen sharing is not ready");
  std::unique_ptr<ShareSession> s(new ShareSession());
  s->settings_ = settings;
  // Any request below 60 becomes 30, and anything from 60 up becomes 60.
  s->settings_.fps = settings.fps >= 60 ? 60 : 30;
  s->source_ = std::move(source);
  s->link_ = std::move(link);
  s->on_failed_ = std::move(on_failed);
  s->link_->set_sharing(true);
  int w = 0, h = 0;
  // The starting bitrate range comes from the source's size at start; encode_loop resets it
  // whenever the encoded size changes.
  s->target_size(s->source_->width(), s->source_->height(), w, h);
  const std::uint32_t kbps = kbps_for(w, h, s->settings_.fps);
  s->link_->set_bitrate_range(kbps, 150, kbps * 3 / 2);
  // If the second thread cannot start, returning the failure destroys `s`, and its destructor
  // stops and joins the thread that did start.
  try {
    s->encode_ = std::thread([p = s.get()] { p->encode_loop(); });
    s->capture_ = std::thread([p = s.get()] { p->capture_loop(); });
  } catch (const std::system_error& e) {
    s->link_->set_sharing(false);
    return fail(std::string("Failed to start screen sharing: ") + e.what());
  }
  log::info(LOG_TARGET, "Screen share started",
            {{"width", w}, {"height", h}, {"fps", s->settings_.fps}, {"kbps", static_cast<unsigned>(kbps)}});
  return s;
}

// stop_ is set under the lock so neither thread can miss the wake-up between its predicate check
// and its wait.
ShareSession::~ShareSession() {
  {
    std::lock_guard lock(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  if (capture_.joinable()) capture_.join();
  if (encode_.joinable()) encode_.join();
  // Cleared only after both threads have ended, so no frame is pushed once the link has stopped
  // sharing.
  if (link_) link_->set_sharing(false);
  log::info(LOG_TARGET, "Screen share stopped", {{"frames", static_cast<unsigned long>(counters_.frames_encoded.load())}});
}

// The size comes from the settings' cap first, then is shrunk further to the viewers' largest tile
// when the link reports a limit.
void ShareSession::target_size(int src_w, int src_h, int& w, int& h) const {
  if (settings_.source_resolution) fit_size(src_w, src_h, kMaxSourceWidth, kMaxSourceHeight, w, h);
  else fit_size(src_w, src_h, 1280, 720, w, h);
  // No larger than the largest tile a viewer shows it in: the chosen quality is the upper bound.
  const wire::VideoSize shown = link_->viewers_size();
  if (shown.limited()) fit_size(w, h, shown.width, shown.height, w, h);
}

void ShareSession::capture_loop() {
  // At 30 fps the period is 33,333 microseconds; at 60 fps it is 16,666.
  const auto period = std::chrono::microseconds(1'000'000 / settings_.fps);
  I420 frame;
  std::vector<std::uint8_t> scratch;
  auto next = Clock::now();
  auto last_frame = Clock::time_point{};
  bool key_wanted = false;
  for (;;) {
    {
      std::unique_lock lock(lock_);
      // Returns true only when stop_ was set; a timeout just moves on to the next tick.
      if (wake_.wait_until(lock, next, [this] { return stop_; })) return;
    }
    const auto now = Clock::now();
    next += period;
    // After a slow grab the schedule restarts from now instead of firing a burst of late ticks.
    if (next < now) next = now + period;  // fell behind: skip, do not catch up
    // The link's request is taken first on every tick. A wanted keyframe stays wanted across ticks
    // until a frame is actually grabbed.
    key_wanted = link_->take_keyframe_request() || key_wanted;
    Picture picture;
    auto grabbed = source_->grab(picture, key_wanted || now - last_frame >= kRefresh);
    if (!grabbed) {
      log::error(LOG_TARGET, "Screen capture failed", {{"err", grabbed.error()}});
      if (on_failed_) on_failed_(grabbed.error());
      return;
    }
    // Nothing changed and nothing was forced, so nothing is handed over this tick.
    if (!*grabbed) continue;
    last_frame = now;
    counters_.frames_grabbed.fetch_add(1, std::memory_order_relaxed);
    int w = 0, h = 0;
    target_size(picture.width, picture.height, w, h);
    frame.resize(w, h);
    to_i420(picture, frame, scratch);
    {
      std::lock_guard lock(lock_);
      if (pending_) counters_.frames_replaced.fetch_add(1, std::memory_order_relaxed);
      // The new frame goes into the slot, and the old slot buffer comes back to be reused for the
      // next conversion.
      std::swap(handed_, frame);
      pending_ = true;
      // Merged rather than overwritten, so replacing an unencoded frame does not lose its keyframe
      // request.
      pending_key_ = pending_key_ || key_wanted;
      pending_ts_ = ts90(now);
    }
    key_wanted = false;
    wake_.notify_all();
    counters_.capture_cpu_ns.store(thread_cpu_ns(), std::memory_order_relaxed);
  }
}

// The encoder is created on the first frame and then kept until the frame size changes.
void ShareSession::encode_loop() {
  std::unique_ptr<Vp8Encoder> encoder;
  I420 frame;
  for (;;) {
    bool key = false;
    std::uint32_t ts = 0;
    {
      std::unique_lock lock(lock_);
      wake_.wait(lock, [this] { return stop_ || pending_; });
      // A frame still waiting at stop is dropped.
      if (stop_) return;
      std::swap(frame, handed_);
      pending_ = false;
      key = pending_key_;
      pending_key_ = false;
      ts = pending_ts_;
    }
    // A new size (a window was resized, the viewers' tiles changed) needs an encoder of that
    // size, starting at a keyframe, and the bitrate of that size.
    if (!encoder || encoder->width() != frame.width || encoder->height() != frame.height) {
      const std::uint32_t kbps = kbps_for(frame.width, frame.height, settings_.fps);
      link_->set_bitrate_range(kbps, 150, kbps * 3 / 2);
      EncoderSettings es;
      es.width = frame.width;
      es.height = frame.height;
      es.fps = settings_.fps;
      es.bitrate_kbps = link_->target_kbps();
      es.cpu_used = settings_.cpu_used;
      auto created = Vp8Encoder::create(es);
      if (!created) {
        log::error(LOG_TARGET, "Screen share encoder failed", {{"err", created.error()}});
        if (on_failed_) on_failed_(created.error());
        return;
      }
      encoder = std::move(*created);
      counters_.width.store(frame.width);
      counters_.height.store(frame.height);
      // A fresh encoder has no reference frames, so its first frame must be a keyframe.
      key = true;
    }
    // Follows the link's current target on every frame; Vp8Encoder::set_bitrate ignores an
    // unchanged value.
    encoder->set_bitrate(link_->target_kbps());
    auto done = encoder->encode(frame, ts, key, [&](const std::uint8_t* data, std::size_t size, bool keyframe) {
      counters_.frames_encoded.fetch_add(1, std::memory_order_relaxed);
      counters_.bytes.fetch_add(size, std::memory_order_relaxed);
      if (keyframe) counters_.keyframes.fetch_add(1, std::memory_order_relaxed);
      // The packet bytes are copied into the frame handed to the link, stamped with the capture
      // time of the frame.
      link_->push_frame(voice::EncodedFrame{std::vector<std::uint8_t>(data, data + size), keyframe, ts});
    });
    // A failed frame is only logged; the loop carries on with the next one.
    if (!done) log::error(LOG_TARGET, "Screen share frame not encoded", {{"err", done.error()}});
    counters_.encode_cpu_ns.store(thread_cpu_ns(), std::memory_order_relaxed);
  }
}

}  // namespace juv::share
