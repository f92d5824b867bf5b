#pragma once
// Events: what the backend tells connected clients when something changes. Every event leaves
// through publish(), the one place that writes both wire forms: the gateway's messages (JSON
// objects with a "type" and camelCase fields, to the users concerned) and, for the changes of a
// server, the broadcast channels' event (snake_case payload on "server:{id}" and, for a room's
// change, "server:{id}:room:{roomId}"). With other nodes (cluster.hpp) it also sends both to them.
//
// Each gateway message is stored in the event log (event_log.hpp) first and carries its
// sequence number as "seq", so a client that reconnects can resume; typing signals, which are
// stale a few seconds later, are neither numbered nor kept.
//
// The builders below are the catalogue of events; a handler publishes what one of them makes.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app.hpp"

namespace juvb {

struct Event {
  std::vector<nlohmann::json> gateway;  // messages in the gateway's form, written in this order
  std::string to_server;                // the members of this server get them...
  std::string except_user;              // ...except this one,
  std::vector<std::string> to_users;    // and so do these users (each once)
  std::string channel_event;            // non-empty: also on the server's broadcast channel
  nlohmann::json channel_payload;       // snake_case
  std::string channel_room;             // non-empty: and on this room's channel
  bool ephemeral = false;               // not numbered, not kept for resuming (typing)
};

void publish(App& app, const Event& event);

// The snake_case form of a record for the broadcast channels (its top-level keys).
nlohmann::json snake_case_keys(const nlohmann::json& camel);

namespace events {

// Room messages (RoomMessage records; deletion names the message).
Event room_message(const char* kind, const nlohmann::json& message);  // "room_message", "room_message_edited"
Event room_message_deleted(const std::string& server_id, const std::string& room_id, const std::string& message_id);
// A message's reactions after a change: {serverId, roomId, messageId, reactions}.
Event room_message_reactions(const std::string& server_id, const std::string& room_id, const std::string& message_id,
                             const nlohmann::json& reactions);

// Servers, their members and rooms.
Event member_joined(const std::string& server_id, const nlohmann::json& member);
Event member_left(const std::string& server_id, const std::string& user_id);
Event room_created(const std::string& server_id, const nlohmann::json& room);
Event room_deleted(const std::string& server_id, const std::string& room_id);
Event room_updated(const std::string& server_id, const nlohmann::json& room);
Event rooms_reordered(const std::string& server_id, const std::vector<std::string>& room_ids);
Event member_updated(const std::string& server_id, const nlohmann::json& member);
Event server_updated(const std::string& server_id, const std::string& by_user);
Event server_deleted(const std::string& server_id, const std::vector<std::string>& former_members);
// The user read a room ({serverId, roomId}) or a conversation ({conversationId}) up to its
// newest message: to all of that user's connections, so their other clients clear it too.
Event read_state_updated(const std::string& user_id, const nlohmann::json& where);
Event invite_received(const std::string& to_user, const nlohmann::json& invite, const nlohmann::json& from_user);

// Voice presence (participant: the camelCase record of a voice participant).
Event voice_joined(const std::string& server_id, const std::string& room_id, const nlohmann::json& participant);
Event voice_left(const std::string& server_id, const std::string& room_id, const std::string& user_id);
// The voice server hosting the room's call was lost: these participants are to join the room's
// voice again (they stay in it meanwhile, and are handed a live server).
Event voice_rejoin(const std::string& server_id, const std::string& room_id, const std::vector<std::string>& users);

// Friends. "to" is the user the message goes to; "other" the user it names.
Event friend_request_received(const std::string& to, const std::string& request_id, const nlohmann::json& from);
Event friend_request_accepted(const std::string& to, const std::string& request_id, const std::string& other);
Event friend_request_declined(const std::string& to, const std::string& request_id, const std::string& by);
Event friend_request_withdrawn(const std::string& to, const std::string& request_id, const std::string& by);
// Requests ended by a block carry no user.
Event friend_request_ended(const std::string& to, const char* kind, const std::string& request_id);
Event friend_removed(const std::string& to, const std::string& other, const std::string& friendship_id);

// Direct messages, to both participants.
Event dm_message(const char* kind, const std::string& a, const std::string& b, const nlohmann::json& message);
Event dm_message_deleted(const std::string& a, const std::string& b, const std::string& conversation_id,
                         const std::string& message_id);
Event dm_message_reactions(const std::string& a, const std::string& b, const std::string& conversation_id,
                           const std::string& message_id, const nlohmann::json& reactions);
Event dm_typing(const std::string& to, const std::string& conversation_id, const std::string& user_id,
                const std::string& display_name, bool typing);

// Presence.
// "friend_online" carries the status the user chose ("idle", "dnd", ...); "friend_offline" none.
Event friends_presence(const std::vector<std::string>& friends, const std::string& user_id, const std::string& status);
Event friends_status(const std::vector<std::string>& friends, const std::string& user_id, const std::string& status);
Event member_status(const std::string& server_id, const std::string& user_id, const std::string& status,
                    const std::string& except_user = "");

}  // namespace events

}  // namespace juvb
