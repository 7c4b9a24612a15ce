// The run-cycle rules and the stored text's character source, driven through
// do_scheduler over a small in-memory database. The parser is replaced by a
// script that builds a schedule's rules as the grammar's actions build them,
// so each case states a run cycle and the production date and checks the
// selection.
#include <gtest/gtest.h>

// The case tables leave trailing members of their aggregates at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/libs/opts/opts.h"
#include "src/vezerira/vezerira.h"
#include "utils/src/libs/msg/msg.h"
#include "utils/src/libs/text/text.h"

namespace {

std::int32_t D(int y, int m, int d) {
  // Days from 1970-01-01 of a proleptic Gregorian date (civil calendar).
  y -= m <= 2;
  int era = (y >= 0 ? y : y - 399) / 400;
  int yoe = y - era * 400;
  int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return (era * 146097 + doe - 719468) * 86400;
}

struct FakeSched {
  std::string cpu, sched;
  std::vector<std::string> lines;
};

std::map<std::string, std::set<std::int32_t>> g_cals;
std::vector<FakeSched> g_scheds;
std::vector<std::pair<int, int>> g_msgs;  // set, number
std::function<void(const FakeSched&)> g_script;
std::vector<std::string> g_selected;
std::string g_text;  // what the character source handed out for the current schedule
sch_rules* g_rules = nullptr;         // the rules being built by the script
sch_text_source* g_source = nullptr;  // the stored text of the schedule being parsed
const FakeSched* g_current = nullptr;
short g_start = 0;

struct Fatal : std::runtime_error {
  Fatal() : std::runtime_error("fatal message") {}
};

}  // namespace

// ---- Doubles of the layers the selection runs on ----

void msg::detail::issue(int, msg::Id id, const msg::detail::Arg*, int) {
  g_msgs.emplace_back(id.set, id.number);
}
void msg::detail::fatal(int, msg::Id id, const msg::detail::Arg*, int) {
  g_msgs.emplace_back(id.set, id.number);
  throw Fatal();
}
msg::Failure msg::detail::make_failure(int, msg::Id id, const msg::detail::Arg*, int) {
  g_msgs.emplace_back(id.set, id.number);
  msg::Failure f;
  f.made_ = true;
  return f;
}
void msg::issue(const msg::Failure&) {}
int m_date_in_calendar(m_dbhandle*, const char* name, std::int32_t date) {
  auto it = g_cals.find(name);
  if (it == g_cals.end()) return M_NOTFOUND;
  return it->second.count(date) != 0 ? 0 : M_NOTFOUND;
}
// The calendars that the run environment lists for the production date, then
// the day sets; the selection asks for them once it holds its locks.
run_status load_calendars(vezerira_env* env) {
  for (const auto& [name, dates] : g_cals) {
    if (dates.count(env->sched_date) != 0) add_to_cal_list(env, name.c_str());
  }
  add_days_to_cal_list(env);
  return {};
}
int m_find_calendar(m_dbhandle*, const char* pattern, int* cursor, m_cal_rec* rec) {
  *cursor = 1;
  auto it = g_cals.find(pattern);
  if (it == g_cals.end()) return M_END;
  str_to_pac(rec->name, sizeof rec->name, it->first);
  return 0;
}
int m_read_all_cal_dates(m_dbhandle*, const char* name, std::vector<std::int32_t>* dates) {
  auto it = g_cals.find(name);
  if (it == g_cals.end()) return M_NOTFOUND;
  dates->insert(dates->end(), it->second.begin(), it->second.end());
  return 0;
}
int m_access_err_msg(m_dbhandle*, char* buffer, unsigned short* length) {
  buffer[0] = '\0';
  *length = 0;
  return 0;
}
int m_find_schedules(m_dbhandle*, const char*, const char*, int* cursor, m_sched_rec* rec) {
  static std::size_t next = 0;
  if (*cursor == 0) next = 0;
  *cursor = 1;
  if (next >= g_scheds.size()) return M_END;
  const FakeSched& s = g_scheds[next++];
  str_to_pac(rec->cpu, sizeof rec->cpu, s.cpu);
  str_to_pac(rec->sched, sizeof rec->sched, s.sched);
  g_current = &s;
  return 0;
}
int m_read_schedule(m_dbhandle*, const char*, const char*, char* line, int* cursor) {
  std::size_t i = static_cast<std::size_t>(*cursor);
  if (g_current == nullptr || i >= g_current->lines.size()) return M_END;
  bounded_copy(line, M_LINE_SIZE, g_current->lines[i]);
  *cursor = static_cast<int>(i + 1);
  return 0;
}
// The passes in file and key order are the real database's (the golden
// comparison covers them); here the walk through the index decides alone.
int m_scan_schedules(m_dbhandle*, const m_sched_scanfn&) { return M_NOTFOUND; }
int m_index_schedules(m_dbhandle*, const m_sched_keyfn&) { return M_NOTFOUND; }
char* get_db_filename(int, char* full_name, char* short_name) {
  bounded_copy(full_name, M_PATH_SIZE, "mastsked");
  bounded_copy(short_name, M_SHORTNAME_SIZE, "mastsked");
  return full_name;
}
void kept_texts_add(const char*, const char*, std::string_view, bool) {}
int m_lock_schedules(m_dbhandle*) { return 0; }
int m_unlock_schedules(m_dbhandle*) { return 0; }
int m_lock_calendars(m_dbhandle*) { return 0; }
int m_unlock_calendars(m_dbhandle*) { return 0; }
int m_get_opts(int* flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int code = va_arg(ap, int);
  if (code == OPT_START) *va_arg(ap, short*) = g_start;
  va_end(ap);
  flags[0] = 1;
  return 0;
}
// Never reached: the pass in file order is not taken here.
sch_stop sch_parse_rules_text(const char*, std::size_t, short, const char*, sch_rules* out,
                              sch_error_text) {
  *out = sch_rules{};
  ADD_FAILURE() << "the selection parsed a text in memory";
  return sch_stop::kParserFailed;
}
sch_stop sch_parse_rules(sch_text_source& source, short, const char* this_cpu, sch_rules* out) {
  *out = sch_rules{};
  bounded_copy(out->cpu, sizeof out->cpu, this_cpu);
  out->stop = sch_stop::kTextEnded;
  g_rules = out;
  g_source = &source;
  if (g_script) g_script(*g_current);
  g_rules = nullptr;
  g_source = nullptr;
  return out->stop;
}
run_status write_prodsked(vezerira_env*) {
  char cpu[17], sched[17];
  short level;
  while (m_get_sched_dep(cpu, sched, &level, nullptr) == 0) {
    g_selected.push_back(std::string(cpu) + "#" + sched);
  }
  return {};
}

namespace {

// ---- The parser's side, as a script ----

struct Item {
  enum { kDate, kDay, kCal, kCalOff, kRequest } what;
  std::int32_t date = 0;
  const char* word = "";
  int offset = 0;
  const char* unit = "";
};
Item Date(std::int32_t d) { return {Item::kDate, d}; }
Item Day(const char* w) { return {Item::kDay, 0, w}; }
Item Cal(const char* c) { return {Item::kCal, 0, c}; }
Item CalOff(const char* c, int off, const char* unit) { return {Item::kCalOff, 0, c, off, unit}; }
Item Request() { return {Item::kRequest}; }

struct Group {
  std::vector<Item> items;
  sch_fd_rule fd_rule = kFdNone;
};

struct RunCycle {
  std::vector<Group> on;
  std::vector<Group> except;
  const char* freedays = "";
  sch_free_weekend freedays_options = kWeekendFree;
};

sch_item to_item(const Item& it) {
  sch_item e;
  switch (it.what) {
    case Item::kDate:
      e.kind = sch_item_kind::kDate;
      e.date = it.date;
      break;
    case Item::kDay:
      e.kind = sch_item_kind::kDayWord;
      bounded_copy(e.day, sizeof e.day, it.word);
      break;
    case Item::kCal:
      e.kind = sch_item_kind::kCalendar;
      bounded_copy(e.calendar, sizeof e.calendar, it.word);
      break;
    case Item::kCalOff:
      e.kind = sch_item_kind::kCalendarOffset;
      bounded_copy(e.calendar, sizeof e.calendar, it.word);
      e.offset = it.offset;
      bounded_copy(e.offset_unit, sizeof e.offset_unit, it.unit);
      break;
    case Item::kRequest:
      e.kind = sch_item_kind::kCalendar;
      e.request = 1;
      break;
  }
  return e;
}

void step(sch_step_kind kind, int index) { g_rules->steps.push_back(sch_step{kind, index}); }

// Builds the rules as the grammar's actions do for SCHEDULE ... ON ... EXCEPT
// ... followed by the first job: a clause is evaluated when the next one
// begins, with the rule in force then (a REQUEST beginning the next ON clause
// clears it), the last one at the end of its section.
void run_script(const RunCycle& rc) {
  sch_rules& r = *g_rules;
  if (rc.freedays[0] != '\0') {
    bounded_copy(r.freedays, sizeof r.freedays, rc.freedays);
    r.weekend = rc.freedays_options;
    step(sch_step_kind::kFreedaysCheck, 0);
  }
  for (std::size_t g = 0; g < rc.on.size(); ++g) {
    sch_clause c;
    for (const Item& it : rc.on[g].items) c.items.push_back(to_item(it));
    const bool last = g + 1 == rc.on.size();
    c.fd_rule = !last && !rc.on[g + 1].items.empty() && rc.on[g + 1].items[0].what == Item::kRequest
                    ? kFdNone
                    : rc.on[g].fd_rule;
    r.on.push_back(c);
    step(last ? sch_step_kind::kOnEnd : sch_step_kind::kOnClause, static_cast<int>(g));
  }
  for (std::size_t g = 0; g < rc.except.size(); ++g) {
    sch_clause c;
    for (const Item& it : rc.except[g].items) c.items.push_back(to_item(it));
    c.fd_rule = rc.except[g].fd_rule;
    r.except.push_back(c);
    const bool last = g + 1 == rc.except.size();
    step(last ? sch_step_kind::kExceptEnd : sch_step_kind::kExceptClause, static_cast<int>(g));
  }
  step(sch_step_kind::kResolve, 0);
  r.stop = sch_stop::kResolved;
}

void add_entry(const sch_entry& e) {
  g_rules->entries.push_back(e);
  step(sch_step_kind::kEntry, static_cast<int>(g_rules->entries.size()) - 1);
}

class Selection : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    g_cals.clear();
    g_scheds.clear();
    g_msgs.clear();
    g_selected.clear();
    g_script = nullptr;
    g_start = 0;
    m_cleanup_sched_dep();
  }
  void TearDown() override {
    g_script = nullptr;
    m_cleanup_sched_dep();
  }

  run_status status_;  // how the last run ended

  // Runs the selection for one date with the calendars and day sets the run
  // environment would list, the script deciding for every schedule.
  void select(std::int32_t date, const std::vector<std::string>& user = {}) {
    env_ = vezerira_env{};
    env_.sched_date = date;
    env_.db_version = 1;
    bounded_copy(env_.this_cpu_name, sizeof env_.this_cpu_name, "CPU1");
    for (const std::string& u : user) {
      auto* n = new user_sched_node{};
      bounded_copy(n->cpu, sizeof n->cpu, "CPU1");
      bounded_copy(n->sched, sizeof n->sched, u);
      n->next = env_.first_user_sched;
      env_.first_user_sched = n;
    }
    status_ = do_scheduler(&env_);
    while (env_.first_user_sched != nullptr) {
      user_sched_node* n = env_.first_user_sched->next;
      delete env_.first_user_sched;
      env_.first_user_sched = n;
    }
    while (env_.first_cal != nullptr) {
      cal_name_node* n = env_.first_cal->next;
      delete env_.first_cal;
      env_.first_cal = n;
    }
  }

  bool selects(const RunCycle& rc, std::int32_t date) {
    g_scheds = {{"CPU1", "S", {}}};
    g_script = [&rc](const FakeSched&) { run_script(rc); };
    g_selected.clear();
    select(date);
    return !g_selected.empty();
  }

  vezerira_env env_{};
};

// Dates of March 2026: Friday 6th, weekend 7th-8th, Monday 9th.
const std::int32_t kThu5 = D(2026, 3, 5), kFri6 = D(2026, 3, 6), kSat7 = D(2026, 3, 7),
                   kSun8 = D(2026, 3, 8), kMon9 = D(2026, 3, 9), kTue10 = D(2026, 3, 10),
                   kWed11 = D(2026, 3, 11);

struct CycleCase {
  const char* what;
  RunCycle rc;
  std::int32_t date;
  bool want;
};

TEST_F(Selection, RunCycleRules) {
  const CycleCase cases[] = {
      {"EVERYDAY on a Saturday", {{{{Day("EVERYDAY")}}}}, kSat7, true},
      {"EVERYDAY with a free-day rule never runs on a free day",
       {{{{Day("EVERYDAY")}, kFdIgnore}}}, kSat7, false},
      {"a day name", {{{{Day("mo")}}}}, kMon9, true},
      {"another day name", {{{{Day("TU")}}}}, kMon9, false},
      {"WEEKDAYS on a holiday Monday", {{{{Day("WEEKDAYS")}}}}, kMon9, true},
      {"WORKDAYS on a holiday Monday", {{{{Day("WORKDAYS")}}}}, kMon9, false},
      {"WORKDAYS on a working Tuesday", {{{{Day("WORKDAYS")}}}}, kTue10, true},
      {"FREEDAYS on a holiday Monday", {{{{Day("FREEDAYS")}}}}, kMon9, true},
      {"an explicit date", {{{{Date(kTue10)}}}}, kTue10, true},
      {"a calendar holding the date", {{{{Cal("PAYDAY")}}}}, kWed11, true},
      {"a calendar not holding it", {{{{Cal("PAYDAY")}}}}, kTue10, false},
      {"REQUEST never matches by date", {{{{Request()}}}}, kTue10, false},
      {"the second ON group matches", {{{{Day("MO")}}, {{Day("TU")}}}}, kTue10, true},
      // FDPREV: a run date on the weekend moves back to the Friday before.
      {"date on Saturday, FDPREV, on Friday", {{{{Date(kSat7)}, kFdPrev}}}, kFri6, true},
      {"date on Saturday, FDNEXT, on Friday", {{{{Date(kSat7)}, kFdNext}}}, kFri6, false},
      // The Monday after is a holiday, so FDNEXT carries Saturday to Tuesday.
      {"date on Saturday, FDNEXT, on Tuesday", {{{{Date(kSat7)}, kFdNext}}}, kTue10, true},
      {"date on Saturday, FDIGNORE, on Friday", {{{{Date(kSat7)}, kFdIgnore}}}, kFri6, false},
      {"FDPREV never selects on the free day itself", {{{{Date(kSat7)}, kFdPrev}}}, kSat7, false},
      {"calendar +1 WORKDAYS from Friday skips weekend and holiday",
       {{{{CalOff("ENDWEEK", 1, "WORKDAYS")}}}}, kTue10, true},
      {"calendar +1 WORKDAYS is not the Monday holiday",
       {{{{CalOff("ENDWEEK", 1, "WORKDAYS")}}}}, kMon9, false},
      {"calendar -1 WORKDAYS from Tuesday is Friday",
       {{{{CalOff("TUESDAYS", -1, "WORKDAY")}}}}, kFri6, true},
      {"calendar +2 DAYS counts the weekend", {{{{CalOff("ENDWEEK", 2, "DAYS")}}}}, kSun8, true},
      {"calendar +0 DAYS is the date itself", {{{{CalOff("ENDWEEK", 0, "DAY")}}}}, kFri6, true},
      {"calendar +1 WEEKDAYS never on a Saturday",
       {{{{CalOff("ENDWEEK", 1, "WEEKDAYS")}}}}, kSat7, false},
      {"calendar +1 WEEKDAYS from Friday is the Monday",
       {{{{CalOff("ENDWEEK", 1, "WEEKDAYS")}}}}, kMon9, true},
      {"EXCEPT a day excludes", {{{{Day("TU")}}}, {{{Day("TU")}}}}, kTue10, false},
      {"EXCEPT another day keeps", {{{{Day("TU")}}}, {{{Day("WE")}}}}, kTue10, true},
      {"EXCEPT a Saturday with FDNEXT excludes the next working day",
       {{{{Day("WORKDAYS")}}}, {{{Date(kSat7)}, kFdNext}}}, kTue10, false},
      {"EXCEPT with a rule never excludes a free day",
       {{{{Day("EVERYDAY")}}}, {{{Day("SA")}, kFdPrev}}}, kSat7, true},
      {"EXCEPT a missing calendar with an offset never excludes",
       {{{{Day("TU")}}}, {{{CalOff("NOSUCH", 1, "DAYS")}}}}, kTue10, true},
      // With a FREEDAYS calendar HOLIDAYS no longer counts, nor (option 1) Sunday.
      {"FREEDAYS calendar: the HOLIDAYS Monday is a workday",
       {{{{Day("WORKDAYS")}}}, {}, "OFFDAYS"}, kMon9, true},
      {"FREEDAYS calendar: its own date is free",
       {{{{Day("WORKDAYS")}}}, {}, "OFFDAYS"}, kWed11, false},
      {"FREEDAYS -SU: Sunday works",
       {{{{Day("WORKDAYS")}}}, {}, "OFFDAYS", kSaturdayFree}, kSun8, true},
      {"FREEDAYS -SU: Saturday is free",
       {{{{Day("WORKDAYS")}}}, {}, "OFFDAYS", kSaturdayFree}, kSat7, false},
      {"FREEDAYS -SA -SU: both weekend days work",
       {{{{Day("WORKDAYS")}}}, {}, "OFFDAYS", kWeekendWorks}, kSat7, true},
      {"a missing FREEDAYS calendar falls back to HOLIDAYS",
       {{{{Day("WORKDAYS")}}}, {}, "NOSUCH", kWeekendWorks}, kMon9, false},
      // A calendar whose name begins like a day set: WORKDAYX reads as
      // WORKDAYS on every date; WEEKDAYX is a calendar on the production date
      // and reads as WEEKDAYS on the days a free-day rule visits.
      {"WORKDAYX on a working day it does not hold", {{{{Cal("WORKDAYX")}}}}, kTue10, true},
      {"WORKDAYX on the holiday it holds", {{{{Cal("WORKDAYX")}}}}, kMon9, false},
      {"WEEKDAYX on a weekday it does not hold", {{{{Cal("WEEKDAYX")}}}}, kTue10, false},
      {"WEEKDAYX on its own date", {{{{Cal("WEEKDAYX")}}}}, kWed11, true},
      {"WEEKDAYX with FDPREV reaches the holiday Monday as a weekday",
       {{{{Cal("WEEKDAYX")}, kFdPrev}}}, kFri6, true},
  };
  for (const CycleCase& c : cases) {
    SCOPED_TRACE(c.what);
    g_cals = {{"HOLIDAYS", {kMon9}},
              {"PAYDAY", {kWed11}},
              {"ENDWEEK", {kFri6}},
              {"TUESDAYS", {kTue10}},
              {"OFFDAYS", {kWed11}},
              {"WORKDAYX", {kMon9}},
              {"WEEKDAYX", {kWed11}}};
    EXPECT_EQ(selects(c.rc, c.date), c.want);
  }
}

// The day sets and the day name that the production date's list holds, beside
// the database calendars: only membership is ever tested, the order is the
// one the lists have always had.
TEST_F(Selection, ProductionDateListsItsDaySets) {
  struct ListCase {
    const char* what;
    std::int32_t date;
    std::vector<std::string> want;  // from the head of the list
  };
  const ListCase cases[] = {
      {"a working Tuesday", kTue10, {"TU", "WORKDAYS", "WEEKDAYS"}},
      {"a Monday in HOLIDAYS is no workday", kMon9, {"MO", "WEEKDAYS"}},
      {"Saturday", kSat7, {"SA"}},
      {"Sunday", kSun8, {"SU"}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.what);
    g_cals = {{"HOLIDAYS", {kMon9}}};
    vezerira_env env{};
    env.sched_date = c.date;
    runcycle_start_run(&env);
    add_days_to_cal_list(&env);
    std::vector<std::string> got;
    while (env.first_cal != nullptr) {
      cal_name_node* n = env.first_cal;
      got.push_back(n->name);
      env.first_cal = n->next;
      delete n;
    }
    EXPECT_EQ(got, c.want);
  }
}

// Offsets against the rule as the operators read it: from every date of the
// calendar, step one day at a time until the offset's number of days of its
// unit have been passed; the day reached must be the production date, itself of
// that unit. Random holidays and calendar dates, every unit, offsets in both
// directions, with and without a FREEDAYS calendar.
TEST_F(Selection, OffsetsMatchStepsFromEveryCalendarDate) {
  std::mt19937 rng(7);
  auto dow = [](std::int32_t d) { return static_cast<int>(((d / 86400) % 7 + 7 + 3) % 7); };
  const std::int32_t first = D(2026, 2, 1), last = D(2026, 4, 30);
  for (int round = 0; round < 4; ++round) {
    std::set<std::int32_t> holidays, cal, own_free;
    for (int i = 0; i < 10; ++i) holidays.insert(D(2026, 1, 1) + 86400 * static_cast<int>(rng() % 150));
    for (int i = 0; i < 12; ++i) cal.insert(D(2026, 1, 1) + 86400 * static_cast<int>(rng() % 150));
    for (int i = 0; i < 10; ++i) own_free.insert(D(2026, 1, 1) + 86400 * static_cast<int>(rng() % 150));
    const bool with_own = round % 2 == 1;
    const auto options = static_cast<sch_free_weekend>(rng() % 4);
    auto free_day = [&](std::int32_t d) {
      int w = dow(d);
      if (with_own) {
        if ((w == 5 && (options == 3 || options == 1)) || (w == 6 && (options == 3 || options == 2)))
          return true;
        return own_free.count(d) != 0;
      }
      return w >= 5 || holidays.count(d) != 0;
    };
    for (const char* unit : {"DAYS", "WEEKDAYS", "WORKDAYS"}) {
      auto counted = [&](std::int32_t d) {
        if (unit[0] == 'D') return true;
        if (unit[1] == 'E') return dow(d) <= 4;
        return !free_day(d);
      };
      for (int offset = -4; offset <= 4; ++offset) {
        for (std::int32_t s = first; s <= last; s += 86400) {
          bool want = false;
          if (counted(s) || unit[0] == 'D') {
            for (std::int32_t c : cal) {
              std::int32_t day = c;
              for (int passed = 0; passed < std::abs(offset);) {
                day += offset > 0 ? 86400 : -86400;
                if (counted(day)) ++passed;
              }
              want = want || day == s;
            }
          }
          g_cals = {{"HOLIDAYS", holidays}, {"CAL", cal}, {"OWNFREE", own_free}};
          RunCycle rc{{{{CalOff("CAL", offset, unit)}}}, {}, with_own ? "OWNFREE" : "", options};
          ASSERT_EQ(selects(rc, s), want)
              << "round " << round << " " << unit << " " << offset << " day " << (s - first) / 86400;
        }
      }
    }
  }
}

TEST_F(Selection, MissingCalendarIsReportedAndNeverMatches) {
  RunCycle rc{{{{Cal("NOSUCH"), Day("WE")}}}};
  EXPECT_FALSE(selects(rc, kTue10));
  EXPECT_EQ(g_msgs, (std::vector<std::pair<int, int>>{{2207, 30}}));
  g_msgs.clear();
  EXPECT_TRUE(selects(rc, kWed11));
}

TEST_F(Selection, RequestedScheduleIsSelectedOnceAndNeverExcluded) {
  RunCycle rc{{{{Day("MO")}}}, {{{Day("TU")}}}};
  g_scheds = {{"CPU1", "ASKED", {}}, {"CPU1", "OTHER", {}}};
  g_script = [&rc](const FakeSched&) { run_script(rc); };
  select(kTue10, {"ASKED"});
  EXPECT_EQ(g_selected, (std::vector<std::string>{"CPU1#ASKED"}));

  // Requested and matched by its run cycle: still one entry.
  g_selected.clear();
  RunCycle tue{{{{Day("TU")}}}};
  g_script = [&tue](const FakeSched&) { run_script(tue); };
  select(kTue10, {"ASKED"});
  EXPECT_EQ(g_selected, (std::vector<std::string>{"CPU1#ASKED", "CPU1#OTHER"}));
}

TEST_F(Selection, NoDateSelectsOnlyRequested) {
  RunCycle rc{{{{Day("EVERYDAY")}}}};
  g_scheds = {{"CPU1", "A", {}}, {"CPU1", "B", {}}};
  g_script = [&rc](const FakeSched&) { run_script(rc); };
  select(0, {"B"});
  EXPECT_EQ(g_selected, (std::vector<std::string>{"CPU1#B"}));
}

TEST_F(Selection, TimeKeysFollowTheStartOfDay) {
  struct TimeCase {
    short start;
    int at, offset;
    short want;
  };
  const TimeCase cases[] = {{600, 500, 0, 1380}, {600, 700, 0, 60}, {600, 700, 1, 2460},
                            {0, 0, 0, 0}};
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.at);
    g_start = c.start;
    // Neighbours one below and one above the wanted key, named so that a tie
    // with either would put B on the wrong side of it.
    g_scheds = {{"CPU1", "B", {}}};
    g_script = [&c](const FakeSched&) {
      sch_entry at;
      at.kind = sch_entry_kind::kAt;
      at.at_time = c.at;
      at.at_offset = c.offset;
      add_entry(at);
      m_add_sched_dep("CPU1", "Z", static_cast<short>(c.want - 1), -1, nullptr, nullptr);
      m_add_sched_dep("CPU1", "A", static_cast<short>(c.want + 1), -1, nullptr, nullptr);
    };
    g_selected.clear();
    select(kTue10);
    EXPECT_EQ(g_selected, (std::vector<std::string>{"CPU1#Z", "CPU1#B", "CPU1#A"}));
  }
}

TEST_F(Selection, FollowsAndPriorityReachTheResolver) {
  g_scheds = {{"CPU1", "FIRST", {}}, {"CPU1", "SECOND", {}}, {"CPU1", "HIGH", {}}};
  g_script = [](const FakeSched& s) {
    if (s.sched == "FIRST") {
      sch_entry f;
      f.kind = sch_entry_kind::kFollows;
      bounded_copy(f.follow_cpu, sizeof f.follow_cpu, "CPU1");
      bounded_copy(f.follow_sched, sizeof f.follow_sched, "SECOND");
      add_entry(f);
    }
    if (s.sched == "HIGH") {
      sch_entry p;
      p.kind = sch_entry_kind::kPriority;
      p.priority = 101;
      add_entry(p);
    }
    step(sch_step_kind::kResolve, 0);
  };
  select(kTue10);
  EXPECT_EQ(g_selected,
            (std::vector<std::string>{"CPU1#HIGH", "CPU1#SECOND", "CPU1#FIRST"}));
}

// ---- The character source ----

std::string drain_text(const FakeSched&) {
  std::string out;
  int c;
  while ((c = g_source->next()) != -1) out.push_back(static_cast<char>(c));
  EXPECT_EQ(g_source->next(), -1);  // stays at the end
  return out;
}

TEST_F(Selection, CharacterSourceJoinsLines) {
  const std::string piece = std::string(126, 'a') + "\\";  // 127 characters
  const std::string no_join_127 = std::string(126, 'b') + "x";
  const std::string no_join_126 = std::string(125, 'c') + "\\";
  struct TextCase {
    const char* what;
    std::vector<std::string> lines;
    std::string want;
  };
  const TextCase cases[] = {
      {"lines joined by single newlines, none after the last", {"SCHEDULE S", "ON MO", "END"},
       "SCHEDULE S\nON MO\nEND"},
      {"an empty line gives two newlines", {"A", "", "B"}, "A\n\nB"},
      {"an empty first line starts with a newline", {"", "A"}, "\nA"},
      {"a continuation is merged without backslash or newline", {"X", piece, "END"},
       "X\n" + std::string(126, 'a') + "END"},
      {"a chain of continuations is one line", {piece, piece, "Z"},
       std::string(252, 'a') + "Z"},
      {"127 characters ending otherwise are not joined", {no_join_127, "Y"}, no_join_127 + "\nY"},
      {"126 characters ending in a backslash are not joined", {no_join_126, "Y"},
       no_join_126 + "\nY"},
      {"no lines at all", {}, ""},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.what);
    g_scheds = {{"CPU1", "S", c.lines}};
    g_text.clear();
    g_script = [](const FakeSched& s) { g_text = drain_text(s); };
    select(kTue10);
    EXPECT_EQ(g_text, c.want);
  }
}

}  // namespace
