// Fan-out between nodes through NATS (cluster.hpp).
#include "cluster.hpp"

#include <glib.h>
#include <nats/nats.h>
#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "common/log/log.hpp"
#include "core.hpp"
#include "db.hpp"
#include "event_log.hpp"
#include "realtime.hpp"

namespace juvb {

using nlohmann::json;

namespace {

constexpr const char* kGatewaySubject = "juv.gateway";
constexpr const char* kChannelSubject = "juv.channel";
constexpr const char* kPresenceSubject = "juv.presence";

// A digest of a set of user ids that does not depend on their order: the count and the sum of
// a 64-bit FNV-1a hash of each.
struct Digest {
  unsigned long long count = 0, sum = 0;
  static unsigned long long hash(const std::string& s) {
    unsigned long long h = 1469598103934665603ULL;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
    return h;
  }
  void add(const std::string& id) { ++count, sum += hash(id); }
  void remove(const std::string& id) { --count, sum -= hash(id); }
  bool operator==(const Digest& o) const { return count == o.count && sum == o.sum; }
};

struct RemoteNode {
  std::unordered_set<std::string> users;
  Digest digest;
  long long seen_ms = 0;
  bool synced = false;  // its whole list has come at least once
};

struct Incoming {
  std::string subject;
  std::string data;
};

// A numbered gateway message waiting for the ones numbered before it.
struct Held {
  std::vector<std::string> users;
  std::string text;
  long long since_ms = 0;
};

}  // namespace

struct Cluster {
  App* app = nullptr;
  ClusterOptions options;
  natsConnection* nc = nullptr;
  std::vector<natsSubscription*> subs;
  // Filled on NATS's threads, drained on the main loop.
  std::mutex mu;
  std::deque<Incoming> inbox;
  std::atomic<bool> drain_scheduled{false};
  std::atomic<bool> connected{false};
  // Main loop only.
  std::unordered_map<std::string, size_t> local;  // users with a connection here (value unused)
  Digest local_digest;
  std::map<std::string, RemoteNode> nodes;
  guint beat_source = 0;
  unsigned long long sent = 0, received = 0;
  // Numbered messages go out in number order: every node sends every numbered message to all
  // others, so each sees the whole sequence and holds back one that overtook an earlier one
  // (written at the same time on two nodes) until that one is here, or JUV_CLUSTER_GAP_MS has
  // passed (a node that died between numbering and sending, a number never used).
  long long next_seq = 0;
  std::map<long long, Held> held;
  long long gap_ms = 1000;
  guint gap_source = 0;
  unsigned long long gaps_skipped = 0;
};

namespace {

long long mono_ms() { return g_get_monotonic_time() / 1000; }

long long env_ms(const char* name, long long fallback) {
  const char* v = std::getenv(name);
  const long long n = v && *v ? std::atoll(v) : 0;
  return n > 0 ? n : fallback;
}

void send_raw(Cluster& c, const char* subject, const std::string& data) {
  if (!c.nc) return;
  // Buffered by the client and flushed on its own thread; while NATS is away the client keeps
  // what it can (its reconnect buffer) and the beats mend presence afterwards.
  const natsStatus s = natsConnection_Publish(c.nc, subject, data.data(), static_cast<int>(data.size()));
  if (s == NATS_OK) ++c.sent;
}

void send_presence(Cluster& c, json m) {
  m["n"] = c.options.node_id;
  send_raw(c, kPresenceSubject, m.dump());
}

void send_state(Cluster& c) {
  json users = json::array();
  for (auto& [id, _] : c.local) users.push_back(id);
  send_presence(c, {{"op", "state"}, {"users", std::move(users)}});
}

void send_beat(Cluster& c) {
  send_presence(c, {{"op", "beat"}, {"count", c.local_digest.count}, {"sum", c.local_digest.sum}});
}

// The node that speaks for nodes that went away: the live one with the smallest id.
bool is_announcer(Cluster& c) { return c.nodes.empty() || c.options.node_id < c.nodes.begin()->first; }

bool online_on_other_node(Cluster& c, const std::string& user_id, const std::string& except_node) {
  for (auto& [id, n] : c.nodes)
    if (id != except_node && n.users.count(user_id)) return true;
  return false;
}

// Users of a node that is gone (or that dropped them) are offline unless connected elsewhere.
void users_gone(Cluster& c, const std::string& node_id, const std::vector<std::string>& users, bool announce) {
  for (const auto& u : users) {
    if (c.local.count(u) || online_on_other_node(c, u, node_id)) continue;
    if (!announce) continue;
    try {
      gateway_user_gone(*c.app, u);
    } catch (const std::exception& e) {
      juv::log::error("juv_backend::cluster", "Presence update failed", {{"err", e.what()}});
    }
  }
}

void drop_node(Cluster& c, const std::string& node_id, const char* why) {
  auto it = c.nodes.find(node_id);
  if (it == c.nodes.end()) return;
  std::vector<std::string> users(it->second.users.begin(), it->second.users.end());
  c.nodes.erase(it);
  juv::log::info("juv_backend::cluster", "Node gone", {{"node", node_id}, {"why", why}, {"users", users.size()}});
  users_gone(c, node_id, users, is_announcer(c));
}

RemoteNode& node_seen(Cluster& c, const std::string& node_id) {
  auto [it, fresh] = c.nodes.try_emplace(node_id);
  if (fresh) juv::log::info("juv_backend::cluster", "Node joined", {{"node", node_id}});
  it->second.seen_ms = mono_ms();
  return it->second;
}

void on_presence(Cluster& c, const json& m) {
  const std::string node = m.value("n", "");
  const std::string op = m.value("op", "");
  if (node.empty() || node == c.options.node_id) return;
  if (op == "bye") return drop_node(c, node, "left");
  if (op == "sync") {
    if (m.value("to", "") == c.options.node_id) send_state(c);
    return;
  }
  RemoteNode& n = node_seen(c, node);
  if (op == "up" || op == "down") {
    const std::string user = m.value("u", "");
    if (user.empty()) return;
    if (op == "up") {
      if (n.users.insert(user).second) n.digest.add(user);
    } else if (n.users.erase(user)) {
      n.digest.remove(user);
    }
  } else if (op == "state" && m.contains("users") && m["users"].is_array()) {
    std::unordered_set<std::string> now;
    Digest d;
    for (const auto& u : m["users"])
      if (u.is_string() && now.insert(u.get<std::string>()).second) d.add(u.get<std::string>());
    std::vector<std::string> dropped;
    for (const auto& u : n.users)
      if (!now.count(u)) dropped.push_back(u);
    n.users = std::move(now);
    n.digest = d;
    n.synced = true;
    // Users that node lost while we missed its word (NATS was away) are offline now; that node
    // announced them itself when it dropped them, so nothing is announced here.
    users_gone(c, node, dropped, false);
  } else if (op == "beat") {
    Digest d{m.value("count", 0ULL), m.value("sum", 0ULL)};
    if (!n.synced || !(d == n.digest)) send_presence(c, {{"op", "sync"}, {"to", node}});
  }
}

void deliver_now(Cluster& c, const std::vector<std::string>& users, const std::string& text, long long seq) {
  for (const auto& u : users)
    if (c.local.count(u)) send_text_to_user(*c.app, u, text, seq);
}

void flush_held(Cluster& c) {
  for (auto it = c.held.begin(); it != c.held.end() && it->first <= c.next_seq; it = c.held.erase(it)) {
    deliver_now(c, it->second.users, it->second.text, it->first);
    c.next_seq = std::max(c.next_seq, it->first + 1);
  }
}

gboolean on_gap_check(gpointer data) {
  Cluster& c = *static_cast<Cluster*>(data);
  if (c.held.empty()) {
    c.gap_source = 0;
    return G_SOURCE_REMOVE;
  }
  const auto& oldest = *c.held.begin();
  if (mono_ms() - oldest.second.since_ms >= c.gap_ms) {
    juv::log::warn("juv_backend::cluster", "Event numbers missing; going on without them",
                   {{"from", c.next_seq}, {"to", oldest.first - 1}});
    c.gaps_skipped += static_cast<unsigned long long>(oldest.first - c.next_seq);
    c.next_seq = oldest.first;
    flush_held(c);
  }
  return G_SOURCE_CONTINUE;
}

// A numbered message, from this node or another: out now when it is the next one, else held.
void deliver_in_order(Cluster& c, std::vector<std::string> users, std::string text, long long seq) {
  if (seq <= 0 || seq < c.next_seq) {
    // Unnumbered, or later than its turn (its gap was given up): out as it comes.
    deliver_now(c, users, text, seq);
    return;
  }
  if (c.next_seq == 0) c.next_seq = seq;  // the first one seen
  c.held[seq] = Held{std::move(users), std::move(text), mono_ms()};
  flush_held(c);
  if (!c.held.empty() && !c.gap_source)
    c.gap_source = g_timeout_add(static_cast<guint>(std::max<long long>(10, c.gap_ms / 4)), on_gap_check, &c);
}

void on_gateway(Cluster& c, const std::string& data) {
  // One line of JSON ({"u": [user ids], "s": seq}), then the message text as it goes out.
  const auto nl = data.find('\n');
  if (nl == std::string::npos) return;
  const json head = json::parse(data.begin(), data.begin() + static_cast<long>(nl), nullptr, false);
  if (!head.is_object() || !head.contains("u") || !head["u"].is_array()) return;
  std::vector<std::string> users;
  for (const auto& u : head["u"])
    if (u.is_string()) users.push_back(u.get<std::string>());
  deliver_in_order(c, std::move(users), data.substr(nl + 1), head.value("s", 0LL));
}

void on_channel(Cluster& c, const std::string& data) {
  const json m = json::parse(data, nullptr, false);
  if (!m.is_object()) return;
  const std::string topic = m.value("topic", ""), event = m.value("event", "");
  if (topic.empty() || event.empty()) return;
  if (m.value("client", false)) {
    std::string raw;
    const bool has_raw = m.contains("raw") && m["raw"].is_string();
    if (has_raw) {
      const std::string b64 = m["raw"];
      raw.resize(b64.size());
      size_t len = 0;
      if (sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), b64.data(), b64.size(), nullptr,
                            &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return;
      raw.resize(len);
    }
    realtime_deliver_broadcast(*c.app, topic, event, m.value("payload", json()), m.value("meta", json()),
                               has_raw ? &raw : nullptr, m.value("except", ""));
    return;
  }
  if (c.app->hooks.broadcast) c.app->hooks.broadcast(topic, event, m.value("payload", json()));
}

void drain_inbox(Cluster& c) {
  c.drain_scheduled = false;
  std::deque<Incoming> batch;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    batch.swap(c.inbox);
  }
  for (auto& in : batch) {
    ++c.received;
    try {
      if (in.subject == kGatewaySubject) on_gateway(c, in.data);
      else if (in.subject == kChannelSubject) on_channel(c, in.data);
      else if (in.subject == kPresenceSubject) {
        const json m = json::parse(in.data, nullptr, false);
        if (m.is_object()) on_presence(c, m);
      }
    } catch (const std::exception& e) {
      juv::log::error("juv_backend::cluster", "Message from another node failed", {{"err", e.what()}});
    }
  }
}

gboolean drain(gpointer data) {
  drain_inbox(*static_cast<Cluster*>(data));
  return G_SOURCE_REMOVE;
}

// On a NATS thread.
void on_nats_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  Cluster& c = *static_cast<Cluster*>(closure);
  {
    std::lock_guard<std::mutex> lock(c.mu);
    c.inbox.push_back(Incoming{natsMsg_GetSubject(msg),
                               std::string(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)))});
  }
  natsMsg_Destroy(msg);
  // At the priority of the sockets' own work: as an idle source it would wait behind every
  // request of a busy node, and the other nodes' events (and beats) with it.
  if (!c.drain_scheduled.exchange(true)) g_idle_add_full(G_PRIORITY_DEFAULT, drain, &c, nullptr);
}

void on_disconnected(natsConnection*, void* closure) {
  static_cast<Cluster*>(closure)->connected = false;
  juv::log::warn("juv_backend::cluster", "NATS connection lost");
}

void on_reconnected(natsConnection*, void* closure) {
  static_cast<Cluster*>(closure)->connected = true;
  juv::log::info("juv_backend::cluster", "NATS connection back");
}

gboolean beat(gpointer data) {
  Cluster& c = *static_cast<Cluster*>(data);
  send_beat(c);
  // What has arrived counts before a node is judged silent (a busy loop may not have read it).
  drain_inbox(c);
  const long long now = mono_ms();
  std::vector<std::string> late;
  for (auto& [id, n] : c.nodes)
    if (now - n.seen_ms > c.options.node_timeout_ms) late.push_back(id);
  for (const auto& id : late) drop_node(c, id, "silent");
  return G_SOURCE_CONTINUE;
}

}  // namespace

ClusterOptions cluster_options_from_env(std::string nats_url) {
  ClusterOptions o;
  o.nats_url = std::move(nats_url);
  if (const char* id = std::getenv("JUV_NODE_ID"); id && *id) o.node_id = id;
  o.beat_ms = env_ms("JUV_CLUSTER_BEAT_MS", o.beat_ms);
  o.node_timeout_ms = env_ms("JUV_CLUSTER_NODE_TIMEOUT_MS", o.node_timeout_ms);
  o.gap_ms = env_ms("JUV_CLUSTER_GAP_MS", o.gap_ms);
  return o;
}

bool cluster_start(App& app, const ClusterOptions& options, std::string* error) {
  if (options.nats_url.rfind("nats://", 0) != 0) {
    if (error) *error = "--nats wants nats://HOST:PORT";
    return false;
  }
  auto* c = new Cluster();
  c->app = &app;
  c->options = options;
  if (c->options.node_id.empty()) c->options.node_id = random_code(12);
  c->gap_ms = c->options.gap_ms;
  c->next_seq = event_log_last_seq(app) + 1;
  natsOptions* opts = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, options.nats_url.c_str());
  natsOptions_SetName(opts, ("juv-backend " + c->options.node_id).c_str());
  natsOptions_SetNoEcho(opts, true);  // a node has delivered its own events already
  natsOptions_SetMaxReconnect(opts, -1);
  natsOptions_SetReconnectWait(opts, 500);
  natsOptions_SetReconnectBufSize(opts, 64 * 1024 * 1024);
  natsOptions_SetMaxPendingMsgs(opts, 1000000);
  natsOptions_SetRetryOnFailedConnect(opts, true, nullptr, nullptr);
  natsOptions_SetDisconnectedCB(opts, on_disconnected, c);
  natsOptions_SetReconnectedCB(opts, on_reconnected, c);
  const natsStatus s = natsConnection_Connect(&c->nc, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
    if (error) *error = std::string("cannot use NATS at ") + options.nats_url + ": " + natsStatus_GetText(s);
    delete c;
    return false;
  }
  c->connected = s == NATS_OK;
  for (const char* subject : {kGatewaySubject, kChannelSubject, kPresenceSubject}) {
    natsSubscription* sub = nullptr;
    if (natsConnection_Subscribe(&sub, c->nc, subject, on_nats_message, c) == NATS_OK) {
      natsSubscription_SetPendingLimits(sub, -1, -1);
      c->subs.push_back(sub);
    }
  }
  app.cluster = c;
  c->beat_source = g_timeout_add(static_cast<guint>(c->options.beat_ms), beat, c);
  send_beat(*c);
  juv::log::info("juv_backend::cluster", "Fan-out through NATS", {{"nats", options.nats_url}, {"node", c->options.node_id}});
  return true;
}

void cluster_stop(App& app) {
  Cluster* c = app.cluster;
  if (!c) return;
  send_presence(*c, {{"op", "bye"}});
  if (c->nc) natsConnection_FlushTimeout(c->nc, 1000);
  if (c->beat_source) g_source_remove(c->beat_source);
  for (auto* sub : c->subs) natsSubscription_Destroy(sub);
  if (c->nc) {
    natsConnection_Close(c->nc);
    natsConnection_Destroy(c->nc);
  }
  // A drain may still be queued on the main loop: the object stays (the process is ending).
  c->nc = nullptr;
  c->subs.clear();
  c->beat_source = 0;
}

void cluster_publish_gateway(App& app, const std::vector<std::string>& users, const std::string& text, long long seq) {
  Cluster& c = *app.cluster;
  // Numbered messages go to every node, whoever they are for: each node keeps the whole
  // sequence to hold back what overtakes.
  if (!users.empty() || seq > 0) {
    std::string data = json{{"u", users}, {"s", seq}}.dump();
    data += '\n';
    data += text;
    send_raw(c, kGatewaySubject, data);
  }
  deliver_in_order(c, users, text, seq);
}

void cluster_send_channel(App& app, const std::string& topic, const std::string& event, const json& payload) {
  Cluster* c = app.cluster;
  if (!c) return;
  send_raw(*c, kChannelSubject,
           json{{"topic", topic}, {"event", event}, {"payload", payload}}.dump(-1, ' ', false, json::error_handler_t::replace));
}

void cluster_send_client_broadcast(App& app, const std::string& topic, const std::string& event, const json& payload,
                                   const json& meta, const std::string* raw, const std::string& except_user) {
  Cluster* c = app.cluster;
  if (!c) return;
  json m{{"client", true}, {"topic", topic}, {"event", event}, {"payload", payload}, {"meta", meta}, {"except", except_user}};
  if (raw) {
    std::string b64(sodium_base64_encoded_len(raw->size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(raw->data()), raw->size(),
                      sodium_base64_VARIANT_ORIGINAL);
    b64.resize(b64.size() - 1);  // the terminating NUL
    m["raw"] = std::move(b64);
  }
  send_raw(*c, kChannelSubject, m.dump(-1, ' ', false, json::error_handler_t::replace));
}

void cluster_user_up(App& app, const std::string& user_id) {
  Cluster* c = app.cluster;
  if (!c || !c->local.emplace(user_id, 1).second) return;
  c->local_digest.add(user_id);
  send_presence(*c, {{"op", "up"}, {"u", user_id}});
}

void cluster_user_down(App& app, const std::string& user_id) {
  Cluster* c = app.cluster;
  if (!c || !c->local.erase(user_id)) return;
  c->local_digest.remove(user_id);
  send_presence(*c, {{"op", "down"}, {"u", user_id}});
}

bool cluster_online_elsewhere(App& app, const std::string& user_id) {
  Cluster* c = app.cluster;
  return c && online_on_other_node(*c, user_id, std::string());
}

ClusterCounts cluster_counts(App& app) {
  ClusterCounts out;
  if (Cluster* c = app.cluster) {
    out.connected = c->connected;
    out.nodes = c->nodes.size();
    out.sent = c->sent;
    out.received = c->received;
    out.gaps_skipped = c->gaps_skipped;
  }
  return out;
}

}  // namespace juvb
