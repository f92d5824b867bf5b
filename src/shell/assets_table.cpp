/*
 * Parses the embedded blob into views that point into the blob itself. table() parses it once, on
 * first use, and ends the program when it is malformed. Reader keeps a cursor that moves forward
 * through the header, reading 32-bit numbers in the machine's byte order. A text is an offset and
 * size pair, which is checked against the blob's bounds before it becomes a view.
 */
#include "shell/assets_table.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The blob's bounds, defined by src/shell/assets_blob.S.
extern "C" const char juv_assets_blob[];
extern "C" const char juv_assets_blob_end[];

namespace juv::shell::generated {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view blob) : blob_(blob) {}
  bool number(uint32_t& v) {
    if (pos_ + 4 > blob_.size()) return false;
    std::memcpy(&v, blob_.data() + pos_, 4);
    pos_ += 4;
    return true;
  }
  bool text(std::string_view& v) {
    uint32_t off = 0, size = 0;
    // The size is compared with blob.size() - off, not off + size with the limit, so the 32-bit
    // sum cannot overflow and pass the check.
    if (!number(off) || !number(size) || off > blob_.size() || size > blob_.size() - off) return false;
    v = blob_.substr(off, size);
    return true;
  }
  bool named(std::vector<NamedText>& out) {
    uint32_t n = 0;
    // A count larger than the blob cannot be genuine, and rejecting it keeps a damaged count from
    // causing a huge resize.
    if (!number(n) || n > blob_.size()) return false;
    out.resize(n);
    for (auto& e : out)
      if (!text(e.name) || !text(e.text)) return false;
    return true;
  }

 private:
  std::string_view blob_;
  size_t pos_ = 0;
};

}  // namespace

bool parse(std::string_view blob, Table& out) {
  Reader r(blob);
  uint32_t magic = 0, version = 0, n = 0;
  if (!r.number(magic) || magic != kBlobMagic || !r.number(version) || version != kBlobVersion) return false;
  // The same number gives both the bucket seeds and the asset slots, which is the equal bucket and
  // slot count that the look-up's modulus relies on.
  if (!r.number(n) || n > blob.size()) return false;
  out.seeds.resize(n);
  for (auto& s : out.seeds)
    if (!r.number(s)) return false;
  out.assets.resize(n);
  for (auto& a : out.assets) {
    uint32_t raw = 0;
    if (!r.text(a.path) || !r.text(a.data) || !r.number(raw)) return false;
    a.raw_size = raw;
  }
  return r.named(out.script_hashes) && r.named(out.inline_script_hashes) && r.text(out.host_config) && r.text(out.build_settings) &&
         r.named(out.page_scripts);
}

const Table& table() {
  // A function-local static, so the blob is parsed once and initialisation is thread-safe; every
  // later call returns the same Table.
  static const Table t = [] {
    Table parsed;
    if (!parse(std::string_view(juv_assets_blob, static_cast<size_t>(juv_assets_blob_end - juv_assets_blob)),
               parsed)) {
      std::fprintf(stderr, "the embedded interface is damaged\n");
      std::abort();
    }
    return parsed;
  }();
  return t;
}

}  // namespace juv::shell::generated
