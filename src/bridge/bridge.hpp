#pragma once
// The bridge between the interface and the host: one table of named handlers that the page
// calls, and named events the host sends to the page.
//
// Calls. The page posts {"cmd": <name>, "args": <object or null>} and gets a promise back.
// Every callable name is registered here with add(): the native commands under their plain
// names ("set_muted"), the shell's facilities as "plugin:<facility>|<command>"
// ("plugin:window|minimize"). Only pages of the origins in Access::origins may call anything,
// and "plugin:" names also need a grant in Access::permissions. A handler reads its arguments
// through Args and answers through its Reply (or, in the immediate form, by returning a
// Result). Results reach the page as JSON text that the page-side bridge parses, so objects
// keep the key order they were built with.
//
// Events. emit("window://resized", payload) hands the payload to every listener the page
// registered with window.__JUV__.on("window://resized", handler).
//
// Everything here runs on the main thread.
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace juv::bridge {

// A result as the page receives it: objects keep their keys in the order they were written.
using Json = nlohmann::ordered_json;

// The arguments of one call (a JSON object, or null when the call carries none). Reading a key
// that is missing or of the wrong type fails with the rejection text the page receives:
// "invalid args `<key>` for command `<name>`: <reason>".
class Args {
 public:
  Args(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

  Result<std::string> string(const char* key) const;
  Result<bool> boolean(const char* key) const;
  // An integer from 0 to 65535.
  Result<std::uint16_t> port(const char* key) const;
  // Any JSON number, rounded to the nearest 32-bit float (beyond its range: infinity).
  Result<float> volume(const char* key) const;
  // The value of an optional key, or nullptr when the call does not carry it.
  const nlohmann::json* optional(const char* key) const;

  std::string_view command() const { return command_; }

 private:
  Result<const nlohmann::json*> find(const char* key) const;
  Failure mismatch(const char* key, const std::string& reason) const;

  std::string_view command_;
  const nlohmann::json& args_;
};

// Completes one call, exactly once, on the main thread: resolve with a result, or reject with
// the error text. Copies share the call; later answers are ignored.
class Reply {
 public:
  Reply(std::function<void(Json)> resolve, std::function<void(std::string)> reject);
  void resolve(Json value) const;
  void reject(std::string error) const;
  // resolve() with the value (null for Result<void>) or reject() with the error.
  void settle(Result<Json> result) const;
  void settle(const Result<void>& result) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A handler that may answer later (after a download, a D-Bus call), always on the main thread.
using Handler = std::function<void(Args& args, Reply reply)>;
// A handler that answers at once.
using ImmediateHandler = std::function<Result<Json>(Args& args)>;

// Who may call what: the page origins allowed to call at all, and per facility the commands
// the interface is granted.
struct Access {
  std::set<std::string> origins;
  std::map<std::string, std::set<std::string>> permissions;
};

class Bridge {
 public:
  explicit Bridge(Access access);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Makes `name` callable (a later add() of the same name replaces the handler).
  void add(std::string name, Handler handler);
  void add(std::string name, ImmediateHandler handler);
  bool has(std::string_view name) const;

  // Handles one message from a page of `origin` ("app://localhost" for the interface).
  // Malformed messages and refused calls are rejected, never fatal; a handler that throws
  // (malformed JSON deep in its arguments) rejects with the exception's text.
  void handle(std::string_view origin, const nlohmann::json& message, Reply reply) const;

  // True when the access rules let the interface call this shell command ("plugin:f|c").
  bool command_allowed(std::string_view name) const;
  // True when pages of this origin may call the host at all.
  bool origin_allowed(std::string_view origin) const;

  // Where emit() sends its script (the main web view); without a sink events are dropped.
  using Sink = std::function<void(const std::string& script)>;
  void set_sink(Sink sink);
  // Delivers an event to the page's listeners.
  void emit(std::string_view event, const nlohmann::json& payload) const;

 private:
  Access access_;
  std::map<std::string, Handler, std::less<>> handlers_;
  Sink sink_;
};

// The script that hands one event to the page's listeners.
std::string event_script(std::string_view event, const nlohmann::json& payload);

// The origin ("scheme://host[:port]") of a page address, or "" when it has none.
std::string origin_of(std::string_view uri);

}  // namespace juv::bridge
