#pragma once
// Private broadcast channels over the channel protocol (see realtime.cpp).
#include <libsoup/soup.h>

#include <nlohmann/json.hpp>
#include <string>

#include "app.hpp"

namespace juvb {

// Message size and rate limits are the socket's own (App::limits, ws_guard.hpp).
struct RealtimeOptions {
  long long idle_timeout_ms = 60000;       // a connection silent this long is closed
  size_t max_payload_bytes = 64 * 1024;    // larger broadcasts are refused
};

// Options from the environment: JUV_REALTIME_IDLE_TIMEOUT_MS.
RealtimeOptions realtime_options_from_env();
void realtime_install(App& app, SoupServer* server, const RealtimeOptions& options);

// Sends a backend event to every member joined to "server:{id}" or "server:{id}:room:{id}"
// (the same as App::hooks.broadcast once installed).
void realtime_broadcast(App& app, const std::string& topic, const std::string& event, const nlohmann::json& payload);

// Delivers a client's broadcast (topic with its "realtime:" prefix) to the members joined to it
// on this node, except the connections of `except_user` (empty: none); `raw` is a binary
// payload (then `payload` is unused).
void realtime_deliver_broadcast(App& app, const std::string& topic, const std::string& event,
                                const nlohmann::json& payload, const nlohmann::json& meta, const std::string* raw,
                                const std::string& except_user);

// Joined channels over all connections.
size_t realtime_channel_count(App& app);

}  // namespace juvb
