/*
 * Routes messages posted by the page either to registered facility handlers or to the native
 * commands, and sends events back to the page as script text. register_plugin_command and
 * set_event_sink fill process-wide tables guarded by one mutex. handle_message checks the caller's
 * origin, then the message shape, then (for "plugin:" names) the permission table from context()
 * before dispatching. emit_event wraps a payload with event_script and passes it to the current
 * sink. Handlers and the sink are copied out under the lock and run only after it is released.
 */
#include "shell/ipc.hpp"

#include <glib.h>

#include <map>
#include <mutex>

#include "commands/router.hpp"
#include "common/log/log.hpp"
#include "shell/bridge.hpp"
#include "shell/config.hpp"

namespace juv::shell {

using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "juv_desktop_lib::shell::ipc";
constexpr std::string_view kPluginPrefix = "plugin:";

std::mutex g_mutex;
// Keyed by the full name "plugin:<facility>|<command>", and std::less<> allows lookups by other
// string types. Registering the same pair a second time replaces the first handler.
std::map<std::string, PluginCommand, std::less<>> g_plugins;
EventSink g_sink;

}  // namespace

void register_plugin_command(std::string facility, std::string command, PluginCommand handler) {
  std::lock_guard lock(g_mutex);
  g_plugins["plugin:" + facility + "|" + command] = std::move(handler);
}

void set_event_sink(EventSink sink) {
  std::lock_guard lock(g_mutex);
  g_sink = std::move(sink);
}

std::string origin_of(std::string_view uri) {
  const std::string text(uri);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return "";
  std::string origin;
  if (const char* host = g_uri_get_host(parsed); host && *host) {
    origin = std::string(g_uri_get_scheme(parsed)) + "://" + host;
    // g_uri_get_port yields -1 when the URI names no port, so only an explicit port is appended.
    if (int port = g_uri_get_port(parsed); port > 0) origin += ":" + std::to_string(port);
  }
  g_uri_unref(parsed);
  return origin;
}

bool origin_allowed(std::string_view origin) {
  return context().capability_origins.count(std::string(origin)) > 0;
}

// "plugin:fs|read" splits at the first '|' into facility "fs" and command "read". It passes only
// when permissions["fs"] holds "read". A name without the prefix or without a bar always fails.
bool command_allowed(std::string_view full_name) {
  if (full_name.substr(0, kPluginPrefix.size()) != kPluginPrefix) return false;
  const auto rest = full_name.substr(kPluginPrefix.size());
  const auto bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  const auto& perms = context().permissions;
  auto it = perms.find(std::string(rest.substr(0, bar)));
  return it != perms.end() && it->second.count(std::string(rest.substr(bar + 1))) > 0;
}

// The call is guarded, so nothing runs when the page has not defined window.__JUV__. The payload
// dump replaces invalid UTF-8 instead of throwing.
std::string event_script(std::string_view event, const json& payload) {
  // ASCII-only JSON is a valid script literal whatever the payload holds.
  return "window.__JUV__&&window.__JUV__.deliver(" + json(event).dump(-1, ' ', true) + "," +
         payload.dump(-1, ' ', true, json::error_handler_t::replace) + ");";
}

void handle_message(AppState& state, std::string_view origin, const json& message, Reply reply) {
  const json* cmd = message.is_object() && message.contains("cmd") ? &message.at("cmd") : nullptr;
  // The origin is checked before the message shape, so a foreign page gets a rejection whatever it
  // sent.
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
  json args = message.contains("args") ? message.at("args") : json();
  if (!args.is_null() && !args.is_object()) {
    reply.reject("invalid args for command `" + name + "`: expected an object of arguments");
    return;
  }

  if (name.rfind(kPluginPrefix, 0) == 0) {
    if (!command_allowed(name)) {
      reply.reject("Command " + name + " not allowed by ACL");
      return;
    }
    // The handler is copied out and the lock released before it runs. A handler that calls
    // register_plugin_command or emit_event would otherwise lock the non-recursive mutex twice.
    PluginCommand handler;
    {
      std::lock_guard lock(g_mutex);
      if (auto it = g_plugins.find(name); it != g_plugins.end()) handler = it->second;
    }
    if (!handler) {
      reply.reject("Command " + name + " not found");
      return;
    }
    // Facility handlers always receive an object, while native commands still get null when "args"
    // is absent.
    if (args.is_null()) args = json::object();
    try {
      handler(args, reply);
    } catch (const std::exception& e) {
      reply.reject(e.what());
    }
    return;
  }

  commands::Outcome out;
  try {
    out = commands::invoke(state, name, args);
  } catch (const std::exception& e) {
    out.ok = false;
    out.error = e.what();
  }
  if (out.ok)
    reply.resolve(std::move(out.value));
  else
    reply.reject(std::move(out.error));
}

void emit_event(std::string_view event, const json& payload) {
  EventSink sink;
  {
    std::lock_guard lock(g_mutex);
    sink = g_sink;
  }
  log::debug(kTarget, "Event emitted", {{"event", std::string(event)}});
  if (sink) sink(event_script(event, payload));
}

}  // namespace juv::shell
