// Storage benchmark: what one message costs the database on each engine. A message is written
// the way the post route writes it: the room_messages row (with its search index), then the
// event log row with its audience in a write transaction of its own. Measured on one connection,
// one message after another, so each figure is the latency of a committed write:
//   sqlite_insert_message_us   median per message on a SQLite file (WAL, synchronous=NORMAL)
//   pg_insert_message_us       the same on PostgreSQL (a throwaway server from
//                              scripts/postgres-temp on a Unix socket, durability off, so the
//                              figure is the server's work and not the disk's)
//   pg_insert_message_p99_us   its 99th percentile
//   pg_messages_per_s_2_nodes  messages per second committed by two connections (two API nodes)
//                              writing at once: the write lock they share is the limit
// Prints "name: value unit" lines. Without PostgreSQL installed the pg_ lines are left out and
// a note goes to standard error. The scripts are found through $JUV_SOURCE_DIR, else the
// source tree this program was built from.
#include <glib.h>
#include <glib/gstdio.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app.hpp"
#include "db.hpp"
#include "event_log.hpp"

using namespace juvb;

namespace {

constexpr int kMessages = 2000;
constexpr double kTwoNodeSeconds = 3.0;

double now_us() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A user, a server with that member and a room: what a message refers to.
void seed(Db* db) {
  Stmt(db, "INSERT INTO profiles (id, username, created_at) VALUES ('u1', 'bench_user', '2026-01-01T00:00:00.000Z')").run();
  Stmt(db, "INSERT INTO servers (id, name, owner_id, created_at) VALUES ('s1', 'Bench', 'u1', '2026-01-01T00:00:00.000Z')")
      .run();
  Stmt(db,
       "INSERT INTO server_members (server_id, user_id, role, joined_at) "
       "VALUES ('s1', 'u1', 'owner', '2026-01-01T00:00:00.000Z')")
      .run();
  Stmt(db,
       "INSERT INTO rooms (id, server_id, name, created_by, created_at) "
       "VALUES ('r1', 's1', 'general', 'u1', '2026-01-01T00:00:00.000Z')")
      .run();
}

std::mutex id_mutex;  // the id maker keeps its state for one thread; the two-node run has two

void insert_message(App& app, int i) {
  std::string id;
  {
    std::lock_guard lock(id_mutex);
    id = new_ordered_id();
  }
  const std::string content = "message number " + std::to_string(i) + " about the next raid at nine";
  {
    Stmt s(app.db,
           "INSERT INTO room_messages (id, room_id, user_id, content, created_at) VALUES (?1, 'r1', 'u1', ?2, ?3)");
    s.bind(1, id).bind(2, content).bind(3, now_iso()).run();
  }
  EventAudience to{"s1", "u1", {}};
  event_log_append(app, to, R"({"type":"room_message","data":{"id":")" + id + R"(","content":")" + content + "\"}}");
}

// Microseconds per message, one after another, sorted.
std::vector<double> time_messages(const std::string& target) {
  App app;
  app.db = db_open(target);
  seed(app.db);
  for (int i = 0; i < 100; ++i) insert_message(app, i);  // warm up
  std::vector<double> us;
  us.reserve(kMessages);
  for (int i = 0; i < kMessages; ++i) {
    const double t = now_us();
    insert_message(app, i);
    us.push_back(now_us() - t);
  }
  db_close(app.db);
  std::sort(us.begin(), us.end());
  return us;
}

double at(const std::vector<double>& sorted, double q) {
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())))];
}

std::string run_script(const std::string& cmd) {
  gchar* out = nullptr;
  gint status = 1;
  const gchar* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
  g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr, &out,
               nullptr, &status, nullptr);
  std::string s = out ? out : "";
  g_free(out);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return g_spawn_check_wait_status(status, nullptr) ? s : "";
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  const char* src = std::getenv("JUV_SOURCE_DIR");
  const std::string source = src && *src ? src : JUV_SOURCE_DIR_DEFAULT;
  gchar* d = g_dir_make_tmp("juv-store-bench-XXXXXX", nullptr);
  const std::string dir = d;
  g_free(d);
  g_chmod(dir.c_str(), 0755);  // the server may run as another user (postgres, when this runs as root)

  const auto sqlite = time_messages(dir + "/bench.db");
  std::printf("sqlite_insert_message_us: %.0f us\n", at(sqlite, 0.5));
  std::fflush(stdout);

  const std::string script = source + "/scripts/postgres-temp";
  const std::string url = run_script("'" + script + "' start '" + dir + "/pg'");
  if (url.empty()) {
    std::fprintf(stderr, "store_bench: no PostgreSQL server (is the postgresql package installed?)\n");
  } else {
    const auto pg = time_messages(url);
    std::printf("pg_insert_message_us: %.0f us\n", at(pg, 0.5));
    std::printf("pg_insert_message_p99_us: %.0f us\n", at(pg, 0.99));
    std::fflush(stdout);

    // Two nodes writing at once into one database.
    const std::string two = run_script("'" + script + "' createdb '" + dir + "/pg' two_nodes");
    {
      App setup;
      setup.db = db_open(two);
      seed(setup.db);
      db_close(setup.db);
    }
    std::vector<long long> counts(2, 0);
    auto node = [&](long long& n) {
      App app;
      app.db = db_open(two);
      const double end = now_us() + kTwoNodeSeconds * 1e6;
      while (now_us() < end) insert_message(app, static_cast<int>(n++));
      db_close(app.db);
    };
    std::thread a(node, std::ref(counts[0])), b(node, std::ref(counts[1]));
    a.join();
    b.join();
    std::printf("pg_messages_per_s_2_nodes: %.0f /s\n", static_cast<double>(counts[0] + counts[1]) / kTwoNodeSeconds);
    run_script("'" + script + "' stop '" + dir + "/pg'");
  }
  run_script("rm -rf '" + dir + "'");
  return 0;
}
