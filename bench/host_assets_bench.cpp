// Asset serving cost per request: percent-decoding, the look-ups and brotli decompression,
// over every key of the bundle plus client-route paths that fall back to the page.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "shell/assets.hpp"

int main() {
  namespace assets = juv::shell::assets;
  std::vector<std::string> paths = assets::keys();
  paths.push_back("/servers/123/456");
  paths.push_back("/dms/abc");
  std::vector<double> per_request;
  size_t bytes = 0;
  for (int round = 0; round < 40; ++round) {
    auto start = std::chrono::steady_clock::now();
    for (const auto& p : paths) bytes += assets::serve(p).body.size();
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    per_request.push_back(ns / static_cast<double>(paths.size()));
  }
  std::sort(per_request.begin(), per_request.end());
  std::printf("asset_serve_per_request_median: %.1f us\n", per_request[per_request.size() / 2] / 1000.0);

  // The table look-up alone (no decompression): the cost that must not grow with the bundle.
  std::vector<double> lookups;
  for (int round = 0; round < 2000; ++round) {
    auto start = std::chrono::steady_clock::now();
    size_t hits = 0;
    for (const auto& p : paths) hits += assets::contains(p);
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    lookups.push_back(ns / static_cast<double>(paths.size()));
    bytes += hits;
  }
  std::sort(lookups.begin(), lookups.end());
  std::printf("asset_table_lookup_median: %.0f ns\n", lookups[lookups.size() / 2]);
  std::printf("asset_bundle_entries: %zu files\n", assets::keys().size());
  return bytes == 0;
}
