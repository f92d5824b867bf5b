/*
 * Implements both halves of the page bridge. The Args readers look a key up in the call's argument
 * object and return either a typed value or a Failure whose text names the key and the command.
 * Reply keeps its two callbacks and a done flag in one shared State, so all copies of a reply
 * answer at most once between them. Bridge::handle checks the origin, then the message shape, the
 * argument shape, the grant for "plugin:" names and the handler table, in that order, before it
 * runs a handler. emit turns an event into a script for the sink, and origin_of cuts an address
 * down to scheme, host and port with GLib.
 */
#include "bridge/bridge.hpp"

#include <glib.h>

#include <cfloat>
#include <cmath>

#include "common/log/log.hpp"

namespace juv::bridge {

using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "juv_desktop_lib::shell::ipc";
constexpr std::string_view kPluginPrefix = "plugin:";

// Words for the wrong-type rejection texts. nlohmann reports unsigned and signed integers as
// separate types, so both become "an integer", while floating values become "a number".
const char* type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "an integer";
    case json::value_t::number_float: return "a number";
    default: return "an unsupported value";
  }
}

}  // namespace

// ---- Args ---------------------------------------------------------------------------------

Result<const json*> Args::find(const char* key) const {
  // When args is null or not an object there are no keys, so every required key is reported as
  // missing rather than as the wrong type.
  if (args_.is_object())
    if (auto it = args_.find(key); it != args_.end()) return &*it;
  return mismatch(key, "command " + std::string(command_) + " missing required key " + key);
}

Failure Args::mismatch(const char* key, const std::string& reason) const {
  return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + reason);
}

const json* Args::optional(const char* key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

Result<std::string> Args::string(const char* key) const {
  JUV_TRY_ASSIGN(v, find(key));
  if (!v->is_string()) return mismatch(key, std::string("expected a string, got ") + type_name(*v));
  return v->get<std::string>();
}

Result<bool> Args::boolean(const char* key) const {
  JUV_TRY_ASSIGN(v, find(key));
  if (!v->is_boolean()) return mismatch(key, std::string("expected a boolean, got ") + type_name(*v));
  return v->get<bool>();
}

Result<std::uint16_t> Args::port(const char* key) const {
  JUV_TRY_ASSIGN(v, find(key));
  // Unsigned values are checked against 65535 before narrowing. For example, 70000 falls through
  // to the mismatch, whose text shows the dumped value "70000".
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= 65535) return v->get<std::uint16_t>();
  // is_number_integer is also true for unsigned values, so this branch is kept for signed ones,
  // where -1 is refused by the range test.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    auto i = v->get<std::int64_t>();
    if (i >= 0 && i <= 65535) return static_cast<std::uint16_t>(i);
  }
  return mismatch(key, "expected an integer from 0 to 65535, got " + v->dump());
}

Result<float> Args::volume(const char* key) const {
  JUV_TRY_ASSIGN(v, find(key));
  if (!v->is_number()) return mismatch(key, std::string("expected a number, got ") + type_name(*v));
  const double d = v->get<double>();
  // A double outside float range would be undefined to convert, so it saturates instead. For
  // example, 1e300 becomes HUGE_VALF and -1e300 becomes -HUGE_VALF.
  if (d > FLT_MAX) return HUGE_VALF;
  if (d < -FLT_MAX) return -HUGE_VALF;
  return static_cast<float>(d);
}

// ---- Reply --------------------------------------------------------------------------------

struct Reply::State {
  std::function<void(Json)> resolve;
  std::function<void(std::string)> reject;
  bool done = false;
};

Reply::Reply(std::function<void(Json)> resolve, std::function<void(std::string)> reject)
    : state_(std::make_shared<State>(State{std::move(resolve), std::move(reject)})) {}

void Reply::resolve(Json value) const {
  // done is set before the callback runs, so a callback that answers the same call again is
  // ignored.
  if (state_->done) return;
  state_->done = true;
  state_->resolve(std::move(value));
}

void Reply::reject(std::string error) const {
  if (state_->done) return;
  state_->done = true;
  state_->reject(std::move(error));
}

void Reply::settle(Result<Json> result) const {
  if (result) resolve(std::move(result).value());
  else reject(result.error());
}

void Reply::settle(const Result<void>& result) const {
  if (result) resolve(nullptr);
  else reject(result.error());
}

// ---- Bridge -------------------------------------------------------------------------------

Bridge::Bridge(Access access) : access_(std::move(access)) {}

void Bridge::add(std::string name, Handler handler) { handlers_[std::move(name)] = std::move(handler); }

void Bridge::add(std::string name, ImmediateHandler handler) {
  // The returned Result settles the reply before add's handler returns. An exception thrown by h
  // reaches the catch in handle.
  add(std::move(name), Handler([h = std::move(handler)](Args& args, Reply reply) { reply.settle(h(args)); }));
}

bool Bridge::has(std::string_view name) const { return handlers_.find(name) != handlers_.end(); }

bool Bridge::origin_allowed(std::string_view origin) const {
  return access_.origins.count(std::string(origin)) > 0;
}

bool Bridge::command_allowed(std::string_view name) const {
  // The expected form is "plugin:<facility>|<command>". For example, "plugin:window|minimize"
  // looks up facility "window" and needs "minimize" in its set. A name with no '|' is refused.
  if (name.substr(0, kPluginPrefix.size()) != kPluginPrefix) return false;
  const auto rest = name.substr(kPluginPrefix.size());
  const auto bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  auto it = access_.permissions.find(std::string(rest.substr(0, bar)));
  return it != access_.permissions.end() && it->second.count(std::string(rest.substr(bar + 1))) > 0;
}

void Bridge::handle(std::string_view origin, const json& message, Reply reply) const {
  // cmd is read before the origin check, so a refused foreign call can still name its command in
  // the rejection.
  const json* cmd = message.is_object() && message.contains("cmd") ? &message.at("cmd") : nullptr;
  if (!origin_allowed(origin)) {
    log::debug(kTarget, "Call refused for foreign origin", {{"origin", std::string(origin)}});
    if (cmd && cmd->is_string())
      reply.reject("Command " + cmd->get<std::string>() + " not allowed by ACL");
    else
      reply.reject("Calls are only accepted from the application's own origin");
    return;
  }
  if (!message.is_object()) {
    reply.reject("invalid IPC message: expected an object with \"cmd\" and \"args\"");
    return;
  }
  if (!cmd || !cmd->is_string()) {
    reply.reject("invalid IPC message: \"cmd\" must be a string");
    return;
  }
  const std::string name = cmd->get<std::string>();
  // A missing "args" reads as the default json, which is null, and Args treats null as carrying no
  // keys.
  static const json kNoArgs;
  const json& args = message.contains("args") ? message.at("args") : kNoArgs;
  if (!args.is_null() && !args.is_object()) {
    reply.reject("invalid args for command `" + name + "`: expected an object of arguments");
    return;
  }
  // Only names with the "plugin:" prefix need a grant. Plain names go straight to the handler
  // table.
  if (name.rfind(kPluginPrefix, 0) == 0 && !command_allowed(name)) {
    reply.reject("Command " + name + " not allowed by ACL");
    return;
  }
  auto it = handlers_.find(name);
  if (it == handlers_.end()) {
    reply.reject("Command " + name + " not found");
    return;
  }
  Args reader(name, args);
  // If a handler throws after it has already answered, the first answer stands, because Reply
  // ignores later answers.
  try {
    it->second(reader, reply);
  } catch (const std::exception& e) {
    reply.reject(e.what());
  }
}

void Bridge::set_sink(Sink sink) { sink_ = std::move(sink); }

void Bridge::emit(std::string_view event, const json& payload) const {
  log::debug(kTarget, "Event emitted", {{"event", std::string(event)}});
  // Without a sink the event is still logged and then dropped.
  if (sink_) sink_(event_script(event, payload));
}

// The event name is dumped as a JSON string, so quotes inside it cannot break out of the call.
// Invalid UTF-8 in the payload is replaced rather than thrown on.
std::string event_script(std::string_view event, const json& payload) {
  // ASCII-only JSON is a valid script literal whatever the payload holds.
  return "window.__JUV__&&window.__JUV__.deliver(" + json(event).dump(-1, ' ', true) + "," +
         payload.dump(-1, ' ', true, json::error_handler_t::replace) + ");";
}

std::string origin_of(std::string_view uri) {
  const std::string text(uri);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  // An address that fails to parse gives "". So does one without a host, because origin stays
  // empty.
  if (!parsed) return "";
  std::string origin;
  if (const char* host = g_uri_get_host(parsed); host && *host) {
    origin = std::string(g_uri_get_scheme(parsed)) + "://" + host;
    if (int port = g_uri_get_port(parsed); port > 0) origin += ":" + std::to_string(port);
  }
  g_uri_unref(parsed);
  return origin;
}

}  // namespace juv::bridge
