// Schema steps: a database file written before the schema had versions (the fixture, made by
// the backend of that time with --seed, a few posts, an upload and a sign-in) takes every step
// and keeps all its rows; a fresh database ends with the same schema; a failing step leaves
// nothing behind; a database from a newer program is refused.
#include <gtest/gtest.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include <sqlite3.h>

#include "db.hpp"
#include "migrations.hpp"

using namespace juvb;

namespace {

std::string source_dir() {
  const char* d = std::getenv("JUV_SOURCE_DIR");
  return d && *d ? d : ".";
}

class Migrations : public ::testing::Test {
 protected:
  void SetUp() override {
    gchar* d = g_dir_make_tmp("juv-migrations-XXXXXX", nullptr);
    ASSERT_NE(d, nullptr);
    dir = d;
    g_free(d);
  }
  void TearDown() override {
    for (const char* suffix : {"", "-wal", "-shm"})
      for (const char* name : {"/old.db", "/new.db"}) g_remove((dir + name + suffix).c_str());
    g_rmdir(dir.c_str());
  }
  // A copy of the fixture: the test must never change the committed file.
  std::string copy_fixture() {
    std::ifstream in(source_dir() + "/backend/tests/fixtures/unversioned.db", std::ios::binary);
    EXPECT_TRUE(in.good()) << "fixture missing; run from the source directory or set JUV_SOURCE_DIR";
    const std::string path = dir + "/old.db";
    std::ofstream(path, std::ios::binary) << in.rdbuf();
    return path;
  }
  std::string dir;
};

Db* open_raw(const std::string& path) { return db_open_unmigrated(path); }

using Columns = std::map<std::string, std::vector<std::string>>;

// The columns of every table, by table.
Columns columns_of(Db* db) {
  Columns out;
  Stmt tables(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  for (const std::string& t : tables.texts()) {
    Stmt cols(db, "SELECT name FROM pragma_table_info(?1) ORDER BY cid");
    cols.bind(1, t);
    out[t] = cols.texts();
  }
  return out;
}

// Every row of every table that has rows, in a stable order, as text (blobs byte for byte),
// limited to the tables and columns of `shape`. Tables that a step adds start empty, and
// columns it adds hold their defaults, so comparing in the shape of the old schema shows
// whether a step kept what was there.
std::string all_rows(Db* raw, const Columns& shape) {
  sqlite3* db = sqlite_handle(raw);
  std::string out;
  for (const auto& [t, cols] : shape) {
    std::string table = "table " + t + "\n", list;
    for (const auto& c : cols) list += (list.empty() ? "\"" : ", \"") + c + "\"";
    bool any = false;
    sqlite3_stmt* rows = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, ("SELECT " + list + " FROM \"" + t + "\" ORDER BY 1, 2").c_str(), -1, &rows, nullptr),
              SQLITE_OK);
    while (sqlite3_step(rows) == SQLITE_ROW) {
      any = true;
      for (int c = 0; c < sqlite3_column_count(rows); ++c) {
        if (sqlite3_column_type(rows, c) == SQLITE_NULL) {
          table += "|NULL";
          continue;
        }
        const void* p = sqlite3_column_blob(rows, c);
        table += "|" + std::string(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(rows, c)));
      }
      table += "\n";
    }
    sqlite3_finalize(rows);
    if (any) out += table;
  }
  return out;
}

std::string schema_of(Db* db) {
  Stmt s(db, "SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
  std::string out;
  while (s.step()) out += s.text(0) + " " + s.text(1) + ": " + s.text(2) + "\n";
  return out;
}

}  // namespace

TEST(MigrationList, StepsAreNumberedInOrderAndWrittenForBothDatabases) {
  int expected = 1;
  for (const Migration& m : migrations()) {
    EXPECT_EQ(m.version, expected++);
    EXPECT_FALSE(m.summary.empty());
    ASSERT_FALSE(m.sql.empty());
    for (const MigrationSql& piece : m.sql) EXPECT_FALSE(piece.sqlite.empty());
  }
}

TEST_F(Migrations, AnUnversionedDatabaseTakesEveryStepAndKeepsItsRows) {
  const std::string path = copy_fixture();
  std::string before;
  Columns shape;
  {
    Db* raw = open_raw(path);
    EXPECT_EQ(schema_version(raw), 0);
    shape = columns_of(raw);
    before = all_rows(raw, shape);
    db_close(raw);
  }
  ASSERT_NE(before.find("fixture message two, edited"), std::string::npos);
  ASSERT_NE(before.find("Fixture Hall"), std::string::npos);

  Db* db = db_open(path);
  EXPECT_EQ(schema_version(db), migrations().back().version);
  EXPECT_EQ(all_rows(db, shape), before);
  // The search index covers the messages that were there before it.
  {
    Stmt found(db, "SELECT COUNT(*) FROM room_messages_fts WHERE room_messages_fts MATCH 'fixture'");
    ASSERT_TRUE(found.step());
    EXPECT_EQ(found.integer(0), 2);
  }
  const std::string migrated = schema_of(db);
  db_close(db);

  // Opening again changes nothing.
  db = db_open(path);
  EXPECT_EQ(schema_version(db), migrations().back().version);
  EXPECT_EQ(all_rows(db, shape), before);
  db_close(db);

  // A new database ends with the same schema as the migrated one.
  Db* fresh = db_open(dir + "/new.db");
  EXPECT_EQ(schema_of(fresh), migrated);
  db_close(fresh);
}

TEST_F(Migrations, AFailingStepLeavesTheDatabaseAtItsLastStep) {
  Db* db = db_open(dir + "/new.db");
  const int at = schema_version(db);
  std::vector<Migration> steps = migrations();
  steps.push_back({at + 1, "a table", {{"CREATE TABLE extra (id TEXT)"}}});
  steps.push_back({at + 2, "a broken step", {{"CREATE TABLE extra2 (id TEXT)"}, {"NOT SQL AT ALL"}}});
  EXPECT_THROW(migrate(db, steps), DbError);
  EXPECT_EQ(schema_version(db), at);
  Stmt s(db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('extra', 'extra2')");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.integer(0), 0);
  db_close(db);
}

TEST_F(Migrations, ADatabaseOfANewerProgramIsRefused) {
  Db* db = db_open(dir + "/new.db");
  db_exec(db, ("PRAGMA user_version = " + std::to_string(migrations().back().version + 1)).c_str());
  db_close(db);
  EXPECT_THROW(db_open(dir + "/new.db"), DbError);
}
