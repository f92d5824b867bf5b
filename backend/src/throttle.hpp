#pragma once
// Budgets of actions per client address, so that one address cannot create accounts or probe
// usernames by the thousand. Each address has a bucket of `count` actions that refills evenly
// over `seconds`; an action with an empty bucket is refused (429) until one has come back.
//
// Settings, as "COUNT/SECONDS" in the backend's environment:
//   JUV_THROTTLE_SIGNUPS    new accounts and profiles (default 20/3600)
//   JUV_THROTTLE_LOOKUPS    look-ups of other users by username (default 30/300)
//   JUV_THROTTLE_SIGNINS    sign-ins started (each keeps a flow for a while; default 60/600)
#include <libsoup/soup.h>

#include <string>
#include <string_view>
#include <unordered_map>

#include "app.hpp"

namespace juvb {

struct Budget {
  double count = 1;
  double seconds = 1;
};

// "COUNT/SECONDS" with both positive; anything else gives `fallback`.
Budget parse_budget(std::string_view text, Budget fallback);

class Throttle {
 public:
  explicit Throttle(Budget budget) : budget_(budget) {}
  // Spends one action of `key`'s bucket at `now_ms`. False when it is empty; then
  // `retry_after_s` (when given) is the whole seconds until the next action is back.
  bool take(const std::string& key, long long now_ms, long long* retry_after_s = nullptr);
  size_t tracked() const { return buckets_.size(); }
  static constexpr size_t kPruneAt = 4096, kMaxTracked = 65536;

 private:
  struct Bucket {
    double level;
    long long at_ms;
  };
  double level_at(const Bucket& b, long long now_ms) const;
  Budget budget_;
  std::unordered_map<std::string, Bucket> buckets_;
  long long pruned_ms_ = 0;
};

enum class ThrottleKind { sign_up, username_lookup, sign_in };

// Spends one action of the request's client address; answers 429 with Retry-After (by
// throwing HttpError) when the address has none left.
void throttle_request(App& app, SoupServerMessage* msg, ThrottleKind kind);
// The same for callers that reply themselves: false when refused (Retry-After is set on msg).
bool throttle_allows(App& app, SoupServerMessage* msg, ThrottleKind kind);

// The peer address of a request ("" when unknown).
std::string client_address(SoupServerMessage* msg);

}  // namespace juvb
