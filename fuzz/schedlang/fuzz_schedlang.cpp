#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "src/libs/schedlang/schedlang.h"
#include "utils/src/libs/tz/tz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Zone names are checked against the build's tree when it is known.
  if (const char* tree = std::getenv("VZ_TREE")) {
    static std::string dir = std::string(tree) + "/zoneinfo";
    libtz_set_zone_dir(dir.c_str());
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);

  // The scanner alone ends every text in SCH_EOF; a token stream longer than
  // the text (plus its end) would mean it stopped advancing.
  sch_lex_begin(text, size);
  std::size_t count = 0;
  while (sch_yylex() != sch_tok::SCH_EOF) {
    if (++count > size + 2) std::abort();
  }

  char msg[300];
  int line = -1;
  for (int width : {8, 16}) {
    int rc = sch_validate(text, size, width, msg, sizeof msg, &line);
    if (std::memchr(msg, '\0', sizeof msg) == nullptr) std::abort();
    if ((rc == 0) != (line == 0)) std::abort();
  }
  return 0;
}
