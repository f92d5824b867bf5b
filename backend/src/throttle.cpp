/*
 * Implements per-address token buckets and the request helpers that apply them. parse_budget turns
 * "COUNT/SECONDS" text into a Budget. throttle_of lazily creates three Throttle objects per App,
 * with budgets read from the environment. throttle_allows spends from the caller's bucket and sets
 * Retry-After when refused, and throttle_request turns a refusal into HttpError 429. A Throttle
 * stores each bucket's level as of its last use and refills it lazily in level_at rather than on a
 * timer.
 */
#include "throttle.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>

#include "common/log/log.hpp"
#include "db.hpp"
#include "router.hpp"

namespace juvb {

// "20/3600" gives {20, 3600}. "0.5/10" falls back because count must be at least 1, "20/" because
// seconds is empty, and "20/abc" because strtod stops before the end.
Budget parse_budget(std::string_view text, Budget fallback) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return fallback;
  const std::string count(text.substr(0, slash)), seconds(text.substr(slash + 1));
  char* end = nullptr;
  const double c = std::strtod(count.c_str(), &end);
  if (count.empty() || *end) return fallback;
  const double s = std::strtod(seconds.c_str(), &end);
  if (seconds.empty() || *end) return fallback;
  // Written as negated comparisons so that NaN fails each one and falls back.
  if (!(c >= 1) || !(s > 0) || !std::isfinite(c) || !std::isfinite(s)) return fallback;
  return Budget{c, s};
}

double Throttle::level_at(const Bucket& b, long long now_ms) const {
  const double elapsed = static_cast<double>(std::max(0LL, now_ms - b.at_ms)) / 1000.0;
  // Refill is linear at count per seconds and capped at count. With 30/300, a bucket at 0 regains
  // 30 × 10 / 300 = 1 action after 10 s. A now_ms earlier than at_ms adds nothing.
  return std::min(budget_.count, b.level + elapsed * budget_.count / budget_.seconds);
}

bool Throttle::take(const std::string& key, long long now_ms, long long* retry_after_s) {
  // Forget the addresses whose bucket is full again (at most once a second), so the table
  // stays as small as the set of addresses active within one refill period. Past a hard cap
  // it starts afresh rather than grow without bound.
  if (buckets_.size() >= kPruneAt && now_ms - pruned_ms_ >= 1000) {
    pruned_ms_ = now_ms;
    for (auto it = buckets_.begin(); it != buckets_.end();)
      it = level_at(it->second, now_ms) >= budget_.count ? buckets_.erase(it) : std::next(it);
    if (buckets_.size() >= kMaxTracked) buckets_.clear();
  }
  // An unseen key starts full, so its first action always passes.
  auto it = buckets_.try_emplace(key, Bucket{budget_.count, now_ms}).first;
  Bucket& b = it->second;
  b.level = level_at(b, now_ms);
  // Stamping at_ms after folding the refill in keeps the same elapsed time from being counted
  // twice.
  b.at_ms = now_ms;
  if (b.level >= 1) {
    b.level -= 1;
    return true;
  }
  if (retry_after_s) {
    // Time until the level reaches 1. With 20/3600 and level 0.25: (1 − 0.25) × 3600 / 20 = 135 s.
    // A wait under one second still reports 1.
    const double wait = (1 - b.level) * budget_.seconds / budget_.count;
    *retry_after_s = std::max(1LL, static_cast<long long>(std::ceil(wait)));
  }
  return false;
}

std::string client_address(SoupServerMessage* msg) {
  const char* host = soup_server_message_get_remote_host(msg);
  // Requests with no known peer all share the "" bucket.
  return host ? host : "";
}

namespace {

struct Throttles {
  Throttle sign_up, username_lookup, sign_in;
};

Budget budget_from_env(const char* name, Budget fallback) {
  const char* v = std::getenv(name);
  return v && *v ? parse_budget(v, fallback) : fallback;
}

Throttle& throttle_of(App& app, ThrottleKind kind) {
  // Keyed by the App's address and never erased, so each App keeps its throttles for the life of
  // the process. The environment is read only when an App's throttles are first made.
  static std::map<App*, std::unique_ptr<Throttles>> all;
  auto& t = all[&app];
  if (!t)
    t = std::make_unique<Throttles>(Throttles{Throttle(budget_from_env("JUV_THROTTLE_SIGNUPS", {20, 3600})),
                                              Throttle(budget_from_env("JUV_THROTTLE_LOOKUPS", {30, 300})),
                                              Throttle(budget_from_env("JUV_THROTTLE_SIGNINS", {60, 600}))});
  switch (kind) {
    case ThrottleKind::sign_up: return t->sign_up;
    case ThrottleKind::username_lookup: return t->username_lookup;
    case ThrottleKind::sign_in: break;
  }
  return t->sign_in;
}

}  // namespace

bool throttle_allows(App& app, SoupServerMessage* msg, ThrottleKind kind) {
  long long retry = 0;
  const std::string address = client_address(msg);
  // now_ms is passed in, so the bucket refills against the current time on each request.
  if (throttle_of(app, kind).take(address, now_ms(), &retry)) return true;
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Retry-After",
                               std::to_string(retry).c_str());
  juv::log::warn("juv_backend::http", "Request throttled",
                 {{"address", address},
                  {"kind", kind == ThrottleKind::sign_up ? "sign-up"
                           : kind == ThrottleKind::sign_in ? "sign-in"
                                                           : "username look-up"}});
  return false;
}

void throttle_request(App& app, SoupServerMessage* msg, ThrottleKind kind) {
  if (!throttle_allows(app, msg, kind)) throw HttpError{429, "Too many attempts from this address; try again later"};
}

}  // namespace juvb
