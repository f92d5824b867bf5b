#pragma once
// Fan-out between backend nodes that share one database. A node alone delivers what publish()
// writes to its own connections and nothing more (the default). Started with --nats URL, a node
// also sends every event it publishes through NATS and delivers what the other nodes send to its
// own connections:
//   - gateway messages ("juv.gateway"), with the users they go to and their sequence number (the
//     event log is in the shared database, so numbers are global and a client resumes on any
//     node). Numbered messages reach every node and each delivers them in number order (see
//     Cluster::held), since a client takes a number lower than one it has seen as old; typing
//     signals go the same way, unnumbered and unstored;
//   - broadcast-channel events ("juv.channel"): the server's (through App::hooks.broadcast, with
//     its effects on open channels) and the clients' own broadcasts;
//   - presence ("juv.presence"): presence is the union over nodes. Each node says when a user's
//     first connection opens on it and its last one closes, and every JUV_CLUSTER_BEAT_MS
//     (default 2000) that it is alive, with a digest of its users; a node whose digest differs
//     from what another holds for it is asked for its whole list. A node not heard from for
//     JUV_CLUSTER_NODE_TIMEOUT_MS (default 10000) is taken as gone with its users: the live node
//     with the smallest id announces them offline (unless they are connected elsewhere).
// NATS delivers on its own threads; what arrives is handed to the main loop and handled there,
// in the order each node sent it.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app.hpp"

namespace juvb {

struct ClusterOptions {
  std::string nats_url;  // nats://host:port
  std::string node_id;   // empty: a random one
  long long beat_ms = 2000;
  long long node_timeout_ms = 10000;
  long long gap_ms = 1000;
};

ClusterOptions cluster_options_from_env(std::string nats_url);

// Connects to NATS (retrying in the background when it is not up yet) and subscribes. False
// with `error` set on a malformed address.
bool cluster_start(App& app, const ClusterOptions& options, std::string* error);
// Says goodbye (the other nodes drop this node's users at once) and disconnects.
void cluster_stop(App& app);

// A gateway message (numbered, or 0 for typing) for `users`, published on this node: sent to the
// other nodes and delivered to this node's connections of those users, in number order. Only
// with a cluster (app.cluster set); alone, publish() delivers directly.
void cluster_publish_gateway(App& app, const std::vector<std::string>& users, const std::string& text, long long seq);

// Sending to the other nodes; no-ops on a node alone.
void cluster_send_channel(App& app, const std::string& topic, const std::string& event, const nlohmann::json& payload);
// A client's broadcast on a channel (topic with its "realtime:" prefix), delivered on the other
// nodes to the topic's members except the connections of `except_user` (empty: none).
void cluster_send_client_broadcast(App& app, const std::string& topic, const std::string& event,
                                   const nlohmann::json& payload, const nlohmann::json& meta, const std::string* raw,
                                   const std::string& except_user);

// Presence: this node's first connection of a user opened / its last one closed.
void cluster_user_up(App& app, const std::string& user_id);
void cluster_user_down(App& app, const std::string& user_id);
// Whether another live node holds a connection of the user.
bool cluster_online_elsewhere(App& app, const std::string& user_id);

// For tests and logs.
struct ClusterCounts {
  bool connected = false;
  size_t nodes = 0;  // other live nodes known
  unsigned long long sent = 0, received = 0;
  unsigned long long gaps_skipped = 0;  // numbers given up waiting for
};
ClusterCounts cluster_counts(App& app);

}  // namespace juvb
