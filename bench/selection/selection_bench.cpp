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

#include "generate.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kDate = "2026/03/10";  // a Tuesday; format 0 reads it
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
    const vz_gen::Installation gen = vz_gen::generate(count, chain);
    const std::string& text = gen.schedules;
    write_file(dir / "cals.txt", gen.calendars);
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
