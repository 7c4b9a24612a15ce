// The selection: walks every schedule of the master database, feeds its stored
// text to the parser, and through the run-cycle rules below decides whether it
// runs on the production date. The parse actions call the rules while they read
// the schedule header; the parse ends as soon as the outcome is known.
//
// A schedule's run cycle is a list of ON clauses, optional EXCEPT clauses and an
// optional FREEDAYS calendar. The items of each clause are collected in the
// element list and evaluated together at the end of the clause, with the
// clause's free-day rule: FDPREV and FDNEXT move a run date that falls on free
// days to the neighbouring working day, FDIGNORE drops it, and with any rule a
// schedule never runs on a free day.
#include "src/vezerira/vezerira.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/libs/opts/opts.h"
#include "utils/src/libs/dates/dates.h"
#include "utils/src/libs/msg/msg.h"
#include "utils/src/libs/text/text.h"

namespace {

constexpr std::int64_t kDay = 86400;
constexpr int kInitialElements = 20;
// The free-day rules and workday offsets step over free days one at a time. A
// FREEDAYS calendar may declare every day free; after this many free days in a
// row the search gives up instead of walking on for ever.
constexpr int kMaxFreeRun = 3660;

enum ElementKind : int { kDate = 0, kDayWord = 1, kCalendar = 2, kCalendarOffset = 3 };

struct Element {
  int kind = kDate;
  std::int32_t date = 0;
  char day[10] = "";
  char calendar[9] = "";
  char offset_type[9] = "";
  int offset = 0;
  int request = 0;  // copy of last_on_req_flag; kept, never tested
};

const char* const kDayNames[7] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};

// ---- Selection state (one run) ----
vezerira_env* run_env = nullptr;
m_dbhandle* dbcom = nullptr;
char cpu_name[kVzNameMax + 1] = "";
char sched_name[kVzNameMax + 1] = "";
short sked_timeday = 0;

// ---- Character source state (one schedule) ----
int sched_index = 0;              // cursor of m_read_schedule; 0 = not started
char sched_line[M_LINE_SIZE] = "";
const char* sched_char = nullptr; // next character of sched_line to hand out
bool line_continues = false;      // sched_line was a continuation piece
bool text_ended = false;

// ---- Run-cycle evaluation state ----
std::int32_t sched_date = 0;
std::int32_t original_sched_date = 0;
int on_matched = 0;
int except_matched = 0;
int user_request = 0;
std::vector<Element> element_list;  // capacity element_list.size()
std::size_t element_number = 0;
std::size_t element_ptr = 0;

sch_parse_state& ps() { return sch_state(); }

[[noreturn]] void fatal_db(int number) {
  char text[M_MSG_SIZE] = "";
  unsigned short len = 0;
  m_access_err_msg(dbcom, text, &len);
  issuemsg(3, 2207, number, MSG_STR, text, MSG_END);
  std::exit(1);  // not reached: severity 3 ends the process
}

void resolver_result(int rc) {
  if (rc == 1) issuemsg(3, 2207, 2, MSG_END);
  if (rc == 2) issuemsg(3, 2207, 16, MSG_END);
  if (rc == 3) issuemsg(3, 2207, 17, MSG_END);
}

bool starts_with(const char* s, const char* prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

void upshift(char* s) {
  for (; *s != '\0'; ++s) {
    if (*s >= 'a' && *s <= 'z') *s = static_cast<char>(*s - 'a' + 'A');
  }
}

// Day numbers go through the local time conversion, which costs a look at the
// zone file each time; the free-day rules ask about the same few days for every
// schedule, so the answers are kept for the run (direct-mapped, so bounded).
constexpr std::size_t kDayCacheSlots = 4096;
struct DayCacheSlot {
  std::int32_t date = 0;  // 0 never holds a date
  int day = 0;
};
DayCacheSlot day_cache[kDayCacheSlots];

int day_of_week(std::int32_t date) {
  DayCacheSlot& slot =
      day_cache[static_cast<std::uint32_t>(date / 86400) % kDayCacheSlots];
  if (slot.date == date && date != 0) return slot.day;
  int d = epoch_to_daynum(date) % 7;
  if (d < 0) d += 7;
  slot.date = date;
  slot.day = d;
  return d;
}

bool is_weekday(std::int32_t date) { return day_of_week(date) <= 4; }

// Calendar membership for the free-day tests. With report_errors a database
// error ends the run (workday counting); without, it counts as "not in it".
// Calendar membership of the dates around the production date, asked again and
// again by the free-day rules of every schedule. The calendars are locked for
// the whole selection, so an answer (in it, or not) holds for the run; errors
// are never kept. The table is emptied when it grows large.
constexpr std::size_t kCalCacheMax = 1 << 16;
std::unordered_map<std::string, int> cal_cache;

int date_in_calendar(const char* name, std::int32_t date) {
  std::string key(name);
  key.push_back('\x1f');
  key.append(std::to_string(date));
  auto it = cal_cache.find(key);
  if (it != cal_cache.end()) return it->second;
  int rc = m_date_in_calendar(dbcom, name, date);
  // A calendar that an interrupted load left half-stored would answer "not
  // in it" for dates it should hold: the run stops instead.
  if (rc == M_INCOMPLETE) fatal_db(11);
  if (rc == 0 || rc == M_NOTFOUND) {
    if (cal_cache.size() >= kCalCacheMax) cal_cache.clear();
    cal_cache.emplace(std::move(key), rc);
  }
  return rc;
}

bool in_calendar(const char* name, std::int32_t date, bool report_errors) {
  int rc = date_in_calendar(name, date);
  if (rc == 0) return true;
  if (report_errors && rc != M_NOTFOUND) fatal_db(11);
  return false;
}

bool free_day(std::int32_t date, bool report_errors) {
  int d = day_of_week(date);
  const sch_parse_state& p = ps();
  if (p.last_freedays_cal[0] != '\0') {
    if (d == 5 || d == 6) {
      int o = p.last_freedays_options;
      if (o == 3 || (o == 1 && d == 5) || (o == 2 && d == 6)) return true;
    }
    return in_calendar(p.last_freedays_cal, date, report_errors);
  }
  if (d >= 5) return true;
  return in_calendar("HOLIDAYS", date, report_errors);
}

// Moves a date by one step, refusing to leave the range of date epochs.
bool step_date(std::int64_t& date, std::int64_t step) {
  std::int64_t next = date + step;
  if (next <= 0 || next > INT32_MAX) return false;
  date = next;
  return true;
}

bool cal_found_kind(const char* name, int kind) {
  if (starts_with(name, "WORKDAY")) return !free_day(sched_date, false);
  if (starts_with(name, "FREEDAY")) return free_day(sched_date, false);
  if (sched_date == original_sched_date) {
    for (const cal_name_node* n = run_env != nullptr ? run_env->first_cal : nullptr; n != nullptr;
         n = n->next) {
      if (std::strcmp(n->name, name) == 0) return true;
    }
    return false;
  }
  if (kind == kDayWord) {
    if (starts_with(name, "WEEKDAY")) return is_weekday(sched_date);
    return std::strcmp(name, kDayNames[day_of_week(sched_date)]) == 0;
  }
  if (starts_with(name, "WEEKDAY")) return is_weekday(sched_date);
  return date_in_calendar(name, sched_date) == 0;
}

void empty_list() {
  element_ptr = 0;
  element_number = 0;
}

void test_on_elements() {
  for (element_ptr = 0; element_ptr < element_number && on_matched == 0; ++element_ptr) {
    check_on_date();
  }
}

void test_except_elements() {
  for (element_ptr = 0; element_ptr < element_number && except_matched == 0; ++element_ptr) {
    if (check_except_date() != 0) except_matched = 1;
  }
}

// Steps of a clause evaluation shared by ON and EXCEPT; matched is on_matched
// or except_matched, test the element walk that may set it.
void process_elements(int& matched, void (*test)()) {
  if (element_number == 0 || matched != 0) return;
  test();
  int rule = ps().last_fd_rule;
  if (rule == 0 || (rule == 3 && matched == 0)) {
    empty_list();
    return;
  }
  if (free_day(sched_date, false)) {
    matched = 0;
    empty_list();
    return;
  }
  if (rule == 3) {
    empty_list();
    return;
  }
  if ((rule == 1 || rule == 2) && matched == 0) {
    std::int64_t step = rule == 1 ? kDay : -kDay;
    std::int64_t date = sched_date;
    for (int n = 0; matched == 0 && n < kMaxFreeRun; ++n) {
      if (!step_date(date, step)) break;
      sched_date = static_cast<std::int32_t>(date);
      if (!free_day(sched_date, false)) break;
      test();
    }
    sched_date = original_sched_date;
  }
  empty_list();
}

}  // namespace

// ---- Selection loop ----

int user_requested_schedule(vezerira_env* env, const char* cpu, const char* sched) {
  for (const user_sched_node* n = env->first_user_sched; n != nullptr; n = n->next) {
    if (std::strcmp(n->cpu, cpu) == 0 && std::strcmp(n->sched, sched) == 0) return 1;
  }
  return 0;
}

void add_to_resolver() {
  resolver_result(m_add_sched_dep(cpu_name, sched_name, 0, -1, nullptr, nullptr));
}

void parse_err_abort() {
  issuemsg(1, 2207, 23, MSG_END);
  std::fprintf(stderr, "%s\n", ps().s_err_msg);
  std::fflush(stderr);
  std::exit(2);
}

// Hands the stored text to the scanner one character at a time: lines joined
// by single newlines, no newline after the last one. A stored line of exactly
// 127 characters whose last is a backslash continues on the next stored line;
// the pieces are handed out back to back without the backslash, one stored
// line at a time, so a joined line needs no buffer of its own and is never cut.
int mygetc(FILE* /*stream*/) {
  if (text_ended) return -1;
  for (;;) {
    if (sched_char != nullptr && *sched_char != '\0') {
      return static_cast<unsigned char>(*sched_char++);
    }
    bool started = sched_index != 0;
    bool joined = line_continues;
    int rc = m_read_schedule(dbcom, cpu_name, sched_name, sched_line, &sched_index);
    if (rc == M_END) {
      text_ended = true;
      sched_char = nullptr;
      return -1;
    }
    if (rc != 0) fatal_db(13);
    std::size_t len = strnlen(sched_line, sizeof sched_line);
    line_continues = len == 127 && sched_line[126] == '\\';
    if (line_continues) sched_line[126] = '\0';
    sched_char = sched_line;
    if (joined) continue;
    if (started) return '\n';
  }
}

void do_scheduler(vezerira_env* env) {
  run_env = env;
  dbcom = env->dbcom;
  sched_date = env->sched_date;
  bounded_copy(ps().this_cpuid, sizeof ps().this_cpuid, env->this_cpu_name);

  int flags[1] = {0};
  short start = 0;
  m_get_opts(flags, OPT_START, &start, 0);
  sked_timeday = start;

  // Each lock call looks for its file's undo journal once it holds the lock:
  // a command that changes schedules or calendars holds that lock for as long
  // as its journal exists, so a journal seen then was left by one that died,
  // and the file may be half changed until a rebuild undoes it.
  int lock_rc = m_lock_schedules(dbcom);
  if (lock_rc == M_PENDING) fatal_db(33);
  if (lock_rc != 0) fatal_db(15);
  lock_rc = m_lock_calendars(dbcom);
  if (lock_rc == M_PENDING) fatal_db(33);
  if (lock_rc != 0) fatal_db(29);
  // The calendars holding the production date come from the same state of
  // the database as the schedules: read before the locks, a calendar loaded
  // meanwhile would give a file that no single state of the database gives.
  if (env->sched_date != 0) load_calendars(env);

  element_list.assign(kInitialElements, Element{});
  cal_cache.clear();
  for (DayCacheSlot& slot : day_cache) slot = DayCacheSlot{};
  empty_list();
  original_sched_date = sched_date;

  const std::size_t width = env->db_version != 0 ? 16 : 8;
  m_sched_rec rec{};
  int cursor = 0;
  int rc;
  while ((rc = m_find_schedules(dbcom, "@", "@", &cursor, &rec)) == 0) {
    sched_index = 0;
    sched_char = nullptr;
    line_continues = false;
    text_ended = false;
    pac_to_str(cpu_name, sizeof cpu_name, rec.cpu, width);
    pac_to_str(sched_name, sizeof sched_name, rec.sched, width);
    if (user_requested_schedule(env, cpu_name, sched_name) != 0) {
      on_matched = 1;
      user_request = 1;
      add_to_resolver();
    } else {
      on_matched = 0;
      user_request = 0;
    }
    // A parse that ended inside a clause must not leave its items to the next
    // schedule.
    empty_list();
    except_matched = 0;
    sched_date = original_sched_date;
    if (sch_parser(nullptr, env->db_version) != 0) break;
  }
  if (rc != M_END) fatal_db(10);

  write_prodsked(env);
  m_unlock_schedules(dbcom);
  m_unlock_calendars(dbcom);
}

// ---- Run-cycle rules ----

void add_element_to_list() {
  if (element_number >= element_list.size()) {
    std::size_t cap = element_list.empty() ? kInitialElements : element_list.size() * 2;
    element_list.resize(cap);
  }
  const sch_parse_state& p = ps();
  Element& e = element_list[element_number];
  e = Element{};
  e.request = p.last_on_req_flag;
  if (p.last_date != 0) {
    e.kind = kDate;
    e.date = p.last_date;
  } else if (p.last_day[0] != '\0') {
    e.kind = kDayWord;
    bounded_copy(e.day, sizeof e.day, p.last_day);
  } else {
    bounded_copy(e.calendar, sizeof e.calendar, p.last_calendar);
    if (p.last_cal_off_unit[0] != '\0') {
      e.kind = kCalendarOffset;
      e.offset = p.last_cal_off;
      bounded_copy(e.offset_type, sizeof e.offset_type, p.last_cal_off_unit);
    } else {
      e.kind = kCalendar;
    }
  }
  ++element_number;
  element_ptr = element_number;
}

int check_if_date_is_free_day(std::int32_t date) { return free_day(date, false) ? 1 : 0; }

int cal_found(const char* name) {
  int kind = element_ptr < element_number ? element_list[element_ptr].kind : kCalendar;
  return cal_found_kind(name, kind) ? 1 : 0;
}

int check_exist_calendar(char* name) {
  if (name == nullptr || name[0] == '\0') return 0;
  m_cal_rec rec{};
  int cursor = 0;
  const int rc = m_find_calendar(dbcom, name, &cursor, &rec);
  if (rc == 0) return 0;
  if (rc == M_INCOMPLETE) fatal_db(12);
  const sch_parse_state& p = ps();
  issuemsg(1, 2207, 30, MSG_STR, p.sched_cpuid, MSG_STR, p.curr_schedid, MSG_STR, name, MSG_END);
  name[0] = '\0';
  return 1;
}

int found_offset_cal(const char* calendar, const char* offset_type, int offset) {
  enum { kEvery, kWeek, kWork } unit;
  if (std::strncmp(offset_type, "DAY", 3) == 0) {
    unit = kEvery;
  } else if (starts_with(offset_type, "WEEKDAY")) {
    unit = kWeek;
    if (!cal_found_kind("WEEKDAYS", kCalendarOffset)) return 0;
  } else if (starts_with(offset_type, "WORKDAY")) {
    unit = kWork;
    if (!cal_found_kind("WORKDAYS", kCalendarOffset)) return 0;
  } else {
    return 0;
  }
  auto counted = [unit](std::int32_t day) {
    return unit == kEvery || (unit == kWeek && is_weekday(day)) ||
           (unit == kWork && !free_day(day, true));
  };
  const std::int64_t count = offset >= 0 ? offset : -static_cast<std::int64_t>(offset);

  // A calendar date c matches when stepping from it, one day at a time, until
  // count days of the unit have been passed reaches the date under test, s
  // (giving up after more than kMaxFreeRun uncounted days in a row). That day
  // grows with c, so the matching dates form one range, found here by walking
  // from s towards the calendar dates instead of from every calendar date
  // towards s. Forward offsets: with K1 = s (itself of the unit, checked above),
  // K2, K3 ... the days of the unit before s, c matches exactly when
  // K(count+1) <= c < K(count) and the uncounted days between c and K(count)
  // are not too many; backward offsets mirror this after s.
  std::int64_t lo = sched_date, hi = sched_date;
  if (count > 0) {
    const std::int64_t toward = offset > 0 ? -kDay : kDay;  // from s to the calendar dates
    std::int64_t day = sched_date;
    int uncounted = 0;
    for (std::int64_t passed = 1; passed < count;) {
      if (!step_date(day, toward)) return 0;
      if (counted(static_cast<std::int32_t>(day))) {
        ++passed;
        uncounted = 0;
      } else if (++uncounted > kMaxFreeRun) {
        return 0;
      }
    }
    const std::int64_t k_count = day;
    // The far end: the next day of the unit, or the longest run of uncounted
    // days a step may cross, or the end of the date range.
    std::int64_t far = k_count + toward * (kMaxFreeRun + 1);
    std::int64_t walk = k_count;
    for (int n = 0; n <= kMaxFreeRun; ++n) {
      if (!step_date(walk, toward)) {
        far = walk;
        break;
      }
      if (counted(static_cast<std::int32_t>(walk))) {
        far = walk;
        break;
      }
    }
    if (offset > 0) {
      lo = std::max<std::int64_t>(far, 1);
      hi = k_count - kDay;
    } else {
      lo = k_count + kDay;
      hi = std::min<std::int64_t>(far, INT32_MAX);
    }
    if (lo > hi) return 0;
  }

  // Calendar dates come in ascending order from a given date; only a date a
  // whole number of days from s can be reached by steps of one day. A batch
  // asks for no more dates than the range has days.
  std::int32_t from = static_cast<std::int32_t>(lo);
  std::int32_t dates[100];
  const int batch = static_cast<int>(std::min<std::int64_t>(100, (hi - lo) / kDay + 1));
  for (;;) {
    int n = batch;
    const std::int32_t asked = from;
    int rc = m_read_cal_dates(dbcom, calendar, &from, dates, &n);
    if (rc == M_END) return 0;
    if (rc != 0) fatal_db(14);
    if (n <= 0) return 0;
    for (int i = 0; i < n && i < 100; ++i) {
      if (dates[i] > hi) return 0;
      if (dates[i] >= lo && (sched_date - static_cast<std::int64_t>(dates[i])) % kDay == 0) return 1;
    }
    if (from <= asked) return 0;  // a walk that does not advance would never end
  }
}

void check_on_date() {
  if (sched_date == 0 && user_request == 0) return;
  if (element_ptr >= element_number) return;
  Element& e = element_list[element_ptr];
  switch (e.kind) {
    case kDate:
      if (ccyymmdd(e.date) == ccyymmdd(sched_date)) on_matched = 1;
      break;
    case kDayWord:
      upshift(e.day);
      if (std::strcmp(e.day, "EVERYDAY") == 0 || cal_found(e.day) != 0) on_matched = 1;
      break;
    case kCalendar:
      upshift(e.calendar);
      check_exist_calendar(e.calendar);
      if (e.calendar[0] != '\0' && cal_found(e.calendar) != 0) on_matched = 1;
      break;
    case kCalendarOffset:
      upshift(e.calendar);
      check_exist_calendar(e.calendar);
      if (e.calendar[0] != '\0') {
        upshift(e.offset_type);
        if (found_offset_cal(e.calendar, e.offset_type, e.offset) != 0) on_matched = 1;
      }
      break;
    default:
      break;
  }
}

int check_except_date() {
  if (user_request != 0) return 0;
  if (element_ptr >= element_number) return 0;
  Element& e = element_list[element_ptr];
  switch (e.kind) {
    case kDate:
      return e.date == sched_date ? 1 : 0;
    case kDayWord:
      upshift(e.day);
      return cal_found(e.day);
    case kCalendar:
    case kCalendarOffset:
      if (e.calendar[0] != '\0') {
        upshift(e.calendar);
        check_exist_calendar(e.calendar);
      }
      // A calendar that does not exist never excludes; it has been reported.
      if (e.calendar[0] == '\0') return 0;
      if (e.kind == kCalendar) return cal_found(e.calendar);
      upshift(e.offset_type);
      return found_offset_cal(e.calendar, e.offset_type, e.offset);
    default:
      return 0;
  }
}

void process_on_elements_list() { process_elements(on_matched, test_on_elements); }

int get_on_matched() { return on_matched; }

void process_except_elements_list() { process_elements(except_matched, test_except_elements); }

int get_except_matched() { return except_matched; }

void check_freedays_calendar() { check_exist_calendar(ps().last_freedays_cal); }

void add_at_time() {
  const sch_parse_state& p = ps();
  auto minutes = [](int hhmm) { return (hhmm / 100) * 60 + hhmm % 100; };
  std::int32_t within_day = (minutes(p.sched_at_time) - minutes(sked_timeday) + 1440) % 1440;
  // The key is a 16-bit value, so only its low bits survive; a day offset far
  // beyond a week wraps them like 32-bit arithmetic does, and unsigned
  // arithmetic keeps a huge offset from overflowing on the way.
  std::uint32_t key = static_cast<std::uint32_t>(within_day) +
                      static_cast<std::uint32_t>(p.sched_at_time_offset) * 2400u;
  resolver_result(m_add_sched_dep(cpu_name, sched_name,
                                  static_cast<short>(static_cast<std::uint16_t>(key)), -1,
                                  nullptr, nullptr));
}

void add_priority() {
  resolver_result(m_add_sched_dep(cpu_name, sched_name, 0, static_cast<short>(ps().sched_pri),
                                  nullptr, nullptr));
}

void add_follows() {
  sch_parse_state& p = ps();
  upshift(p.curr_follow_cpuid);
  upshift(p.curr_follow_schedid);
  resolver_result(m_add_sched_dep(cpu_name, sched_name, 0, -1, p.curr_follow_cpuid,
                                  p.curr_follow_schedid));
}
