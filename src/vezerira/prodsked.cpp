// The production schedule stream. A later step of the scheduler builds the
// day's plan from this file, so it must never be seen half-written: when the
// target is a regular file (or does not exist yet) it is truncated at once, the
// selection is written to a new file beside it, and that file replaces the
// target only when everything was written and flushed. A run that ends early
// leaves the target empty. Devices and pipes (/dev/null, a named pipe) are
// written directly, as is standard output.
//
// The target is opened once, without following a symbolic link in its place,
// and is emptied only after the open file was seen to be a regular file: a
// link planted where the file goes (the current directory is often a shared
// one) would otherwise have the run truncate and fill any file the operator
// may write. The new file beside it is made by mkstemp, which never opens an
// existing name.
#include "src/vezerira/vezerira.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "msgnames/vortala.h"
#include "utils/src/libs/msg/msg.h"
#include "utils/src/libs/text/text.h"

namespace {

std::string tmp_name;     // the file that will replace the target, empty if none
std::string target_name;
int first_write_errno = 0;
bool cleanup_registered = false;

// A run that ends through exit() before the file was complete removes the
// unfinished replacement; the target stays as it was truncated.
void remove_unfinished() {
  if (!tmp_name.empty()) ::unlink(tmp_name.c_str());
}

[[noreturn]] void write_failed(int err) {
  remove_unfinished();
  tmp_name.clear();
  msg::fatal(MSG_STDERR, msg::vortala::kProdskedWriteFailed, msg::Errno{err});
}

// Ends the run with the error of the call that just failed on fd.
[[noreturn]] void failed_on(int fd) {
  int err = errno;
  ::close(fd);
  write_failed(err);
}

// The file is written in large blocks: the stream's default block of a few
// kilobytes would cost a system call every few schedules. The library takes
// the size only with a buffer of the caller's, which must outlive the stream
// (one production schedule file per run). A run ended by a fatal message
// leaves the stream open, and the library flushes it after every static
// object was destroyed, so the buffer is one with no destructor.
constexpr std::size_t kProdskedBuffer = 256 * 1024;
char stream_buffer[kProdskedBuffer];

FILE* stream_on(int fd) {
  FILE* fp = ::fdopen(fd, "w");
  if (fp == nullptr) failed_on(fd);
  std::setvbuf(fp, stream_buffer, _IOFBF, sizeof stream_buffer);
  return fp;
}

}  // namespace

void open_prodsked(vezerira_env* env) {
  if (env->prodsked_fp == stdout) return;
  if (env->prodsked_name[0] == '\0') bounded_copy(env->prodsked_name, sizeof env->prodsked_name, "prodsked");
  first_write_errno = 0;
  tmp_name.clear();
  target_name = env->prodsked_name;

  // Created or opened first, so that the rights of the user are checked on
  // the file itself and a run that fails leaves it empty. A link in its place
  // fails here with ELOOP. A named pipe waits for its reader, as any writer's.
  const int fd = ::open(target_name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) write_failed(errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0) failed_on(fd);
  if (!S_ISREG(st.st_mode)) {
    env->prodsked_fp = stream_on(fd);
    return;
  }
  if (::ftruncate(fd, 0) != 0) failed_on(fd);

  std::string templ = target_name + ".XXXXXX";
  int tmp_fd = ::mkstemp(templ.data());
  if (tmp_fd < 0) {
    // A directory where only the file itself may be written: write it in
    // place, through the file already opened and checked.
    env->prodsked_fp = stream_on(fd);
    return;
  }
  ::close(fd);
  tmp_name = templ;
  if (!cleanup_registered) {
    std::atexit(remove_unfinished);
    cleanup_registered = true;
  }
  (void)::fchmod(tmp_fd, st.st_mode & 07777);
  env->prodsked_fp = stream_on(tmp_fd);
}

void prodsked_write(vezerira_env* env, const char* text, std::size_t len) {
  if (env->prodsked_fp == nullptr || len == 0) return;
  if (std::fwrite(text, 1, len, env->prodsked_fp) != len && first_write_errno == 0) {
    first_write_errno = errno != 0 ? errno : EIO;
  }
}

void close_prodsked(vezerira_env* env) {
  FILE* fp = env->prodsked_fp;
  if (fp == nullptr) return;
  env->prodsked_fp = nullptr;
  int err = first_write_errno;
  if (std::fflush(fp) != 0 && err == 0) err = errno;
  if (std::ferror(fp) && err == 0) err = EIO;
  if (fp == stdout) {
    // Standard output stays open: later messages are written to it.
    if (err != 0) write_failed(err);
    return;
  }
  if (!tmp_name.empty() && ::fsync(::fileno(fp)) != 0 && err == 0) err = errno;
  if (std::fclose(fp) != 0 && err == 0) err = errno;
  if (err != 0) write_failed(err);
  if (!tmp_name.empty()) {
    if (::rename(tmp_name.c_str(), target_name.c_str()) != 0) write_failed(errno);
    tmp_name.clear();
  }
}
