#pragma once
// The HTTP endpoints of the backend, as one table (routes.cpp) matched by one router.
//
// A request's path is decoded once into segments (decode_path) and walked down the table in
// order. Two kinds of entries exist:
//   - an endpoint {method, "/servers/:sid/rooms/:rid/messages", handler} answers a request
//     whose whole path matches its pattern with that method, and ends the walk;
//   - a guard {"/servers/:sid", check} runs for every request whose path starts with its
//     pattern (any method), before the entries below it, and may refuse the request by throwing.
// ":name" segments match any one segment and bind it (Req::param). When the walk ends without
// an endpoint, the request gets 405 if an endpoint of that path exists for another method and
// that endpoint says so, else 404.
//
// Handlers and guards fail by throwing HttpError; the router turns it into the error reply of
// the API the path belongs to, and any other exception into a 500 (one catch for all).
#include <libsoup/soup.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app.hpp"
#include "core.hpp"

namespace juvb {

// A refusal: the status, the text for the caller and, for the sign-in service, its error code.
struct HttpError {
  int status;
  std::string message;
  std::string code = {};
};

// The caller's profile row.
struct Me {
  std::string id, username;
  bool has_access = false, suspended = false;
};

// One request on its way through the table. Guards fill in what they checked.
struct Req {
  App& app;
  const CoreOptions& options;
  SoupServerMessage* msg;
  std::string method;
  GHashTable* query = nullptr;
  std::vector<std::pair<std::string, std::string>> params = {};  // bound ":name" segments

  std::optional<AuthUser> caller = {};            // the bearer's user (guard `caller`)
  nlohmann::json body = nlohmann::json::object();  // the JSON body (guard `caller`)
  Me me = {};                                      // guards `with_access` and handlers
  std::string role = {};                           // the caller's role in :sid (guard `server_member`)
  std::string other_user = {};                     // the other participant of :cid (guard `conversation`)

  // The decoded segment bound to ":name" (empty when the pattern has none).
  const std::string& param(std::string_view name) const;
  // The authenticated caller; throws 401 when no guard authenticated the request.
  const AuthUser& user() const;
};

using Handler = void (*)(Req&);

struct Route {
  enum class Kind { endpoint, guard };
  Kind kind;
  std::string_view method;  // endpoints: "GET", "POST", ...
  std::string_view pattern;
  Handler handler;
  // What the same path answers to another method: 405, or 404 as if the path were unknown.
  int other_methods = 404;
};

inline Route endpoint(std::string_view method, std::string_view pattern, Handler h, int other_methods = 404) {
  return Route{Route::Kind::endpoint, method, pattern, h, other_methods};
}
inline Route guard(std::string_view pattern, Handler h) { return Route{Route::Kind::guard, {}, pattern, h}; }

// Every endpoint of the backend, in matching order (routes.cpp).
const std::vector<Route>& routes();

// Splits "/a/b%2Fc/" into decoded segments {"a", "b/c"}: a trailing slash is ignored; an empty
// segment ("//"), an undecodable escape, a NUL byte or a segment that is not UTF-8 names nothing
// (nullopt).
std::optional<std::vector<std::string>> decode_path(std::string_view path);

// Serves the table on the server: the sign-in service's paths (/auth/v1/...) answer errors in
// its shape ({"code","error_code","msg","message"}), all others {"message"}.
void routes_install(App& app, SoupServer* server, const CoreOptions& options);

// The JSON object body of a request; throws 400 (malformed, not an object, nested too
// deeply) or 413 (too large). An empty body is an empty object.
nlohmann::json parse_json_body(SoupServerMessage* msg);

// Verifies "Authorization: Bearer <access token>"; throws 401 with the reason.
AuthUser require_bearer(App& app, SoupServerMessage* msg);

}  // namespace juvb
