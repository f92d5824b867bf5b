// Deep links handed over by a later launch: the input is split at NUL bytes into the
// arguments after the program's path. A URL is accepted only as the one argument, only for the
// configured scheme, and exactly as it was given.
#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "bridge/bridge.hpp"
#include "shell/facilities.hpp"

using juv::fuzz::check;
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> argv = {"/usr/bin/juv"};
  for (std::size_t start = 0;;) {
    const auto nul = input.find('\0', start);
    argv.push_back(input.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  const auto url = juv::shell::deep_link::accepted_url(argv, {"juv"});
  if (url) {
    check(argv.size() == 2 && *url == argv[1]);
    char* scheme = g_uri_parse_scheme(url->c_str());
    check(scheme && g_ascii_strcasecmp(scheme, "juv") == 0);
    g_free(scheme);
  }
  // The origin a page address belongs to decides whether the page may call the host.
  (void)juv::bridge::origin_of(argv.back());
  return 0;
}
