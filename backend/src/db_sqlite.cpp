// The SQLite engine of the storage interface (db.hpp): one file, WAL journal, foreign keys on,
// the schema step in PRAGMA user_version.
#include <sqlite3.h>

#include <mutex>
#include <unordered_map>

#include "db.hpp"
#include "db_engines.hpp"

namespace juvb {

namespace {

class SqliteDb;

// Each instance borrows a compiled statement from its SqliteDb's idle pool, or compiles one, and
// hands it back reset when destroyed, so repeated SQL texts are compiled once per copy in use.
class SqliteQuery final : public Query {
 public:
  SqliteQuery(SqliteDb& db, std::string_view sql);
  ~SqliteQuery() override;

  void bind_text(int i, std::string_view text) override {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string_view may end before
    // step() runs.
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void bind_integer(int i, long long value) override { sqlite3_bind_int64(stmt_, i, value); }
  void bind_null(int i) override { sqlite3_bind_null(stmt_, i); }
  void bind_blob(int i, const void* data, size_t size) override {
    sqlite3_bind_blob64(stmt_, i, data, size, SQLITE_TRANSIENT);
  }
  bool step() override;
  // Clearing the bindings too keeps the interface's rule that reset() leaves no parameter from the
  // previous run.
  void reset() override {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  std::string text(int col) const override {
    const unsigned char* t = sqlite3_column_text(stmt_, col);
    // A NULL column reads as an empty string; callers tell the two apart with is_null().
    return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(stmt_, col)) : std::string();
  }
  long long integer(int col) const override { return sqlite3_column_int64(stmt_, col); }
  bool is_null(int col) const override { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::string blob(int col) const override {
    const void* p = sqlite3_column_blob(stmt_, col);
    return p ? std::string(static_cast<const char*>(p), sqlite3_column_bytes(stmt_, col)) : std::string();
  }

 private:
  SqliteDb& db_;
  std::string sql_;
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteDb final : public Db {
 public:
  explicit SqliteDb(sqlite3* h) : h_(h) {}
  ~SqliteDb() override {
    for (auto& [_, stmts] : idle_)
      for (sqlite3_stmt* s : stmts) sqlite3_finalize(s);
    sqlite3_exec(h_, "PRAGMA optimize", nullptr, nullptr, nullptr);
    sqlite3_close_v2(h_);
  }

  Dialect dialect() const override { return Dialect::sqlite; }
  std::unique_ptr<Query> prepare(std::string_view sql) override { return std::make_unique<SqliteQuery>(*this, sql); }
  void exec(std::string_view sql) override {
    const std::string text(sql);
    char* err = nullptr;
    if (sqlite3_exec(h_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string why = err ? err : "unknown error";
      sqlite3_free(err);
      throw DbError(why);
    }
  }
  long long changes() const override { return sqlite3_changes64(h_); }
  // IMMEDIATE takes the write lock at BEGIN, not at the first write, so a read then a write in one
  // transaction cannot be split by another writer; waiting for that lock falls under the busy
  // timeout.
  void begin() override { exec("BEGIN IMMEDIATE"); }
  void commit() override { exec("COMMIT"); }
  // Errors are ignored so Tx's destructor can call this while an exception is already in flight.
  void rollback() noexcept override { sqlite3_exec(h_, "ROLLBACK", nullptr, nullptr, nullptr); }
  // True whenever any BEGIN is open on the handle, whether it was opened through begin() or
  // through exec().
  bool in_transaction() const override { return sqlite3_get_autocommit(h_) == 0; }
  int schema_version() override {
    SqliteQuery s(*this, "PRAGMA user_version");
    return s.step() ? static_cast<int>(s.integer(0)) : 0;
  }
  void set_schema_version(int version) override { exec("PRAGMA user_version = " + std::to_string(version)); }

  sqlite3* handle() const { return h_; }

  // Prepared statements not in use, by SQL text: a query runs again without being compiled.
  sqlite3_stmt* take(const std::string& sql) {
    std::lock_guard lock(idle_mutex_);
    auto s = idle_.find(sql);
    if (s == idle_.end() || s->second.empty()) return nullptr;
    sqlite3_stmt* stmt = s->second.back();
    s->second.pop_back();
    return stmt;
  }
  void give_back(const std::string& sql, sqlite3_stmt* stmt) {
    std::lock_guard lock(idle_mutex_);
    idle_[sql].push_back(stmt);
  }

 private:
  sqlite3* h_;
  std::mutex idle_mutex_;
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> idle_;
};

SqliteQuery::SqliteQuery(SqliteDb& db, std::string_view sql) : db_(db), sql_(sql) {
  stmt_ = db.take(sql_);
  // A pooled statement skips compiling; an error from compiling is thrown as DbError.
  if (!stmt_ &&
      sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
    throw DbError(std::string("prepare failed: ") + sqlite3_errmsg(db.handle()));
}

SqliteQuery::~SqliteQuery() {
  // sqlite3_prepare_v2 leaves stmt_ null for SQL with no statement in it, such as only whitespace,
  // and such a query has nothing to give back.
  if (!stmt_) return;
  // Resetting before pooling means the next borrower starts at the first row with no bindings.
  reset();
  db_.give_back(sql_, stmt_);
}

bool SqliteQuery::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // SQLITE_BUSY after the 5 s busy timeout, or a constraint failure, also ends up here as DbError.
  throw DbError(std::string("query failed: ") + sqlite3_errmsg(db_.handle()));
}

}  // namespace

std::unique_ptr<Db> open_sqlite(const std::string& path) {
  sqlite3* h = nullptr;
  // FULLMUTEX serializes calls on this one handle, so it may be shared between threads.
  if (sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // The handle is null only when SQLite could not allocate it; on other failures it exists and
    // must still be closed.
    std::string why = h ? sqlite3_errmsg(h) : "out of memory";
    sqlite3_close(h);
    throw DbError("cannot open database " + path + ": " + why);
  }
  // A writer of another process holding the file makes this one wait up to 5 s, not fail.
  sqlite3_busy_timeout(h, 5000);
  auto db = std::make_unique<SqliteDb>(h);
  // WAL lets readers keep reading while one writer commits.
  db->exec("PRAGMA journal_mode=WAL");
  // NORMAL in WAL mode keeps every committed transaction across a crash of the process;
  // only a power loss may drop the last ones.
  db->exec("PRAGMA synchronous=NORMAL");
  db->exec("PRAGMA foreign_keys=ON");
  return db;
}

sqlite3* sqlite_handle(Db* db) {
  // Any other engine fails the cast and yields nullptr.
  auto* s = dynamic_cast<SqliteDb*>(db);
  return s ? s->handle() : nullptr;
}

}  // namespace juvb
