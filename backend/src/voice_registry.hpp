#pragma once
// Voice servers apart from the API nodes, as both sides see them in the shared store.
//
// A voice server (`juv-backend voice-server`, voice_node.cpp) keeps a row in voice_servers
// fresh with its address and load. An API node hands a joining user the server that hosts the
// room's voice already, or the least loaded live one, and writes the session into
// voice_sessions: only a random nonce, from which both sides derive the session token with the
// voice secret (never stored, never logged). The voice server picks its sessions up from there,
// so it never calls an API node. A server whose heartbeat stops is declared lost by whichever
// API node notices first, and the users of its rooms are told to join again.
#include "db.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "voice/wire.hpp"

namespace juvb {

using VoiceToken = std::array<std::uint8_t, juv::wire::TOKEN_BYTES>;
using VoiceKey = std::array<std::uint8_t, 32>;

// The key both sides derive tokens with, from the configured voice secret.
VoiceKey voice_key_from_secret(const std::string& secret);
// The session token of a nonce (hex, as stored).
VoiceToken voice_token_of(const VoiceKey& key, const std::string& nonce_hex);
// A fresh random nonce, hex.
std::string new_voice_nonce();

// Timing of registration and loss; the defaults notice a lost server within 10 seconds.
struct VoiceRegistryTiming {
  long long heartbeat_ms = 1000;  // a voice server refreshes its row this often
  long long lost_after_ms = 5000;  // a row older than this belongs to a lost server
  long long rejoin_grace_ms = 15000;  // a participant told to rejoin who does not is removed
  long long take_wait_ms = 3000;  // a join reply waits at most this long for its server to take the session
};
// JUV_VOICE_HEARTBEAT_MS, JUV_VOICE_LOST_AFTER_MS, JUV_VOICE_REJOIN_GRACE_MS, JUV_VOICE_TAKE_WAIT_MS.
VoiceRegistryTiming voice_registry_timing_from_env();

struct VoiceServerRow {
  std::string id, host;
  int port = 0;
};

// Voice server side.
void voice_server_register(Db* db, const VoiceServerRow& row);
// Refreshes the row; false when it is gone (an API node declared this server lost).
bool voice_server_heartbeat(Db* db, const std::string& id, long long load);
// Marks the server stopping: API nodes treat it as lost at their next look.
void voice_server_stopping(Db* db, const std::string& id);

struct StoredVoiceSession {
  std::string id, user_id, room_id, nonce;
  long long expires_ms = 0;
  std::optional<int> ended_reason;  // a juv::wire::CloseReason
  bool ended_by_server = false;
};
std::vector<StoredVoiceSession> voice_sessions_of_server(Db* db, const std::string& server_id);
// The voice server ended a session by itself (silence, token lifetime): API nodes take the
// participant out of the room's voice.
void voice_session_ended_by_server(Db* db, const std::string& session_id, juv::wire::CloseReason reason);
void voice_session_forget(Db* db, const std::string& session_id);
// The voice server registered the session: its client's HELLO will be answered.
void voice_session_taken(Db* db, const std::string& session_id);

// API node side.
// The live server hosting the room's voice, or else the least loaded live server (which then
// hosts it); nullopt when the API node's own voice server hosts it (no server apart is live,
// or the room's call started there). Two nodes choosing at once agree: the first host written
// wins.
std::optional<VoiceServerRow> voice_host_for_room(Db* db, const std::string& room_id, long long lost_after_ms);
// Writes a session for `server_id` and returns its id.
std::string voice_session_create(Db* db, const std::string& server_id, const std::string& user_id,
                                 const std::string& room_id, const std::string& nonce, long long expires_ms);
// Whether the session's voice server has taken it up.
bool voice_session_is_taken(Db* db, const std::string& session_id);
// Asks the voice servers to end the user's sessions with `reason`. Returns how many.
int voice_sessions_end_for_user(Db* db, const std::string& user_id, juv::wire::CloseReason reason);
// Drops the room's host when no one is left in its voice.
void voice_room_release_if_empty(Db* db, const std::string& room_id);

}  // namespace juvb
