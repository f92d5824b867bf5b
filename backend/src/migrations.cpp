#include "migrations.hpp"

#include <string>

#include "db.hpp"

namespace juvb {

namespace {

// Step 1: the schema as it stood before it had versions. Ids are texts (UUIDs); times are ISO
// 8601 UTC texts with milliseconds. "IF NOT EXISTS" lets a database made before versions take
// this step without change.
const char* const kStep1Before = R"SQL(
CREATE TABLE IF NOT EXISTS profiles (
  id               TEXT PRIMARY KEY,              -- the auth user id (JWT "sub")
  username         TEXT NOT NULL UNIQUE,          -- 5-32 of [a-z0-9_-]
  display_name     TEXT,
  avatar_url       TEXT,                          -- http(s) URL, or "/media/<id>" for uploads
  status           TEXT NOT NULL DEFAULT 'online', -- chosen presence; shown while connected
  created_at       TEXT NOT NULL,
  has_access       INTEGER NOT NULL DEFAULT 0,
  suspended        INTEGER NOT NULL DEFAULT 0,
  suspended_reason TEXT
);

-- Demo accounts made by --seed: stable ids and e-mail addresses the sign-in page offers.
CREATE TABLE IF NOT EXISTS demo_users (
  user_id TEXT PRIMARY KEY REFERENCES profiles(id) ON DELETE CASCADE,
  email   TEXT NOT NULL UNIQUE
);
)SQL";

const char* const kStep1Media = R"SQL(
CREATE TABLE IF NOT EXISTS media (
  id           TEXT PRIMARY KEY,
  owner_id     TEXT NOT NULL,
  content_type TEXT NOT NULL,
  data         BLOB NOT NULL,
  created_at   TEXT NOT NULL
);
)SQL";

const char* const kStep1MediaPostgres = R"SQL(
CREATE TABLE IF NOT EXISTS media (
  id           TEXT PRIMARY KEY,
  owner_id     TEXT NOT NULL,
  content_type TEXT NOT NULL,
  data         BYTEA NOT NULL,
  created_at   TEXT NOT NULL
);
)SQL";

const char* const kStep1After = R"SQL(
CREATE TABLE IF NOT EXISTS servers (
  id         TEXT PRIMARY KEY,
  name       TEXT NOT NULL,
  icon_url   TEXT,
  icon_emoji TEXT,
  owner_id   TEXT NOT NULL REFERENCES profiles(id),
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS server_members (
  server_id TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
  user_id   TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
  role      TEXT NOT NULL CHECK (role IN ('owner', 'admin', 'member')),
  joined_at TEXT NOT NULL,
  PRIMARY KEY (server_id, user_id)
);
CREATE INDEX IF NOT EXISTS server_members_by_user ON server_members(user_id);

CREATE TABLE IF NOT EXISTS rooms (
  id               TEXT PRIMARY KEY,
  server_id        TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
  name             TEXT NOT NULL,
  created_by       TEXT NOT NULL,
  max_participants INTEGER,
  created_at       TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS rooms_by_server ON rooms(server_id, created_at);

CREATE TABLE IF NOT EXISTS invites (
  code       TEXT PRIMARY KEY,
  server_id  TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
  created_by TEXT NOT NULL,
  created_at TEXT NOT NULL,
  expires_at TEXT,                                -- NULL: never
  max_uses   INTEGER,                             -- NULL: unlimited
  uses       INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS room_messages (
  id         TEXT PRIMARY KEY,
  room_id    TEXT NOT NULL REFERENCES rooms(id) ON DELETE CASCADE,
  user_id    TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
  content    TEXT NOT NULL,
  created_at TEXT NOT NULL,
  edited_at  TEXT
);
CREATE INDEX IF NOT EXISTS room_messages_by_room ON room_messages(room_id, created_at);
CREATE INDEX IF NOT EXISTS room_messages_by_time ON room_messages(created_at);

CREATE TABLE IF NOT EXISTS friend_requests (
  id         TEXT PRIMARY KEY,
  from_id    TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
  to_id      TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL,
  UNIQUE (from_id, to_id)
);

-- One row per pair, user_a < user_b.
CREATE TABLE IF NOT EXISTS friendships (
  id         TEXT PRIMARY KEY,
  user_a     TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
  user_b     TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL,
  UNIQUE (user_a, user_b),
  CHECK (user_a < user_b)
);

CREATE TABLE IF NOT EXISTS blocks (
  blocker_id TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
  blocked_id TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL,
  PRIMARY KEY (blocker_id, blocked_id)
);

-- One conversation per pair, user_a < user_b.
CREATE TABLE IF NOT EXISTS conversations (
  id              TEXT PRIMARY KEY,
  user_a          TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
  user_b          TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
  created_at      TEXT NOT NULL,
  last_message_at TEXT,
  UNIQUE (user_a, user_b),
  CHECK (user_a < user_b)
);

CREATE TABLE IF NOT EXISTS direct_messages (
  id              TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  user_id         TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
  content         TEXT NOT NULL,
  created_at      TEXT NOT NULL,
  edited_at       TEXT
);
CREATE INDEX IF NOT EXISTS direct_messages_by_conversation ON direct_messages(conversation_id, created_at);

-- The sign-in service: identities, sessions and rotating refresh tokens.
CREATE TABLE IF NOT EXISTS auth_identities (
  id              TEXT PRIMARY KEY,      -- the user id (JWT "sub"), also the profile's id
  provider        TEXT NOT NULL,
  email           TEXT NOT NULL UNIQUE,
  user_metadata   TEXT NOT NULL,         -- JSON object, as the provider described the user
  created_at      TEXT NOT NULL,
  updated_at      TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS auth_sessions (
  id         TEXT PRIMARY KEY,
  user_id    TEXT NOT NULL,
  created_at TEXT NOT NULL,
  revoked_at TEXT                        -- NULL while live
);
CREATE INDEX IF NOT EXISTS auth_sessions_by_user ON auth_sessions(user_id);
-- Refresh tokens are stored as SHA-256 hashes; a spent token stays to detect its reuse.
CREATE TABLE IF NOT EXISTS auth_refresh_tokens (
  token_hash TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES auth_sessions(id) ON DELETE CASCADE,
  spent      INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS auth_refresh_tokens_by_session ON auth_refresh_tokens(session_id);

-- Who is in which room's voice.
CREATE TABLE IF NOT EXISTS voice_participants (
  user_id   TEXT PRIMARY KEY,               -- in at most one room's voice
  room_id   TEXT NOT NULL REFERENCES rooms(id) ON DELETE CASCADE,
  server_id TEXT NOT NULL,
  platform  TEXT NOT NULL,                  -- "desktop" (native voice server) or "livekit"
  joined_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS voice_participants_by_room ON voice_participants(room_id, joined_at);
)SQL";

// Step 2: message lists are read in the order (created_at, id); the indexes follow it.
const char* const kStep2MessageOrder = R"SQL(
CREATE INDEX room_messages_in_order ON room_messages(room_id, created_at, id);
DROP INDEX IF EXISTS room_messages_by_room;
CREATE INDEX direct_messages_in_order ON direct_messages(conversation_id, created_at, id);
DROP INDEX IF EXISTS direct_messages_by_conversation;
)SQL";

// Step 3: sign-in by authorization code. A flow is a sign-in in progress: the app's proof
// key (PKCE challenge) waits there, under the hash of a random state, until the person has
// chosen an account; the one-time code that ends the flow carries the challenge on to the
// token exchange. Accounts at a provider map to users by the provider's own id. E-mail
// addresses stop being unique: two providers may report one address for two accounts.
// The flows' text is the same in both dialects (BIGINT is an integer column in SQLite too).
const char* const kStep3Flows = R"SQL(
CREATE TABLE auth_flows (
  state_hash     TEXT PRIMARY KEY,
  provider       TEXT NOT NULL,
  redirect_to    TEXT NOT NULL,
  code_challenge TEXT NOT NULL,
  created_ms     BIGINT NOT NULL
);
CREATE TABLE auth_codes (
  code_hash      TEXT PRIMARY KEY,
  user_id        TEXT NOT NULL,
  code_challenge TEXT NOT NULL,
  created_ms     BIGINT NOT NULL
);
CREATE TABLE auth_provider_accounts (
  provider   TEXT NOT NULL,
  subject    TEXT NOT NULL,
  user_id    TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (provider, subject)
);
)SQL";

const char* const kStep3Identities = R"SQL(
CREATE TABLE auth_identities_new (
  id              TEXT PRIMARY KEY,
  provider        TEXT NOT NULL,
  email           TEXT NOT NULL,
  user_metadata   TEXT NOT NULL,
  created_at      TEXT NOT NULL,
  updated_at      TEXT NOT NULL
);
INSERT INTO auth_identities_new (id, provider, email, user_metadata, created_at, updated_at)
  SELECT id, provider, email, user_metadata, created_at, updated_at FROM auth_identities;
DROP TABLE auth_identities;
ALTER TABLE auth_identities_new RENAME TO auth_identities;
)SQL";

const char* const kStep3IdentitiesPostgres = R"SQL(
ALTER TABLE auth_identities DROP CONSTRAINT IF EXISTS auth_identities_email_key;
)SQL";

// Step 4: replies, reactions, room order and full-text search of messages.
// A reply names the message it answers; the answered message may be gone since (no foreign
// key): the reply then says so. Reactions go with their message (and with their user).
const char* const kStep4Chat = R"SQL(
ALTER TABLE room_messages ADD COLUMN reply_to TEXT;
ALTER TABLE direct_messages ADD COLUMN reply_to TEXT;
ALTER TABLE rooms ADD COLUMN position INTEGER NOT NULL DEFAULT 0;
CREATE TABLE room_message_reactions (
  message_id TEXT NOT NULL REFERENCES room_messages(id) ON DELETE CASCADE,
  emoji      TEXT NOT NULL,
  user_id    TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL,
  PRIMARY KEY (message_id, emoji, user_id)
);
CREATE TABLE direct_message_reactions (
  message_id TEXT NOT NULL REFERENCES direct_messages(id) ON DELETE CASCADE,
  emoji      TEXT NOT NULL,
  user_id    TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL,
  PRIMARY KEY (message_id, emoji, user_id)
);
)SQL";

// The search index: on SQLite an FTS5 table over each message table's content, kept by
// triggers (a deleted or expired message leaves the index with its row); on PostgreSQL a
// generated tsvector column with a GIN index. api_search.cpp holds the matching queries of both.
const char* const kStep4Search = R"SQL(
CREATE VIRTUAL TABLE room_messages_fts USING fts5(content, content='room_messages', content_rowid='rowid');
CREATE TRIGGER room_messages_fts_insert AFTER INSERT ON room_messages BEGIN
  INSERT INTO room_messages_fts (rowid, content) VALUES (new.rowid, new.content);
END;
CREATE TRIGGER room_messages_fts_delete AFTER DELETE ON room_messages BEGIN
  INSERT INTO room_messages_fts (room_messages_fts, rowid, content) VALUES ('delete', old.rowid, old.content);
END;
CREATE TRIGGER room_messages_fts_update AFTER UPDATE OF content ON room_messages BEGIN
  INSERT INTO room_messages_fts (room_messages_fts, rowid, content) VALUES ('delete', old.rowid, old.content);
  INSERT INTO room_messages_fts (rowid, content) VALUES (new.rowid, new.content);
END;
INSERT INTO room_messages_fts (room_messages_fts) VALUES ('rebuild');
CREATE VIRTUAL TABLE direct_messages_fts USING fts5(content, content='direct_messages', content_rowid='rowid');
CREATE TRIGGER direct_messages_fts_insert AFTER INSERT ON direct_messages BEGIN
  INSERT INTO direct_messages_fts (rowid, content) VALUES (new.rowid, new.content);
END;
CREATE TRIGGER direct_messages_fts_delete AFTER DELETE ON direct_messages BEGIN
  INSERT INTO direct_messages_fts (direct_messages_fts, rowid, content) VALUES ('delete', old.rowid, old.content);
END;
CREATE TRIGGER direct_messages_fts_update AFTER UPDATE OF content ON direct_messages BEGIN
  INSERT INTO direct_messages_fts (direct_messages_fts, rowid, content) VALUES ('delete', old.rowid, old.content);
  INSERT INTO direct_messages_fts (rowid, content) VALUES (new.rowid, new.content);
END;
INSERT INTO direct_messages_fts (direct_messages_fts) VALUES ('rebuild');
)SQL";

const char* const kStep4SearchPostgres = R"SQL(
ALTER TABLE room_messages ADD COLUMN search tsvector GENERATED ALWAYS AS (to_tsvector('simple', content)) STORED;
CREATE INDEX room_messages_search ON room_messages USING GIN (search);
ALTER TABLE direct_messages ADD COLUMN search tsvector GENERATED ALWAYS AS (to_tsvector('simple', content)) STORED;
CREATE INDEX direct_messages_search ON direct_messages USING GIN (search);
)SQL";

// Step 5: the event log (event_log.hpp): gateway messages by sequence number, with their
// audience, for clients that resume after losing their connection.
const char* const kStep5EventLog = R"SQL(
CREATE TABLE event_log (
  seq         INTEGER PRIMARY KEY,  -- the newest row is never pruned, so a number is never reused
  created_at  INTEGER NOT NULL,     -- Unix milliseconds
  server_id   TEXT,                 -- to the members of this server...
  except_user TEXT,                 -- ...but this one
  message     TEXT NOT NULL         -- the gateway message (JSON object, without "seq")
);
)SQL";

const char* const kStep5EventLogPostgres = R"SQL(
CREATE TABLE event_log (
  seq         BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  created_at  BIGINT NOT NULL,
  server_id   TEXT,
  except_user TEXT,
  message     TEXT NOT NULL
);
)SQL";

const char* const kStep5EventLogRest = R"SQL(
-- Named users a logged message goes to.
CREATE TABLE event_log_users (
  seq     BIGINT NOT NULL,
  user_id TEXT NOT NULL,
  PRIMARY KEY (user_id, seq)
);
CREATE INDEX event_log_users_by_seq ON event_log_users(seq);
-- The highest number pruned: resuming from before it is not possible.
CREATE TABLE event_log_pruned (
  id          INTEGER PRIMARY KEY CHECK (id = 1),
  through_seq BIGINT NOT NULL
);
)SQL";

// Step 6: bans, and what each user has read.
const char* const kStep6BansAndReadState = R"SQL(
-- A banned user cannot join the server again by invite until the ban is lifted.
CREATE TABLE server_bans (
  server_id  TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
  user_id    TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
  banned_by  TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (server_id, user_id)
);
-- The newest message a user has read in a room or a conversation, by (created_at, id), the
-- order of the message lists: later messages of others are unread.
CREATE TABLE read_states (
  user_id      TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
  target_id    TEXT NOT NULL,
  last_read_at TEXT NOT NULL,
  last_read_id TEXT NOT NULL,
  PRIMARY KEY (user_id, target_id)
);
)SQL";


// Step 7: voice servers apart from the API nodes. Each running voice server has a row it keeps
// fresh (heartbeat); a room's voice is hosted by one server at a time; a session handed out by
// an API node waits here until its voice server picks it up. The store holds only each
// session's nonce: the token is derived from it with the voice secret, which is not stored.
const char* const kStep7VoiceServers = R"SQL(
CREATE TABLE voice_servers (
  id           TEXT PRIMARY KEY,
  host         TEXT NOT NULL,               -- the address clients send to
  port         INTEGER NOT NULL,
  load         INTEGER NOT NULL DEFAULT 0,  -- live sessions at the last heartbeat
  heartbeat_ms BIGINT NOT NULL,             -- Unix ms of the last heartbeat; 0: stopping
  started_ms   BIGINT NOT NULL
);
CREATE TABLE voice_room_hosts (
  room_id         TEXT PRIMARY KEY,
  voice_server_id TEXT NOT NULL               -- '' for the API node's own voice server
);
CREATE INDEX voice_room_hosts_by_server ON voice_room_hosts(voice_server_id);
CREATE TABLE voice_sessions (
  id              TEXT PRIMARY KEY,
  voice_server_id TEXT NOT NULL,
  user_id         TEXT NOT NULL,
  room_id         TEXT NOT NULL,
  nonce           TEXT NOT NULL,              -- hex; the token is keyed by the voice secret
  expires_ms      BIGINT NOT NULL,
  taken           INTEGER NOT NULL DEFAULT 0, -- 1: the voice server knows it (the join reply waits for it)
  ended_reason    INTEGER,                    -- set: the session is to end (or ended) with it
  ended_by_server INTEGER NOT NULL DEFAULT 0   -- 1: the voice server ended it (silence, expiry)
);
CREATE INDEX voice_sessions_by_server ON voice_sessions(voice_server_id);
CREATE INDEX voice_sessions_by_user ON voice_sessions(user_id);
ALTER TABLE voice_participants ADD COLUMN voice_server_id TEXT NOT NULL DEFAULT '';
ALTER TABLE voice_participants ADD COLUMN voice_session_id TEXT NOT NULL DEFAULT '';
ALTER TABLE voice_participants ADD COLUMN rejoin_by_ms BIGINT NOT NULL DEFAULT 0;
)SQL";

// Step 8: images of messages. The picture and its thumbnail are files named by the SHA-256 of
// their bytes beside the database; a row per message says which, with the sizes. A row goes
// with its message (deleted or expired); files no row names any more are removed after it.
// The text is the same in both dialects.
const char* const kStep8MessageImages = R"SQL(
CREATE TABLE message_images (
  message_id        TEXT PRIMARY KEY,
  room_message_id   TEXT REFERENCES room_messages(id) ON DELETE CASCADE,
  direct_message_id TEXT REFERENCES direct_messages(id) ON DELETE CASCADE,
  sha256            TEXT NOT NULL,
  content_type      TEXT NOT NULL,
  byte_size         INTEGER NOT NULL,
  width             INTEGER NOT NULL,
  height            INTEGER NOT NULL,
  thumb_sha256      TEXT NOT NULL,
  thumb_type        TEXT NOT NULL,
  thumb_width       INTEGER NOT NULL,
  thumb_height      INTEGER NOT NULL,
  created_at        TEXT NOT NULL
);
CREATE INDEX message_images_sha256 ON message_images(sha256);
CREATE INDEX message_images_thumb_sha256 ON message_images(thumb_sha256);
CREATE INDEX message_images_room_message ON message_images(room_message_id);
CREATE INDEX message_images_direct_message ON message_images(direct_message_id);
)SQL";

}  // namespace

const std::vector<Migration>& migrations() {
  static const std::vector<Migration> steps = {
      {1, "profiles, servers, rooms, messages, friends, direct messages, media, sign-in, voice",
       {{kStep1Before}, {kStep1Media, kStep1MediaPostgres}, {kStep1After}}},
      {2, "message lists in the order (created_at, id)", {{kStep2MessageOrder}}},
      {3, "sign-in flows, one-time codes, provider accounts; e-mail addresses not unique",
       {{kStep3Flows}, {kStep3Identities, kStep3IdentitiesPostgres}}},
      {4, "replies, reactions, room order, message search",
       {{kStep4Chat}, {kStep4Search, kStep4SearchPostgres}}},
      {5, "the event log for resuming gateway connections",
       {{kStep5EventLog, kStep5EventLogPostgres}, {kStep5EventLogRest}}},
      {6, "server bans; read state of rooms and conversations", {{kStep6BansAndReadState}}},
      {7, "voice servers, the rooms they host and the sessions handed to them", {{kStep7VoiceServers}}},
      {8, "images of messages", {{kStep8MessageImages}}},
  };
  return steps;
}

int schema_version(Db* db) { return db->schema_version(); }

void migrate(Db* db, const std::vector<Migration>& steps) {
  const int latest = steps.empty() ? 0 : steps.back().version;
  // Read the version inside the write transaction: another process (or another node of the same
  // PostgreSQL database) may be migrating at the same time.
  Tx tx(db);
  const int have = db->schema_version();
  if (have > latest)
    throw DbError("the database has schema version " + std::to_string(have) + "; this program knows up to " +
                  std::to_string(latest));
  const bool postgres = db->dialect() == Dialect::postgres;
  for (const Migration& m : steps) {
    if (m.version <= have) continue;
    for (const MigrationSql& piece : m.sql) db->exec(postgres && !piece.postgres.empty() ? piece.postgres : piece.sqlite);
    db->set_schema_version(m.version);
  }
  tx.commit();
}

}  // namespace juvb
