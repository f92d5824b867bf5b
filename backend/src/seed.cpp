/*
 * Builds a fixed demo world in the database once: five profiles with demo_users rows, friendships,
 * pending friend requests, two servers with members, rooms and room messages, and one
 * direct-message conversation. seed_demo counts demo_users first and returns when any row is
 * there, so calling it again on a seeded database adds nothing. Every insert after that check runs
 * inside one transaction, committed only after the last insert. The add_* helpers each bind one
 * INSERT, use new_id for tables that need a generated id, and turn millisecond offsets from now_ms
 * into stored times with iso_time_ms.
 */
#include "seed.hpp"

#include "db.hpp"

namespace juvb {

namespace {

// One demo account: the profile fields plus the email, which goes only into demo_users.
struct DemoUser {
  const char* id;
  const char* email;
  const char* username;
  const char* display_name;
  const char* status;
};

// Indexed through uid(): positions 0 to 4 are the users named throughout seed_demo, so reordering
// the array changes who owns which server, who is friends and who wrote which message.
const DemoUser kUsers[] = {
    {"00000000-0000-4000-8000-000000000001", "ava@demo.juv.test", "ava_lind", "Ava Lindqvist", "online"},
    {"00000000-0000-4000-8000-000000000002", "ben@demo.juv.test", "ben_okafor", "Ben Okafor", "in-game"},
    {"00000000-0000-4000-8000-000000000003", "chloe@demo.juv.test", "chloe_m", "Chloé Martin", "online"},
    {"00000000-0000-4000-8000-000000000004", "dmitri@demo.juv.test", "dmitri_v", "Dmitri Volkov", "idle"},
    {"00000000-0000-4000-8000-000000000005", "emma@demo.juv.test", "emma_reyes", "Emma Reyes", "online"},
};

// No bounds check: i must be 0 to 4.
const char* uid(int i) { return kUsers[i].id; }

// Returns the new server's id so members and rooms can be attached. The owner is not made a member
// here, which is why seed_demo adds an owner row right after.
std::string add_server(Db* db, const char* name, const char* emoji, const char* owner, long long at) {
  const std::string id = new_id();
  Stmt s(db, "INSERT INTO servers (id, name, icon_emoji, owner_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
  s.bind(1, id).bind(2, name).bind(3, emoji).bind(4, owner).bind(5, iso_time_ms(at)).run();
  return id;
}

void add_member(Db* db, const std::string& server, const char* user, const char* role, long long at) {
  Stmt s(db, "INSERT INTO server_members (server_id, user_id, role, joined_at) VALUES (?1, ?2, ?3, ?4)");
  s.bind(1, server).bind(2, user).bind(3, role).bind(4, iso_time_ms(at)).run();
}

// Returns the new room's id. max, when given, becomes max_participants, which the voice code reads
// to refuse joins into a full room.
std::string add_room(Db* db, const std::string& server, const char* name, const char* by, long long at,
                     std::optional<long long> max = std::nullopt) {
  const std::string id = new_id();
  // At the end of the list, as a room made through the API: rooms made in the same instant keep
  // the order they were made in on every database.
  Stmt s(db,
         "INSERT INTO rooms (id, server_id, name, created_by, max_participants, created_at, position) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, (SELECT COALESCE(MAX(position), -1) + 1 FROM rooms WHERE server_id = ?2))");
  // ?2 is reused in the subselect, so position is one past the highest position among that
  // server's rooms, or 0 for its first room: general gets 0, ranked-grind 1 and chill-lounge 2.
  s.bind(1, id).bind(2, server).bind(3, name).bind(4, by).bind(5, max).bind(6, iso_time_ms(at)).run();
  return id;
}

void add_room_message(Db* db, const std::string& room, const char* user, const char* text, long long at) {
  Stmt s(db, "INSERT INTO room_messages (id, room_id, user_id, content, created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
  s.bind(1, new_id()).bind(2, room).bind(3, user).bind(4, text).bind(5, iso_time_ms(at)).run();
}

// Stores the pair with the smaller id string in user_a, so a friendship has one row shape
// whichever order the ids are passed in. For example, (uid(1), uid(0)) is stored with uid(0) as
// user_a.
void add_friendship(Db* db, const char* a, const char* b, long long at) {
  std::string x = a, y = b;
  if (y < x) std::swap(x, y);
  Stmt s(db, "INSERT INTO friendships (id, user_a, user_b, created_at) VALUES (?1, ?2, ?3, ?4)");
  s.bind(1, new_id()).bind(2, x).bind(3, y).bind(4, iso_time_ms(at)).run();
}

// Direction matters here, since from_id asked to_id, so unlike friendships no ordering is applied.
void add_friend_request(Db* db, const char* from, const char* to, long long at) {
  Stmt r(db, "INSERT INTO friend_requests (id, from_id, to_id, created_at) VALUES (?1, ?2, ?3, ?4)");
  r.bind(1, new_id()).bind(2, from).bind(3, to).bind(4, iso_time_ms(at)).run();
}

}  // namespace

void seed_demo(App& app) {
  Db* db = app.db;
  {
    Stmt s(db, "SELECT COUNT(*) FROM demo_users");
    // A query that yields no row lets seeding go ahead. A count above zero stops it entirely.
    if (s.step() && s.integer(0) > 0) return;
  }
  const long long now = now_ms();
  // Millisecond units: min = 60000, hour = 3600000, day = 86400000.
  const long long min = 60 * 1000, hour = 60 * min, day = 24 * hour;
  Tx tx(db);
  for (const auto& u : kUsers) {
    Stmt p(db,
           "INSERT INTO profiles (id, username, display_name, status, created_at, has_access) "
           "VALUES (?1, ?2, ?3, ?4, ?5, 1) ON CONFLICT DO NOTHING");
    // Every profile is dated 30 days back, before the oldest friendship (20 days) and the oldest
    // server (14 days). has_access is set to 1 so the demo users are past the waitlist.
    p.bind(1, u.id).bind(2, u.username).bind(3, u.display_name).bind(4, u.status).bind(5, iso_time_ms(now - 30 * day));
    p.run();
    // ON CONFLICT DO NOTHING keeps a profile or demo_users row that already exists instead of
    // failing the transaction.
    Stmt d(db, "INSERT INTO demo_users (user_id, email) VALUES (?1, ?2) ON CONFLICT DO NOTHING");
    d.bind(1, u.id).bind(2, u.email).run();
  }
  add_friendship(db, uid(0), uid(1), now - 20 * day);
  add_friendship(db, uid(0), uid(2), now - 18 * day);
  add_friendship(db, uid(1), uid(2), now - 15 * day);
  add_friendship(db, uid(2), uid(4), now - 10 * day);
  // Two pending requests: uid(3) to uid(0) and uid(0) to uid(4). Neither pair is also a
  // friendship.
  add_friend_request(db, uid(3), uid(0), now - 2 * hour);
  add_friend_request(db, uid(0), uid(4), now - 5 * hour);

  const std::string owls = add_server(db, "Night Owls", "🦉", uid(0), now - 14 * day);
  add_member(db, owls, uid(0), "owner", now - 14 * day);
  add_member(db, owls, uid(1), "admin", now - 13 * day);
  add_member(db, owls, uid(2), "member", now - 12 * day);
  // uid(3) joined only 3 days ago, long after the other members.
  add_member(db, owls, uid(3), "member", now - 3 * day);
  const std::string general = add_room(db, owls, "general", uid(0), now - 14 * day);
  // ranked-grind caps voice at 5 participants. general and chill-lounge pass no cap.
  const std::string ranked = add_room(db, owls, "ranked-grind", uid(0), now - 14 * day, 5);
  add_room(db, owls, "chill-lounge", uid(1), now - 7 * day);
  add_room_message(db, general, uid(1), "anyone up for a few rounds tonight?", now - 3 * hour);
  // Two minutes after the previous message, so ordering by created_at keeps the answer after the
  // question.
  add_room_message(db, general, uid(2), "yes! after 9 :fire:", now - 3 * hour + 2 * min);
  add_room_message(db, general, uid(0), "count me in, I'll set up the lobby", now - 2 * hour);
  add_room_message(db, general, uid(3), "new patch notes are out, the map pool changed", now - 40 * min);
  add_room_message(db, general, uid(1), "saw that :eyes: the new map looks wild", now - 35 * min);
  add_room_message(db, ranked, uid(2), "climbed two divisions today :tada:", now - 90 * min);
  add_room_message(db, ranked, uid(0), "gg, that last match was close", now - 80 * min);

  // Second server, owned by uid(2). uid(1) and uid(3) are not members of it.
  const std::string lab = add_server(db, "Speedrun Lab", "⏱️", uid(2), now - 9 * day);
  add_member(db, lab, uid(2), "owner", now - 9 * day);
  add_member(db, lab, uid(0), "member", now - 8 * day);
  add_member(db, lab, uid(4), "member", now - 6 * day);
  const std::string routes = add_room(db, lab, "routes", uid(2), now - 9 * day);
  // A voice room capped at 8 participants.
  add_room(db, lab, "practice-voice", uid(2), now - 9 * day, 8);
  add_room_message(db, routes, uid(4), "found a skip in level 3, saves 4 seconds", now - 5 * hour);
  add_room_message(db, routes, uid(2), "no way, clip it please!", now - 5 * hour + 3 * min);

  {
    const std::string conv = new_id();
    std::string a = uid(0), b = uid(1);
    // Same smaller-id-first ordering as add_friendship, for the conversation between uid(0) and
    // uid(1).
    if (b < a) std::swap(a, b);
    Stmt c(db,
           "INSERT INTO conversations (id, user_a, user_b, created_at, last_message_at) VALUES (?1, ?2, ?3, ?4, ?5)");
    // last_message_at is 20 minutes ago, the age of the newest message below, so the
    // conversation's last activity matches its messages.
    c.bind(1, conv).bind(2, a).bind(3, b).bind(4, iso_time_ms(now - 2 * day)).bind(5, iso_time_ms(now - 20 * min));
    c.run();
    // from indexes kUsers through uid(), and ago is subtracted from now: 26 hours, 25 hours, 30
    // minutes and 20 minutes back.
    const struct {
      int from;
      const char* text;
      long long ago;
    } msgs[] = {{1, "hey, did you keep the replay from yesterday?", 26 * hour},
                {0, "yep, sending it over later", 25 * hour},
                {1, "thanks! want to duo later?", 30 * min},
                {0, "sure, ping me when you're on :wave:", 20 * min}};
    for (const auto& m : msgs) {
      Stmt s(db,
             "INSERT INTO direct_messages (id, conversation_id, user_id, content, created_at) "
             "VALUES (?1, ?2, ?3, ?4, ?5)");
      s.bind(1, new_id()).bind(2, conv).bind(3, uid(m.from)).bind(4, m.text).bind(5, iso_time_ms(now - m.ago)).run();
    }
  }
  // Only here is the transaction committed.
  tx.commit();
}

}  // namespace juvb
