// Installation, database handle and reporting helpers shared by the subcommands.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "msgnames/vortala.h"
#include "src/libs/opts/opts.h"
#include "src/libs/schedlang/schedlang.h"
#include "tools/admin.h"
#include "utils/src/libs/io/io.h"
#include "utils/src/libs/msg/msg.h"

namespace admin {

bool set_home(const std::string& dir) {
  if (dir.empty()) return false;
  std::string abs = dir;
  if (abs[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) return false;
    abs = std::string(cwd) + "/" + abs;
  }
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  // The home directory is found from a program path as the program finds it:
  // two components above the program file.
  std::string program = abs + "/bin/vezerira-admin";
  if (program.size() >= static_cast<std::size_t>(kQualPathMax)) return false;
  std::vector<char> arg0(program.begin(), program.end());
  arg0.push_back('\0');
  char* argv[] = {arg0.data(), nullptr};
  qual_file(argv);
  setUseQualHome(1);
  reset_cpu_names();
  im_release_context();
  return true;
}

std::string home() { return get_qual_homedir(); }

std::string own_bin_dir() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return {};
  path[n] = '\0';
  std::string p(path);
  const std::size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

bool write_file_replacing(const std::string& path, const std::string& text) {
  if (replace_file(path, text, 0644) == IO_OK) return true;
  fail("cannot write " + path + ": " + std::strerror(errno));
  return false;
}

void fail(const std::string& text) {
  std::fprintf(stderr, "vezerira-admin: %s\n", text.c_str());
}

void fail_at(const std::string& file, int line, const std::string& text) {
  std::fprintf(stderr, "%s:%d: %s\n", file.c_str(), line, text.c_str());
}

void fail(const std::string& what, const std::string& why) { fail(what + ": " + why); }

namespace {
// Once per process, before the command runs; the loads of a what-if run in
// processes of their own and name their own command.
std::string g_command;
}  // namespace

void set_current_command(const std::string& name) { g_command = name; }

const std::string& current_command() {
  static const std::string none = "vezerira-admin";
  return g_command.empty() ? none : g_command;
}

void fail_home(const std::string& dir) {
  fail("cannot use " + dir + " as the installation directory",
       "its path cannot be made absolute, or is too long");
}

m_dbhandle* open_db() {
  // On the master a missing file would be created empty on first use; the tool
  // reports it instead, so that a lost database is never silently replaced.
  for (int index = 0; index <= M_IDX_CALENDARS; ++index) {
    char full[M_PATH_SIZE];
    char shortname[M_SHORTNAME_SIZE];
    get_db_filename(index, full, shortname);
    if (access(full, F_OK) != 0) {
      char text[M_MSG_SIZE] = {};
      unsigned short len = 0;
      msg::to_buffer_utf8(text, &len, msg::vortala::kDbFileMissing);
      fail(std::string(full) + ": " + text);
      return nullptr;
    }
  }
  const int version = db_version();
  if (version < 0) return nullptr;
  m_dbhandle* h = nullptr;
  char msg[M_MSG_SIZE] = {};
  if (m_open_data_access(&h, 0, msg, static_cast<short>(version)) != 0) {
    fail(current_command(), msg);
    return nullptr;
  }
  m_set_nowait(h, 1);
  return h;
}

int db_fail(m_dbhandle* h) { return db_fail(h, ""); }

int db_fail(m_dbhandle* h, const std::string& object) {
  char msg[M_MSG_SIZE] = {};
  unsigned short len = 0;
  m_access_err_msg(h, msg, &len);
  if (msg[0] != '\0') fail(current_command(), object.empty() ? msg : object + ": " + msg);
  return 1;
}

int db_version() {
  short version = 0;
  char msg[M_MSG_SIZE] = {};
  if (m_check_db_version(M_FILE_MASTSKED, 0, msg, &version) != 0) {
    fail(current_command(), msg);
    return -1;
  }
  return version;
}

std::string check_name(std::string* name, int width) {
  for (char& c : *name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (name->empty()) return "a name is missing";
  // The language's rule: a name stored here is one that texts can name.
  const int rc = name->find('\0') != std::string::npos ? 202 : sch_valid_name(name->c_str(), width);
  if (rc == 0) return {};
  if (rc == 200)
    return "the name " + *name + " is longer than " + std::to_string(width) + " characters";
  if (rc == 201) return "the name " + *name + " does not begin with a letter";
  return "the name " + *name + " holds a character other than letters, digits, - and _";
}

std::string journal_path(int file_number) {
  char path[M_PATH_SIZE];
  m_journal_path(file_number, path);
  return path;
}

namespace {

void warn_unsynced(int file_number, int err) {
  fail("warning", "the removal of " + journal_path(file_number) + " could not be forced to disk (" +
                     std::strerror(err) + "); the change is made and in force, but should the "
                     "system stop before its disk has the removal, the journal could come back "
                     "and a rebuild would then take the change back");
}

}  // namespace

bool commit_change(m_dbhandle* h, int file_number) {
  int unsynced = 0;
  if (m_commit_change(h, file_number, &unsynced) != 0) {
    db_fail(h);
    return false;
  }
  if (unsynced != 0) warn_unsynced(file_number, unsynced);
  return true;
}

bool undo_change(m_dbhandle* h, int file_number, int* entries) {
  m_undo_result undone;
  const int rc = m_undo_change(h, file_number, &undone);
  *entries = undone.entries;
  if (rc == M_JOURNAL || rc == M_OLDJOURNAL || rc == M_BADJOURNAL) {
    db_fail(h);
    return false;
  }
  if (rc != 0) {
    db_fail(h);
    if (!undone.failed.empty())
      fail(journal_path(file_number), "cannot put back " + undone.failed +
                                          "; the journal is left in place for the next rebuild");
    else
      fail(journal_path(file_number), "left in place for the next rebuild");
    return false;
  }
  if (undone.unsynced != 0) warn_unsynced(file_number, undone.unsynced);
  return true;
}

int change_journaled(m_dbhandle* h, const ChangePlan& plan) {
  const bool schedules = plan.file_number == M_FILE_MASTSKED;
  int (*const lock)(m_dbhandle*) = schedules ? m_lock_schedules : m_lock_calendars;
  int (*const unlock)(m_dbhandle*) = schedules ? m_unlock_schedules : m_unlock_calendars;
  // The lock refuses while an earlier command's journal waits for a rebuild:
  // a new journal would replace the only record of that command's state before.
  if (lock(h) != 0) {
    const int rc = db_fail(h);
    fail(current_command(), "nothing was changed");
    m_close_data_access(&h);
    return rc;
  }
  if (plan.save() != 0) {
    db_fail(h);
    fail(current_command(), "nothing was changed");
    unlock(h);
    m_close_data_access(&h);
    return 1;
  }
  int status = 0;
  int changed = 0;
  for (std::size_t i = 0; i < plan.count; ++i) {
    const int rc = plan.change(i);
    if (rc == 0) {
      ++changed;
      continue;
    }
    if (rc != kChangeRefused) db_fail(h, plan.where(i));
    status = 1;
    if ((rc == M_NOTFOUND || rc == kChangeRefused) && changed == 0) {
      // Refused before anything was written (a delete of what is not there).
      if (commit_change(h, plan.file_number)) fail(current_command(), "nothing was changed");
      break;
    }
    // A write failed part-way: what the file holds now is known only to a
    // reader of the whole file, so the undo is left to a rebuild, which
    // compacts the file before it puts back the state the journal saved.
    fail(current_command(),
         "stopped at " + plan.where(i) + "; nothing of this command counts, but the " +
             plan.noun + "s stay refused until vezerira-admin rebuild puts them back as " +
             "they were before it");
    break;
  }
  // What was changed reaches the disk before the journal goes: a crash of
  // the system in between must find either the journal or every change.
  if (status == 0 && m_sync_file(h, plan.file_number) != 0) {
    db_fail(h);
    fail(current_command(),
         "the changes may not be on disk; the journal stays, so a rebuild takes them back");
    status = 1;
  }
  if (status == 0 && !commit_change(h, plan.file_number)) {
    fail(current_command(), "the changes are made, but while " +
                                journal_path(plan.file_number) +
                                " is there a rebuild takes them back");
    status = 1;
  }
  if (status == 0 && plan.settled && !plan.settled()) status = 1;
  if (unlock(h) != 0 && status == 0) status = db_fail(h);
  m_close_data_access(&h);
  if (status == 0 && plan.done != nullptr)
    std::printf("%s %s\n", count_of(changed, plan.noun).c_str(), plan.done);
  return status;
}

std::string count_of(int n, const char* noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

bool read_file(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return false;
  *out = s.str();
  return true;
}

namespace {

bool write_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Inputs::~Inputs() {
  for (const std::string& f : remove_) unlink(f.c_str());
  for (int fd : held_) close(fd);
}

bool Inputs::take(const Args& files) {
  for (const std::string& file : files) {
    const bool standard = file == "-";
    const std::string shown = standard ? std::string("standard input") : file;
    struct stat st {};
    const bool stream = standard || (stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode) &&
                                     !S_ISDIR(st.st_mode));
    if (!stream) {
      // Read again by name; what cannot be read is reported by its reader, in
      // turn with the other files.
      paths_.push_back(file);
      names_.push_back(shown);
      continue;
    }
    const int in = standard ? 0 : open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      fail("cannot read " + shown + ": " + std::strerror(errno));
      return false;
    }
    // A load reads its files more than once; a stream is read here, once.
    const char* tmpdir = std::getenv("TMPDIR");
    std::string templ = (tmpdir != nullptr && tmpdir[0] != '\0' ? std::string(tmpdir)
                                                                : std::string("/tmp")) +
                        "/vezerira-admin-input-XXXXXX";
    const int tmp = mkostemp(templ.data(), O_CLOEXEC);
    if (tmp < 0) {
      fail("cannot keep " + shown + " in a temporary file " + templ + ": " + std::strerror(errno));
      if (in > 0) close(in);
      return false;
    }
    held_.push_back(tmp);
    remove_.push_back(templ);
    std::vector<char> block(1 << 16);
    bool ok = true;
    for (;;) {
      const ssize_t n = read(in, block.data(), block.size());
      if (n == 0) break;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        fail("cannot read " + shown + ": " + std::strerror(errno));
        ok = false;
        break;
      }
      if (!write_all(tmp, block.data(), static_cast<std::size_t>(n))) {
        fail("cannot keep " + shown + " in " + templ + ": " + std::strerror(errno));
        ok = false;
        break;
      }
    }
    if (in > 0) close(in);
    if (!ok) return false;
    // Once it can be reached through this process's own descriptor, the
    // file needs no name: nothing is left of it, however the command ends.
    const std::string own = "/proc/self/fd/" + std::to_string(tmp);
    if (access(own.c_str(), R_OK) == 0 && unlink(templ.c_str()) == 0) {
      remove_.pop_back();
      paths_.push_back(own);
    } else {
      paths_.push_back(templ);
    }
    names_.push_back(shown);
  }
  return true;
}

bool read_inputs(const Inputs& files,
                 const std::function<bool(const std::string& file, const std::string& text)>& take) {
  bool ok = true;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string text;
    // A directory opens, and reads as empty through a stream.
    struct stat st {};
    if (stat(files.path(i).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      fail("cannot read " + files.name(i), std::strerror(EISDIR));
      ok = false;
      continue;
    }
    errno = 0;
    if (!read_file(files.path(i), &text)) {
      fail("cannot read " + files.name(i), errno != 0 ? std::strerror(errno) : "read error");
      ok = false;
      continue;
    }
    if (!take(files.name(i), text)) ok = false;
  }
  return ok;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace admin
