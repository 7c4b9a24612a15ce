// vezerira-admin timer: the units it prints must be accepted by systemd for
// installations whose path needs escaping, must run the installation's own
// program at the production day's start, and a home that is no installation
// or a start that is no time of day is refused.
#include <pwd.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "src/vezerira/e2e_util.h"

namespace fs = std::filesystem;

namespace {

using vz_e2e::Result;
using vz_e2e::run;
using vz_e2e::slurp;
using vz_e2e::spit;

class Timer : public vz_e2e::Tree {
 protected:
  Timer() : Tree("timer") {}

  // A new installation at dir_/name.
  fs::path make(const std::string& name) {
    const fs::path home = dir_ / name;
    const Result r = run({admin_, "init", "--home", home.string(), "--cpu", "MASTER"}, dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    return home;
  }

  Result timer(const fs::path& home, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {admin_, "timer", "--home", home.string()};
    args.insert(args.end(), more.begin(), more.end());
    return run(args, dir_);
  }

  // Splits the printed units ("# /etc/systemd/system/NAME" before each) into
  // files of a directory of their own; returns their paths.
  std::vector<fs::path> write_units(const std::string& text, const fs::path& to) {
    fs::create_directories(to);
    std::vector<fs::path> files;
    const std::regex head(R"(^# /etc/systemd/system/(.*)$)");
    std::string name, body;
    std::istringstream in(text);
    auto flush = [&] {
      if (name.empty()) return;
      spit(to / name, body);
      files.push_back(to / name);
    };
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_match(line, m, head)) {
        flush();
        name = m[1].str();
        body.clear();
      } else {
        body += line + "\n";
      }
    }
    flush();
    return files;
  }
};

bool have_systemd_analyze() {
  return access("/usr/bin/systemd-analyze", X_OK) == 0 || access("/bin/systemd-analyze", X_OK) == 0;
}

// Directory names with every character that one of the syntaxes involved
// treats specially: blanks (ExecStart words), "%" (specifiers), "$"
// (variables), quotes and backslashes (ExecStart quoting), "-" (escaped in
// unit names) and non-ASCII text. Two kinds of home cannot be written in a
// unit and are refused: a trailing backslash continues the Description= and
// WorkingDirectory= lines onto the next one (swallowing ExecStart=), and
// systemd ignores an assignment that is not UTF-8. The crontab line, quoted
// for the shell, still serves them.
TEST_F(Timer, UnitsOfOddlyNamedHomesPassSystemdVerify) {
  struct Case {
    const char* dir;
    const char* unit_name;  // what systemd-escape --path makes of dir_/dir, after the temp part
    const char* refused = nullptr;  // a part of the refusal, when the home cannot be in a unit
  };
  const Case kCases[] = {
      {"ends\\", "", "a line ending in a backslash"},
      {"latin1 \xe9t\xe9", "", "not UTF-8"},
      {"cut \xc3", "", "not UTF-8"},
      {"overlong \xc0\xaf", "", "not UTF-8"},
      {"surrogate \xed\xa0\x80", "", "not UTF-8"},
      {"plain", "plain"},
      {"two words", "two\\x20words"},
      {"100%_sure", "100\\x25_sure"},
      {"cost$HOME", "cost\\x24HOME"},
      {"say \"hi\"", "say\\x20\\x22hi\\x22"},
      {"back\\slash", "back\\x5cslash"},
      {"it's-dashed", "it\\x27s\\x2ddashed"},
      {"zürich.d", "z\\xc3\\xbcrich.d"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dir);
    const fs::path home = make(c.dir);
    if (c.refused != nullptr) {
      Result r = timer(home);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("cannot be written in a unit file"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.refused), std::string::npos) << r.err;
      r = timer(home, {"--cron"});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("/bin/vezerira' -autoday\n"), std::string::npos) << r.out;
      continue;
    }
    const Result r = timer(home);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<fs::path> units = write_units(r.out, dir_ / "units" / c.dir);
    ASSERT_EQ(units.size(), 2u) << r.out;
    const std::string base = units[0].stem().string();
    EXPECT_TRUE(base.ends_with(std::string("-") + c.unit_name)) << base;
    EXPECT_EQ(units[0].extension(), ".service");
    EXPECT_EQ(units[1].filename(), base + ".timer");
    const std::string service = slurp(units[0]);
    EXPECT_NE(service.find("\nType=oneshot\n"), std::string::npos) << service;
    EXPECT_NE(service.find("\nUser=" + std::string(getpwuid(geteuid())->pw_name) + "\n"),
              std::string::npos) << service;
    EXPECT_NE(slurp(units[1]).find("\nPersistent=true\n"), std::string::npos);
    // The production day in progress, not the calendar date: a run made up at
    // boot before start builds the day that was missed.
    EXPECT_NE(service.find(" -autoday"), std::string::npos) << service;
    EXPECT_EQ(service.find("-autodate"), std::string::npos) << service;
    if (!have_systemd_analyze()) continue;
    // verify checks that ExecStart names an executable file: a badly quoted
    // path names none.
    const Result v = run({"/usr/bin/env", "systemd-analyze", "verify", "--man=no",
                          units[0].string(), units[1].string()},
                         dir_);
    EXPECT_EQ(v.status, 0) << v.out << v.err << service;
    EXPECT_EQ(v.err, "") << service;
  }
  if (!have_systemd_analyze()) GTEST_SKIP() << "systemd-analyze is not installed";
}

// The timer fires at "start" of kovrin/globalopts; the crontab line uses the
// same time and quotes the paths for the shell.
TEST_F(Timer, FiresAtTheStartOfTheProductionDay) {
  struct Case {
    const char* globalopts;
    const char* on_calendar;
    const char* cron_time;
  };
  const Case kCases[] = {
      {"master = MASTER\nstart = 0600\n", "OnCalendar=*-*-* 06:00:00", "0 6 * * *"},
      {"master = MASTER\nstart = 2359\n", "OnCalendar=*-*-* 23:59:00", "59 23 * * *"},
      {"master = MASTER\nstart = 45\n", "OnCalendar=*-*-* 00:45:00", "45 0 * * *"},
      // Without "start" the day starts at midnight, as the selection takes it.
      {"master = MASTER\n", "OnCalendar=*-*-* 00:00:00", "0 0 * * *"},
  };
  const fs::path home = make("it's 100%");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.globalopts);
    spit(home / "kovrin" / "globalopts", c.globalopts);
    Result r = timer(home);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("\n") + c.on_calendar + "\n"), std::string::npos) << r.out;
    r = timer(home, {"--cron"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string quoted = "'" + dir_.string() + "/it'\\''s 100\\%";
    EXPECT_NE(r.out.find(std::string("\n") + c.cron_time + " cd " + quoted + "' && exec " + quoted +
                         "/bin/vezerira' -autoday\n"),
              std::string::npos)
        << r.out;
  }
}

TEST_F(Timer, RefusesWhatCannotBeRun) {
  const fs::path home = make("inst");
  fs::create_directories(dir_ / "empty");
  struct Case {
    const char* why;
    std::vector<std::string> args;
    const char* globalopts;  // null: as init wrote it
    const char* error;       // a part of the refusal
  };
  const Case kCases[] = {
      {"not an installation", {"--home", (dir_ / "empty").string()}, nullptr, "is not an installation"},
      {"no home", {}, nullptr, "needs --home"},
      {"unknown user", {"--home", home.string(), "--user", "no-such-user-here"}, nullptr,
       "no user \"no-such-user-here\""},
      {"both outputs", {"--home", home.string(), "--install", "--cron"}, nullptr, "give one"},
      {"start past midnight", {"--home", home.string()}, "start = 2400\n", "not a time of day"},
      {"minutes past 59", {"--home", home.string()}, "start = 0675\n", "not a time of day"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    spit(home / "kovrin" / "globalopts",
         std::string("master = MASTER\n") + (c.globalopts != nullptr ? c.globalopts : "start = 0600\n"));
    std::vector<std::string> args = {admin_, "timer"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = run(args, dir_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

// --install writes into the system's unit directory: refused, with the way
// out, for anybody but root (the test runs it as "nobody" when it is root).
TEST_F(Timer, InstallNeedsRoot) {
  if (geteuid() != 0) {
    const Result r = timer(make("inst"), {"--install"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("must run as root"), std::string::npos) << r.err;
    return;
  }
  const fs::path home = make("inst");
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  const Result r = run({admin_, "timer", "--home", home.string(), "--install"}, dir_, -1, "", {}, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("must run as root"), std::string::npos) << r.err;
}

}  // namespace
