#pragma once
// Screen sharing in the voice server: the forwarding thread hands every video packet to one
// VideoRelay, which sends each share only to the participants who subscribed to it.
//
// Per share it keeps the last few frames (a fixed ring: a share's memory does not depend on
// its viewers). Per viewer and share it keeps a queue of the fragments still to send, never
// holding more than `video_queue_frames` frames: when a newer frame would exceed that, the
// viewer's queue is emptied, it waits for the next keyframe (nothing undecodable is sent to it)
// and the sharer is asked for one. Each viewer is paced at a rate that follows its own reports
// (loss lowers it, a clean path raises it, silence while video is sent halves it), so a slow or
// absent viewer loses frames alone and costs the others nothing.
//
// Each viewer may say how large it shows a share (VIDEO_SIZE); the sharer is told the largest
// size among the share's viewers whenever that changes (no limit while a viewer has not said,
// or nobody watches), so it encodes no more pixels than anyone shows.
//
// Runs on the forwarding thread only; not synchronised.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "voice/wire.hpp"

namespace juvb {

struct VsSession;  // voice_server.cpp
struct VoiceServerStats;

struct VideoRelayOptions {
  std::uint32_t queue_frames = 2;              // frames held per viewer and share at most
  std::uint32_t viewer_start_rate = 2'500'000; // bytes per second a new viewer is paced at
  std::uint32_t viewer_max_rate = 12'500'000;
  std::uint32_t viewer_min_rate = 32'000;
  std::uint32_t keyframe_interval_ms = 200;    // keyframe requests relayed to one sharer at most this often
  std::uint32_t report_timeout_ms = 1000;      // a viewer sent video but silent this long: rate halved
};

class VideoRelay {
 public:
  // Seals `body` as a packet of `type` for the session's current connection and queues it;
  // false when the session has no connection.
  using Send = std::function<bool(VsSession&, juv::wire::PacketType, juv::wire::Bytes)>;

  VideoRelay(VideoRelayOptions options, VoiceServerStats& counts, Send send);
  ~VideoRelay();

  // A fragment from a sharer; `body` is what viewers get (source id, video header, bytes).
  void on_fragment(VsSession& sharer, const juv::wire::VideoHeader& h, juv::wire::Bytes body, std::uint64_t now);
  // Idempotent; a new subscription waits for a keyframe and asks the sharer for one.
  void subscribe(VsSession& viewer, VsSession& sharer, std::uint64_t now);
  void unsubscribe(VsSession& viewer, VsSession& sharer);
  bool subscribed(VsSession& viewer, VsSession& sharer) const;
  // The size `viewer` shows `sharer`'s share at (0 x 0: no limit); ignored unless subscribed.
  void set_view_size(VsSession& viewer, VsSession& sharer, juv::wire::VideoSize size);
  // Tells the sharer its viewers' largest size again (a lost VIDEO_SIZE heals at the next
  // keep-alive); nothing unless it has viewers.
  void remind_size(VsSession& sharer);
  // A subscribed viewer lost a frame.
  void request_keyframe(VsSession& sharer, std::uint64_t now);
  void report(VsSession& viewer, const juv::wire::VideoReportBody& r, std::uint64_t now);
  // The sharer stopped sharing: its viewers' subscriptions and its frames go.
  void end_share(VsSession& sharer);
  // The session ended or disconnected: as sharer and as viewer.
  void forget(VsSession& s);

  // Sends what each viewer's pace allows now; returns when something is next due (0: nothing
  // waits).
  std::uint64_t pump(std::uint64_t now);

  struct Share;
  struct Viewer;
  struct Sub;

 private:
  Share& share_of(VsSession& sharer);
  void enqueue(Sub& sub, std::uint32_t frame, std::uint16_t index, std::uint64_t now);
  void push(Sub& sub, std::uint32_t frame, std::uint16_t index);
  void clear(Sub& sub);
  // Ends a subscription; the sharer is told its viewers' new size unless the share is ending.
  void remove(Sub& sub, bool tell_sharer = true);
  // Tells the sharer the largest size its viewers show, if that changed (or `always`).
  void tell_size(Share& share, bool always = false);
  std::uint64_t pump_viewer(Viewer& v, std::uint64_t now);
  void note_queued(std::int64_t delta);

  VideoRelayOptions opt_;
  VoiceServerStats& counts_;
  Send send_;
  std::unordered_map<VsSession*, std::unique_ptr<Share>> shares_;
  std::unordered_map<VsSession*, std::unique_ptr<Viewer>> viewers_;
};

}  // namespace juvb
