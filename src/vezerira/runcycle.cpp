// The run-cycle rules: whether the items of a schedule's ON and EXCEPT clauses
// hold on the production date, with each clause's free-day rule. runs_on walks
// the steps of a schedule's parsed rules in the order the text gives them and
// evaluates each clause at its step; the selection, forecast and explain all
// decide through it.
//
// The words of the language that name days (EVERYDAY, the day sets, the day
// names and the offset units) are the rows of one table, kWords, with the test
// each one makes on a day. The run environment's list of what holds on the
// production date and the tests on the days around it both read that table,
// so a new word is one row.
//
// On the production date a name holds when the list has it: the database
// calendars that hold the date and the listed words whose test holds there
// (add_days_to_cal_list), read once per run. While a free-day rule or an
// offset visits other days, the words are tested on the day itself and
// calendars are read from the database; an offset reads its calendar's dates
// once per run. Words that follow the schedule's own
// free days (WORKDAYS, FREEDAYS) cannot be listed once for every schedule and
// are tested on every date.
//
// A what-if puts calendars of its own in front of the database's
// (runcycle_overlay): every question about a calendar asks them first. The
// selection sets none, and each question then costs one test of a null
// pointer more.
//
// A schedule's free days: with a FREEDAYS calendar, the weekend days its
// options leave free and the calendar's dates; without, Saturday, Sunday and
// the dates of the calendar HOLIDAYS. FDPREV and FDNEXT move a run date that
// falls on free days to the neighbouring working day, FDIGNORE drops it, and
// with any rule a schedule never runs on a free day.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/vezerira/vezerira.h"
#include "utils/src/libs/dates/dates.h"
#include "utils/src/libs/msg/msg.h"
#include "utils/src/libs/text/text.h"

// The tests of the item under evaluation on the date under test: ON sets its
// match, EXCEPT answers 1 when the item excludes the date.
void check_on_date();
int check_except_date();

namespace {

constexpr std::int64_t kDay = 86400;
constexpr int kInitialElements = 20;
// The free-day rules and workday offsets step over free days one at a time. A
// FREEDAYS calendar may declare every day free; after this many free days in a
// row the search gives up instead of walking on for ever.
constexpr int kMaxFreeRun = 3660;

// ---- The words that name days ----

// What a word tests on a day.
enum class DayTest : unsigned char {
  kAnyDay,
  kWeekday,    // Monday to Friday
  kWorkday,    // not one of the schedule's free days
  kFreeDay,    // one of the schedule's free days
  kDayOfWeek,  // the row's day of the week
};

// Where a word's own test decides whether a name holds.
enum class Reach : unsigned char {
  kUnitOnly,       // an offset unit, never read in a name (a calendar DAYTIME is a calendar)
  kOnItem,         // a whole ON item, before the list or any calendar
  kEveryDate,      // every date, before the list: the test follows the schedule's free days
  kOtherDates,     // dates other than the production date, in day words and calendar names
  kOtherDayWords,  // dates other than the production date, in day words only
};

struct RunCycleWord {
  const char* word;  // upper case, as written in a schedule
  // A name beginning with this many characters of the word names it too (a
  // calendar WEEKDAYX reads as WEEKDAYS away from the production date); 0:
  // only the whole word.
  std::size_t stem;
  DayTest test;
  int day_of_week;  // kDayOfWeek: 0 Monday .. 6 Sunday
  Reach reach;
  bool listed;      // in the production date's list when its test holds there
  bool unit;        // an offset may count days of it (the date under test must hold it)
};

constexpr RunCycleWord kWords[] = {
    {"EVERYDAY", 0, DayTest::kAnyDay, 0, Reach::kOnItem, false, false},
    {"DAYS", 3, DayTest::kAnyDay, 0, Reach::kUnitOnly, false, true},
    {"WEEKDAYS", 7, DayTest::kWeekday, 0, Reach::kOtherDates, true, true},
    {"WORKDAYS", 7, DayTest::kWorkday, 0, Reach::kEveryDate, true, true},
    {"FREEDAYS", 7, DayTest::kFreeDay, 0, Reach::kEveryDate, false, false},
    {"MO", 0, DayTest::kDayOfWeek, 0, Reach::kOtherDayWords, true, false},
    {"TU", 0, DayTest::kDayOfWeek, 1, Reach::kOtherDayWords, true, false},
    {"WE", 0, DayTest::kDayOfWeek, 2, Reach::kOtherDayWords, true, false},
    {"TH", 0, DayTest::kDayOfWeek, 3, Reach::kOtherDayWords, true, false},
    {"FR", 0, DayTest::kDayOfWeek, 4, Reach::kOtherDayWords, true, false},
    {"SA", 0, DayTest::kDayOfWeek, 5, Reach::kOtherDayWords, true, false},
    {"SU", 0, DayTest::kDayOfWeek, 6, Reach::kOtherDayWords, true, false},
};

bool names(const RunCycleWord& w, const char* name) {
  return w.stem == 0 ? std::strcmp(name, w.word) == 0 : std::strncmp(name, w.word, w.stem) == 0;
}

// The free days a day test follows: a schedule's, or the installation's
// default (no FREEDAYS calendar) for the production date's list.
struct FreeDays {
  const char* calendar;  // empty: Saturday, Sunday and HOLIDAYS
  sch_free_weekend weekend;
};
constexpr FreeDays kDefaultFreeDays = {"", kWeekendFree};

// The items of the clause under evaluation are copies: a calendar found
// missing is emptied in the copy, so that the free-day rules' tests of the
// same clause on other days neither report it again nor match it.
using Element = sch_item;

// ---- Evaluation state (one run) ----
vezerira_env* run_env = nullptr;
m_dbhandle* dbcom = nullptr;
std::int32_t sched_date = 0;           // the date under test
std::int32_t original_sched_date = 0;  // the production date
int on_matched = 0;
int except_matched = 0;
int user_request = 0;
std::vector<Element> element_list;  // capacity element_list.size()
std::size_t element_number = 0;
std::size_t element_ptr = 0;

// The schedule under evaluation: its rules, and its FREEDAYS calendar, emptied
// when the calendar turns out not to exist.
const sch_rules* rules = nullptr;
char freedays_calendar[kCalNameMax + 1] = "";
sch_fd_rule clause_rule = kFdNone;

// Who follows the evaluation (explain); null, the usual case, costs one test
// at each point.
runcycle_observer* observer = nullptr;

FreeDays schedule_free_days() {
  return {freedays_calendar, rules != nullptr ? rules->weekend : kWeekendFree};
}

// The first database failure met since the schedule (or the run) began to
// be decided. The rules stop at it: nothing is cached from it, and no message
// is issued after it, so the caller reports it where the run ended before.
runcycle_failure failure;
bool failed = false;

void fail(msg::Id id) {
  if (failed) return;
  failed = true;
  failure.id = id;
  unsigned short len = 0;
  failure.text[0] = '\0';
  m_access_err_msg(dbcom, failure.text, &len);
}

// The free-day rules ask for the day of the week of the same few days for
// every schedule; the dates layer keeps its answers per day.
int day_of_week(std::int32_t date) { return epoch_to_weekday(date); }

// The calendars of a what-if, asked before the database; null for the
// selection.
const runcycle_calendars* overlay = nullptr;

const std::vector<std::int32_t>* overlaid(const char* name) {
  if (overlay == nullptr) return nullptr;
  const auto it = overlay->dates.find(name);
  return it != overlay->dates.end() ? &it->second : nullptr;
}

// Calendar membership of the dates around the production date, asked again and
// again by the free-day rules of every schedule. The calendars are locked for
// the whole selection, so an answer (in it, or not) holds for the run; errors
// are never kept. The table is emptied when it grows large.
constexpr std::size_t kCalCacheMax = 1 << 16;
std::unordered_map<std::string, int> cal_cache;
// The calendars looked up by name in this run: true exists, false missing.
std::unordered_map<std::string, bool> known_calendars;

int date_in_calendar(const char* name, std::int32_t date) {
  std::string key(name);
  key.push_back('\x1f');
  key.append(std::to_string(date));
  auto it = cal_cache.find(key);
  if (it != cal_cache.end()) return it->second;
  int rc;
  if (const std::vector<std::int32_t>* given = overlaid(name)) {
    rc = std::find(given->begin(), given->end(), date) != given->end() ? 0 : M_NOTFOUND;
  } else {
    rc = m_date_in_calendar(dbcom, name, date);
  }
  // A calendar that an interrupted load left half-stored would answer "not
  // in it" for dates it should hold: the run stops instead.
  if (rc == M_INCOMPLETE) fail(msg::vortala::kCalendarTestFailed);
  if (rc == 0 || rc == M_NOTFOUND) {
    if (cal_cache.size() >= kCalCacheMax) cal_cache.clear();
    cal_cache.emplace(std::move(key), rc);
  }
  return rc;
}

// Every date of a calendar, ascending, read once per run for the offsets
// (the calendars are locked for the whole run): a forecast evaluates the same
// offsets on every date of its range.
std::unordered_map<std::string, std::vector<std::int32_t>> dates_cache;

const std::vector<std::int32_t>& calendar_dates(const char* name) {
  if (const std::vector<std::int32_t>* given = overlaid(name)) return *given;
  auto found = dates_cache.find(name);
  if (found != dates_cache.end()) return found->second;
  std::vector<std::int32_t> all;
  if (m_read_all_cal_dates(dbcom, name, &all) != 0) {
    // A read that failed part-way gives no dates and is not kept.
    fail(msg::vortala::kCalendarDatesUnreadable);
    static const std::vector<std::int32_t> kNone;
    return kNone;
  }
  return dates_cache.emplace(name, std::move(all)).first->second;
}

// With report_errors a database error ends the run (workday counting, the
// production date's list); without, it counts as "not in it".
bool in_calendar(const char* name, std::int32_t date, bool report_errors) {
  int rc = date_in_calendar(name, date);
  if (rc == 0) return true;
  if (report_errors && rc != M_NOTFOUND) fail(msg::vortala::kCalendarTestFailed);
  return false;
}

bool free_day_of(std::int32_t date, const FreeDays& rules, bool report_errors,
                 runcycle_free_source* source) {
  const int d = day_of_week(date);
  if (rules.calendar[0] != '\0') {
    *source = runcycle_free_source::kFreedaysWeekend;
    if (d == 5 && (rules.weekend & kSaturdayFree) != 0) return true;
    if (d == 6 && (rules.weekend & kSundayFree) != 0) return true;
    *source = runcycle_free_source::kFreedaysCalendar;
    return in_calendar(rules.calendar, date, report_errors);
  }
  *source = runcycle_free_source::kWeekend;
  if (d >= 5) return true;
  *source = runcycle_free_source::kHolidays;
  return in_calendar("HOLIDAYS", date, report_errors);
}

bool free_day(std::int32_t date, const FreeDays& rules, bool report_errors) {
  runcycle_free_source source;
  const bool free = free_day_of(date, rules, report_errors, &source);
  if (observer != nullptr) {
    observer->free_day(date, free, source, rules.calendar, static_cast<int>(rules.weekend));
  }
  return free;
}

bool day_test(const RunCycleWord& w, std::int32_t date, const FreeDays& rules,
              bool report_errors) {
  switch (w.test) {
    case DayTest::kAnyDay: return true;
    case DayTest::kWeekday: return day_of_week(date) <= 4;
    case DayTest::kWorkday: return !free_day(date, rules, report_errors);
    case DayTest::kFreeDay: return free_day(date, rules, report_errors);
    case DayTest::kDayOfWeek: return day_of_week(date) == w.day_of_week;
  }
  return false;
}

// Moves a date by one step, refusing to leave the range of date epochs.
bool step_date(std::int64_t& date, std::int64_t step) {
  std::int64_t next = date + step;
  if (next <= 0 || next > INT32_MAX) return false;
  date = next;
  return true;
}

bool listed_for_production_date(const char* name) {
  for (const cal_name_node* n = run_env != nullptr ? run_env->first_cal : nullptr; n != nullptr;
       n = n->next) {
    if (std::strcmp(n->name, name) == 0) return true;
  }
  return false;
}

// A word of kWords that the production date's list may hold (not a calendar).
bool is_day_set(const char* name) {
  for (const RunCycleWord& w : kWords) {
    if (w.listed && std::strcmp(name, w.word) == 0) return true;
  }
  return false;
}

// Whether a day word (day_word) or a calendar name holds on the date under test.
bool holds(const char* name, bool day_word) {
  const FreeDays rules = schedule_free_days();
  for (const RunCycleWord& w : kWords) {
    if (w.reach == Reach::kEveryDate && names(w, name)) return day_test(w, sched_date, rules, false);
  }
  if (sched_date == original_sched_date) {
    const bool listed = listed_for_production_date(name);
    if (observer != nullptr && !day_word && !is_day_set(name)) {
      observer->calendar(name, sched_date, listed);
    }
    return listed;
  }
  for (const RunCycleWord& w : kWords) {
    const bool reaches = w.reach == Reach::kOtherDates ||
                         (w.reach == Reach::kOtherDayWords && day_word);
    if (reaches && names(w, name)) return day_test(w, sched_date, rules, false);
  }
  if (day_word) return false;
  const bool in = date_in_calendar(name, sched_date) == 0;
  if (observer != nullptr) observer->calendar(name, sched_date, in);
  return in;
}

bool on_item_word(const char* name) {
  for (const RunCycleWord& w : kWords) {
    if (w.reach == Reach::kOnItem && names(w, name)) {
      return day_test(w, sched_date, schedule_free_days(), false);
    }
  }
  return false;
}

void empty_list() {
  element_ptr = 0;
  element_number = 0;
}

void observe_item(bool except, bool held) {
  const Element& e = element_list[element_ptr];
  const runcycle_item item{e.kind, e.date, e.day, e.calendar, e.offset_unit, e.offset, e.request};
  observer->item(except, item, sched_date, held);
}

void test_on_elements() {
  for (element_ptr = 0; element_ptr < element_number && on_matched == 0; ++element_ptr) {
    check_on_date();
    if (observer != nullptr) observe_item(false, on_matched != 0);
  }
}

void test_except_elements() {
  for (element_ptr = 0; element_ptr < element_number && except_matched == 0; ++element_ptr) {
    if (check_except_date() != 0) except_matched = 1;
    if (observer != nullptr) observe_item(true, except_matched != 0);
  }
}

// Steps of a clause evaluation shared by ON and EXCEPT; matched is on_matched
// or except_matched, test the element walk that may set it.
void process_elements(int& matched, void (*test)(), bool except) {
  if (element_number == 0 || matched != 0) return;
  const sch_fd_rule rule = clause_rule;
  if (observer != nullptr) observer->clause(except, rule);
  test();
  if (rule == kFdNone || (rule == kFdIgnore && matched == 0)) {
    empty_list();
    if (observer != nullptr) observer->clause_result(except, matched != 0);
    return;
  }
  if (free_day(sched_date, schedule_free_days(), false)) {
    matched = 0;
    empty_list();
    if (observer != nullptr) observer->clause_result(except, false);
    return;
  }
  if (rule == kFdIgnore) {
    empty_list();
    if (observer != nullptr) observer->clause_result(except, matched != 0);
    return;
  }
  if ((rule == kFdPrev || rule == kFdNext) && matched == 0) {
    // FDPREV looks forward for a run date that moves back to today, FDNEXT
    // backward for one that moves on to today.
    const std::int64_t step = rule == kFdPrev ? kDay : -kDay;
    std::int64_t date = sched_date;
    for (int n = 0; matched == 0 && n < kMaxFreeRun; ++n) {
      if (!step_date(date, step)) break;
      sched_date = static_cast<std::int32_t>(date);
      if (!free_day(sched_date, schedule_free_days(), false)) break;
      if (observer != nullptr) observer->moved(sched_date);
      test();
    }
    sched_date = original_sched_date;
  }
  empty_list();
  if (observer != nullptr) observer->clause_result(except, matched != 0);
}

}  // namespace

// ---- Run and schedule starts, the production date's list ----

void runcycle_start_run(vezerira_env* env) {
  element_list.assign(kInitialElements, Element{});
  cal_cache.clear();
  known_calendars.clear();
  dates_cache.clear();
  runcycle_next_date(env);
}

void runcycle_overlay(const runcycle_calendars* calendars) {
  overlay = calendars;
  // Answers kept from the database may name a calendar the overlay replaces.
  cal_cache.clear();
  known_calendars.clear();
  dates_cache.clear();
}

run_status runcycle_overlay_list(vezerira_env* env) {
  if (overlay == nullptr) return {};
  for (const auto& [name, dates] : overlay->dates) {
    // The list holds a name once for each reason it holds: a day word and a
    // calendar of the same name are two entries, so only the stored
    // calendar's is taken out.
    const bool stored = m_date_in_calendar(env->dbcom, name.c_str(), env->sched_date) == 0;
    const bool given = std::find(dates.begin(), dates.end(), env->sched_date) != dates.end();
    if (given && !stored && !add_to_cal_list(env, name.c_str())) {
      return run_status::fails(msg::failure(MSG_STDERR, msg::vortala::kOutOfMemory));
    }
    if (!stored || given) continue;
    for (cal_name_node** at = &env->first_cal; *at != nullptr; at = &(*at)->next) {
      if (name == (*at)->name) {
        cal_name_node* gone = *at;
        *at = gone->next;
        delete gone;
        break;
      }
    }
  }
  return {};
}

void runcycle_next_date(vezerira_env* env) {
  failed = false;
  run_env = env;
  dbcom = env->dbcom;
  sched_date = env->sched_date;
  original_sched_date = sched_date;
  empty_list();
}

void runcycle_observe(runcycle_observer* watcher) { observer = watcher; }

const runcycle_failure* runcycle_failed() { return failed ? &failure : nullptr; }

namespace {

void runcycle_start_schedule(int requested) {
  failed = false;
  on_matched = requested;
  user_request = requested;
  // A parse that ended inside a clause must not leave its items to the next
  // schedule.
  empty_list();
  except_matched = 0;
  sched_date = original_sched_date;
}

}  // namespace

bool add_to_cal_list(vezerira_env* env, const char* name) {
  auto* node = new (std::nothrow) cal_name_node{};
  if (node == nullptr) return false;
  bounded_copy(node->name, kCalNameMax + 1, name);
  node->next = env->first_cal;
  env->first_cal = node;
  return true;
}

void add_days_to_cal_list(vezerira_env* env) {
  for (const RunCycleWord& w : kWords) {
    if (w.listed && day_test(w, env->sched_date, kDefaultFreeDays, true) &&
        !add_to_cal_list(env, w.word) && !failed) {
      failed = true;
      failure.id = msg::vortala::kOutOfMemory;
      failure.text[0] = '\0';
      return;
    }
    if (failed) return;
  }
}

bool runcycle_uses_free_days(const sch_rules& r) {
  for (const auto* clauses : {&r.on, &r.except}) {
    for (const sch_clause& c : *clauses) {
      if (c.fd_rule != kFdNone) return true;
      for (const sch_item& it : c.items) {
        for (const RunCycleWord& w : kWords) {
          if (w.test != DayTest::kWorkday && w.test != DayTest::kFreeDay) continue;
          if (names(w, it.day) || (w.unit && names(w, it.offset_unit))) return true;
        }
      }
    }
  }
  return false;
}

// ---- Run-cycle rules ----

int cal_found(const char* name) {
  const sch_item_kind kind =
      element_ptr < element_number ? element_list[element_ptr].kind : sch_item_kind::kCalendar;
  return holds(name, kind == sch_item_kind::kDayWord) ? 1 : 0;
}

int check_exist_calendar(char* name) {
  if (name == nullptr || name[0] == '\0') return 0;
  // The calendars are locked for the run, so whether one exists holds for it.
  auto known = known_calendars.find(name);
  int rc = 0;
  if (overlaid(name) != nullptr) {
    rc = 0;
  } else if (known != known_calendars.end()) {
    rc = known->second ? 0 : M_NOTFOUND;
  } else {
    m_cal_rec rec{};
    int cursor = 0;
    rc = m_find_calendar(dbcom, name, &cursor, &rec);
    if (rc == M_INCOMPLETE) {
      fail(msg::vortala::kCalendarsUnreadable);
    } else {
      known_calendars.emplace(name, rc == 0);
    }
  }
  if (rc == 0) return 0;
  if (failed) return 1;
  if (observer == nullptr || !observer->missing_calendar(name)) {
    msg::issue(MSG_STDERR, msg::vortala::kCalendarMissing, rules != nullptr ? rules->cpu : "",
               rules != nullptr ? rules->name : "", name);
  }
  name[0] = '\0';
  return 1;
}

namespace {

// found_offset_cal's search; *start receives the calendar date a match starts from.
int offset_reached(const char* calendar, const char* offset_type, int offset,
                   std::int32_t* start) {
  const RunCycleWord* unit = nullptr;
  for (const RunCycleWord& w : kWords) {
    if (w.unit && names(w, offset_type)) {
      unit = &w;
      break;
    }
  }
  if (unit == nullptr) return 0;
  // The date under test must itself be a day of the unit.
  if (unit->reach != Reach::kUnitOnly && !holds(unit->word, false)) return 0;
  const FreeDays rules = schedule_free_days();
  auto counted = [unit, &rules](std::int32_t day) { return day_test(*unit, day, rules, true); };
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

  // Only a calendar date a whole number of days from s can be reached by
  // steps of one day.
  const std::vector<std::int32_t>& dates = calendar_dates(calendar);
  for (auto it = std::lower_bound(dates.begin(), dates.end(), lo);
       it != dates.end() && *it <= hi; ++it) {
    if ((sched_date - static_cast<std::int64_t>(*it)) % kDay == 0) {
      *start = *it;
      return 1;
    }
  }
  return 0;
}

}  // namespace

int found_offset_cal(const char* calendar, const char* offset_type, int offset) {
  std::int32_t start = 0;
  const int reached = offset_reached(calendar, offset_type, offset, &start);
  if (observer != nullptr) observer->offset(calendar, offset_type, offset, reached != 0, start);
  return reached;
}

void check_on_date() {
  if (sched_date == 0 && user_request == 0) return;
  if (element_ptr >= element_number) return;
  Element& e = element_list[element_ptr];
  switch (e.kind) {
    case sch_item_kind::kDate:
      if (ccyymmdd(e.date) == ccyymmdd(sched_date)) on_matched = 1;
      break;
    case sch_item_kind::kDayWord:
      upshift(e.day);
      if (on_item_word(e.day) || cal_found(e.day) != 0) on_matched = 1;
      break;
    case sch_item_kind::kCalendar:
      upshift(e.calendar);
      check_exist_calendar(e.calendar);
      if (e.calendar[0] != '\0' && cal_found(e.calendar) != 0) on_matched = 1;
      break;
    case sch_item_kind::kCalendarOffset:
      upshift(e.calendar);
      check_exist_calendar(e.calendar);
      if (e.calendar[0] != '\0') {
        upshift(e.offset_unit);
        if (found_offset_cal(e.calendar, e.offset_unit, e.offset) != 0) on_matched = 1;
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
    case sch_item_kind::kDate:
      return e.date == sched_date ? 1 : 0;
    case sch_item_kind::kDayWord:
      upshift(e.day);
      return cal_found(e.day);
    case sch_item_kind::kCalendar:
    case sch_item_kind::kCalendarOffset:
      if (e.calendar[0] != '\0') {
        upshift(e.calendar);
        check_exist_calendar(e.calendar);
      }
      // A calendar that does not exist never excludes; it has been reported.
      if (e.calendar[0] == '\0') return 0;
      if (e.kind == sch_item_kind::kCalendar) return cal_found(e.calendar);
      upshift(e.offset_unit);
      return found_offset_cal(e.calendar, e.offset_unit, e.offset);
    default:
      return 0;
  }
}

namespace {

// The clause's items go to the list while no earlier clause has decided, as
// the selection's parse handed them over, and the clause is evaluated.
void evaluate_clause(const std::vector<sch_clause>& list, int index, bool except) {
  if (index < 0) return;
  const sch_clause& c = list[static_cast<std::size_t>(index)];
  int& matched = except ? except_matched : on_matched;
  if (matched == 0) {
    if (element_list.size() < c.items.size()) element_list.resize(c.items.size());
    std::copy(c.items.begin(), c.items.end(), element_list.begin());
    element_number = c.items.size();
    element_ptr = element_number;
  }
  clause_rule = c.fd_rule;
  if (except) {
    process_elements(except_matched, test_except_elements, true);
  } else {
    process_elements(on_matched, test_on_elements, false);
  }
}

}  // namespace

runcycle_verdict runs_on(const sch_rules& r, int requested, runcycle_feed* feed) {
  runcycle_start_schedule(requested);
  rules = &r;
  bounded_copy(freedays_calendar, sizeof freedays_calendar, r.freedays);
  if (requested != 0 && feed != nullptr) {
    feed->schedule();
    if (feed->stopped()) {
      rules = nullptr;
      return runcycle_verdict::kStopped;
    }
  }
  runcycle_verdict verdict = r.reaches_error() ? runcycle_verdict::kError
                                               : runcycle_verdict::kNoStatement;
  for (const sch_step& st : r.steps) {
    bool done = false;
    switch (st.kind) {
      case sch_step_kind::kFreedaysCheck:
        check_exist_calendar(freedays_calendar);
        break;
      case sch_step_kind::kOnClause:
        evaluate_clause(r.on, st.index, false);
        break;
      case sch_step_kind::kOnEnd:
        evaluate_clause(r.on, st.index, false);
        if (on_matched == 0) {
          verdict = runcycle_verdict::kNotOn;
          done = true;
        }
        break;
      case sch_step_kind::kExceptClause:
      case sch_step_kind::kExceptEnd:
        evaluate_clause(r.except, st.index, true);
        if (except_matched != 0) {
          verdict = runcycle_verdict::kExcluded;
          done = true;
        } else if (st.kind == sch_step_kind::kExceptEnd && feed != nullptr) {
          feed->schedule();
        }
        break;
      case sch_step_kind::kEntry:
        if (feed != nullptr) feed->entry(r.entries[static_cast<std::size_t>(st.index)]);
        break;
      case sch_step_kind::kResolve:
        if (feed != nullptr) feed->schedule();
        verdict = runcycle_verdict::kSelected;
        done = true;
        break;
    }
    if (failed) {
      verdict = runcycle_verdict::kFailed;
      break;
    }
    if (feed != nullptr && feed->stopped()) {
      verdict = runcycle_verdict::kStopped;
      break;
    }
    if (done) break;
  }
  rules = nullptr;
  return verdict;
}
