#pragma once
// Screen sharing on a voice connection: what the media thread does with video, and the
// thread-safe doors other threads use to reach it.
//
// As a sharer: the encoder thread hands each encoded frame to push_frame(); the media thread
// splits it into VIDEO fragments, seals and sends them. Keyframe requests from the server and
// the bitrate the uplink allows (from the loss and round trip the keep-alives measure) go the
// other way, read by the encoder thread, as does the largest size the share's viewers show.
// As a viewer: watch() names the shares on the interface's stage (and how large it shows each);
// the media thread subscribes to those that the roster shows sharing, tells the server their sizes, reassembles their frames (FrameAssembler), asks for a
// keyframe after a loss, reports what it received, and hands every whole frame to the frame
// sink. A watched share of this user's own is its local preview: its own frames, not sent back
// by the server.
//
// Every public method may be called from any thread, except those marked "media thread".
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "voice/video_assembler.hpp"
#include "voice/wire_client.hpp"

namespace juv::voice {

struct EncodedFrame {
  std::vector<std::uint8_t> data;
  bool keyframe = false;
  std::uint32_t timestamp = 0;  // 90 kHz
};

// A whole frame for the interface: whose share, and the VP8 bytes (valid during the call).
struct ShownFrame {
  const std::string& user_id;
  std::uint32_t frame = 0;
  std::uint32_t timestamp = 0;
  bool keyframe = false;
  wire::Bytes data;
};
// Returns false when the frame could not be passed on (the interface is behind): the share
// then waits for a keyframe, as after a loss.
using VideoFrameSink = std::function<bool(const ShownFrame&)>;

struct VideoCounters {
  std::atomic<std::uint64_t> frames_sent{0}, fragments_sent{0}, bytes_sent{0};
  std::atomic<std::uint64_t> frames_shown{0}, frames_lost{0}, keyframe_requests_sent{0};
  std::atomic<std::uint64_t> keyframes_asked{0};  // requests the server passed to this sharer
  std::atomic<std::uint64_t> frames_not_shown{0};  // the sink could not take them
};

class VideoLink {
 public:
  using Send = std::function<void(wire::Bytes)>;

  explicit VideoLink(VideoFrameSink sink);
  ~VideoLink();
  VideoLink(const VideoLink&) = delete;
  VideoLink& operator=(const VideoLink&) = delete;

  // The eventfd the media thread polls: frames or settings changed.
  int wake_fd() const { return wake_fd_; }

  // ---- sharer ----
  void set_sharing(bool sharing);
  bool sharing() const { return sharing_.load(); }
  // Queues a frame to send; when two already wait (the media thread is behind), they are
  // dropped and the next frame must be a keyframe.
  void push_frame(EncodedFrame frame);
  // True once for each keyframe asked of this sharer since the last call.
  bool take_keyframe_request() { return keyframe_wanted_.exchange(false); }
  // The bitrate the uplink allows, in kbit/s, adapted within [min, max] from `start`.
  void set_bitrate_range(std::uint32_t start_kbps, std::uint32_t min_kbps, std::uint32_t max_kbps);
  std::uint32_t target_kbps() const { return target_kbps_.load(); }
  // The largest size this share's viewers show it at (no limit until the server says).
  wire::VideoSize viewers_size() const;

  // ---- viewer ----
  // The shares on the stage, by user id (this user's own: the local preview).
  void watch(const std::string& user_id, bool watching);
  // The largest size the interface shows a watched share at, in pixels (0 x 0: not known).
  void show_size(const std::string& user_id, wire::VideoSize size);
  // The interface could not use a share's frames: wait for a keyframe and ask for one.
  void want_keyframe(const std::string& user_id);

  const VideoCounters& counters() const { return counters_; }

  // ---- media thread ----
  // Sends what is due: the sharing flag, queued frames, (re)subscriptions, reports, keyframe
  // requests; gives up frames that stayed incomplete.
  void tick(wire::ClientSession& wire, std::uint64_t now_us, const Send& send);
  // When tick() next has something to do (frames queued meanwhile wake the thread by the fd).
  std::uint64_t next_due_us() const { return next_due_us_; }
  void on_video(wire::ClientSession& wire, const wire::VideoIn& v, std::uint64_t now_us, const Send& send);
  void on_keyframe_request();
  void on_video_size(wire::VideoSize size);
  void on_roster(const std::vector<wire::Participant>& roster, std::uint32_t self);
  // After each PONG: adapts the bitrate to the uplink's loss and round trip.
  void on_pong(const wire::ClientStats& stats);
  // Sharing or watching: video datagrams are coming or going, so the socket is read at once.
  bool busy() const { return sharing_.load(std::memory_order_relaxed) || !watched_.empty() || !subscribed_.empty(); }

 private:
  struct Watched {
    std::uint32_t source = 0;
    std::string user_id;
    wire::FrameAssembler assembler;
    std::uint64_t next_request_us = 0;
    wire::VideoSize size;  // last told to the server
  };
  void poke();
  void send_frame(wire::ClientSession& wire, const EncodedFrame& f, const Send& send);
  void update_subscriptions(wire::ClientSession& wire, std::uint64_t now_us, const Send& send);
  void request_keyframes(wire::ClientSession& wire, std::uint64_t now_us, const Send& send);
  std::uint64_t request_interval_us(const wire::ClientSession& wire) const;

  VideoFrameSink sink_;
  VideoCounters counters_;
  int wake_fd_ = -1;

  // Shared with other threads.
  std::mutex lock_;
  std::deque<EncodedFrame> outgoing_;
  std::set<std::string> watched_ids_;
  bool watch_changed_ = false;
  std::set<std::string> keyframes_wanted_;
  std::map<std::string, wire::VideoSize> shown_sizes_;  // by user id
  bool sizes_changed_ = false;
  std::atomic<bool> sharing_{false};
  std::atomic<std::uint32_t> viewers_size_{0};  // width << 16 | height
  std::atomic<bool> keyframe_wanted_{false};
  std::atomic<std::uint32_t> target_kbps_{2500};
  std::atomic<std::uint32_t> min_kbps_{150}, max_kbps_{2500};

  // Media thread only.
  bool sent_sharing_ = false;
  std::uint32_t frame_number_ = 0;
  std::uint32_t self_ = 0;
  std::string self_user_;
  bool preview_ = false;  // this user's own share is watched
  std::map<std::uint32_t, std::string> sharing_users_;  // from the roster: participant id -> user id
  std::set<std::string> watched_;                       // copy of watched_ids_
  std::map<std::string, wire::VideoSize> sizes_;        // copy of shown_sizes_
  std::map<std::uint32_t, Watched> subscribed_;         // by participant id
  std::map<std::uint32_t, std::uint64_t> unwanted_until_;  // unsubscribe again after this
  std::uint64_t next_resubscribe_us_ = 0, next_report_us_ = 0, next_due_us_ = 0;
  std::uint32_t min_rtt_us_ = 0;
  std::vector<EncodedFrame> sending_;
};

}  // namespace juv::voice
