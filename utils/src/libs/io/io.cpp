#include "utils/src/libs/io/io.h"

#include <unistd.h>

#include <cerrno>

ssize_t pread_full(int fd, void* buf, std::size_t len, off_t off) {
  char* p = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < len) {
    ssize_t r = pread(fd, p + got, len - got, off + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

bool pwrite_full(int fd, const void* buf, std::size_t len, off_t off) {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    ssize_t w = pwrite(fd, p, len, off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      errno = EIO;
      return false;
    }
    p += w;
    len -= static_cast<std::size_t>(w);
    off += w;
  }
  return true;
}
