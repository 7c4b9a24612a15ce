// End-to-end runs of the real program on small installations that the real
// admin tool lays out in a temporary directory. The installation gets a message
// catalog whose texts are the message numbers, so the standard output shows
// which messages were issued and with what arguments.
#include <gtest/gtest.h>

#include <unistd.h>

#include <signal.h>
#include <sys/file.h>
#include <utime.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "src/vezerira/e2e_util.h"

namespace fs = std::filesystem;

namespace {

using vz_e2e::Result;
using vz_e2e::run;
using vz_e2e::slurp;
using vz_e2e::spit;

// The message references "[set/number] args" in the order they were printed.
std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> found;
  std::regex re(R"(\[(\d+/\d+)\]([^\[\n]*))");
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
    std::string args = (*it)[2].str();
    while (!args.empty() && args.back() == ' ') args.pop_back();
    found.push_back((*it)[1].str() + args);
  }
  return found;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  for (const std::string& x : v) {
    if (x == s) return true;
  }
  return false;
}

// How many arguments the program passes with each message: those of set 2207
// vary, the others have one.
int args_of(int big, int n) {
  if (big != 2207) return 1;
  switch (n) {
    case 8: case 10: case 11: case 12: case 13: case 14: case 15: case 20: case 21:
    case 22: case 24: case 26: case 27: case 28: case 29: case 32: case 33: case 34:
      return 1;
    case 18: case 19: case 31: case 35:
      return 2;
    case 30:
      return 3;
    default:
      return 0;
  }
}

// Only the messages of one set.
std::vector<std::string> of_set(const std::vector<std::string>& all, const std::string& set) {
  std::vector<std::string> out;
  for (const std::string& m : all) {
    if (m.rfind(set + "/", 0) == 0) out.push_back(m);
  }
  return out;
}

// An installation made by init (CPU1, year/month/day dates) whose catalog
// shows each message's reference and arguments.
class Install : public vz_e2e::Tree {
 protected:
  void SetUp() override {
    Tree::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Result r = run({admin_, "init", "--home", home_.string(), "--cpu", "CPU1", "--dateformat", "0"},
                   dir_);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(fs::exists(prog_)) << "init did not copy the program";
    install_numbered_catalog();
  }

  void install_numbered_catalog() {
    spit(dir_ / "numbered.msg", vz_e2e::numbered_catalog(args_of));
    Result r = run({admin_, "--home", home_.string(), "compile-catalog",
                    (dir_ / "numbered.msg").string(),
                    (home_ / "catalog" / "C" / "vortala.cat").string()},
                   dir_);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  void load_schedules(const std::string& text) {
    spit(dir_ / "scheds.txt", text);
    Result r = run({admin_, "--home", home_.string(), "load-schedules",
                    (dir_ / "scheds.txt").string()}, dir_);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  void load_calendars(const std::string& text) {
    spit(dir_ / "cals.txt", text);
    Result r = run({admin_, "--home", home_.string(), "load-calendars",
                    (dir_ / "cals.txt").string()}, dir_);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  std::string prodsked() { return slurp(dir_ / "prodsked"); }

  // The schedule names in the production schedule file, in file order, as
  // workstation#name.
  std::vector<std::string> written() {
    std::vector<std::string> names;
    std::istringstream in(prodsked());
    std::string line;
    std::regex re(R"(^SCHEDULE\s+(\S+))", std::regex::icase);
    std::smatch m;
    while (std::getline(in, line)) {
      if (std::regex_search(line, m, re)) {
        std::string n = m[1].str();
        if (n.find('#') == std::string::npos) n = "CPU1#" + n;
        names.push_back(n);
      }
    }
    return names;
  }
};

// ---- Run cycles ----

// March 2026: Friday 6th, weekend 7th-8th, Monday 9th a holiday, Tuesday 10th.
const char* kCalendars =
    "HOLIDAYS \"public holidays\" 20260309 20261225\n"
    "PAYDAY \"pay days\" 20260311\n"
    "ENDWEEK 20260306\n"
    "TUESDAYS 20260310\n"
    "OFFDAYS 20260311\n";

const char* kRunCycleSchedules =
    "SCHEDULE EVERY ON EVERYDAY\n:\nJ1\nEND\n"
    "SCHEDULE EVERYFD ON EVERYDAY FDIGNORE\n:\nJ1\nEND\n"
    "SCHEDULE MONDAY ON MO\n:\nJ1\nEND\n"
    "SCHEDULE WEEKDAY ON WEEKDAYS\n:\nJ1\nEND\n"
    "SCHEDULE WORKDAY ON WORKDAYS\n:\nJ1\nEND\n"
    "SCHEDULE FREEDAY ON FREEDAYS\n:\nJ1\nEND\n"
    "SCHEDULE ONDATE ON 2026/03/10\n:\nJ1\nEND\n"
    "SCHEDULE PAY ON PAYDAY\n:\nJ1\nEND\n"
    "SCHEDULE SATPREV ON 2026/03/07 FDPREV\n:\nJ1\nEND\n"
    "SCHEDULE SATNEXT ON 2026/03/07 FDNEXT\n:\nJ1\nEND\n"
    "SCHEDULE SATIGN ON 2026/03/07 FDIGNORE\n:\nJ1\nEND\n"
    "SCHEDULE WORKPLUS ON ENDWEEK +1 WORKDAYS\n:\nJ1\nEND\n"
    "SCHEDULE WORKMINUS ON TUESDAYS -1 WORKDAYS\n:\nJ1\nEND\n"
    "SCHEDULE DAYPLUS ON ENDWEEK +2 DAYS\n:\nJ1\nEND\n"
    "SCHEDULE WEEKPLUS ON ENDWEEK +1 WEEKDAYS\n:\nJ1\nEND\n"
    "SCHEDULE EXCEPTTU ON WEEKDAYS EXCEPT TU\n:\nJ1\nEND\n"
    "SCHEDULE EXCNEXT ON WORKDAYS EXCEPT 2026/03/07 FDNEXT\n:\nJ1\nEND\n"
    "SCHEDULE OWNFREE FREEDAYS OFFDAYS -SU ON WORKDAYS\n:\nJ1\nEND\n"
    "SCHEDULE ASKED ON REQUEST\n:\nJ1\nEND\n"
    "SCHEDULE DAYMINUS ON TUESDAYS -2 DAYS\n:\nJ1\nEND\n"
    "SCHEDULE WEEKMINUS ON TUESDAYS -1 WEEKDAYS\n:\nJ1\nEND\n"
    "SCHEDULE OWNSA FREEDAYS OFFDAYS -SA ON WORKDAYS\n:\nJ1\nEND\n"
    "SCHEDULE OWNBOTH FREEDAYS OFFDAYS -SA -SU ON WORKDAYS\n:\nJ1\nEND\n"
    "SCHEDULE OWNNONE FREEDAYS OFFDAYS ON WORKDAYS\n:\nJ1\nEND\n"
    "SCHEDULE EXCEND ON WEEKDAYS EXCEPT ENDWEEK\n:\nJ1\nEND\n";

struct DateCase {
  const char* date;
  std::vector<std::string> want;
};

TEST_F(Install, RunCyclesSelectByDate) {
  load_calendars(kCalendars);
  load_schedules(kRunCycleSchedules);
  const DateCase cases[] = {
      {"2026/03/06",  // Friday, a working day
       {"EVERY", "EVERYFD", "EXCEPTTU", "EXCNEXT", "OWNFREE", "SATPREV", "WEEKDAY", "WORKDAY",
        "WORKMINUS", "OWNSA", "OWNBOTH", "OWNNONE"}},
      {"2026/03/07",  // Saturday; -SA makes it a working day
       {"EVERY", "FREEDAY", "OWNSA", "OWNBOTH"}},
      {"2026/03/08",  // Sunday; -SU makes it a working day
       {"DAYPLUS", "EVERY", "FREEDAY", "OWNFREE", "DAYMINUS", "OWNBOTH"}},
      {"2026/03/09",  // Monday, a holiday, but not for a FREEDAYS calendar
       {"EVERY", "EXCEPTTU", "FREEDAY", "MONDAY", "OWNFREE", "WEEKDAY", "WEEKPLUS", "WEEKMINUS",
        "OWNSA", "OWNBOTH", "OWNNONE", "EXCEND"}},
      {"2026/03/10",  // Tuesday after the holiday
       {"EVERY", "EVERYFD", "ONDATE", "OWNFREE", "SATNEXT", "WEEKDAY", "WORKDAY", "WORKPLUS",
        "OWNSA", "OWNBOTH", "OWNNONE", "EXCEND"}},
  };
  for (const DateCase& c : cases) {
    SCOPED_TRACE(c.date);
    Result r = vz({"-date", c.date});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> want;
    for (const std::string& w : c.want) want.push_back("CPU1#" + w);
    std::vector<std::string> got = written();
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << prodsked();
  }
}

TEST_F(Install, RequestedSchedulesWithAndWithoutDate) {
  load_calendars(kCalendars);
  load_schedules(kRunCycleSchedules);
  spit(dir_ / "list", "# a comment\n* another\nasked\ncpu1#monday\nNOSUCH\n\nEVERY\n");
  Result r = vz({"-date", "0", "-scheds", (dir_ / "list").string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(written(), (std::vector<std::string>{"CPU1#ASKED", "CPU1#MONDAY"}));
  EXPECT_EQ(prodsked().rfind("*\n", 0), 0u) << "no date line without a production date";
  EXPECT_TRUE(contains(messages(r.err), "2207/3"));

  // With a date: the run cycles select as usual, the requested ones are added,
  // and EXCEPT never removes a requested schedule.
  spit(dir_ / "list", "EXCEPTTU\nASKED\n");
  r = vz({"-date", "2026/03/10", "-scheds", (dir_ / "list").string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> got = written();
  EXPECT_TRUE(std::find(got.begin(), got.end(), "CPU1#EXCEPTTU") != got.end());
  EXPECT_TRUE(std::find(got.begin(), got.end(), "CPU1#ASKED") != got.end());
  EXPECT_TRUE(std::find(got.begin(), got.end(), "CPU1#WORKDAY") != got.end());
}

// Offsets of each unit in both directions, across the weekend of 7-8 March and
// the holiday of Monday 9 March, and EXCEPT clauses with offsets and free-day
// rules: the days of 2-13 March on which each schedule is selected.
TEST_F(Install, OffsetsAndExceptionsAcrossWeekendsAndHolidays) {
  load_calendars(kCalendars);
  struct OffsetCase {
    const char* name;
    const char* cycle;
    std::vector<int> days;  // of March 2026
  };
  const OffsetCase cases[] = {
      {"DAYS3", "ON ENDWEEK +3 DAYS", {9}},
      {"DAYSM3", "ON ENDWEEK -3 DAYS", {3}},
      {"DAYSM1", "ON TUESDAYS -1 DAYS", {9}},
      {"WEEK2", "ON ENDWEEK +2 WEEKDAYS", {10}},
      {"WEEKM2", "ON ENDWEEK -2 WEEKDAYS", {4}},
      {"WEEKHOL", "ON HOLIDAYS +1 WEEKDAYS", {10}},
      {"WEEKTUM2", "ON TUESDAYS -2 WEEKDAYS", {6}},
      {"WORK1", "ON ENDWEEK +1 WORKDAYS", {10}},
      {"WORK2", "ON ENDWEEK +2 WORKDAYS", {11}},
      {"WORKM1", "ON TUESDAYS -1 WORKDAYS", {6}},
      {"WORKHOLM1", "ON HOLIDAYS -1 WORKDAYS", {6}},
      {"WORK0", "ON TUESDAYS +0 WORKDAYS", {10}},
      // An offset in a unit the date under test is not of never matches.
      {"WORKHOL0", "ON HOLIDAYS +0 WORKDAYS", {}},
      {"EXCOFF", "ON WEEKDAYS EXCEPT ENDWEEK +1 WORKDAYS", {2, 3, 4, 5, 6, 9, 11, 12, 13}},
      // The excluded Sunday moves back to the Friday before.
      {"EXCPREV", "ON WORKDAYS EXCEPT 2026/03/08 FDPREV", {2, 3, 4, 5, 10, 11, 12, 13}},
      // The excluded holiday moves on to the Tuesday; the holiday itself is a
      // free day, which a clause with a free-day rule never excludes.
      {"EXCNEXTHOL", "ON WEEKDAYS EXCEPT 2026/03/09 FDNEXT", {2, 3, 4, 5, 6, 9, 11, 12, 13}},
      {"EXCIGN", "ON EVERYDAY EXCEPT WEEKDAYS FDIGNORE", {7, 8, 9}},
  };
  std::string text;
  for (const OffsetCase& c : cases) {
    text += std::string("SCHEDULE ") + c.name + " " + c.cycle + "\n:\nJ1\nEND\n";
  }
  load_schedules(text);
  std::map<std::string, std::vector<int>> got;
  for (int day = 2; day <= 13; ++day) {
    Result r = vz({"-date", "2026/03/" + std::string(day < 10 ? "0" : "") + std::to_string(day)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const std::string& n : written()) got[n].push_back(day);
  }
  for (const OffsetCase& c : cases) {
    EXPECT_EQ(got[std::string("CPU1#") + c.name], c.days) << c.name << " " << c.cycle;
  }
}

// ---- The resolver's order and the file layout ----

TEST_F(Install, OrderAndLayoutOfTheProductionFile) {
  load_schedules(
      "SCHEDULE CPU2#LONE ON EVERYDAY\n:\nJ1\nEND\n"
      "SCHEDULE THIRD ON EVERYDAY FOLLOWS SECOND\n:\nJ1\nEND\n"
      "SCHEDULE SECOND ON EVERYDAY FOLLOWS FIRST AT 0500\n:\nJ1\nEND\n"
      "SCHEDULE FIRST ON EVERYDAY AT 2300\n:\nJ1\nEND\n"
      "SCHEDULE EARLY ON EVERYDAY AT 0700\n:\nJ1\nEND\n"
      "SCHEDULE HIGH ON EVERYDAY AT 0700 PRIORITY 20\n:\nJ1\nEND\n"
      "SCHEDULE CYCA ON EVERYDAY FOLLOWS CYCB\n:\nJ1\nEND\n"
      "SCHEDULE CYCB ON EVERYDAY FOLLOWS CYCA\n:\nJ1\nEND\n"
      "SCHEDULE GHOST ON EVERYDAY FOLLOWS CPU1#NOTTODAY\n:\nJ1\nEND\n"
      "SCHEDULE NOTTODAY ON 2030/01/01\n:\nJ1\nEND\n");
  Result r = vz({"-date", "2026/03/10"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Start of day 0600: AT 0700 is key 60, AT 2300 is 1020, AT 0500 is 1380.
  // Cycles first (level 0); then level 1 by key, priority, name; then deeper.
  EXPECT_EQ(written(), (std::vector<std::string>{"CPU1#CYCA", "CPU1#CYCB", "CPU1#GHOST",
                                                 "CPU1#HIGH", "CPU1#EARLY", "CPU1#FIRST",
                                                 "CPU1#SECOND", "CPU1#THIRD", "CPU2#LONE"}));
  std::string file = prodsked();
  EXPECT_EQ(file.rfind("[2207/20] 26/03/10\n*\n[2207/22] CPU1\n*\nSCHEDULE CYCA", 0), 0u) << file;
  EXPECT_NE(file.find("\n*\n[2207/22] CPU2\n*\nSCHEDULE CPU2#LONE"), std::string::npos) << file;
  EXPECT_EQ(file.substr(file.size() - 4), "END\n");

  std::vector<std::string> m = of_set(messages(r.out), "2207");
  ASSERT_GE(m.size(), 4u);
  EXPECT_EQ(m[0], "2207/22 CPU1");
  EXPECT_EQ(m[1], "2207/21 CYCA");
  EXPECT_TRUE(contains(m, "2207/19 8 CPU1"));
  EXPECT_TRUE(contains(m, "2207/18 1 CPU2"));
  EXPECT_EQ(m.back(), "2207/28 9");
}

// The writer takes the texts the first pass kept; when they cannot be kept
// (no usable temporary directory) it reads them from the database. Both give
// the same file and output, for texts of every shape: joined long lines, a
// replaced schedule, one decided again in key order (a missing calendar) and
// one with no lines after its statement.
TEST_F(Install, KeptTextsAndTextsReadAgainGiveTheSameFile) {
  std::string long_line = "FOLLOWS X0001";
  for (int i = 2; i <= 30; ++i) long_line += ", X00" + std::string(i < 10 ? "0" : "") + std::to_string(i);
  load_schedules("SCHEDULE LONG ON EVERYDAY\n" + long_line + "\n:\nJ1\nEND\n"
                 "SCHEDULE MISSING ON NOCAL\n:\nJ1\nEND\n"
                 "SCHEDULE REPLACED ON EVERYDAY\n:\nJ1\nEND\n"
                 "SCHEDULE SHORT ON EVERYDAY\n:\nEND\n");
  load_schedules("SCHEDULE REPLACED ON EVERYDAY AT 0700\n:\nJ2\nEND\n");
  Result kept = vz({"-date", "2026/03/10"});
  ASSERT_EQ(kept.status, 0) << kept.out << kept.err;
  const std::string kept_file = prodsked();
  EXPECT_NE(kept_file.find("\n" + long_line + "\n"), std::string::npos) << kept_file;
  EXPECT_NE(kept_file.find("AT 0700\n:\nJ2\nEND\n"), std::string::npos) << kept_file;
  EXPECT_TRUE(vz_e2e::has_message(kept.err, "2207/30")) << kept.err;

  Result read_again = vz({"-date", "2026/03/10"}, "", {"TMPDIR=/nonexistent/dir"});
  ASSERT_EQ(read_again.status, 0) << read_again.out << read_again.err;
  EXPECT_EQ(prodsked(), kept_file);
  EXPECT_EQ(read_again.out, kept.out);
  EXPECT_EQ(read_again.err, kept.err);
}

TEST_F(Install, TimeKeysCountFromTheStartOfTheDay) {
  spit(home_ / "kovrin" / "globalopts", "master = CPU1\nstart = 2200\n");
  load_schedules(
      "SCHEDULE NEXTDAY ON EVERYDAY AT 0700 + 1 DAY\n:\nJ1\nEND\n"
      "SCHEDULE LATE ON EVERYDAY AT 2100\n:\nJ1\nEND\n"
      "SCHEDULE MORNING ON EVERYDAY AT 0700\n:\nJ1\nEND\n"
      "SCHEDULE EVENING ON EVERYDAY AT 2300\n:\nJ1\nEND\n"
      "SCHEDULE NOTIME ON EVERYDAY\n:\nJ1\nEND\n");
  Result r = vz({"-date", "2026/03/10"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Start 2200: no AT is key 0, 2300 is 60, 0700 is 540, 2100 is 1380, and
  // 0700 a day later 540 + 2400.
  EXPECT_EQ(written(), (std::vector<std::string>{"CPU1#NOTIME", "CPU1#EVENING", "CPU1#MORNING",
                                                 "CPU1#LATE", "CPU1#NEXTDAY"}));
}

// The key is 16 bits wide: a day offset of two weeks wraps it below every
// other key, and an offset of a million days neither stops the run nor
// depends on overflowing arithmetic (only the key's low bits count).
TEST_F(Install, DayOffsetsBeyondTheKeyWidthWrap) {
  load_schedules(
      "SCHEDULE PLAIN ON EVERYDAY AT 0700\n:\nJ1\nEND\n"
      "SCHEDULE HUGE ON EVERYDAY AT 0700 + 1000000 DAYS\n:\nJ1\nEND\n"
      "SCHEDULE WRAP ON EVERYDAY AT 0700 + 14 DAYS\n:\nJ1\nEND\n");
  Result r = vz({"-date", "2026/03/10"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Keys: PLAIN 60; WRAP 60 + 14 * 2400 = 33660, as 16 bits -31876; HUGE
  // 60 + 2400000000, whose low 16 bits are 6204.
  EXPECT_EQ(written(), (std::vector<std::string>{"CPU1#WRAP", "CPU1#PLAIN", "CPU1#HUGE"}));
}

TEST_F(Install, LongLinesAreJoinedInTheFile) {
  // A line longer than a stored record is kept as 127-character pieces; the
  // file gets it back as one line.
  // The parser reads it joined too: forty predecessors on one line of 279
  // characters, the last of them selected today.
  std::string follows = "FOLLOWS X0001";
  for (int i = 2; i <= 39; ++i) follows += ", X00" + std::string(i < 10 ? "0" : "") + std::to_string(i);
  follows += ", AFIRST";
  ASSERT_GT(follows.size(), 254u);
  load_schedules("SCHEDULE LONG ON EVERYDAY\n" + follows + "\n:\nJ1\nEND\n"
                 "SCHEDULE ZFIRST ON EVERYDAY\n:\nJ1\nEND\n"
                 "SCHEDULE AFIRST ON EVERYDAY\n:\nJ1\nEND\n");
  Result r = vz({"-date", "2026/03/10"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(prodsked().find("\n" + follows + "\n:\n"), std::string::npos) << prodsked();
  // LONG follows AFIRST, so it comes after both level-1 schedules.
  EXPECT_EQ(written(), (std::vector<std::string>{"CPU1#AFIRST", "CPU1#ZFIRST", "CPU1#LONG"}));
}

TEST_F(Install, NothingSelectedWritesTheDateLineOnly) {
  load_schedules("SCHEDULE LATER ON 2030/01/01\n:\nJ1\nEND\n");
  Result r = vz({"-date", "2026/03/10"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(prodsked(), "[2207/20] 26/03/10\n");
  EXPECT_EQ(of_set(messages(r.out), "2207").back(), "2207/26 0");
}

// ---- Command line and prompts ----

TEST_F(Install, CommandLine) {
  load_schedules("SCHEDULE EVERY ON EVERYDAY\n:\nJ1\nEND\n");
  struct CmdCase {
    std::vector<std::string> args;
    int status;
    const char* message;  // expected on standard error, or ""
    bool selects;
  };
  const CmdCase cases[] = {
      {{"-date", "2026/03/10", "-autodate"}, 1, "2207/4", false},
      {{"-autodate", "-date", "2026/03/10"}, 1, "2207/4", false},
      {{"-debug"}, 1, "2207/4", false},
      {{"-parm", "3"}, 1, "2207/4", false},
      {{"date"}, 1, "2207/4", false},
      {{"-date"}, 1, "2207/4", false},
      {{"-date", "-x"}, 1, "2207/4", false},
      {{"-date", "2026/02/30"}, 1, "2207/4", false},
      {{"-prodsked", "-x", "-date", "2026/03/10"}, 1, "2207/4", false},
      {{"-scheds", "-x"}, 1, "2207/4", false},
      {{"-date", "0"}, 0, "", false},
      {{"-autodate"}, 0, "", true},
      {{"-date", "2026/03/10"}, 0, "", true},
      {{"-date", "26.03.10"}, 0, "", true},
      {{"-date", "20260310", "-date", "2026/03/11"}, 0, "", true},
  };
  for (const CmdCase& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    fs::remove(dir_ / "prodsked");
    Result r = vz(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.message[0] != '\0') {
      EXPECT_TRUE(contains(messages(r.err), c.message)) << r.err;
      EXPECT_FALSE(fs::exists(dir_ / "prodsked"));
    }
    EXPECT_EQ(!written().empty(), c.selects) << prodsked();
  }
}

// -autoday, the timer's date: the production day in progress, which begins at
// start of globalopts, so a run made up at boot before start builds the day
// before. Each zone puts the local clock somewhere in the day (runs within
// two hours of midnight are left to the unit test of the dates); start is set
// an hour after that clock, then an hour before it, and the date line of the
// file must name the day before, then today.
TEST_F(Install, AutodayBuildsTheProductionDayInProgress) {
  load_schedules("SCHEDULE EVERY ON EVERYDAY\n:\nJ1\nEND\n");
  const char* const kZones[] = {"UTC0", "JST-9", "HST10", "EST5EDT,M3.2.0,M11.1.0",
                                "IST-5:30"};
  int zones_run = 0;
  for (const char* zone : kZones) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    tzset();
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    if (local.tm_hour < 2 || local.tm_hour > 21) continue;
    ++zones_run;
    auto day_line = [&](int days_back) {
      struct tm d = local;
      d.tm_mday -= days_back;
      d.tm_hour = 12;
      d.tm_isdst = -1;
      mktime(&d);
      char text[32];
      std::strftime(text, sizeof text, "[2207/20] %y/%m/%d\n", &d);
      return std::string(text);
    };
    for (int days_back : {1, 0}) {
      const int hour = (local.tm_hour + (days_back == 1 ? 1 : -1));
      char opts[64];
      std::snprintf(opts, sizeof opts, "master = CPU1\nstart = %02d%02d\n", hour, local.tm_min);
      spit(home_ / "kovrin" / "globalopts", opts);
      fs::remove(dir_ / "prodsked");
      const Result r = vz({"-autoday"}, "", {std::string("TZ=") + zone});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      const std::string file = prodsked();
      EXPECT_EQ(file.substr(0, file.find('\n') + 1), day_line(days_back)) << opts;
      EXPECT_NE(file.find("SCHEDULE EVERY"), std::string::npos);
    }
  }
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_GE(zones_run, 3);
}

TEST_F(Install, ProductionFileOnStandardOutputOrElsewhere) {
  load_schedules("SCHEDULE EVERY ON EVERYDAY\n:\nJ1\nEND\n");
  Result r = vz({"-date", "2026/03/10", "-prodsked", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The file's lines and the progress messages share the stream.
  EXPECT_NE(r.out.find("[2207/20] 26/03/10\n*\n[2207/22] CPU1\n*\n[2207/22] CPU1\n"
                       "[2207/21] EVERY\nSCHEDULE EVERY ON EVERYDAY\n:\nJ1\nEND\n[2207/18] 1 CPU1\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "prodsked"));

  r = vz({"-date", "2026/03/10", "-prodsked", "other.plan"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(slurp(dir_ / "other.plan").find("SCHEDULE EVERY"), std::string::npos);

  // A failed write is never reported as success.
  if (fs::exists("/dev/full")) {
    r = vz({"-date", "2026/03/10", "-prodsked", "/dev/full"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(messages(r.out + r.err), "2207/8 No space left on device")) << r.out
                                                                                     << r.err;
  }
  // No file is left beside the target by a successful run.
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().find("prodsked."), std::string::npos) << e.path();
  }
}

TEST_F(Install, Prompts) {
  load_schedules(
      "SCHEDULE EVERY ON EVERYDAY\n:\nJ1\nEND\n"
      "SCHEDULE ASKED ON REQUEST\n:\nJ1\nEND\n");
  // A bad date is asked again; the schedule list follows on the same input.
  // A line longer than 256 characters is refused and asked for again, trailing
  // blanks beyond the limit do not count.
  spit(dir_ / "answers", std::string(300, '9') + "\n2026/13/01\n2026/03/10" +
                             std::string(300, ' ') + "\nasked\n\nEVERY\n");
  Result r = vz({}, (dir_ / "answers").string());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(messages(r.err), "2207/32 256")) << r.err;
  EXPECT_TRUE(contains(messages(r.err), "2207/9"));
  EXPECT_EQ(written(), (std::vector<std::string>{"CPU1#ASKED", "CPU1#EVERY"}));

  // End of input at the date prompt: no date, no schedules, an empty file.
  for (const char* input : {"", "-"}) {
    SCOPED_TRACE(input[0] == '-' ? "closed" : "empty");
    r = vz({}, input);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(prodsked(), "");
  }

  // "-scheds -" reads the list from standard input after a date on the line.
  spit(dir_ / "answers", "asked\n");
  r = vz({"-date", "0", "-scheds", "-"}, (dir_ / "answers").string());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(written(), (std::vector<std::string>{"CPU1#ASKED"}));

  // A list file that cannot be opened ends the run with status 1.
  r = vz({"-date", "0", "-scheds", (dir_ / "missing").string()});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("[2207/31] " + (dir_ / "missing").string()), std::string::npos) << r.err;
}

TEST_F(Install, ScheduleListLines) {
  load_schedules(
      "SCHEDULE ASKED ON REQUEST\n:\nJ1\nEND\n"
      "SCHEDULE CPU2#OTHER ON REQUEST\n:\nJ1\nEND\n");
  spit(dir_ / "list",
       "asked asked\n"       // one word of 11 characters: refused
       "cpu2#\n"             // no schedule after the workstation
       "CPU2#other\n"
       "@\n");               // accepted, but matches no name exactly
  Result r = vz({"-date", "0", "-scheds", (dir_ / "list").string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(written(), (std::vector<std::string>{"CPU2#OTHER"}));
  int refused = 0;
  for (const std::string& m : messages(r.err)) refused += m == "2207/3";
  EXPECT_EQ(refused, 2) << r.err;
}

TEST_F(Install, ShortNameDatabase) {
  // A database of version 0 keeps names of 8 characters.
  fs::remove_all(home_);
  Result r = run({admin_, "init", "--home", home_.string(), "--cpu", "CPU1", "--dateformat", "0",
                  "--version", "0"},
                 dir_);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  install_numbered_catalog();
  load_schedules(
      "SCHEDULE EIGHTCHR ON REQUEST\n:\nJ1\nEND\n"
      "SCHEDULE EVERY ON EVERYDAY FOLLOWS EIGHTCHR\n:\nJ1\nEND\n");
  spit(dir_ / "list", "NINECHARS\neightchr\n");
  r = vz({"-date", "2026/03/10", "-scheds", (dir_ / "list").string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(messages(r.err), "2207/3")) << r.err;
  EXPECT_EQ(written(), (std::vector<std::string>{"CPU1#EIGHTCHR", "CPU1#EVERY"}));
}

// A name that the schedule language accepts is one the loader stores and the
// selection names, even in another schedule's FOLLOWS; a name with '$' is
// neither valid text nor loaded.
TEST_F(Install, NamesTheLanguageAcceptsLoadAndRun) {
  load_schedules(
      "SCHEDULE CPU1#PAY\xC3\x89 ON EVERYDAY\n:\nJ1\nEND\n"
      "SCHEDULE CPU1#AFTER-PAY ON EVERYDAY FOLLOWS CPU1#PAY\xC3\x89\n:\nJ1\nEND\n");
  Result r = vz({"-date", "2026/03/10"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(written(), (std::vector<std::string>{"CPU1#PAY\xC3\x89", "CPU1#AFTER-PAY"}));

  spit(dir_ / "dollar.txt", "SCHEDULE CPU1#PAY$1 ON EVERYDAY\n:\nJ1\nEND\n");
  r = run({admin_, "--home", home_.string(), "load-schedules", (dir_ / "dollar.txt").string()},
          dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("PAY$1 holds a character other than letters, digits, - and _"),
            std::string::npos)
      << r.err;
}

// ---- Start-up checks ----

TEST_F(Install, NotTheMaster) {
  spit(home_ / "localopts", "thiscpu = CPU9\ndateformat = 0\n");
  Result r = vz({"-date", "2026/03/10"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(messages(r.out + r.err), "2207/1")) << r.out << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "prodsked"));
}

TEST_F(Install, SecurityDenial) {
  spit(dir_ / "sec.txt",
       "USER everyone\n  CPU=@ LOGON=@\nBEGIN\n  FILE NAME=PRODSKED ACCESS=DISPLAY\nEND\n");
  Result r = run({admin_, "--home", home_.string(), "compile-security",
                  (dir_ / "sec.txt").string(), (home_ / "network" / "Security").string()},
                 dir_);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  spit(dir_ / "prodsked", "yesterday\n");
  r = vz({"-date", "2026/03/10"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(messages(r.err), "2207/25")) << r.out << r.err;
  EXPECT_EQ(prodsked(), "yesterday\n") << "the file is not touched before the check";
}

TEST_F(Install, DatabaseVersionError) {
  spit(home_ / "kovrin" / "mastsked", "this is not a keyed file\n");
  Result r = vz({"-date", "2026/03/10"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "prodsked"));
  // The database layer's own text, not a message of the program's set.
  EXPECT_TRUE(of_set(messages(r.out + r.err), "2207").empty()) << r.out << r.err;
  EXPECT_NE(r.out + r.err, "");
}

// The superuser test variable of the environment counts only where localopts
// switches it on. Without a security file only the superuser may build the
// production schedule, so the program runs here as another user than root.
TEST_F(Install, SuperuserTestOnlyWithTheLocalSetting) {
  load_schedules("SCHEDULE EVERY ON EVERYDAY\n:\nJ1\nEND\n");
  fs::remove(home_ / "network" / "Security");
  fs::remove(home_ / "Security");
  struct SuCase {
    const char* localopts_extra;
    std::vector<std::string> env;
    int status;
  };
  const SuCase cases[] = {
      {"", {}, 1},
      {"", {"CCCTEST=357"}, 1},
      {"superusertest = no\n", {"CCCTEST=357"}, 1},
      {"superusertest = yes\n", {}, 1},
      {"superusertest = yes\n", {"CCCTEST=356"}, 1},
      {"superusertest = yes\n", {"CCCTEST=357"}, 0},
  };
  for (const SuCase& c : cases) {
    SCOPED_TRACE(std::string(c.localopts_extra) + (c.env.empty() ? "" : c.env[0]));
    spit(home_ / "localopts",
         std::string("thiscpu = CPU1\ndateformat = 0\n") + c.localopts_extra);
    fs::remove(dir_ / "prodsked");
    // The other user works in the same installation and directory.
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      fs::permissions(e.path(), fs::perms::all, fs::perm_options::add);
    }
    fs::permissions(dir_, fs::perms::all, fs::perm_options::add);
    Result r = vz({"-date", "2026/03/10"}, "", c.env, true);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status == 0) {
      EXPECT_EQ(written(), (std::vector<std::string>{"CPU1#EVERY"}));
    } else {
      std::vector<std::string> m = messages(r.err);
      EXPECT_TRUE(contains(m, "2207/25") || (!m.empty() && m.back().rfind("2207/24", 0) == 0))
          << r.out << r.err;
      EXPECT_FALSE(fs::exists(dir_ / "prodsked"));
    }
  }
}

TEST_F(Install, SyntaxErrorInStoredTextEndsWithStatusTwo) {
  load_schedules(
      "SCHEDULE GOOD ON EVERYDAY\n:\nJ1\nEND\n"
      "SCHEDULE BAD ON EVERYDAY PRIORITY 42\n:\nJ1\nEND\n");
  // The loader refuses bad text, so the stored record is changed in place.
  fs::path data = home_ / "kovrin" / "mastsked";
  std::string bytes = slurp(data);
  std::size_t at = bytes.find("PRIORITY 42");
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, 11, "PRIORITY 4X");
  spit(data, bytes);
  Result r = vz({"-date", "2026/03/10"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_TRUE(contains(messages(r.err), "2207/23")) << r.err;
  EXPECT_NE(r.err.find("[2209/"), std::string::npos) << r.err;
  EXPECT_EQ(prodsked(), "") << "a failed run leaves the file empty";
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().find("prodsked."), std::string::npos) << e.path();
  }
}

// ---- Interrupted changes of the database ----

// Sets the half-stored mark in the master record of the file whose key begins
// with key, as a writer killed half-way leaves it.
void mark_half_stored(const fs::path& file, const std::string& key, std::size_t filler) {
  std::string bytes = slurp(file);
  // A master line: "DM", the link of its one alternate key (8 digits), the record.
  std::size_t pos = std::string::npos;
  for (std::size_t p = 0; p < bytes.size();) {
    if (bytes.compare(p, 2, "DM") == 0 && bytes.compare(p + 10, key.size(), key) == 0) {
      pos = p;
      break;
    }
    const std::size_t nl = bytes.find('\n', p);
    if (nl == std::string::npos) break;
    p = nl + 1;
  }
  ASSERT_NE(pos, std::string::npos) << key;
  bytes[pos + 10 + filler] = '*';
  spit(file, bytes);
}

// The selection never runs on a database that an interrupted command left half
// changed: a leftover undo journal or a record marked half-stored stops it
// with status 1 and an empty production schedule file, never with a
// schedule silently left out or written half.
TEST_F(Install, HalfChangedDatabasesStopTheRun) {
  load_calendars(kCalendars);
  load_schedules(kRunCycleSchedules);
  const fs::path kovrin = home_ / "kovrin";
  struct DamageCase {
    const char* what;
    std::function<void()> damage;
    std::string want;  // the message that names the cause, after 2207/10, 12 or 33
    const char* stop;  // the program's own message
  };
  const std::string sched_key = std::string("CPU1") + std::string(12, ' ') + "EVERY";
  const DamageCase cases[] = {
      {"a leftover schedules journal",
       [&] { spit(kovrin / "mastsked.undo", "VZUNDO2 1 0\nEND-OF-JOURNAL\n"); },
       "2076/16 " + (kovrin / "mastsked.undo").string(), "2207/33"},
      {"a leftover calendars journal",
       [&] { spit(kovrin / "calendars.undo", "VZUNDO2 5 0\nEND-OF-JOURNAL\n"); },
       "2076/16 " + (kovrin / "calendars.undo").string(), "2207/33"},
      {"a half-stored schedule",
       [&] { mark_half_stored(kovrin / "mastsked", sched_key, 106); },
       "2076/13 CPU1#EVERY", "2207/10"},
      {"a half-stored calendar",
       [&] { mark_half_stored(kovrin / "calendars", "PAYDAY  ", 72); },
       "2076/13 PAYDAY", "2207/12"},
  };
  const std::string mastsked = slurp(kovrin / "mastsked");
  const std::string calendars = slurp(kovrin / "calendars");
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage();
    spit(dir_ / "prodsked", "yesterday's production schedules\n");
    Result r = vz({"-date", "2026/03/10"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::vector<std::string> m = messages(r.out + r.err);
    EXPECT_TRUE(contains(m, c.stop)) << r.out << r.err;
    EXPECT_TRUE(contains(m, c.want)) << r.out << r.err;
    EXPECT_EQ(prodsked(), "");
    fs::remove(kovrin / "mastsked.undo");
    fs::remove(kovrin / "calendars.undo");
    spit(kovrin / "mastsked", mastsked);
    spit(kovrin / "calendars", calendars);
  }
  Result r = vz({"-date", "2026/03/10"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(written(), "CPU1#EVERY"));
}

// A load of a 60-job schedule killed in the middle of its text (the kill
// comes from strace, on a chosen write of the keyed file: the first three
// store the master and its index entry, the details follow in 4096-byte
// pieces, so the fifth is the second piece of the text): the selection
// refuses while the journal waits and also when the journal is gone but the
// half-stored record is still there; after a rebuild it runs on the
// schedules stored before the load.
TEST_F(Install, KilledLoadIsRefusedUntilRebuildTakesItBack) {
  const char* strace = "/usr/bin/strace";
  if (access(strace, X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  load_schedules("SCHEDULE EVERY ON EVERYDAY\n:\nJ1\nEND\n");
  const Result before = vz({"-date", "2026/03/10"});
  ASSERT_EQ(before.status, 0) << before.err;
  const std::string want = prodsked();
  std::string big = "SCHEDULE BIG ON EVERYDAY\n:\n";
  for (int j = 0; j < 60; ++j) big += "JOB" + std::to_string(j) + "\n";
  big += "END\n";
  spit(dir_ / "big.txt", big);
  const Result killed = run({strace, "-f", "-o", "/dev/null", "-e", "trace=pwrite64", "-e",
                             "inject=pwrite64:signal=KILL:when=5", "--", admin_, "--home",
                             home_.string(), "load-schedules", (dir_ / "big.txt").string()},
                            dir_);
  if (killed.status == 1 && killed.err.find("ptrace") != std::string::npos)
    GTEST_SKIP() << "strace cannot trace here";
  ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
  const fs::path journal = home_ / "kovrin" / "mastsked.undo";
  ASSERT_TRUE(fs::exists(journal));

  Result r = vz({"-date", "2026/03/10"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(messages(r.err), "2207/33")) << r.err;
  EXPECT_EQ(prodsked(), "");
  // Without the journal (as an earlier release left it) the mark stops it.
  const std::string saved = slurp(journal);
  fs::remove(journal);
  r = vz({"-date", "2026/03/10"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(messages(r.err), "2076/13 CPU1#BIG")) << r.err;
  EXPECT_EQ(prodsked(), "");
  spit(journal, saved);

  r = run({admin_, "--home", home_.string(), "rebuild"}, dir_);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = vz({"-date", "2026/03/10"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(prodsked(), want);
}

TEST_F(Install, VersionRequest) {
  Result r = vz({"-v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("QVD for UNIX/VEZERIRA 8.2 (1.9.2.2)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Program patch revision: 1.9.2.2"), std::string::npos) << r.out;
}

// The files beside the production schedule file that a run made (the names
// mkstemp gives it).
std::vector<std::string> left_beside(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.size() == std::string("prodsked.XXXXXX").size() && name.rfind("prodsked.", 0) == 0)
      out.push_back(name);
  }
  return out;
}

// Where the directory may not be written but the file may, the file is not
// written in place: the run stops, status 1, and leaves it empty. The program
// runs as another user than root (for whom no directory is closed), allowed
// to build by the superuser test setting.
TEST_F(Install, ProductionFileIsNeverWrittenInPlace) {
  load_schedules("SCHEDULE EVERY ON EVERYDAY\n:\nJ1\nEND\n");
  fs::remove(home_ / "network" / "Security");
  spit(home_ / "localopts", "thiscpu = CPU1\ndateformat = 0\nsuperusertest = yes\n");
  for (const auto& e : fs::recursive_directory_iterator(dir_))
    fs::permissions(e.path(), fs::perms::all, fs::perm_options::add);
  spit(dir_ / "prodsked", "yesterday\n");
  fs::permissions(dir_ / "prodsked", fs::perms::all);
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  Result r = vz({"-date", "2026/03/10"}, "", {"CCCTEST=357"}, true);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(messages(r.err), "2207/35 prodsked Permission denied"))
      << r.out << r.err;
  EXPECT_EQ(prodsked(), "");
  EXPECT_TRUE(left_beside(dir_).empty());
  // With the directory open to it, the same run writes the file.
  fs::permissions(dir_, fs::perms::all, fs::perm_options::add);
  r = vz({"-date", "2026/03/10"}, "", {"CCCTEST=357"}, true);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(written(), (std::vector<std::string>{"CPU1#EVERY"}));
}

// A run stopped while it writes the new file (a full disk, SIGINT, SIGTERM,
// SIGHUP, SIGXFSZ, a kill), at its second write of that file: the production
// schedule file is left empty, never half written, and nothing is left beside
// it; only a kill can leave the new file, and a later run removes it once it
// is old enough to be no other run's.
TEST_F(Install, AStoppedRunLeavesTheFileEmptyAndNothingBesideIt) {
  const char* strace = "/usr/bin/strace";
  if (access(strace, X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  // A text of about 600 kB: the file is written in blocks of 256 kB.
  std::string big = "SCHEDULE BIG ON EVERYDAY\n";
  for (int i = 0; i < 300; ++i) big += "#" + std::string(1990, static_cast<char>('a' + i % 26)) + "\n";
  big += ":\nJ1\nEND\n";
  load_schedules(big);
  const std::vector<std::string> args = {prog_, "-date", "2026/03/10"};
  ASSERT_EQ(vz({"-date", "2026/03/10"}).status, 0);
  const std::string whole = prodsked();
  ASSERT_GT(whole.size(), 540000u);

  // The second write to the new file, counted among the writes of the thread
  // that writes it: strace counts the calls of each thread apart (the
  // selection parses on a second thread, and the sanitizers' runtime writes
  // on both).
  const fs::path log = dir_ / "trace.log";
  std::vector<std::string> traced = {strace, "-f", "-o", log.string(), "-e", "trace=openat,write",
                                     "--"};
  traced.insert(traced.end(), args.begin(), args.end());
  Result counted = run(traced, dir_);
  if (counted.status == 1 && counted.err.find("ptrace") != std::string::npos)
    GTEST_SKIP() << "strace cannot trace here";
  ASSERT_EQ(counted.status, 0) << counted.err;
  int fd = -1, at = 0, to_file = 0;
  std::string writer;                     // the id of the thread that opened the new file
  std::map<std::string, int> writes;      // by thread id, which begins each line
  std::istringstream lines(slurp(log));
  const std::regex opened(
      R"(^(\d+) +openat\(AT_FDCWD, "(?:[^"]*/)?prodsked\.[A-Za-z0-9]{6}", .*O_EXCL.*\) = (\d+))");
  for (std::string line; std::getline(lines, line) && at == 0;) {
    std::smatch m;
    if (fd < 0 && std::regex_search(line, m, opened)) {
      writer = m[1].str();
      fd = std::stoi(m[2].str());
    }
    if (line.find(" write(") == std::string::npos) continue;
    const std::string thread = line.substr(0, line.find(' '));
    const int count = ++writes[thread];
    if (fd >= 0 && thread == writer &&
        line.find(" write(" + std::to_string(fd) + ",") != std::string::npos && ++to_file == 2)
      at = count;
  }
  ASSERT_GT(at, 0) << slurp(log).substr(0, 4000);

  struct Stop {
    const char* inject;
    int status;
    bool leaves_new_file;
  };
  const Stop stops[] = {
      {"error=ENOSPC", 1, false},       {"signal=INT", 128 + SIGINT, false},
      {"signal=TERM", 128 + SIGTERM, false}, {"signal=HUP", 128 + SIGHUP, false},
      {"signal=XFSZ", 128 + SIGXFSZ, false}, {"signal=KILL", 128 + SIGKILL, true},
  };
  for (const Stop& stop : stops) {
    SCOPED_TRACE(stop.inject);
    spit(dir_ / "prodsked", "yesterday\n");
    std::vector<std::string> a = {strace, "-f", "-o", "/dev/null", "-e", "trace=write", "-e",
                                  std::string("inject=write:") + stop.inject + ":when=" +
                                      std::to_string(at),
                                  "--"};
    a.insert(a.end(), args.begin(), args.end());
    Result r = run(a, dir_, -1, "", {"ASAN_OPTIONS=detect_leaks=0:handle_sigill=0"});
    EXPECT_EQ(r.status, stop.status) << r.out << r.err;
    EXPECT_EQ(prodsked(), "");
    const std::vector<std::string> left = left_beside(dir_);
    EXPECT_EQ(left.size(), stop.leaves_new_file ? 1u : 0u);
    if (stop.leaves_new_file && left.size() == 1) {
      // Young, it may be another run's: kept. Old and unlocked: removed.
      Result again = vz({"-date", "2026/03/10"});
      EXPECT_EQ(again.status, 0) << again.err;
      EXPECT_EQ(left_beside(dir_), left);
      struct utimbuf old {};
      old.actime = old.modtime = time(nullptr) - 3600;
      ASSERT_EQ(utime((dir_ / left[0]).c_str(), &old), 0);
      again = vz({"-date", "2026/03/10"});
      EXPECT_EQ(again.status, 0) << again.err;
      EXPECT_TRUE(left_beside(dir_).empty());
      EXPECT_EQ(prodsked(), whole);
    }
  }

  // An old one that a run holds locked is that run's, and stays.
  const fs::path held = dir_ / "prodsked.Held01";
  spit(held, "partial");
  struct utimbuf old {};
  old.actime = old.modtime = time(nullptr) - 3600;
  ASSERT_EQ(utime(held.c_str(), &old), 0);
  const int lock_fd = open(held.c_str(), O_RDONLY);
  ASSERT_EQ(flock(lock_fd, LOCK_EX), 0);
  EXPECT_EQ(vz({"-date", "2026/03/10"}).status, 0);
  EXPECT_TRUE(fs::exists(held));
  close(lock_fd);
  EXPECT_EQ(vz({"-date", "2026/03/10"}).status, 0);
  EXPECT_FALSE(fs::exists(held));
}

// A new production schedule file is readable by all and written by its owner
// only, whatever the umask; a file replaced keeps its mode.
TEST_F(Install, ProductionFileModeUnderAnyUmask) {
  load_schedules("SCHEDULE EVERY ON EVERYDAY\n:\nJ1\nEND\n");
  for (int mask : {0, 022, 077}) {
    SCOPED_TRACE(mask);
    fs::remove(dir_ / "prodsked");
    Result r = run({prog_, "-date", "2026/03/10"}, dir_, mask);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat((dir_ / "prodsked").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u & ~static_cast<unsigned>(mask));
  }
  chmod((dir_ / "prodsked").c_str(), 0640);
  Result r = run({prog_, "-date", "2026/03/10"}, dir_, 0);
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "prodsked").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace
