// The admin tool's own command line: every command of its table answers
// --help, --version is the selection program's release, and the progress line
// of long loads and dumps shows on a terminal and nowhere else.
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "src/vezerira/e2e_util.h"

namespace fs = std::filesystem;

namespace {

using vz_e2e::Result;
using vz_e2e::run;
using vz_e2e::slurp;
using vz_e2e::spit;

class Cli : public vz_e2e::Tree {
 protected:
  Cli() : Tree("cli") {}
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The commands are taken from the tool's own table (what its completion
// offers), so a command added later is held to the same rule.
TEST_F(Cli, EveryCommandAnswersHelp) {
  const Result list = run({admin_, "--complete", "commands"}, dir_);
  ASSERT_EQ(list.status, 0) << list.err;
  const std::vector<std::string> commands = lines_of(list.out);
  ASSERT_FALSE(commands.empty());
  const Result general = run({admin_, "--help"}, dir_);
  ASSERT_EQ(general.status, 0);
  for (const std::string& c : commands) {
    SCOPED_TRACE(c);
    EXPECT_NE(general.out.find("\n  " + c), std::string::npos) << "missing from --help";
    for (const char* help : {"--help", "-h"}) {
      // Without an installation: help needs none.
      const Result r = run({admin_, c, help}, dir_);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out.rfind("usage: vezerira-admin [--home DIR] " + c, 0), 0u) << r.out;
      // The summary of the general help and a text of the command's own.
      EXPECT_GT(lines_of(r.out).size(), 3u) << r.out;
    }
  }
}

TEST_F(Cli, VersionIsTheSelectionProgramsRelease) {
  const Result admin = run({admin_, "--version"}, dir_);
  ASSERT_EQ(admin.status, 0);
  const Result prog = run({(tree_ / "bin" / "vezerira").string(), "-v"}, dir_);
  // The banner's first line ends with the release in brackets: "... (1.9.2.2)".
  const std::string first = lines_of(prog.out).empty() ? "" : lines_of(prog.out)[0];
  const std::size_t open = first.rfind('('), close = first.rfind(')');
  ASSERT_TRUE(open != std::string::npos && close != std::string::npos && open < close) << prog.out;
  EXPECT_EQ(admin.out, "vezerira-admin " + first.substr(open + 1, close - open - 1) + "\n");
}

// Runs argv in cwd with standard error on a pseudo-terminal (or on a file
// when terminal is false); returns what standard error received.
std::string stderr_of(const std::vector<std::string>& argv, const fs::path& cwd, bool terminal) {
  int master = -1;
  pid_t pid;
  if (terminal) {
    pid = forkpty(&master, nullptr, nullptr, nullptr);
  } else {
    pid = fork();
  }
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open((cwd / ".progress.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    if (!terminal) {
      const int err = open((cwd / ".progress.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
    }
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    unsetenv("TARVELHOME");
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  std::string got;
  if (terminal) {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;  // EIO once the child has closed the terminal
      got.append(buf, static_cast<std::size_t>(n));
    }
    close(master);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << got;
  return terminal ? got : slurp(cwd / ".progress.err");
}

TEST_F(Cli, ProgressLineOnlyOnATerminal) {
  constexpr int kMany = 2500;   // more than the tool's threshold
  const Result init = run({admin_, "init", "--home", home_.string(), "--cpu", "MASTER"}, dir_);
  ASSERT_EQ(init.status, 0) << init.err;
  std::string text;
  for (int i = 0; i < kMany; ++i)
    text += "SCHEDULE MASTER#S" + std::to_string(i) + "\nON EVERYDAY\n:\nJ1\nEND\n";
  spit(dir_ / "many.txt", text);
  spit(dir_ / "few.txt", "SCHEDULE MASTER#FEW\nON EVERYDAY\n:\nJ1\nEND\n");
  const std::string home = home_.string();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool terminal;
    const char* line;  // the final progress line, or null for none at all
  };
  const Case kCases[] = {
      {"a large load on a terminal", {"load-schedules", "many.txt"}, true,
       "\rloaded 2500 of 2500 schedules\r\n"},
      {"a large load into a file", {"load-schedules", "many.txt"}, false, nullptr},
      {"a small load on a terminal", {"load-schedules", "few.txt"}, true, nullptr},
      {"a large dump on a terminal", {"dump-schedules"}, true, "\rread 2501 schedules\r\n"},
      {"a large dump into a file", {"dump-schedules"}, false, nullptr},
      {"a small dump on a terminal", {"dump-schedules", "MASTER#FEW"}, true, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {admin_, "--home", home};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const std::string err = stderr_of(argv, dir_, c.terminal);
    if (c.line == nullptr) {
      EXPECT_EQ(err, "");
    } else {
      // The terminal turns "\n" into "\r\n"; the line ends stderr's output.
      EXPECT_TRUE(err.ends_with(c.line)) << err;
      EXPECT_EQ(err.find("\n"), err.size() - 1) << "one line, redrawn in place: " << err;
    }
  }
}

}  // namespace
