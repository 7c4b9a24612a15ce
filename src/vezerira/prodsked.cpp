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
//
// When no new file can be made beside the target (a directory this user may
// not write), the run stops and leaves the target empty: writing it in place
// could leave it half written, by a full disk or by a kill.
//
// The new file is removed when the run ends early: by exit(), and by SIGINT,
// SIGTERM, SIGHUP or SIGXFSZ (the handler unlinks a name prepared before it
// could run). One that only a kill (or a crash) could leave behind is removed
// by a later run: it holds no lock and is older than kStaleAge. A run holds a
// lock on its own new file from its creation to its rename.
#include "src/vezerira/vezerira.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "msgnames/vortala.h"
#include "utils/src/libs/io/interrupts.h"
#include "utils/src/libs/msg/msg.h"
#include "utils/src/libs/text/text.h"

namespace {

std::string tmp_name;     // the file that will replace the target, empty if none
std::string target_name;
int first_write_errno = 0;
bool cleanup_registered = false;

// The new file's name for the signal handler, which may only unlink it.
char tmp_name_for_signal[PATH_MAX];
// Signals whose default action ends the run, each made to remove the new file
// first; SIGINT and SIGQUIT through the interrupt hold-back of the parses and
// record writes (a handler of this file's for them would make every parse
// mask and unmask them), the others through on_signal.
constexpr int kCleanedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};
constexpr int kHandledSignals[] = {SIGTERM, SIGHUP, SIGXFSZ};
constexpr std::time_t kStaleAge = 60;  // seconds

// A run that ends through exit() before the file was complete removes the
// unfinished replacement; the target stays as it was truncated.
void remove_unfinished() {
  tmp_name_for_signal[0] = '\0';
  if (!tmp_name.empty()) ::unlink(tmp_name.c_str());
}

void unlink_for_signal() {
  if (tmp_name_for_signal[0] != '\0') ::unlink(tmp_name_for_signal);
}

void on_signal(int sig) {
  unlink_for_signal();
  // The signal's own action, once this handler returns.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Takes over the signals that still have their default action; one that is
// ignored, or that another part of the program handles, is left alone.
void catch_signals() {
  interrupts_before_default(unlink_for_signal);
  for (int sig : kHandledSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : kCleanedSignals) sigaddset(&sa.sa_mask, s);
    sa.sa_flags = SA_RESTART;
    ::sigaction(sig, &sa, nullptr);
  }
}

// Removes the new files that killed runs left beside the target: the names
// mkstemp gives (the target's name, a dot, six characters), regular files of
// this user, older than kStaleAge and locked by no run.
void remove_stale(const std::string& target) {
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const std::string prefix = (slash == std::string::npos ? target : target.substr(slash + 1)) + ".";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const std::time_t now = std::time(nullptr);
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string full = (slash == std::string::npos ? std::string() : dir) + name;
    const int fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        now - st.st_mtime > kStaleAge && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlink(full.c_str());
    }
    ::close(fd);
  }
  ::closedir(d);
}

run_status write_failed(int err) {
  remove_unfinished();
  tmp_name.clear();
  return run_status::fails(msg::failure(MSG_STDERR, msg::vortala::kProdskedWriteFailed, msg::Errno{err}));
}

// Ends the run with the error of the call that just failed on fd.
run_status failed_on(int fd) {
  int err = errno;
  ::close(fd);
  return write_failed(err);
}

// The file is written in large blocks: the stream's default block of a few
// kilobytes would cost a system call every few schedules. The library takes
// the size only with a buffer of the caller's, which must outlive the stream
// (one production schedule file per run). A run ended by a fatal message
// leaves the stream open, and the library flushes it after every static
// object was destroyed, so the buffer is one with no destructor.
constexpr std::size_t kProdskedBuffer = 256 * 1024;
char stream_buffer[kProdskedBuffer];

run_status stream_on(int fd, FILE** fp) {
  *fp = ::fdopen(fd, "w");
  if (*fp == nullptr) return failed_on(fd);
  std::setvbuf(*fp, stream_buffer, _IOFBF, sizeof stream_buffer);
  return {};
}

}  // namespace

run_status open_prodsked(vezerira_env* env) {
  if (env->prodsked_fp == stdout) return {};
  if (env->prodsked_name[0] == '\0') bounded_copy(env->prodsked_name, sizeof env->prodsked_name, "prodsked");
  first_write_errno = 0;
  tmp_name.clear();
  target_name = env->prodsked_name;

  // Created or opened first, so that the rights of the user are checked on
  // the file itself and a run that fails leaves it empty. A link in its place
  // fails here with ELOOP. A named pipe waits for its reader, as any writer's.
  // A new file is readable by all and written by its owner whatever the umask
  // lets through; a file replaced keeps its mode.
  const int fd = ::open(target_name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return write_failed(errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return failed_on(fd);
  if (!S_ISREG(st.st_mode)) return stream_on(fd, &env->prodsked_fp);
  if (::ftruncate(fd, 0) != 0) return failed_on(fd);

  remove_stale(target_name);
  if (!cleanup_registered) {
    std::atexit(remove_unfinished);
    catch_signals();
    cleanup_registered = true;
  }
  std::string templ = target_name + ".XXXXXX";
  if (templ.size() >= sizeof tmp_name_for_signal) {
    ::close(fd);
    return write_failed(ENAMETOOLONG);
  }
  // The handler sees either no name or the name of the file made: mkstemp
  // tries names of other runs' files on its way.
  sigset_t held, before;
  sigemptyset(&held);
  for (int sig : kCleanedSignals) sigaddset(&held, sig);
  ::sigprocmask(SIG_BLOCK, &held, &before);
  std::memcpy(tmp_name_for_signal, templ.c_str(), templ.size() + 1);
  const int tmp_fd = ::mkstemp(tmp_name_for_signal);
  const int err = errno;
  if (tmp_fd < 0) tmp_name_for_signal[0] = '\0';
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  if (tmp_fd < 0) {
    // A directory where only the file itself may be written: it stays empty,
    // and durably so, rather than be written in place.
    (void)::fsync(fd);
    ::close(fd);
    return run_status::fails(msg::failure(MSG_STDERR, msg::vortala::kProdskedNotBesideTarget,
                                          target_name.c_str(), msg::Errno{err}));
  }
  ::close(fd);
  tmp_name = tmp_name_for_signal;
  (void)::flock(tmp_fd, LOCK_EX | LOCK_NB);
  (void)::fchmod(tmp_fd, st.st_mode & 07777);
  return stream_on(tmp_fd, &env->prodsked_fp);
}

void prodsked_write(vezerira_env* env, const char* text, std::size_t len) {
  if (env->prodsked_fp == nullptr || len == 0) return;
  if (std::fwrite(text, 1, len, env->prodsked_fp) != len && first_write_errno == 0) {
    first_write_errno = errno != 0 ? errno : EIO;
  }
}

run_status close_prodsked(vezerira_env* env) {
  FILE* fp = env->prodsked_fp;
  if (fp == nullptr) return {};
  env->prodsked_fp = nullptr;
  int err = first_write_errno;
  if (std::fflush(fp) != 0 && err == 0) err = errno;
  if (std::ferror(fp) && err == 0) err = EIO;
  if (fp == stdout) {
    // Standard output stays open: later messages are written to it.
    if (err != 0) return write_failed(err);
    return {};
  }
  if (tmp_name.empty()) {
    if (std::fclose(fp) != 0 && err == 0) err = errno;
    if (err != 0) return write_failed(err);
    return {};
  }
  if (err == 0 && ::fsync(::fileno(fp)) != 0) err = errno;
  // Renamed while still open, and so still locked: a later run never takes
  // it for one a killed run left. Once it is on disk, closing adds nothing.
  if (err == 0 && ::rename(tmp_name.c_str(), target_name.c_str()) != 0) err = errno;
  if (err != 0) {
    std::fclose(fp);
    return write_failed(err);
  }
  tmp_name_for_signal[0] = '\0';
  tmp_name.clear();
  std::fclose(fp);
  return {};
}
