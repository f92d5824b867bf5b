/*
 * Turns an Event into what clients receive: the builders in the events namespace fill an Event,
 * and a handler hands it to publish(). publish() resolves the server's members from server_members
 * when it runs, gives each gateway message a sequence number through event_log_append (unless
 * ephemeral), and sends it either to this node's connections or to the cluster. Then, if a channel
 * event is set, it broadcasts the snake_case payload on the server topic and, when a room is
 * named, the room topic. The builders only assemble JSON; nothing is delivered until publish() is
 * called.
 */
#include "events.hpp"

#include <algorithm>

#include "cluster.hpp"
#include "core.hpp"
#include "db.hpp"
#include "event_log.hpp"

namespace juvb {

using nlohmann::json;

// Members are looked up at publish time, but the log row keeps only the server id and except_user,
// so a later replay checks membership again at that point.
void publish(App& app, const Event& e) {
  std::vector<std::string> members;
  if (!e.to_server.empty()) {
    Stmt s(app.db, "SELECT user_id FROM server_members WHERE server_id = ?1");
    s.bind(1, e.to_server);
    for (auto& id : s.texts())
      if (id != e.except_user) members.push_back(std::move(id));
  }
  // Named users are deduplicated before logging, so {"a","b","a"} becomes {"a","b"} and a user
  // named twice gets one row in event_log_users.
  EventAudience to{e.to_server, e.except_user, {}};
  for (const auto& id : e.to_users)
    if (std::find(to.users.begin(), to.users.end(), id) == to.users.end()) to.users.push_back(id);
  // With other nodes, each delivers to its own connections of the same users.
  std::vector<std::string> everyone;
  // Only with other nodes: members plus the named users who are not members, each listed once, as
  // one list for the cluster message.
  if (app.cluster) {
    everyone = members;
    for (const auto& id : to.users)
      if (std::find(members.begin(), members.end(), id) == members.end()) everyone.push_back(id);
  }
  for (const json& message : e.gateway) {
    // Written once, sent to every connection as it is.
    std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
    long long seq = 0;
    // seq stays 0 for ephemeral events; send_text_to_user skips a message for a resumed connection
    // only when seq > 0, so typing signals are never held back by a replay.
    if (!e.ephemeral) text = with_seq(text, seq = event_log_append(app, to, text));
    // With a cluster, the local loops below are skipped for this message; its delivery is left to
    // cluster_publish_gateway.
    if (app.cluster) {
      cluster_publish_gateway(app, everyone, text, seq);
      continue;
    }
    for (const auto& id : members) send_text_to_user(app, id, text, seq);
    for (const auto& id : to.users) send_text_to_user(app, id, text, seq);
  }
  // Events with no channel_event (DMs, friends, presence, server_updated) end after the gateway
  // messages.
  if (e.channel_event.empty()) return;
  // For server "s1" and room "r9" the topics are "server:s1" and "server:s1:room:r9"; without a
  // room, only the first.
  std::vector<std::string> topics{"server:" + e.to_server};
  if (!e.channel_room.empty()) topics.push_back(topics[0] + ":room:" + e.channel_room);
  for (const auto& topic : topics) {
    // The local broadcast hook is optional, but cluster_send_channel is called for each topic
    // either way.
    if (app.hooks.broadcast) app.hooks.broadcast(topic, e.channel_event, e.channel_payload);
    cluster_send_channel(app, topic, e.channel_event, e.channel_payload);
  }
}

// Only top-level keys change, and nested values are copied as they are. Each ASCII capital becomes
// '_' plus its lower-case letter: "displayName" becomes "display_name", and "avatarURL" becomes
// "avatar_u_r_l". If two keys map to the same result, the one written last wins.
json snake_case_keys(const json& camel) {
  json out = json::object();
  for (auto it = camel.begin(); it != camel.end(); ++it) {
    std::string k;
    for (char c : it.key()) {
      if (c >= 'A' && c <= 'Z') k += '_', k += static_cast<char>(c - 'A' + 'a');
      else k += c;
    }
    out[k] = it.value();
  }
  return out;
}

namespace events {

namespace {

// One gateway message to the server's members; no channel event and no exclusion.
Event to_members(const std::string& server_id, json message) {
  Event e;
  e.to_server = server_id;
  e.gateway.push_back(std::move(message));
  return e;
}

// One gateway message to the named users only; publish() removes duplicate names.
Event to_users(std::vector<std::string> users, json message) {
  Event e;
  e.to_users = std::move(users);
  e.gateway.push_back(std::move(message));
  return e;
}

// A server event: members get {"type": "server_event", "event", "payload": the record} on the
// gateway; the channels get the record in snake_case.
Event server_event(const std::string& server_id, const std::string& room_id, const char* kind, const json& record) {
  // The gateway keeps the camelCase record as "payload", while the channels get its snake_case
  // copy, on the room topic as well when room_id is non-empty.
  Event e = to_members(server_id, {{"type", "server_event"}, {"event", kind}, {"payload", record}});
  e.channel_event = kind;
  e.channel_payload = snake_case_keys(record);
  e.channel_room = room_id;
  return e;
}

}  // namespace

// The record must hold "serverId" and "roomId" as strings, because they are converted to
// std::string here.
Event room_message(const char* kind, const json& message) {
  return server_event(message["serverId"], message["roomId"], kind, message);
}

Event room_message_deleted(const std::string& server_id, const std::string& room_id, const std::string& message_id) {
  return server_event(server_id, room_id, "room_message_deleted",
                      {{"serverId", server_id}, {"roomId", room_id}, {"messageId", message_id}});
}

Event room_message_reactions(const std::string& server_id, const std::string& room_id, const std::string& message_id,
                             const json& reactions) {
  return server_event(server_id, room_id, "room_message_reactions",
                      {{"serverId", server_id}, {"roomId", room_id}, {"messageId", message_id}, {"reactions", reactions}});
}

// The joining user is excluded from the server audience, both live and on replay, because
// except_user is stored in the log row.
Event member_joined(const std::string& server_id, const json& member) {
  Event e = to_members(server_id, {{"type", "server_member_joined"}, {"serverId", server_id}, {"member", member}});
  e.except_user = member["userId"];
  e.channel_event = "server_member_joined";
  e.channel_payload = snake_case_keys(member);
  // server_id is added because the channel payload is taken from the member record.
  e.channel_payload["server_id"] = server_id;
  return e;
}

// Also to the user who left or was removed, who is no longer a member.
Event member_left(const std::string& server_id, const std::string& user_id) {
  // The member message is also addressed to the departing user by name, because publish() resolves
  // members after the removal.
  Event e = to_members(server_id, {{"type", "server_member_left"}, {"serverId", server_id}, {"userId", user_id}});
  e.to_users = {user_id};
  e.channel_event = "server_member_left";
  e.channel_payload = {{"server_id", server_id}, {"user_id", user_id}};
  return e;
}

Event room_created(const std::string& server_id, const json& room) {
  Event e = to_members(server_id, {{"type", "server_room_created"}, {"serverId", server_id}, {"room", room}});
  e.channel_event = "server_room_created";
  e.channel_payload = snake_case_keys(room);
  return e;
}

Event room_deleted(const std::string& server_id, const std::string& room_id) {
  Event e = to_members(server_id, {{"type", "server_room_deleted"}, {"serverId", server_id}, {"roomId", room_id}});
  e.channel_event = "server_room_deleted";
  e.channel_payload = {{"server_id", server_id}, {"room_id", room_id}};
  return e;
}

Event room_updated(const std::string& server_id, const json& room) {
  Event e = to_members(server_id, {{"type", "server_room_updated"}, {"serverId", server_id}, {"room", room}});
  e.channel_event = "server_room_updated";
  e.channel_payload = snake_case_keys(room);
  return e;
}

Event rooms_reordered(const std::string& server_id, const std::vector<std::string>& room_ids) {
  Event e = to_members(server_id, {{"type", "server_rooms_reordered"}, {"serverId", server_id}, {"roomIds", room_ids}});
  e.channel_event = "server_rooms_reordered";
  e.channel_payload = {{"server_id", server_id}, {"room_ids", room_ids}};
  return e;
}

Event member_updated(const std::string& server_id, const json& member) {
  Event e = to_members(server_id, {{"type", "server_member_updated"}, {"serverId", server_id}, {"member", member}});
  e.channel_event = "server_member_updated";
  e.channel_payload = snake_case_keys(member);
  e.channel_payload["server_id"] = server_id;
  return e;
}

// Only members other than by_user are told, and no channel event is set.
Event server_updated(const std::string& server_id, const std::string& by_user) {
  Event e = to_members(server_id, {{"type", "server_updated"}, {"serverId", server_id}});
  e.except_user = by_user;
  return e;
}

// The server and its member list are gone by then: the former members are named.
Event server_deleted(const std::string& server_id, const std::vector<std::string>& former_members) {
  // No server audience and no channel event: the membership rows no longer exist, so only the
  // names passed in receive it.
  return to_users(former_members, {{"type", "server_deleted"}, {"serverId", server_id}});
}

Event read_state_updated(const std::string& user_id, const json& where) {
  // The caller's object is copied and given a "type"; any "type" key it already had is
  // overwritten.
  json message = where;
  message["type"] = "read_state_updated";
  return to_users({user_id}, message);
}

Event invite_received(const std::string& to_user, const json& invite, const json& from_user) {
  // Only serverId, serverName and code are taken from the invite record.
  return to_users({to_user}, {{"type", "server_invite_received"},
                              {"serverId", invite["serverId"]},
                              {"serverName", invite["serverName"]},
                              {"code", invite["code"]},
                              {"fromUser", from_user}});
}

// Voice changes reach the members twice on the gateway (their own message, and as a server
// event with the channels' snake_case payload), and both channels.
Event voice_joined(const std::string& server_id, const std::string& room_id, const json& participant) {
  // Built by hand rather than with snake_case_keys, so the channels get exactly these seven
  // fields, renamed, and nothing else from the participant.
  const json payload{{"server_id", server_id},
                     {"room_id", room_id},
                     {"user_id", participant["userId"]},
                     {"username", participant["username"]},
                     {"display_name", participant["displayName"]},
                     {"avatar_url", participant["avatarUrl"]},
                     {"joined_at", participant["joinedAt"]}};
  Event e = to_members(server_id, {{"type", "voice_room_user_joined"},
                                   {"serverId", server_id},
                                   {"roomId", room_id},
                                   {"participant", participant}});
  // The second gateway message gets its own log row and sequence number, sent after the first.
  e.gateway.push_back({{"type", "server_event"}, {"event", "voice_room_user_joined"}, {"payload", payload}});
  e.channel_event = "voice_room_user_joined";
  e.channel_payload = payload;
  e.channel_room = room_id;
  return e;
}

Event voice_left(const std::string& server_id, const std::string& room_id, const std::string& user_id) {
  const json payload{{"server_id", server_id}, {"room_id", room_id}, {"user_id", user_id}};
  Event e = to_members(server_id, {{"type", "voice_room_user_left"},
                                   {"serverId", server_id},
                                   {"roomId", room_id},
                                   {"userId", user_id}});
  e.gateway.push_back({{"type", "server_event"}, {"event", "voice_room_user_left"}, {"payload", payload}});
  e.channel_event = "voice_room_user_left";
  e.channel_payload = payload;
  e.channel_room = room_id;
  return e;
}

Event voice_rejoin(const std::string& server_id, const std::string& room_id, const std::vector<std::string>& users) {
  // Sent only to the listed participants, with a fixed reason and no channel event.
  return to_users(users, {{"type", "voice_room_rejoin"},
                          {"serverId", server_id},
                          {"roomId", room_id},
                          {"reason", "voice_server_lost"}});
}

Event friend_request_received(const std::string& to, const std::string& request_id, const json& from) {
  return to_users({to}, {{"type", "friend_request_received"}, {"requestId", request_id}, {"from", from}});
}

Event friend_request_accepted(const std::string& to, const std::string& request_id, const std::string& other) {
  return to_users({to}, {{"type", "friend_request_accepted"}, {"requestId", request_id}, {"userId", other}});
}

Event friend_request_declined(const std::string& to, const std::string& request_id, const std::string& by) {
  return to_users({to}, {{"type", "friend_request_declined"}, {"requestId", request_id}, {"userId", by}});
}

Event friend_request_withdrawn(const std::string& to, const std::string& request_id, const std::string& by) {
  return to_users({to}, {{"type", "friend_request_withdrawn"}, {"requestId", request_id}, {"userId", by}});
}

Event friend_request_ended(const std::string& to, const char* kind, const std::string& request_id) {
  // kind becomes the message type as given, and no user field is added.
  return to_users({to}, {{"type", kind}, {"requestId", request_id}});
}

Event friend_removed(const std::string& to, const std::string& other, const std::string& friendship_id) {
  return to_users({to}, {{"type", "friend_removed"}, {"userId", other}, {"friendshipId", friendship_id}});
}

Event dm_message(const char* kind, const std::string& a, const std::string& b, const json& message) {
  // Both participants are named; if a equals b, deduplication in publish() sends the message once.
  return to_users({a, b}, {{"type", kind}, {"message", message}});
}

Event dm_message_deleted(const std::string& a, const std::string& b, const std::string& conversation_id,
                         const std::string& message_id) {
  return to_users({a, b}, {{"type", "dm_message_deleted"}, {"conversationId", conversation_id}, {"messageId", message_id}});
}

Event dm_message_reactions(const std::string& a, const std::string& b, const std::string& conversation_id,
                           const std::string& message_id, const json& reactions) {
  return to_users({a, b}, {{"type", "dm_message_reactions"},
                           {"conversationId", conversation_id},
                           {"messageId", message_id},
                           {"reactions", reactions}});
}

Event dm_typing(const std::string& to, const std::string& conversation_id, const std::string& user_id,
                const std::string& display_name, bool typing) {
  Event e = to_users({to}, {{"type", "dm_typing"},
                            {"conversationId", conversation_id},
                            {"userId", user_id},
                            {"displayName", display_name},
                            {"typing", typing}});
  // Not numbered or logged, so a reconnecting client never has these replayed.
  e.ephemeral = true;
  return e;
}

Event friends_presence(const std::vector<std::string>& friends, const std::string& user_id, const std::string& status) {
  // The exact string "offline" produces friend_offline with no status; any other status produces
  // friend_online and carries it.
  if (status == "offline") return to_users(friends, {{"type", "friend_offline"}, {"userId", user_id}});
  return to_users(friends, {{"type", "friend_online"}, {"userId", user_id}, {"status", status}});
}

Event friends_status(const std::vector<std::string>& friends, const std::string& user_id, const std::string& status) {
  // Unlike friends_presence, every status, "offline" included, is sent as friend_status_changed.
  return to_users(friends, {{"type", "friend_status_changed"}, {"userId", user_id}, {"status", status}});
}

Event member_status(const std::string& server_id, const std::string& user_id, const std::string& status,
                    const std::string& except_user) {
  Event e = to_members(server_id,
                       {{"type", "user_status_changed"}, {"serverId", server_id}, {"userId", user_id}, {"status", status}});
  // An empty except_user (the default) leaves no member out; the gateway passes the user's own id
  // so the user is not told their own status.
  e.except_user = except_user;
  return e;
}

}  // namespace events

}  // namespace juvb
