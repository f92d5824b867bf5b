// The PostgreSQL engine on a real server ($JUV_TEST_POSTGRES_URL, set by the PostgreSQL pass of
// scripts/test): statements written for SQLite read the same there, the schema steps run once
// and all or nothing even when two nodes open the database together, a dropped connection is
// made again with the same session settings, and writes of two nodes on one database do not
// interleave.
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <thread>

#include "auth_service.hpp"
#include "db.hpp"
#include "migrations.hpp"
#include "test_database.hpp"

using namespace juvb;

namespace {

class Postgres : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    if (juvb_test::postgres_url().empty())
      GTEST_SKIP() << "no PostgreSQL server: set JUV_TEST_POSTGRES_URL (scripts/test does in its PostgreSQL pass)";
    database = std::make_unique<juvb_test::TestDatabase>("");
  }
  long long count(Db* db, const std::string& sql) {
    Stmt s(db, sql);
    return s.step() ? s.integer(0) : -1;
  }
  std::unique_ptr<juvb_test::TestDatabase> database;
};

}  // namespace

TEST_F(Postgres, StatementsWrittenForSqliteReadTheSame) {
  Db* db = db_open_unmigrated(database->target());
  db->exec("CREATE TABLE t (id BIGINT PRIMARY KEY, name TEXT, data BYTEA, small INTEGER)");
  const std::string bytes("a\0b\xff", 4);
  {
    // Numbered, repeated and bare parameters; a '?' inside a quoted text is text.
    Stmt s(db, "INSERT INTO t (id, name, data, small) VALUES (?1, ?2 || '?', ?3, ?) RETURNING id, name");
    s.bind(1, 7LL).bind(2, "x").bind_blob(3, bytes.data(), bytes.size()).bind(4, 3);
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.integer(0), 7);
    EXPECT_EQ(s.text(1), "x?");
    EXPECT_FALSE(s.step());
  }
  EXPECT_EQ(db_changes(db), 1);
  {
    Stmt s(db, "INSERT INTO t (id, name) VALUES (?1, ?2)");
    s.bind(1, 8LL).bind_null(2).run();
  }
  {
    // A number the text leaves out (lists build their WHERE from the cursor they get) is bound
    // and ignored; booleans read as 1 and 0; NULL reads as NULL.
    Stmt s(db, "SELECT id, data, name IS NULL, name FROM t WHERE id >= ?1 ORDER BY id LIMIT ?3");
    s.bind(1, 7LL).bind(2, "unused").bind(3, 5LL);
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.blob(1), bytes);
    EXPECT_EQ(s.integer(2), 0);
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.integer(2), 1);
    EXPECT_TRUE(s.is_null(3));
    EXPECT_FALSE(s.step());
  }
  {
    Stmt s(db, "UPDATE t SET small = ?2 WHERE id <= ?1");
    s.bind(1, 100LL).bind(2, 1).run();
    EXPECT_EQ(db_changes(db), 2);
    // Run again with new bindings after reset.
    s.reset();
    s.bind(1, 7LL).bind(2, 2).run();
    EXPECT_EQ(db_changes(db), 1);
  }
  EXPECT_THROW(Stmt(db, "SELEC nonsense").run(), DbError);
  db_close(db);
}

TEST_F(Postgres, SchemaStepsRunOnceAllOrNothingAndRefuseANewerDatabase) {
  Db* db = db_open(database->target());
  const int latest = migrations().back().version;
  EXPECT_EQ(schema_version(db), latest);
  db_close(db);
  db = db_open(database->target());  // opening again changes nothing
  EXPECT_EQ(schema_version(db), latest);

  std::vector<Migration> steps = migrations();
  steps.push_back({latest + 1, "a table", {{"CREATE TABLE extra (id TEXT)"}}});
  steps.push_back({latest + 2, "a broken step", {{"CREATE TABLE extra2 (id TEXT)"}, {"NOT SQL AT ALL"}}});
  EXPECT_THROW(migrate(db, steps), DbError);
  EXPECT_EQ(schema_version(db), latest);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM information_schema.tables WHERE table_name IN ('extra', 'extra2')"), 0);

  db->exec("UPDATE schema_version SET version = " + std::to_string(latest + 1));
  db_close(db);
  EXPECT_THROW(db_open(database->target()), DbError);
}

TEST_F(Postgres, TwoNodesOpeningANewDatabaseTogetherBothGetTheSchema) {
  std::atomic<int> opened{0};
  auto open = [&] {
    try {
      db_close(db_open(database->target()));
      ++opened;
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  };
  std::thread a(open), b(open);
  a.join();
  b.join();
  EXPECT_EQ(opened, 2);
}

TEST_F(Postgres, AConnectionDroppedBetweenStatementsIsMadeAgain) {
  Db* db = db_open_unmigrated(database->target());
  const long long pid = count(db, "SELECT pg_backend_pid()");
  Db* other = db_open_unmigrated(database->target());
  Stmt(other, "SELECT pg_terminate_backend(?1)").bind(1, pid).run();
  db_close(other);
  EXPECT_NE(count(db, "SELECT pg_backend_pid()"), pid);
  // The new session has the settings of the first: a stalled writer cannot hold the write lock.
  Stmt s(db, "SELECT current_setting('idle_in_transaction_session_timeout')");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.text(0), "30s");
  db_close(db);
}

TEST_F(Postgres, ARefreshTokenRotatedOnTwoNodesAtOnceWorksForOneOnly) {
  Db* setup = db_open(database->target());
  std::vector<std::string> tokens;
  for (int i = 0; i < 20; ++i) tokens.push_back(auth_start_session(setup, "u" + std::to_string(i)).refresh_token);
  db_close(setup);

  std::vector<RotateStatus> a(tokens.size()), b(tokens.size());
  auto node = [&](std::vector<RotateStatus>& out) {
    Db* db = db_open(database->target());
    for (size_t i = 0; i < tokens.size(); ++i) out[i] = auth_rotate_refresh(db, tokens[i]).status;
    db_close(db);
  };
  std::thread t1(node, std::ref(a)), t2(node, std::ref(b));
  t1.join();
  t2.join();
  for (size_t i = 0; i < tokens.size(); ++i) {
    // One node rotates; the other sees the token spent and ends the sign-in.
    EXPECT_EQ((a[i] == RotateStatus::ok) + (b[i] == RotateStatus::ok), 1) << i;
    EXPECT_TRUE(a[i] == RotateStatus::reused || b[i] == RotateStatus::reused) << i;
  }
}
