// Build-time generator of the embedded application context: every file of the interface's
// build output, brotli-compressed, in a static perfect-hash table; the SHA-256 content hash
// of every script; the host configuration and build settings as JSON texts; and the scripts
// the host injects into the page (src/shell/page/*.js), by file name without ".js".
//
// usage: gen_assets <ui build dir> <output .cpp> <host config .json> <page scripts dir>
//                   <build settings .json>...
// Later build-settings files override earlier ones key by key (missing files are skipped).
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "shell/asset_hash.hpp"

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

// A C++ string literal of arbitrary bytes (octal escapes keep it unambiguous).
std::string literal(const std::string& bytes) {
  std::string out = "\"";
  size_t col = 0;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
    if (++col == 120) {
      out += "\"\n\"";
      col = 0;
    }
  }
  out += "\"";
  return out;
}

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

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: gen_assets <ui build dir> <output .cpp> <host config .json> <page scripts dir> "
                 "<build settings .json>...\n";
    return 2;
  }
  try {
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
    const fs::path root = argv[1];
    std::vector<File> files;
    if (fs::exists(root)) {
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        File f;
        f.key = "/" + fs::relative(e.path(), root).generic_string();
        f.raw = read_file(e.path());
        f.compressed = compress(f.raw);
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

    std::ostringstream out;
    out << "// Generated by tools/gen_assets from the interface build and config/. Do not edit.\n"
        << "#include \"shell/assets_table.hpp\"\n\nnamespace juv::shell::generated {\nnamespace {\n";
    for (size_t i = 0; i < files.size(); ++i)
      out << "constexpr char kData" << i << "[] = " << literal(files[i].compressed) << ";\n";
    out << "}  // namespace\n\nconst AssetEntry kAssets[] = {\n";
    for (int f : slot_to_file)
      out << "  {" << literal(files[f].key) << ", " << files[f].key.size() << ", kData" << f << ", "
          << files[f].compressed.size() << ", " << files[f].raw.size() << "},\n";
    if (files.empty()) out << "  {\"\", 0, \"\", 0, 0},\n";
    out << "};\nconst uint32_t kAssetSeeds[] = {";
    for (auto s : seeds) out << s << ",";
    if (seeds.empty()) out << "0";
    out << "};\nconst uint32_t kAssetCount = " << files.size() << ";\n\nconst ScriptHash kScriptHashes[] = {\n";
    size_t scripts = 0;
    for (const auto& f : files) {
      if (f.key.size() < 3 || f.key.compare(f.key.size() - 3, 3, ".js") != 0) continue;
      out << "  {" << literal(f.key) << ", " << literal(script_hash(f.raw)) << "},\n";
      ++scripts;
    }
    if (scripts == 0) out << "  {\"\", \"\"},\n";
    out << "};\nconst uint32_t kScriptHashCount = " << scripts << ";\n\n"
        << "const char kHostConfig[] = " << literal(host.dump()) << ";\n"
        << "const char kBuildSettings[] = " << literal(settings.dump()) << ";\n\n"
        << "const PageScript kPageScripts[] = {\n";
    for (const auto& [name, text] : page_scripts) out << "  {" << literal(name) << ", " << literal(text) << "},\n";
    if (page_scripts.empty()) out << "  {\"\", \"\"},\n";
    out << "};\nconst uint32_t kPageScriptCount = " << page_scripts.size() << ";\n"
        << "\n}  // namespace juv::shell::generated\n";

    const fs::path target = argv[2];
    fs::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << out.str();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "gen_assets: " << e.what() << "\n";
    return 1;
  }
}
