// Calendars given by rules and by iCalendar files, and the files the tool
// writes for other programs, each checked against an independent
// implementation: recurrence rules against python-dateutil's rrule, holiday
// calendars written by python-holidays' data with python-icalendar, every
// .ics the tool writes read back by python-icalendar, and json by python's
// json. Skipped only where those Debian modules are missing (make test
// installs them).
#include "src/vezerira/e2e_util.h"

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vz_e2e::Result;
using vz_e2e::run;
using vz_e2e::spit;

// Absolute path of the interpreter that runs both the module probe in SetUp and every check script
// through python(), so the skip decision and the checks use the same interpreter.
constexpr const char* kPython = "/usr/bin/python3";

// Splits on runs of whitespace, so leading indentation and doubled spaces give no empty words; a
// blank line gives an empty vector.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// NAME -> its dates (yyyymmdd) from a text dump, or from lines "NAME d d ...".
std::map<std::string, std::vector<std::string>> dates_by_name(const std::string& text) {
  // Reads the shape the tool's dump and the check scripts print: a name line and then indented
  // lines that continue it.
  std::map<std::string, std::vector<std::string>> out;
  std::string current;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Skipping empty lines keeps a trailing newline from opening a nameless entry.
    if (line.empty()) continue;
    std::vector<std::string> w = words_of(line);
    std::size_t i = 0;
    // A line that does not begin with a space opens a new name, and an indented line adds to the
    // last name. For example, "PAYDAYS 20261124\n 20261224" gives PAYDAYS -> {20261124, 20261224}.
    // A first line that is indented files its words under the empty name.
    if (line[0] != ' ') {
      current = w.empty() ? "" : w[0];
      // Creates the entry even when the name has no dates, so a calendar with an empty list still
      // takes part when whole maps are compared.
      out[current];
      i = 1;
      // A description in quotes: skip to the word that ends it.
      if (i < w.size() && w[i][0] == '"') {
        while (i < w.size() && w[i].back() != '"') ++i;
        // Steps past the word that closes the quote. For `PAYDAYS "salary" 20261124`, w[1] both
        // opens and closes the quote, so the while loop does not move and i becomes 2. If no word
        // closes the quote, i ends past w.size() and the line adds no dates.
        ++i;
      }
    }
    // Dates keep their line order and any duplicates, so the comparisons also check the order and
    // count of what the tool prints.
    for (; i < w.size(); ++i) out[current].push_back(w[i]);
  }
  return out;
}

// dir_, home_ and admin_ come from vz_e2e::Tree. Here they serve as the working directory of every
// run, the --home given to every admin call, and the program the admin calls start.
class Calendars : public vz_e2e::Tree {
 protected:
  Calendars() : Tree("calendars") {}

  void SetUp() override {
    // The base setup runs first and may skip the test. A skipped test returns before the probe and
    // before init.
    Tree::SetUp();
    if (IsSkipped()) return;
    // One interpreter imports all three modules. Any failed import gives a nonzero status, which
    // skips the test rather than failing it.
    Result r = run({kPython, "-c", "import icalendar, holidays, dateutil.rrule"}, dir_);
    if (r.status != 0) GTEST_SKIP() << "python3-icalendar, -holidays or -dateutil is missing";
    // Initialises the test home with cpu MASTER, the workstation that the schedules loaded in
    // these tests name as MASTER#....
    r = run({admin_, "init", "--home", home_.string(), "--cpu", "MASTER"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  Result admin(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    // args is taken by value so that the program and --home can be put in front without changing
    // the caller's vector. env is passed through to run; the ics forecast uses it to set TZ.
    args.insert(args.begin(), {admin_, "--home", home_.string()});
    return run(args, dir_, -1, "", env);
  }
  // Writes text to a file of the test directory and loads it with the options.
  Result load(const std::string& file, const std::string& text,
              std::vector<std::string> options = {}) {
    // The file stays in dir_, so a later load under the same name overwrites it; b.txt and bad.txt
    // are reused this way.
    spit(dir_ / file, text);
    // The subcommand goes first and the path last, which leaves the caller's options, such as
    // --until, between them.
    options.insert(options.begin(), "load-calendars");
    options.push_back((dir_ / file).string());
    return admin(options);
  }
  Result python(const std::string& script, std::vector<std::string> args = {}) {
    // Each call overwrites check.py. The extra args follow the script path, so the script reads
    // them as sys.argv[1:].
    spit(dir_ / "check.py", script);
    args.insert(args.begin(), {kPython, (dir_ / "check.py").string()});
    return run(args, dir_);
  }
  std::map<std::string, std::vector<std::string>> stored() {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only compile in functions that
    // return void, and this one returns the parsed dump.
    Result r = admin({"dump-calendars"});
    EXPECT_EQ(r.status, 0) << r.err;
    return dates_by_name(r.out);
  }
  void load_demo() {
    // Resolved against the process's current directory, not dir_, so the test binary must run from
    // a directory whose parent holds examples/demo.
    const fs::path demo = fs::absolute("../examples/demo");
    Result r = admin({"load-calendars", (demo / "calendars.txt").string()});
    // An ASSERT failure here returns only from this helper, so the callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_EQ(r.status, 0) << r.err;
    r = admin({"load-schedules", (demo / "master.txt").string(), (demo / "fta1.txt").string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

// Each rule becomes a calendar loaded up to 2030-12-31, and dateutil expands the same rule from
// the same start over the same range. The two lists must match exactly, in the same order.
TEST_F(Calendars, RulesExpandAsDateutilsRruleDoes) {
  struct Rule {
    const char* rule;
    const char* start;
  };
  // The cases cover the last day of a month, the last weekday through BYSETPOS, a negative BYDAY,
  // a leap day, BYYEARDAY -1, ends by COUNT and by UNTIL, and INTERVAL.
  const Rule kRules[] = {
      {"FREQ=MONTHLY;BYMONTHDAY=-1", "2026-01-01"},
      {"FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1", "2026-01-01"},
      {"FREQ=YEARLY;BYMONTH=12;BYMONTHDAY=24,31", "2026-01-01"},
      {"FREQ=MONTHLY;BYDAY=-1FR", "2026-01-01"},
      {"FREQ=MONTHLY;BYDAY=1MO", "2026-03-10"},
      {"FREQ=WEEKLY;INTERVAL=2;BYDAY=FR", "2026-01-02"},
      {"FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29", "2026-01-01"},  // leap days only
      {"FREQ=YEARLY;BYYEARDAY=100,-1", "2026-01-01"},
      {"FREQ=DAILY;INTERVAL=10;COUNT=20", "2026-02-01"},
      {"FREQ=MONTHLY;BYMONTHDAY=15;UNTIL=20280315", "2026-01-01"},
      {"FREQ=MONTHLY;INTERVAL=3;BYMONTHDAY=1,15", "2026-01-01"},
      {"FREQ=YEARLY;BYMONTH=1,4,7,10;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=1", "2026-01-01"},
  };
  // file is the tool's text form, with START on an indented continuation line. table is a
  // pipe-separated copy for the script. For i=0, file gets "R0 RRULE:FREQ=MONTHLY;BYMONTHDAY=-1\n
  // START:2026-01-01\n".
  std::string file, table;
  for (std::size_t i = 0; i < std::size(kRules); ++i) {
    // The index in the name lets a failure message recover the rule through stoi(name.substr(1)).
    const std::string name = "R" + std::to_string(i);
    file += name + " RRULE:" + kRules[i].rule + "\n START:" + kRules[i].start + "\n";
    table += name + "|" + kRules[i].rule + "|" + kRules[i].start + "\n";
  }
  // The tool's --until matches the script's until, and the script uses inc=True, so both sides
  // include 2030-12-31 if a rule lands on it.
  Result r = load("rules.txt", file, {"--until", "2030-12-31"});
  ASSERT_EQ(r.status, 0) << r.err;
  spit(dir_ / "rules.tab", table);
  r = python(R"py(
import sys, datetime
from dateutil.rrule import rrulestr
until = datetime.datetime(2030, 12, 31)
for line in open(sys.argv[1]):
    name, rule, start = line.strip().split("|")
    dtstart = datetime.datetime.strptime(start, "%Y-%m-%d")
    days = rrulestr(rule, dtstart=dtstart).between(dtstart, until, inc=True)
    print(name, " ".join(d.strftime("%Y%m%d") for d in days))
)py",
             {(dir_ / "rules.tab").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto want = dates_by_name(r.out);
  const auto got = stored();
  // Fails if the script printed more or fewer names than there are rules.
  ASSERT_EQ(want.size(), std::size(kRules));
  for (const auto& [name, dates] : want) {
    // An expected list that is empty would prove nothing about the tool for that rule.
    EXPECT_FALSE(dates.empty()) << name;
    // The ASSERT stops the test before got.at() would throw std::out_of_range for a missing name.
    ASSERT_EQ(got.count(name), 1u) << name;
    EXPECT_EQ(got.at(name), dates) << name << ": " << kRules[std::stoi(name.substr(1))].rule;
  }
}

TEST_F(Calendars, RuleWordsExclusionsAndRefusals) {
  // RDATE, EXDATE and dates given by hand beside a rule; EXCEPT of a calendar
  // of the same load and of a stored one.
  Result r = load("a.txt", "HOLS 20261130 2027-02-26\n", {"--until", "2027-03-31"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = load("b.txt",
           "# pay days\n"
           "PAYDAYS \"salary\" RRULE:FREQ=MONTHLY;BYMONTHDAY=24 START:2026-11-01\n"
           " EXDATE:2027-01-24 RDATE:2026-12-31 20270301\n"
           "SHUT 20261229,20261230\n"
           "MONTHEND RRULE:FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1 START:2026-11-01\n"
           " EXCEPT:HOLS,XMAS\n"
           "XMAS RRULE:FREQ=YEARLY;BYMONTH=12;BYMONTHDAY=31 START:20260101\n",
           {"--until", "2027-03-31"});
  // The refused line is the fourth line of b.txt, counting the comment line: "SHUT
  // 20261229,20261230".
  EXPECT_EQ(r.status, 1) << "a comma is no separator of plain dates";
  EXPECT_NE(r.err.find("b.txt:4:"), std::string::npos) << r.err;
  // The refused load also held a valid PAYDAYS, so its absence shows that a load is stored whole
  // or not at all.
  EXPECT_EQ(stored().count("PAYDAYS"), 0u) << "nothing is stored when anything is refused";
  // The same calendars without the comment line and without SHUT.
  r = load("b.txt",
           "PAYDAYS \"salary\" RRULE:FREQ=MONTHLY;BYMONTHDAY=24 START:2026-11-01\n"
           " EXDATE:2027-01-24 RDATE:2026-12-31 20270301\n"
           "MONTHEND RRULE:FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1 START:2026-11-01\n"
           " EXCEPT:HOLS,XMAS\n"
           "XMAS RRULE:FREQ=YEARLY;BYMONTH=12;BYMONTHDAY=31 START:20260101\n",
           {"--until", "2027-03-31"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto got = stored();
  // The 24th of November 2026 through March 2027 gives 11/24, 12/24, 01/24, 02/24 and 03/24.
  // EXDATE drops 01/24 and RDATE adds 12/31 and 03/01, and the result comes back sorted by date.
  EXPECT_EQ(got["PAYDAYS"], (std::vector<std::string>{"20261124", "20261224", "20261231",
                                                      "20270224", "20270301", "20270324"}));
  // 11/30 (HOLS, stored) and 12/31 (XMAS, this load) and 02/26 are left out.
  EXPECT_EQ(got["MONTHEND"], (std::vector<std::string>{"20270129", "20270331"}));

  struct Refusal {
    const char* text;
    int line;
    const char* why;
  };
  // The unknown RRULE part on a continuation line and the A/B cycle are cited at the calendar's
  // first line. The unknown word WHEN:1 is cited at its own second line.
  const Refusal kRefusals[] = {
      {"X RRULE:FREQ=HOURLY\n", 1, "repeats within a day"},
      {"X RRULE:FREQ=DAILY;BYHOUR=3\n", 1, "repeats within a day"},
      // libical puts the Monday of week 1 of 2027 on 2026-12-29, a Tuesday.
      {"X RRULE:FREQ=YEARLY;BYWEEKNO=1;BYDAY=MO\n", 1, "BYWEEKNO is refused"},
      {"X\n RRULE:FREQ=MONTHLY;BOGUS=1\n", 1, "is not a recurrence rule"},
      {"X 20261201\n WHEN:1\n", 2, "a calendar's words are dates, RRULE:"},
      {"X RRULE:FREQ=MONTHLY EXCEPT:NOSUCH\n", 1, "EXCEPT:NOSUCH names no calendar"},
      {"A RRULE:FREQ=MONTHLY EXCEPT:B\nB RRULE:FREQ=MONTHLY EXCEPT:A\n", 1,
       "its EXCEPT calendars exclude it in turn"},
      {"X RDATE:2026-02-30\n", 1, "RDATE: \"2026-02-30\" is not a valid date"},
      {"X EXCEPT:9LIVES\n", 1, "EXCEPT:9LIVES"},
  };
  // Every case overwrites bad.txt and loads with the same --until.
  for (const Refusal& c : kRefusals) {
    r = load("bad.txt", c.text, {"--until", "2027-12-31"});
    EXPECT_EQ(r.status, 1) << c.text;
    EXPECT_NE(r.err.find("bad.txt:" + std::to_string(c.line) + ": "), std::string::npos)
        << c.text << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << c.text << r.err;
    EXPECT_NE(r.err.find("nothing was stored"), std::string::npos) << r.err;
  }
  // After all the refusals the store still equals got, so none of them changed anything.
  EXPECT_EQ(stored(), got);
  // An --until past 2037-12-31 is refused even for a plain monthly rule.
  r = load("late.txt", "X RRULE:FREQ=MONTHLY\n", {"--until", "2040-01-01"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("a calendar holds dates up to 2037-12-31"), std::string::npos) << r.err;
}

TEST_F(Calendars, ExtendCalendarsMovesTheHorizonTheForecastWarnsAbout) {
  // MONTHEND's dates stop at 2027-03-31 and PLAIN holds only 2027-01-05. A forecast of all of 2027
  // therefore finds both calendars short.
  Result r = load("c.txt",
                  "MONTHEND RRULE:FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1 START:2027-01-01\n"
                  "PLAIN 20270105\n",
                  {"--until", "2027-03-31"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Two schedules, each ON one of the calendars, so each warning can name the schedule that uses
  // it.
  spit(dir_ / "s.txt",
       "SCHEDULE MASTER#CLOSE\nON MONTHEND\n:\nJ1\nEND\nSCHEDULE MASTER#ONE\nON PLAIN\n:\nJ1\nEND\n");
  r = admin({"load-schedules", (dir_ / "s.txt").string()});
  ASSERT_EQ(r.status, 0) << r.err;

  r = admin({"forecast", "--from", "2027-01-01", "--to", "2027-12-31"});
  // The warnings go to stderr while the forecast still exits 0.
  ASSERT_EQ(r.status, 0) << r.err;
  // For a rule calendar, the warning proposes extend-calendars with the forecast's --to date as
  // the new horizon.
  EXPECT_NE(r.err.find("calendar MONTHEND has no date after 03/31/27; used by MASTER#CLOSE; it is "
                       "given by rules: vezerira-admin extend-calendars --until 2027-12-31 "
                       "extends it"),
            std::string::npos)
      << r.err;
  // A calendar of dates alone gets the warning without the command.
  EXPECT_NE(r.err.find("calendar PLAIN has no date after 01/05/27; used by MASTER#ONE\n"),
            std::string::npos)
      << r.err;

  // Extends the rule to the last weekday of every month of 2027, which is 12 dates. 2027-01-01 is
  // a Friday and 2027 is not a leap year, so 2027-12-31 is also a Friday and comes last.
  r = admin({"extend-calendars", "--until", "2027-12-31"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stored()["MONTHEND"].back(), "20271231");
  EXPECT_EQ(stored()["MONTHEND"].size(), 12u);
  r = admin({"forecast", "--from", "2027-01-01", "--to", "2027-12-31"});
  // MONTHEND no longer appears in the warnings; PLAIN's warning is not checked again.
  EXPECT_EQ(r.err.find("MONTHEND"), std::string::npos) << r.err;

  // Given again without rules it keeps no rule, and extend-calendars has
  // nothing to do; nor after a delete.
  r = load("d.txt", "MONTHEND 20270129\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // Reloading MONTHEND as plain dates dropped its rule, so no calendar is left for
  // extend-calendars and it exits 1.
  r = admin({"extend-calendars"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no calendar is given by rules"), std::string::npos) << r.err;
  r = load("e.txt", "MONTHEND RRULE:FREQ=MONTHLY;BYMONTHDAY=-1 START:2027-01-01\n",
           {"--until", "2027-02-28"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Deleting the calendar takes its rule with it, so the following extend-calendars again finds
  // nothing to do.
  r = admin({"delete-calendar", "MONTHEND"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = admin({"extend-calendars"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(stored().count("MONTHEND"), 0u);
}

// Loading the demo's rules.txt over its calendars must leave the forecast from 2026-11-01 to
// 2027-01-04 unchanged, byte for byte in csv.
TEST_F(Calendars, TheDemosRuleCalendarsLeaveItsDaysAsTheyAre) {
  ASSERT_NO_FATAL_FAILURE(load_demo());
  const std::vector<std::string> range = {"forecast", "--from", "2026-11-01", "--to",
                                          "2027-01-04", "--format", "csv"};
  Result before = admin(range);
  ASSERT_EQ(before.status, 0) << before.err;
  Result r = admin({"load-calendars", "--until", "2027-12-31",
                    fs::absolute("../examples/demo/rules.txt").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  Result after = admin(range);
  EXPECT_EQ(after.out, before.out);
  auto got = stored();
  // Each date is the 24th, or an earlier weekday when the 24th is a weekend. For example,
  // 2027-01-24 is a Sunday and gives 20270122, and 2027-07-24 is a Saturday and gives 20270723.
  EXPECT_EQ(got["PAYDAYS"],
            (std::vector<std::string>{"20261124", "20261224", "20270122", "20270224", "20270324",
                                      "20270423", "20270524", "20270624", "20270723", "20270824",
                                      "20270924", "20271022", "20271124", "20271224"}));
  // November 2026 through December 2027 is 14 months, one date each.
  EXPECT_EQ(got["MONTHEND"].size(), 14u);
}

TEST_F(Calendars, HolidayFilesOfAnIndependentWriterAreStoredWithTheirDates) {
  // Public holidays of several countries and years as python-holidays has
  // them, written by python-icalendar; and an event that recurs, with
  // EXDATE and RDATE, whose dates dateutil gives.
  Result r = python(R"py(
import sys, datetime, holidays, icalendar
from dateutil.rrule import rrulestr
out = sys.argv[1]
sets = [("HOLUS", "US", [2026, 2027]), ("HOLDE", "DE", [2026, 2027, 2028]),
        ("HOLFR", "FRA", [2027]), ("HOLJP", "JP", [2026]), ("HOLNL", "NL", [2026, 2029])]
def calendar(name):
    cal = icalendar.Calendar()
    cal.add("prodid", "-//test//holidays//EN")
    cal.add("version", "2.0")
    cal.add("x-wr-calname", name)
    return cal
for name, country, years in sets:
    cal = calendar(name)
    days = holidays.CountryHoliday(country, years=years)
    for day, title in sorted(days.items()):
        ev = icalendar.Event()
        ev.add("uid", "%s-%s@test" % (name, day.isoformat()))
        ev.add("dtstamp", datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc))
        ev.add("dtstart", day)
        ev.add("summary", title)
        cal.add_component(ev)
    open("%s/%s.ics" % (out, name), "wb").write(cal.to_ical())
    print(name, " ".join(sorted(set(d.strftime("%Y%m%d") for d in days))))
cal = calendar("RECUR")
ev = icalendar.Event()
ev.add("uid", "recur@test")
ev.add("dtstamp", datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc))
ev.add("dtstart", datetime.date(2026, 3, 31))
ev.add("rrule", {"freq": "monthly", "bymonthday": [-1], "count": 10})
ev.add("exdate", datetime.date(2026, 6, 30))
ev.add("rdate", datetime.date(2026, 5, 1))
cal.add_component(ev)
open("%s/RECUR.ics" % out, "wb").write(cal.to_ical())
rule = rrulestr("FREQ=MONTHLY;BYMONTHDAY=-1;COUNT=10", dtstart=datetime.datetime(2026, 3, 31))
days = set(d.date() for d in rule) | {datetime.date(2026, 5, 1)}
days.discard(datetime.date(2026, 6, 30))
print("RECUR", " ".join(sorted(d.strftime("%Y%m%d") for d in days)))
)py",
             {dir_.string()});
  // The script writes one .ics per calendar into dir_ and prints the dates it expects for each.
  // RECUR is the ten month ends from 2026-03-31 through 2026-12-31, without 06/30 and with 05/01
  // added, which is still ten dates.
  ASSERT_EQ(r.status, 0) << r.err;
  const auto want = dates_by_name(r.out);
  // Five holiday sets plus RECUR.
  ASSERT_EQ(want.size(), 6u);
  for (const auto& [name, dates] : want) {
    ASSERT_FALSE(dates.empty()) << name;
    // Each file is loaded on its own and named by its X-WR-CALNAME. --until 2030-12-31 covers the
    // latest holiday year, 2029.
    r = admin({"load-calendars", "--until", "2030-12-31", (dir_ / (name + ".ics")).string()});
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
  }
  // Comparing the whole map also shows that nothing besides the six calendars was stored.
  EXPECT_EQ(stored(), want);
  // Loaded under another name with --name; the recurring file is kept for
  // extend-calendars, the plain holiday lists are not.
  r = admin({"load-calendars", "--name", "holidays", (dir_ / "HOLDE.ics").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stored()["HOLIDAYS"], want.at("HOLDE"));
  EXPECT_TRUE(fs::exists(home_ / "kovrin" / "calrules" / "RECUR.ics"));
  EXPECT_FALSE(fs::exists(home_ / "kovrin" / "calrules" / "HOLDE.ics"));
}

TEST_F(Calendars, IcsFilesThatAreNotDaysAreRefusedWithTheirLine) {
  const std::string head = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\n";
  const std::string good_event =
      "BEGIN:VEVENT\r\nUID:a@t\r\nDTSTAMP:20260101T000000Z\r\nDTSTART;VALUE=DATE:20261225\r\n"
      "END:VEVENT\r\n";
  struct Case {
    std::string text;
    std::vector<std::string> options;
    int line;
    const char* why;
  };
  const Case kCases[] = {
      {head + "X-WR-CALNAME:XMAS\r\nBEGIN:VEVENT\r\nUID:a@t\r\nDTSTAMP:20260101T000000Z\r\n"
              "SUMMARY:party\r\nDTSTART:20261224T180000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
       {}, 9, "a timed event"},
      {head + "X-WR-CALNAME:XMAS\r\nBEGIN:VTIMEZONE\r\nTZID:Europe/Paris\r\nBEGIN:STANDARD\r\n"
              "DTSTART:19701025T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
              "END:STANDARD\r\nEND:VTIMEZONE\r\n" + good_event + "END:VCALENDAR\r\n",
       {}, 5, "a time zone (VTIMEZONE)"},
      {head + "X-WR-CALNAME:XMAS\r\nBEGIN:VEVENT\r\nUID:a@t\r\nDTSTART;VALUE=DATE:20261224\r\n"
              "DURATION:PT2H\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
       {}, 8, "a DURATION of hours or minutes"},
      // A year a 32-bit date cannot hold is refused, not wrapped into range.
      {head + "X-WR-CALNAME:XMAS\r\nBEGIN:VEVENT\r\nUID:a@t\r\nDTSTART;VALUE=DATE:22001224\r\n"
              "END:VEVENT\r\nEND:VCALENDAR\r\n",
       {}, 7, "the event begins on 2200-12-24"},
      {head + "X-WR-CALNAME:XMAS\r\nEND:VCALENDAR\r\n", {}, 5, "holds no all-day event"},
      {head + "X-WR-CALNAME:9LIVES\r\n" + good_event + "END:VCALENDAR\r\n", {}, 1,
       "calendar name \"9LIVES\""},
      {head + good_event + "END:VCALENDAR\r\n", {}, 1, "has no name: give it with --name"},
  };
  // Each case overwrites bad.ics. The last one, a file with no name, stays on disk for the mixed
  // load below.
  for (const Case& c : kCases) {
    spit(dir_ / "bad.ics", c.text);
    std::vector<std::string> args = {"load-calendars"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back((dir_ / "bad.ics").string());
    Result r = admin(args);
    EXPECT_EQ(r.status, 1) << c.why;
    EXPECT_NE(r.err.find("bad.ics:" + std::to_string(c.line) + ": "), std::string::npos)
        << c.why << "\n" << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
  }
  // A good file and a refused one: neither is stored.
  spit(dir_ / "good.ics", head + "X-WR-CALNAME:XMAS\r\n" + good_event + "END:VCALENDAR\r\n");
  // good.ics is valid, but bad.ics has no name. Loading them in one call stores neither.
  Result r = admin({"load-calendars", (dir_ / "good.ics").string(), (dir_ / "bad.ics").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(stored().empty());
  // One --name for two files would store one calendar over the other.
  r = admin({"load-calendars", "--name", "XMAS", (dir_ / "good.ics").string(),
             (dir_ / "good.ics").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("load one .ics file per --name"), std::string::npos) << r.err;
  // Without --name, the calendar takes XMAS from X-WR-CALNAME.
  r = admin({"load-calendars", (dir_ / "good.ics").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stored()["XMAS"], std::vector<std::string>{"20261225"});
  // An event of several days: to the day before DTEND, or DURATION days.
  spit(dir_ / "long.ics",
       head + "X-WR-CALNAME:LONG\r\nBEGIN:VEVENT\r\nUID:a@t\r\nDTSTART;VALUE=DATE:20261224\r\n"
              "DTEND;VALUE=DATE:20261227\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:b@t\r\n"
              "DTSTART;VALUE=DATE:20261231\r\nDURATION:P2D\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  // DTEND is exclusive: 12/24 to 12/27 gives 24, 25 and 26. DURATION:P2D from 12/31 gives 12/31
  // and 01/01.
  r = admin({"load-calendars", (dir_ / "long.ics").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stored()["LONG"], (std::vector<std::string>{"20261224", "20261225", "20261226",
                                                        "20261231", "20270101"}));
  // A DTEND at the far end of the range before DTSTART (found by the fuzzer:
  // the days between overflowed) is an event of one day.
  spit(dir_ / "back.ics",
       head + "X-WR-CALNAME:BACK\r\nBEGIN:VEVENT\r\nUID:c@t\r\nDTSTART;VALUE=DATE:20260501\r\n"
              "DTEND;VALUE=DATE:19020101\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  r = admin({"load-calendars", (dir_ / "back.ics").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stored()["BACK"], std::vector<std::string>{"20260501"});
}

TEST_F(Calendars, EveryIcsTheToolWritesReadsBackInPythonIcalendar) {
  ASSERT_NO_FATAL_FAILURE(load_demo());
  // Calendars: one VCALENDAR each, an all-day event per date.
  Result text = admin({"dump-calendars"});
  ASSERT_EQ(text.status, 0) << text.err;
  Result ics = admin({"dump-calendars", "--format", "ics"});
  ASSERT_EQ(ics.status, 0) << ics.err;
  spit(dir_ / "cals.ics", ics.out);
  // multiple=True reads every VCALENDAR in the output. The script asserts that each event is
  // all-day, that its summary equals its calendar's name and that its UID is unique across all
  // calendars. The UIDS line parses like a name line, so dates_by_name files the UIDs under
  // "UIDS".
  const std::string read_calendars = R"py(
import sys, icalendar
uids = set()
for cal in icalendar.Calendar.from_ical(open(sys.argv[1], "rb").read(), multiple=True):
    days = []
    for ev in cal.walk("VEVENT"):
        start = ev.decoded("dtstart")
        assert not hasattr(start, "hour"), start
        assert str(ev["summary"]) == str(cal["x-wr-calname"])
        assert str(ev["uid"]) not in uids
        uids.add(str(ev["uid"]))
        days.append(start.strftime("%Y%m%d"))
    print(str(cal["x-wr-calname"]), " ".join(days))
print("UIDS", " ".join(sorted(uids)))
)py";
  Result r = python(read_calendars, {(dir_ / "cals.ics").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto got = dates_by_name(r.out);
  // Copied before the erase, so got compares calendars only.
  const std::vector<std::string> uids = got["UIDS"];
  got.erase("UIDS");
  EXPECT_EQ(got, dates_by_name(text.out));
  // The same calendars give the same UIDs again.
  spit(dir_ / "cals.ics", admin({"dump-calendars", "--format", "ics"}).out);
  r = python(read_calendars, {(dir_ / "cals.ics").string()});
  EXPECT_EQ(dates_by_name(r.out)["UIDS"], uids);

  // The forecast: an event per run of the csv form, all-day without AT,
  // timed at the AT in the installation's zone (AT 0200 is the next night).
  const std::vector<std::string> paris = {"TZ=Europe/Paris"};
  // The csv run uses no TZ, while the ics run below uses TZ=Europe/Paris. The two accept both the
  // mm/dd/yyyy and ISO forms of --from.
  Result csv = admin({"forecast", "--from", "12/24/2026", "--to", "2027-01-04", "--format", "csv"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  Result fc = admin({"forecast", "--from", "12/24/2026", "--to", "2027-01-04", "--format", "ics"},
                    paris);
  ASSERT_EQ(fc.status, 0) << fc.err;
  spit(dir_ / "forecast.ics", fc.out);
  // Each event prints its UID prefix before the first "-" as the production day, then its summary,
  // its start and either its zone or "all-day", giving four words per line.
  r = python(R"py(
import sys, icalendar
cal = icalendar.Calendar.from_ical(open(sys.argv[1], "rb").read())
uids = set()
for ev in cal.walk("VEVENT"):
    start = ev.decoded("dtstart")
    uid = str(ev["uid"])
    assert uid not in uids, uid
    uids.add(uid)
    production_day = uid.split("-")[0]
    if hasattr(start, "hour"):
        print("%s %s %s %s" % (production_day, ev["summary"], start.strftime("%Y%m%dT%H%M"),
                               start.tzinfo.zone))
    else:
        print("%s %s %s all-day" % (production_day, ev["summary"], start.strftime("%Y%m%d")))
)py",
             {(dir_ / "forecast.ics").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> runs, events;
  std::istringstream rows(csv.out);
  std::string line;
  // Drops the csv header row.
  std::getline(rows, line);
  while (std::getline(rows, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string cell; std::getline(ss, cell, ',');) f.push_back(cell);
    ASSERT_EQ(f.size(), 6u);
    // Builds keys such as "20261228 MASTER#BILLING" from date, workstation and schedule, the same
    // shape as the script's "production day, summary".
    runs.insert(f[0] + " " + f[1] + "#" + f[2]);
  }
  std::map<std::string, std::string> when;
  std::istringstream ev(r.out);
  while (std::getline(ev, line)) {
    const std::vector<std::string> w = words_of(line);
    ASSERT_EQ(w.size(), 4u) << line;
    events.insert(w[0] + " " + w[1]);
    when[w[0] + " " + w[1]] = w[2] + " " + w[3];
  }
  // As sets, so with unique UIDs asserted in the script, each csv run has one event and each event
  // one run.
  EXPECT_EQ(events, runs);
  EXPECT_EQ(when["20261228 MASTER#BILLING"], "20261228 all-day");
  EXPECT_EQ(when["20261228 FTA1#SHIPPING"], "20261228T0700 Europe/Paris");
  // MAINT of production day 12/28 runs at 0200, which falls on calendar day 12/29.
  EXPECT_EQ(when["20261228 MASTER#MAINT"], "20261229T0200 Europe/Paris");
  // Without a zone of its own the installation's clock is UTC.
  Result utc = admin({"forecast", "--from", "2026-12-28", "--to", "2026-12-28", "--format", "ics"});
  // Without TZ the 07:00 run is written as a UTC time with Z, and no VTIMEZONE appears.
  EXPECT_NE(utc.out.find("DTSTART:20261228T070000Z"), std::string::npos);
  EXPECT_EQ(utc.out.find("VTIMEZONE"), std::string::npos);
}

TEST_F(Calendars, JsonFormsParseInPythonAndAgreeWithTheText) {
  ASSERT_NO_FATAL_FAILURE(load_demo());
  // The three --from/--to forms used here (mm/dd/yyyy, ISO and yyyymmdd) must select the same
  // range.
  Result csv = admin({"forecast", "--from", "12/24/2026", "--to", "20270104", "--format", "csv"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  Result json = admin({"forecast", "--from", "2026-12-24", "--to", "01/04/2027", "--format", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  spit(dir_ / "f.json", json.out);
  // The script rebuilds the csv header and rows from the json, turning dates from yyyy-mm-dd into
  // yyyymmdd. Its output must then equal the tool's csv, order included, and every run must have
  // exactly the six keys.
  Result r = python(R"py(
import sys, json
print("date,workstation,schedule,level,time_key,priority")
for run in json.load(open(sys.argv[1])):
    assert sorted(run) == sorted(["date", "workstation", "schedule", "level", "time_key",
                                  "priority"]), run
    print("%s,%s,%s,%d,%d,%d" % (run["date"].replace("-", ""), run["workstation"],
                                 run["schedule"], run["level"], run["time_key"], run["priority"]))
)py",
             {(dir_ / "f.json").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, csv.out);
  // A range with no run is an empty array.
  json = admin({"forecast", "--from", "2026-12-24", "--to", "2026-12-25", "--format", "json",
                "MASTER#ADHOC"});
  EXPECT_EQ(json.out, "[]\n");

  struct Explained {
    const char* schedule;
    bool runs;
    const char* reason;
    const char* free_source;
    int clauses;
  };
  const Explained kExplained[] = {
      {"MASTER#STOCK", false, "EXCEPT clause 1 excludes it", "HOLIDAYS", 2},
      {"MASTER#LOADDW", true, "selected", "HOLIDAYS", 1},
      {"FTA1#INVENTRY", true, "selected", "FREEDAYS", 1},
      {"MASTER#WEEKCLOS", false, "no ON clause matches", "HOLIDAYS", 1},
  };
  for (const Explained& e : kExplained) {
    // Both the json and the text explanation are taken for the same schedule and day; the text is
    // the reference for each clause's outcome.
    Result x = admin({"explain", e.schedule, "--date", "2026-12-28", "--format", "json"});
    ASSERT_EQ(x.status, 0) << x.err;
    Result t = admin({"explain", e.schedule, "--date", "2026-12-28"});
    spit(dir_ / "x.json", x.out);
    // The first line summarises the verdict, with spaces in the reason turned into underscores so
    // it stays one word. Then one line per clause: CLAUSE, kind, number and whether it matched.
    r = python(R"py(
import sys, json
x = json.load(open(sys.argv[1]))
v = x["verdict"]
print(x["schedule"], x["date"], v["runs"], v["reason"].replace(" ", "_"), x["free_days"]["source"],
      len(x["clauses"]))
for c in x["clauses"]:
    for e in c["events"]:
        assert e["event"] in ("item", "calendar", "free_day", "moved", "offset",
                              "missing_calendar"), e
    print("CLAUSE", c["kind"], c["number"], c["matched"])
)py",
               {(dir_ / "x.json").string()});
    ASSERT_EQ(r.status, 0) << r.err << x.out;
    // Underscores, as the script writes the reason.
    std::string reason = e.reason;
    for (char& c : reason)
      if (c == ' ') c = '_';
    // Only the summary line is compared here; the CLAUSE lines are checked below.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              std::string(e.schedule) + " 2026-12-28 " + (e.runs ? "True " : "False ") + reason +
                  " " + e.free_source + " " + std::to_string(e.clauses))
        << x.out;
    // Each clause's outcome is the one the text form tells.
    std::istringstream lines(r.out);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      const std::vector<std::string> w = words_of(line);
      // An ON clause reads "matches" or "does not match", and any other kind reads as excluding.
      // For example, "CLAUSE EXCEPT 1 True" must appear in the text as "=> EXCEPT clause 1
      // excludes the date".
      const std::string outcome = w[1] == "ON" ? (w[3] == "True" ? "matches" : "does not match")
                                               : (w[3] == "True" ? "excludes the date"
                                                                 : "does not exclude the date");
      EXPECT_NE(t.out.find("=> " + w[1] + " clause " + w[2] + " " + outcome), std::string::npos)
          << line << "\n" << t.out;
    }
  }
}

}  // namespace
