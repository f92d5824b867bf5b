#pragma once
// The schema's history: numbered steps, applied in order when a database opens. The database
// keeps the number of the last step applied (SQLite in PRAGMA user_version, PostgreSQL in a
// one-row table); all pending steps run in one transaction, so a database is always at one step
// of the list.
//
// A change to the schema is a new step at the end of migrations() (never an edit of a step
// that has shipped). Each piece of a step is plain SQL; where SQLite and PostgreSQL need
// different text, both stand side by side, and each database runs its own. Shared text needs
// care with types: INTEGER is 32 bits on PostgreSQL (write BIGINT for Unix milliseconds and
// other large numbers; SQLite reads it as INTEGER), BLOB is BYTEA there, and ROWID, FTS5 and
// triggers over it are SQLite's alone.
#include <string_view>
#include <vector>

#include "db.hpp"

namespace juvb {

// A piece of a step: SQL that both databases run as written, or the two dialects' texts.
struct MigrationSql {
  std::string_view sqlite;
  std::string_view postgres = {};  // empty: the same text as `sqlite`
};

struct Migration {
  int version;  // 1, 2, 3, ... in order
  std::string_view summary;
  std::vector<MigrationSql> sql;
};

// Every step of the schema, oldest first.
const std::vector<Migration>& migrations();

// Brings the database to the last step of `steps` in one transaction. Throws DbError when a
// step fails (nothing of the pending steps stays) or when the database comes from a newer
// program (a version above the last step).
void migrate(Db* db, const std::vector<Migration>& steps = migrations());

// The database's step.
int schema_version(Db* db);

}  // namespace juvb
