// The router: path decoding, matching against the table, error replies and the one catch.
#include "common/log/log.hpp"
#include "router.hpp"
#include "json_input.hpp"

#include <map>
#include <memory>

namespace juvb {

namespace {

// Where libsoup hands requests to the router. The sign-in service and the voice and broadcast
// paths are their own libsoup handlers (so "/voice/roomsX" is not theirs, as before), the rest
// is the server's default handler.
struct Mount {
  const char* path;  // nullptr: the default handler
  bool sign_in_errors = false;
  // The routes and patterns vectors are parallel: routes_install pushes each route and its split
  // pattern together, and dispatch reads both with the same index.
  std::vector<const Route*> routes = {};
  std::vector<std::vector<std::string>> patterns = {};  // each route's pattern, split
};

// One per mount, handed to libsoup as the handler's data and deleted by the destroy callback given
// in routes_install.
struct Installed {
  App* app;
  CoreOptions options;
  Mount mount;
};

// A route whose pattern is under none of these prefixes goes to the default handler. The prefixes
// do not nest, so a route falls under at most one.
const char* const kMounts[] = {"/auth/v1", "/voice/rooms", "/realtime/v1/api/broadcast"};

// Every slash is skipped, so "/servers/:sid/" gives {"servers", ":sid"}. Unlike decode_path, empty
// segments are dropped rather than refused, and nothing is unescaped.
std::vector<std::string> split_pattern(std::string_view pattern) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == '/') {
      ++i;
      continue;
    }
    size_t j = pattern.find('/', i);
    if (j == std::string_view::npos) j = pattern.size();
    out.emplace_back(pattern.substr(i, j - i));
    i = j;
  }
  return out;
}

// The prefix must end at a segment boundary: "/voice/rooms" and "/voice/rooms/7/join" are under
// "/voice/rooms", but "/voice/roomsX" is not.
bool under(std::string_view pattern, std::string_view prefix) {
  return pattern.substr(0, prefix.size()) == prefix &&
         (pattern.size() == prefix.size() || pattern[prefix.size()] == '/');
}

// Whether the path's segments fit the pattern (all of them for an endpoint, its leading ones
// for a guard); binds the ":name" segments.
bool match(const Route& route, const std::vector<std::string>& pattern, const std::vector<std::string>& seg,
           std::vector<std::pair<std::string, std::string>>& params) {
  // For example, the guard "/servers/:sid" (2 segments) matches "/servers/7/rooms" (3 segments)
  // but not "/servers" (1 segment). The endpoint "/servers/:sid" matches only 2 segments.
  if (route.kind == Route::Kind::endpoint ? seg.size() != pattern.size() : seg.size() < pattern.size()) return false;
  std::vector<std::pair<std::string, std::string>> bound;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Pattern segments are never empty because split_pattern drops them, so reading [0] is in
    // range.
    if (pattern[i][0] == ':') bound.emplace_back(pattern[i].substr(1), seg[i]);
    else if (pattern[i] != seg[i]) return false;
  }
  // Bindings are merged only after the whole pattern fits, so a failed match leaves params
  // untouched. A name bound again, such as :sid by a guard and then by its endpoint, is
  // overwritten rather than added twice.
  for (auto& [name, value] : bound) {
    bool replaced = false;
    for (auto& p : params)
      if (p.first == name) p.second = value, replaced = true;
    if (!replaced) params.emplace_back(std::move(name), std::move(value));
  }
  return true;
}

void reply_refusal(const Mount& mount, SoupServerMessage* msg, const HttpError& e) {
  if (!mount.sign_in_errors) return reply_error(msg, e.status, e.message);
  // The sign-in client reads "msg" and "error_code".
  std::string code = e.code;
  // For example, a 404 without a code becomes "not_found", and a 401 without a code becomes
  // "unexpected_failure".
  if (code.empty())
    code = e.status == 404 ? "not_found" : e.status == 405 ? "method_not_allowed" : e.status == 400 ? "validation_failed"
           : e.status == 413                                                     ? "request_too_large"
                                                                                 : "unexpected_failure";
  reply_json(msg, e.status, {{"code", e.status}, {"error_code", code}, {"msg", e.message}, {"message", e.message}});
}

void dispatch(Installed& in, SoupServerMessage* msg, const char* path, GHashTable* query) {
  // Preflights and bodies refused early were answered before the handler.
  const guint status = soup_server_message_get_status(msg);
  // The handler still runs for unanswered messages (status 0) and for ones marked 200.
  if (status != 0 && status != 200) return;
  const Mount& mount = in.mount;
  Req r{*in.app, in.options, msg, soup_server_message_get_method(msg)};
  r.query = query;
  try {
    const auto seg = decode_path(path ? path : "");
    if (!seg) throw HttpError{404, "Not found"};
    const Route* other_method = nullptr;
    // Guards run for every prefix they match, in table order, and may throw to stop the walk. The
    // first endpoint matching both path and method answers and returns. Other-method endpoints are
    // only remembered.
    for (size_t i = 0; i < mount.routes.size(); ++i) {
      const Route& route = *mount.routes[i];
      if (!match(route, mount.patterns[i], *seg, r.params)) continue;
      if (route.kind == Route::Kind::guard) {
        route.handler(r);
      } else if (route.method == r.method) {
        route.handler(r);
        return;
      } else if (!other_method) {
        other_method = &route;
      }
    }
    // Only the first endpoint met for another method decides. A GET to /beacon/disconnect gets
    // 405, while a POST to /health gets 404.
    if (other_method && other_method->other_methods == 405) throw HttpError{405, "Method not allowed"};
    throw HttpError{404, "Not found"};
  } catch (const HttpError& e) {
    reply_refusal(mount, msg, e);
  } catch (const std::exception& e) {
    juv::log::error("juv_backend::http", "Request failed", {{"err", e.what()}});
    reply_refusal(mount, msg, HttpError{500, "Internal server error"});
  }
}

void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer data) {
  dispatch(*static_cast<Installed*>(data), msg, path, query);
}

}  // namespace

// An unbound name yields a reference to a function-static empty string, so the returned reference
// stays valid.
const std::string& Req::param(std::string_view name) const {
  static const std::string none;
  for (const auto& p : params)
    if (p.first == name) return p.second;
  return none;
}

const AuthUser& Req::user() const {
  if (!caller) throw HttpError{401, "Missing access token"};
  return *caller;
}

std::optional<std::vector<std::string>> decode_path(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      // An empty segment ("//") names nothing.
      if (i + 1 < p.size() && p[i + 1] == '/') return std::nullopt;
      ++i;
      continue;
    }
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string raw(p.substr(i, j - i));
    // A NUL byte would end the text below early and name another segment.
    if (raw.find('\0') != std::string::npos) return std::nullopt;
    char* dec = g_uri_unescape_string(raw.c_str(), nullptr);
    if (!dec) return std::nullopt;
    std::string d(dec);
    g_free(dec);
    // Validation runs on the decoded bytes, because an escape can decode to bytes that are not
    // UTF-8.
    if (!g_utf8_validate(d.data(), static_cast<gssize>(d.size()), nullptr)) return std::nullopt;
    out.push_back(std::move(d));
    i = j;
  }
  return out;
}

nlohmann::json parse_json_body(SoupServerMessage* msg) {
  SoupMessageBody* body = soup_server_message_get_request_body(msg);
  // The length is checked before flattening, so an oversized body is refused without being copied.
  if (body->length > kMaxBodyBytes) throw HttpError{413, "Request body too large"};
  if (body->length == 0) return nlohmann::json::object();
  GBytes* bytes = soup_message_body_flatten(body);
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  JsonRefusal why = JsonRefusal::none;
  nlohmann::json j = parse_client_json(std::string_view(data, size), &why);
  // The bytes are released before any of the throws below, so refusals do not leak them.
  g_bytes_unref(bytes);
  // This is tested before is_discarded so that deep nesting gets its own message rather than
  // "Malformed".
  if (why == JsonRefusal::too_deep) throw HttpError{400, "JSON body nested too deeply"};
  if (j.is_discarded()) throw HttpError{400, "Malformed JSON body"};
  if (!j.is_object()) throw HttpError{400, "Request body must be a JSON object"};
  return j;
}

AuthUser require_bearer(App& app, SoupServerMessage* msg) {
  std::string why;
  auto user = authenticate(app, msg, &why);
  if (!user) throw HttpError{401, why};
  return std::move(*user);
}

void routes_install(App& app, SoupServer* server, const CoreOptions& options) {
  // Routes are grouped by mount, keyed by path ("" for the default handler), and keep table order
  // within each mount.
  std::map<std::string, std::unique_ptr<Installed>> mounts;
  auto mount_of = [&](const char* path) -> Mount& {
    auto& slot = mounts[path ? path : ""];
    if (!slot) {
      slot = std::make_unique<Installed>(Installed{&app, options, Mount{path}});
      slot->mount.sign_in_errors = path && std::string_view(path) == "/auth/v1";
    }
    return slot->mount;
  };
  for (const Route& route : routes()) {
    const char* at = nullptr;
    for (const char* m : kMounts)
      if (under(route.pattern, m)) at = m;
    Mount& mount = mount_of(at);
    mount.routes.push_back(&route);
    mount.patterns.push_back(split_pattern(route.pattern));
  }
  for (auto& [_, in] : mounts) {
    const char* path = in->mount.path;
    // release() hands each Installed to libsoup, whose destroy callback deletes it. The map's
    // emptied pointers then free nothing when the map goes out of scope.
    soup_server_add_handler(server, path, handle, in.release(),
                            [](gpointer p) { delete static_cast<Installed*>(p); });
  }
}

}  // namespace juvb
