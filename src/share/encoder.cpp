/*
 * Turns captured BGRx pictures into I420 frames at the encoded size and encodes them with a libvpx
 * VP8 real-time encoder. fit_size picks an even output size that keeps the aspect ratio, and
 * to_i420 converts and scales into an I420 whose size the caller has already set.
 * Vp8Encoder::create fixes that size in the config, so encode rejects any frame of another size.
 * The caller needs a new encoder when the size changes. set_bitrate reconfigures the running
 * encoder. vp8_keyframe_size reads a keyframe's dimensions straight from its header.
 */
#include "share/encoder.hpp"

#include <libyuv/convert.h>
#include <libyuv/scale.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>

namespace juv::share {

void to_i420(const Picture& p, I420& out, std::vector<std::uint8_t>& scratch) {
  // When sizes match, a single conversion writes straight into `out`, whose chroma planes are half
  // the width.
  if (p.width == out.width && p.height == out.height) {
    libyuv::ARGBToI420(p.data, p.stride, out.y(), out.width, out.u(), out.width / 2, out.v(), out.width / 2, p.width,
                       p.height);
    return;
  }
  // Convert at the source's size, then scale the planes: a third of the bytes of scaling first.
  const int w = p.width & ~1, h = p.height & ~1;
  // Y plane plus two quarter-size chroma planes: 1920 x 1080 needs 3,110,400 bytes. The buffer is
  // kept by the caller across frames to avoid reallocating.
  scratch.resize(static_cast<std::size_t>(w) * h * 3 / 2);
  std::uint8_t* y = scratch.data();
  std::uint8_t* u = y + static_cast<std::size_t>(w) * h;
  std::uint8_t* v = u + static_cast<std::size_t>(w / 2) * (h / 2);
  libyuv::ARGBToI420(p.data, p.stride, y, w, u, w / 2, v, w / 2, w, h);
  libyuv::I420Scale(y, w, u, w / 2, v, w / 2, w, h, out.y(), out.width, out.u(), out.width / 2, out.v(), out.width / 2,
                    out.width, out.height, libyuv::kFilterBilinear);
}

void fit_size(int src_w, int src_h, int max_w, int max_h, int& w, int& h) {
  w = src_w;
  h = src_h;
  if (w > max_w || h > max_h) {
    // Cross-multiplying compares aspect ratios without division, in long to avoid overflow. For
    // 1920 x 1200 into 1280 x 720: 1,382,400 is not above 1,536,000, so height binds and the
    // result is 1152 x 720.
    if (static_cast<long>(w) * max_h > static_cast<long>(h) * max_w) {
      h = static_cast<int>(static_cast<long>(h) * max_w / w);
      w = max_w;
    } else {
      w = static_cast<int>(static_cast<long>(w) * max_h / h);
      h = max_h;
    }
  }
  // Clearing bit 0 rounds down to even. The floor of 2 keeps a 1-pixel or collapsed source
  // encodable.
  w = std::max(2, w & ~1);
  h = std::max(2, h & ~1);
}

bool vp8_keyframe_size(const std::uint8_t* d, std::size_t size, int& width, int& height) {
  // Frame tag (3 bytes, bit 0 clear for a keyframe), start code 9d 01 2a, then 14-bit sizes.
  if (size < 10 || (d[0] & 1) || d[3] != 0x9d || d[4] != 0x01 || d[5] != 0x2a) return false;
  // The top two bits of each 16-bit little-endian field hold the VP8 scaling mode, so only the low
  // 14 bits are the size.
  width = (d[6] | (d[7] << 8)) & 0x3fff;
  height = (d[8] | (d[9] << 8)) & 0x3fff;
  return width > 0 && height > 0;
}

struct Vp8Encoder::Impl {
  vpx_codec_ctx_t codec{};
  vpx_codec_enc_cfg_t cfg{};
  vpx_image_t image{};
  bool ready = false;
  int fps = 30;
  ~Impl() {
    if (ready) vpx_codec_destroy(&codec);
  }
};

Result<std::unique_ptr<Vp8Encoder>> Vp8Encoder::create(const EncoderSettings& s) {
  auto e = std::unique_ptr<Vp8Encoder>(new Vp8Encoder());
  e->impl_ = std::make_unique<Impl>();
  Impl& m = *e->impl_;
  if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &m.cfg, 0) != VPX_CODEC_OK)
    return fail("The VP8 encoder is not available");
  m.fps = s.fps;
  m.cfg.g_w = static_cast<unsigned>(s.width);
  m.cfg.g_h = static_cast<unsigned>(s.height);
  // A 90 kHz timebase, so the pts passed to encode are ticks of 1/90000 s.
  m.cfg.g_timebase = {1, 90000};
  m.cfg.g_threads = 1;
  m.cfg.g_lag_in_frames = 0;                            // a packet for every frame at once
  m.cfg.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
  m.cfg.g_pass = VPX_RC_ONE_PASS;
  m.cfg.rc_end_usage = VPX_CBR;
  m.cfg.rc_target_bitrate = s.bitrate_kbps;
  m.cfg.rc_min_quantizer = 4;
  m.cfg.rc_max_quantizer = 56;
  m.cfg.rc_undershoot_pct = 100;
  m.cfg.rc_overshoot_pct = 15;
  m.cfg.rc_buf_initial_sz = 500;
  m.cfg.rc_buf_optimal_sz = 600;
  m.cfg.rc_buf_sz = 1000;
  m.cfg.rc_dropframe_thresh = 0;
  m.cfg.kf_mode = VPX_KF_DISABLED;  // keyframes when a viewer needs one, never on a timer
  if (vpx_codec_enc_init(&m.codec, vpx_codec_vp8_cx(), &m.cfg, 0) != VPX_CODEC_OK)
    return fail(std::string("The VP8 encoder did not start: ") + vpx_codec_error(&m.codec));
  m.ready = true;
  // Controls are applied only after init succeeded and ready is set, so they never touch an
  // uninitialised context.
  vpx_codec_control(&m.codec, VP8E_SET_CPUUSED, s.cpu_used);
  vpx_codec_control(&m.codec, VP8E_SET_SCREEN_CONTENT_MODE, 1);
  vpx_codec_control(&m.codec, VP8E_SET_STATIC_THRESHOLD, 1);  // unchanged blocks cost nothing
  vpx_codec_control(&m.codec, VP8E_SET_NOISE_SENSITIVITY, 0);
  // A keyframe may take at most a few frames' worth of bits, so it arrives without a long burst.
  vpx_codec_control(&m.codec, VP8E_SET_MAX_INTRA_BITRATE_PCT, 600);
  return e;
}

Vp8Encoder::~Vp8Encoder() = default;

Result<void> Vp8Encoder::encode(I420& f, std::uint32_t pts, bool keyframe,
                                const std::function<void(const std::uint8_t*, std::size_t, bool)>& out) {
  Impl& m = *impl_;
  // The encoder was configured with a fixed size. A mismatched frame would be read with the wrong
  // plane offsets, so it is refused.
  if (static_cast<unsigned>(f.width) != m.cfg.g_w || static_cast<unsigned>(f.height) != m.cfg.g_h)
    return fail("A shared frame changed size");
  // Wraps the frame's own bytes without copying. Alignment 1 places U and V right after Y,
  // matching I420's contiguous layout.
  vpx_img_wrap(&m.image, VPX_IMG_FMT_I420, static_cast<unsigned>(f.width), static_cast<unsigned>(f.height), 1, f.y());
  // The frame duration in ticks: 90000 / 30 is 3000 per frame at 30 fps, and 1500 at 60.
  if (vpx_codec_encode(&m.codec, &m.image, pts, 90000 / static_cast<unsigned long>(m.fps), keyframe ? VPX_EFLAG_FORCE_KF : 0,
                       VPX_DL_REALTIME) != VPX_CODEC_OK)
    return fail(std::string("VP8 encoding failed: ") + vpx_codec_error(&m.codec));
  vpx_codec_iter_t it = nullptr;
  while (const vpx_codec_cx_pkt_t* p = vpx_codec_get_cx_data(&m.codec, &it)) {
    // Packets of other kinds, such as statistics, are not handed to `out`.
    if (p->kind == VPX_CODEC_CX_FRAME_PKT)
      out(static_cast<const std::uint8_t*>(p->data.frame.buf), p->data.frame.sz, (p->data.frame.flags & VPX_FRAME_IS_KEY) != 0);
  }
  return {};
}

void Vp8Encoder::set_bitrate(std::uint32_t kbps) {
  Impl& m = *impl_;
  // Skips reconfiguring when unchanged, so calling this for every frame costs nothing when the
  // rate is steady.
  if (kbps == m.cfg.rc_target_bitrate) return;
  m.cfg.rc_target_bitrate = kbps;
  vpx_codec_enc_config_set(&m.codec, &m.cfg);
}

std::uint32_t Vp8Encoder::bitrate() const { return impl_->cfg.rc_target_bitrate; }
int Vp8Encoder::width() const { return static_cast<int>(impl_->cfg.g_w); }
int Vp8Encoder::height() const { return static_cast<int>(impl_->cfg.g_h); }

}  // namespace juv::share
