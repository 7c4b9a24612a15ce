// Helpers of the end-to-end tests that run the real programs: a child process
// with chosen input, environment and umask, and a small installation laid out
// by the real admin tool in a temporary directory, whose message catalog has
// the message references as texts ("[2207/4]"), so that the output shows
// which messages were issued.
#ifndef VZ_VEZERIRA_E2E_UTIL_H
#define VZ_VEZERIRA_E2E_UTIL_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace vz_e2e {

namespace fs = std::filesystem;

struct Result {
  int status = -1;
  std::string out, err;
};

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Runs argv in cwd with standard input from /dev/null, collecting the exit
// status and both output streams. umask_value < 0 keeps the test's umask.
inline Result run(const std::vector<std::string>& argv, const fs::path& cwd,
                  int umask_value = -1) {
  const fs::path out = cwd / ".run.out", err = cwd / ".run.err";
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    const int in = open("/dev/null", O_RDONLY);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || o < 0 || e < 0) _exit(127);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    setenv("TZ", "UTC", 1);
    unsetenv("TARVELHOME");
    unsetenv("SCHDEBUG");
    unsetenv("CCCTEST");
    if (umask_value >= 0) umask(static_cast<mode_t>(umask_value));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  Result r;
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

// The message references "set/number" in the order they were printed.
inline std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> found;
  const std::regex re(R"(\[(\d+/\d+)\])");
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
    found.push_back((*it)[1].str());
  }
  return found;
}

inline bool has_message(const std::string& text, const std::string& ref) {
  for (const std::string& m : messages(text)) {
    if (m == ref) return true;
  }
  return false;
}

// A catalog source whose every text is its own reference; the two prompts
// end without a newline, as a trailing '#' asks.
inline std::string numbered_catalog() {
  std::string s = "$set 1\n1 vortala test catalog\n";
  auto set = [&s](int set, int big, int upto) {
    s += "$set " + std::to_string(set) + "\n";
    for (int n = 1; n <= upto; ++n) {
      std::string text = "[" + std::to_string(big) + "/" + std::to_string(n) + "] !1";
      if (big == 2207 && (n == 5 || n == 7)) text += "#";
      s += std::to_string(n) + " " + text + "\n";
    }
  };
  set(76, 2076, 20);
  set(207, 2207, 40);
  set(209, 2209, 220);
  set(225, 2225, 60);
  return s;
}

// A working directory with the admin tool and the program of the build's tree.
class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tree = std::getenv("VZ_TREE");
    ASSERT_NE(tree, nullptr);
    tree_ = tree;
    admin_ = (tree_ / "bin" / "vezerira-admin").string();
    if (!fs::exists(admin_) || !fs::exists(tree_ / "bin" / "vezerira")) {
      GTEST_SKIP() << "the programs are not built";
    }
    std::string templ = (fs::temp_directory_path() / "vz-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    home_ = dir_ / "inst";
    prog_ = (home_ / "bin" / "vezerira").string();
  }
  void TearDown() override {
    if (!dir_.empty() && !HasFailure()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  // init (CPU1, year/month/day dates), the numbered catalog and one schedule
  // that runs every day.
  void install(int umask_value = -1) {
    Result r = run({admin_, "init", "--home", home_.string(), "--cpu", "CPU1", "--dateformat", "0"},
                   dir_, umask_value);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    spit(dir_ / "numbered.msg", numbered_catalog());
    r = run({admin_, "--home", home_.string(), "compile-catalog", (dir_ / "numbered.msg").string(),
             (home_ / "catalog" / "C" / "vortala.cat").string()},
            dir_);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    spit(dir_ / "scheds.txt", "SCHEDULE EVERY ON EVERYDAY\n:\nJ1\nEND\n");
    r = run({admin_, "--home", home_.string(), "load-schedules", (dir_ / "scheds.txt").string()},
            dir_);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  Result vz(std::vector<std::string> args) {
    args.insert(args.begin(), prog_);
    return run(args, dir_);
  }

  fs::path tree_, dir_, home_;
  std::string admin_, prog_;
};

}  // namespace vz_e2e

#endif
