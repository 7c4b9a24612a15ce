// A full selection on a large installation: builds an installation with the
// real admin tool, loads realistic schedules and calendars into it, and runs
// the real program for one production date, measuring its wall time, CPU time
// and peak memory (the child's resource usage).
//
//   selection_bench [COUNT [DIR [MODE]]]
//     COUNT  schedules to load (default 100000)
//     DIR    where the installation is made (default a new temporary directory,
//            removed at the end; a given DIR is kept, and reused when it already
//            holds an installation loaded by an earlier run with the same COUNT
//            and MODE)
//     MODE   "mixed" (default): 20 workstations, every kind of run cycle,
//            free-day rules, offsets, EXCEPT, AT, PRIORITY, and FOLLOWS: most
//            schedules follow the previous one of their workstation, a few one
//            of another; "chain": every schedule runs every day and follows the
//            one before it, so the selection is one chain COUNT deep.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kDate = "2026/03/10";  // a Tuesday; format 0 reads it
constexpr int kWorkstations = 20;
constexpr int kRuns = 3;

struct Child {
  int status = -1;
  double wall = 0, user = 0, sys = 0;
  long max_rss_kb = 0;
};

// Runs argv with standard input from /dev/null and standard output and error
// into files, and returns what wait4 reports of it.
Child run(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err) {
  std::fflush(stdout);  // the child must not write out the parent's buffer again
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    std::FILE* in = std::freopen("/dev/null", "r", stdin);
    std::FILE* o = std::freopen(out.c_str(), "w", stdout);
    std::FILE* e = std::freopen(err.c_str(), "w", stderr);
    if (in == nullptr || o == nullptr || e == nullptr) _exit(127);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  Child c;
  if (pid < 0) return c;
  int wstatus = 0;
  struct rusage ru {};
  if (wait4(pid, &wstatus, 0, &ru) < 0) return c;
  c.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  c.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  c.user = static_cast<double>(ru.ru_utime.tv_sec) + ru.ru_utime.tv_usec / 1e6;
  c.sys = static_cast<double>(ru.ru_stime.tv_sec) + ru.ru_stime.tv_usec / 1e6;
  c.max_rss_kb = ru.ru_maxrss;
  return c;
}

std::string ymd(int y, int m, int d) {
  char s[40];
  std::snprintf(s, sizeof s, "%04d%02d%02d", y, m, d);
  return s;
}

int days_in_month(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Calendars over five years around the production date: the holidays the
// program consults, month ends and starts, pay days, quarter ends, a FREEDAYS
// calendar, and thirty calendars of scattered business dates.
std::string calendars(std::mt19937& rng) {
  std::ostringstream s;
  s << "HOLIDAYS \"public holidays\"";
  for (int y = 2024; y <= 2028; ++y) {
    for (const char* md : {"0101", "0406", "0501", "0525", "0704", "0901", "1126", "1225", "1226"})
      s << " " << y << md;
  }
  s << "\nMONTHEND \"last day of the month\"";
  for (int y = 2024; y <= 2028; ++y)
    for (int m = 1; m <= 12; ++m) s << " " << ymd(y, m, days_in_month(y, m));
  s << "\nMONTHBEG \"first day of the month\"";
  for (int y = 2024; y <= 2028; ++y)
    for (int m = 1; m <= 12; ++m) s << " " << ymd(y, m, 1);
  s << "\nPAYDAYS \"salary days\"";
  for (int y = 2024; y <= 2028; ++y)
    for (int m = 1; m <= 12; ++m) s << " " << ymd(y, m, 10) << " " << ymd(y, m, 25);
  s << "\nQUARTER \"quarter ends\"";
  for (int y = 2024; y <= 2028; ++y)
    for (int m = 3; m <= 12; m += 3) s << " " << ymd(y, m, days_in_month(y, m));
  s << "\nOFFDAYS \"plant shut\"";
  for (int y = 2024; y <= 2028; ++y)
    for (int d = 20; d <= 31; ++d) s << " " << ymd(y, 12, d);
  for (int c = 0; c < 30; ++c) {
    char name[24];
    std::snprintf(name, sizeof name, "BIZ%02d", c);
    s << "\n" << name;
    for (int k = 0; k < 80; ++k) {
      int y = 2024 + static_cast<int>(rng() % 5), m = 1 + static_cast<int>(rng() % 12);
      s << " " << ymd(y, m, 1 + static_cast<int>(rng() % static_cast<unsigned>(days_in_month(y, m))));
    }
  }
  s << "\n";
  return s.str();
}

std::string ws_name(int w) {
  if (w == 0) return "MASTER";
  char s[24];
  std::snprintf(s, sizeof s, "FTA%02d", w);
  return s;
}

std::string sched_name(int i) {
  char s[24];
  std::snprintf(s, sizeof s, "S%07d", i);
  return s;
}

// One schedule statement. Its workstation is i % kWorkstations; in "mixed"
// mode it follows the schedule 20 before it (the previous one of its own
// workstation) unless it starts a chain, and now and then one of another
// workstation or one that does not run today.
std::string schedule(int i, bool chain, std::mt19937& rng) {
  static const char* const kCycles[] = {
      "ON EVERYDAY",
      "ON WEEKDAYS",
      "ON WORKDAYS",
      "ON MO, WE, FR",
      "ON TU, TH\nEXCEPT HOLIDAYS",
      "ON PAYDAYS",
      "ON MONTHEND -1 WORKDAYS",
      "ON MONTHBEG +2 DAYS",
      "ON QUARTER +3 WEEKDAYS",
      "ON 2026/03/07, 2026/04/11 FDNEXT",
      "FREEDAYS OFFDAYS -SA\nON WORKDAYS",
      "ON WORKDAYS\nEXCEPT MONTHEND FDPREV",
      "ON REQUEST",
      "ON FREEDAYS",
      "ON SA FDPREV",
      "ON BIZ@@",
      "ON BIZ@@ +1 WORKDAYS\nEXCEPT 2026/03/11",
      "ON WEEKDAYS FDIGNORE\nEXCEPT BIZ@@ -2 DAYS",
  };
  constexpr int kCycleCount = sizeof kCycles / sizeof kCycles[0];
  const int w = i % kWorkstations;
  const std::string ws = ws_name(w);
  // A chain runs every day, so that every link of it is selected.
  std::string cycle = kCycles[rng() % kCycleCount];
  if (chain) cycle = "ON EVERYDAY";
  std::size_t at = cycle.find("@@");
  if (at != std::string::npos) {
    char two[16];
    std::snprintf(two, sizeof two, "%02d", static_cast<int>(rng() % 30));
    cycle.replace(at, 2, two);
  }
  std::ostringstream s;
  s << "SCHEDULE " << ws << "#" << sched_name(i) << "\n";
  s << "# generated schedule " << i << " of the selection benchmark\n";
  s << cycle << "\n";
  if (rng() % 5 < 2) {
    char t[32];
    std::snprintf(t, sizeof t, "%02d%02d", static_cast<int>(rng() % 24),
                  static_cast<int>(rng() % 4) * 15);
    s << "AT " << t << (rng() % 10 == 0 ? " + 1 DAY" : "") << "\n";
  }
  if (rng() % 5 == 0) s << "PRIORITY " << rng() % 100 << "\n";
  if (chain) {
    if (i > 0) s << "FOLLOWS " << ws_name((i - 1) % kWorkstations) << "#" << sched_name(i - 1) << "\n";
  } else {
    if (i >= kWorkstations && rng() % 12 != 0) {
      s << "FOLLOWS " << ws << "#" << sched_name(i - kWorkstations) << "\n";
    }
    if (i >= 1000 && rng() % 15 == 0) {
      int j = i - 1 - static_cast<int>(rng() % 999);
      s << "FOLLOWS " << ws_name(j % kWorkstations) << "#" << sched_name(j) << "\n";
    }
  }
  s << "LIMIT " << 5 + rng() % 20 << "\n:\n";
  int jobs = 3 + static_cast<int>(rng() % 4);
  for (int j = 1; j <= jobs; ++j) {
    s << ws << "#J" << j << " SCRIPTNAME \"/opt/app/bin/step" << j << ".sh " << sched_name(i)
      << "\" STREAMLOGON batch\n";
    s << " DESCRIPTION \"step " << j << " of " << sched_name(i) << "\"\n";
    if (j == jobs) s << " RECOVERY RERUN\n";
    if (j > 1) s << " FOLLOWS J" << j - 1 << "\n";
  }
  s << "END\n\n";
  return s.str();
}

bool write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

int count_schedules(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line.rfind("SCHEDULE ", 0) == 0;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  const bool keep = argc > 2;
  const bool chain = argc > 3 && std::strcmp(argv[3], "chain") == 0;
  if (count <= 0) {
    std::fprintf(stderr, "usage: %s [COUNT [DIR [mixed|chain]]]\n", argv[0]);
    return 2;
  }
  const char* tree_env = std::getenv("VZ_TREE");
  const fs::path tree = tree_env != nullptr ? tree_env : VZ_BENCH_TREE;
  const std::string admin = (tree / "bin" / "vezerira-admin").string();

  fs::path dir;
  if (keep) {
    dir = argv[2];
    fs::create_directories(dir);
  } else {
    std::string templ = (fs::temp_directory_path() / "vz-selbench-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = templ;
  }
  const fs::path home = dir / "inst";
  const std::string stamp_text = std::to_string(count) + (chain ? " chain\n" : " mixed\n");
  const fs::path stamp = dir / "loaded";
  std::string old_stamp;
  {
    std::ifstream in(stamp);
    std::getline(in, old_stamp);
    old_stamp += "\n";
  }

  if (old_stamp != stamp_text || !fs::exists(home / "bin" / "vezerira")) {
    fs::remove_all(home);
    fs::remove(stamp);
    Child c = run({admin, "init", "--home", home.string(), "--cpu", "MASTER", "--dateformat", "0"},
                  dir / "admin.out", dir / "admin.err");
    if (c.status != 0) {
      std::fprintf(stderr, "init failed; see %s\n", (dir / "admin.err").c_str());
      return 1;
    }
    std::mt19937 rng(1234567);
    write_file(dir / "cals.txt", calendars(rng));
    std::string text;
    for (int i = 0; i < count; ++i) text += schedule(i, chain, rng);
    write_file(dir / "scheds.txt", text);
    c = run({admin, "--home", home.string(), "load-calendars", (dir / "cals.txt").string()},
            dir / "admin.out", dir / "admin.err");
    if (c.status != 0) {
      std::fprintf(stderr, "load-calendars failed; see %s\n", (dir / "admin.err").c_str());
      return 1;
    }
    c = run({admin, "--home", home.string(), "load-schedules", (dir / "scheds.txt").string()},
            dir / "admin.out", dir / "admin.err");
    if (c.status != 0) {
      std::fprintf(stderr, "load-schedules failed; see %s\n", (dir / "admin.err").c_str());
      return 1;
    }
    std::printf("loaded %d schedules (%.1f MB of text) in %.2f s wall, peak %.1f MB\n", count,
                static_cast<double>(text.size()) / 1e6, c.wall, c.max_rss_kb / 1024.0);
    write_file(stamp, stamp_text);
  }

  // The installation has its own copy of the program, made when it was laid
  // out; a kept installation gets the build's current one.
  std::error_code ec;
  fs::copy_file(tree / "bin" / "vezerira", home / "bin" / "vezerira",
                fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::fprintf(stderr, "cannot copy the program: %s\n", ec.message().c_str());
    return 1;
  }
  const std::string prog = (home / "bin" / "vezerira").string();
  const fs::path plan = dir / "prodsked";
  std::printf("vezerira -date %s over %d schedules (%s):\n", kDate, count,
              chain ? "one chain" : "mixed");
  std::printf("  run   wall s   user s   sys s   peak MB   selected\n");
  for (int r = 1; r <= kRuns; ++r) {
    Child c = run({prog, "-date", kDate, "-prodsked", plan.string()}, dir / "run.out",
                  dir / "run.err");
    if (c.status != 0) {
      std::fprintf(stderr, "vezerira ended with status %d; see %s\n", c.status,
                   (dir / "run.err").c_str());
      return 1;
    }
    std::printf("  %3d  %7.3f  %7.3f  %6.3f  %8.1f   %8d\n", r, c.wall, c.user, c.sys,
                c.max_rss_kb / 1024.0, count_schedules(plan));
  }
  if (!keep) fs::remove_all(dir);
  return 0;
}
