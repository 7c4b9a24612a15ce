// End-to-end tests: the real vezerira-admin binary on installations in
// temporary directories.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/libs/db/db.h"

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

  // In a child about to run the tool: no standard input, the outputs to the
  // files "out" and "err" of the test's directory.
  void redirect_child() {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open((dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
  }

  // Starts the tool; the child gets no standard input and is killed by an alarm
  // if it ever hangs.
  pid_t start(const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid == 0) {
      redirect_child();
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

  // A bash command line, with TMPDIR set to tmpdir.
  Result shell(const std::string& command, const fs::path& tmpdir) {
    const pid_t pid = fork();
    if (pid == 0) {
      redirect_child();
      alarm(120);
      setenv("TMPDIR", tmpdir.c_str(), 1);
      execl("/bin/bash", "bash", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return finish(pid);
  }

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
// which every schedule is whole and none is lost, and the load counts whole or
// not at all: every schedule in its old version, or every one in its new.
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
    int old_versions = 0;
    while (std::getline(lines, line)) {
      if (line.rfind("SCHEDULE ", 0) == 0) {
        EXPECT_EQ(in_statement, 0);
        in_statement = 1;
        ++count;
      } else if (in_statement > 0) {
        ++in_statement;
        if (line == "END") {
          EXPECT_TRUE(in_statement == 11 || in_statement == 12) << in_statement;
          if (in_statement == 11) ++old_versions;
          in_statement = 0;
        }
      }
    }
    EXPECT_EQ(in_statement, 0);
    EXPECT_EQ(count, 600) << "after a kill at " << delay_ms << " ms";
    EXPECT_TRUE(old_versions == 0 || old_versions == 600)
        << old_versions << " old versions after a kill at " << delay_ms << " ms";
  }
}

// What an interrupted load leaves: a journal of the state before it (DAILY
// stored with other text, WEEKLY and NEWONE absent), and the load's changes.
std::string planted_journal() {
  const std::string blanks(128, '0');
  std::string fields;
  for (int i = 0; i < 64; ++i) fields += "20";  // text, flag, fields A and B: blanks
  return "VZUNDO2 1 3\n"
         "S MASTER DAILY 4 0 " + fields + "\n"
         "|SCHEDULE MASTER#DAILY\n|ON EVERYDAY\n|:\n|OLDJOB\n"
         "S MASTER WEEKLY -\n"
         "S MASTER NEWONE -\n"
         "END-OF-JOURNAL\n";
}

TEST_F(AdminTest, UndoJournalGivesBackTheStateBefore) {
  const fs::path a = init("a", 1);
  spit(dir_ / "s.txt", sample_schedules() + "SCHEDULE NEWONE\nON MO\n:\nJOB9\nEND\n");
  ASSERT_EQ(in(a, {"load-schedules", (dir_ / "s.txt").string()}).status, 0);
  const fs::path journal = a / "kovrin/mastsked.undo";
  spit(journal, planted_journal());

  Result r = in(a, {"check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("mastsked.undo (3 entries)"), std::string::npos) << r.out;
  // Until the rebuild nothing reads or changes the schedules.
  const std::vector<std::vector<std::string>> refused = {
      {"load-schedules", (dir_ / "s.txt").string()},
      {"delete-schedule", "MASTER#DAILY"},
      {"dump-schedules"},
  };
  for (const auto& cmd : refused) {
    SCOPED_TRACE(cmd[0]);
    r = in(a, cmd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("mastsked.undo"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("vezerira-admin rebuild"), std::string::npos) << r.err;
  }
  // The calendars have no journal of their own.
  EXPECT_EQ(in(a, {"dump-calendars"}).status, 0);

  // A journal whose writing was cut off before it was put in force.
  const fs::path unfinished = a / "kovrin/mastsked.undo.Xy12Zw";
  spit(unfinished, "VZUNDO2 1 1\nS MAS");
  r = in(a, {"rebuild"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("3 schedules put back"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 unfinished journal file"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_FALSE(fs::exists(unfinished));
  EXPECT_EQ(in(a, {"check"}).status, 0);
  EXPECT_EQ(in(a, {"dump-schedules"}).out, "SCHEDULE MASTER#DAILY\nON EVERYDAY\n:\nOLDJOB\n");
}

// A journal that cannot give back the state before is never applied: it stays,
// the rebuild says why, and the database stays refused to readers.
TEST_F(AdminTest, UnusableJournalsAreReportedAndKept) {
  const fs::path a = init("a", 1);
  spit(dir_ / "s.txt", sample_schedules());
  ASSERT_EQ(in(a, {"load-schedules", (dir_ / "s.txt").string()}).status, 0);
  const std::string before = in(a, {"dump-schedules"}).out;
  const fs::path journal = a / "kovrin/mastsked.undo";
  spit(dir_ / "elsewhere", planted_journal());
  struct JournalCase {
    const char* what;
    std::string text;   // written at the journal's name, unless link
    bool link;          // a symbolic link to a whole journal instead
    std::string says;
  };
  const std::string said = "vezerira-admin: rebuild: " + journal.string();
  const JournalCase cases[] = {
      {"an earlier release's journal, which saved only what a load replaced",
       "VZUNDO 1 1\nS MASTER DAILY 4\nSCHEDULE MASTER#DAILY\nON EVERYDAY\n:\nOLDJOB\n"
       "END-OF-JOURNAL\n",
       false,
       said + " is an undo journal of an earlier release, which saved only what a load replaced "
              "and not what it added, so it cannot give back the state before the load; it is "
              "not applied and is left in place. Compare the database with it (dump-schedules, "
              "dump-calendars), load what it holds if needed, then remove it\n"},
      {"a journal cut short", "VZUNDO2 1 1\nS MASTER DAILY 9 0 ", false,
       said + " is not a complete undo journal; it is not applied and is left in place\n"},
      {"a journal of the other file", "VZUNDO2 5 0\nEND-OF-JOURNAL\n", false, "not a complete"},
      {"more entries announced than written", planted_journal().replace(10, 1, "4"), false,
       "not a complete"},
      {"a link planted at the journal's name", "", true, "cannot be read"},
  };
  for (const JournalCase& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(journal);
    if (c.link)
      fs::create_symlink(dir_ / "elsewhere", journal);
    else
      spit(journal, c.text);
    Result r = in(a, {"rebuild"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(fs::symlink_status(journal)));
    EXPECT_EQ(in(a, {"dump-schedules"}).status, 1);
    r = in(a, {"check"});
    EXPECT_NE(r.out.find("mastsked.undo (not usable)"), std::string::npos) << r.out;
  }
  fs::remove(journal);
  EXPECT_EQ(in(a, {"dump-schedules"}).out, before);
}

// The journal is written to a new file of its own: a link planted where the
// journal's temporary file used to be made is neither followed nor touched.
TEST_F(AdminTest, PlantedLinksAreNotFollowedWhenTheJournalIsWritten) {
  const fs::path a = init("a", 1);
  spit(dir_ / "victim", "precious\n");
  spit(dir_ / "s.txt", sample_schedules());
  ASSERT_EQ(in(a, {"load-schedules", (dir_ / "s.txt").string()}).status, 0);
  // Loaded again, it replaces what it stored: the journal has entries to keep.
  fs::create_symlink(dir_ / "victim", a / "kovrin/mastsked.undo.tmp");
  const Result r = in(a, {"load-schedules", (dir_ / "s.txt").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(dir_ / "victim"), "precious\n");
  EXPECT_FALSE(fs::exists(a / "kovrin/mastsked.undo"));
  // Nothing of the journal is left beside the data file but the planted link.
  for (const auto& e : fs::directory_iterator(a / "kovrin")) {
    const std::string name = e.path().filename().string();
    if (name != "mastsked.undo.tmp") {
      EXPECT_EQ(name.find("mastsked.undo"), std::string::npos) << e.path();
    }
  }
}

// The loaders store exactly the names the schedule language accepts (the
// table of the language's own test holds the parser's answers), at the name
// width of each database version; calendar names are 8 wide in every version.
TEST_F(AdminTest, LoadersStoreTheNamesTheLanguageAccepts) {
  struct NameCase {
    const char* name;
    bool valid;  // when it fits the width
  };
  const NameCase cases[] = {
      {"PAY1", true},        {"PAY-1_X", true},   {"PAY$1", false},
      {"9PAY", false},       {"_PAY", false},     {"NINECHARS", true},
      {"SIXTEENCHARACTER", true}, {"SEVENTEENCHARACTE", false},
      {"PAY\xC3\x89", true},
  };
  for (short version : {0, 1}) {
    const fs::path a = init("v" + std::to_string(version), version);
    const std::size_t width = static_cast<std::size_t>(m_name_width(version));
    for (const NameCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " in a database of version " + std::to_string(version));
      const std::string name = c.name;
      spit(dir_ / "s.txt", "SCHEDULE MASTER#" + name + "\nON EVERYDAY\n:\nJOB1\nEND\n");
      const bool sched_ok = c.valid && name.size() <= width;
      Result r = in(a, {"load-schedules", (dir_ / "s.txt").string()});
      EXPECT_EQ(r.status, sched_ok ? 0 : 1) << r.err;
      if (!sched_ok) {
        EXPECT_NE(r.err.find("the name " + name), std::string::npos) << r.err;
      }
      r = in(a, {"dump-schedules", "MASTER#" + name});
      EXPECT_EQ(r.out.find("SCHEDULE MASTER#" + name + "\n") != std::string::npos, sched_ok) << r.out;

      spit(dir_ / "c.txt", name + " 20260310\n");
      const bool cal_ok = c.valid && name.size() <= 8;
      r = in(a, {"load-calendars", (dir_ / "c.txt").string()});
      EXPECT_EQ(r.status, cal_ok ? 0 : 1) << r.err;
      r = in(a, {"dump-calendars"});
      EXPECT_EQ(r.out.find(name + " ") == 0 || r.out.find("\n" + name + " ") != std::string::npos,
                cal_ok)
          << r.out;
    }
  }
}

// A delete of what does not exist changes nothing and leaves no journal;
// names are checked as the loaders check them.
TEST_F(AdminTest, DeletesOfNothingChangeNothing) {
  const fs::path a = init("a", 0);
  spit(dir_ / "s.txt", "SCHEDULE MASTER#LONGNAME\nON MO\n:\nJOB\nEND\n");
  ASSERT_EQ(in(a, {"load-schedules", (dir_ / "s.txt").string()}).status, 0);
  const std::string before = in(a, {"dump-schedules"}).out;
  const std::vector<std::vector<std::string>> cases = {
      {"delete-schedule", "MASTER#NOSUCH"},
      // A version-0 key holds 8 characters: this name must not reach LONGNAME.
      {"delete-schedule", "MASTER#LONGNAME1"},
      {"delete-schedule", "MASTER#A B"},
      {"delete-calendar", "NOSUCH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[1]);
    const Result r = in(a, c);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err, "");
    EXPECT_FALSE(fs::exists(a / "kovrin/mastsked.undo"));
    EXPECT_FALSE(fs::exists(a / "kovrin/calendars.undo"));
    EXPECT_EQ(in(a, {"dump-schedules"}).out, before);
  }
}

// ---- Commands killed at a chosen write ----
//
// strace stops the command with SIGKILL on its N-th pwrite64 (the writes of
// records, links and index pages), so a kill lands at the same place on every
// run. N is chosen as a fraction of the writes the same command makes on a
// copy of the installation.

std::string find_strace() {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const std::string p = std::string(dir) + "/strace";
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

class KilledCommands : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    strace_ = find_strace();
    if (strace_.empty()) GTEST_SKIP() << "strace is not installed";
    // Tracing must be allowed here (it is not in some containers).
    if (traced({"--help"}, 0, nullptr).status != 0) GTEST_SKIP() << "strace cannot trace here";
  }

  // Runs the tool under strace. kill_at > 0: killed on that pwrite64 (or, with
  // fail_instead, that pwrite64 fails with ENOSPC); else *writes (may be null)
  // receives the number of pwrite64 calls it made.
  Result traced(const std::vector<std::string>& args, int kill_at, int* writes,
                bool fail_instead = false) {
    const fs::path log = dir_ / "trace";
    const pid_t pid = fork();
    if (pid == 0) {
      redirect_child();
      alarm(300);
      // The leak checker cannot work under a tracer.
      setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      std::vector<std::string> all = {strace_, "-f", "-o", log.string(), "-e", "trace=pwrite64"};
      if (kill_at > 0) {
        all.push_back("-e");
        all.push_back(std::string("inject=pwrite64:") +
                      (fail_instead ? "error=ENOSPC" : "signal=KILL") +
                      ":when=" + std::to_string(kill_at));
      }
      all.push_back("--");
      all.push_back(admin_path());
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (std::string& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    Result r = finish(pid);
    if (writes != nullptr) {
      std::istringstream lines(slurp(log));
      std::string line;
      *writes = 0;
      while (std::getline(lines, line))
        if (line.find("pwrite64(") != std::string::npos) ++*writes;
    }
    return r;
  }

  // Runs the tool under strace, tracing unlink, unlinkat and fsync into log,
  // with the injection given (none when empty).
  Result syscalls(const std::vector<std::string>& args, const fs::path& log,
                  const std::string& inject) {
    const pid_t pid = fork();
    if (pid == 0) {
      redirect_child();
      alarm(300);
      setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      std::vector<std::string> all = {strace_, "-f", "-o", log.string(), "-e",
                                      "trace=unlink,unlinkat,fsync"};
      if (!inject.empty()) {
        all.push_back("-e");
        all.push_back(inject);
      }
      all.push_back("--");
      all.push_back(admin_path());
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (std::string& x : all) argv.push_back(x.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return finish(pid);
  }

  // The writes that args make in a copy of home.
  int writes_of(const fs::path& home, const std::vector<std::string>& args) {
    const fs::path copy = dir_ / "count";
    fs::remove_all(copy);
    fs::copy(home, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    std::vector<std::string> all = {"--home", copy.string()};
    all.insert(all.end(), args.begin(), args.end());
    int n = 0;
    const Result r = traced(all, 0, &n);
    EXPECT_EQ(r.status, 0) << r.err;
    fs::remove_all(copy);
    return n;
  }

  // Everything a reader sees: both dumps (the status and text of each).
  std::string state(const fs::path& home) {
    const Result s = in(home, {"dump-schedules"});
    const Result c = in(home, {"dump-calendars"});
    return std::to_string(s.status) + "\n" + s.out + "----\n" + std::to_string(c.status) + "\n" +
           c.out;
  }

  std::string strace_;
};

std::string many_schedules(int from, int to, int fillers) {
  std::string text;
  for (int i = from; i < to; ++i) {
    text += "SCHEDULE S" + std::to_string(i) + "\nON EVERYDAY\n";
    for (int k = 0; k < fillers; ++k) text += "# filler " + std::to_string(k) + "\n";
    text += ":\nJOB" + std::to_string(i) + "\nEND\n";
  }
  return text;
}

// Killed at several moments, or stopped by a failed write, a load or delete
// leaves a journal that keeps every reader out; rebuild, even after a rebuild
// that was itself killed, gives back exactly the state before the command.
TEST_F(KilledCommands, RebuildGivesBackExactlyTheStateBefore) {
  const fs::path base = init("base", 1);
  spit(dir_ / "old.txt", many_schedules(0, 40, 5));
  spit(dir_ / "cal.txt", "HOLIDAYS \"holidays\" 20260101 20261225\nPAYDAYS 20260130 20260227\n");
  ASSERT_EQ(in(base, {"load-schedules", (dir_ / "old.txt").string()}).status, 0);
  ASSERT_EQ(in(base, {"load-calendars", (dir_ / "cal.txt").string()}).status, 0);
  // Replaces S20..S39 with longer texts and adds S40..S59; replaces HOLIDAYS
  // and adds two calendars.
  spit(dir_ / "new.txt", many_schedules(20, 60, 6));
  std::string cals = "HOLIDAYS \"other\" 20270101\n";
  for (int i = 0; i < 2; ++i) {
    cals += "NEW" + std::to_string(i);
    for (int d = 1; d <= 28; ++d) cals += " 202602" + std::string(d < 10 ? "0" : "") + std::to_string(d);
    cals += "\n";
  }
  spit(dir_ / "newcal.txt", cals);
  const std::string before = state(base);
  ASSERT_EQ(before.rfind("0\n", 0), 0u) << before;

  struct CommandCase {
    std::vector<std::string> args;
    const char* journal;
  };
  const CommandCase cases[] = {
      {{"load-schedules", (dir_ / "new.txt").string()}, "mastsked.undo"},
      {{"load-calendars", (dir_ / "newcal.txt").string()}, "calendars.undo"},
      {{"delete-schedule", "MASTER#S7"}, "mastsked.undo"},
      {{"delete-calendar", "PAYDAYS"}, "calendars.undo"},
  };
  for (const CommandCase& c : cases) {
    const int total = writes_of(base, c.args);
    ASSERT_GT(total, 1) << c.args[0];
    // (write, whether it fails instead of the command being killed there)
    std::vector<std::pair<int, bool>> stops;
    for (int k = 1; k <= 3; ++k) {
      const int n = std::max(1, total * k / 4);
      if (stops.empty() || stops.back().first != n) stops.emplace_back(n, false);
    }
    stops.emplace_back(std::max(1, total / 2), true);
    for (const auto& [kill_at, fails] : stops) {
      SCOPED_TRACE(c.args[0] + (fails ? " failing" : " killed") + " at write " +
                   std::to_string(kill_at) + " of " + std::to_string(total));
      const fs::path a = dir_ / "a";
      fs::remove_all(a);
      fs::copy(base, a, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      std::vector<std::string> args = {"--home", a.string()};
      args.insert(args.end(), c.args.begin(), c.args.end());
      Result r = traced(args, kill_at, nullptr, fails);
      ASSERT_EQ(r.status, fails ? 1 : 128 + SIGKILL) << r.err;
      if (fails) {
        EXPECT_NE(r.err.find("vezerira-admin rebuild"), std::string::npos) << r.err;
      }
      ASSERT_TRUE(fs::exists(a / "kovrin" / c.journal));

      r = in(a, {"check"});
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.out.find(c.journal), std::string::npos) << r.out;
      const Result dump = in(a, {c.journal[0] == 'm' ? "dump-schedules" : "dump-calendars"});
      EXPECT_EQ(dump.status, 1);
      EXPECT_EQ(dump.out, "");
      EXPECT_NE(dump.err.find("vezerira-admin rebuild"), std::string::npos) << dump.err;

      // A rebuild killed half-way leaves the journal for the next one.
      const int rebuild_total = writes_of(a, {"rebuild"});
      r = traced({"--home", a.string(), "rebuild"}, std::max(1, rebuild_total / 2), nullptr);
      ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
      r = in(a, {"rebuild"});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_FALSE(fs::exists(a / "kovrin" / c.journal));
      r = in(a, {"check"});
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(state(a), before);
    }
  }
}

// check holds each file's lock for the whole of its reading. The check is
// stopped (SIGSTOP from strace) as it opens the schedules' index for its own
// look at it, after it has read the data file; another process then asks who
// holds the lock of "mastsked".
TEST_F(KilledCommands, CheckKeepsItsLockWhileItReads) {
  const fs::path a = init("a", 1);
  spit(dir_ / "s.txt", sample_schedules());
  ASSERT_EQ(in(a, {"load-schedules", (dir_ / "s.txt").string()}).status, 0);
  const fs::path data = a / "kovrin/mastsked";
  const fs::path log = dir_ / "trace";
  fs::remove(log);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open((dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    alarm(120);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    // The first open of the index is the database handle's, before any lock;
    // the second is check's reading of the index.
    const std::string key = data.string() + ".KEY";
    execl(strace_.c_str(), strace_.c_str(), "-f", "-o", log.c_str(), "-P", key.c_str(), "-e",
          "trace=openat", "-e", "inject=openat:signal=STOP:when=2", "--", admin_path().c_str(),
          "--home", a.c_str(), "check", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Wait until the check is stopped; the log names its process.
  pid_t checker = 0;
  for (int i = 0; i < 6000 && checker == 0; ++i) {
    const std::string text = slurp(log);
    if (text.find("stopped by SIGSTOP") != std::string::npos) checker = std::atoi(text.c_str());
    else usleep(10000);
  }
  ASSERT_GT(checker, 0) << slurp(log);
  const int fd = open(data.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 2;
  fl.l_len = 0;
  ASSERT_EQ(fcntl(fd, F_GETLK, &fl), 0);
  close(fd);
  kill(checker, SIGCONT);
  const Result r = finish(pid);
  EXPECT_EQ(fl.l_type, F_WRLCK) << "the lock of mastsked was dropped while check read it";
  EXPECT_EQ(fl.l_pid, checker);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}


// Input that cannot be read twice: standard input ("-" and /dev/stdin), a
// process substitution and a named pipe. Each load stores what it read, as a
// load of the same regular file does, and leaves nothing in TMPDIR.
TEST_F(AdminTest, LoadsFromStreamsStoreWhatTheyRead) {
  const fs::path ref = init("ref", 1);
  spit(dir_ / "s.txt", sample_schedules());
  spit(dir_ / "c.txt", sample_calendars());
  ASSERT_EQ(in(ref, {"load-schedules", (dir_ / "s.txt").string()}).status, 0);
  ASSERT_EQ(in(ref, {"load-calendars", (dir_ / "c.txt").string()}).status, 0);
  const std::string schedules = in(ref, {"dump-schedules"}).out;
  const std::string calendars = in(ref, {"dump-calendars"}).out;
  ASSERT_NE(schedules, "");
  ASSERT_NE(calendars, "");
  const fs::path tmp = dir_ / "tmp";
  fs::create_directories(tmp);
  ASSERT_EQ(mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* name;
    const char* schedules;  // shell words after load-schedules; $D is the test's directory
    const char* calendars;
  };
  const Case cases[] = {
      {"dash", "- < \"$D/s.txt\"", "- < \"$D/c.txt\""},
      {"dash from a pipe", "-", "-"},
      {"/dev/stdin from a pipe", "/dev/stdin", "/dev/stdin"},
      {"process substitution", "<(cat \"$D/s.txt\")", "<(cat \"$D/c.txt\")"},
      {"named pipe", "\"$D/pipe\" & cat \"$D/s.txt\" > \"$D/pipe\"; wait $!",
       "\"$D/pipe\" & cat \"$D/c.txt\" > \"$D/pipe\"; wait $!"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = init("h" + std::to_string(n++), 1);
    const std::string prefix = "D='" + dir_.string() + "'; A='" + admin_path() + "'; H='" +
                               home.string() + "'; ";
    // Cases that name no file of their own read it from a pipe on standard input.
    auto command = [&](const char* load, const char* words, const char* file) {
      const std::string w = words;
      const bool piped = w == "-" || w == "/dev/stdin";
      return prefix + (piped ? std::string("cat \"$D/") + file + "\" | " : std::string()) +
             "\"$A\" --home \"$H\" " + load + " " + w;
    };
    Result r = shell(command("load-schedules", c.schedules, "s.txt"), tmp);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("2 schedules stored"), std::string::npos) << r.out;
    r = shell(command("load-calendars", c.calendars, "c.txt"), tmp);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(in(home, {"dump-schedules"}).out, schedules);
    EXPECT_EQ(in(home, {"dump-calendars"}).out, calendars);
    EXPECT_TRUE(fs::is_empty(tmp));
  }

  // A refusal names standard input and its line; nothing is stored or left.
  const fs::path home = init("refused", 1);
  spit(dir_ / "bad.txt", "SCHEDULE GOOD ON MO\n:\nJ\nEND\nSCHEDULE BAD\nON\n:\nJ\nEND\n");
  Result r = shell("cat '" + (dir_ / "bad.txt").string() + "' | '" + admin_path() +
                       "' --home '" + home.string() + "' load-schedules -",
                   tmp);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("standard input:"), std::string::npos) << r.err;
  EXPECT_EQ(in(home, {"dump-schedules"}).out, "");
  EXPECT_TRUE(fs::is_empty(tmp));
}


// The commit point of a load is the removal of its undo journal. EIO on the
// sync of the directory that follows it (the first fsync after the unlink of
// the journal, counted on a run of the same command) cannot make the change
// undone: it is reported as made, with a warning, status 0, and it stands.
TEST_F(KilledCommands, AFailedSyncAfterTheCommitPointReportsTheChangeAsMade) {
  for (const char* load : {"load-calendars", "load-schedules"}) {
    SCOPED_TRACE(load);
    const bool cals = std::string(load) == "load-calendars";
    const fs::path a = init(std::string("a-") + load, 1);
    spit(dir_ / "in.txt", cals ? sample_calendars() : sample_schedules());
    const std::vector<std::string> args = {"--home", a.string(), load, (dir_ / "in.txt").string()};

    // Where the sync lies: a run on a copy, traced.
    const fs::path copy = dir_ / "count";
    fs::remove_all(copy);
    fs::copy(a, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const fs::path log = dir_ / "sync.log";
    std::vector<std::string> counted = {"--home", copy.string(), load, (dir_ / "in.txt").string()};
    ASSERT_EQ(syscalls(counted, log, "").status, 0);
    int fsyncs = 0, at = 0;
    bool unlinked = false;
    std::istringstream lines(slurp(log));
    for (std::string line; std::getline(lines, line) && at == 0;) {
      if (line.find("unlink") != std::string::npos && line.find(".undo\"") != std::string::npos)
        unlinked = true;
      if (line.find("fsync(") != std::string::npos) {
        ++fsyncs;
        if (unlinked) at = fsyncs;
      }
    }
    fs::remove_all(copy);
    ASSERT_GT(at, 0) << slurp(log);

    const Result r = syscalls(args, log, "inject=fsync:error=EIO:when=" + std::to_string(at));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("warning: the removal of"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the change is made"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("rebuild takes"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("stored"), std::string::npos) << r.out;
    EXPECT_NE(slurp(log).find("EIO (Input/output error) (INJECTED)"), std::string::npos);
    // In force for every reader, and nothing waits for a rebuild.
    EXPECT_FALSE(fs::exists(a / (cals ? "kovrin/calendars.undo" : "kovrin/mastsked.undo")));
    const Result dump = in(a, {cals ? "dump-calendars" : "dump-schedules"});
    EXPECT_EQ(dump.status, 0) << dump.err;
    EXPECT_NE(dump.out.find(cals ? "HOLIDAYS" : "WEEKLY"), std::string::npos) << dump.out;
    EXPECT_EQ(in(a, {"check"}).status, 0);
  }
}

// A file that changes between the checks and the storing is refused with its
// reason alone: no empty line of the database layer, nothing stored. The load
// is stopped (SIGSTOP from strace) as it opens the file for the storing pass
// (its fourth open: read, structure, checks, storing), and the file is
// rewritten meanwhile.
TEST_F(KilledCommands, AFileChangedWhileLoadingIsRefusedWithItsReasonAlone) {
  const fs::path a = init("a", 1);
  const fs::path file = dir_ / "s.txt";
  spit(file, sample_schedules());
  const fs::path log = dir_ / "trace";
  fs::remove(log);
  const pid_t pid = fork();
  if (pid == 0) {
    redirect_child();
    alarm(120);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    execl(strace_.c_str(), strace_.c_str(), "-f", "-o", log.c_str(), "-P", file.c_str(), "-e",
          "trace=openat", "-e", "inject=openat:signal=STOP:when=4", "--", admin_path().c_str(),
          "--home", a.c_str(), "load-schedules", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  pid_t loader = 0;
  for (int i = 0; i < 6000 && loader == 0; ++i) {
    const std::string text = slurp(log);
    if (text.find("stopped by SIGSTOP") != std::string::npos) loader = std::atoi(text.c_str());
    else usleep(10000);
  }
  ASSERT_GT(loader, 0) << slurp(log);
  std::string changed = sample_schedules();
  // The second statement, after the first was stored.
  changed.replace(changed.find("JOB2"), 4, "JOBX");
  spit(file, changed);
  kill(loader, SIGCONT);
  const Result r = finish(pid);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the file changed while it was being loaded"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("not found"), std::string::npos) << r.err;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line, "vezerira-admin: ") << r.err;
  }
  // Nothing of the load counts: the readers wait for the rebuild that puts
  // back the state before it.
  EXPECT_EQ(in(a, {"rebuild"}).status, 0);
  EXPECT_EQ(in(a, {"dump-schedules"}).out, "");
}

}  // namespace
