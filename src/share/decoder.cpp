/*
 * Wraps a libvpx VP8 decoder context behind a private Impl. create sets up a single-threaded
 * decoder and marks it ready, so the Impl destructor only destroys a context that was initialised.
 * decode feeds one compressed frame, then drains every picture libvpx yields for it. When asked,
 * it converts each picture from I420 into the caller's 32-bit buffer.
 */
#include "share/decoder.hpp"

#include <libyuv/convert_argb.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

namespace juv::share {

struct Vp8Decoder::Impl {
  vpx_codec_ctx_t codec{};
  bool ready = false;
  ~Impl() {
    // A failed vpx_codec_dec_init leaves ready false, so a half-built decoder is freed without
    // touching libvpx.
    if (ready) vpx_codec_destroy(&codec);
  }
};

Result<std::unique_ptr<Vp8Decoder>> Vp8Decoder::create() {
  auto d = std::unique_ptr<Vp8Decoder>(new Vp8Decoder());
  d->impl_ = std::make_unique<Impl>();
  vpx_codec_dec_cfg_t cfg{};
  cfg.threads = 1;
  if (vpx_codec_dec_init(&d->impl_->codec, vpx_codec_vp8_dx(), &cfg, 0) != VPX_CODEC_OK)
    return fail("The VP8 decoder is not available");
  d->impl_->ready = true;
  return d;
}

Vp8Decoder::~Vp8Decoder() = default;

Result<void> Vp8Decoder::decode(const std::uint8_t* data, std::size_t size, DecodedPicture& out, bool convert) {
  if (vpx_codec_decode(&impl_->codec, data, static_cast<unsigned>(size), nullptr, 0) != VPX_CODEC_OK)
    return fail(std::string("VP8 decoding failed: ") + vpx_codec_error(&impl_->codec));
  vpx_codec_iter_t it = nullptr;
  while (vpx_image_t* img = vpx_codec_get_frame(&impl_->codec, &it)) {
    // Without conversion the loop still drains every frame, so the decoder's state advances while
    // `out` keeps its old contents.
    if (!convert) continue;
    out.width = static_cast<int>(img->d_w);
    out.height = static_cast<int>(img->d_h);
    out.bgrx.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    // libyuv's ARGB is stored blue first in memory, which is the BGRx layout DecodedPicture::at
    // reads.
    libyuv::I420ToARGB(img->planes[0], img->stride[0], img->planes[1], img->stride[1], img->planes[2], img->stride[2],
                       out.bgrx.data(), out.width * 4, out.width, out.height);
  }
  return {};
}

}  // namespace juv::share
