#pragma once
// One screen share while it runs: a capture thread and an encoder thread between a frame
// source and the voice connection's video link.
//
// The capture thread ticks at the frame rate and grabs the picture when something changed (at
// least once a second, and at once when a keyframe is wanted), converts it to the encoder's
// size and hands it over; a frame the encoder had no time for is replaced by the newer one.
// The encoder thread encodes each frame handed over (a keyframe when the link asks for one) at
// the bitrate the link allows, and gives the packet to the link to send.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/result.hpp"
#include "share/capture.hpp"
#include "share/encoder.hpp"
#include "voice/video_link.hpp"

namespace juv::share {

struct ShareSettings {
  bool source_resolution = false;  // else at most 1280 x 720
  int fps = 30;                    // 30 or 60
  int cpu_used = 12;               // libvpx speed
};

struct ShareCounters {
  std::atomic<std::uint64_t> frames_grabbed{0}, frames_encoded{0}, frames_replaced{0}, keyframes{0}, bytes{0};
  std::atomic<std::uint64_t> capture_cpu_ns{0}, encode_cpu_ns{0};
  std::atomic<int> width{0}, height{0};
};

class ShareSession {
 public:
  // Starts sharing `source` on `link`. `on_failed` runs on the capture thread when the source
  // fails (the window closed): the owner should then stop the share.
  static Result<std::unique_ptr<ShareSession>> start(std::unique_ptr<FrameSource> source, const ShareSettings& settings,
                                                     std::shared_ptr<voice::VideoLink> link,
                                                     std::function<void(const std::string&)> on_failed);
  // Stops both threads and clears the sharing flag.
  ~ShareSession();
  ShareSession(const ShareSession&) = delete;
  ShareSession& operator=(const ShareSession&) = delete;

  const ShareSettings& settings() const { return settings_; }
  const ShareCounters& counters() const { return counters_; }

 private:
  ShareSession() = default;
  void capture_loop();
  void encode_loop();
  void target_size(int src_w, int src_h, int& w, int& h) const;

  ShareSettings settings_;
  std::unique_ptr<FrameSource> source_;
  std::shared_ptr<voice::VideoLink> link_;
  std::function<void(const std::string&)> on_failed_;
  ShareCounters counters_;

  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool pending_ = false, pending_key_ = false;
  std::uint32_t pending_ts_ = 0;
  I420 handed_;  // the frame waiting for the encoder

  std::thread capture_, encode_;
};

}  // namespace juv::share
