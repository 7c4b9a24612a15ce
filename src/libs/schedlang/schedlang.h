// Schedule definition language: the scanner and grammar of stored schedule
// texts, the parse driver with its semantic actions, the identifier checks and
// the return-code mapping expressions of job definitions.
//
// Two ways to run a parse:
//  - the rules of one schedule, sch_parse_rules(): the text comes from a
//    character source given by the caller, and the parse yields a value, the
//    schedule's run-cycle rules (sch_rules below): its clauses, items, free-day
//    rules, start time, priority and predecessors, in the order the nightly
//    selection meets them, and where the parse stopped. It reads the text as
//    far as the nightly selection ever reads it (the first job, or END) and
//    never ends the process: an error is part of the value, with the point of
//    the evaluation at which the selection reaches it.
//  - full validation, sch_validate(): the text comes from memory, every
//    statement is read through its END (job definitions, options and
//    RCCONDSUCC expressions included) and the first error is returned as a
//    message of set 2209 with its line; the process is never ended.
//
// The scanner is reentrant and the parser pure; what they and the actions keep
// between tokens belongs to the thread, so two threads can parse at once.
#ifndef VZ_SCHEDLANG_SCHEDLANG_H
#define VZ_SCHEDLANG_SCHEDLANG_H

#include <cstddef>
#include <cstdint>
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

// Parse state: written and read by the grammar's actions. Strings are NUL-terminated; the sizes
// include the NUL. "Reset" values are set by sch_sched_start() at each SCHEDULE.
struct sch_parse_state {
  short sym_version = 0;          // nonzero: long names (16-byte workstations, 40-byte jobs)
  char this_cpuid[17] = "";       // this workstation, given by the caller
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

// ---- The rules of one schedule ----

// The kind of an item of an ON or EXCEPT clause.
enum class sch_item_kind : unsigned char {
  kDate = 0,            // a date
  kDayWord = 1,         // a day name or a day set (EVERYDAY, WEEKDAYS, WORKDAYS, FREEDAYS)
  kCalendar = 2,        // a calendar; REQUEST is one with no calendar
  kCalendarOffset = 3,  // a calendar with an offset
};
// One item as the parse state held it when the item was read.
struct sch_item {
  sch_item_kind kind = sch_item_kind::kDate;
  std::int32_t date = 0;
  char day[10] = "";          // as written
  char calendar[9] = "";      // upper case
  char offset_unit[9] = "";   // DAY, DAYS, WEEKDAY ... as written
  int offset = 0;
  int request = 0;            // 1 for the item REQUEST
};
// A clause: its items and the free-day rule it is evaluated with. That rule is
// the one in force when the selection evaluates the clause: an EXCEPT clause
// with no rule of its own takes the one before it, and a REQUEST item that
// begins an ON clause clears the rule of the ON clause before it.
struct sch_clause {
  std::vector<sch_item> items;
  sch_fd_rule fd_rule = kFdNone;
};
// What the schedule hands the dependency resolver beside its name.
enum class sch_entry_kind : unsigned char { kAt, kPriority, kFollows };
struct sch_entry {
  sch_entry_kind kind = sch_entry_kind::kAt;
  int at_time = 0;              // kAt: hhmm
  int at_offset = 0;            // kAt: days
  char at_zone[41] = "";        // kAt: the zone named, empty for none
  int priority = 0;             // kPriority: 0..99, kPriorityHi, kPriorityGo
  char follow_cpu[17] = "";     // kFollows: upper case; empty when the entry names
  char follow_sched[17] = "";   //   no schedule (a quoted network-agent identifier)
};
// The points at which the selection evaluates what it has read, in the order
// the text gives them. index: the clause (on/except) or entry it concerns.
enum class sch_step_kind : unsigned char {
  kFreedaysCheck,  // the FREEDAYS calendar is looked up; a missing one is reported
  kOnClause,       // ON clause index is evaluated, as the next one begins
  kOnEnd,          // the last ON clause (index) is evaluated: no clause matched ends it
  kExceptClause,   // EXCEPT clause index is evaluated: one that excludes ends it
  kExceptEnd,      // the last EXCEPT clause: excluded ends it, otherwise the
                   // schedule goes to the resolver
  kEntry,          // entries[index] goes to the resolver
  kResolve,        // the schedule goes to the resolver (first job or END): the end
};
struct sch_step {
  sch_step_kind kind;
  int index;
};
// How the parse ended.
enum class sch_stop : unsigned char {
  kResolved,      // at the first job or END, after the step kResolve
  kTextEnded,     // the text held no statement
  kSyntaxError,   // a message of set 2209: error_number and error_text
  kScannerError,  // the scanner gave up: error_text
  kParserFailed,  // the parser could not recover (parse_result 1) or overflowed (2)
  kReadError,     // the character source failed
};
// The value a parse yields. The steps say in which order the selection meets
// the clauses and entries; an error stops the parse after the steps recorded,
// so the selection reaches it only when none of those steps ended the
// schedule's evaluation first.
struct sch_rules {
  char cpu[17] = "";    // the workstation the text names (or this one), upper case
  char name[17] = "";   // the schedule's name, upper case
  char freedays[9] = "";  // FREEDAYS calendar, upper case; empty without one
  sch_free_weekend weekend = kWeekendFree;
  std::vector<sch_clause> on;
  std::vector<sch_clause> except;
  std::vector<sch_entry> entries;
  std::vector<sch_step> steps;
  sch_stop stop = sch_stop::kTextEnded;
  int error_number = 0;    // kSyntaxError: message of set 2209
  std::string error_text;  // kSyntaxError, kScannerError: the text to report
  int error_line = 0;      // line of the error (1 = first line)
  int parse_result = 0;    // kParserFailed: 1 or 2
  bool reaches_error() const {
    return stop != sch_stop::kResolved && stop != sch_stop::kTextEnded;
  }
};

// Where a parse of the rules reads its text: next() gives the next byte
// 0..255 of the text (10 between two lines), -1 at its end, or -2 when the
// text cannot be read (the parse then stops with sch_stop::kReadError).
class sch_text_source {
 public:
  virtual ~sch_text_source() = default;
  virtual int next() = 0;
};

// Parses one schedule text into out (emptied first). this_cpu names the
// workstation of a schedule whose name has no prefix; sym_version nonzero
// selects long names. Returns out->stop. SIGINT and SIGQUIT are held back for
// the duration. SCHDEBUG (decimal): 1 parser trace, 2 scanner trace, 4 listing.
sch_stop sch_parse_rules(sch_text_source& source, short sym_version, const char* this_cpu,
                         sch_rules* out);
// The same on a text in memory. Without error texts a syntax error is
// reported by its number alone (error_text stays empty): the parse then uses
// no message catalog, which is shared by the process, so that it may run on
// a thread of its own while the program's thread issues messages.
enum class sch_error_text { kWith, kWithout };
sch_stop sch_parse_rules_text(const char* text, std::size_t len, short sym_version,
                              const char* this_cpu, sch_rules* out,
                              sch_error_text texts = sch_error_text::kWith);
// False while a parse of this thread runs without error texts.
bool sch_error_texts();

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
// ends the parse: into the rules of sch_parse_rules, or back to sch_validate.
[[noreturn]] void sch_end_with_error(int number, const char* text);
// Formats a message of set 2209 with its arguments and ends the parse as
// sch_end_with_error does. A computed number comes as msg::Id{kSchMsgSet, n}.
template <typename... A>
[[noreturn]] void err_sntx(msg::Id id, const A&... args) {
  if (!sch_error_texts()) sch_end_with_error(id.number, "");
  // Formatted at full size first: a catalog text may be longer than s_err_msg.
  msg::LongText text;
  sch_end_with_error(id.number, msg::to_long_text(text, id, args...));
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
// The one rule for the name of a workstation, schedule or calendar of at most
// width bytes: valid when a schedule text can name it, that is when the
// scanner reads it as one name (so none of the identifier characters the
// scanner keeps out of names, such as '$') and the identifier check above
// accepts it. 0 when valid, else the message number 200 (too long), 201 (not
// beginning with a letter) or 202 (a character not allowed). A program that
// stores a name that texts will refer to checks it here. It uses the scanner
// of this thread: not during a parse.
int sch_valid_name(const char* name, int width);
// 1 when text holds a ^name^ parameter reference (each name is checked with
// chk_id into last_id), else 0. An unclosed reference reports message 200.
int check_for_parms(const char* text);
// Parameter-reference scanner: from *pos in text, finds the next ^name^ and
// copies the name into name (size bytes, cut). Returns 1 for a reference, 0 at
// the end of the text, -1 with *msgnum set when a reference is not closed.
int get_parm_name(const char* text, std::size_t* pos, char* name, std::size_t size,
                  int* msgnum);

// ---- Scanner ----
// The next token of the scanner of this thread; lval receives a NUMBER's value.
// sch_yylex(lval) is the parser's; a scan alone calls sch_yylex(), which
// ends with 0 at a failure of the scanner (its text in sch_state().s_err_msg).
int sch_yylex(int* lval);
int sch_yylex();
void sch_lex_init();
void sch_yyerror(const char* message);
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
