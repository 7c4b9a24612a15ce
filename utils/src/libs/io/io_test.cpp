#include "utils/src/libs/io/io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Io, WholeWritesAndReadsAtOffsetsShortOnlyAtTheEnd) {
  char path[] = "/tmp/vzioXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  const std::string page(10000, 'p');
  ASSERT_TRUE(pwrite_full(fd, page.data(), page.size(), 100));
  std::string back(10000, '\0');
  EXPECT_EQ(pread_full(fd, back.data(), back.size(), 100), 10000);
  EXPECT_EQ(back, page);
  // The hole before the first write reads as zeros; past the end the read is short.
  char head[4] = {1, 1, 1, 1};
  EXPECT_EQ(pread_full(fd, head, sizeof head, 0), 4);
  EXPECT_EQ(head[0], 0);
  EXPECT_EQ(pread_full(fd, back.data(), back.size(), 5100), 5000);
  EXPECT_EQ(pread_full(fd, back.data(), back.size(), 20000), 0);
  close(fd);
}

// A pipe hands a large write over in pieces: the stream forms gather them,
// and a read is short only where the writer closed its end.
TEST(Io, StreamsAreReadAndWrittenWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string sent(300000, 'p');  // more than a pipe holds at once
  std::string got(sent.size() + 10, '\0');
  std::thread writer([&] {
    EXPECT_TRUE(write_full(fds[1], sent.data(), sent.size()));
    close(fds[1]);
  });
  EXPECT_EQ(read_full(fds[0], got.data(), got.size()), static_cast<ssize_t>(sent.size()));
  writer.join();
  got.resize(sent.size());
  EXPECT_EQ(got, sent);
  EXPECT_EQ(read_full(fds[0], got.data(), 1), 0);
  close(fds[0]);
  errno = 0;
  EXPECT_EQ(read_full(-1, got.data(), 1), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(write_full(-1, "x", 1));
}

TEST(Io, FailuresAreReportedWithErrno) {
  char c = 0;
  errno = 0;
  EXPECT_EQ(pread_full(-1, &c, 1, 0), -1);
  EXPECT_EQ(errno, EBADF);
  const int fd = open("/dev/full", O_WRONLY);
  if (fd >= 0) {
    errno = 0;
    EXPECT_FALSE(pwrite_full(fd, "x", 1, 0));
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
  }
  EXPECT_FALSE(pwrite_full(-1, "x", 1, 0));
}

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

class Replace : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vzreplaceXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    target_ = dir_ / "target";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The names in the directory other than the target.
  std::vector<std::string> others() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path() != target_) out.push_back(e.path().filename().string());
    return out;
  }

  fs::path dir_, target_;
};

TEST_F(Replace, ReplacesWholeWithTheModeGivenAndLeavesNothingBeside) {
  umask(077);
  ASSERT_EQ(replace_file(target_.string(), "first\n", 0644), IO_OK);
  EXPECT_EQ(slurp(target_), "first\n");
  struct stat st {};
  ASSERT_EQ(stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // the mode given, whatever the umask
  ASSERT_EQ(replace_file(target_.string(), "", 0600), IO_OK);
  EXPECT_EQ(slurp(target_), "");
  ASSERT_EQ(stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(others().empty());
  umask(022);
}

TEST_F(Replace, ALinkAtTheTargetIsReplacedNeverWrittenThrough) {
  const fs::path victim = dir_ / "victim";
  spit(victim, "keep");
  fs::create_symlink(victim, target_);
  ASSERT_EQ(replace_file(target_.string(), "new", 0644), IO_OK);
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(target_));
  EXPECT_EQ(slurp(target_), "new");
}

TEST_F(Replace, FailuresLeaveTheTargetAndNoNewFile) {
  errno = 0;
  EXPECT_EQ(replace_file((dir_ / "missing" / "x").string(), "x", 0644), IO_ECREATE);
  EXPECT_EQ(errno, ENOENT);
  // A directory at the target: everything but the rename succeeds.
  fs::create_directory(target_);
  errno = 0;
  EXPECT_EQ(replace_file(target_.string(), "x", 0644), IO_ERENAME);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_TRUE(fs::is_directory(target_));
  EXPECT_TRUE(others().empty());
}

TEST_F(Replace, AnObjectNeverCommittedRemovesItsNewFile) {
  spit(target_, "old");
  {
    ReplacingFile out;
    ASSERT_EQ(out.begin(target_.string(), 0644), IO_OK);
    ASSERT_EQ(out.write("half", 4), IO_OK);
    EXPECT_EQ(replacement_target(fs::path(out.temporary()).filename().string()), "target");
    EXPECT_EQ(others().size(), 1u);
  }
  EXPECT_TRUE(others().empty());
  EXPECT_EQ(slurp(target_), "old");
}

TEST(ReplacementTarget, RecognisesOnlyTheNamesOfNewFiles) {
  struct Case { const char* name; const char* target; };
  const Case kCases[] = {
      {"calendars.undo.Xa91Bc", "calendars.undo"},
      {"vortala.cat.000000", "vortala.cat"},
      {"HOLS.ics", ""},              // a kept file, not a new one
      {"HOLS.ics.ab-cde", ""},       // mkostemp gives letters and digits only
      {"HOLS.abcdefg", ""},          // seven
      {".abcdef", ""},               // no target name
      {"x.new", ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(replacement_target(c.name), c.target) << c.name;
}

// The campaign: replace_driver replaces a file holding "old" by three pieces
// while strace kills it at the Nth call of one system call, for every N until
// it runs to its end. Each time the target holds the old text or the new one,
// whole, and what else is left is the new file under its temporary name.
class ReplaceTraced : public Replace {
 protected:
  void SetUp() override {
    if (access(kStrace, X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    Replace::SetUp();
  }
  // The driver's wait status under strace with the given injection.
  int run(const std::string& syscall, const std::string& inject) {
    const std::string trace = "trace=" + syscall;
    const std::string what = "inject=" + syscall + ":" + inject;
    const std::string target = target_.string();
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      // The leak checker cannot work under a tracer and would make every
      // exit status its own.
      setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      execl(kStrace, kStrace, "-f", "-o", "/dev/null", "-e", trace.c_str(), "-e", what.c_str(),
            "--", VZ_REPLACE_DRIVER, target.c_str(), "640", "new text, ", "in three ",
            "pieces\n", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }
  static constexpr const char* kStrace = "/usr/bin/strace";
  static constexpr const char* kNew = "new text, in three pieces\n";
};

TEST_F(ReplaceTraced, KilledAtAnyStepLeavesTheOldFileOrTheNewOneWhole) {
  int leftovers = 0;
  int old_kept = 0;
  int new_in_place = 0;
  for (const char* syscall : {"openat", "fchmod", "write", "fsync", "close", "rename"}) {
    int killed = 0;
    bool finished = false;
    for (int n = 1; n < 500 && !finished; ++n) {
      spit(target_, "old");
      const int status = run(syscall, "signal=KILL:when=" + std::to_string(n));
      const std::string now = slurp(target_);
      const std::string at = std::string(syscall) + " call " + std::to_string(n);
      EXPECT_TRUE(now == "old" || now == kNew) << at << ": " << now;
      for (const std::string& other : others()) {
        EXPECT_EQ(replacement_target(other), "target") << at << ": " << other;
        fs::remove(dir_ / other);
        ++leftovers;
      }
      // strace itself dies of the signal it sent, or passes it on as 128 + 9.
      if ((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
          (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL)) {
        ++killed;
        ++(now == "old" ? old_kept : new_in_place);
        continue;
      }
      ASSERT_TRUE(WIFEXITED(status)) << at;
      ASSERT_EQ(WEXITSTATUS(status), IO_OK) << at;
      EXPECT_EQ(now, kNew) << at;
      finished = true;
    }
    EXPECT_TRUE(finished) << syscall;
    EXPECT_GT(killed, 0) << syscall << " was never reached";
  }
  // Kills before the rename and after it both happened, and some left the
  // new file under its temporary name.
  EXPECT_GT(old_kept, 0);
  EXPECT_GT(new_in_place, 0);
  EXPECT_GT(leftovers, 0);
}

// A full disk at any write and a failing fsync of the new file leave the
// old file and nothing beside it; a failing fsync of the directory comes
// after the rename and says so.
TEST_F(ReplaceTraced, FailingStepsLeaveTheOldFile) {
  struct Case { const char* syscall; const char* error; int want; };
  const Case kCases[] = {
      {"write", "ENOSPC", IO_EWRITE},
      {"fsync", "EIO", IO_EWRITE},
      {"fchmod", "EPERM", IO_EWRITE},
      {"rename", "EXDEV", IO_ERENAME},
  };
  for (const Case& c : kCases) {
    int failed = 0;
    bool finished = false;
    for (int n = 1; n < 500 && !finished; ++n) {
      spit(target_, "old");
      const int status = run(c.syscall, std::string("error=") + c.error + ":when=" + std::to_string(n));
      const std::string at = std::string(c.syscall) + " call " + std::to_string(n);
      ASSERT_TRUE(WIFEXITED(status)) << at;
      const int rc = WEXITSTATUS(status);
      if (rc == IO_OK) {
        EXPECT_EQ(slurp(target_), kNew) << at;
        finished = true;
      } else if (rc == IO_EDIRSYNC) {
        EXPECT_STREQ(c.syscall, "fsync") << at;
        EXPECT_EQ(slurp(target_), kNew) << at;
      } else {
        EXPECT_EQ(rc, c.want) << at;
        EXPECT_EQ(slurp(target_), "old") << at;
        ++failed;
      }
      EXPECT_TRUE(others().empty()) << at;
    }
    EXPECT_TRUE(finished) << c.syscall;
    EXPECT_GT(failed, 0) << c.syscall << " was never reached";
  }
}

}  // namespace
