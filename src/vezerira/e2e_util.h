// Helpers of the end-to-end tests that run the real programs: a child process
// with chosen input, environment and umask, and a small installation laid out
// by the real admin tool in a temporary directory, whose message catalog has
// the message references as texts ("[2207/4]"), so that the output shows
// which messages were issued.
#ifndef VZ_VEZERIRA_E2E_UTIL_H
#define VZ_VEZERIRA_E2E_UTIL_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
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

// Runs argv in cwd, collecting the exit status and both output streams.
// umask_value < 0 keeps the test's umask. Standard input comes from the file
// input names, from /dev/null when it is empty, and is closed when it is "-".
// env_extra holds NAME=value settings added after the clearing below. With
// as_other_user, a test running as root runs the program as the user "nobody"
// (65534), so that it is not the superuser.
inline Result run(const std::vector<std::string>& argv, const fs::path& cwd,
                  int umask_value = -1, const std::string& input = "",
                  const std::vector<std::string>& env_extra = {}, bool as_other_user = false) {
  const fs::path out = cwd / ".run.out", err = cwd / ".run.err";
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    if (input == "-") {
      close(0);
    } else {
      const int in = open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
      if (in < 0) _exit(127);
      dup2(in, 0);
    }
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) _exit(127);
    dup2(o, 1);
    dup2(e, 2);
    // Other layers' allocations at a fatal exit are not these tests' subject.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    setenv("TZ", "UTC", 1);
    // The variables that could redirect the installation or its catalogs.
    unsetenv("TARVELHOME");
    unsetenv("SCHDEBUG");
    unsetenv("CCCTEST");
    unsetenv("NLSPATH");
    for (const std::string& kv : env_extra) putenv(const_cast<char*>(kv.c_str()));
    if (as_other_user && geteuid() == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
    }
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

// A catalog source whose every text is its own reference followed by the
// message's arguments ("[2207/18] !1 !2"). args_of(big, n) says how many a
// message takes; without it every message shows one.
inline std::string numbered_catalog(int (*args_of)(int big, int n) = nullptr) {
  std::string s = "$set 1\n1 vortala test catalog\n";
  auto set = [&s, args_of](int set, int big, int upto) {
    s += "$set " + std::to_string(set) + "\n";
    for (int n = 1; n <= upto; ++n) {
      std::string text = "[" + std::to_string(big) + "/" + std::to_string(n) + "]";
      const int args = args_of != nullptr ? args_of(big, n) : 1;
      for (int a = 1; a <= args; ++a) text += " !" + std::to_string(a);
      // The two prompts end without a newline, as a trailing '#' asks.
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
  // The temporary directory is named vz-<label>-XXXXXX, and the installation
  // is the folder home inside it.
  explicit Tree(std::string label = "e2e", std::string home = "inst")
      : label_(std::move(label)), home_name_(std::move(home)) {}

  void SetUp() override {
    const char* tree = std::getenv("VZ_TREE");
    ASSERT_NE(tree, nullptr);
    tree_ = tree;
    admin_ = (tree_ / "bin" / "vezerira-admin").string();
    if (!fs::exists(admin_) || !fs::exists(tree_ / "bin" / "vezerira")) {
      GTEST_SKIP() << "the programs are not built";
    }
    std::string templ = (fs::temp_directory_path() / ("vz-" + label_ + "-XXXXXX")).string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    home_ = dir_ / home_name_;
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

  // The program in the working directory; the other arguments are run's.
  Result vz(std::vector<std::string> args, const std::string& input = "",
            const std::vector<std::string>& env = {}, bool as_other_user = false) {
    args.insert(args.begin(), prog_);
    return run(args, dir_, -1, input, env, as_other_user);
  }

  std::string label_, home_name_;
  fs::path tree_, dir_, home_;
  std::string admin_, prog_;
};

}  // namespace vz_e2e

#endif
