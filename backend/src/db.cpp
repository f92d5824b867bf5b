#include "db.hpp"

#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "db_engines.hpp"
#include "migrations.hpp"

namespace juvb {

bool is_postgres_url(std::string_view target) {
  return target.starts_with("postgres://") || target.starts_with("postgresql://");
}

Db* db_open_unmigrated(const std::string& target) {
  return (is_postgres_url(target) ? open_postgres(target) : open_sqlite(target)).release();
}

Db* db_open(const std::string& target) {
  std::unique_ptr<Db> db(db_open_unmigrated(target));
  migrate(db.get());
  return db.release();
}

void db_close(Db* db) { delete db; }

std::vector<std::string> Stmt::texts(int col) {
  std::vector<std::string> out;
  while (step()) out.push_back(text(col));
  return out;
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
