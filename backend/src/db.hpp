#pragma once
// Storage of the backend behind one small interface that two engines implement: SQLite (a file
// path, the default) and PostgreSQL (a postgres:// URL). Callers write statements with
// numbered parameters (?1, ?2, ...; a bare ? counts on from the previous one), read rows with
// Stmt, and group writes with Tx. Every query binds its parameters; no SQL text is ever built
// from outside input. Where the two dialects differ, the caller picks its text with sql_for().
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace juvb {

struct DbError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Dialect { sqlite, postgres };

// One statement of an engine: bindings, then the rows one by one.
class Query {
 public:
  virtual ~Query() = default;
  virtual void bind_text(int i, std::string_view text) = 0;
  virtual void bind_integer(int i, long long value) = 0;
  virtual void bind_null(int i) = 0;
  virtual void bind_blob(int i, const void* data, size_t size) = 0;
  virtual bool step() = 0;  // throws DbError on failure
  virtual void reset() = 0;  // ready to run again; bindings cleared
  virtual std::string text(int col) const = 0;
  virtual long long integer(int col) const = 0;
  virtual bool is_null(int col) const = 0;
  virtual std::string blob(int col) const = 0;
};

// One connection to a database.
class Db {
 public:
  virtual ~Db() = default;
  virtual Dialect dialect() const = 0;
  virtual std::unique_ptr<Query> prepare(std::string_view sql) = 0;
  // Runs SQL text without parameters, several statements allowed.
  virtual void exec(std::string_view sql) = 0;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  virtual long long changes() const = 0;
  // A write transaction. On both engines writers take turns: SQLite has one writer at a time,
  // and on PostgreSQL every transaction takes one lock shared by all nodes of the database, so a
  // read followed by a write inside a transaction sees no other node's write in between.
  virtual void begin() = 0;
  virtual void commit() = 0;
  virtual void rollback() noexcept = 0;
  virtual bool in_transaction() const = 0;
  // The schema step the database is at (see migrations.hpp), and recording a new one.
  virtual int schema_version() = 0;
  virtual void set_schema_version(int version) = 0;
};

// Opens the database `target` (a postgres:// or postgresql:// URL, else a SQLite file path) and
// brings its schema up to date. Throws DbError.
Db* db_open(const std::string& target);
// The same without taking the schema steps (tests that look at a database as it was).
Db* db_open_unmigrated(const std::string& target);
void db_close(Db* db);
bool is_postgres_url(std::string_view target);
// The SQLite handle under `db`, or nullptr when it is another engine.
sqlite3* sqlite_handle(Db* db);

// The text for the dialect of `db`: SQLite's, or PostgreSQL's where the two differ.
inline const char* sql_for(const Db* db, const char* sqlite, const char* postgres) {
  return db->dialect() == Dialect::postgres ? postgres : sqlite;
}

// One statement. Bind with 1-based indexes; step() returns true while rows come.
class Stmt {
 public:
  Stmt(Db* db, std::string_view sql) : q_(db->prepare(sql)) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int i, std::string_view text) { q_->bind_text(i, text); return *this; }
  Stmt& bind(int i, const char* text) { return bind(i, std::string_view(text)); }
  Stmt& bind(int i, const std::string& text) { return bind(i, std::string_view(text)); }
  Stmt& bind(int i, long long value) { q_->bind_integer(i, value); return *this; }
  Stmt& bind(int i, int value) { return bind(i, static_cast<long long>(value)); }
  Stmt& bind(int i, const std::optional<std::string>& text) {  // nullopt binds NULL
    return text ? bind(i, std::string_view(*text)) : bind_null(i);
  }
  Stmt& bind(int i, std::optional<long long> value) { return value ? bind(i, *value) : bind_null(i); }
  Stmt& bind_null(int i) { q_->bind_null(i); return *this; }
  Stmt& bind_blob(int i, const void* data, size_t size) { q_->bind_blob(i, data, size); return *this; }

  bool step() { return q_->step(); }
  void reset() { q_->reset(); }
  void run() { while (step()) {} }
  // Steps through the remaining rows and returns column `col` of each as text. Reading them
  // all first lets the caller run further queries for each one afterwards.
  std::vector<std::string> texts(int col = 0);

  std::string text(int col) const { return q_->text(col); }
  std::optional<std::string> opt_text(int col) const {  // nullopt for NULL
    if (is_null(col)) return std::nullopt;
    return text(col);
  }
  long long integer(int col) const { return q_->integer(col); }
  bool is_null(int col) const { return q_->is_null(col); }
  std::string blob(int col) const { return q_->blob(col); }

 private:
  std::unique_ptr<Query> q_;
};

// A transaction that rolls back unless committed.
class Tx {
 public:
  explicit Tx(Db* db) : db_(db) { db->begin(); }
  ~Tx() {
    if (!done_) db_->rollback();
  }
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  void commit() {
    db_->commit();
    done_ = true;
  }

 private:
  Db* db_;
  bool done_ = false;
};

inline void db_exec(Db* db, std::string_view sql) { db->exec(sql); }
inline long long db_changes(Db* db) { return db->changes(); }

// Times are ISO 8601 UTC texts with milliseconds ("2026-01-02T03:04:05.678Z"), which sort
// as text in time order.
std::string iso_time_ms(long long unix_ms);
std::string now_iso();
long long now_ms();
// Moves the test clock on by one request (see db.cpp); nothing with the system clock.
void clock_request_tick();
// A random identifier (UUID version 4 form).
std::string new_id();
// An identifier that sorts (as text) after every one this process made before: UUID version 7
// form, the Unix milliseconds first, then a counter within the millisecond, then random bits.
// Messages get these, so that messages of the same millisecond keep the order they were
// written in when a list is ordered by (created_at, id).
std::string new_ordered_id();
// A random code of `len` characters from [A-Za-z0-9].
std::string random_code(size_t len);

}  // namespace juvb
