// Keyed data file with its index against SQLite on the same keys: loading,
// random point reads and one ordered full scan, for the keys in random order
// and for the same keys sorted. Prints one line per operation with both
// times and the ratio ours/SQLite.
//
// Usage: keyed_bench [key count] [work directory]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "src/libs/keyed/format.h"
#include "src/libs/keyed/keyed.h"

namespace {

// Every record is the 32-byte key followed by an 8-byte value, 40 bytes in all, with no separator
// or terminator between the two parts.
constexpr int kKeyLen = 32;
constexpr int kValueLen = 8;
constexpr int kRecLen = kKeyLen + kValueLen;

using Clock = std::chrono::steady_clock;

// Elapsed seconds since t0 as a double, on the monotonic clock, so a wall-clock change during a
// phase cannot skew its time.
double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

[[noreturn]] void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "keyed_bench: %s: %s\n", what, detail.c_str());
  std::exit(1);
}

// The fixed seed gives every run the same keys in the same order. Each character is drawn from the
// 62 letters and digits, the array size minus its terminating NUL. The returned order is the
// generation order, which serves as the random order; only a sorted copy is used for the duplicate
// check.
std::vector<std::string> MakeKeys(size_t n) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::mt19937_64 rng(20240611);
  std::vector<std::string> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string k(kKeyLen, ' ');
    for (char& c : k) c = alphabet[rng() % (sizeof alphabet - 1)];
    keys.push_back(std::move(k));
  }
  // Random 32-character keys are distinct in practice; make sure.
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  // After sorting, equal keys sit next to each other, so one adjacent_find finds any duplicate.
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) Die("keys", "duplicate");
  return keys;
}

// The value is the load position i as 8 zero-padded lowercase hex digits, for example i = 255
// gives "000000ff". The buffer holds 9 bytes for snprintf's NUL, but only the 8 digits are
// appended.
std::string Record(const std::string& key, size_t i) {
  char v[kValueLen + 1];
  std::snprintf(v, sizeof v, "%08zx", i);
  return key + std::string(v, kValueLen);
}

struct Times {
  double load = 0;
  double reads = 0;
  double scan = 0;
};

// Both files of an earlier pass are removed first, so the create starts from an empty file and
// index. Each phase runs under one lock, and the lock and unlock fall inside its timing.
Times RunKeyed(const std::string& dir, const std::vector<std::string>& load_order,
               const std::vector<std::string>& read_order) {
  std::string path = dir + "/bench.dat";
  std::filesystem::remove(path);
  std::filesystem::remove(path + keyed::kIndexSuffix);
  tarv_desc desc{};
  desc.ident = "bench";
  desc.nalt = 0;
  desc.keys[0] = {kRecLen, 0, kKeyLen};
  tarv_ca* ca = nullptr;
  char msg[TARV_MSGSIZE];
  // On failure, open leaves its message in msg, and the run stops with it.
  if (tarvopen(&ca, path.c_str(), &desc, TARV_SHARED, TARV_OPT_CREATE, msg) != 0) Die("open", msg);
  Times t;

  auto t0 = Clock::now();
  if (tarvlock(ca, 0) != 0) Die("lock", "");
  for (size_t i = 0; i < load_order.size(); ++i) {
    // The temporary record string lives until the end of this full expression, so its data pointer
    // stays valid for the whole write call.
    if (tarvwrite(ca, Record(load_order[i], i).data(), 0) != 0) {
      msg_tarverr(ca, msg);
      Die("write", msg);
    }
  }
  if (tarvunlock(ca) != 0) Die("unlock", "");
  t.load = Since(t0);

  char rec[kRecLen];
  t0 = Clock::now();
  if (tarvlock(ca, 0) != 0) Die("lock", "");
  for (const auto& k : read_order) {
    // read_order holds the same set of keys as load_order, so every exact-match lookup must
    // succeed. Any miss ends the run with the key that was missed.
    if (tarvread(ca, rec, TARV_EQUAL, k.c_str(), 0, nullptr) != 0) Die("read", k);
  }
  if (tarvunlock(ca) != 0) Die("unlock", "");
  t.reads = Since(t0);

  t0 = Clock::now();
  size_t n = 0;
  if (tarvlock(ca, 0) != 0) Die("lock", "");
  // The ordered scan starts at FIRST and steps with NEXT until a call returns nonzero. The count
  // is checked only after the timing stops.
  for (int rc = tarvread(ca, rec, TARV_FIRST, nullptr, 0, nullptr); rc == 0;
       rc = tarvread(ca, rec, TARV_NEXT, nullptr, 0, nullptr)) {
    ++n;
  }
  if (tarvunlock(ca) != 0) Die("unlock", "");
  t.scan = Since(t0);
  // A short or long count means the scan lost or repeated records, so its time would not be
  // comparable.
  if (n != load_order.size()) Die("scan", std::to_string(n) + " records");
  tarvclose(ca, msg);
  return t;
}

// The error text is copied before sqlite3_free, because Die never returns. A null err becomes an
// empty detail.
void Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string e = err != nullptr ? err : "";
    sqlite3_free(err);
    Die(sql, e);
  }
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) Die(sql, sqlite3_errmsg(db));
  return st;
}

// The whole load is one explicit transaction; without it each INSERT would commit on its own and
// be timed as such.
Times RunSqlite(const std::string& dir, const std::vector<std::string>& load_order,
                const std::vector<std::string>& read_order) {
  std::string path = dir + "/bench.sqlite";
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Die("sqlite open", path);
  Exec(db, "CREATE TABLE t(k TEXT PRIMARY KEY, v TEXT)");
  Times t;

  auto t0 = Clock::now();
  Exec(db, "BEGIN");
  sqlite3_stmt* ins = Prepare(db, "INSERT INTO t(k, v) VALUES(?, ?)");
  for (size_t i = 0; i < load_order.size(); ++i) {
    std::string r = Record(load_order[i], i);
    // SQLITE_STATIC is fine here because r outlives both the step and the reset. The key and the
    // value are two slices of the same record string.
    sqlite3_bind_text(ins, 1, r.data(), kKeyLen, SQLITE_STATIC);
    sqlite3_bind_text(ins, 2, r.data() + kKeyLen, kValueLen, SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) Die("sqlite insert", sqlite3_errmsg(db));
    // A reset reuses the prepared statement, and both parameters are rebound on the next pass.
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  Exec(db, "COMMIT");
  t.load = Since(t0);

  // Reads run inside one read transaction, as ours run under one lock.
  char out[kRecLen];
  t0 = Clock::now();
  Exec(db, "BEGIN");
  sqlite3_stmt* sel = Prepare(db, "SELECT k, v FROM t WHERE k = ?");
  for (const auto& k : read_order) {
    sqlite3_bind_text(sel, 1, k.data(), kKeyLen, SQLITE_STATIC);
    if (sqlite3_step(sel) != SQLITE_ROW) Die("sqlite select", k);
    // Copying the columns into a 40-byte buffer makes SQLite deliver each row, as our read fills
    // rec.
    std::memcpy(out, sqlite3_column_text(sel, 0), kKeyLen);
    std::memcpy(out + kKeyLen, sqlite3_column_text(sel, 1), kValueLen);
    sqlite3_reset(sel);
  }
  sqlite3_finalize(sel);
  Exec(db, "COMMIT");
  t.reads = Since(t0);

  t0 = Clock::now();
  size_t n = 0;
  Exec(db, "BEGIN");
  sqlite3_stmt* scan = Prepare(db, "SELECT k, v FROM t ORDER BY k");
  // The loop also ends on an error, not only on SQLITE_DONE. The row count check below catches
  // such an early stop.
  while (sqlite3_step(scan) == SQLITE_ROW) {
    std::memcpy(out, sqlite3_column_text(scan, 0), kKeyLen);
    std::memcpy(out + kKeyLen, sqlite3_column_text(scan, 1), kValueLen);
    ++n;
  }
  sqlite3_finalize(scan);
  Exec(db, "COMMIT");
  t.scan = Since(t0);
  if (n != load_order.size()) Die("sqlite scan", std::to_string(n) + " rows");
  sqlite3_close(db);
  return t;
}

// A ratio below 1 means ours is faster, for example 1.2 s against 2.4 s gives 0.50. When the
// SQLite time is zero, 0 is printed.
void Line(const char* what, const char* order, double ours, double theirs) {
  std::printf("%-12s %-7s ours %8.3f s  sqlite %8.3f s  ratio %5.2f\n", what, order, ours, theirs,
              theirs > 0 ? ours / theirs : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric count parses to 0.
  size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
  std::string dir = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
  // The process id keeps two concurrent runs from sharing or deleting each other's files.
  dir += "/keyed_bench." + std::to_string(getpid());
  std::filesystem::create_directories(dir);

  std::vector<std::string> random_keys = MakeKeys(n);
  std::vector<std::string> sorted_keys = random_keys;
  std::sort(sorted_keys.begin(), sorted_keys.end());
  std::vector<std::string> read_order = random_keys;
  // The reads use one shuffle with its own fixed seed. It is the same for both load orders and
  // both engines, so the read phases differ only in how the data was loaded.
  std::shuffle(read_order.begin(), read_order.end(), std::mt19937(7));

  std::printf("%zu keys of %d bytes, records of %d bytes, in %s\n", n, kKeyLen, kRecLen, dir.c_str());
  // Pass 0 loads in random order and pass 1 in sorted order. Both engines rebuild their files from
  // scratch on each pass.
  for (int sorted = 0; sorted <= 1; ++sorted) {
    const auto& order = sorted ? sorted_keys : random_keys;
    const char* name = sorted ? "sorted" : "random";
    Times ours = RunKeyed(dir, order, read_order);
    Times theirs = RunSqlite(dir, order, read_order);
    Line("load", name, ours.load, theirs.load);
    Line("point-reads", name, ours.reads, theirs.reads);
    Line("scan", name, ours.scan, theirs.scan);
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
