#pragma once
// SQLite storage of the local backend: opening the database (WAL, foreign keys, the schema
// steps of migrations.hpp) and a small prepared-statement wrapper. Every query binds its parameters; no SQL text is
// ever built from outside input.
#include <sqlite3.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace juvb {

struct DbError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Opens (creating if needed) the database file and brings its schema up to date. Throws DbError.
sqlite3* db_open(const std::string& path);
void db_close(sqlite3* db);

// One prepared statement. Bind with 1-based indexes; step() returns true while rows come.
// Statements are kept per database and SQL text once used and handed out again (reset, with
// no bindings), so a query runs without being compiled each time.
class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int i, std::string_view text);
  Stmt& bind(int i, const char* text) { return bind(i, std::string_view(text)); }
  Stmt& bind(int i, const std::string& text) { return bind(i, std::string_view(text)); }
  Stmt& bind(int i, long long value);
  Stmt& bind(int i, int value) { return bind(i, static_cast<long long>(value)); }
  Stmt& bind(int i, const std::optional<std::string>& text);  // nullopt binds NULL
  Stmt& bind(int i, std::optional<long long> value);          // nullopt binds NULL
  Stmt& bind_null(int i);
  Stmt& bind_blob(int i, const void* data, size_t size);

  bool step();  // throws DbError on failure
  // Makes the statement ready to run again with new bindings.
  void reset();
  void run() { while (step()) {} }
  // Steps through the remaining rows and returns column `col` of each as text. Reading them
  // all first lets the caller run further queries for each one afterwards.
  std::vector<std::string> texts(int col = 0);

  std::string text(int col) const;
  std::optional<std::string> opt_text(int col) const;  // nullopt for NULL
  long long integer(int col) const;
  bool is_null(int col) const;
  std::string blob(int col) const;

 private:
  sqlite3* db_;
  std::string sql_;
  sqlite3_stmt* stmt_ = nullptr;
};

// A transaction that rolls back unless committed.
class Tx {
 public:
  explicit Tx(sqlite3* db);
  ~Tx();
  void commit();

 private:
  sqlite3* db_;
  bool done_ = false;
};

void db_exec(sqlite3* db, const char* sql);
int db_changes(sqlite3* db);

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
