// Arbitrary bytes as schedule text: through the scanner alone, through the
// parse of a schedule's rules for the selection, and through the full
// validation of the admin tool's loader.
#include <cstddef>
#include <cstdint>
#include <cstdio>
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
  // the text (plus its end) would mean it stopped advancing. Outside a
  // validation a scanner failure ends the process, so the scanner runs alone
  // only on texts too short to hold a token or a joined line past its limit.
  if (size < static_cast<std::size_t>(kSchLineMax) - 1) {
    sch_lex_begin(text, size);
    std::size_t count = 0;
    while (sch_yylex() != sch_tok::SCH_EOF) {
      if (++count > size + 2) std::abort();
    }
  }

  char msg[300];
  int line = -1;
  bool scanner_gave_up = false;
  for (int width : {8, 16}) {
    int rc = sch_validate(text, size, width, msg, sizeof msg, &line);
    if (std::memchr(msg, '\0', sizeof msg) == nullptr) std::abort();
    if ((rc == 0) != (line == 0)) std::abort();
    if (rc == -3) scanner_gave_up = true;
  }

  // The parse of the rules reads no more of the text than the validation
  // did. Its value must hold together: every step names a clause or entry
  // it has, and an error comes with its text.
  if (!scanner_gave_up) {
    for (short sym_version : {0, 1}) {
      sch_rules rules;
      sch_parse_rules_text(reinterpret_cast<const char*>(data), size, sym_version, "MASTER",
                           &rules);
      for (const sch_step& st : rules.steps) {
        std::size_t n = 1;
        if (st.kind == sch_step_kind::kOnClause || st.kind == sch_step_kind::kOnEnd) {
          n = rules.on.size();
        } else if (st.kind == sch_step_kind::kExceptClause ||
                   st.kind == sch_step_kind::kExceptEnd) {
          n = rules.except.size();
        } else if (st.kind == sch_step_kind::kEntry) {
          n = rules.entries.size();
        }
        if (st.index < -1 || (st.index >= 0 && static_cast<std::size_t>(st.index) >= n)) std::abort();
      }
      if (rules.stop == sch_stop::kSyntaxError && rules.error_number == 0) std::abort();
      if (rules.stop == sch_stop::kResolved &&
          (rules.steps.empty() || rules.steps.back().kind != sch_step_kind::kResolve)) {
        std::abort();
      }
    }
  }
  return 0;
}
