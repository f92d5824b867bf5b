#pragma once
// The hash behind the asset table. Shared by the build-time generator (which searches the
// per-bucket seeds that make the table collision-free) and the run-time lookup, so both
// must stay byte-for-byte identical.
#include <cstdint>
#include <string_view>

namespace juv::shell::asset_hash {

constexpr uint64_t hash(std::string_view key, uint64_t seed) {
  uint64_t h = 0xcbf29ce484222325ull ^ (seed * 0x9e3779b97f4a7c15ull);
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  // splitmix64 finaliser: spreads the FNV state over all bits before the modulo.
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebull;
  h ^= h >> 31;
  return h;
}

// Slot of a key: the bucket's seed picks the final position.
constexpr uint32_t bucket_of(std::string_view key, uint32_t buckets) {
  return static_cast<uint32_t>(hash(key, 0) % buckets);
}
constexpr uint32_t slot_of(std::string_view key, uint32_t seed, uint32_t slots) {
  return static_cast<uint32_t>(hash(key, static_cast<uint64_t>(seed) + 1) % slots);
}

}  // namespace juv::shell::asset_hash
