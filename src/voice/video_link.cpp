/*
 * VideoLink carries screen-share video between the interface and encoder threads on one side and
 * the media thread on the other. Other threads only touch the mutex-guarded queues and sets or the
 * atomics, then poke the eventfd. tick() copies that shared state under the lock into
 * media-thread-only fields and does the sending outside the lock. As a sharer, queued frames are
 * split into fragments and sealed in send_frame, and on_pong steers target_kbps_. As a viewer,
 * update_subscriptions matches the roster's sharers against the watched users, on_video feeds each
 * subscription's assembler, and request_keyframes asks again after a loss, spaced by the round
 * trip.
 */
#include "voice/video_link.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace juv::voice {
namespace {

// While anything is subscribed, a video report goes out at most once per 200 ms.
constexpr std::uint64_t kReportUs = 200'000;
// After subscribing the server already asked the sharer for a keyframe: ask again only if none
// came by then.
constexpr std::uint64_t kFirstRequestUs = 500'000;
// Floor on the keyframe request spacing: at a 40 ms round trip, 1.5 x RTT is 60 ms, so 100 ms
// applies; at 200 ms it is 300 ms.
constexpr std::uint64_t kMinRequestUs = 100'000;
constexpr std::uint64_t kUnwantedRepeatUs = 1'000'000;
// A third frame arriving while two still wait empties the queue.
constexpr std::size_t kMaxQueuedFrames = 2;

}  // namespace

VideoLink::VideoLink(VideoFrameSink sink) : sink_(std::move(sink)) {
  // Non-blocking, so draining it never stalls; if creation fails, wake_fd_ is negative and poke()
  // and the destructor skip it.
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

VideoLink::~VideoLink() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void VideoLink::poke() {
  // Each write adds to the eventfd counter, so several pokes before the media thread reads leave
  // it readable just once.
  if (wake_fd_ >= 0) eventfd_write(wake_fd_, 1);
}

void VideoLink::set_sharing(bool sharing) {
  sharing_.store(sharing);
  // Zero means no size limit until on_video_size reports one for this share.
  viewers_size_.store(0);  // a new share has no viewers yet
  if (!sharing) {
    std::lock_guard lock(lock_);
    // Frames queued before sharing stopped are dropped so they are not sent in a later share.
    outgoing_.clear();
  }
  poke();
}

void VideoLink::push_frame(EncodedFrame frame) {
  {
    std::lock_guard lock(lock_);
    // Example: two frames wait and a delta frame arrives. The queue is emptied,
    // take_keyframe_request() will return true, and the delta frame is dropped without a poke. A
    // keyframe instead becomes the first frame of the new queue.
    if (outgoing_.size() >= kMaxQueuedFrames) {
      // Frames pile up faster than they go: start over at a keyframe rather than send late ones.
      outgoing_.clear();
      keyframe_wanted_.store(true);
      if (!frame.keyframe) return;
    }
    outgoing_.push_back(std::move(frame));
  }
  poke();
}

void VideoLink::set_bitrate_range(std::uint32_t start_kbps, std::uint32_t min_kbps, std::uint32_t max_kbps) {
  min_kbps_.store(min_kbps);
  max_kbps_.store(max_kbps);
  // Start is held inside the range, e.g. start 3000 with 150..2500 gives 2500.
  target_kbps_.store(std::clamp(start_kbps, min_kbps, max_kbps));
}

void VideoLink::watch(const std::string& user_id, bool watching) {
  {
    std::lock_guard lock(lock_);
    if (watching) {
      watched_ids_.insert(user_id);
    } else {
      watched_ids_.erase(user_id);
      // Marks the sizes changed only if a size was kept for this user, and keeps any earlier
      // change that tick() has not copied yet.
      sizes_changed_ = shown_sizes_.erase(user_id) > 0 || sizes_changed_;
    }
    // The next tick copies watched_ids_ and resubscribes at once.
    watch_changed_ = true;
  }
  poke();
}

void VideoLink::show_size(const std::string& user_id, wire::VideoSize size) {
  {
    std::lock_guard lock(lock_);
    // operator[] adds a default size for a new user, so a first call with the default size returns
    // without a poke.
    wire::VideoSize& kept = shown_sizes_[user_id];
    if (kept == size) return;
    kept = size;
    sizes_changed_ = true;
  }
  poke();
}

wire::VideoSize VideoLink::viewers_size() const {
  const std::uint32_t v = viewers_size_.load(std::memory_order_relaxed);
  // Unpacks width << 16 | height; a stored 0 gives 0 x 0, meaning no limit.
  return wire::VideoSize{static_cast<std::uint16_t>(v >> 16), static_cast<std::uint16_t>(v & 0xffff)};
}

void VideoLink::on_video_size(wire::VideoSize size) {
  // An unlimited size is stored as 0; 1280 x 720 is stored as 1280 << 16 | 720.
  viewers_size_.store(size.limited() ? (std::uint32_t{size.width} << 16) | size.height : 0, std::memory_order_relaxed);
}

void VideoLink::want_keyframe(const std::string& user_id) {
  {
    std::lock_guard lock(lock_);
    // Kept by user id; tick() restarts the assembler of each subscription with that user and then
    // clears the set.
    keyframes_wanted_.insert(user_id);
  }
  poke();
}

void VideoLink::on_keyframe_request() {
  // A flag, not a count: several requests before the encoder calls take_keyframe_request()
  // collapse into one keyframe.
  keyframe_wanted_.store(true);
  counters_.keyframes_asked.fetch_add(1, std::memory_order_relaxed);
}

void VideoLink::on_roster(const std::vector<wire::Participant>& roster, std::uint32_t self) {
  // The participant map is rebuilt from scratch. This user's own entry only sets self_user_ and is
  // never put in sharing_users_, so the own share is not subscribed and the preview comes from
  // send_frame.
  self_ = self;
  sharing_users_.clear();
  for (const auto& p : roster) {
    if (p.id == self) self_user_ = p.user_id;
    else if (p.sharing()) sharing_users_[p.id] = p.user_id;
  }
  // Makes the next update_subscriptions resend every subscription and size.
  next_resubscribe_us_ = 0;  // apply at once
}

void VideoLink::on_pong(const wire::ClientStats& stats) {
  if (!sharing_.load()) return;
  const std::uint32_t rtt = stats.smoothed_rtt_us;
  // The lowest nonzero smoothed round trip seen since construction is the baseline for detecting
  // queueing.
  if (rtt && (!min_rtt_us_ || rtt < min_rtt_us_)) min_rtt_us_ = rtt;
  double kbps = target_kbps_.load();
  // Loss on the way up means the path is full; a round trip far above its best means queues
  // are building. Either lowers the rate; a clean path raises it slowly.
  if (stats.uplink_loss > 0.10f) kbps *= 0.6;
  else if (stats.uplink_loss > 0.02f || (min_rtt_us_ && rtt > 2 * min_rtt_us_ + 100'000)) kbps *= 0.85;
  else kbps *= 1.08;
  // Example with target 2000 and best RTT 30 ms: loss 0.05 gives 1700; loss 0 with RTT 170 ms
  // (over 160 ms) also gives 1700; a clean path gives 2160. The result is clamped to [min, max].
  target_kbps_.store(static_cast<std::uint32_t>(std::clamp<double>(kbps, min_kbps_.load(), max_kbps_.load())));
}

void VideoLink::send_frame(wire::ClientSession& wire, const EncodedFrame& f, const Send& send) {
  const wire::FragmentPlan plan = wire::plan_fragments(f.data.size());
  // A plan with no fragments sends nothing and uses no frame number.
  if (plan.count == 0) return;
  // All fragments of one frame share this number, with their index i and the count.
  const std::uint32_t number = frame_number_++;
  for (std::uint16_t i = 0; i < plan.count; ++i) {
    const wire::VideoHeader h{static_cast<std::uint8_t>(f.keyframe ? wire::VIDEO_KEYFRAME : 0), wire::CODEC_VP8,
                              number, f.timestamp, i, plan.count};
    const wire::Bytes d = wire.seal_video(h, wire::Bytes(f.data.data() + plan.offset(i), plan.length(i)));
    // If sealing fails, the rest of the frame is not sent and frames_sent is not counted.
    if (d.empty()) return;
    send(d);
    counters_.fragments_sent.fetch_add(1, std::memory_order_relaxed);
    counters_.bytes_sent.fetch_add(d.size(), std::memory_order_relaxed);
  }
  counters_.frames_sent.fetch_add(1, std::memory_order_relaxed);
  // The server does not send a sharer its own frames, so the preview gets them here; the sink's
  // return value is not used.
  if (preview_ && !self_user_.empty() && sink_)
    sink_(ShownFrame{self_user_, number, f.timestamp, f.keyframe, wire::Bytes(f.data.data(), f.data.size())});
}

void VideoLink::tick(wire::ClientSession& wire, std::uint64_t now_us, const Send& send) {
  // Nothing is done while disconnected, and queued frames stay in outgoing_ until a connected
  // tick.
  if (!wire.connected()) return;
  const bool sharing = sharing_.load();
  // The flag is sent again whenever it differs from what was last sent or from what the session
  // holds.
  if (sharing != sent_sharing_ || sharing != wire.sharing()) {
    send(wire.set_sharing(sharing, now_us));
    sent_sharing_ = sharing;
  }
  {
    std::lock_guard lock(lock_);
    // Frames move out under the lock and are sealed and sent after it is released, so push_frame
    // on the encoder thread does not wait on sending.
    sending_.assign(std::make_move_iterator(outgoing_.begin()), std::make_move_iterator(outgoing_.end()));
    outgoing_.clear();
    if (watch_changed_) {
      watched_ = watched_ids_;
      watch_changed_ = false;
      next_resubscribe_us_ = 0;
    }
    if (sizes_changed_) {
      sizes_ = shown_sizes_;
      sizes_changed_ = false;
    }
    for (auto& [id, w] : subscribed_) {
      if (keyframes_wanted_.count(w.user_id)) {
        w.assembler.restart();
        // Asking from now lets request_keyframes below send the request in this same tick.
        w.next_request_us = now_us;
      }
    }
    // Requests naming users with no subscription are dropped.
    keyframes_wanted_.clear();
  }
  // Frames queued while not sharing are discarded.
  if (sharing)
    for (const EncodedFrame& f : sending_) send_frame(wire, f, send);
  sending_.clear();

  update_subscriptions(wire, now_us, send);
  request_keyframes(wire, now_us, send);
  if (!subscribed_.empty() && now_us >= next_report_us_) {
    send(wire.make_video_report());
    next_report_us_ = now_us + kReportUs;
  }
  // Example: subscribed, resubscribe due at 5.0 s, report at 4.2 s, and one share waiting for a
  // keyframe with its request at 4.1 s; the result is 4.1 s.
  next_due_us_ = subscribed_.empty() ? next_resubscribe_us_ : std::min(next_resubscribe_us_, next_report_us_);
  for (const auto& [_, w] : subscribed_)
    if (w.assembler.needs_keyframe()) next_due_us_ = std::min(next_due_us_, w.next_request_us);
}

void VideoLink::update_subscriptions(wire::ClientSession& wire, std::uint64_t now_us, const Send& send) {
  // Recomputed each tick from the latest watched copy.
  preview_ = !self_user_.empty() && watched_.count(self_user_) > 0;
  // Watched and sharing: subscribe (new ones at once, all again every keep-alive interval).
  const bool resend = now_us >= next_resubscribe_us_;
  for (const auto& [id, user] : sharing_users_) {
    if (!watched_.count(user)) continue;
    auto [it, added] = subscribed_.try_emplace(id);
    if (added) {
      it->second.source = id;
      it->second.user_id = user;
      // The server already asked the sharer on subscribing, so the first request waits 500 ms.
      it->second.next_request_us = now_us + kFirstRequestUs;
    }
    if (added || resend) send(wire.make_subscribe(id, true));
    // Its size with each subscription, and at once when it changes.
    auto size = sizes_.find(user);
    const wire::VideoSize shown = size == sizes_.end() ? wire::VideoSize{} : size->second;
    // A limited size is sent with each (re)subscription. Any change is sent at once, including a
    // return to 0 x 0.
    if ((shown.limited() && (added || resend)) || shown != it->second.size) {
      send(wire.make_video_size(id, shown));
      it->second.size = shown;
    }
  }
  // No longer watched, or no longer sharing: unsubscribe and forget the frames.
  for (auto it = subscribed_.begin(); it != subscribed_.end();) {
    auto sharer = sharing_users_.find(it->first);
    if (sharer != sharing_users_.end() && watched_.count(sharer->second)) {
      ++it;
      continue;
    }
    send(wire.make_subscribe(it->first, false));
    // Erasing drops the assembler and any partial frames of that share.
    it = subscribed_.erase(it);
  }
  // Everything is resent once per keep-alive interval.
  if (resend) next_resubscribe_us_ = now_us + std::uint64_t{wire.keepalive_ms()} * 1000;
}

std::uint64_t VideoLink::request_interval_us(const wire::ClientSession& wire) const {
  // Requests are spaced at 1.5 round trips, at least 100 ms, so a keyframe already on its way is
  // not asked for twice.
  return std::max<std::uint64_t>(kMinRequestUs, wire.stats().smoothed_rtt_us * 3 / 2);
}

void VideoLink::request_keyframes(wire::ClientSession& wire, std::uint64_t now_us, const Send& send) {
  // Fragments older than 250 ms plus two round trips are given up, e.g. 350 ms at a 50 ms round
  // trip.
  const std::uint64_t max_age = 250'000 + 2ull * wire.stats().smoothed_rtt_us;
  for (auto& [id, w] : subscribed_) {
    const bool had = !w.assembler.needs_keyframe();
    w.assembler.expire(now_us, max_age);
    // Only the change from decoding to waiting counts as one loss; a share still waiting is not
    // counted again.
    if (had && w.assembler.needs_keyframe()) {
      counters_.frames_lost.fetch_add(1, std::memory_order_relaxed);
      w.next_request_us = now_us;  // a fresh loss: ask at once
    }
    if (w.assembler.needs_keyframe() && now_us >= w.next_request_us) {
      send(wire.make_keyframe_request(id));
      counters_.keyframe_requests_sent.fetch_add(1, std::memory_order_relaxed);
      w.next_request_us = now_us + request_interval_us(wire);
    }
  }
}

void VideoLink::on_video(wire::ClientSession& wire, const wire::VideoIn& v, std::uint64_t now_us, const Send& send) {
  auto it = subscribed_.find(v.source);
  if (it == subscribed_.end()) {
    // Video of a share not watched (an unsubscribe was lost): say so again, once a second.
    std::uint64_t& until = unwanted_until_[v.source];
    if (now_us >= until) {
      send(wire.make_subscribe(v.source, false));
      until = now_us + kUnwantedRepeatUs;
    }
    return;
  }
  Watched& w = it->second;
  const bool had = !w.assembler.needs_keyframe();
  w.assembler.add(v.header, v.data, now_us, [&](const wire::AssembledFrame& f) {
    // With no sink, every whole frame counts as shown.
    if (!sink_ || sink_(ShownFrame{w.user_id, f.frame, f.timestamp, f.keyframe, f.data})) {
      counters_.frames_shown.fetch_add(1, std::memory_order_relaxed);
    } else {
      counters_.frames_not_shown.fetch_add(1, std::memory_order_relaxed);
      // A refused frame restarts the share so it waits for a keyframe, as after a loss.
      w.assembler.restart();
    }
  });
  if (had && w.assembler.needs_keyframe()) {
    counters_.frames_lost.fetch_add(1, std::memory_order_relaxed);
    w.next_request_us = now_us;
    // Asks at once instead of waiting for the next tick; this also expires and checks the other
    // subscriptions.
    request_keyframes(wire, now_us, send);
  }
}

}  // namespace juv::voice
