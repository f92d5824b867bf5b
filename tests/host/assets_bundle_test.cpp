// The embedded interface: the generated table against the files of ui/build, the request
// rules (decoding, fallbacks, media types) and the script hashes.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "shell/assets.hpp"
#include "shell/csp.hpp"
#include "shell/assets_table.hpp"
#include "support/process.hpp"

extern "C" const char juv_assets_blob[];
extern "C" const char juv_assets_blob_end[];

namespace fs = std::filesystem;
namespace assets = juv::shell::assets;
namespace csp = juv::shell::csp;

namespace {

using juv::test::read_file;

const fs::path kBuild = fs::path(JUV_SOURCE_DIR) / "ui" / "build";


// The blob's reader stays inside the bytes it is given: a cut or altered blob is refused.
TEST(AssetsBundle, DamagedBlobsAreRefused) {
  namespace gen = juv::shell::generated;
  const std::string blob(juv_assets_blob, static_cast<size_t>(juv_assets_blob_end - juv_assets_blob));
  gen::Table t;
  ASSERT_TRUE(gen::parse(blob, t));
  EXPECT_EQ(t.assets.size(), assets::keys().size());
  EXPECT_FALSE(t.page_scripts.empty());
  // Every cut inside the header (which ends where the first text starts), and one inside the
  // last text.
  const std::string_view view(blob);
  const size_t header_end = static_cast<size_t>(t.assets.front().path.data() - blob.data());
  for (size_t n = 0; n < header_end; ++n) EXPECT_FALSE(gen::parse(view.substr(0, n), t)) << n;
  const auto& last = t.page_scripts.back().text;
  EXPECT_FALSE(gen::parse(view.substr(0, static_cast<size_t>(last.data() - blob.data()) + last.size() - 1), t));
  std::string other = blob;
  other[0] = 'X';
  EXPECT_FALSE(gen::parse(other, t));
}

TEST(AssetsBundle, EveryFileOfTheInterfaceBuildIsFoundWithItsBytes) {
  // ui/build is shared by every build directory of this tree; compare only against the
  // interface build this program embedded.
  if (assets::find("/_app/version.json") != read_file(kBuild / "_app/version.json"))
    GTEST_SKIP() << "ui/build was rebuilt after this program was built";
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(kBuild))
    if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), kBuild).generic_string());
  const auto keys = assets::keys();
  ASSERT_EQ(std::set<std::string>(keys.begin(), keys.end()), on_disk)
      << "the bundle is older than ui/build: rebuild";
  for (const auto& key : keys) {
    auto bytes = assets::find(key);
    ASSERT_TRUE(bytes) << key;
    std::string expected = read_file(kBuild / key.substr(1));
    // Pages go in without the lines of their module preload hints, the rest as it is.
    if (key.size() > 5 && key.substr(key.size() - 5) == ".html") {
      std::istringstream lines(expected);
      expected.clear();
      for (std::string line; std::getline(lines, line);)
        if (line.find("rel=\"modulepreload\"") == std::string::npos) expected += line + "\n";
      if (!bytes->empty() && bytes->back() != '\n') expected.pop_back();
    }
    EXPECT_EQ(*bytes, expected) << key;
  }
  for (const char* miss : {"", "/", "index.html", "/index.htm", "/INDEX.HTML", "/_app", "/index.html/"})
    EXPECT_FALSE(assets::find(miss)) << miss;
}

TEST(AssetsBundle, RequestsFallBackToThePage) {
  std::string module;
  for (const auto& k : assets::keys())
    if (k.size() > 3 && k.substr(k.size() - 3) == ".js") module = k;
  ASSERT_FALSE(module.empty());
  struct Case {
    std::string request;
    std::string served;
    std::string mime;
  } cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/servers/abc/room-1", "/index.html", "text/html"},
      {"/dms/%E2%9C%93", "/index.html", "text/html"},
      {module, module, "text/javascript"},
      {"/favicon.svg", "/favicon.svg", "image/svg+xml"},
      {"/fav%69con.svg", "/favicon.svg", "image/svg+xml"},
      {"/_app/version.json", "/_app/version.json", "application/json"},
      {"/_app/%00", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto r = assets::serve(c.request);
    ASSERT_TRUE(r.ok) << c.request << ": " << r.error;
    EXPECT_EQ(r.path, c.served) << c.request;
    EXPECT_EQ(r.mime, c.mime) << c.request;
    EXPECT_EQ(r.body, *assets::find(c.served)) << c.request;
  }
  for (const char* bad : {"/%", "/%4", "/%zz", "/a%g1"}) {
    auto r = assets::serve(bad);
    EXPECT_FALSE(r.ok) << bad;
    EXPECT_FALSE(r.error.empty());
  }
}

TEST(AssetsBundle, LookupOrderAndMissingPage) {
  // A small bundle shows the order: path, path.html, path/index.html, index.html.
  std::map<std::string, std::string> files{{"/about.html", "A"}, {"/docs/index.html", "D"}, {"/x.css", "C"}};
  std::vector<std::string> asked;
  auto finder = [&](std::string_view key) -> std::optional<std::string> {
    asked.emplace_back(key);
    auto it = files.find(std::string(key));
    return it == files.end() ? std::nullopt : std::optional(it->second);
  };
  EXPECT_EQ(assets::serve("/about", finder).body, "A");
  EXPECT_EQ(assets::serve("/docs", finder).body, "D");
  EXPECT_EQ(assets::serve("/x.css", finder).mime, "text/css");
  asked.clear();
  auto r = assets::serve("/nothing/here", finder);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "asset not found: nothing/here");
  EXPECT_EQ(asked, (std::vector<std::string>{"/nothing/here", "/nothing/here.html", "/nothing/here/index.html",
                                             "/index.html"}));
  files["/index.html"] = "I";
  EXPECT_EQ(assets::serve("/nothing/here", finder).body, "I");
}

TEST(AssetsBundle, MediaTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},        {"/a/b.js", "text/javascript"},   {"/s.css", "text/css"},
      {"/v.json", "application/json"},     {"/i.svg", "image/svg+xml"},      {"/p.png", "image/png"},
      {"/f.woff2", "font/woff2"},          {"/noext", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"}, {"/.js", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(assets::media_type(path), type) << path;
}

TEST(AssetsBundle, EveryScriptCarriesItsSha256Hash) {
  ASSERT_EQ(sodium_init() >= 0, true);
  const auto hashes = assets::script_hashes();
  size_t scripts = 0;
  for (const auto& k : assets::keys()) scripts += k.size() > 3 && k.substr(k.size() - 3) == ".js";
  EXPECT_EQ(hashes.size(), scripts);
  for (const auto& [path, hash] : hashes) {
    const std::string text = *assets::find(path);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    char b64[64];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    EXPECT_EQ(hash, "'sha256-" + std::string(b64) + "'") << path;
  }
}

// The pages' policy names the backend the interface talks to in this run, in the forms the
// REST client and the WebSocket transports use, and nothing an address could smuggle in.
TEST(PagePolicy, BackendOriginsAndInlineScriptHashesFillThePlaceholders) {
  EXPECT_EQ(csp::fill_policy("script-src 'self' {inline-scripts}; connect-src 'self' {backend}", "'sha256-A'",
                                    {"http://127.0.0.1:8787/rest", "https://api.example.com", "http://127.0.0.1:8787",
                                     "not a url", "ftp://x.test", "http://[::1]:9/", "http://a%3Bb/"}),
            "script-src 'self' 'sha256-A'; connect-src 'self' http://127.0.0.1:8787 ws://127.0.0.1:8787 "
            "https://api.example.com wss://api.example.com http://[::1]:9 ws://[::1]:9");
  // The interface's page allows exactly its own inline start-up script.
  const std::string page = *assets::find("/index.html");
  const std::string hashes = assets::inline_script_hashes("/index.html");
  EXPECT_EQ(hashes.rfind("'sha256-", 0), 0u) << hashes;
  EXPECT_EQ(hashes.find(' '), std::string::npos) << "one inline script: " << hashes;
  EXPECT_NE(csp::for_page("/index.html").find("script-src 'self' " + hashes + ";"), std::string::npos);
}

// The page goes in without its module preload hints (the engine keeps no memory cache, so each
// hinted module was fetched twice at start), and still starts the interface.
TEST(PageAssets, IndexCarriesNoModulePreloadsButStillImportsItsEntry) {
  const std::string page = *assets::find("/index.html");
  EXPECT_EQ(page.find("modulepreload"), std::string::npos);
  EXPECT_NE(page.find("import(\"/_app/immutable/entry/start."), std::string::npos) << page;
  EXPECT_NE(page.find("</head>"), std::string::npos);
}

}  // namespace
