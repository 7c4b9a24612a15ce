/*
 * Four whole-transfer wrappers loop around pread, read, write and pwrite until every byte has
 * moved, retrying on EINTR, while ReplacingFile makes a new file beside its target with mkostemp.
 * Calls go begin, then write (or writes through fd()), then commit, which syncs, closes, renames
 * over the target and syncs the directory. Any failure before the rename goes through fail, which
 * records errno in err_ and calls abandon to close and unlink the new file. replace_file chains
 * the three steps, and replacement_target recognises the leftover temporary names.
 */
#include "utils/src/libs/io/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// The loops behind the whole reads and writes: call(p, n, done) moves up to n
// bytes at p, the part after the done bytes already moved, and is called
// again after an interrupt or a short transfer.
template <typename Call>
ssize_t read_whole(char* p, std::size_t len, Call call) {
  // got counts bytes already read, so a short read resumes after them; a 10000-byte read at 5100
  // in a 10100-byte file returns 5000.
  std::size_t got = 0;
  while (got < len) {
    const ssize_t r = call(p + got, len - got, got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // Zero means end of file or stream, so the count returned is short only there.
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

template <typename Call>
bool write_whole(const char* p, std::size_t len, Call call) {
  std::size_t done = 0;
  while (done < len) {
    const ssize_t w = call(p + done, len - done, done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A zero-byte write with bytes left would loop forever, so it becomes a failure with EIO.
    if (w == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

ssize_t pread_full(int fd, void* buf, std::size_t len, off_t off) {
  return read_whole(static_cast<char*>(buf), len,
                    [fd, off](char* p, std::size_t n, std::size_t done) {
                      // The offset moves forward by the bytes already read, so a retry continues
                      // where the last pread stopped; read_full ignores done because the
                      // descriptor's own position advances.
                      return pread(fd, p, n, off + static_cast<off_t>(done));
                    });
}

ssize_t read_full(int fd, void* buf, std::size_t len) {
  return read_whole(static_cast<char*>(buf), len,
                    [fd](char* p, std::size_t n, std::size_t) { return read(fd, p, n); });
}

bool write_full(int fd, const void* buf, std::size_t len) {
  return write_whole(static_cast<const char*>(buf), len,
                     [fd](const char* p, std::size_t n, std::size_t) { return write(fd, p, n); });
}

bool pwrite_full(int fd, const void* buf, std::size_t len, off_t off) {
  return write_whole(static_cast<const char*>(buf), len,
                     [fd, off](const char* p, std::size_t n, std::size_t done) {
                       return pwrite(fd, p, n, off + static_cast<off_t>(done));
                     });
}

namespace {

// The six characters mkostemp puts in place of XXXXXX.
constexpr std::size_t kUniqueLen = 6;

std::string dir_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // A bare name lives in ".", and "/x" gives "/" rather than an empty path.
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// The directory is opened through whatever links lead to it: a home reached
// through a link is an operator's choice, and only its entries are synced.
bool sync_parent_dir(const std::string& path) {
  const int dfd = ::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  int rc;
  // Only EINTR is retried; any other fsync failure is returned.
  do rc = ::fsync(dfd);
  while (rc != 0 && errno == EINTR);
  // errno is saved and restored around close, so the caller sees fsync's error.
  const int err = errno;
  ::close(dfd);
  errno = err;
  return rc == 0;
}

int ReplacingFile::fail(int code) {
  // The callers clear errno before each call, so zero here means the call failed without setting
  // one.
  err_ = errno != 0 ? errno : EIO;
  abandon();
  errno = err_;
  return code;
}

int ReplacingFile::begin(const std::string& path, mode_t mode) {
  abandon();
  path_ = path;
  err_ = 0;
  temporary_ = path + ".XXXXXX";
  // mkostemp creates exclusively, which never follows a link at the name.
  fd_ = ::mkostemp(temporary_.data(), O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) {
    err_ = errno;
    temporary_.clear();
    return IO_ECREATE;
  }
  errno = 0;
  if (::fchmod(fd_, mode) != 0) return fail(IO_EWRITE);
  return IO_OK;
}

int ReplacingFile::write(const void* data, std::size_t len) {
  if (fd_ < 0) {
    errno = err_ = EBADF;
    return IO_EWRITE;
  }
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    errno = 0;
    const ssize_t n = ::write(fd_, p, len);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero leaves errno at 0, which fail turns into EIO.
    if (n <= 0) return fail(IO_EWRITE);
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return IO_OK;
}

int ReplacingFile::commit() {
  if (fd_ < 0) {
    errno = err_ = EBADF;
    return IO_EWRITE;
  }
  errno = 0;
  if (::fsync(fd_) != 0) return fail(IO_EWRITE);
  const int fd = fd_;
  // fd_ is cleared before close, so a failing close is never closed a second time by abandon.
  fd_ = -1;
  // EINTR from close is not counted as a failure.
  if (::close(fd) != 0 && errno != EINTR) return fail(IO_EWRITE);
  if (std::rename(temporary_.c_str(), path_.c_str()) != 0) return fail(IO_ERENAME);
  // Once renamed, the temporary name is the target, so it is cleared to keep abandon and the
  // destructor from unlinking it.
  temporary_.clear();
  if (!sync_parent_dir(path_)) {
    err_ = errno;
    // No fail here: the rename is done and there is nothing left to remove.
    return IO_EDIRSYNC;
  }
  return IO_OK;
}

void ReplacingFile::abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

int replace_file(const std::string& path, std::string_view bytes, mode_t mode) {
  ReplacingFile out;
  int rc = out.begin(path, mode);
  if (rc == IO_OK) rc = out.write(bytes.data(), bytes.size());
  if (rc == IO_OK) rc = out.commit();
  if (rc != IO_OK) errno = out.error();
  return rc;
}

std::string_view replacement_target(std::string_view name) {
  // For "calendars.undo.Xa91Bc" (21 characters) index 14 must be the dot; requiring at least 8
  // characters rejects ".abcdef", which has no target name.
  if (name.size() < kUniqueLen + 2 || name[name.size() - kUniqueLen - 1] != '.') return {};
  for (std::size_t i = name.size() - kUniqueLen; i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return {};
  return name.substr(0, name.size() - kUniqueLen - 1);
}
