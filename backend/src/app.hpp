#pragma once
// Shared state and helpers of the local backend. The REST API and gateway (server, users,
// friends, DMs, servers, rooms, messages) and the sign-in service, realtime channels and
// voice plug into one App on one libsoup server; everything runs on the main loop's thread.
#include <libsoup/soup.h>
#include "db.hpp"

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "limits.hpp"

namespace juvb {

// The caller of a REST request or gateway connection, from a verified access token.
struct AuthUser {
  std::string id;     // "sub": also the id of the user's profile
  std::string email;
  std::string role;   // "authenticated"
  nlohmann::json claims;
};

// Hooks between the parts of the backend. Unset hooks are no-ops.
struct Hooks {
  // Broadcast a server-originated event on a realtime channel, topic "server:{serverId}" or
  // "server:{serverId}:room:{roomId}", with a snake_case payload.
  std::function<void(const std::string& topic, const std::string& event, const nlohmann::json& payload)>
      broadcast;
  // A user's first gateway connection opened / last one closed.
  std::function<void(const std::string& user_id)> user_gateway_opened;
  std::function<void(const std::string& user_id)> user_gateway_closed;
  // A server was deleted, with its rooms and their voice presence.
  std::function<void(const std::string& server_id)> server_deleted;
  // Voice participants of a room, as the array the clients read (camelCase records).
  std::function<nlohmann::json(const std::string& room_id)> room_participants;
  // A user's sign-in sessions or account changed (signed out, suspended, deleted): the open
  // sockets of that user check again whether they may stay open. Every part with sockets adds
  // one (see user_access_changed).
  std::vector<std::function<void(const std::string& user_id)>> user_access_changed;
};

struct Gateway;  // the open gateway connections, per user (gateway.cpp)
struct Cluster;  // fan-out to and from the other nodes, when there are any (cluster.hpp)

struct App {
  Db* db = nullptr;
  Gateway* gateway = nullptr;
  Cluster* cluster = nullptr;   // null: this node is alone (in-process fan-out)
  std::string secret;           // token secret; never logged
  std::string anon_key;         // the project's anonymous key (JWT, role "anon")
  std::string public_base_url;  // e.g. "http://127.0.0.1:8787"
  Limits limits;                // what one client may send, hold or leave queued (limits.hpp)
  std::string images_dir;       // where images of messages are kept (empty: not accepted)
  bool demo_sign_in = false;    // the demo account picker (a seeded backend on loopback only)
  Hooks hooks;
};

// Verifies "Authorization: Bearer <access token>". On failure returns nullopt with a reason.
std::optional<AuthUser> authenticate(App& app, SoupServerMessage* msg, std::string* error = nullptr);
std::optional<AuthUser> authenticate_token(App& app, std::string_view token, std::string* error = nullptr);

// JSON replies with CORS headers for the application's origins; errors are {"message": ...}.
void reply_json(SoupServerMessage* msg, int status, const nlohmann::json& body);
void reply_error(SoupServerMessage* msg, int status, std::string_view message);
void reply_no_content(SoupServerMessage* msg);

// Gateway delivery to every open connection of a user on this server (gateway.cpp), of a
// message already written as JSON text. Events go through publish() (events.hpp), which calls
// this. `seq` is the message's number in the event log (0: unnumbered): a connection that
// resumed is not sent again what its replay already held.
void send_text_to_user(App& app, const std::string& user_id, const std::string& text, long long seq = 0);

// Tells every part with open sockets that a user's sessions or account changed.
void user_access_changed(App& app, const std::string& user_id);

bool is_member(App& app, const std::string& user_id, const std::string& server_id);
bool room_in_server(App& app, const std::string& room_id, const std::string& server_id);
std::optional<std::string> server_of_room(App& app, const std::string& room_id);

// The sign-in, realtime and voice parts: their state and settings (their HTTP endpoints are in
// the route table, routes.cpp).
void auth_install(App& app, SoupServer* server);      // settings of /auth/v1
void realtime_install(App& app, SoupServer* server);  // the channel socket /realtime/v1/websocket
void voice_install(App& app, SoupServer* server);     // voice presence and the UDP voice server
// The anonymous key for a secret (HS256 JWT with role "anon").
std::string make_anon_key(const std::string& secret);

}  // namespace juvb
