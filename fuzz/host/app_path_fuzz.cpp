// app:// request paths: percent-decoding and the look-up order of the asset scheme, against a
// small bundle that holds index.html. Every path that decodes is answered with one of the
// bundle's keys and the type of that key; every other one is refused with a clear text.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "fuzz/check.hpp"
#include "shell/assets.hpp"

using juv::fuzz::check;
namespace assets = juv::shell::assets;

namespace {
const std::set<std::string, std::less<>> kBundle = {"/index.html", "/_app/env.js", "/rooms/index.html",
                                                    "/settings.html", "/a b/c%.css"};

std::optional<std::string> find(std::string_view key) {
  if (kBundle.count(key)) return std::string(key);
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const auto decoded = assets::percent_decode(path);
  const auto r = assets::serve(path, find);
  if (!decoded) {
    check(!r.ok && r.error.rfind("asset path is not valid percent-encoding: ", 0) == 0);
    return 0;
  }
  check(r.ok && kBundle.count(r.path) && r.body == r.path && r.mime == assets::media_type(r.path));

  // Encoding every byte and decoding it again gives the bytes back.
  static const char* hex = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : *decoded) {
    encoded += '%';
    encoded += hex[c >> 4];
    encoded += hex[c & 15];
  }
  check(assets::percent_decode(encoded) == decoded);
  return 0;
}
