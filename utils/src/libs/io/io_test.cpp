#include "utils/src/libs/io/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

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

}  // namespace
