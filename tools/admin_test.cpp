// End-to-end tests: the real vezerira-admin binary on installations in
// temporary directories.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string admin_path() {
  const char* tree = std::getenv("VZ_TREE");
  return std::string(tree != nullptr ? tree : "") + "/bin/vezerira-admin";
}

class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/vzadmXXXXXX";
    dir_ = mkdtemp(templ);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts the tool; the child gets no standard input and is killed by an alarm
  // if it ever hangs.
  pid_t start(const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid == 0) {
      const int in = open("/dev/null", O_RDONLY);
      const int out = open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = open((dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      alarm(120);
      std::vector<std::string> all = {admin_path()};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (std::string& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }

  Result finish(pid_t pid) {
    Result r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(dir_ / "out");
    r.err = slurp(dir_ / "err");
    return r;
  }

  Result run(const std::vector<std::string>& args) { return finish(start(args)); }

  // Runs in the installation at home.
  Result in(const fs::path& home, std::vector<std::string> args) {
    args.insert(args.begin(), {"--home", home.string()});
    return run(args);
  }

  fs::path init(const std::string& name, int version) {
    const fs::path home = dir_ / name;
    const Result r = run({"init", "--home", home.string(), "--cpu", "master", "--version",
                          std::to_string(version)});
    EXPECT_EQ(r.status, 0) << r.err;
    return home;
  }

  fs::path dir_;
};

// A sample with a comment line of 300 characters, which is stored as
// 127-character continuation pieces.
std::string sample_schedules() {
  return "# nightly work\n"
         "SCHEDULE MASTER#DAILY\n"
         "ON EVERYDAY\n"
         "AT 0800\n"
         "#" + std::string(299, 'c') + "\n"
         ":\n"
         "JOB1\n"
         "END\n"
         "\n"
         "SCHEDULE WEEKLY\n"
         "ON MO\n"
         ":\n"
         "JOB2\n"
         "END\n";
}

std::string sample_calendars() {
  return "HOLIDAYS \"public holidays\" 20260101 20261225\n"
         "  20261226\n"
         "PAYDAYS 20260130\n"
         "EMPTY \"no dates yet\"\n"
         "QUOTED \"the \\\"A\\\" list, C:\\\\dir, a\\b\" 20260301\n";
}

TEST_F(AdminTest, HelpAndUnknownCommand) {
  Result r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* cmd : {"init", "load-schedules", "load-calendars", "dump-schedules",
                          "dump-calendars", "check", "rebuild", "compile-catalog",
                          "compile-security"})
    EXPECT_NE(r.out.find(cmd), std::string::npos) << cmd;
  r = run({"frobnicate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("frobnicate"), std::string::npos);
}

TEST_F(AdminTest, CompilersReportTheFileAndLine) {
  spit(dir_ / "ok.msg", "$set 1\n1 test catalog\n");
  Result r = run({"compile-catalog", (dir_ / "ok.msg").string(), (dir_ / "ok.cat").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GT(fs::file_size(dir_ / "ok.cat"), 0u);
  spit(dir_ / "bad.msg", "$set 1\nnot a number\n");
  r = run({"compile-catalog", (dir_ / "bad.msg").string(), (dir_ / "bad.cat").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("bad.msg:2"), std::string::npos) << r.err;

  const fs::path a = init("a", 1);
  spit(dir_ / "sec.txt", "USER\n  CPU=@\nBEGIN\n  FILE NAME=PRODSKED ACCESS=BUILD\nEND\n");
  const std::string before = slurp(a / "network/Security");
  r = in(a, {"compile-security", (dir_ / "sec.txt").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(slurp(a / "network/Security"), before);
  spit(dir_ / "badsec.txt", "USER\n  CPU=@\nBEGIN\n  NOSUCHOBJECT NAME=X\nEND\n");
  r = in(a, {"compile-security", (dir_ / "badsec.txt").string(), (dir_ / "sec.out").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("badsec.txt:4"), std::string::npos) << r.err;
}

class AdminVersions : public AdminTest, public ::testing::WithParamInterface<int> {};
INSTANTIATE_TEST_SUITE_P(Versions, AdminVersions, ::testing::Values(0, 1));

TEST_P(AdminVersions, InitLoadCheckAndDumpRoundTrip) {
  const fs::path a = init("a", GetParam());
  for (const char* f : {"bin/vezerira-admin", "localopts", "kovrin/globalopts", "kovrin/mastsked",
                        "kovrin/mastsked.KEY", "kovrin/calendars", "kovrin/jobs",
                        "kovrin/job.sched", "kovrin/resources", "kovrin/prompts", "parameters",
                        "network/Security"})
    EXPECT_TRUE(fs::exists(a / f)) << f;
  EXPECT_NE(slurp(a / "localopts").find("thiscpu = MASTER"), std::string::npos);
  EXPECT_NE(slurp(a / "kovrin/globalopts").find("master = MASTER"), std::string::npos);
  // A second init over the same place is refused.
  Result r = run({"init", "--home", a.string(), "--cpu", "MASTER"});
  EXPECT_EQ(r.status, 1);

  spit(dir_ / "s.txt", sample_schedules());
  spit(dir_ / "c.txt", sample_calendars());
  r = in(a, {"load-schedules", (dir_ / "s.txt").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  r = in(a, {"load-calendars", (dir_ / "c.txt").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  r = in(a, {"check"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");

  const Result sa = in(a, {"dump-schedules"});
  ASSERT_EQ(sa.status, 0) << sa.err;
  EXPECT_NE(sa.out.find("#" + std::string(299, 'c') + "\n"), std::string::npos);
  EXPECT_NE(sa.out.find("SCHEDULE WEEKLY\n"), std::string::npos);
  const Result ca = in(a, {"dump-calendars"});
  ASSERT_EQ(ca.status, 0) << ca.err;
  EXPECT_NE(ca.out.find("HOLIDAYS \"public holidays\" 20260101 20261225 20261226\n"),
            std::string::npos)
      << ca.out;
  EXPECT_NE(ca.out.find("EMPTY \"no dates yet\"\n"), std::string::npos);
  // A description with quotes and backslashes comes back escaped, so it reloads unchanged.
  EXPECT_NE(ca.out.find("QUOTED \"the \\\"A\\\" list, C:\\\\dir, a\\\\b\" 20260301\n"),
            std::string::npos)
      << ca.out;

  // Dump, then load into a new installation: the same database.
  const fs::path b = init("b", GetParam());
  spit(dir_ / "s2.txt", sa.out);
  spit(dir_ / "c2.txt", ca.out);
  ASSERT_EQ(in(b, {"load-schedules", (dir_ / "s2.txt").string()}).status, 0);
  ASSERT_EQ(in(b, {"load-calendars", (dir_ / "c2.txt").string()}).status, 0);
  EXPECT_EQ(in(b, {"dump-schedules"}).out, sa.out);
  EXPECT_EQ(in(b, {"dump-calendars"}).out, ca.out);
  EXPECT_EQ(in(b, {"dump-schedules", "master#week@"}).out.find("DAILY"), std::string::npos);

  // Loading again replaces; deleting removes.
  ASSERT_EQ(in(b, {"load-schedules", (dir_ / "s2.txt").string()}).status, 0);
  EXPECT_EQ(in(b, {"dump-schedules"}).out, sa.out);
  EXPECT_EQ(in(b, {"delete-schedule", "MASTER#WEEKLY"}).status, 0);
  EXPECT_EQ(in(b, {"delete-schedule", "MASTER#WEEKLY"}).status, 1);
  EXPECT_EQ(in(b, {"delete-calendar", "paydays"}).status, 0);
  EXPECT_EQ(in(b, {"dump-calendars", "PAY@"}).out, "");
  EXPECT_EQ(in(b, {"check"}).status, 0);
}

TEST_F(AdminTest, RefusedStatementsStoreNothing) {
  const fs::path a = init("a", 1);
  spit(dir_ / "bad.txt", sample_schedules() + "SCHEDULE BROKEN\nON\n:\nJOB3\nEND\n");
  Result r = in(a, {"load-schedules", (dir_ / "bad.txt").string()});
  EXPECT_EQ(r.status, 1);
  // The refused statement begins on line 15; its error is on one of its lines.
  const std::string where = (dir_ / "bad.txt").string() + ":";
  EXPECT_TRUE(r.err.find(where + "16:") != std::string::npos ||
              r.err.find(where + "17:") != std::string::npos)
      << r.err;
  EXPECT_EQ(in(a, {"dump-schedules"}).out, "");

  spit(dir_ / "outside.txt", "JOB1\n");
  r = in(a, {"load-schedules", (dir_ / "outside.txt").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("outside.txt:1:"), std::string::npos) << r.err;

  spit(dir_ / "badcal.txt", "GOOD 20260101\nBAD 20260101\n  2026/13/45\n");
  r = in(a, {"load-calendars", (dir_ / "badcal.txt").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("badcal.txt:3:"), std::string::npos) << r.err;
  EXPECT_EQ(in(a, {"dump-calendars"}).out, "");

  spit(dir_ / "longname.txt", "TOOLONGNAME 20260101\n");
  EXPECT_EQ(in(a, {"load-calendars", (dir_ / "longname.txt").string()}).status, 1);
}

TEST_F(AdminTest, MissingCorruptAndLockedDatabase) {
  const fs::path a = init("a", 1);
  spit(dir_ / "c.txt", sample_calendars());

  // Locked by another process: refused at once, never waited for.
  {
    const int fd = open((a / "kovrin/calendars").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = 2;
      fl.l_len = 0;
      const char c = fcntl(fd, F_SETLK, &fl) == 0 ? 'L' : 'F';
      (void)!write(ready[1], &c, 1);
      pause();
      _exit(0);
    }
    close(fd);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');
    const Result r = in(a, {"load-calendars", (dir_ / "c.txt").string()});
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err, "");
  }

  // Another database version in the header is still read as that version, but
  // a damaged header is refused.
  std::string data = slurp(a / "kovrin/mastsked");
  data[0] = 'X';
  spit(a / "kovrin/mastsked", data);
  Result r = in(a, {"dump-schedules"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err, "");
  r = in(a, {"check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("mastsked: header"), std::string::npos) << r.out;

  fs::remove(a / "kovrin/calendars");
  r = in(a, {"load-calendars", (dir_ / "c.txt").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("calendars"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(a / "kovrin/calendars"));  // never silently recreated
  r = in(a, {"check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("calendars: missing"), std::string::npos) << r.out;
}

TEST_F(AdminTest, InterruptedWritesAreReportedAndRebuilt) {
  const fs::path a = init("a", 1);
  spit(dir_ / "s.txt", sample_schedules());
  ASSERT_EQ(in(a, {"load-schedules", (dir_ / "s.txt").string()}).status, 0);
  const std::string before = in(a, {"dump-schedules"}).out;

  // A record whose append was cut off.
  const fs::path m = a / "kovrin/mastsked";
  spit(m, slurp(m) + "DM00000000MASTER    ");
  Result r = in(a, {"check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("partial record"), std::string::npos) << r.out;
  r = in(a, {"rebuild"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = in(a, {"check"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(in(a, {"dump-schedules"}).out, before);

  // A lost index.
  fs::remove(a / "kovrin/mastsked.KEY");
  r = in(a, {"check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("mastsked: index"), std::string::npos) << r.out;
  EXPECT_EQ(in(a, {"dump-schedules"}).status, 1);
  r = in(a, {"rebuild"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(in(a, {"check"}).status, 0);
  EXPECT_EQ(in(a, {"dump-schedules"}).out, before);

  // A master left marked by a writer that was killed.
  std::string data = slurp(m);
  const std::size_t at = data.find("DM");
  ASSERT_NE(at, std::string::npos);
  data[at + 10 + 106] = '*';
  spit(m, data);
  r = in(a, {"check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("not completely stored"), std::string::npos) << r.out;
  r = in(a, {"rebuild"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("removed 1"), std::string::npos) << r.out;
  EXPECT_EQ(in(a, {"check"}).status, 0);
  const std::string after = in(a, {"dump-schedules"}).out;
  EXPECT_EQ(after.find("DAILY"), std::string::npos);
  EXPECT_NE(after.find("WEEKLY"), std::string::npos);
}

// Loads killed at several moments, replacing schedules that are already
// stored: whatever the moment, rebuild leaves a database that check passes, in
// which every schedule is whole, in its old or its new version, and none is lost.
TEST_F(AdminTest, KilledLoadsLeaveOnlyWholeSchedulesAndLoseNone) {
  const fs::path a = init("a", 1);
  auto statements = [](int fillers) {
    std::string text;
    for (int i = 0; i < 600; ++i) {
      text += "SCHEDULE S" + std::to_string(i) + "\nON EVERYDAY\n";
      for (int k = 0; k < fillers; ++k) text += "# filler line " + std::to_string(k) + "\n";
      text += ":\nJOB" + std::to_string(i) + "\nEND\n";
    }
    return text;
  };
  spit(dir_ / "old.txt", statements(6));
  spit(dir_ / "new.txt", statements(7));
  ASSERT_EQ(in(a, {"load-schedules", (dir_ / "old.txt").string()}).status, 0);
  for (int delay_ms : {30, 90, 180, 400}) {
    const pid_t pid = start({"--home", a.string(), "load-schedules", (dir_ / "new.txt").string()});
    const timespec ts{0, delay_ms * 1000000L};
    nanosleep(&ts, nullptr);
    kill(pid, SIGKILL);
    finish(pid);
    Result r = in(a, {"rebuild"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = in(a, {"check"});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string dump = in(a, {"dump-schedules"}).out;
    // Each statement runs from SCHEDULE to END over 11 (old) or 12 (new) lines.
    std::istringstream lines(dump);
    std::string line;
    int in_statement = 0;
    int count = 0;
    while (std::getline(lines, line)) {
      if (line.rfind("SCHEDULE ", 0) == 0) {
        EXPECT_EQ(in_statement, 0);
        in_statement = 1;
        ++count;
      } else if (in_statement > 0) {
        ++in_statement;
        if (line == "END") {
          EXPECT_TRUE(in_statement == 11 || in_statement == 12) << in_statement;
          in_statement = 0;
        }
      }
    }
    EXPECT_EQ(in_statement, 0);
    EXPECT_EQ(count, 600) << "after a kill at " << delay_ms << " ms";
  }
}

TEST_F(AdminTest, UndoJournalIsReportedAndPutBack) {
  const fs::path a = init("a", 1);
  spit(dir_ / "s.txt", sample_schedules());
  ASSERT_EQ(in(a, {"load-schedules", (dir_ / "s.txt").string()}).status, 0);
  // What an interrupted load leaves: its journal, and a schedule it had
  // already taken out.
  spit(a / "kovrin/mastsked.undo",
       "VZUNDO 1 1\nS MASTER DAILY 4\nSCHEDULE MASTER#DAILY\nON EVERYDAY\n:\nOLDJOB\n"
       "END-OF-JOURNAL\n");
  ASSERT_EQ(in(a, {"delete-schedule", "MASTER#DAILY"}).status, 0);
  Result r = in(a, {"check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("mastsked.undo (1 entries)"), std::string::npos) << r.out;
  r = in(a, {"load-schedules", (dir_ / "s.txt").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("rebuild first"), std::string::npos) << r.err;
  r = in(a, {"rebuild"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("put back 1 schedules"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(a / "kovrin/mastsked.undo"));
  EXPECT_EQ(in(a, {"check"}).status, 0);
  r = in(a, {"dump-schedules", "MASTER#DAILY"});
  EXPECT_EQ(r.out, "SCHEDULE MASTER#DAILY\nON EVERYDAY\n:\nOLDJOB\n");
  // A journal that was not written whole is never applied.
  spit(a / "kovrin/mastsked.undo", "VZUNDO 1 1\nS MASTER X 9\n");
  EXPECT_EQ(in(a, {"rebuild"}).status, 1);
  EXPECT_TRUE(fs::exists(a / "kovrin/mastsked.undo"));
}

}  // namespace
