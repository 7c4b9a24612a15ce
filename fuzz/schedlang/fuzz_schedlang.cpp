// Arbitrary bytes as schedule text: through the scanner alone, through a
// selection-mode parse with run-cycle verdicts taken from the input, and
// through the full validation of the admin tool's loader.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "src/libs/schedlang/schedlang.h"
#include "utils/src/libs/tz/tz.h"

namespace {

// The selection's side of a selection-mode parse, kept to what the parser
// needs: the text through the character source, run-cycle verdicts taken from
// the input's length so that every early end is reached, and a syntax error
// that comes back here instead of ending the process.
const std::uint8_t* g_data = nullptr;
std::size_t g_size = 0;
std::size_t g_pos = 0;
int g_on_matched = 0;
int g_on_verdict = 0;
int g_except_verdict = 0;
int g_except_matched = 0;
int g_pending = 0;
struct SyntaxError {};

int fuzz_getc(FILE*) { return g_pos < g_size ? g_data[g_pos++] : -1; }
void element() { ++g_pending; }
void process_on() {
  if (g_pending > 0 && g_on_matched == 0) g_on_matched = g_on_verdict;
  g_pending = 0;
}
void process_except() {
  if (g_pending > 0 && g_except_matched == 0) g_except_matched = g_except_verdict;
  g_pending = 0;
}
int on_matched() { return g_on_matched; }
int except_matched() { return g_except_matched; }
void nothing() {}
void abort_parse() { throw SyntaxError{}; }

const sch_callbacks kSelection = {fuzz_getc, element,  process_on, process_except, on_matched,
                                  except_matched, nothing, nothing, nothing, nothing,
                                  nothing, abort_parse};

}  // namespace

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

  // A selection parse reads no more of the text than the validation did, so
  // it meets no scanner failure (which would end the process) unless the
  // validation met one first.
  if (!scanner_gave_up) {
    for (short sym_version : {0, 1}) {
      g_data = data;
      g_size = size;
      g_pos = 0;
      g_on_verdict = size & 1;
      g_except_verdict = (size >> 1) & 1;
      g_on_matched = (size >> 2) & 1;   // requested by the operator
      g_except_matched = 0;
      g_pending = 0;
      try {
        int rc = sch_parse_with(kSelection, nullptr, sym_version);
        if (rc != 0 && rc != 1 && rc != 2) std::abort();
      } catch (const SyntaxError&) {
        if (sch_state().s_err_num == 0) std::abort();
      }
    }
  }
  return 0;
}
