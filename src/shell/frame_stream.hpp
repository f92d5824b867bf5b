#pragma once
// Whole frames of the watched screen shares, from the voice media thread to the page, as one
// binary response that never ends: the page fetches kFramesPath on its own origin and reads the
// body as it comes. Each frame then costs the page a chunk or two of bytes, where an event cost
// a script to compile and a base64 text to decode.
//
// A record: u32 the length of what follows it, u8 flags (1 = keyframe), u16 width, u16 height
// (of a keyframe; 0 when unknown), u32 timestamp (90 kHz), u8 the length of the user id, the
// user id, then the VP8 frame. Numbers are little-endian.
//
// push() may be called on any thread; open() and the stream's reads belong to the main thread.
#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace juv::shell {

inline constexpr std::string_view kFramesPath = "/_share/frames";

struct FrameRecord {
  std::string_view user_id;
  std::uint32_t timestamp = 0;
  bool keyframe = false;
  std::uint16_t width = 0, height = 0;
  std::string_view data;
};

// The bytes of one record (a user id longer than 255 bytes is cut).
std::string frame_record(const FrameRecord& r);

class FrameStream {
 public:
  // Runs work on the main thread later (shell::post_to_main; tests pass their own).
  using Post = std::function<void(std::function<void()>)>;
  explicit FrameStream(Post post);
  ~FrameStream();
  FrameStream(const FrameStream&) = delete;
  FrameStream& operator=(const FrameStream&) = delete;

  // A stream for a new reader, to be the response's body (the caller owns the reference). The
  // former reader's stream ends, and what was queued for it is dropped: the page starts its
  // shares over at keyframes.
  GInputStream* open();

  // Queues a record for the reader. False when there is no reader, or it has kMaxQueued records
  // not yet taken (the main loop is behind: the share then restarts at a keyframe).
  bool push(std::string record);
  static constexpr std::size_t kMaxQueued = 4;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  Post post_;
};

}  // namespace juv::shell
