/*
 * Parses semantic version text into SemVer and orders versions by precedence. Parsing first
 * removes the build part after the first '+', then the pre-release part after the first '-' of
 * what remains, and then requires exactly three numeric core fields. The helpers in the anonymous
 * namespace split on dots and validate each identifier. Comparison walks major, minor and patch,
 * then the pre-release lists identifier by identifier, and never looks at build metadata.
 */
#include "shell/semver.hpp"

#include <algorithm>
#include <charconv>

namespace juv::shell {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// from_chars reports values above the uint64 range as an error, so an overlong field makes the
// whole parse fail instead of wrapping.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  // No leading zeros, as in "01".
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Empty pieces are kept: "1..2" gives three parts with an empty middle one, and "" gives one empty
// part. The callers then reject the empty part.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

bool valid_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Any empty identifier, as in "alpha..1" or a trailing dot, fails the whole list. The flag is true
// for pre-release, where "01" is invalid, and false for build metadata, where it is allowed.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool numeric_no_leading_zero) {
  std::vector<std::string> out;
  for (auto part : split(s, '.')) {
    if (!valid_identifier(part)) return std::nullopt;
    if (numeric_no_leading_zero && is_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    out.emplace_back(part);
  }
  return out;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    // Compare numerically without overflow: shorter digit strings are smaller (no leading
    // zeros in pre-release; build identifiers may have them, so strip first).
    auto strip = [](const std::string& s) {
      std::size_t i = s.find_first_not_of('0');
      return i == std::string::npos ? std::string_view{} : std::string_view(s).substr(i);
    };
    // For "9" against "10", the lengths 1 and 2 differ, so "9" is smaller without converting
    // either string. An all-zero string strips to empty and sorts lowest.
    auto sa = strip(a), sb = strip(b);
    if (sa.size() != sb.size()) return sa.size() <=> sb.size();
    return sa.compare(sb) <=> 0;
  }
  // Numeric identifiers rank below alphanumeric ones. Two alphanumeric identifiers compare
  // bytewise in ASCII order, so "Beta" sorts before "alpha".
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // When one list is a prefix of the other, the longer one wins: "alpha" < "alpha.1".
  return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  // Only a single leading 'v' or 'V' is removed, so "vv1.0.0" later fails the core check.
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  SemVer v;
  // The '+' is located first because build identifiers may contain '-', as in "1.0.0+build-5".
  // Looking for '-' first would misread that as a pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = parse_identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  // The first remaining '-' starts the pre-release, so "1.0.0-rc-1" yields the single identifier
  // "rc-1".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = parse_identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = parse_number(core[0]), minor = parse_number(core[1]), patch = parse_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemVer::to_string() const {
  // The canonical text is rebuilt without any leading 'v', so "v1.2.3" and "1.2.3" print the same.
  // same_version in the updater compares these strings.
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + join(pre);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

std::weak_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release outranks any of its pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::weak_ordering::greater : std::weak_ordering::less;
  // This is reached only when both versions have pre-releases or neither does. Two empty lists
  // compare equal.
  return compare_lists(a.pre, b.pre);
}

}  // namespace juv::shell
