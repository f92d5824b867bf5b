#pragma once
// VP8 decoding in the host (libvpx) into 32-bit BGRx pictures: what a viewer would run if it
// decoded natively instead of in the page, and what tests use to look at shared frames.
#include <cstdint>
#include <memory>
#include <vector>

#include "common/result.hpp"

namespace juv::share {

struct DecodedPicture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> bgrx;  // width * 4 bytes a row
  std::uint32_t at(int x, int y) const {
    const std::uint8_t* p = bgrx.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];  // 0xRRGGBB
  }
};

class Vp8Decoder {
 public:
  static Result<std::unique_ptr<Vp8Decoder>> create();
  ~Vp8Decoder();
  Vp8Decoder(const Vp8Decoder&) = delete;
  Vp8Decoder& operator=(const Vp8Decoder&) = delete;

  // Decodes one frame into `out` (converted only when `convert`: decoding alone keeps the
  // reference frames right).
  Result<void> decode(const std::uint8_t* data, std::size_t size, DecodedPicture& out, bool convert = true);

  struct Impl;

 private:
  Vp8Decoder() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace juv::share
