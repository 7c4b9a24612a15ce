// The demo installation, made as `make demo` makes it, must select exactly the
// schedules whose leading comment says "RUNS" and write them in the order the
// README walks through. A change in the program or in the example files that
// breaks either shows here rather than in a reader's puzzled look at the demo.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kDate = "12/28/2026";
const char* const kScheduleFiles[] = {"master.txt", "fta1.txt"};

// The order of the production schedule file for the demo date: workstation,
// then level of FOLLOWS, start-time key, priority and name.
const std::vector<std::string> kOrder = {
    "FTA1#INVENTRY",   "FTA1#SHIPPING",   "FTA1#BACKUP",     "FTA1#EXTRACT",
    "FTA1#SENDRPT",    "MASTER#BILLING",  "MASTER#WEEKLY",   "MASTER#AUDITPRP",
    "MASTER#CLOSEPRE", "MASTER#ONEOFF",   "MASTER#PENSIONS", "MASTER#XMASRUN",
    "MASTER#STARTDAY", "MASTER#BANKFILE", "MASTER#NIGHTLY",  "MASTER#MAINT",
    "MASTER#ARCHIVE",  "MASTER#LOADDW",   "MASTER#DAILYRPT",
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The second word of a SCHEDULE line, or empty when the line is no such line.
std::string schedule_id(const std::string& line) {
  std::istringstream words(line);
  std::string keyword, id;
  words >> keyword >> id;
  return upper(keyword) == "SCHEDULE" ? upper(id) : std::string();
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs argv in cwd with no standard input, as a user's shell would, but with
// the variables that could redirect the installation cleared.
Outcome run(const std::vector<std::string>& argv, const fs::path& cwd) {
  const fs::path out = cwd / ".demo.out", err = cwd / ".demo.err";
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
    unsetenv("CCCTEST");
    unsetenv("SCHDEBUG");
    unsetenv("NLSPATH");
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  Outcome r;
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

class Demo : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tree = std::getenv("VZ_TREE");
    ASSERT_NE(tree, nullptr);
    admin_ = (fs::path(tree) / "bin" / "vezerira-admin").string();
    if (!fs::exists(admin_) || !fs::exists(fs::path(tree) / "bin" / "vezerira"))
      GTEST_SKIP() << "the programs are not built";
    std::string templ = (fs::temp_directory_path() / "vz-demo-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    home_ = dir_ / "demo";
    src_ = fs::current_path();

    Outcome r = run({admin_, "init", "--home", home_.string(), "--cpu", "MASTER"}, dir_);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = run({admin_, "--home", home_.string(), "load-calendars", (src_ / "calendars.txt").string()},
            dir_);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> load = {admin_, "--home", home_.string(), "load-schedules"};
    for (const char* f : kScheduleFiles) load.push_back((src_ / f).string());
    r = run(load, dir_);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  void TearDown() override {
    if (!dir_.empty() && !HasFailure()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  std::string admin_;
  fs::path dir_, home_, src_;
};

TEST_F(Demo, SelectsWhatTheCommentsSayInTheReadmeOrder) {
  // What the example files promise: the first comment line of each schedule.
  std::vector<std::string> promised;
  int schedules = 0;
  for (const char* f : kScheduleFiles) {
    const std::vector<std::string> lines = lines_of(slurp(src_ / f));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string id = schedule_id(lines[i]);
      if (id.empty()) continue;
      ++schedules;
      const std::string note = i + 1 < lines.size() ? lines[i + 1] : "";
      SCOPED_TRACE(std::string(f) + ": " + id);
      const bool runs = note.rfind("# RUNS", 0) == 0;
      EXPECT_TRUE(runs || note.rfind("# NOT", 0) == 0)
          << "the line after SCHEDULE must say \"# RUNS\" or \"# NOT\": " << note;
      if (runs) promised.push_back(id);
    }
  }
  EXPECT_GE(schedules, 20);

  const Outcome r = run({(home_ / "bin" / "vezerira").string(), "-date", kDate}, home_);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> written;
  for (const std::string& line : lines_of(slurp(home_ / "prodsked"))) {
    if (std::string id = schedule_id(line); !id.empty()) written.push_back(id);
  }
  EXPECT_EQ(written, kOrder);

  std::vector<std::string> selected = written;
  std::sort(selected.begin(), selected.end());
  std::sort(promised.begin(), promised.end());
  EXPECT_EQ(selected, promised);
}

}  // namespace
