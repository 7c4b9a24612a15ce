// Semantic actions of the schedule grammar. In a parse of the rules they build
// the schedule's rules (sch_rules): each item as the parse state holds it when
// the item is complete, each clause with the free-day rule in force when the
// selection evaluates it, the start time, priority and predecessors, and the
// steps in the order the selection meets them; the parse ends at the first job
// or END, where the selection's parse always ended. In full validation nothing
// is built and the parse goes on to the end of the text.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "src/libs/schedlang/sched_actions.h"
#include "src/libs/schedlang/schedlang_int.h"
#include "utils/src/libs/dates/dates.h"
#include "utils/src/libs/msg/msg.h"
#include "utils/src/libs/text/text.h"
#include "utils/src/libs/tz/tz.h"

extern int sch_yydebug;

namespace {

sch_parse_state& S() { return sch_state(); }
sch_rules* R() { return sch_building(); }

// The items of the clause being read; they become a clause of the rules when
// the selection would evaluate it.
thread_local std::vector<sch_item> pending;

template <std::size_t N>
void set(char (&field)[N], std::string_view text) {
  bounded_copy(field, N, text);
}

void upper_case(char* s) {
  for (; *s != '\0'; ++s) *s = static_cast<char>(std::toupper(static_cast<unsigned char>(*s)));
}

// The text between the quotes (or parentheses) of a token of at least two bytes.
std::string_view inner(const char* token) {
  std::size_t len = std::strlen(token);
  if (len < 2) return std::string_view(token, 0);
  return std::string_view(token + 1, len - 2);
}

int name_limit(sch_name_kind kind) {
  bool long_names = S().sym_version != 0;
  switch (kind) {
    case kNameWs: return long_names ? 16 : 8;
    case kNameJob: return long_names ? 40 : 8;
    case kName8: return 8;
    case kName31: return 31;
  }
  return 8;
}

void clear_element() {
  S().last_day[0] = '\0';
  S().last_calendar[0] = '\0';
  S().last_cal_off_unit[0] = '\0';
  S().last_date = 0;
  S().last_cal_off = 0;
}

// An item complete in the parse state, classified as the selection's list of
// items classifies it: a date, else a day word, else a calendar with or
// without an offset (REQUEST is a calendar item without a calendar).
void add_element() {
  if (R() == nullptr) return;
  const sch_parse_state& p = S();
  sch_item e;
  e.request = p.last_on_req_flag;
  if (p.last_date != 0) {
    e.kind = sch_item_kind::kDate;
    e.date = p.last_date;
  } else if (p.last_day[0] != '\0') {
    e.kind = sch_item_kind::kDayWord;
    set(e.day, p.last_day);
  } else {
    set(e.calendar, p.last_calendar);
    if (p.last_cal_off_unit[0] != '\0') {
      e.kind = sch_item_kind::kCalendarOffset;
      e.offset = p.last_cal_off;
      set(e.offset_unit, p.last_cal_off_unit);
    } else {
      e.kind = sch_item_kind::kCalendar;
    }
  }
  pending.push_back(e);
}

void step(sch_step_kind kind, int index) { R()->steps.push_back(sch_step{kind, index}); }

// The clause read so far goes into the rules with the rule in force now, as
// the selection evaluated it at this point. With no item pending (the first
// clause's first item) there is nothing to evaluate, and only the steps that
// end a section are kept, with no clause (index -1).
void close_clause(bool except, sch_step_kind kind) {
  const bool ends_section = kind == sch_step_kind::kOnEnd || kind == sch_step_kind::kExceptEnd;
  if (pending.empty()) {
    if (ends_section) step(kind, -1);
    return;
  }
  std::vector<sch_clause>& list = except ? R()->except : R()->on;
  list.push_back(sch_clause{std::move(pending), S().last_fd_rule});
  pending.clear();
  step(kind, static_cast<int>(list.size()) - 1);
}

void add_entry(const sch_entry& e) {
  R()->entries.push_back(e);
  step(sch_step_kind::kEntry, static_cast<int>(R()->entries.size()) - 1);
}

void settle_schedule() {
  if (R() == nullptr) return;
  step(sch_step_kind::kResolve, 0);
  R()->stop = sch_stop::kResolved;
}

}  // namespace

void sch_clear_pending() { pending.clear(); }

[[noreturn]] void syntax_error(msg::Id message) {
  S().save_yytext[0] = '\0';
  err_sntx(message);
}

void act_at1() {
  S().level = 0;
  S().sch_depends = 0;
}

void act_at2() {
  S().level = 1;
  S().job_depends = 0;
}

bool act_schedend() {
  settle_schedule();
  return R() != nullptr;
}

void act_schedid() {
  upper_case(S().pref_cpuid);
  upper_case(S().last_id);
  set(S().curr_schedid, S().last_id);
  set(S().sched_cpuid, S().pref_cpuid[0] != '\0' ? S().pref_cpuid : S().this_cpuid);
}

void act_save_id(const char* text) {
  set(S().save_yytext, text);
  if (sch_yydebug) std::fprintf(stderr, "save_id=%s\n", S().save_yytext);
}

void act_prefix() {
  chk_id(S().save_yytext, S().pref_cpuid, 0, name_limit(kNameWs));
  upper_case(S().pref_cpuid);
}

void act_no_prefix() { S().pref_cpuid[0] = '\0'; }

void act_check_name(sch_name_kind kind) { chk_id(S().save_yytext, S().last_id, 0, name_limit(kind)); }

void act_check_ascii_name(int max_len) { chk_ascii_id(S().save_yytext, S().last_id, 0, max_len); }

void act_netdelim() {
  S().curr_follow_ext_jobid[0] = '\0';
  chk_id(S().save_yytext, S().curr_follow_netid, 0, name_limit(kNameWs));
  upper_case(S().curr_follow_netid);
  S().ext_cpu = 1;
}

void act_freedays_cal() {
  chk_id(S().save_yytext, S().last_id, 0, 8);
  upper_case(S().last_id);
  set(S().last_freedays_cal, S().last_id);
  if (R() != nullptr) step(sch_step_kind::kFreedaysCheck, 0);
}

// The parse of the rules reads every clause: the selection's verdict comes
// from evaluating them, so no action ends the parse before the first job.
bool act_on_clause_end() {
  if (R() == nullptr) return false;
  close_clause(false, sch_step_kind::kOnEnd);
  return false;
}

void act_on_next_element() {
  add_element();
  clear_element();
}

void act_on_first_element() {
  if (R() != nullptr) close_clause(false, sch_step_kind::kOnClause);
  act_on_next_element();
}

bool act_except_clause_end() {
  if (R() == nullptr) return false;
  close_clause(true, sch_step_kind::kExceptEnd);
  S().last_except_flag = 0;
  return false;
}

void act_except_next_element() {
  add_element();
  clear_element();
}

bool act_except_first_element() {
  if (R() != nullptr) close_clause(true, sch_step_kind::kExceptClause);
  act_except_next_element();
  return false;
}

void act_date_element(const char* text, int is_on) {
  S().last_day[0] = '\0';
  S().last_calendar[0] = '\0';
  S().last_cal_off_unit[0] = '\0';
  S().last_cal_off = 0;
  if (is_on) S().last_on_req_flag = 0;
  if (edit_date(text, &S().last_date, S().date_format) == 0) err_sntx(msg::vortala::kDateInvalid, text);
}

void act_day_element(int is_on) {
  S().last_date = 0;
  S().last_calendar[0] = '\0';
  S().last_cal_off_unit[0] = '\0';
  S().last_cal_off = 0;
  if (is_on) S().last_on_req_flag = 0;
}

void act_calendar_element(int is_on) {
  S().last_date = 0;
  S().last_day[0] = '\0';
  if (is_on) S().last_on_req_flag = 0;
}

void act_request_element() {
  clear_element();
  S().last_fd_rule = kFdNone;
  S().last_on_req_flag = 1;
}

void act_day_word(const char* text) { set(S().last_day, text); }

void act_calendar_name() {
  chk_id(S().save_yytext, S().last_id, 0, 8);
  upper_case(S().last_id);
  set(S().last_calendar, S().last_id);
}

void act_offset(int sign, int number, const char* unit) {
  // A number past the int range arrives wrapped; the product must not overflow.
  S().last_cal_off = static_cast<int>(static_cast<std::int64_t>(sign) * number);
  set(S().last_cal_off_unit, unit);
}

// Nothing may follow IN ORDER among the schedule's keywords.
void act_in_order_check() {
  if (S().in_order_flag == 1 && S().level == 0) err_sntx(msg::vortala::kKeywordAfterInOrder);
}

void act_dep_entry() {
  int& count = S().level == 0 ? S().sch_depends : S().job_depends;
  if (count >= 40) err_sntx(msg::vortala::kTooManyDependencies, 40);
  ++count;
  ++S().curr_dep_number;
}

void act_follows_entry() {
  act_dep_entry();
  if (R() != nullptr) {
    upper_case(S().curr_follow_cpuid);
    upper_case(S().curr_follow_schedid);
    sch_entry e;
    e.kind = sch_entry_kind::kFollows;
    set(e.follow_cpu, S().curr_follow_cpuid);
    set(e.follow_sched, S().curr_follow_schedid);
    add_entry(e);
  }
  S().ext_dep_quoted = 0;
}

void act_follow_sched(int via_agent) {
  S().ext_dep_flag = 0;
  set(S().curr_follow_schedid, S().last_id);
  upper_case(S().curr_follow_schedid);
  const char* cpu = S().pref_cpuid[0] != '\0' ? S().pref_cpuid
                    : via_agent              ? S().curr_follow_netid
                                             : S().sched_cpuid;
  set(S().curr_follow_cpuid, cpu);
}

// An entry through a network agent names its predecessor only when a
// workstation#schedule follows the agent (@19 fills the names then); a quoted
// identifier names none. The names are emptied here so that such an entry hands
// the resolver no predecessor instead of the one of an earlier entry, possibly
// of an earlier schedule.
void act_at18() {
  S().curr_follow_ext_jobid[0] = '\0';
  S().ext_dep_flag = 1;
  S().curr_follow_cpuid[0] = '\0';
  S().curr_follow_schedid[0] = '\0';
  S().curr_follow_jobid[0] = '\0';
}

void act_follow_job() {
  set(S().curr_follow_jobid, S().last_id);
  upper_case(S().curr_follow_jobid);
}

void act_follow_all_jobs() { set(S().curr_follow_jobid, "@"); }

void act_ext_quoted(const char* text) {
  S().ext_dep_quoted = 1;
  if (std::strlen(text) > 255) err_sntx(msg::vortala::kAgentIdTooLong, 64);
  set(S().curr_follow_ext_jobid, inner(text));
}

void act_ext_sched() {
  S().ext_dep_quoted = 0;
  std::string id = S().curr_follow_cpuid[0] != '\0' ? S().curr_follow_cpuid : S().curr_follow_netid;
  id += '#';
  id += S().curr_follow_schedid;
  if (S().curr_follow_jobid[0] != '\0') {
    id += '.';
    id += S().curr_follow_jobid;
  }
  set(S().curr_follow_ext_jobid, id);
}

void act_upshift_last_id() { upper_case(S().last_id); }

void act_add_at_time() {
  if (R() == nullptr) return;
  sch_entry e;
  e.kind = sch_entry_kind::kAt;
  e.at_time = S().sched_at_time;
  e.at_offset = S().sched_at_time_offset;
  set(e.at_zone, S().sched_at_time_timezone);
  add_entry(e);
}

void act_priority(int value) {
  if (S().level != 0) {
    S().job_pri = value;
    return;
  }
  S().sched_pri = value;
  if (R() == nullptr) return;
  sch_entry e;
  e.kind = sch_entry_kind::kPriority;
  e.priority = value;
  add_entry(e);
}

void act_prompt_start() {
  S().prompt_msg[0] = '\0';
  S().prompt_id[0] = '\0';
}

void act_resource() {
  upper_case(S().pref_cpuid);
  upper_case(S().last_id);
  set(S().resource_id, S().last_id);
  set(S().resource_cpuid, S().pref_cpuid[0] != '\0' ? S().pref_cpuid : S().sched_cpuid);
}

void act_open_default_cpu() { set(S().open_file_cpuid, S().sched_cpuid); }

void act_open_cpu() {
  chk_id(S().save_yytext, S().open_file_cpuid, 0, name_limit(kNameWs));
  upper_case(S().open_file_cpuid);
}

void act_open_file() {
  std::string_view path(S().save_path);
  if (path.size() > 148) err_sntx(msg::vortala::kFileNameTooLong, 148);
  std::size_t cut = path.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (last.size() > 28) err_sntx(msg::vortala::kFileNameLastPartTooLong, 28);
  set(S().open_filename, path);
}

void act_qualifier(const char* text) {
  std::string_view q = inner(text);
  if (q.size() > 119) q = q.substr(0, 119);
  set(S().open_qualifier_str, q);
}

// A time is hhmm, checked as the 16-bit value the stored texts of the whole
// installation have always been checked as, so that the nightly selection does
// not stop on a text the other programs accept (66366 passes as 0830 in its low
// 16 bits). The loader's full validation checks the whole number instead, so
// that no new text with such a time is stored.
void act_time_value(int value) {
  if (sch_validating()) {
    if (value < 0 || value / 100 > 23 || value % 100 > 59) err_sntx(msg::vortala::kTimeOutOfRange, value);
    return;
  }
  short hhmm = static_cast<short>(value);
  if (hhmm / 100 > 23 || hhmm % 100 > 59) err_sntx(msg::vortala::kTimeOutOfRange, value);
}

namespace {
// The fields of one of the schedule's times: AT, UNTIL or DEADLINE.
struct TimeFields {
  int& time;
  int& offset;
  int& offset_slevel;
  char (&timezone)[41];
  short& used;
};
}  // namespace

void act_time_fields(int which, int time, int offset) {
  sch_parse_state& s = S();
  TimeFields at{s.sched_at_time, s.sched_at_time_offset, s.at_offset_slevel,
                s.sched_at_time_timezone, s.sched_at_time_used};
  TimeFields until{s.sched_until_time, s.sched_until_time_offset, s.until_offset_slevel,
                   s.sched_until_time_timezone, s.sched_until_time_used};
  TimeFields deadline{s.sched_deadline_time, s.sched_deadline_time_offset,
                      s.deadline_offset_slevel, s.sched_deadline_time_timezone,
                      s.sched_deadline_time_used};
  TimeFields& f = which == 0 ? at : which == 1 ? until : deadline;
  f.time = time;
  f.offset = offset;
  if (offset != 0) f.offset_slevel = 1;
  set(f.timezone, s.last_timezone);
  f.used = 1;
}

void act_timezone() {
  S().last_timezone[0] = '\0';
  if (std::strlen(S().save_yytext) > 40) err_sntx(msg::vortala::kTimeZoneNameTooLong, 40);
  if (libtz_valid_timezone(S().save_yytext, 1) < 0) err_sntx(msg::vortala::kTimeZoneUnknown, S().save_yytext);
  set(S().last_timezone, S().save_yytext);
}

void act_prompt_name() {
  set(S().prompt_id, S().last_id);
  upper_case(S().prompt_id);
}

void act_prompt_text(const char* text, int append) {
  check_for_parms(text);
  std::string msg = append ? S().prompt_msg : "";
  msg += inner(text);
  if (msg.size() > 200) msg.resize(200);
  set(S().prompt_msg, msg);
}

bool act_first_job() {
  sch_parse_state& s = S();
  s.job_depends = 0;
  set(s.curr_jobid, s.last_id);
  upper_case(s.curr_jobid);
  set(s.job_cpuid, s.pref_cpuid[0] != '\0' ? s.pref_cpuid : s.sched_cpuid);
  upper_case(s.job_cpuid);
  settle_schedule();
  return R() != nullptr;
}

void act_path_start(const char* text) {
  int max = S().sym_version != 0 ? 4095 : 255;
  if (std::strlen(text) > static_cast<std::size_t>(max)) err_sntx(msg::vortala::kFileNameTooLong, max);
  set(S().save_path, text);
}

void act_path_quoted(const char* text) {
  check_for_parms(text + 1);
  int max = S().sym_version != 0 ? 4095 : 255;
  if (std::strlen(text) > static_cast<std::size_t>(max) + 2) err_sntx(msg::vortala::kFileNameTooLong, max);
  set(S().save_path, inner(text));
  if (S().save_path[0] == '\0') err_sntx(msg::vortala::kQuotedFileNameEmpty);
}

// Pieces are appended without a check of their own; ck_of checks the whole.
// The buffer bounds them.
void act_path_piece(const char* text) {
  std::string path = S().save_path;
  path += '.';
  path += text;
  set(S().save_path, path);
}

void act_mpe_file() {
  std::string part = S().last_id;
  upper_case(part.data());
  set(S().save_path, part + ".");
}

void act_mpe_group() {
  std::string path = S().save_path;
  std::string part = S().last_id;
  upper_case(part.data());
  set(S().save_path, path + part + ".");
}

void act_mpe_account() {
  S().posix_path = 0;
  std::string path = S().save_path;
  std::string part = S().last_id;
  upper_case(part.data());
  set(S().save_path, path + part);
}

void act_rc_expression(const char* text) {
  if (std::strlen(text) > 256) err_sntx(msg::vortala::kRcExpressionTooLong, 256);
  set(S().ad_rc_string, inner(text));
  if (ValidateQVDRCMap(S().ad_rc_string, S().error_string, sizeof S().error_string) == 0)
    err_sntx(msg::vortala::kRcExpressionInvalid, S().error_string);
}
