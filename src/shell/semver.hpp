#pragma once
// Semantic versions ("1.2.3", "0.1.1-alpha.1", "1.0.0+build.5") and their ordering, used to
// decide whether a release is newer than the running program.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace juv::shell {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers, empty for a release
  std::vector<std::string> build;  // dot-separated build identifiers

  // Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; a leading "v" is tolerated. nullopt when malformed.
  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;

  // Precedence: numbers, then pre-release (a pre-release sorts below its release; numeric
  // identifiers compare numerically and below alphanumeric ones; a longer list wins a tie).
  // Build metadata takes no part: "1.0.0+anything" is neither newer nor older than "1.0.0",
  // so it cannot make a release look newer than it is.
  friend std::weak_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

}  // namespace juv::shell
