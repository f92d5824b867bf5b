#pragma once
// The interface's files, carried inside the executable as a brotli-compressed perfect-hash
// table generated at build time, and the rules for answering a page request from it.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace juv::shell::assets {

// Exact look-up of a bundle key ("/index.html"); the decompressed bytes, or nothing.
std::optional<std::string> find(std::string_view key);

// Whether the bundle holds this key (the table look-up alone, no decompression).
bool contains(std::string_view key);

// Every key of the bundle, in table order.
std::vector<std::string> keys();

// The content-security hash ("'sha256-…'") of every script in the bundle, by key.
std::vector<std::pair<std::string, std::string>> script_hashes();

// The content-security hashes of the inline scripts of a page ("/index.html"), separated by
// spaces; "" for a page without any or a key that is not a page.
std::string inline_script_hashes(std::string_view page);

// Decodes %XX escapes; nothing when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text);

// Media type chosen from the file extension.
std::string_view media_type(std::string_view path);

struct Response {
  bool ok = false;
  std::string path;   // the key actually served
  std::string body;   // decompressed bytes
  std::string mime;
  std::string error;  // when !ok
};

using Finder = std::function<std::optional<std::string>(std::string_view key)>;

// Answers a request path as the web view sends it (still percent-encoded): the path itself,
// then path + ".html", then path + "/index.html", then "index.html". The finder defaults to
// the embedded bundle.
Response serve(std::string_view request_path, const Finder& finder = find);

}  // namespace juv::shell::assets
