// The admin tool's diagnostics keep their two documented forms, whichever
// command and whichever layer refuses: "vezerira-admin: WHAT: WHY" (a warning
// has "warning" for WHAT), and "FILE:LINE: reason" for a place in an input
// file. Scripts read them, so every line of standard error of a refused
// command is held to one of the two, and the status to the documented 1.
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "src/vezerira/e2e_util.h"

namespace fs = std::filesystem;

namespace {

using vz_e2e::Result;
using vz_e2e::run;
using vz_e2e::spit;

// Each test runs the built admin program in dir_, so the relative file names in its cases resolve
// there, against the installation under home_.
class Messages : public vz_e2e::Tree {
 protected:
  Messages() : Tree("msg") {}

  // An installation of master MASTER with one schedule and one calendar.
  void lay_out() {
    Result r = run({admin_, "init", "--home", home_.string(), "--cpu", "MASTER"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    // The loaded schedule MASTER#DAILY gives the delete and explain cases a name that exists
    // beside the missing MASTER#NOSUCH. It also makes "delete-schedule DAILY" fail on the missing
    // workstation rather than on an unknown name.
    spit(dir_ / "s.txt", "SCHEDULE MASTER#DAILY ON EVERYDAY\n:\nJ1\nEND\n");
    // A calendar made only of plain dates, with no rule words, so that extend-calendars finds
    // nothing kept by rules and refuses.
    spit(dir_ / "c.txt", "HOLIDAYS 20261225\n");
    r = admin({"load-schedules", "s.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = admin({"load-calendars", "c.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Runs the admin program with the global --home placed before the command, which is how most
  // cases are run.
  Result admin(std::vector<std::string> args) {
    args.insert(args.begin(), {admin_, "--home", home_.string()});
    return run(args, dir_);
  }
};

// Splits on newlines, so a final newline adds no empty last line. An empty text gives an empty
// vector, which the tests count as a failure.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct Case {
  const char* what;
  // A leading "-" is replaced by the program alone, so --home appears only where the case writes
  // it. This is for the global options and for the commands that take their own --home.
  std::vector<std::string> args;  // after --home; a leading "-" drops --home
  int status;
  // Each is the start of one line of standard error (the WHAT with it).
  std::vector<std::string> lines;
};

TEST_F(Messages, EveryRefusalIsInADocumentedForm) {
  ASSERT_NO_FATAL_FAILURE(lay_out());
  fs::create_directory(dir_ / "adir");
  spit(dir_ / "outside.txt", "JOB1\nSCHEDULE MASTER#X ON EVERYDAY\n:\nJ1\nEND\n");
  // The explicit length keeps the NUL: "SCHEDULE MASTER#X" is 17 characters, and the NUL makes 18.
  // Without the length, the string would stop before the NUL and the file would hold plain text.
  spit(dir_ / "nul.txt", std::string("SCHEDULE MASTER#X\0", 18));
  spit(dir_ / "syntax.txt", "SCHEDULE MASTER#X\nON EVERYDAY\nAT 2561\n:\nJ1\nEND\n");
  spit(dir_ / "badcal.txt", "HOLIDAYS 20261225\nNEWYEAR 20271345\n");
  spit(dir_ / "bad.msg", "$set 1\nnot a number\n");
  const std::string home = home_.string();
  const std::string missing = (dir_ / "missing.txt").string();
  // Each expected line is only a prefix, so text from the operating system or a catalog can
  // follow. The calendar case even leaves the errno text after "missing.txt: " open.
  const Case kCases[] = {
      {"a file that does not exist",
       {"load-schedules", "missing.txt"},
       1,
       {"vezerira-admin: cannot read missing.txt: No such file or directory",
        "vezerira-admin: load-schedules: nothing was stored"}},
      {"a calendar file that does not exist",
       {"load-calendars", "missing.txt"},
       1,
       {"vezerira-admin: cannot read missing.txt: ",
        "vezerira-admin: load-calendars: nothing was stored"}},
      {"an input that cannot be read: a directory",
       {"load-schedules", "adir"},
       1,
       {"vezerira-admin: cannot read adir: Is a directory",
        "vezerira-admin: load-schedules: nothing was stored"}},
      {"a calendar input that cannot be read: a directory",
       {"load-calendars", "adir"},
       1,
       {"vezerira-admin: cannot read adir: Is a directory",
        "vezerira-admin: load-calendars: nothing was stored"}},
      {"an input that is not text", {"load-schedules", "nul.txt"}, 1,
       {"vezerira-admin: nul.txt: holds a NUL byte"}},
      {"an input error is given with its file and line",
       {"load-schedules", "outside.txt"},
       1,
       {"outside.txt:1: text outside a SCHEDULE ... END statement",
        "vezerira-admin: load-schedules: nothing was stored"}},
      {"a schedule's syntax error: the language's catalog text, with its file and line",
       {"load-schedules", "syntax.txt"},
       1,
       {"syntax.txt:3: ", "vezerira-admin: load-schedules: nothing was stored"}},
      {"a calendar's bad date, with its file and line",
       {"load-calendars", "badcal.txt"},
       1,
       {"badcal.txt:2: ", "vezerira-admin: load-calendars: nothing was stored"}},
      {"delete of a schedule that is not there: the database layer's text",
       {"delete-schedule", "MASTER#NOSUCH"},
       1,
       {"vezerira-admin: delete-schedule: MASTER#NOSUCH: The schedule or calendar was not found",
        "vezerira-admin: delete-schedule: nothing was changed"}},
      {"delete of a calendar that is not there",
       {"delete-calendar", "NOSUCH"},
       1,
       {"vezerira-admin: delete-calendar: NOSUCH: The schedule or calendar was not found",
        "vezerira-admin: delete-calendar: nothing was changed"}},
      {"delete of a name that cannot be one",
       {"delete-schedule", "MASTER#9X"},
       1,
       {"vezerira-admin: delete-schedule: the name 9X"}},
      {"delete without the workstation", {"delete-schedule", "DAILY"}, 1,
       {"vezerira-admin: delete-schedule: needs the workstation"}},
      {"a bad option value", {"dump-calendars", "--format", "pdf"}, 1,
       {"vezerira-admin: dump-calendars: --format must be text or ics"}},
      {"an unknown option of a loader", {"load-calendars", "--bogus", "c.txt"}, 1,
       {"vezerira-admin: load-calendars: unknown option \"--bogus\""}},
      {"an option without its value", {"load-calendars", "--until"}, 1,
       {"vezerira-admin: load-calendars: --until needs a value"}},
      {"too many arguments", {"dump-schedules", "A", "B"}, 1,
       {"vezerira-admin: dump-schedules: takes at most one"}},
      {"no file to load", {"load-schedules"}, 1,
       {"vezerira-admin: load-schedules: needs at least one file"}},
      {"extend-calendars with nothing kept by rules", {"extend-calendars"}, 1,
       {"vezerira-admin: extend-calendars: no calendar is given by rules"}},
      {"an unknown command", {"frobnicate"}, 1,
       {"vezerira-admin: frobnicate: unknown command"}},
      {"--home without its directory", {"-", "--home"}, 1,
       {"vezerira-admin: --home: needs a directory"}},
      {"init over an installation",
       {"-", "init", "--home", home, "--cpu", "MASTER"},
       1,
       {"vezerira-admin: " + home + ": already holds an installation"}},
      {"init without its arguments", {"-", "init"}, 1, {"vezerira-admin: init: needs --home"}},
      {"timer without --home", {"-", "timer"}, 1, {"vezerira-admin: timer: needs --home DIR"}},
      {"a compiler's input error has its file and line",
       {"compile-catalog", "bad.msg", "bad.cat"},
       1,
       {"bad.msg:2: "}},
      {"a compiler's source that does not exist",
       {"compile-security", "missing.txt", "sec.out"},
       1,
       {"vezerira-admin: missing.txt: No such file or directory"}},
      {"a compiler without its files", {"compile-catalog", "bad.msg"}, 1,
       {"vezerira-admin: compile-catalog: needs SRC and OUT"}},
      {"explain of a schedule that is not there",
       {"explain", "MASTER#NOSUCH", "--date", "20261228"},
       1,
       {"vezerira-admin: explain: there is no schedule MASTER#NOSUCH"}},
      {"forecast without its range", {"forecast", "--to", "20261228"}, 1,
       {"vezerira-admin: forecast: needs --from DATE and --to DATE"}},
  };
  // plain requires a WHAT with no colon and a non-empty WHY, which may itself hold colons.
  // "vezerira-admin: delete-schedule: MASTER#NOSUCH: The ..." matches with WHAT "delete-schedule".
  // at_line requires a line number from 1 without a leading zero, as in "outside.txt:1: text
  // outside ...".
  const std::regex plain(R"(^vezerira-admin: [^:]+: .+$)");
  const std::regex at_line(R"(^[^:]+:[1-9][0-9]*: .+$)");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    // The "-" is replaced in place by the program, so the rest of the case's words keep their
    // order.
    if (!args.empty() && args[0] == "-") {
      args.erase(args.begin());
      args.insert(args.begin(), admin_);
    } else {
      args.insert(args.begin(), {admin_, "--home", home});
    }
    const Result r = run(args, dir_);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::vector<std::string> lines = lines_of(r.err);
    // A refusal that prints nothing fails this check, just as one printed in a wrong form would.
    EXPECT_FALSE(lines.empty());
    for (const std::string& line : lines) {
      // Every line of standard error is held to a form, not only the expected ones, so an extra
      // undocumented line fails too.
      EXPECT_TRUE(std::regex_match(line, plain) || std::regex_match(line, at_line))
          << "not in a documented form: " << line;
    }
    for (const std::string& want : c.lines) {
      bool found = false;
      // rfind(want, 0) == 0 tests whether the line starts with want; one matching line anywhere in
      // standard error is enough.
      for (const std::string& line : lines) found = found || line.rfind(want, 0) == 0;
      EXPECT_TRUE(found) << "no line begins with: " << want << "\n" << r.err;
    }
  }
}

// The texts of the database layer name the command that met them, also when
// the database itself is what is wrong.
TEST_F(Messages, DatabaseRefusalsNameTheirStep) {
  ASSERT_NO_FATAL_FAILURE(lay_out());
  const std::regex plain(R"(^vezerira-admin: [^:]+: .+$)");
  // An undo journal left by an interrupted change: every change is refused
  // until a rebuild.
  const fs::path undo = home_ / "kovrin" / "mastsked.undo";
  // Any file at the undo journal's path makes the database refuse changes; the contents here are
  // not a journal at all.
  spit(undo, "not a journal");
  Result r = admin({"load-schedules", "s.txt"});
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> lines = lines_of(r.err);
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, plain)) << line;
  // Although the fault is in the database, the first line must still name the command that met it.
  EXPECT_EQ(lines[0].rfind("vezerira-admin: load-schedules: ", 0), 0u) << r.err;
  // The refusal must tell the user how to recover, that is, to run a rebuild.
  EXPECT_NE(r.err.find("vezerira-admin rebuild"), std::string::npos) << r.err;
  // Removed so that the next step meets only the missing file and not this refusal as well.
  fs::remove(undo);

  // A database file that is missing: named by its path.
  fs::remove(home_ / "kovrin" / "calendars");
  r = admin({"dump-calendars"});
  EXPECT_EQ(r.status, 1);
  // The WHAT here is the full path of the missing file. The plain form therefore holds only while
  // that path has no colon, which the fixture's directory is relied on to satisfy.
  EXPECT_EQ(r.err.rfind("vezerira-admin: " + (home_ / "kovrin" / "calendars").string() + ": ", 0),
            0u)
      << r.err;
  for (const std::string& line : lines_of(r.err))
    EXPECT_TRUE(std::regex_match(line, plain)) << line;
}

}  // namespace
