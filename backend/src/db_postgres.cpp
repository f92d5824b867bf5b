// The PostgreSQL engine of the storage interface (db.hpp), on libpq.
//
// Statements keep the SQLite spelling of parameters (?1, ?2, ... or ?): the text is rewritten
// to $1, $2, ... once and prepared once per connection under a name of its own. Parameters go
// untyped, so the server reads each one as the type its place in the statement wants (an
// integer bound to a TEXT column arrives as its digits, as on SQLite); blobs go in binary.
// Rows come back as text; integer() reads the digits (and t/f of a boolean as 1/0).
//
// Write transactions take one advisory lock that every node of the database shares, so they run
// one after another as on SQLite: a read followed by a write in a transaction cannot interleave
// with another node's, and numbers a transaction draws from a sequence (the event log's) become
// visible in the order they were drawn.
#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "db.hpp"
#include "db_engines.hpp"

namespace juvb {

namespace {

// The key of the lock that write transactions take (any fixed number; "juv" in ASCII).
constexpr const char* kWriteLockSql = "SELECT pg_advisory_xact_lock(6977910)";
constexpr Oid kByteaOid = 17;
constexpr Oid kBoolOid = 16;
constexpr Oid kTextOid = 25;

struct Rewritten {
  std::string text;
  int params = 0;
  std::vector<bool> used;  // by number - 1: a statement may leave some numbers out
};

// ?N becomes $N and a bare ? the next number; quoted texts, quoted names and comments are
// copied as they are.
Rewritten rewrite_parameters(std::string_view sql) {
  Rewritten out;
  out.text.reserve(sql.size() + 8);
  int last = 0;
  for (size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      const size_t end = sql.find(c, i + 1);
      const size_t stop = end == std::string_view::npos ? sql.size() : end + 1;
      out.text.append(sql, i, stop - i);
      i = stop;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      const size_t end = sql.find('\n', i);
      const size_t stop = end == std::string_view::npos ? sql.size() : end;
      out.text.append(sql, i, stop - i);
      i = stop;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      const size_t end = sql.find("*/", i + 2);
      const size_t stop = end == std::string_view::npos ? sql.size() : end + 2;
      out.text.append(sql, i, stop - i);
      i = stop;
    } else if (c == '?') {
      size_t j = i + 1;
      int n = 0;
      while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9') n = n * 10 + (sql[j++] - '0');
      if (j == i + 1) n = last + 1;
      last = n;
      if (n > out.params) out.params = n;
      if (n > 0) {
        if (out.used.size() < static_cast<size_t>(n)) out.used.resize(static_cast<size_t>(n));
        out.used[static_cast<size_t>(n - 1)] = true;
      }
      out.text += '$' + std::to_string(n);
      i = j;
    } else {
      out.text += c;
      ++i;
    }
  }
  return out;
}

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

class PgDb;

class PgQuery final : public Query {
 public:
  PgQuery(PgDb& db, std::string_view sql);

  void bind_text(int i, std::string_view text) override { slot(i) = Param{std::string(text), false}; }
  void bind_integer(int i, long long value) override { slot(i) = Param{std::to_string(value), false}; }
  void bind_null(int i) override { slot(i).reset(); }
  void bind_blob(int i, const void* data, size_t size) override {
    slot(i) = Param{std::string(static_cast<const char*>(data), size), true};
  }
  bool step() override;
  void reset() override {
    result_.reset();
    row_ = -1;
    for (auto& p : params_) p.reset();
  }
  std::string text(int col) const override {
    return std::string(PQgetvalue(result_.get(), row_, col), static_cast<size_t>(PQgetlength(result_.get(), row_, col)));
  }
  long long integer(int col) const override {
    const char* v = PQgetvalue(result_.get(), row_, col);
    if (PQftype(result_.get(), col) == kBoolOid) return v[0] == 't' ? 1 : 0;
    return std::strtoll(v, nullptr, 10);
  }
  bool is_null(int col) const override { return PQgetisnull(result_.get(), row_, col) != 0; }
  std::string blob(int col) const override {
    if (PQftype(result_.get(), col) != kByteaOid) return text(col);
    size_t n = 0;
    unsigned char* raw =
        PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(result_.get(), row_, col)), &n);
    if (!raw) throw DbError("cannot read a binary column");
    std::string out(reinterpret_cast<const char*>(raw), n);
    PQfreemem(raw);
    return out;
  }

 private:
  struct Param {
    std::string value;
    bool binary = false;
  };
  std::optional<Param>& slot(int i) {
    if (i < 1 || i > static_cast<int>(params_.size())) throw DbError("parameter index out of range");
    return params_[static_cast<size_t>(i - 1)];
  }

  PgDb& db_;
  std::string sql_;
  unsigned generation_;
  std::string name_;
  std::vector<std::optional<Param>> params_;
  Result result_;
  int row_ = -1;
};

class PgDb final : public Db {
 public:
  explicit PgDb(const std::string& url) : url_(url) { connect(); }
  ~PgDb() override {
    if (conn_) PQfinish(conn_);
  }

  Dialect dialect() const override { return Dialect::postgres; }
  std::unique_ptr<Query> prepare(std::string_view sql) override { return std::make_unique<PgQuery>(*this, sql); }

  void exec(std::string_view sql) override {
    const std::string text(sql);
    Result r = run([&] { return PQexec(conn_, text.c_str()); });
    note_changes(r.get());
  }
  long long changes() const override { return changes_; }
  void begin() override {
    exec("BEGIN");
    in_tx_ = true;
    try {
      exec(kWriteLockSql);
    } catch (...) {
      rollback();
      throw;
    }
  }
  void commit() override {
    in_tx_ = false;
    exec("COMMIT");
  }
  void rollback() noexcept override {
    in_tx_ = false;
    if (conn_) PQclear(PQexec(conn_, "ROLLBACK"));
  }
  bool in_transaction() const override { return in_tx_; }
  int schema_version() override {
    exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    PgQuery q(*this, "SELECT MAX(version) FROM schema_version");
    return q.step() ? static_cast<int>(q.integer(0)) : 0;
  }
  void set_schema_version(int version) override {
    exec("DELETE FROM schema_version");
    exec("INSERT INTO schema_version (version) VALUES (" + std::to_string(version) + ")");
  }

  // The prepared statement for `sql` on this connection: its name and number of parameters.
  const std::pair<std::string, int>& prepared(std::string_view sql) {
    const std::string key(sql);
    if (auto it = prepared_.find(key); it != prepared_.end()) return it->second;
    const Rewritten rw = rewrite_parameters(sql);
    const std::string name = "s" + std::to_string(prepared_.size() + 1);
    // The server reads each parameter's type from its place; one the text leaves out has no
    // place and is declared text (it is bound and ignored).
    std::vector<Oid> types(rw.used.size(), 0);
    for (size_t i = 0; i < types.size(); ++i)
      if (!rw.used[i]) types[i] = kTextOid;
    run([&] {
      return PQprepare(conn_, name.c_str(), rw.text.c_str(), static_cast<int>(types.size()), types.data());
    });
    return prepared_.emplace(key, std::make_pair(name, rw.params)).first->second;
  }

  // Runs one call of libpq and checks its result. A connection that broke outside a
  // transaction (the server restarted, a network blip) is made again and the call tried once
  // more; inside a transaction the error goes to the caller, whose transaction is lost anyway.
  template <class Call>
  Result run(Call call) {
    for (int attempt = 0;; ++attempt) {
      Result r(call());
      const ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
      if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return r;
      if (attempt == 0 && !in_tx_ && PQstatus(conn_) == CONNECTION_BAD) {
        reconnect();
        continue;
      }
      std::string why = r ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn_);
      while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
      throw DbError("query failed: " + why);
    }
  }

  void note_changes(PGresult* r) {
    const char* status = PQcmdStatus(r);
    if (std::strncmp(status, "INSERT", 6) == 0 || std::strncmp(status, "UPDATE", 6) == 0 ||
        std::strncmp(status, "DELETE", 6) == 0 || std::strncmp(status, "MERGE", 5) == 0)
      changes_ = std::atoll(PQcmdTuples(r));
  }

  PGconn* conn() const { return conn_; }
  // Prepared statements belong to a connection: a new one starts without them. The generation
  // tells a statement whether its name still stands.
  unsigned generation() const { return generation_; }

 private:
  void connect() {
    conn_ = PQconnectdb(url_.c_str());
    if (PQstatus(conn_) != CONNECTION_OK) {
      std::string why = PQerrorMessage(conn_);
      while (!why.empty() && why.back() == '\n') why.pop_back();
      PQfinish(conn_);
      conn_ = nullptr;
      throw DbError("cannot open database: " + why);
    }
    configure();
  }
  // The session's settings, on every new connection.
  void configure() {
    // Notices ("already exists, skipping") are not errors; keep them off the log.
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
    // Every node's writes wait for the one write lock: a node that stalls inside a transaction
    // (stopped, cut off) loses its session after 30 s instead of holding the others forever,
    // and a writer gives up after 30 s of waiting (its request fails) instead of hanging.
    PQclear(PQexec(conn_,
                   "SET application_name = 'juv-backend'; SET idle_in_transaction_session_timeout = '30s'; "
                   "SET lock_timeout = '30s'"));
  }
  void reconnect() {
    PQreset(conn_);
    prepared_.clear();
    ++generation_;
    if (PQstatus(conn_) != CONNECTION_OK) throw DbError(std::string("database connection lost: ") + PQerrorMessage(conn_));
    configure();
  }

  std::string url_;
  PGconn* conn_ = nullptr;
  std::unordered_map<std::string, std::pair<std::string, int>> prepared_;
  long long changes_ = 0;
  bool in_tx_ = false;
  unsigned generation_ = 0;
  friend class PgQuery;
};

PgQuery::PgQuery(PgDb& db, std::string_view sql) : db_(db), sql_(sql), generation_(db.generation()) {
  const auto& [name, count] = db.prepared(sql);
  name_ = name;
  params_.resize(static_cast<size_t>(count));
}

bool PgQuery::step() {
  if (!result_) {
    std::vector<const char*> values(params_.size());
    std::vector<int> lengths(params_.size()), formats(params_.size());
    for (size_t i = 0; i < params_.size(); ++i) {
      if (!params_[i]) continue;
      values[i] = params_[i]->value.data();
      lengths[i] = static_cast<int>(params_[i]->value.size());
      formats[i] = params_[i]->binary ? 1 : 0;
    }
    const int n = static_cast<int>(params_.size());
    result_ = db_.run([&] {
      if (generation_ != db_.generation()) {  // made again on a new connection
        name_ = db_.prepared(sql_).first;
        generation_ = db_.generation();
      }
      return PQexecPrepared(db_.conn(), name_.c_str(), n, values.data(), lengths.data(), formats.data(), 0);
    });
    db_.note_changes(result_.get());
    row_ = -1;
  }
  return ++row_ < PQntuples(result_.get());
}

}  // namespace

std::unique_ptr<Db> open_postgres(const std::string& url) { return std::make_unique<PgDb>(url); }

}  // namespace juvb
