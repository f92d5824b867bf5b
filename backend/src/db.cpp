#include "db.hpp"

#include <sodium.h>

#include <chrono>
#include <mutex>
#include <unordered_map>
#include <cstdlib>
#include <ctime>

#include "migrations.hpp"

namespace juvb {

namespace {
void forget_cached(sqlite3* db);
}  // namespace

sqlite3* db_open(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    std::string why = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw DbError("cannot open database " + path + ": " + why);
  }
  sqlite3_busy_timeout(db, 5000);
  try {
    db_exec(db, "PRAGMA journal_mode=WAL");
    // NORMAL in WAL mode keeps every committed transaction across a crash of the process;
    // only a power loss may drop the last ones.
    db_exec(db, "PRAGMA synchronous=NORMAL");
    db_exec(db, "PRAGMA foreign_keys=ON");
    migrate(db);
  } catch (...) {
    forget_cached(db);
    sqlite3_close(db);
    throw;
  }
  return db;
}

void db_close(sqlite3* db) {
  if (!db) return;
  forget_cached(db);
  sqlite3_exec(db, "PRAGMA optimize", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db);
}

void db_exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string why = err ? err : "unknown error";
    sqlite3_free(err);
    throw DbError(why);
  }
}

int db_changes(sqlite3* db) { return sqlite3_changes(db); }

namespace {

// Prepared statements not in use, per database and SQL text.
struct StatementCache {
  std::mutex mutex;
  std::unordered_map<sqlite3*, std::unordered_map<std::string, std::vector<sqlite3_stmt*>>> idle;
};

StatementCache& statement_cache() {
  static StatementCache c;
  return c;
}

sqlite3_stmt* take_cached(sqlite3* db, const std::string& sql) {
  auto& c = statement_cache();
  std::lock_guard lock(c.mutex);
  auto d = c.idle.find(db);
  if (d == c.idle.end()) return nullptr;
  auto s = d->second.find(sql);
  if (s == d->second.end() || s->second.empty()) return nullptr;
  sqlite3_stmt* stmt = s->second.back();
  s->second.pop_back();
  return stmt;
}

void forget_cached(sqlite3* db) {
  auto& c = statement_cache();
  std::lock_guard lock(c.mutex);
  auto d = c.idle.find(db);
  if (d == c.idle.end()) return;
  for (auto& [_, stmts] : d->second)
    for (sqlite3_stmt* s : stmts) sqlite3_finalize(s);
  c.idle.erase(d);
}

}  // namespace

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db), sql_(sql) {
  stmt_ = take_cached(db, sql_);
  if (!stmt_ && sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
    throw DbError(std::string("prepare failed: ") + sqlite3_errmsg(db));
}

Stmt::~Stmt() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  auto& c = statement_cache();
  std::lock_guard lock(c.mutex);
  c.idle[db_][sql_].push_back(stmt_);
}

Stmt& Stmt::bind(int i, std::string_view text) {
  sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}
Stmt& Stmt::bind(int i, long long value) {
  sqlite3_bind_int64(stmt_, i, value);
  return *this;
}
Stmt& Stmt::bind(int i, const std::optional<std::string>& text) {
  return text ? bind(i, std::string_view(*text)) : bind_null(i);
}
Stmt& Stmt::bind(int i, std::optional<long long> value) { return value ? bind(i, *value) : bind_null(i); }
Stmt& Stmt::bind_null(int i) {
  sqlite3_bind_null(stmt_, i);
  return *this;
}
Stmt& Stmt::bind_blob(int i, const void* data, size_t size) {
  sqlite3_bind_blob64(stmt_, i, data, size, SQLITE_TRANSIENT);
  return *this;
}

bool Stmt::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw DbError(std::string("query failed: ") + sqlite3_errmsg(db_));
}

void Stmt::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::vector<std::string> Stmt::texts(int col) {
  std::vector<std::string> out;
  while (step()) out.push_back(text(col));
  return out;
}

std::string Stmt::text(int col) const {
  const unsigned char* t = sqlite3_column_text(stmt_, col);
  return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(stmt_, col)) : std::string();
}
std::optional<std::string> Stmt::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}
long long Stmt::integer(int col) const { return sqlite3_column_int64(stmt_, col); }
bool Stmt::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::string Stmt::blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  return p ? std::string(static_cast<const char*>(p), sqlite3_column_bytes(stmt_, col)) : std::string();
}

Tx::Tx(sqlite3* db) : db_(db) { db_exec(db, "BEGIN IMMEDIATE"); }
Tx::~Tx() {
  if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}
void Tx::commit() {
  db_exec(db_, "COMMIT");
  done_ = true;
}

namespace {

// The clock of the recorded-answers test: JUV_BACKEND_TEST_CLOCK_MS stops time at that instant
// (Unix milliseconds) and each HTTP request moves it one second on, so every time the backend
// writes is the same from run to run. Unset, the system clock.
struct TestClock {
  bool on = false;
  long long ms = 0;
};

TestClock& test_clock() {
  static TestClock c = [] {
    TestClock t;
    if (const char* v = std::getenv("JUV_BACKEND_TEST_CLOCK_MS"); v && *v) {
      t.on = true;
      t.ms = std::atoll(v);
    }
    return t;
  }();
  return c;
}

}  // namespace

long long now_ms() {
  if (test_clock().on) return test_clock().ms;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void clock_request_tick() {
  if (test_clock().on) test_clock().ms += 1000;
}

std::string iso_time_ms(long long unix_ms) {
  const time_t secs = static_cast<time_t>(unix_ms / 1000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(unix_ms % 1000));
  return buf;
}

std::string now_iso() { return iso_time_ms(now_ms()); }

namespace {

std::string uuid_text(const unsigned char* b) {
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

}  // namespace

std::string new_id() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return uuid_text(b);
}

std::string new_ordered_id() {
  // Monotonic even when the clock stands still or steps back: the counter moves on within the
  // last millisecond used, and its overflow moves that millisecond on.
  static long long last_ms = 0;
  static unsigned counter = 0;
  long long ms = now_ms();
  if (ms <= last_ms) {
    ms = last_ms;
    if (++counter > 0xfff) {
      ++ms;
      counter = 0;
    }
  } else {
    counter = 0;
  }
  last_ms = ms;
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>((static_cast<unsigned long long>(ms) >> (40 - 8 * i)) & 0xff);
  b[6] = static_cast<unsigned char>(0x70 | ((counter >> 8) & 0x0f));
  b[7] = static_cast<unsigned char>(counter & 0xff);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return uuid_text(b);
}

std::string random_code(size_t len) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(len);
  for (size_t i = 0; i < len; ++i) out.push_back(alphabet[randombytes_uniform(sizeof alphabet - 1)]);
  return out;
}

}  // namespace juvb
