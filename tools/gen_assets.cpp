// Build-time generator of the embedded application context: every file of the interface's
// build output, brotli-compressed, in a perfect-hash table; the SHA-256 content hash of every
// script and of every inline script of each page (for the pages' content security policy;
// pages go in without their module preload hints, see without_module_preloads);
// the host configuration and build settings as JSON texts; and the scripts the host
// injects into the page (src/shell/page/*.js), by file name without ".js". It writes one
// binary file in the layout of shell/assets_table.hpp, which the build links into the
// program as it is, so an interface change compiles no C++.
//
// usage: gen_assets <ui build dir> <output .bin> <host config .json> <page scripts dir>
//                   <build settings .json>...
// Later build-settings files override earlier ones key by key (missing files are skipped).
// Compressed files are kept in <output dir>/brotli-cache by content, so a rebuild after a
// small interface change compresses only the files that changed.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "shell/asset_hash.hpp"
#include "shell/assets_table.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct File {
  std::string key;  // "/index.html"
  std::string raw;
  std::string compressed;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string compress(const std::string& raw) {
  size_t out_size = BrotliEncoderMaxCompressedSize(raw.size());
  if (out_size == 0) out_size = raw.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(9, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const uint8_t*>(raw.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(out_size);
  return out;
}

std::string script_hash(const std::string& text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

std::string hex_digest(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// Compression is the slow part; the cache keeps each file's compressed form by content.
class CompressionCache {
 public:
  explicit CompressionCache(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }
  ~CompressionCache() {
    // Entries of files that are gone would only pile up.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_, ec))
      if (std::find(used_.begin(), used_.end(), e.path().filename().string()) == used_.end()) fs::remove(e.path(), ec);
  }
  std::string compressed(const std::string& raw) {
    const std::string name = hex_digest(raw) + ".br";
    used_.push_back(name);
    const fs::path p = dir_ / name;
    if (fs::exists(p)) return read_file(p);
    std::string out = compress(raw);
    const fs::path tmp = dir_ / (name + ".tmp");
    std::ofstream(tmp, std::ios::binary) << out;
    fs::rename(tmp, p);
    return out;
  }

 private:
  fs::path dir_;
  std::vector<std::string> used_;
};

// The blob: a header of 32-bit numbers (see shell/assets_table.hpp), then the bytes.
class Blob {
 public:
  void number(uint32_t v) { header_.push_back(v); }
  // A reference to bytes in the data area: their offset in the blob and their size.
  void text(const std::string& bytes) {
    offsets_.push_back(header_.size());
    header_.push_back(static_cast<uint32_t>(data_.size()));
    header_.push_back(static_cast<uint32_t>(bytes.size()));
    data_ += bytes;
    data_ += '\0';  // texts stay usable as C strings
    while (data_.size() % 4) data_ += '\0';
  }
  std::string finish() const {
    std::string out(reinterpret_cast<const char*>(&juv::shell::generated::kBlobMagic), 4);
    const auto base = static_cast<uint32_t>(4 + header_.size() * 4);
    std::vector<uint32_t> fixed = header_;
    for (auto i : offsets_) fixed[i] += base;
    out.append(reinterpret_cast<const char*>(fixed.data()), fixed.size() * 4);
    return out + data_;
  }

 private:
  std::vector<uint32_t> header_;
  std::vector<size_t> offsets_;
  std::string data_;
};

// Hash-and-displace: keys go to buckets by one hash; each bucket, largest first, gets the
// smallest seed that places all its keys in free slots.
std::vector<uint32_t> place(const std::vector<File>& files, std::vector<int>& slot_to_file) {
  const auto n = static_cast<uint32_t>(files.size());
  std::vector<uint32_t> seeds(n, 0);
  slot_to_file.assign(n, -1);
  if (n == 0) return seeds;
  std::vector<std::vector<int>> buckets(n);
  for (int i = 0; i < static_cast<int>(n); ++i)
    buckets[juv::shell::asset_hash::bucket_of(files[i].key, n)].push_back(i);
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return buckets[a].size() > buckets[b].size(); });
  for (uint32_t b : order) {
    if (buckets[b].empty()) continue;
    for (uint32_t seed = 0;; ++seed) {
      if (seed > 10'000'000) throw std::runtime_error("no perfect hash found");
      std::vector<uint32_t> slots;
      bool ok = true;
      for (int f : buckets[b]) {
        uint32_t s = juv::shell::asset_hash::slot_of(files[f].key, seed, n);
        if (slot_to_file[s] != -1 || std::find(slots.begin(), slots.end(), s) != slots.end()) {
          ok = false;
          break;
        }
        slots.push_back(s);
      }
      if (!ok) continue;
      for (size_t k = 0; k < slots.size(); ++k) slot_to_file[slots[k]] = buckets[b][k];
      seeds[b] = seed;
      break;
    }
  }
  return seeds;
}

}  // namespace

// The page as the host serves it, without its module preload hints (`<link rel="modulepreload">`).
// The host's web context keeps no memory cache (its cache model is the document viewer's, for
// memory), so a module fetched for a hint was fetched again when the page imported it: the hints
// only doubled the requests of the start, in front of the ones the page waits for. Browsers
// serving the same build keep them.
std::string without_module_preloads(const std::string& html) {
  std::string lower = html;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string out;
  size_t from = 0;
  for (size_t at = lower.find("<link", from); at != std::string::npos; at = lower.find("<link", at + 1)) {
    const size_t end = lower.find('>', at);
    if (end == std::string::npos) break;
    const std::string tag = lower.substr(at, end - at);
    if (tag.find("rel=\"modulepreload\"") == std::string::npos && tag.find("rel=modulepreload") == std::string::npos)
      continue;
    // The tag goes with the blanks in front of it and the line break after it.
    size_t start = at;
    while (start > from && (html[start - 1] == ' ' || html[start - 1] == '\t')) --start;
    out.append(html, from, start - from);
    from = end + 1;
    if (from < html.size() && html[from] == '\n') ++from;
  }
  out.append(html, from, std::string::npos);
  return out;
}

// The hashes of a page's inline scripts (<script> elements without a src attribute), in
// order, separated by spaces: what its content security policy allows to run.
std::string inline_script_hashes(const std::string& html) {
  std::string lower = html;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string out;
  for (size_t at = lower.find("<script"); at != std::string::npos; at = lower.find("<script", at + 1)) {
    const size_t tag_end = lower.find('>', at);
    if (tag_end == std::string::npos) break;
    const std::string tag = lower.substr(at, tag_end - at);
    const size_t close = lower.find("</script", tag_end);
    if (close == std::string::npos) break;
    if (tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
        tag.find("\nsrc=") != std::string::npos)
      continue;
    if (!out.empty()) out += ' ';
    out += script_hash(html.substr(tag_end + 1, close - tag_end - 1));
  }
  return out;
}

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: gen_assets <ui build dir> <output .cpp> <host config .json> <page scripts dir> "
                 "<build settings .json>...\n";
    return 2;
  }
  try {
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
    const fs::path root = argv[1];
    const fs::path target = argv[2];
    CompressionCache cache(target.parent_path() / "brotli-cache");
    std::vector<File> files;
    if (fs::exists(root)) {
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        File f;
        f.key = "/" + fs::relative(e.path(), root).generic_string();
        f.raw = read_file(e.path());
        if (e.path().extension() == ".html") f.raw = without_module_preloads(f.raw);
        f.compressed = cache.compressed(f.raw);
        files.push_back(std::move(f));
      }
    }
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

    json host = json::parse(read_file(argv[3]));
    json settings = json::object();
    std::vector<std::pair<std::string, std::string>> page_scripts;
    for (const auto& e : fs::directory_iterator(argv[4]))
      if (e.is_regular_file() && e.path().extension() == ".js")
        page_scripts.emplace_back(e.path().stem().string(), read_file(e.path()));
    std::sort(page_scripts.begin(), page_scripts.end());
    for (int i = 5; i < argc; ++i) {
      if (!fs::exists(argv[i])) continue;
      json layer = json::parse(read_file(argv[i]));
      for (auto& [k, v] : layer.items()) settings[k] = v;
    }

    std::vector<int> slot_to_file;
    auto seeds = place(files, slot_to_file);

    Blob blob;
    blob.number(juv::shell::generated::kBlobVersion);
    blob.number(static_cast<uint32_t>(files.size()));
    for (auto seed : seeds) blob.number(seed);
    for (int f : slot_to_file) {
      blob.text(files[f].key);
      blob.text(files[f].compressed);
      blob.number(static_cast<uint32_t>(files[f].raw.size()));
    }
    // Per script its hash; per page the hashes of its inline scripts.
    auto hash_list = [&](std::string_view extension, std::string (*hash)(const std::string&)) {
      std::vector<const File*> chosen;
      for (const auto& f : files)
        if (f.key.size() >= extension.size() && f.key.compare(f.key.size() - extension.size(), extension.size(), extension) == 0)
          chosen.push_back(&f);
      blob.number(static_cast<uint32_t>(chosen.size()));
      for (const File* f : chosen) {
        blob.text(f->key);
        blob.text(hash(f->raw));
      }
    };
    hash_list(".js", script_hash);
    hash_list(".html", inline_script_hashes);
    blob.text(host.dump());
    blob.text(settings.dump());
    blob.number(static_cast<uint32_t>(page_scripts.size()));
    for (const auto& [name, text] : page_scripts) {
      blob.text(name);
      blob.text(text);
    }

    fs::create_directories(target.parent_path());
    const std::string bytes = blob.finish();
    const fs::path tmp = target.string() + ".tmp";
    std::ofstream(tmp, std::ios::binary) << bytes;
    fs::rename(tmp, target);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "gen_assets: " << e.what() << "\n";
    return 1;
  }
}
