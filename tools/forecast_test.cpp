// forecast and explain on real installations made by the admin tool: the
// forecast of a generated installation against vezerira -date for every date
// of a year, explain against both on a sample of dates, the three warnings,
// a what-if against the same files really loaded, and the refusals.
#include "bench/selection/generate.h"
#include "src/vezerira/e2e_util.h"

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vz_e2e::Result;
using vz_e2e::run;
using vz_e2e::slurp;
using vz_e2e::spit;

// Small enough for a year of runs of the program under the sanitizers, large
// enough that every kind of run cycle of the generator is drawn.
constexpr int kSchedules = 200;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// WS#NAME of each schedule of a production schedule file, in file order.
std::vector<std::string> prodsked_schedules(const std::string& file) {
  std::vector<std::string> out;
  for (const std::string& line : lines_of(file)) {
    if (line.rfind("SCHEDULE ", 0) == 0) out.push_back(line.substr(9));
  }
  return out;
}

// The csv rows by date (yyyymmdd): WS#NAME in row order; the header is checked.
std::map<std::string, std::vector<std::string>> csv_by_date(const std::string& csv) {
  std::map<std::string, std::vector<std::string>> out;
  std::vector<std::string> rows = lines_of(csv);
  EXPECT_FALSE(rows.empty());
  if (rows.empty()) return out;
  EXPECT_EQ(rows[0], "date,workstation,schedule,level,time_key,priority");
  for (std::size_t i = 1; i < rows.size(); ++i) {
    std::vector<std::string> f;
    std::stringstream ss(rows[i]);
    for (std::string cell; std::getline(ss, cell, ',');) f.push_back(cell);
    EXPECT_EQ(f.size(), 6u) << rows[i];
    if (f.size() < 3) continue;
    out[f[0]].push_back(f[1] + "#" + f[2]);
  }
  return out;
}

// "2026/03/10" for a date of a year, day by day (civil arithmetic, no zones).
std::vector<std::string> days_of(int year) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  std::vector<std::string> out;
  for (int m = 1; m <= 12; ++m) {
    int n = kDays[m - 1] + (m == 2 && year % 4 == 0 ? 1 : 0);
    for (int d = 1; d <= n; ++d) {
      char s[48];
      std::snprintf(s, sizeof s, "%04d/%02d/%02d", year, m, d);
      out.push_back(s);
    }
  }
  return out;
}

std::string compact(const std::string& ymd_slashed) {
  std::string s;
  for (char c : ymd_slashed)
    if (c != '/') s += c;
  return s;
}

class Forecast : public vz_e2e::Tree {
 protected:
  Forecast() : Tree("forecast") {}

  Result admin(std::vector<std::string> args) {
    args.insert(args.begin(), {admin_, "--home", home_.string()});
    return run(args, dir_);
  }

  // An installation of MASTER with year/month/day dates and these files loaded.
  void lay_out(const std::string& calendars, const std::string& schedules) {
    Result r = run({admin_, "init", "--home", home_.string(), "--cpu", "MASTER", "--dateformat",
                    "0"},
                   dir_);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    if (!calendars.empty()) {
      spit(dir_ / "cals.txt", calendars);
      r = admin({"load-calendars", (dir_ / "cals.txt").string()});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    spit(dir_ / "scheds.txt", schedules);
    r = admin({"load-schedules", (dir_ / "scheds.txt").string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
};

TEST_F(Forecast, EveryDateOfAYearAgreesWithTheSelectionAndExplainAgreesOnASample) {
  const vz_gen::Installation gen = vz_gen::generate(kSchedules, false);
  ASSERT_NO_FATAL_FAILURE(lay_out(gen.calendars, gen.schedules));
  Result f = admin({"forecast", "--from", "20260101", "--to", "2026/12/31", "--format", "csv"});
  ASSERT_EQ(f.status, 0) << f.err;
  const auto forecast = csv_by_date(f.out);

  std::set<std::string> every;
  for (const std::string& day : days_of(2026)) {
    const fs::path plan = dir_ / "prodsked";
    Result r = vz({"-date", day, "-prodsked", plan.string()});
    ASSERT_EQ(r.status, 0) << day << ": " << r.err;
    const std::vector<std::string> selected = prodsked_schedules(slurp(plan));
    auto it = forecast.find(compact(day));
    const std::vector<std::string> none;
    EXPECT_EQ(it != forecast.end() ? it->second : none, selected) << "-date " << day;
    every.insert(selected.begin(), selected.end());
  }
  // The year must have exercised the installation, not agreed on empty days.
  EXPECT_GT(every.size(), static_cast<std::size_t>(kSchedules / 2));

  std::vector<std::string> names;
  for (const std::string& line : lines_of(gen.schedules)) {
    if (line.rfind("SCHEDULE ", 0) == 0) {
      std::string id = line.substr(9);
      names.push_back(id.substr(0, id.find(' ')));
    }
  }
  ASSERT_EQ(names.size(), static_cast<std::size_t>(kSchedules));
  // The working day after a holiday on a Friday and a weekend (free-day
  // rules and workday offsets cross them), and a year end inside the
  // FREEDAYS calendar.
  for (const char* day : {"2026/05/04", "2026/12/31"}) {
    const auto& chosen = forecast.at(compact(day));
    const std::set<std::string> runs(chosen.begin(), chosen.end());
    for (const std::string& name : names) {
      Result e = admin({"explain", name, "--date", day});
      ASSERT_EQ(e.status, 0) << name << " " << day << ": " << e.err;
      const bool says_runs = e.out.find("Verdict: " + name + " runs on") != std::string::npos;
      const bool says_not = e.out.find("Verdict: " + name + " does not run") != std::string::npos;
      EXPECT_TRUE(says_runs != says_not) << e.out;
      EXPECT_EQ(says_runs, runs.count(name) == 1) << name << " on " << day << ":\n" << e.out;
    }
  }
}

struct WarningCase {
  const char* what;
  const char* calendars;
  const char* schedules;
  const char* warning;  // a line of standard error; null: no warning at all
};

const WarningCase kWarnings[] = {
    {"a calendar that ends inside the range",
     "PAYDAYS 20260110 20260125 20260210\n",
     "SCHEDULE MASTER#PAYROLL ON PAYDAYS\n:\nJ1\nEND\n",
     "vezerira-admin: warning: calendar PAYDAYS has no date after 26/02/10; used by "
     "MASTER#PAYROLL"},
    {"a calendar that reaches past the range warns of nothing",
     "PAYDAYS 20260110 20260125 20260410\n",
     "SCHEDULE MASTER#PAYROLL ON PAYDAYS\n:\nJ1\nEND\n", nullptr},
    {"HOLIDAYS, consulted through WORKDAYS, ends inside the range",
     "HOLIDAYS 20260101 20260201\n",
     "SCHEDULE MASTER#BILL ON WORKDAYS\n:\nJ1\nEND\n",
     "vezerira-admin: warning: calendar HOLIDAYS has no date after 26/02/01; used by "
     "MASTER#BILL"},
    {"a calendar that does not exist",
     "",
     "SCHEDULE MASTER#GHOST ON NOSUCH +1 WORKDAYS\n:\nJ1\nEND\n",
     "vezerira-admin: warning: schedule MASTER#GHOST names calendar NOSUCH, which does not "
     "exist"},
    {"a FREEDAYS calendar that does not exist",
     "",
     "SCHEDULE MASTER#FREE FREEDAYS PLANT ON WORKDAYS\n:\nJ1\nEND\n",
     "vezerira-admin: warning: schedule MASTER#FREE names calendar PLANT, which does not exist"},
    {"a FOLLOWS of a schedule that is not in the database",
     "",
     "SCHEDULE MASTER#AFTER ON EVERYDAY FOLLOWS OTHER#GONE\n:\nJ1\nEND\n",
     "vezerira-admin: warning: schedule MASTER#AFTER follows OTHER#GONE, which is not in the "
     "database"},
    {"a FOLLOWS of a stored schedule warns of nothing",
     "",
     "SCHEDULE MASTER#FIRST ON EVERYDAY\n:\nJ1\nEND\n"
     "SCHEDULE MASTER#AFTER ON EVERYDAY FOLLOWS MASTER#FIRST\n:\nJ1\nEND\n",
     nullptr},
};

TEST_F(Forecast, WarnsOfCalendarsRunningOutMissingCalendarsAndMissingPredecessors) {
  for (const WarningCase& c : kWarnings) {
    fs::remove_all(home_);
    ASSERT_NO_FATAL_FAILURE(lay_out(c.calendars, c.schedules)) << c.what;
    // csv warns as text does, through the same lines.
    for (const char* format : {"text", "html"}) {
      Result r = admin({"forecast", "--from", "20260101", "--to", "20260331", "--format", format});
      EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
      if (std::string(format) == "html") {
        // Above the grid, escaped for the page.
        const std::size_t grid = r.out.find("<table");
        if (c.warning == nullptr) {
          EXPECT_EQ(r.out.find("class=\"warnings\""), std::string::npos) << c.what;
        } else {
          const std::string text = std::string(c.warning).substr(25);  // after "...: warning: "
          const std::size_t at = r.out.find("<li>" + text + "</li>");
          EXPECT_TRUE(at != std::string::npos && at < grid) << c.what << "\n" << r.out.substr(0, 2000);
        }
        EXPECT_EQ(r.err, "") << c.what;
        continue;
      }
      if (c.warning == nullptr) {
        EXPECT_EQ(r.err, "") << c.what << " (" << format << ")";
      } else {
        EXPECT_EQ(r.err, std::string(c.warning) + "\n") << c.what << " (" << format << ")";
      }
    }
  }
}

TEST_F(Forecast, WhatIfAndItsDifferenceEqualTheForecastAfterReallyLoadingTheFiles) {
  ASSERT_NO_FATAL_FAILURE(lay_out(
      "HOLIDAYS 20261225 20261226 20270101\nMONTHEND 20261130 20261231 20270131\n",
      "SCHEDULE MASTER#DAILY ON WORKDAYS\n:\nJ1\nEND\n"
      "SCHEDULE MASTER#CLOSE ON MONTHEND FDPREV\n:\nJ1\nEND\n"
      "SCHEDULE MASTER#NEWYEAR ON 2027/01/01\n:\nJ1\nEND\n"
      "SCHEDULE MASTER#REPORT ON MONTHEND FOLLOWS MASTER#CLOSE\n:\nJ1\nEND\n"));
  // The change: a new holiday, a run cycle changed, a schedule added, and
  // one calendar file given by content, one by --with-calendars.
  spit(dir_ / "change.txt",
       "# a comment first\nSCHEDULE MASTER#NEWYEAR ON 2027/01/04\n:\nJ1\nEND\n"
       "SCHEDULE MASTER#YEAREND ON 2026/12/31\n:\nJ1\nEND\n");
  spit(dir_ / "hol.txt", "HOLIDAYS 20261224 20261225 20261226 20270101\n");
  spit(dir_ / "month.cal", "MONTHEND 20261130 20261230 20270131\n");
  const std::vector<std::string> range = {"forecast", "--from", "20261201", "--to", "20270115",
                                          "--format", "csv"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = range;
    a.insert(a.end(), extra.begin(), extra.end());
    return admin(a);
  };
  const std::vector<std::string> files = {"--with", (dir_ / "change.txt").string(),
                                          (dir_ / "hol.txt").string(), "--with-calendars",
                                          (dir_ / "month.cal").string()};
  Result before = admin(range);
  ASSERT_EQ(before.status, 0) << before.err;
  Result what_if = with(files);
  ASSERT_EQ(what_if.status, 0) << what_if.err;
  std::vector<std::string> diff_args = files;
  diff_args.push_back("--diff");
  Result diff = with(diff_args);
  ASSERT_EQ(diff.status, 0) << diff.err;
  Result diff_text = admin([&] {
    std::vector<std::string> a = {"forecast", "--from", "20261201", "--to", "20270115"};
    a.insert(a.end(), diff_args.begin(), diff_args.end());
    return a;
  }());
  ASSERT_EQ(diff_text.status, 0) << diff_text.err;

  // Nothing was stored by the what-if.
  Result again = admin(range);
  EXPECT_EQ(again.out, before.out);

  Result r = admin({"load-schedules", (dir_ / "change.txt").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  r = admin({"load-calendars", (dir_ / "hol.txt").string(), (dir_ / "month.cal").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  Result after = admin(range);
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(what_if.out, after.out);
  EXPECT_NE(before.out, after.out);

  // The difference: what the loaded forecast has and the old one has not,
  // and the reverse, date by date.
  const auto old_rows = csv_by_date(before.out), new_rows = csv_by_date(after.out);
  std::set<std::string> want, want_text;
  std::set<std::string> dates;
  for (const auto& [d, v] : old_rows) dates.insert(d);
  for (const auto& [d, v] : new_rows) dates.insert(d);
  for (const std::string& d : dates) {
    const auto o = old_rows.count(d) ? old_rows.at(d) : std::vector<std::string>();
    const auto n = new_rows.count(d) ? new_rows.at(d) : std::vector<std::string>();
    const std::set<std::string> os(o.begin(), o.end()), ns(n.begin(), n.end());
    // The installation's date format, year/month/day with two-digit years.
    const std::string slashed = d.substr(2, 2) + "/" + d.substr(4, 2) + "/" + d.substr(6, 2);
    for (const std::string& s : ns)
      if (!os.count(s)) {
        want.insert("+," + d + "," + s.substr(0, s.find('#')) + "," + s.substr(s.find('#') + 1));
        want_text.insert("+ " + slashed + " " + s);
      }
    for (const std::string& s : os)
      if (!ns.count(s)) {
        want.insert("-," + d + "," + s.substr(0, s.find('#')) + "," + s.substr(s.find('#') + 1));
        want_text.insert("- " + slashed + " " + s);
      }
  }
  std::set<std::string> got, got_text;
  std::vector<std::string> rows = lines_of(diff.out);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0], "change,date,workstation,schedule,level,time_key,priority");
  for (std::size_t i = 1; i < rows.size(); ++i) {
    std::size_t cut = rows[i].find(',');
    for (int k = 0; k < 3 && cut != std::string::npos; ++k) cut = rows[i].find(',', cut + 1);
    got.insert(rows[i].substr(0, cut));
  }
  for (const std::string& line : lines_of(diff_text.out)) got_text.insert(line);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got_text, want_text);
  // The change does something on each of these: a guard against a diff that
  // is empty because both sides are.
  EXPECT_TRUE(want_text.count("+ 26/12/31 MASTER#YEAREND"));
  EXPECT_TRUE(want_text.count("- 27/01/01 MASTER#NEWYEAR"));
  EXPECT_TRUE(want_text.count("- 26/12/24 MASTER#DAILY"));
}

// Every regular file under dir (links followed), by its path below dir.
std::map<std::string, std::string> files_under(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(
           dir, fs::directory_options::follow_directory_symlink)) {
    if (fs::is_regular_file(e.path())) out[fs::relative(e.path(), dir).string()] = slurp(e.path());
  }
  return out;
}

// The layouts an installation is found in: the database directory a link to
// another volume or placed elsewhere by localopts, a named pipe among its
// files, the temporary directory inside the home. The what-if works on each
// and leaves every byte of the database as it was.
TEST_F(Forecast, WhatIfStoresNothingInTheInstallationWhateverItsLayout) {
  struct Layout {
    const char* name;
    // Rearranges the installation; returns the directory of its database.
    std::function<fs::path(const fs::path& home, const fs::path& dir)> arrange;
    bool from_home;  // run with the home as the current directory
    bool tmpdir_in_home;
  };
  auto move_database = [](const fs::path& home, const fs::path& to) {
    fs::create_directories(to);
    for (const auto& e : fs::directory_iterator(home / "kovrin")) {
      if (e.path().filename() != "globalopts") fs::rename(e.path(), to / e.path().filename());
    }
  };
  auto append = [](const fs::path& file, const std::string& text) {
    spit(file, slurp(file) + text);
  };
  const Layout layouts[] = {
      {"database directory is a link",
       [](const fs::path& home, const fs::path& dir) {
         fs::rename(home / "kovrin", dir / "volume");
         fs::create_directory_symlink(dir / "volume", home / "kovrin");
         return dir / "volume";
       },
       false, false},
      {"kovrindirectory absolute",
       [&](const fs::path& home, const fs::path& dir) {
         move_database(home, dir / "db");
         append(home / "localopts", "kovrindirectory = " + (dir / "db").string() + "\n");
         return dir / "db";
       },
       false, false},
      {"kovrindirectory relative, run from the home",
       [&](const fs::path& home, const fs::path&) {
         move_database(home, home / "data");
         append(home / "localopts", "kovrindirectory = data\n");
         return home / "data";
       },
       true, false},
      {"named pipes in the installation",
       [](const fs::path& home, const fs::path&) {
         EXPECT_EQ(mkfifo((home / "kovrin" / "feed").c_str(), 0600), 0);
         EXPECT_EQ(mkfifo((home / "events").c_str(), 0600), 0);
         return home / "kovrin";
       },
       false, false},
      {"TMPDIR inside the home",
       [](const fs::path& home, const fs::path&) {
         fs::create_directories(home / "tmp");
         return home / "kovrin";
       },
       false, true},
  };
  spit(dir_ / "change.txt", "SCHEDULE MASTER#YEAREND ON 2026/12/28\n:\nJ9\nEND\n");
  spit(dir_ / "hol.txt", "HOLIDAYS 20261228\n");
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    std::error_code ec;
    fs::remove_all(home_, ec);
    ASSERT_NO_FATAL_FAILURE(lay_out("HOLIDAYS 20261225\n",
                                    "SCHEDULE MASTER#DAILY ON WORKDAYS\n:\nJ1\nEND\n"
                                    "SCHEDULE MASTER#YEAREND ON 2026/12/31\n:\nJ1\nEND\n"));
    const fs::path db = l.arrange(home_, dir_);
    const fs::path cwd = l.from_home ? home_ : dir_;
    std::vector<std::string> env;
    if (l.tmpdir_in_home) env.push_back("TMPDIR=" + (home_ / "tmp").string());
    auto forecast = [&](std::vector<std::string> extra) {
      std::vector<std::string> a = {admin_,   "--home", home_.string(), "forecast", "--from",
                                    "20261228", "--to",  "20261231"};
      a.insert(a.end(), extra.begin(), extra.end());
      return run(a, cwd, -1, "", env);
    };
    Result before = forecast({});
    ASSERT_EQ(before.status, 0) << before.err;
    ASSERT_NE(before.out.find("MASTER#DAILY"), std::string::npos) << before.out;
    const auto stored = files_under(db);
    ASSERT_TRUE(stored.count("mastsked")) << db;

    Result what_if = forecast({"--with", (dir_ / "change.txt").string(), "--with-calendars",
                               (dir_ / "hol.txt").string(), "--diff"});
    EXPECT_EQ(what_if.status, 0) << what_if.err;
    // The change was seen: the schedule moved, the new holiday took a day.
    EXPECT_NE(what_if.out.find("+ 26/12/28 MASTER#YEAREND"), std::string::npos) << what_if.out;
    EXPECT_NE(what_if.out.find("- 26/12/28 MASTER#DAILY"), std::string::npos) << what_if.out;

    // Named, not shown: the files are binary.
    const auto now = files_under(db);
    std::string changed;
    for (const auto& [name, bytes] : stored)
      if (!now.count(name) || now.at(name) != bytes) changed += " " + name;
    for (const auto& [name, bytes] : now)
      if (!stored.count(name)) changed += " +" + name;
    EXPECT_EQ(changed, "");
    Result after = forecast({});
    EXPECT_EQ(after.out, before.out);
    if (l.tmpdir_in_home) {
      EXPECT_TRUE(fs::is_empty(home_ / "tmp"));
    }
  }
}

// A what-if, traced: it makes, renames, removes and truncates no file or
// directory anywhere, and writes into no file of the installation or of
// TMPDIR. (The keyed layer opens the database files read-write for their
// locks, as every forecast does, so it is what is done with them that counts.)
TEST_F(Forecast, WhatIfWritesNothingInTheInstallationOrInTmpdir) {
  ASSERT_TRUE(fs::exists("/usr/bin/strace")) << "strace is one of the build's packages";
  ASSERT_NO_FATAL_FAILURE(lay_out("HOLIDAYS 20261225\nMONTHEND 20261130 20261231\n",
                                  "SCHEDULE MASTER#DAILY ON WORKDAYS\n:\nJ1\nEND\n"
                                  "SCHEDULE MASTER#CLOSE ON MONTHEND -1 WORKDAYS\n:\nJ1\nEND\n"));
  spit(dir_ / "change.txt", "SCHEDULE MASTER#YEAREND ON 2026/12/28\n:\nJ9\nEND\n");
  spit(dir_ / "hol.txt", "HOLIDAYS 20261228\nMONTHEND START:2026-11-01 "
                         "RRULE:FREQ=MONTHLY;BYMONTHDAY=-1\n");
  const fs::path tmp = dir_ / "tmp", trace = dir_ / "trace.txt";
  fs::create_directories(tmp);
  Result r = run({"/usr/bin/strace", "-f", "-qq", "-y", "-o", trace.string(), "-e",
                  "trace=open,openat,creat,mkdir,mkdirat,rename,renameat,renameat2,unlink,"
                  "unlinkat,rmdir,link,linkat,symlink,symlinkat,truncate,ftruncate,write,"
                  "pwrite64,writev,pwritev,pwritev2",
                  admin_, "--home", home_.string(), "forecast", "--from", "20261201", "--to",
                  "20261231", "--with", (dir_ / "change.txt").string(), "--with-calendars",
                  (dir_ / "hol.txt").string(), "--diff", "--format", "csv"},
                 dir_, -1, "",
                 // The leak check at the end cannot run under a tracer.
                 {"TMPDIR=" + tmp.string(), "ASAN_OPTIONS=detect_leaks=0"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The new schedule, and the holiday moved from 12/25 to 12/28.
  EXPECT_NE(r.out.find("+,20261228,MASTER,YEAREND"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("-,20261228,MASTER,DAILY"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("+,20261225,MASTER,DAILY"), std::string::npos) << r.out;
  const std::string text = slurp(trace);
  ASSERT_NE(text.find("mastsked"), std::string::npos) << "the trace saw the database opened";
  std::string wrong;
  for (const std::string& line : lines_of(text)) {
    const std::size_t paren = line.find('(');
    if (paren == std::string::npos) continue;
    std::size_t name = line.find_last_of(' ', paren);
    name = name == std::string::npos ? 0 : name + 1;
    const std::string call = line.substr(name, paren - name);
    const bool opens = call == "open" || call == "openat";
    const bool writes = call.starts_with("write") || call.starts_with("pwrite") ||
                        call == "ftruncate";
    // The descriptor's file as -y shows it: "write(5</path>, ...".
    const std::string fd = line.substr(paren + 1, line.find('>', paren) - paren);
    const bool inside = fd.find(home_.string()) != std::string::npos ||
                        fd.find(tmp.string()) != std::string::npos;
    if (opens) {
      if (line.find("O_CREAT") != std::string::npos || line.find("O_TRUNC") != std::string::npos ||
          line.find("O_WRONLY") != std::string::npos || line.find("O_APPEND") != std::string::npos)
        wrong += line + "\n";
    } else if (writes) {
      if (inside) wrong += line + "\n";
    } else {
      wrong += line + "\n";
    }
  }
  EXPECT_EQ(wrong, "");
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(Forecast, WhatIfFilesAreValidatedAsALoadWouldAndNothingIsForecastWhenOneIsRefused) {
  ASSERT_NO_FATAL_FAILURE(lay_out("", "SCHEDULE MASTER#DAILY ON EVERYDAY\n:\nJ1\nEND\n"));
  spit(dir_ / "bad.txt", "SCHEDULE MASTER#BROKEN ON\n:\nJ1\nEND\n");
  Result r = admin({"forecast", "--from", "20260101", "--to", "20260102", "--with",
                    (dir_ / "bad.txt").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("bad.txt:2: "), std::string::npos) << r.err;
  r = admin({"dump-schedules"});
  EXPECT_EQ(r.out.find("BROKEN"), std::string::npos);
}

// A stored text with an error that the selection reaches only on its run
// date (written past the load's checks, into the data file): the forecast
// prints every day before that date, then stops as vezerira -date would,
// with status 2, wherever the date falls in the range.
TEST_F(Forecast, StopsAtTheFirstDateWhoseSelectionReachesAnErrorOfAStoredText) {
  for (const char* date : {"2026/01/03", "2026/01/10", "2026/01/20", "2026/01/31"}) {
    SCOPED_TRACE(date);
    std::error_code ec;
    fs::remove_all(home_, ec);
    ASSERT_NO_FATAL_FAILURE(lay_out("", std::string("SCHEDULE MASTER#DAILY ON EVERYDAY\n:\nJ1\nEND\n"
                                                    "SCHEDULE MASTER#LATE ON ") +
                                            date + "\nAT 0745\n:\nJ1\nEND\n"));
    const fs::path data = home_ / "kovrin" / "mastsked";
    std::string bytes = slurp(data);
    const std::size_t at = bytes.find("AT 0745");
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, 7, "AT 07X5");
    spit(data, bytes);
    Result r = admin({"forecast", "--from", "20260101", "--to", "20260131", "--format", "csv"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("the stored text of MASTER#LATE has an error at line 2"), std::string::npos)
        << r.err;
    std::vector<std::string> want = {"date,workstation,schedule,level,time_key,priority"};
    for (const std::string& day : days_of(2026)) {
      if (day >= date) break;
      want.push_back(compact(day) + ",MASTER,DAILY,1,0,10");
    }
    EXPECT_EQ(lines_of(r.out), want);
  }
}

struct RefusalCase {
  std::vector<std::string> args;
  const char* says;
};

TEST_F(Forecast, RefusesBadDatesRangesAndSchedulesWithStatusOne) {
  ASSERT_NO_FATAL_FAILURE(lay_out("", "SCHEDULE MASTER#DAILY ON EVERYDAY\n:\nJ1\nEND\n"));
  const RefusalCase kRefusals[] = {
      {{"forecast", "--from", "2026/02/30", "--to", "20260301"}, "--from 2026/02/30: not a date"},
      {{"forecast", "--from", "20260101", "--to", "tomorrow"}, "--to tomorrow: not a date"},
      {{"forecast", "--from", "20260301", "--to", "20260228"},
       "vezerira-admin: forecast: the range ends (26/02/28)"},
      // 3,661 days: one too many.
      {{"forecast", "--from", "20260101", "--to", "20360109"},
       "vezerira-admin: forecast: the range holds 3661 days"},
      {{"forecast", "--to", "20260102"},
       "vezerira-admin: forecast: needs --from DATE and --to DATE"},
      {{"forecast", "--from", "20260101", "--to", "20260102", "--format", "pdf"},
       "vezerira-admin: forecast: --format must be text, csv, json, ics or html"},
      {{"forecast", "--from", "2026-02-30", "--to", "2026-03-01"}, "--from 2026-02-30: not a date"},
      {{"forecast", "--from", "2026-01-01", "--to", "2026-01-02", "--with", "x.txt", "--diff",
        "--format", "ics"},
       "vezerira-admin: forecast: --diff has no ics form"},
      {{"explain", "MASTER#DAILY", "--date", "2026-01-01", "--format", "xml"},
       "vezerira-admin: explain: --format must be text or json"},
      {{"forecast", "--from", "20260101", "--to", "20260102", "--diff"},
       "vezerira-admin: forecast: --diff compares"},
      {{"explain", "MASTER#NOSUCH", "--date", "20260101"},
       "vezerira-admin: explain: there is no schedule MASTER#NOSUCH"},
      {{"explain", "MASTER#DAILY", "-date", "20261301"}, "--date 20261301: not a date"},
      {{"explain", "MASTER#DAILY"}, "vezerira-admin: explain: needs WS#NAME and --date DATE"},
  };
  for (const RefusalCase& c : kRefusals) {
    Result r = admin(c.args);
    EXPECT_EQ(r.status, 1) << c.says;
    EXPECT_EQ(r.out, "") << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // The longest range allowed, 3,660 days, is forecast.
  Result r = admin({"forecast", "--from", "20260101", "--to", "20360108", "--format", "csv"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).size(), 3661u);
}

// Holds the lock that a load takes on the schedules (keyed files lock from
// byte 2 to the end of the data file for a writer) from another process,
// until release() or the end of the object.
class LoadLock {
 public:
  explicit LoadLock(const fs::path& data_file) {
    int to_child[2], to_parent[2];
    if (pipe(to_child) != 0 || pipe(to_parent) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(to_child[1]);
      close(to_parent[0]);
      const int fd = open(data_file.c_str(), O_RDWR);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = 2;
      fl.l_len = 0;
      const char ok = fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
      if (write(to_parent[1], &ok, 1) != 1) _exit(1);
      char c;
      (void)!read(to_child[0], &c, 1);
      _exit(0);
    }
    close(to_child[0]);
    close(to_parent[1]);
    release_fd_ = to_child[1];
    char c = 'n';
    held_ = read(to_parent[0], &c, 1) == 1 && c == 'y';
    close(to_parent[0]);
  }
  ~LoadLock() { release(); }
  bool held() const { return held_; }
  void release() {
    if (release_fd_ >= 0) close(release_fd_);
    release_fd_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool held_ = false;
};

TEST_F(Forecast, RefusesAtOnceWhileALoadHoldsTheDatabase) {
  ASSERT_NO_FATAL_FAILURE(lay_out("", "SCHEDULE MASTER#DAILY ON EVERYDAY\n:\nJ1\nEND\n"));
  LoadLock lock(home_ / "kovrin" / "mastsked");
  ASSERT_TRUE(lock.held());
  // timeout only ends a forecast that waits for the lock instead of refusing.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"forecast", "--from", "20260101", "--to", "20260102"},
        std::vector<std::string>{"explain", "MASTER#DAILY", "--date", "20260101"}}) {
    std::vector<std::string> argv = {"/usr/bin/timeout", "120", admin_, "--home", home_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    Result r = run(argv, dir_);
    EXPECT_EQ(r.status, 1) << args[0] << ": " << r.out << r.err;
    EXPECT_NE(r.err.find("in use by a load"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  lock.release();
  Result r = admin({"forecast", "--from", "20260101", "--to", "20260102", "--format", "csv"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "date,workstation,schedule,level,time_key,priority\n"
                   "20260101,MASTER,DAILY,1,0,10\n20260102,MASTER,DAILY,1,0,10\n");
}

TEST_F(Forecast, PatternKeepsTheMatchingSchedulesWithTheLevelsOfTheWholeSelection) {
  ASSERT_NO_FATAL_FAILURE(lay_out(
      "", "SCHEDULE MASTER#FIRST ON EVERYDAY AT 0900\n:\nJ1\nEND\n"
          "SCHEDULE MASTER#SECOND ON EVERYDAY FOLLOWS MASTER#FIRST\n:\nJ1\nEND\n"
          "SCHEDULE OTHER#THIRD ON EVERYDAY FOLLOWS MASTER#SECOND\n:\nJ1\nEND\n"));
  Result r = admin({"forecast", "--from", "20260105", "--to", "20260105", "--format", "csv",
                    "@#SEC@"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Start of day 0600: AT 0900 is key 180, carried to the follower.
  EXPECT_EQ(r.out, "date,workstation,schedule,level,time_key,priority\n"
                   "20260105,MASTER,SECOND,2,180,10\n");
  r = admin({"explain", "OTHER#THIRD", "--date", "20260105"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Verdict: OTHER#THIRD runs on 26/01/05: level 3, time key 180, "
                       "priority 10."),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("follows MASTER#SECOND: selected that day"), std::string::npos) << r.out;
}

}  // namespace
