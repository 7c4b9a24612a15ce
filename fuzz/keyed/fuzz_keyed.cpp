// Arbitrary bytes as a keyed data file and its index. The input is a 4-byte
// little-endian length N (its top bit chooses a rebuild that sorts in runs of
// a few records merged from its scratch file, instead of in memory), then N
// bytes of data file, then the index file (what is left). Both are written to a scratch directory, opened through the keyed
// layer without a description (so the layout comes from the header), read in
// every mode on every key, outside and under the lock, rebuilt, read again
// and closed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "src/libs/keyed/format.h"
#include "src/libs/keyed/keyed.h"
#include "src/libs/keyed/keyed_int.h"

namespace {

using vz_fuzz::write_file;

std::string g_data_path;
std::string g_index_path;
long g_run_bytes = 0;  // the rebuild's own size of a run

// Every record handed back fits the record length of its key; the bytes just
// past it hold a guard pattern, so that an overlong copy shows as a change.
constexpr std::size_t kRecMax = 30000;
constexpr std::size_t kGuardLen = 64;
constexpr unsigned char kGuard = 0xA5;

struct RecBuf {
  std::vector<char> bytes = std::vector<char>(kRecMax + kGuardLen, char(kGuard));
  std::vector<char> guard = std::vector<char>(kGuardLen, char(kGuard));
  // Checks the guard after reclen bytes and lays the guard again over what
  // the read may have written.
  void check(int reclen) {
    std::size_t at = std::size_t(reclen > 0 ? reclen : 0);
    if (at > kRecMax) at = kRecMax;
    if (std::memcmp(bytes.data() + at, guard.data(), kGuardLen) != 0) std::abort();
    std::fill(bytes.begin(), bytes.begin() + std::ptrdiff_t(at), char(kGuard));
  }
  char* data() { return bytes.data(); }
};

// Reads key k in file order from the first record; a walk that returns more
// records than the inputs could hold has gone round in a circle.
void walk(tarv_ca* ca, int k, long bound) {
  RecBuf rec;
  int reclen = tarv_key(ca, k)->reclen;
  long n = 0;
  for (int rc = tarvread(ca, rec.data(), TARV_FIRST, nullptr, k, nullptr); rc == 0;
       rc = tarvread(ca, rec.data(), TARV_NEXT, nullptr, k, nullptr)) {
    rec.check(reclen);
    if (++n > bound) std::abort();
    if (k == 0) {
      // Within each master, every detail chain.
      for (int d = 1; d <= tarv_nalt(ca); ++d) walk(ca, d, bound);
      tarvread(ca, rec.data(), TARV_CURRENT, nullptr, 0, nullptr);
      rec.check(reclen);
    }
  }
  tarvread(ca, rec.data(), TARV_CURRENT, nullptr, k, nullptr);
  rec.check(reclen);
}

// Keyed reads with keys that exist (taken from the first record) and keys that
// do not.
void lookups(tarv_ca* ca) {
  RecBuf rec;
  int reclen0 = tarv_key(ca, 0)->reclen;
  std::string key;
  if (tarvread(ca, rec.data(), TARV_FIRST, nullptr, 0, nullptr) == 0) {
    int off = tarv_key(ca, 0)->keyoff;
    int len = tarv_key(ca, 0)->keylen;
    if (off >= 0 && len > 0 && off + len <= reclen0) key.assign(rec.data() + off, std::size_t(len));
  }
  rec.check(reclen0);
  const std::string keys[] = {key, "", "A", std::string(40, 'z'), std::string(300, '@')};
  for (const std::string& k : keys) {
    for (int mode : {TARV_EQUAL, TARV_GE, TARV_PATTERN, TARV_PATTERN_FROM}) {
      tarvread(ca, rec.data(), mode, k.c_str(), 0, nullptr);
      rec.check(reclen0);
      tarvread(ca, rec.data(), TARV_NEXT, nullptr, 0, nullptr);
      rec.check(reclen0);
    }
    tarvread(ca, rec.data(), TARV_PATTERN_FROM, "@", 0, k.c_str());
    rec.check(reclen0);
    for (int d = 1; d <= tarv_nalt(ca); ++d) {
      for (int mode : {TARV_EQUAL, TARV_GE, TARV_CURRENT, TARV_NEXT, TARV_PATTERN}) {
        tarvread(ca, rec.data(), mode, k.c_str(), d, nullptr);
        rec.check(tarv_key(ca, d)->reclen);
      }
    }
  }
}

// The index alone: every key forwards and backwards, and a few searches. No
// page holds fewer than nine bytes a key, so a walk longer than the file has
// bytes has gone round in a circle.
void walk_index(long bound) {
  bt_handle* h = bt_open(g_index_path.c_str(), 0, 0600);
  if (h == nullptr) return;
  std::vector<char> key(BT_MAXKEY + 1);
  std::string first;
  for (int dir : {BT_FORWARD, BT_BACKWARD}) {
    if (bt_goto(h, dir == BT_FORWARD ? BT_BOF : BT_EOF) != 0) break;
    long n = 0;
    int len = 0;
    int32_t pos = 0;
    while (bt_traverse(h, dir, key.data(), int(key.size()), &len, &pos) == 0) {
      if (len < 0 || len > int(key.size())) std::abort();
      if (first.empty()) first.assign(key.data(), std::size_t(len));
      if (++n > bound) std::abort();
    }
  }
  int32_t pos = 0;
  for (const std::string& k : {first, std::string("A"), std::string(BT_MAXKEY, '\xff')}) {
    if (!k.empty() && bt_find(h, k.data(), int(k.size()), &pos) >= 0) {
      int len = 0;
      bt_traverse(h, BT_FORWARD, key.data(), int(key.size()), &len, &pos);
      bt_traverse(h, BT_BACKWARD, key.data(), int(key.size()), &len, &pos);
    }
  }
  bt_super super{};
  bt_getsuper(h, &super);
  str_bterror(h);
  bt_close(h);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_data_path = vz_fuzz::scratch_dir("fuzz_keyed") + "/data";
  g_index_path = g_data_path + keyed::kIndexSuffix;
  g_run_bytes = keyed::set_rebuild_run_bytes(0);
  keyed::set_rebuild_run_bytes(g_run_bytes);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::size_t n = std::size_t(data[0]) | std::size_t(data[1]) << 8 | std::size_t(data[2]) << 16 |
                  std::size_t(data[3] & 0x7F) << 24;
  keyed::set_rebuild_run_bytes((data[3] & 0x80) != 0 ? 512 : g_run_bytes);
  if (n > size - 4) n = size - 4;
  if (!write_file(g_data_path, data + 4, n)) return 0;
  if (!write_file(g_index_path, data + 4 + n, size - 4 - n)) return 0;

  long bound = long(size) + 2;
  walk_index(bound);
  // The index again: the walk above may have found it empty and set it up.
  if (!write_file(g_index_path, data + 4 + n, size - 4 - n)) return 0;

  char msg[TARV_MSGSIZE];
  tarv_ca* ca = nullptr;
  if (tarvopen(&ca, g_data_path.c_str(), nullptr, TARV_SHARED, 0, msg) != 0) {
    if (ca != nullptr || std::memchr(msg, '\0', sizeof msg) == nullptr) std::abort();
    return 0;
  }
  if (tarv_nalt(ca) < 0 || tarv_nalt(ca) > TARV_MAXALT) std::abort();
  for (int k = 0; k <= tarv_nalt(ca); ++k) {
    if (tarv_key(ca, k)->reclen <= 0 || std::size_t(tarv_key(ca, k)->reclen) > kRecMax) std::abort();
  }
  walk(ca, 0, bound);
  lookups(ca);
  if (tarvlock(ca, TARV_NOWAIT) == 0) {
    walk(ca, 0, bound);
    lookups(ca);
    tarvunlock(ca);
  }
  // A rebuild reads every line of the data file and writes the file and its
  // index anew; what it leaves must read as well as anything else.
  if (tarvrebuild(ca) == 0) {
    walk(ca, 0, bound);
    lookups(ca);
  }
  tarvapprev(ca);
  msg_tarverr(ca, msg);
  if (std::memchr(msg, '\0', sizeof msg) == nullptr) std::abort();
  tarvclose(ca, msg);
  return 0;
}
