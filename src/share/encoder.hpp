#pragma once
// VP8 in real-time mode (libvpx) for screen content: one frame in, one packet out at once (no
// look-ahead), a keyframe only when asked, the bitrate changed on the fly. The picture is
// scaled and converted (libyuv) into the encoder's I420 frame first.
//
// Not synchronised: the share's encoder thread owns it.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/result.hpp"
#include "share/capture.hpp"

namespace juv::share {

// A picture in the encoder's format: I420 at the encoded size (even width and height).
struct I420 {
  int width = 0, height = 0;
  std::vector<std::uint8_t> bytes;  // Y, then U, then V
  std::uint8_t* y() { return bytes.data(); }
  std::uint8_t* u() { return bytes.data() + static_cast<std::size_t>(width) * height; }
  std::uint8_t* v() { return u() + static_cast<std::size_t>(width / 2) * (height / 2); }
  void resize(int w, int h) {
    width = w;
    height = h;
    bytes.resize(static_cast<std::size_t>(w) * h * 3 / 2);
  }
};

// Scales `picture` to `out`'s size (keeping its own if they match) and converts it.
void to_i420(const Picture& picture, I420& out, std::vector<std::uint8_t>& scratch);

// The largest even size within `max_w` x `max_h` with the source's aspect ratio (the source's
// own size, made even, when it already fits).
void fit_size(int src_w, int src_h, int max_w, int max_h, int& w, int& h);

// Where the picture of a VP8 keyframe says its size; false for a delta frame or a cut one.
bool vp8_keyframe_size(const std::uint8_t* data, std::size_t size, int& width, int& height);

struct EncoderSettings {
  int width = 1280, height = 720;
  int fps = 30;
  std::uint32_t bitrate_kbps = 2500;
  int cpu_used = 12;  // libvpx speed: higher is faster, 4 to 16 in real time
};

class Vp8Encoder {
 public:
  static Result<std::unique_ptr<Vp8Encoder>> create(const EncoderSettings& settings);
  ~Vp8Encoder();
  Vp8Encoder(const Vp8Encoder&) = delete;
  Vp8Encoder& operator=(const Vp8Encoder&) = delete;

  // Encodes one frame; calls `out(data, size, keyframe)` for the packet it makes (none when the
  // rate control skipped the frame). `pts` in 90 kHz units.
  Result<void> encode(I420& frame, std::uint32_t pts, bool keyframe,
                      const std::function<void(const std::uint8_t*, std::size_t, bool)>& out);
  void set_bitrate(std::uint32_t kbps);
  std::uint32_t bitrate() const;
  int width() const;
  int height() const;

  struct Impl;

 private:
  Vp8Encoder() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace juv::share
