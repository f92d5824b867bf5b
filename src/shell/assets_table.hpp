#pragma once
// Layout of the generated asset table (see tools/gen_assets.cpp). Only assets.cpp reads it.
#include <cstddef>
#include <cstdint>

namespace juv::shell::generated {

struct AssetEntry {
  const char* path;
  size_t path_len;
  const char* data;  // brotli-compressed bytes
  size_t size;
  size_t raw_size;
};

struct ScriptHash {
  const char* path;
  const char* hash;  // "'sha256-<base64>'"
};

struct PageScript {
  const char* name;  // "bridge" for src/shell/page/bridge.js
  const char* text;
};

extern const AssetEntry kAssets[];      // indexed by slot
extern const uint32_t kAssetSeeds[];    // indexed by bucket
extern const uint32_t kAssetCount;
extern const ScriptHash kScriptHashes[];
extern const uint32_t kScriptHashCount;
extern const char kHostConfig[];        // config/host.json
extern const char kBuildSettings[];     // config/build-settings*.json, merged
extern const PageScript kPageScripts[];
extern const uint32_t kPageScriptCount;

}  // namespace juv::shell::generated
