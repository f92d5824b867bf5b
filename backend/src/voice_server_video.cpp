#include "voice_server_video.hpp"

#include <algorithm>
#include <cstring>

#include "voice_server.hpp"

namespace juvb {

namespace w = juv::wire;

namespace {

// Frames of a share kept for its viewers: the two a viewer may hold, the one arriving, and one
// to spare for fragments arriving out of order.
constexpr std::size_t kFrames = 4;
constexpr std::size_t kSlot = w::MAX_BODY;  // one fragment as viewers get it
constexpr std::uint64_t kRateCheckUs = 200'000;

}  // namespace

struct VideoRelay::Share {
  struct Frame {
    bool used = false;
    bool key = false;
    std::uint32_t number = 0;
    std::uint16_t count = 0;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint16_t> length;  // 0: not received
  };
  VsSession* sharer = nullptr;
  std::array<Frame, kFrames> frames{};
  bool have_newest = false;
  std::uint32_t newest = 0;
  std::uint64_t keyframe_asked_us = 0;  // 0: no request outstanding
  std::vector<Sub*> subs;
  w::VideoSize told;  // the largest size of its viewers the sharer was last told

  Frame* frame(std::uint32_t number) {
    Frame& f = frames[number % kFrames];
    return f.used && f.number == number ? &f : nullptr;
  }
};

struct VideoRelay::Sub {
  struct Pending {
    std::uint32_t frame;
    std::uint16_t index;
    std::uint16_t bytes;
  };
  Viewer* viewer = nullptr;
  Share* share = nullptr;
  std::deque<Pending> queue;
  std::uint32_t queued_frames = 0;
  std::size_t queued_bytes = 0;
  bool waiting_key = true;
  std::uint32_t start = 0;  // the keyframe this viewer started (or restarted) at
  w::VideoSize size;        // how large the viewer shows the share (0 x 0: not said, no limit)
};

struct VideoRelay::Viewer {
  VsSession* session = nullptr;
  std::vector<std::unique_ptr<Sub>> subs;
  std::size_t next_sub = 0;  // round robin between shares
  double rate = 0;           // bytes per second
  double tokens = 0;
  std::uint64_t at_us = 0;
  bool have_base = false;
  std::uint64_t base_highest = 0;
  std::uint32_t base_received = 0;
  std::uint64_t last_report_us = 0, last_sent_us = 0, last_cut_us = 0;

  double burst() const { return std::max(65536.0, rate / 10); }
};

VideoRelay::VideoRelay(VideoRelayOptions options, VoiceServerStats& counts, Send send)
    : opt_(options), counts_(counts), send_(std::move(send)) {}

VideoRelay::~VideoRelay() = default;

void VideoRelay::note_queued(std::int64_t delta) {
  counts_.video_queued_bytes = static_cast<std::uint64_t>(static_cast<std::int64_t>(counts_.video_queued_bytes) + delta);
  counts_.video_queued_peak = std::max(counts_.video_queued_peak, counts_.video_queued_bytes);
}

VideoRelay::Share& VideoRelay::share_of(VsSession& sharer) {
  auto& s = shares_[&sharer];
  if (!s) {
    s = std::make_unique<Share>();
    s->sharer = &sharer;
  }
  return *s;
}

void VideoRelay::on_fragment(VsSession& sharer, const w::VideoHeader& h, w::Bytes body, std::uint64_t now) {
  Share& share = share_of(sharer);
  // Older than every frame kept: no viewer can use it any more.
  if (share.have_newest && !w::frame_after(h.frame, share.newest - kFrames)) {
    ++counts_.video_late;
    return;
  }
  Share::Frame& f = share.frames[h.frame % kFrames];
  if (!f.used || f.number != h.frame) {
    f.used = true;
    f.number = h.frame;
    f.key = h.keyframe();
    f.count = h.count;
    f.bytes.resize(std::size_t{h.count} * kSlot);
    f.length.assign(h.count, 0);
    if (!share.have_newest || w::frame_after(h.frame, share.newest)) share.newest = h.frame;
    share.have_newest = true;
    if (f.key) share.keyframe_asked_us = 0;  // the request was answered
  }
  if (f.count != h.count || f.length[h.index] != 0 || body.size() > kSlot) {
    ++counts_.video_late;  // a copy, or a fragment that contradicts its frame
    return;
  }
  std::memcpy(f.bytes.data() + std::size_t{h.index} * kSlot, body.data(), body.size());
  f.length[h.index] = static_cast<std::uint16_t>(body.size());
  ++counts_.video_received;
  for (Sub* sub : share.subs) {
    enqueue(*sub, h.frame, h.index, now);
    pump_viewer(*sub->viewer, now);  // cut through: out at once when the pace allows
  }
}

void VideoRelay::enqueue(Sub& sub, std::uint32_t frame, std::uint16_t index, std::uint64_t now) {
  Share::Frame* f = sub.share->frame(frame);
  if (!f) return;
  if (sub.waiting_key) {
    if (!f->key) return;
    // Start at this keyframe with every fragment of it that came so far.
    sub.waiting_key = false;
    sub.start = frame;
    for (std::uint16_t i = 0; i < f->count; ++i)
      if (f->length[i]) push(sub, frame, i);
    return;
  }
  if (w::frame_after(sub.start, frame)) return;  // from before the viewer's start
  const bool new_frame = sub.queue.empty() || sub.queue.back().frame != frame;
  if (new_frame && sub.queued_frames >= opt_.queue_frames) {
    // The viewer does not keep up: drop what it holds, let it restart at a keyframe.
    counts_.video_frames_dropped += sub.queued_frames;
    clear(sub);
    sub.waiting_key = true;
    request_keyframe(*sub.share->sharer, now);
    if (f->key) enqueue(sub, frame, index, now);
    return;
  }
  push(sub, frame, index);
}

void VideoRelay::push(Sub& sub, std::uint32_t frame, std::uint16_t index) {
  const Share::Frame* f = sub.share->frame(frame);
  const std::uint16_t bytes = f->length[index];
  if (sub.queue.empty() || sub.queue.back().frame != frame) ++sub.queued_frames;
  sub.queue.push_back({frame, index, bytes});
  sub.queued_bytes += bytes;
  note_queued(bytes);
}

void VideoRelay::clear(Sub& sub) {
  note_queued(-static_cast<std::int64_t>(sub.queued_bytes));
  sub.queue.clear();
  sub.queued_frames = 0;
  sub.queued_bytes = 0;
}

std::uint64_t VideoRelay::pump_viewer(Viewer& v, std::uint64_t now) {
  if (now > v.at_us) v.tokens = std::min(v.burst(), v.tokens + static_cast<double>(now - v.at_us) * v.rate / 1e6);
  v.at_us = now;
  const std::size_t n = v.subs.size();
  std::size_t idle = 0;
  // Round robin, one fragment at a time, while the pace allows (a fragment may overdraw it).
  while (v.tokens > 0 && idle < n) {
    Sub& sub = *v.subs[v.next_sub % n];
    v.next_sub = (v.next_sub + 1) % n;
    if (sub.queue.empty()) {
      ++idle;
      continue;
    }
    idle = 0;
    const Sub::Pending p = sub.queue.front();
    sub.queue.pop_front();
    sub.queued_bytes -= p.bytes;
    note_queued(-static_cast<std::int64_t>(p.bytes));
    if (sub.queue.empty() || sub.queue.front().frame != p.frame) --sub.queued_frames;
    const Share::Frame* f = sub.share->frame(p.frame);
    if (!f || f->length[p.index] == 0) continue;  // the ring moved past it
    if (send_(*v.session, w::PacketType::video_fragment,
              w::Bytes(f->bytes.data() + std::size_t{p.index} * kSlot, f->length[p.index]))) {
      ++counts_.video_forwarded;
      v.tokens -= p.bytes;
      v.last_sent_us = now;
    }
  }
  for (const auto& sub : v.subs)
    if (!sub->queue.empty()) return now + static_cast<std::uint64_t>(std::max(0.0, -v.tokens) * 1e6 / v.rate) + 1000;
  return 0;
}

std::uint64_t VideoRelay::pump(std::uint64_t now) {
  std::uint64_t due = 0;
  for (auto& [_, v] : viewers_) {
    // Video went out but no report came back: the viewer is gone or drowning.
    if (v->last_sent_us > v->last_report_us + opt_.report_timeout_ms * 1000ull &&
        now >= v->last_cut_us + opt_.report_timeout_ms * 1000ull) {
      v->rate = std::max<double>(opt_.viewer_min_rate, v->rate / 2);
      v->last_cut_us = now;
    }
    const std::uint64_t d = pump_viewer(*v, now);
    if (d && (!due || d < due)) due = d;
  }
  return due;
}

void VideoRelay::subscribe(VsSession& viewer, VsSession& sharer, std::uint64_t now) {
  auto& v = viewers_[&viewer];
  if (!v) {
    v = std::make_unique<Viewer>();
    v->session = &viewer;
    v->rate = opt_.viewer_start_rate;
    v->tokens = v->burst();
    v->at_us = now;
    v->last_report_us = v->last_cut_us = now;
  }
  for (const auto& sub : v->subs)
    if (sub->share->sharer == &sharer) return;
  Share& share = share_of(sharer);
  auto sub = std::make_unique<Sub>();
  sub->viewer = v.get();
  sub->share = &share;
  share.subs.push_back(sub.get());
  v->subs.push_back(std::move(sub));
  tell_size(share);
  request_keyframe(sharer, now);
}

void VideoRelay::set_view_size(VsSession& viewer, VsSession& sharer, w::VideoSize size) {
  auto it = viewers_.find(&viewer);
  if (it == viewers_.end()) return;
  for (const auto& sub : it->second->subs) {
    if (sub->share->sharer != &sharer) continue;
    sub->size = size;
    tell_size(*sub->share);
    return;
  }
}

void VideoRelay::tell_size(Share& share, bool always) {
  // The box that holds every viewer's picture; one viewer without a size lifts the limit.
  w::VideoSize largest;
  bool limited = !share.subs.empty();
  for (const Sub* sub : share.subs) {
    if (!sub->size.limited()) limited = false;
    largest.width = std::max(largest.width, sub->size.width);
    largest.height = std::max(largest.height, sub->size.height);
  }
  if (!limited) largest = {};
  if (largest == share.told && !always) return;
  std::array<std::uint8_t, w::VIDEO_SIZE_SHARER_BYTES> body;
  w::write_video_size(body.data(), largest);
  if (send_(*share.sharer, w::PacketType::video_size, body)) share.told = largest;
}

void VideoRelay::remind_size(VsSession& sharer) {
  auto it = shares_.find(&sharer);
  if (it != shares_.end() && !it->second->subs.empty()) tell_size(*it->second, true);
}

bool VideoRelay::subscribed(VsSession& viewer, VsSession& sharer) const {
  auto it = viewers_.find(&viewer);
  if (it == viewers_.end()) return false;
  return std::any_of(it->second->subs.begin(), it->second->subs.end(),
                     [&](const auto& sub) { return sub->share->sharer == &sharer; });
}

// Takes the subscription out of its share and its viewer; the viewer goes when it has none left.
void VideoRelay::remove(Sub& sub, bool tell_sharer) {
  clear(sub);
  Share& share = *sub.share;
  std::erase(share.subs, &sub);
  Viewer* v = sub.viewer;
  std::erase_if(v->subs, [&](const auto& s) { return s.get() == &sub; });
  if (v->subs.empty()) viewers_.erase(v->session);
  if (tell_sharer) tell_size(share);
}

void VideoRelay::unsubscribe(VsSession& viewer, VsSession& sharer) {
  auto it = viewers_.find(&viewer);
  if (it == viewers_.end()) return;
  for (const auto& sub : it->second->subs) {
    if (sub->share->sharer == &sharer) {
      remove(*sub);
      return;
    }
  }
}

void VideoRelay::request_keyframe(VsSession& sharer, std::uint64_t now) {
  Share& share = share_of(sharer);
  if (share.keyframe_asked_us && now < share.keyframe_asked_us + opt_.keyframe_interval_ms * 1000ull) return;
  if (send_(sharer, w::PacketType::keyframe_request, {})) {
    share.keyframe_asked_us = now;
    ++counts_.keyframe_requests;
  }
}

void VideoRelay::report(VsSession& viewer, const w::VideoReportBody& r, std::uint64_t now) {
  auto it = viewers_.find(&viewer);
  if (it == viewers_.end()) return;
  Viewer& v = *it->second;
  v.last_report_us = now;
  if (v.have_base && r.highest_counter > v.base_highest && now >= v.last_cut_us + kRateCheckUs) {
    const double expected = static_cast<double>(r.highest_counter - v.base_highest);
    const double got = static_cast<std::uint32_t>(r.received - v.base_received);
    if (expected < 8) return;  // too few to judge; keep the base
    const double loss = got >= expected ? 0 : (expected - got) / expected;
    if (loss > 0.05) {
      v.rate = std::max<double>(opt_.viewer_min_rate, v.rate * (1 - loss / 2));
      v.last_cut_us = now;
    } else if (loss < 0.01) {
      v.rate = std::min<double>(opt_.viewer_max_rate, v.rate * 1.05);
    }
  }
  v.have_base = true;
  v.base_highest = r.highest_counter;
  v.base_received = r.received;
}

void VideoRelay::end_share(VsSession& sharer) {
  auto it = shares_.find(&sharer);
  if (it == shares_.end()) return;
  const std::vector<Sub*> subs = it->second->subs;
  for (Sub* sub : subs) remove(*sub, false);  // the share ends: nothing to tell its sharer
  shares_.erase(it);
}

void VideoRelay::forget(VsSession& s) {
  end_share(s);
  auto it = viewers_.find(&s);
  if (it == viewers_.end()) return;
  std::vector<Sub*> subs;
  for (const auto& sub : it->second->subs) subs.push_back(sub.get());
  for (Sub* sub : subs) remove(*sub);  // the last one erases the viewer
}

}  // namespace juvb
