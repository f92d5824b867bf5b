#pragma once
// The database a backend test runs on: a SQLite file (or ":memory:"), or, when
// $JUV_TEST_POSTGRES_URL names a database of a PostgreSQL server (scripts/postgres-temp; the
// PostgreSQL pass of scripts/test sets it), a new database on that server, dropped at the end.
#include <sodium.h>

#include <cstdlib>
#include <string>

#include "db.hpp"

namespace juvb_test {

inline std::string postgres_url() {
  const char* v = std::getenv("JUV_TEST_POSTGRES_URL");
  return v && *v ? v : "";
}

// The URL of database `name` on the server of `url` (postgresql://user@host/db?params).
inline std::string postgres_database_url(const std::string& url, const std::string& name) {
  const size_t scheme = url.find("://");
  const size_t slash = url.find('/', scheme + 3);
  const size_t query = url.find('?', slash);
  return url.substr(0, slash + 1) + name + (query == std::string::npos ? "" : url.substr(query));
}

class TestDatabase {
 public:
  // `sqlite_target`: the SQLite file (or ":memory:") when no PostgreSQL server is named.
  explicit TestDatabase(const std::string& sqlite_target) {
    server_ = postgres_url();
    if (server_.empty()) {
      target_ = sqlite_target;
      return;
    }
    unsigned char raw[8];
    randombytes_buf(raw, sizeof raw);
    char hex[17];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    name_ = std::string("juv_test_") + hex;
    juvb::Db* admin = juvb::db_open_unmigrated(server_);
    admin->exec("CREATE DATABASE " + name_);
    juvb::db_close(admin);
    target_ = postgres_database_url(server_, name_);
  }
  ~TestDatabase() {
    if (name_.empty()) return;
    try {
      juvb::Db* admin = juvb::db_open_unmigrated(server_);
      admin->exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
      juvb::db_close(admin);
    } catch (...) {
    }
  }
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& target() const { return target_; }
  bool postgres() const { return !name_.empty(); }

 private:
  std::string server_, name_, target_;
};

}  // namespace juvb_test
