#pragma once
// The embedded application context as tools/gen_assets writes it: one binary blob linked into
// the program as it is (src/shell/assets_blob.S). Only the shell's assets, configuration and
// page scripts read it, through table().
//
// Layout: "JUVA", then 32-bit numbers in the machine's byte order, then the bytes they point
// at. A text is two numbers, its offset from the blob's start and its size; every text is
// followed by a NUL.
//   version
//   asset count N, N bucket seeds, N assets in slot order: path, brotli data, raw size
//   script count, scripts: path, content-security hash ("'sha256-<base64>'")
//   page count, pages (.html): path, the hashes of its inline scripts separated by spaces
//   host configuration (config/host.json), build settings (config/build-settings*.json, merged)
//   page script count, page scripts: name ("bridge" for src/shell/page/bridge.js), text
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace juv::shell::generated {

inline constexpr uint32_t kBlobMagic = 0x4156554a;  // "JUVA" in little-endian order
inline constexpr uint32_t kBlobVersion = 2;

struct AssetEntry {
  std::string_view path;
  std::string_view data;  // brotli-compressed bytes
  size_t raw_size;
};

struct NamedText {
  std::string_view name;
  std::string_view text;
};

struct Table {
  std::vector<uint32_t> seeds;     // indexed by bucket
  std::vector<AssetEntry> assets;  // indexed by slot
  std::vector<NamedText> script_hashes;
  std::vector<NamedText> inline_script_hashes;  // by page
  std::string_view host_config;
  std::string_view build_settings;
  std::vector<NamedText> page_scripts;
};

// The embedded blob, read once. A blob that does not parse ends the program: it was made by
// this build, so it cannot be wrong at run time.
const Table& table();

// Reads a blob (exposed for tests); false when it is malformed.
bool parse(std::string_view blob, Table& out);

}  // namespace juv::shell::generated
