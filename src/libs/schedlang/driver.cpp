// Parse driver: the two ways to run a parse, the per-text and per-schedule
// resets, the character sources of the scanner, error reporting and the
// identifier checks.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "src/libs/schedlang/schedlang_int.h"
#include "utils/src/libs/io/interrupts.h"
#include "utils/src/libs/msg/msg.h"
#include "utils/src/libs/text/text.h"

extern int sch_yydebug;
int sch_yyparse();

namespace {

// What a parse keeps belongs to its thread: two threads parse at once with a
// scanner each (see the scanner) and a state each.
thread_local sch_parse_state g_state;
// Set to the output rules only while sch_parse_rules runs. It stays null during sch_validate and
// between parses, so sch_building() tells the actions which kind of parse they serve.
thread_local sch_rules* g_rules = nullptr;
thread_local bool g_validating = false;
// Stays true except inside sch_parse_rules_text with sch_error_text::kWithout, which restores it
// after the parse.
thread_local bool g_error_texts = true;
// Number of the first error passed to sch_end_with_error since the last reset. Both parse entry
// points set it to 0 before parsing.
thread_local int s_first_err = 0;
// Holds "stdin" for every parse of rules and is only printed in the listing header.
thread_local char sch_infile[4096] = "";

// Character source of the scanner.
thread_local sch_text_source* g_src_fn = nullptr;
thread_local const char* g_src_text = nullptr;
thread_local std::size_t g_src_len = 0;
thread_local std::size_t g_src_pos = 0;
// One pending newline, delivered before the next byte of either source. It is set before each
// parse so the text begins with a line break.
thread_local bool g_src_newline = false;

constexpr const char kIdChars[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-$";
constexpr const char kIdCharsWild[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@%?_-$";

// The code a failed read of the caller's source leaves the parse with.
constexpr int kReadFailed = -100;

// A text in memory as a source of the rules' parse.
class MemorySource final : public sch_text_source {
 public:
  // A null text is treated as empty, so next() returns -1 at once whatever len says.
  MemorySource(const char* text, std::size_t len) : text_(text), len_(text != nullptr ? len : 0) {}
  // Bytes are returned as unsigned, so a 0xFF byte gives 255 and not the end marker -1.
  int next() override { return pos_ < len_ ? static_cast<unsigned char>(text_[pos_++]) : -1; }

 private:
  const char* text_;
  std::size_t len_;
  std::size_t pos_ = 0;
};

// Restores the driver's flags when a parse ends, normally or not.
struct ParseScope {
  // Its destructor runs on return and during stack unwinding alike. So g_rules, g_validating and
  // the character source are cleared even when a sch_parse_abort escapes the parse.
  ParseScope(sch_rules* rules, bool validating) {
    g_rules = rules;
    g_validating = validating;
  }
  ~ParseScope() {
    g_rules = nullptr;
    g_validating = false;
    g_src_fn = nullptr;
  }
};

// The switches are shared by all threads; each is written only when it
// changes, so parses at once in two threads only read them.
void read_schdebug() {
  // SCHDEBUG is read again on every parse. For example, "5" has bits 1 and 4: the parser trace and
  // the listing are on, the scanner trace is off. An unset or non-numeric value turns all three
  // off.
  const char* env = std::getenv("SCHDEBUG");
  const long bits = env != nullptr ? std::strtol(env, nullptr, 10) : 0;
  auto set = [](int& flag, bool on) {
    if (flag != static_cast<int>(on)) flag = on ? 1 : 0;
  };
  set(sch_yydebug, (bits & 1) != 0);
  set(sch_lexdebug, (bits & 2) != 0);
  set(sch_listing, (bits & 4) != 0);
}

}  // namespace

sch_parse_state& sch_state() { return g_state; }
sch_rules* sch_building() { return g_rules; }
bool sch_validating() { return g_validating; }

void sch_source_rules(sch_text_source* source) {
  g_src_fn = source;
  g_src_text = nullptr;
  g_src_newline = false;
}

// A null text gives length 0, so sch_source_getc returns -1 immediately.
void sch_source_memory(const char* text, std::size_t len) {
  g_src_fn = nullptr;
  g_src_text = text;
  g_src_len = text != nullptr ? len : 0;
  g_src_pos = 0;
  g_src_newline = false;
}

void sch_source_push_newline() { g_src_newline = true; }

// Order of sources: the pushed newline first, then the caller's source if one is set, else the
// memory text.
int sch_source_getc() {
  if (g_src_newline) {
    g_src_newline = false;
    return '\n';
  }
  if (g_src_fn != nullptr) {
    int c = g_src_fn->next();
    // Only -2 means a read failure. It unwinds to the parse driver with kReadFailed, which
    // sch_parse_rules turns into sch_stop::kReadError. Any other negative value is the end of
    // text.
    if (c == -2) throw sch_parse_abort{kReadFailed};
    return c < 0 ? -1 : (c & 0xFF);
  }
  if (g_src_text == nullptr || g_src_pos >= g_src_len) return -1;
  return static_cast<unsigned char>(g_src_text[g_src_pos++]);
}

// The code -3 is what both drivers recognise as a scanner failure: kScannerError in
// sch_parse_rules, and -3 in sch_validate.
[[noreturn]] void sch_scanner_fatal(const char* message) {
  bounded_copy(g_state.s_err_msg, sizeof g_state.s_err_msg, message);
  throw sch_parse_abort{-3};
}

// Clears the per-schedule fields to their defaults, for example job_limit 99 and priority 10.
// Per-text fields are left alone; sch_init sets those.
void sch_sched_start() {
  sch_parse_state& s = g_state;
  s.level = 0;
  s.save_yytext[0] = '\0';
  s.last_freedays_cal[0] = '\0';
  s.last_freedays_options = kWeekendFree;
  s.last_date = 0;
  s.last_day[0] = '\0';
  s.last_calendar[0] = '\0';
  s.last_cal_off = 0;
  s.last_cal_off_unit[0] = '\0';
  s.last_on_req_flag = 0;
  s.last_fd_rule = kFdNone;
  s.last_except_flag = 0;
  s.in_order_flag = 0;
  s.carryfwd_flag = 0;
  s.keysched_flag = 0;
  s.job_limit = 99;
  s.sched_pri = 10;
  s.at_offset_slevel = 0;
  s.until_offset_slevel = 0;
  s.deadline_offset_slevel = 0;
  s.on_until_opt = kOnUntilSuppr;
  s.need_slevel = 0;
  s.posix_path = 0;
  s.curr_jobid[0] = '\0';
  s.job_cpuid[0] = '\0';
  s.s_err_num = 0;
  s.s_err_msg[0] = '\0';
  s.confirmed_flag = 0;
  s.keyjob_flag = 2;
  s.ad_flag = 1;
  s.ad_raction = 0;
  s.job_pri = 10;
}

void sch_init() {
  g_state.date_format = im_dateformat();
  linenum = 0;
  g_state.ext_dep_quoted = 0;
  sch_sched_start();
  sch_clear_pending();
  sch_lex_init();
}

// The whole parse runs with interrupts held by the scope guard. The rules are emptied first, so
// out->stop starts as kTextEnded.
sch_stop sch_parse_rules(sch_text_source& source, short sym_version, const char* this_cpu,
                         sch_rules* out) {
  InterruptsHeld held;  // an interrupt never stops a parse half-way
  read_schdebug();
  *out = sch_rules{};
  g_state.sym_version = sym_version;
  bounded_copy(g_state.this_cpuid, sizeof g_state.this_cpuid, this_cpu != nullptr ? this_cpu : "");
  bounded_copy(sch_infile, sizeof sch_infile, "stdin");
  if (sch_listing) std::printf("\nFilename being parsed : %s\n\n", sch_infile);
  linenum = 1;
  s_first_err = 0;
  ParseScope scope(out, false);
  sch_source_rules(&source);
  try {
    sch_init();
    sch_source_push_newline();
    const int parsed = sch_yyparse();
    // A nonzero parser result (1 or 2) is kept as parse_result. With a zero result, the stop stays
    // kResolved only if the parse set it; otherwise it becomes kTextEnded.
    if (parsed != 0) {
      out->stop = sch_stop::kParserFailed;
      out->parse_result = parsed;
    } else if (out->stop != sch_stop::kResolved) {
      out->stop = sch_stop::kTextEnded;
    }
  } catch (const sch_parse_abort& abort) {
    if (abort.code == kReadFailed) {
      out->stop = sch_stop::kReadError;
    } else if (abort.code == -3) {
      out->stop = sch_stop::kScannerError;
      out->error_text = g_state.s_err_msg;
    } else {
      out->stop = sch_stop::kSyntaxError;
      out->error_number = abort.code;
      out->error_text = g_state.s_err_msg;
    }
  }
  // Copied whatever the outcome, so after an error the line and the names read so far describe
  // where the parse stopped.
  out->error_line = linenum;
  bounded_copy(out->cpu, sizeof out->cpu, g_state.sched_cpuid);
  bounded_copy(out->name, sizeof out->name, g_state.curr_schedid);
  bounded_copy(out->freedays, sizeof out->freedays, g_state.last_freedays_cal);
  out->weekend = g_state.last_freedays_options;
  return out->stop;
}

sch_stop sch_parse_rules_text(const char* text, std::size_t len, short sym_version,
                              const char* this_cpu, sch_rules* out, sch_error_text texts) {
  MemorySource source(text, len);
  // The flag is read through sch_error_texts() by err_sntx and ValidateQVDRCMap. It is set back to
  // true afterwards so that later parses on this thread format texts again.
  g_error_texts = texts == sch_error_text::kWith;
  const sch_stop stop = sch_parse_rules(source, sym_version, this_cpu, out);
  g_error_texts = true;
  return stop;
}

bool sch_error_texts() { return g_error_texts; }

int sch_validate(const char* text, std::size_t len, int name_width, char* msg, int msg_size,
                 int* line) {
  InterruptsHeld held;  // an interrupt never stops a parse half-way
  read_schdebug();
  // A name_width above 8 selects long names. For example, 16 gives sym_version 1 and 8 gives 0.
  g_state.sym_version = name_width > 8 ? 1 : 0;
  sch_source_memory(text, len);
  linenum = 1;
  s_first_err = 0;
  int result = 0;
  {
    // Held in its own block so the flags are cleared before the result is copied out.
    ParseScope scope(nullptr, true);
    try {
      sch_init();
      sch_source_push_newline();
      int parsed = sch_yyparse();
      if (parsed == 1) {
        result = -1;
        bounded_copy(g_state.s_err_msg, sizeof g_state.s_err_msg, "syntax error");
      } else if (parsed == 2) {
        result = -2;
        bounded_copy(g_state.s_err_msg, sizeof g_state.s_err_msg, "parser stack overflow");
      }
    } catch (const sch_parse_abort& abort) {
      // This is either -3 from the scanner or a set-2209 message number; a memory source never
      // produces the read-failure code.
      result = abort.code;
    }
  }
  if (line != nullptr) *line = result != 0 ? linenum : 0;
  if (msg != nullptr && msg_size > 0)
    bounded_copy(msg, static_cast<std::size_t>(msg_size), result != 0 ? g_state.s_err_msg : "");
  return result;
}

[[noreturn]] void sch_end_with_error(int n, const char* text) {
  bounded_copy(g_state.s_err_msg, sizeof g_state.s_err_msg, text);
  g_state.s_err_num = static_cast<short>(n);
  // Only the first error since the parse began is kept in s_first_err. Later calls still overwrite
  // s_err_msg and s_err_num.
  if (s_first_err == 0) s_first_err = n;
  throw sch_parse_abort{n};
}

int is_valid_id(const char* name, const char* allowed, int mode, int max_len) {
  std::size_t len = std::strlen(name);
  // The length check comes first, so an overlong name returns 200 even if it also has bad
  // characters.
  if (len > static_cast<std::size_t>(max_len)) return 200;
  bool high = false;
  for (std::size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // Bytes of 0x80 and above are accepted without a table lookup. A single one anywhere in the
    // name also lifts the rule that the first byte must be a letter.
    if (c >= 0x80) {
      high = true;
      continue;
    }
    if (std::strchr(allowed, c) == nullptr) return 202;
  }
  // In mode 1 any allowed first character is fine. Otherwise an empty name gives 201, because
  // name[0] is the terminator. For example, "9AB" with no high bytes gives 201.
  if (mode != 1 && !high && !std::isalpha(static_cast<unsigned char>(name[0]))) return 201;
  return 0;
}

int is_valid_ascii_id(const char* name, const char* allowed, int mode, int max_len) {
  std::size_t len = std::strlen(name);
  if (len > static_cast<std::size_t>(max_len)) return 200;
  for (std::size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == 0 || c >= 0x80 || std::strchr(allowed, c) == nullptr) return 202;
  }
  if (mode != 1 && !std::isalpha(static_cast<unsigned char>(name[0]))) return 201;
  return 0;
}

int sch_valid_name(const char* name, int width) {
  if (name == nullptr) return 201;
  if (const int rc = is_valid_id(name, kIdChars, 0, width); rc != 0) return rc;
  // Passing the character check is not enough: the scanner must also read the whole name as one
  // name token, or the result is 202.
  return sch_scans_as_name(name, std::strlen(name)) ? 0 : 202;
}

namespace {
int report_id(int rc, const char* name, char* dest, int max_len) {
  // err_sntx never returns, so the copy below only runs for a valid name. 200 reports the limit,
  // and 201 or 202 reports the name with that message number.
  if (rc == 200) err_sntx(msg::vortala::kNameTooLong, max_len);
  if (rc != 0) err_sntx(msg::Id{kSchMsgSet, rc}, name);
  // dest must hold max_len + 1 bytes.
  bounded_copy(dest, static_cast<std::size_t>(max_len) + 1, name);
  return 0;
}
}  // namespace

int chk_id(const char* name, char* dest, int mode, int max_len) {
  // Mode 1 adds '@', '%' and '?' to the allowed characters and drops the first-letter rule.
  return report_id(is_valid_id(name, mode == 1 ? kIdCharsWild : kIdChars, mode, max_len), name,
                   dest, max_len);
}

int chk_ascii_id(const char* name, char* dest, int mode, int max_len) {
  return report_id(is_valid_ascii_id(name, mode == 1 ? kIdCharsWild : kIdChars, mode, max_len),
                   name, dest, max_len);
}

int get_parm_name(const char* text, std::size_t* pos, char* name, std::size_t size, int* msgnum) {
  std::size_t i = *pos;
  auto next_caret = [text](std::size_t from) -> std::size_t {
    for (std::size_t k = from; text[k] != '\0'; ++k) {
      // A caret preceded by a backslash is skipped and never opens or closes a reference.
      if (text[k] == '\\' && text[k + 1] == '^') {
        ++k;
        continue;
      }
      if (text[k] == '^') return k;
    }
    return std::string::npos;
  };
  std::size_t open = next_caret(i);
  if (open == std::string::npos) {
    *pos = i + std::strlen(text + i);
    return 0;
  }
  std::size_t close = next_caret(open + 1);
  if (close == std::string::npos) {
    *msgnum = 200;
    *pos = open + std::strlen(text + open);
    return -1;
  }
  // For example, with "a^X^b" and *pos 0, open is 1 and close is 3. The name becomes "X" and *pos
  // moves to 4, just past the closing caret.
  bounded_copy(name, size, std::string_view(text + open + 1, close - open - 1));
  *pos = close + 1;
  return 1;
}

int check_for_parms(const char* text) {
  std::size_t pos = 0;
  int found = 0;
  char name[kSchLineMax];
  int msgnum = 0;
  for (;;) {
    int rc = get_parm_name(text, &pos, name, sizeof name, &msgnum);
    if (rc == 0) break;
    // An unclosed reference ends the parse here through err_sntx. A closed one is checked as an
    // 8-byte name, which also ends the parse when invalid.
    if (rc < 0) err_sntx(msg::Id{kSchMsgSet, msgnum}, 8);
    chk_id(name, g_state.last_id, 0, 8);
    found = 1;
  }
  return found;
}
