#pragma once
// The event log: every gateway message that publish() sends (typing signals aside) is stored
// with a sequence number, so that a client that lost its connection can resume where it left
// off instead of reloading everything. Each message carries its number to the client as "seq";
// on reconnecting, the client names the last number it saw and the gateway replays what that
// user missed, or says it cannot.
//
// The log lives in the database, not in a connection's memory: a client that reconnects after
// a restart, or (with a shared database) to another server process, resumes the same way.
// Addressing is stored, not resolved: a row goes to the members of a server (as they are when
// it is replayed, minus one user) and/or to named users, so a user who left a server is not
// sent its later events, and one who joined may see messages the server's history shows anyway.
//
// The log keeps a bounded past (JUV_EVENT_LOG_MAX_AGE_S, default 86400 s; JUV_EVENT_LOG_MAX_ROWS,
// default 200000); a resume point older than what it keeps, or newer than anything it holds,
// cannot be resumed.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app.hpp"

namespace juvb {

// Where a logged message goes.
struct EventAudience {
  std::string server_id;              // the members of this server...
  std::string except_user;            // ...but this one,
  std::vector<std::string> users;     // and these users
};

// Stores one gateway message (its text, without "seq") and answers its sequence number.
long long event_log_append(App& app, const EventAudience& to, const std::string& message_text);

// The number of the newest message logged (0 for none).
long long event_log_last_seq(App& app);

struct Replay {
  bool ok = false;                    // false: the point cannot be resumed (too old, unknown, too much)
  long long last_seq = 0;             // the newest number logged when the replay was made
  std::vector<std::string> messages;  // texts with "seq", oldest first
};

// What a user missed after `after_seq`: at most `max_messages`, else not ok.
Replay event_log_replay(App& app, const std::string& user_id, long long after_seq, size_t max_messages = 5000);

// Drops what is older than the limits; run at start and then regularly.
void event_log_prune(App& app, long long now_unix_ms);

// A message text with its sequence number put in front of its fields.
std::string with_seq(const std::string& message_text, long long seq);

}  // namespace juvb
