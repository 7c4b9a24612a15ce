// Arbitrary bytes as the installation's compiled security file: written over
// network/Security of a scratch home directory, then read by the start-up
// entry and asked about objects of every kind and a spread of actions; then
// once more with every block's checksum made to fit, so that the statements
// inside are read as well.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "src/libs/db/db.h"
#include "src/libs/opts/opts.h"
#include "src/libs/security/security.h"
#include "utils/src/libs/msg/msg.h"

namespace {

using vz_fuzz::write_file;

std::string g_home;

struct Query {
  int action;
  int object;
  const char* name;
};

const Query kQueries[] = {
    {SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked"},
    {SEC_ACT_DISPLAY, SEC_OBJ_FILE, "Symphony.new"},
    {SEC_ACT_MODIFY, SEC_OBJ_FILE, "calendars"},
    {SEC_ACT_ADD, SEC_OBJ_JOB, "WS01#JOB1"},
    {SEC_ACT_SUBMIT, SEC_OBJ_SCHEDULE, "WS01#SCHED"},
    {SEC_ACT_DISPLAY, SEC_OBJ_CPU, "WS01"},
    {SEC_ACT_USE, SEC_OBJ_CALENDAR, "HOLIDAYS"},
    {SEC_ACT_REPLY, SEC_OBJ_PROMPT, "P1"},
    {SEC_ACT_USE, SEC_OBJ_RESOURCE, "WS01#TAPES"},
    {SEC_ACT_MODIFY, SEC_OBJ_PARAMETER, "PARM"},
    {SEC_ACT_ALTPASS, SEC_OBJ_USEROBJ, "WS01#root"},
    {SEC_ACT_RERUN, SEC_OBJ_SYM_JOB, "WS01#SCHED.JOB1"},
    {SEC_ACT_CANCEL, SEC_OBJ_SYM_SCHED, "WS01#SCHED"},
    {SEC_ACT_LIMIT, SEC_OBJ_SYM_CPU, "WS01"},
    {SEC_ACT_KILL, SEC_OBJ_SYM_MJOB, "WS01#JOB1"},
    {SEC_ACT_DISPLAY, SEC_OBJ_SECURITY, ""},
    {0, 0, nullptr},
    {99, 200, "x"},
};

int hex4(const unsigned char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    int c = p[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10
            : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Gives every block that the section and block lengths lead to the checksum
// of its deciphered data, so that changes to the statements themselves get
// past the checksum test. False when nothing changed.
bool fix_checksums(std::vector<unsigned char>& f) {
  constexpr std::size_t kHeaderLine = 29;
  constexpr std::size_t kSectionHead = 45;
  constexpr std::size_t kBlockHead = 9;
  const std::string key = sec_default_key();
  bool changed = false;
  std::size_t off = kHeaderLine;
  while (off + kSectionHead <= f.size()) {
    int len = hex4(&f[off]);
    if (len < int(kSectionHead)) break;
    std::size_t end = std::min(f.size(), off + std::size_t(len));
    std::string name(reinterpret_cast<const char*>(&f[off + 9]), 36);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n' ||
                             name.back() == '\0'))
      name.pop_back();
    std::size_t at = off + kSectionHead;
    while (at + kBlockHead <= end) {
      int bl = hex4(&f[at]);
      if (bl < int(kBlockHead) || bl - int(kBlockHead) > kSecBlockMax || at + std::size_t(bl) > f.size())
        break;
      std::vector<unsigned char> d(f.begin() + std::ptrdiff_t(at + kBlockHead),
                                   f.begin() + std::ptrdiff_t(at + std::size_t(bl)));
      sec_decipher(name, key, d.data(), int(d.size()));
      unsigned int sum = 0;
      for (unsigned char c : d) sum += c;
      char hex[5];
      std::snprintf(hex, sizeof hex, "%04X", sum & 0xFFFF);
      if (std::memcmp(&f[at + 4], hex, 4) != 0) {
        std::memcpy(&f[at + 4], hex, 4);
        changed = true;
      }
      at += std::size_t(bl);
    }
    off += std::size_t(len);
  }
  return changed;
}

void run(const void* data, std::size_t size) {
  if (!write_file(g_home + "/network/Security", data, size)) return;
  char msg[kSecMsgSize];
  sec_context* ctx = ms_sec_init(nullptr, nullptr, nullptr, 0, "WS01", "WS01", msg);
  if (ctx == nullptr) return;
  for (const Query& q : kQueries) {
    int ok = security_okay(ctx, q.action, q.object, q.name);
    if (ok != 0 && ok != 1) std::abort();
    if (ok == 0) {
      msg_secerr(ctx, msg);
      if (std::memchr(msg, '\0', sizeof msg) == nullptr) std::abort();
      const char* denied = sec_denied_name(ctx);
      if (denied != nullptr && std::strlen(denied) >= std::size_t(kSecNameSize)) std::abort();
    }
  }
  security_close(ctx);

  // The plain entry with the superuser treatment, which reads the same file.
  ctx = security_init(25, 1, msg);
  if (ctx != nullptr) {
    security_okay(ctx, SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked");
    security_close(ctx);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_home = vz_fuzz::scratch_dir("fuzz_security");
  for (const char* sub : {"/bin", "/network"}) {
    if (mkdir((g_home + sub).c_str(), 0755) != 0) std::abort();
  }
  std::string opts = "thiscpu = WS01\nmaster = WS01\n";
  if (!write_file(g_home + "/localopts", opts.data(), opts.size())) std::abort();
  static std::string prog = g_home + "/bin/vezerira";
  static char* argv[] = {prog.data(), nullptr};
  qual_file(argv);
  setUseQualHome(1);
  reset_cpu_names();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  run(data, size);
  // The same bytes with their checksums made right, read a second time.
  std::vector<unsigned char> fixed(data, data + size);
  if (fix_checksums(fixed)) run(fixed.data(), fixed.size());
  return 0;
}
