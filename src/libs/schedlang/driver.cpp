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
extern FILE* sch_yyin;
int sch_yyparse();

namespace {

sch_parse_state g_state;
const sch_callbacks* g_callbacks = nullptr;
bool g_validating = false;
int s_first_err = 0;
char sch_infile[4096] = "";

// Character source of the scanner.
int (*g_src_fn)(FILE*) = nullptr;
FILE* g_src_stream = nullptr;
const char* g_src_text = nullptr;
std::size_t g_src_len = 0;
std::size_t g_src_pos = 0;
bool g_src_newline = false;

constexpr const char kIdChars[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-$";
constexpr const char kIdCharsWild[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@%?_-$";

int stream_getc(FILE* f) {
  int c = std::fgetc(f);
  if (c == EOF && std::ferror(f)) sch_scanner_fatal("input in flex scanner failed");
  return c;
}

// Restores the driver's flags when a parse ends, normally or not.
struct ParseScope {
  ParseScope(const sch_callbacks* cb, bool validating) {
    g_callbacks = cb;
    g_validating = validating;
  }
  ~ParseScope() {
    g_callbacks = nullptr;
    g_validating = false;
  }
};

void read_schdebug() {
  sch_listing = 0;
  sch_lexdebug = 0;
  sch_yydebug = 0;
  const char* env = std::getenv("SCHDEBUG");
  if (env == nullptr) return;
  long bits = std::strtol(env, nullptr, 10);
  if (bits & 1) sch_yydebug = 1;
  if (bits & 2) sch_lexdebug = 1;
  if (bits & 4) sch_listing = 1;
}

}  // namespace

sch_parse_state& sch_state() { return g_state; }
const sch_callbacks* sch_active_callbacks() { return g_callbacks; }
bool sch_validating() { return g_validating; }

void sch_source_function(int (*fn)(FILE*), FILE* stream) {
  g_src_fn = fn;
  g_src_stream = stream;
  g_src_text = nullptr;
  g_src_newline = false;
}

void sch_source_memory(const char* text, std::size_t len) {
  g_src_fn = nullptr;
  g_src_stream = nullptr;
  g_src_text = text;
  g_src_len = text != nullptr ? len : 0;
  g_src_pos = 0;
  g_src_newline = false;
}

void sch_source_push_newline() { g_src_newline = true; }

int sch_source_getc() {
  if (g_src_newline) {
    g_src_newline = false;
    return '\n';
  }
  if (g_src_fn != nullptr) {
    int c = g_src_fn(g_src_stream);
    return c < 0 ? -1 : (c & 0xFF);
  }
  if (g_src_text == nullptr || g_src_pos >= g_src_len) return -1;
  return static_cast<unsigned char>(g_src_text[g_src_pos++]);
}

[[noreturn]] void sch_scanner_fatal(const char* message) {
  if (g_validating) {
    bounded_copy(g_state.s_err_msg, sizeof g_state.s_err_msg, message);
    throw sch_parse_abort{-3};
  }
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message);
  std::exit(2);
}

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
  sch_lex_init();
}

int sch_parse_with(const sch_callbacks& callbacks, const char* file, short sym_version) {
  InterruptsHeld held;  // an interrupt never stops a parse half-way
  read_schdebug();
  g_state.sym_version = sym_version;
  FILE* in = stdin;
  // Closed on every way out, also when a caller's error callback leaves the
  // parse by an exception instead of ending the process.
  std::unique_ptr<FILE, int (*)(FILE*)> opened(nullptr, std::fclose);
  if (file != nullptr) {
    opened.reset(std::fopen(file, "r"));
    if (opened == nullptr) return 33;
    in = opened.get();
    bounded_copy(sch_infile, sizeof sch_infile, file);
  } else {
    bounded_copy(sch_infile, sizeof sch_infile, "stdin");
  }
  if (sch_listing) std::printf("\nFilename being parsed : %s\n\n", sch_infile);
  sch_yyin = in;
  sch_source_function(file != nullptr ? stream_getc : callbacks.getc, in);
  linenum = 1;
  s_first_err = 0;
  ParseScope scope(&callbacks, false);
  sch_init();
  sch_source_push_newline();
  return sch_yyparse();
}

int sch_validate(const char* text, std::size_t len, int name_width, char* msg, int msg_size,
                 int* line) {
  InterruptsHeld held;  // an interrupt never stops a parse half-way
  read_schdebug();
  g_state.sym_version = name_width > 8 ? 1 : 0;
  sch_yyin = stdin;
  sch_source_memory(text, len);
  linenum = 1;
  s_first_err = 0;
  int result = 0;
  {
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
  if (s_first_err == 0) s_first_err = n;
  if (g_validating || g_callbacks == nullptr) throw sch_parse_abort{n};
  g_callbacks->parse_err_abort();
  std::exit(2);
}

int is_valid_id(const char* name, const char* allowed, int mode, int max_len) {
  std::size_t len = std::strlen(name);
  if (len > static_cast<std::size_t>(max_len)) return 200;
  bool high = false;
  for (std::size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 0x80) {
      high = true;
      continue;
    }
    if (std::strchr(allowed, c) == nullptr) return 202;
  }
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

namespace {
int report_id(int rc, const char* name, char* dest, int max_len) {
  if (rc == 200) err_sntx(msg::vortala::kNameTooLong, max_len);
  if (rc != 0) err_sntx(msg::Id{kSchMsgSet, rc}, name);
  bounded_copy(dest, static_cast<std::size_t>(max_len) + 1, name);
  return 0;
}
}  // namespace

int chk_id(const char* name, char* dest, int mode, int max_len) {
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
    if (rc < 0) err_sntx(msg::Id{kSchMsgSet, msgnum}, 8);
    chk_id(name, g_state.last_id, 0, 8);
    found = 1;
  }
  return found;
}
