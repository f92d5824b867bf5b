/*
 * Keeps the shared store's view of voice servers that run apart from the API nodes: libsodium key
 * and token derivation, timing read from the environment, and SQL over voice_servers,
 * voice_sessions, voice_room_hosts and voice_participants. A voice server registers its row,
 * refreshes it with its load, and reads its sessions. An API node picks a room's host, writes
 * sessions carrying random nonces, and marks them ended. Both sides derive the same token from a
 * nonce and the key, so only the nonce is stored. A heartbeat_ms of 0 marks a server stopping, and
 * a stopping row is never refreshed again.
 */
#include "voice_registry.hpp"

#include <sodium.h>

#include <cstdlib>
#include <string_view>

#include "db.hpp"

namespace juvb {

namespace {

constexpr std::string_view kKeyContext = "juv voice servers v1";

// Unset, empty, non-numeric, zero and negative values all give the fallback: "abc" and "-5" both
// parse to a number that is not above 0.
long long env_ms(const char* name, long long fallback) {
  const char* v = std::getenv(name);
  const long long n = v && *v ? std::atoll(v) : 0;
  return n > 0 ? n : fallback;
}

// A row counts as live only when its heartbeat is at or after since_ms, so a stopping row
// (heartbeat 0) fails for any positive cutoff.
std::optional<VoiceServerRow> live_server(Db* db, const std::string& id, long long since_ms) {
  Stmt s(db, "SELECT id, host, port FROM voice_servers WHERE id = ?1 AND heartbeat_ms >= ?2");
  s.bind(1, id).bind(2, since_ms);
  if (!s.step()) return std::nullopt;
  return VoiceServerRow{s.text(0), s.text(1), static_cast<int>(s.integer(2))};
}

}  // namespace

VoiceKey voice_key_from_secret(const std::string& secret) {
  // BLAKE2b of the context and the secret: the key says nothing about the secret, and a
  // secret shared with other uses gives a key of its own here.
  VoiceKey key{};
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, key.size());
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(kKeyContext.data()), kKeyContext.size());
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
  crypto_generichash_final(&st, key.data(), key.size());
  return key;
}

// Keyed BLAKE2b over the hex text of the nonce exactly as stored, not its decoded bytes, so both
// sides must pass the same stored string.
VoiceToken voice_token_of(const VoiceKey& key, const std::string& nonce_hex) {
  VoiceToken token{};
  crypto_generichash(token.data(), token.size(), reinterpret_cast<const unsigned char*>(nonce_hex.data()),
                     nonce_hex.size(), key.data(), key.size());
  return token;
}

// 16 random bytes become 32 hex characters; the buffer keeps one more byte for the terminator.
std::string new_voice_nonce() {
  unsigned char raw[16];
  randombytes_buf(raw, sizeof raw);
  char hex[sizeof raw * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  return hex;
}

VoiceRegistryTiming voice_registry_timing_from_env() {
  VoiceRegistryTiming t;
  t.heartbeat_ms = env_ms("JUV_VOICE_HEARTBEAT_MS", t.heartbeat_ms);
  t.lost_after_ms = env_ms("JUV_VOICE_LOST_AFTER_MS", t.lost_after_ms);
  t.rejoin_grace_ms = env_ms("JUV_VOICE_REJOIN_GRACE_MS", t.rejoin_grace_ms);
  t.take_wait_ms = env_ms("JUV_VOICE_TAKE_WAIT_MS", t.take_wait_ms);
  return t;
}

void voice_server_register(Db* db, const VoiceServerRow& row) {
  const long long now = now_ms();
  Stmt s(db,
         "INSERT INTO voice_servers (id, host, port, load, heartbeat_ms, started_ms) VALUES (?1, ?2, ?3, 0, ?4, ?4)");
  s.bind(1, row.id).bind(2, row.host).bind(3, row.port).bind(4, now).run();
}

// The WHERE matches nothing when the row was deleted or set to 0 by voice_server_stopping, so the
// change count is 0 and the caller learns the row is gone.
bool voice_server_heartbeat(Db* db, const std::string& id, long long load) {
  Stmt s(db, "UPDATE voice_servers SET heartbeat_ms = ?2, load = ?3 WHERE id = ?1 AND heartbeat_ms > 0");
  s.bind(1, id).bind(2, now_ms()).bind(3, load).run();
  return db_changes(db) > 0;
}

void voice_server_stopping(Db* db, const std::string& id) {
  Stmt s(db, "UPDATE voice_servers SET heartbeat_ms = 0 WHERE id = ?1");
  s.bind(1, id).run();
}

std::vector<StoredVoiceSession> voice_sessions_of_server(Db* db, const std::string& server_id) {
  std::vector<StoredVoiceSession> out;
  Stmt s(db,
         "SELECT id, user_id, room_id, nonce, expires_ms, ended_reason, ended_by_server FROM voice_sessions "
         "WHERE voice_server_id = ?1");
  s.bind(1, server_id);
  while (s.step()) {
    // ended_reason stays empty for a NULL column; any nonzero ended_by_server counts as true.
    StoredVoiceSession v{s.text(0), s.text(1), s.text(2), s.text(3), s.integer(4), std::nullopt, s.integer(6) != 0};
    if (!s.is_null(5)) v.ended_reason = static_cast<int>(s.integer(5));
    out.push_back(std::move(v));
  }
  return out;
}

// The IS NULL guard lets the first end win: a session an API node already ended keeps its reason,
// and ended_by_server stays 0.
void voice_session_ended_by_server(Db* db, const std::string& session_id, juv::wire::CloseReason reason) {
  Stmt s(db,
         "UPDATE voice_sessions SET ended_reason = ?2, ended_by_server = 1 WHERE id = ?1 AND ended_reason IS NULL");
  s.bind(1, session_id).bind(2, static_cast<int>(reason)).run();
}

void voice_session_forget(Db* db, const std::string& session_id) {
  Stmt s(db, "DELETE FROM voice_sessions WHERE id = ?1");
  s.bind(1, session_id).run();
}

void voice_session_taken(Db* db, const std::string& session_id) {
  Stmt s(db, "UPDATE voice_sessions SET taken = 1 WHERE id = ?1");
  s.bind(1, session_id).run();
}

bool voice_session_is_taken(Db* db, const std::string& session_id) {
  Stmt s(db, "SELECT taken FROM voice_sessions WHERE id = ?1");
  s.bind(1, session_id);
  return s.step() && s.integer(0) != 0;
}

// Each of up to three rounds reads the room's host, returns it if live, deletes it if dead, then
// inserts a choice and reads again. For example, round 0 finds no row and inserts S1, and round 1
// reads S1 live and returns it.
std::optional<VoiceServerRow> voice_host_for_room(Db* db, const std::string& room_id, long long lost_after_ms) {
  const long long since = now_ms() - lost_after_ms;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::optional<std::string> host;
    {
      Stmt s(db, "SELECT voice_server_id FROM voice_room_hosts WHERE room_id = ?1");
      s.bind(1, room_id);
      if (s.step()) host = s.text(0);
    }
    if (host) {
      // An empty server id records that the API node's own voice server hosts the room.
      if (host->empty()) return std::nullopt;
      if (auto row = live_server(db, *host, since)) return row;
      // Its server is gone: the room is free to move.
      Stmt s(db, "DELETE FROM voice_room_hosts WHERE room_id = ?1 AND voice_server_id = ?2");
      s.bind(1, room_id).bind(2, *host).run();
    }
    std::string chosen;
    {
      // Fewest unended sessions first, then reported load, then id, so nodes that choose at once
      // pick the same server. When no server is live, chosen stays empty.
      Stmt s(db,
             "SELECT s.id FROM voice_servers s WHERE s.heartbeat_ms >= ?1 "
             "ORDER BY (SELECT COUNT(*) FROM voice_sessions v WHERE v.voice_server_id = s.id AND v.ended_reason IS NULL), "
             "s.load, s.id LIMIT 1");
      s.bind(1, since);
      if (s.step()) chosen = s.text(0);
    }
    // If another node inserted first, its row stays and the next round reads it back. An empty
    // choice stores local hosting.
    Stmt s(db, "INSERT INTO voice_room_hosts (room_id, voice_server_id) VALUES (?1, ?2) ON CONFLICT (room_id) DO NOTHING");
    s.bind(1, room_id).bind(2, chosen).run();
    // Read back what won (this node's choice or another node's, written a moment before).
  }
  // Reached when every round found a dead host, for example servers lost one after another, and
  // the caller then uses its own server.
  return std::nullopt;
}

std::string voice_session_create(Db* db, const std::string& server_id, const std::string& user_id,
                                 const std::string& room_id, const std::string& nonce, long long expires_ms) {
  const std::string id = new_id();
  Stmt s(db,
         "INSERT INTO voice_sessions (id, voice_server_id, user_id, room_id, nonce, expires_ms) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  s.bind(1, id).bind(2, server_id).bind(3, user_id).bind(4, room_id).bind(5, nonce).bind(6, expires_ms).run();
  return id;
}

// Leaves ended_by_server at 0, so the hosting voice server closes these sessions and deletes their
// rows on its next sync.
int voice_sessions_end_for_user(Db* db, const std::string& user_id, juv::wire::CloseReason reason) {
  Stmt s(db, "UPDATE voice_sessions SET ended_reason = ?2 WHERE user_id = ?1 AND ended_reason IS NULL");
  s.bind(1, user_id).bind(2, static_cast<int>(reason)).run();
  return db_changes(db);
}

// The host stays assigned while any participant row for the room remains.
void voice_room_release_if_empty(Db* db, const std::string& room_id) {
  Stmt s(db,
         "DELETE FROM voice_room_hosts WHERE room_id = ?1 AND NOT EXISTS "
         "(SELECT 1 FROM voice_participants p WHERE p.room_id = ?1)");
  s.bind(1, room_id).run();
}

}  // namespace juvb
