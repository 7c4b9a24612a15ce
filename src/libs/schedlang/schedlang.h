// Schedule definition language: the scanner and grammar of stored schedule
// texts, the parse driver with its semantic actions, the identifier checks and
// the return-code mapping expressions of job definitions.
//
// Two ways to run a parse:
//  - selection mode, sch_parser(): the text comes from the selection's
//    character source mygetc(), the actions hand each run-cycle element to the
//    selection's callbacks below and end the parse as soon as the schedule's
//    outcome for the production date is known; a syntax error ends the process
//    with status 2 through parse_err_abort().
//  - full validation, sch_validate(): the text comes from memory, no callback is
//    called, every statement is read through its END (job definitions, options
//    and RCCONDSUCC expressions included) and the first error is returned as a
//    message of set 2209 with its line; the process is never ended.
//
// The scanner and the parser are single-instance and not re-entrant: one text
// is parsed at a time, and the parse state below is shared with the run-cycle
// callbacks, which read it while the actions call them.
#ifndef VZ_SCHEDLANG_SCHEDLANG_H
#define VZ_SCHEDLANG_SCHEDLANG_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "msgnames/vortala.h"
#include "utils/src/libs/msg/msg.h"

// Token codes shared by the scanner and the parser: the grammar numbers them,
// and bison writes them into the header generated beside it. Character tokens
// use the character's own code: ':' '#' ',' '+' '-' '.' '@' '=' '/'.
#include "sparser.h"  // generated from sparser.y
namespace sch_tok {
using enum sch_yytokentype;
}  // namespace sch_tok

// Free-day rule of an ON or EXCEPT clause: where a run date that falls on a
// free day goes.
enum sch_fd_rule : int { kFdNone = 0, kFdPrev = 1, kFdNext = 2, kFdIgnore = 3 };
// The weekend days that are free beside a FREEDAYS calendar, one bit each:
// -SA makes Saturday a working day, -SU Sunday.
enum sch_free_weekend : int {
  kWeekendWorks = 0,
  kSaturdayFree = 1,
  kSundayFree = 2,
  kWeekendFree = kSaturdayFree | kSundayFree,
};
// What ONUNTIL does with a schedule still running at its UNTIL time.
enum sch_onuntil : int { kOnUntilSuppr = 0, kOnUntilCont = 1, kOnUntilCanc = 2 };
// The priorities written as words.
constexpr int kPriorityHi = 100;
constexpr int kPriorityGo = 101;

// Message set of syntax errors in schedule texts, and of return-code expressions.
constexpr int kSchMsgSet = 2209;
constexpr int kRcMsgSet = 1137;

// Buffer sizes of the scanner: the longest token or line is 4351 bytes.
constexpr int kSchLineMax = 4352;

// Parse state: written by the grammar's actions, read (and a few fields written)
// by the selection's run-cycle callbacks. Strings are NUL-terminated; the sizes
// include the NUL. "Reset" values are set by sch_sched_start() at each SCHEDULE.
struct sch_parse_state {
  short sym_version = 0;          // nonzero: long names (16-byte workstations, 40-byte jobs)
  char this_cpuid[17] = "";       // written by the selection: this workstation
  int level = 0;                  // 0 in the schedule header, 1 after the colon
  int sch_depends = 0;            // dependency entries of the schedule header
  int job_depends = 0;            // dependency entries of the current job
  int curr_dep_number = 0;        // running count of dependency entries
  char save_yytext[kSchLineMax] = "";   // text of the last name read
  char last_id[41] = "";          // the last validated name
  char pref_cpuid[17] = "";       // workstation prefix of the last ws#name, empty if none
  char curr_schedid[17] = "";     // schedule name, upper case
  char sched_cpuid[17] = "";      // schedule's workstation, default this_cpuid
  char last_freedays_cal[9] = ""; // FREEDAYS calendar, upper case (reset empty)
  sch_free_weekend last_freedays_options = kWeekendFree;  // reset kWeekendFree
  int last_date = 0;              // date epoch of a date element
  char last_day[10] = "";         // day word as written: MO..SU, WEEKDAYS, WORKDAYS, EVERYDAY, FREEDAYS
  char last_calendar[9] = "";     // calendar of an element, upper case
  int last_cal_off = 0;           // signed offset of a calendar element
  char last_cal_off_unit[9] = ""; // DAY, DAYS, WEEKDAY, WEEKDAYS, WORKDAY, WORKDAYS as written
  int last_on_req_flag = 0;       // 1 for the element REQUEST
  sch_fd_rule last_fd_rule = kFdNone;
  int last_except_flag = 0;       // 1 while EXCEPT groups are read
  int in_order_flag = 0;
  int carryfwd_flag = 0;
  int keysched_flag = 0;
  int job_limit = 99;
  int sched_pri = 10;             // 0..99, kPriorityHi, kPriorityGo
  char curr_follow_schedid[17] = "";
  char curr_follow_cpuid[17] = "";
  char curr_follow_netid[17] = "";
  char curr_follow_jobid[41] = "";      // "@" for all jobs, empty for none
  char curr_follow_ext_jobid[256] = "";
  int ext_dep_flag = 0;           // the FOLLOWS entry goes through a network agent
  int ext_dep_quoted = 0;         // ... and was given as a quoted string
  char ext_cpu = 0;               // 1 between a network-agent prefix and the end of its entry
  int sched_at_time = 0;          // hhmm
  int sched_at_time_offset = 0;   // days
  char sched_at_time_timezone[41] = "";
  short sched_at_time_used = 0;
  int sched_until_time = 0;
  int sched_until_time_offset = 0;
  char sched_until_time_timezone[41] = "";
  short sched_until_time_used = 0;
  int sched_deadline_time = 0;
  int sched_deadline_time_offset = 0;
  char sched_deadline_time_timezone[41] = "";
  short sched_deadline_time_used = 0;
  int at_offset_slevel = 0;
  int until_offset_slevel = 0;
  int deadline_offset_slevel = 0;
  char last_timezone[41] = "";
  sch_onuntil on_until_opt = kOnUntilSuppr;
  int num_resource = 0;
  char resource_id[9] = "";
  char resource_cpuid[17] = "";
  int need_slevel = 0;
  char save_path[kSchLineMax] = "";     // file name being assembled
  char open_filename[149] = "";
  char open_file_cpuid[17] = "";
  char open_qualifier_str[121] = "";
  int posix_path = 0;             // 1 path-style name, 0 file.group.account
  int path_in = 0;                // 2 while an OPENS list is read
  char prompt_id[9] = "";
  char prompt_msg[201] = "";
  short date_format = 0;          // for edit_date, from im_dateformat() at sch_init
  char curr_jobid[41] = "";       // first job, upper case
  char job_cpuid[17] = "";
  short s_err_num = 0;            // number (set 2209) of the error being reported
  char s_err_msg[256] = "";       // its formatted text
  // Job definition state, used only when a parse reads job statements.
  int confirmed_flag = 0;
  int keyjob_flag = 2;
  int ad_flag = 1;
  int ad_raction = 0;
  int job_pri = 10;
  char ad_rc_string[257] = "";    // RCCONDSUCC expression without its quotes
  char error_string[512] = "";    // formatted error of that expression
};

// The single parse state of the process.
sch_parse_state& sch_state();

// ---- Provided by the selection (src/vezerira) ----
// Character source of the scanner: the next byte 0..255 of the schedule text,
// 10 between two lines, -1 at its end. The argument is the scanner's input
// stream and is not used.
int mygetc(FILE* stream);
// Run-cycle callbacks, called by the actions in selection mode only.
void add_element_to_list();
void process_on_elements_list();
void process_except_elements_list();
int get_on_matched();
int get_except_matched();
void check_freedays_calendar();
void add_at_time();
void add_priority();
void add_follows();
void add_to_resolver();
// Reports 2207/23 and s_err_msg and ends the process with status 2.
[[noreturn]] void parse_err_abort();

// The selection's entry points as one table; sch_parser() below fills it.
struct sch_callbacks {
  int (*getc)(FILE*);
  void (*add_element_to_list)();
  void (*process_on_elements_list)();
  void (*process_except_elements_list)();
  int (*get_on_matched)();
  int (*get_except_matched)();
  void (*check_freedays_calendar)();
  void (*add_at_time)();
  void (*add_priority)();
  void (*add_follows)();
  void (*add_to_resolver)();
  void (*parse_err_abort)();
};

// Parses one schedule text in selection mode with the given callbacks. file:
// read the text from this file instead of the character source (null: from
// the character source). Result: 0 the schedule was read as far as its outcome
// needed, 1 the parser could not recover from an error, 2 parser stack
// overflow, 33 the file cannot be opened. SIGINT and SIGQUIT are held back for
// the duration. SCHDEBUG (decimal): 1 parser trace, 2 scanner trace, 4 listing.
int sch_parse_with(const sch_callbacks& callbacks, const char* file, short sym_version);

// The selection's parse of one schedule. Inline so that only a program that
// parses in selection mode needs the selection's functions at link time; the
// admin tool, which only validates, does not.
inline int sch_parser(const char* file, short sym_version) {
  static const sch_callbacks cb = {
      mygetc, add_element_to_list, process_on_elements_list, process_except_elements_list,
      get_on_matched, get_except_matched, check_freedays_calendar, add_at_time,
      add_priority, add_follows, add_to_resolver, parse_err_abort};
  return sch_parse_with(cb, file, sym_version);
}

// Full validation of a text (one or more statements) for the admin tool's
// loader. name_width 16 selects long names, 8 short names. Returns 0 when the
// text is valid; else the number of the first error's message in set 2209, with
// its formatted text in msg (msg_size bytes, always NUL-terminated when
// msg_size > 0) and its line number (1 = first line) in *line (may be null).
// Failures that are not messages of set 2209 give a negative result with a
// text: -1 the parser could not recover, -2 parser stack overflow, -3 the
// scanner gave up (a token or a line longer than 4351 bytes).
int sch_validate(const char* text, std::size_t len, int name_width, char* msg, int msg_size,
                 int* line);

// Per-text and per-schedule resets of the parse state (and of the scanner).
void sch_init();
void sch_sched_start();

// Keeps the text of message number (set 2209) in s_err_msg and s_err_num, then
// ends the parse: through parse_err_abort in selection mode, back to
// sch_validate in full validation.
[[noreturn]] void sch_end_with_error(int number, const char* text);
// Formats a message of set 2209 with its arguments and ends the parse as
// sch_end_with_error does. A computed number comes as msg::Id{kSchMsgSet, n}.
template <typename... A>
[[noreturn]] void err_sntx(msg::Id id, const A&... args) {
  // Formatted at full size first: a catalog text may be longer than s_err_msg.
  char text[4400];
  unsigned short length = 0xFFFF;
  msg::to_buffer(text, &length, id, args...);
  text[sizeof text - 1] = '\0';
  sch_end_with_error(id.number, text);
}
template <int Set, int Number, int Args, typename... A>
[[noreturn]] void err_sntx(msg::Named<Set, Number, Args> id, const A&... args) {
  static_assert(Set == kSchMsgSet, "a syntax error is a message of set 2209");
  static_assert(msg::detail::places<A...>() == Args,
                "the message's text refers to another number of arguments");
  err_sntx(msg::Id(id), args...);
}

// Identifier checks. chk_id / chk_ascii_id copy a valid name into dest (room
// for max_len + 1 bytes) and return 0; an invalid name never returns (err_sntx
// with 200 too long, 201 not beginning with a letter, 202 bad character).
int chk_id(const char* name, char* dest, int mode, int max_len);
int chk_ascii_id(const char* name, char* dest, int mode, int max_len);
// The checks alone: 0 when valid, else the message number 200, 201 or 202.
int is_valid_id(const char* name, const char* allowed, int mode, int max_len);
int is_valid_ascii_id(const char* name, const char* allowed, int mode, int max_len);
// 1 when text holds a ^name^ parameter reference (each name is checked with
// chk_id into last_id), else 0. An unclosed reference reports message 200.
int check_for_parms(const char* text);
// Parameter-reference scanner: from *pos in text, finds the next ^name^ and
// copies the name into name (size bytes, cut). Returns 1 for a reference, 0 at
// the end of the text, -1 with *msgnum set when a reference is not closed.
int get_parm_name(const char* text, std::size_t* pos, char* name, std::size_t size,
                  int* msgnum);

// ---- Scanner ----
int sch_yylex();
void sch_lex_init();
void sch_yyerror(const char* message);
extern "C" int sch_yywrap();
// Prints a finished line as "%5d: %s\n" when listing is on.
void sch_release_line(const char* line);
// Starts the scanner alone on a text in memory, as the driver would start it
// (a newline in front, so the first line is numbered 1); for tools and tests.
void sch_lex_begin(const char* text, std::size_t len);
const char* sch_token_text();   // text of the last token
int sch_token_number();         // value of the last NUMBER token
int sch_line_number();          // number of the current line
const char* sch_current_line(); // the current line (s_linebuf)

// ---- Return-code mapping expressions (RCCONDSUCC) ----
// Error kinds: 1 unbalanced parentheses (also a bad number), 2 an operator was
// expected, 3 misplaced parentheses or empty text, 4 an operand was expected.
struct rc_exception {
  int kind = 0;
  std::string text;
};
struct rc_language {
  char open_delim = '(';
  char close_delim = ')';
  std::vector<std::string> operands_before;   // "RC", "NUMERIC"
  std::vector<std::string> operands_after;    // "NUMERIC"
  std::vector<std::string> comparisons;       // in matching order
  std::vector<std::string> logical_values;    // "TRUE", "FALSE", "Expr"
  std::vector<std::string> logical_ops;       // "AND", "OR"
  std::string negation;                       // "NOT"
};
// Builds the language definition of the RCCONDSUCC expressions.
void defineRCLanguage(rc_language& lang);
// Validates text (upper-cased in place). 1 valid; 0 invalid (formatted error in
// error_buffer, error_size bytes) or no text.
int ValidateQVDRCMap(char* text, char* error_buffer, int error_size);
// Formats message 1..4 (the kind) of set 1137 with the offending text; other
// kinds leave the buffer unchanged.
void fmtExpressionErrorMessage(char* buffer, int size, const rc_exception& ex);
// Validates a text already upper-cased against lang; returns the error in ex
// (kind 0 when valid).
void rc_validate(const rc_language& lang, const std::string& text, rc_exception& ex);

namespace sch_rc {
// Removes leading and trailing blanks (only the blank character).
std::string trim(const std::string& s);
// Cuts at each separator, trims each piece and drops empty pieces.
std::vector<std::string> split(const std::string& s, char separator);
// Optional sign and decimal digits; anything else sets ex to kind 1 "Numeric error".
int parseInt(const std::string& s, rc_exception& ex);
}  // namespace sch_rc

#endif
