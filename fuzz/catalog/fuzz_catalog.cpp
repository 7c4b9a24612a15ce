// Arbitrary bytes as a message catalog file: written to a scratch file, opened
// by path, looked into for the sets and messages the programs use and for
// numbers taken from the input itself, then closed and dropped from the cache
// so that the next input is read afresh.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "utils/src/libs/msg/msg.h"

namespace {

std::string g_path;

std::uint32_t be32_at(const std::uint8_t* data, std::size_t size, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | (at + i < size ? data[at + i] : 0);
  return v;
}

// A looked-up text is either the default or a NUL-terminated text of the
// catalog; reading it through shows any text left without its end.
void touch(const char* text) {
  if (text == nullptr) std::abort();
  volatile std::size_t n = std::strlen(text);
  (void)n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_path = vz_fuzz::scratch_dir("fuzz_catalog") + "/fuzz.cat";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!vz_fuzz::write_file(g_path, data, size)) return 0;
  static const char kDefault[] = "default";
  int h = nlq_catopen(g_path.c_str(), 0, nullptr);
  if (h >= 0) {
    // A second open of the same file shares the cached catalog.
    int h2 = tmf_catopen(g_path.c_str(), 0);
    const int sets[] = {0, 1, 2, 110, 113, 128, 137, 1110, -1, 0x7fffffff};
    const int messages[] = {1, 2, 3, 4, 5, 8, 100, 5001, 0, -3, 0x7fffffff};
    for (int set : sets) {
      for (int message : messages) {
        touch(nlq_catgets(h, set, message, kDefault, nullptr));
      }
    }
    // Numbers as the file itself gives them: the first set record's set and
    // that set's first message record, wherever they claim to be.
    std::uint32_t set_off = be32_at(data, size, 24);
    int set = int(be32_at(data, size, set_off));
    std::uint32_t msg_off = be32_at(data, size, std::size_t(set_off) + 8);
    std::uint32_t message = be32_at(data, size, msg_off);
    for (std::uint32_t step : {0xFFFFFFFFu, 0u, 1u}) {
      int m = int(message + step);   // the numbers either side, wrapping
      touch(nlq_catgets(h, set, m, kDefault, nullptr));
      touch(nlq_catgets(h, set, m, kDefault, "UTF-8"));
      touch(nlq_catgets(h, set, m, kDefault, "ISO-8859-1"));
      touch(tmf_catgets(h2, set, m, kDefault));
    }
    if (nlq_catclose(h) != 0) std::abort();
    if (h2 >= 0) tmf_catclose(h2);
  }
  nlq_catclose_all();
  return 0;
}
