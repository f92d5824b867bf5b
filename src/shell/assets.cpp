/*
 * Answers asset look-ups from the generated table. A key's bucket seed picks its slot, and the
 * path stored there confirms the match. find decompresses the brotli data to exactly its recorded
 * size. serve percent-decodes a request path, tries a fixed list of candidate keys through a
 * finder and returns the first hit with its media type. keys and the script-hash functions copy or
 * scan table entries in table order.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include "shell/asset_hash.hpp"
#include "shell/assets_table.hpp"

namespace juv::shell::assets {

namespace gen = juv::shell::generated;

namespace {
// Two hashing steps over n buckets and n slots. The first is hash(key, 0) % n, which picks the
// bucket whose seed is used. The second, hash(key, seed + 1) % n, picks the slot. Any key outside
// the table still lands on some slot, so the stored path must equal the key before the entry
// counts. An empty table returns early, since n is the modulus.
const gen::AssetEntry* entry(std::string_view key) {
  const auto& t = gen::table();
  const auto n = static_cast<uint32_t>(t.assets.size());
  if (n == 0) return nullptr;
  const uint32_t seed = t.seeds[asset_hash::bucket_of(key, n)];
  const auto& e = t.assets[asset_hash::slot_of(key, seed, n)];
  return e.path == key ? &e : nullptr;
}
}  // namespace

bool contains(std::string_view key) { return entry(key) != nullptr; }

std::optional<std::string> find(std::string_view key) {
  const auto* found = entry(key);
  if (!found) return std::nullopt;
  const auto& e = *found;
  // The buffer is sized to the recorded raw size, and brotli fails rather than write past it. A
  // result that comes out shorter than recorded is also refused.
  std::string out(e.raw_size, '\0');
  size_t out_size = out.size();
  if (BrotliDecoderDecompress(e.data.size(), reinterpret_cast<const uint8_t*>(e.data.data()), &out_size,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      out_size != e.raw_size)
    return std::nullopt;
  return out;
}

std::vector<std::string> keys() {
  std::vector<std::string> out;
  for (const auto& e : gen::table().assets) out.emplace_back(e.path);
  return out;
}

std::vector<std::pair<std::string, std::string>> script_hashes() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : gen::table().script_hashes) out.emplace_back(e.name, e.text);
  return out;
}

// Linear scan over the pages; no matching page gives "".
std::string inline_script_hashes(std::string_view page) {
  for (const auto& e : gen::table().inline_script_hashes)
    if (e.name == page) return std::string(e.text);
  return "";
}

// Decodes only %XX escapes and leaves '+' as it is. "%00" yields a NUL byte in the result.
std::optional<std::string> percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both hex digits must exist. For "ab%4" at i = 2, i + 2 = 4 is not below the size 4, so the
    // escape is truncated and nothing is returned.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Matches the suffix of the last path segment only, and case-sensitively, so "a.PNG" is
// application/octet-stream. The name must be longer than the extension, so a bare ".js" gets no
// type.
std::string_view media_type(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},  {".css", "text/css"},
      {".json", "application/json"}, {".svg", "image/svg+xml"},   {".png", "image/png"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},      {".ttf", "font/ttf"},
      {".webp", "image/webp"},       {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".ico", "image/x-icon"},    {".txt", "text/plain"},
      {".wasm", "application/wasm"}, {".mp3", "audio/mpeg"},      {".ogg", "audio/ogg"},
      {".wav", "audio/wav"},
  };
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const auto& [ext, type] : kTypes)
    if (name.size() > ext.size() && name.substr(name.size() - ext.size()) == ext) return type;
  return "application/octet-stream";
}

// Example: "/docs/" becomes path "docs/" and base "docs". The candidates are then "/docs/",
// "/docs.html", "/docs/index.html" and "/index.html". Because "/index.html" is always the last
// candidate, any path is answered when the bundle has it. The error is reached only without it.
// The media type follows the key actually served.
Response serve(std::string_view request_path, const Finder& finder) {
  Response r;
  auto decoded = percent_decode(request_path);
  if (!decoded) {
    r.error = "asset path is not valid percent-encoding: " + std::string(request_path);
    return r;
  }
  std::string path = *decoded;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  std::string base = path;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string candidates[] = {"/" + path, "/" + base + ".html", "/" + base + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    if (auto bytes = finder(key)) {
      r.ok = true;
      r.path = key;
      r.body = std::move(*bytes);
      r.mime = std::string(media_type(key));
      return r;
    }
  }
  r.error = "asset not found: " + path;
  return r;
}

}  // namespace juv::shell::assets
