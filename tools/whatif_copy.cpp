// The private installation of a what-if: a copy of the installation in use
// whose database is its own, so that the loads of the what-if can never reach
// a file of the real one.
//
// The copy follows symbolic links (a database directory that is a link to
// another volume is copied, not linked), passes over what is neither a
// directory nor a regular file (a named pipe would block the copy, and none
// holds data of the database), and passes over the copy itself and any
// directory already being copied (a temporary directory inside the home, a
// link back to a parent). The database directory, the parameters file and
// the network directory are copied from wherever localopts places them, and
// the copy's own localopts places them back inside the copy. Before the copy
// is used, every database file and undo journal that it names is checked to
// lie inside it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "src/libs/opts/opts.h"
#include "tools/forecast.h"
#include "utils/src/libs/text/text.h"

namespace admin {
namespace {

struct Id {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Id& o) const { return dev == o.dev && ino == o.ino; }
};

Id id_of(const struct stat& st) { return Id{st.st_dev, st.st_ino}; }

// Reports to standard error (the copy runs in a child process) and gives false.
bool refuse(const std::string& text) {
  std::fprintf(stderr, "vezerira-admin: %s\n", text.c_str());
  return false;
}

bool refuse_errno(const std::string& what, const std::string& path) {
  return refuse("cannot " + what + " " + path + ": " + std::strerror(errno));
}

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class Copier {
 public:
  explicit Copier(Id self) : self_(self) {}

  // A regular file's bytes into a new private file at to (replacing one
  // that is there). The source is opened without waiting, and looked at
  // again once open: a named pipe put in its place meanwhile is passed over.
  bool file(const std::string& from, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return refuse_errno("copy", from);
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(in);
      return true;
    }
    if (::unlink(to.c_str()) != 0 && errno != ENOENT) {
      ::close(in);
      return refuse_errno("replace", to);
    }
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
      ::close(in);
      return refuse_errno("create", to);
    }
    std::vector<char> block(1 << 16);
    bool ok = true;
    for (;;) {
      const ssize_t n = ::read(in, block.data(), block.size());
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = refuse_errno("copy", from);
        break;
      }
      if (!write_all(out, block.data(), static_cast<std::size_t>(n))) {
        ok = refuse_errno("write", to);
        break;
      }
    }
    ::close(in);
    if (::close(out) != 0 && ok) ok = refuse_errno("write", to);
    return ok;
  }

  // The directory from into to (made when missing), following links.
  // skip names entries of from that are not copied.
  bool tree(const std::string& from, const std::string& to,
            const std::vector<std::string>& skip = {}) {
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) return refuse_errno("copy", from);
    if (::mkdir(to.c_str(), 0700) != 0 && errno != EEXIST) return refuse_errno("create", to);
    on_path_.push_back(id_of(st));
    DIR* d = ::opendir(from.c_str());
    if (d == nullptr) {
      on_path_.pop_back();
      return refuse_errno("copy", from);
    }
    bool ok = true;
    while (ok) {
      errno = 0;
      const dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0) ok = refuse_errno("copy", from);
        break;
      }
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      bool skipped = false;
      for (const std::string& s : skip) skipped = skipped || s == name;
      if (skipped) continue;
      ok = entry(from + "/" + name, to + "/" + name);
    }
    ::closedir(d);
    on_path_.pop_back();
    return ok;
  }

 private:
  static bool write_all(int fd, const char* data, std::size_t len) {
    while (len > 0) {
      const ssize_t n = ::write(fd, data, len);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      len -= static_cast<std::size_t>(n);
    }
    return true;
  }

  bool entry(const std::string& from, const std::string& to) {
    struct stat st {};
    // A link that leads nowhere has nothing to copy.
    if (::stat(from.c_str(), &st) != 0) return true;
    if (S_ISREG(st.st_mode)) return file(from, to);
    if (!S_ISDIR(st.st_mode)) return true;
    const Id id = id_of(st);
    if (id == self_) return true;
    for (const Id& p : on_path_)
      if (p == id) return true;
    return tree(from, to);
  }

  Id self_;
  std::vector<Id> on_path_;
};

// Whether path is reached inside dir: the nearest existing directory above
// it (the file itself may not exist yet) resolves to dir or below it.
bool inside(const std::string& path, const std::string& dir) {
  char real_dir[PATH_MAX];
  if (::realpath(dir.c_str(), real_dir) == nullptr) return false;
  std::string p = parent_of(path);
  char real[PATH_MAX];
  while (::realpath(p.c_str(), real) == nullptr) {
    if (p == "/" || p == ".") return false;
    p = parent_of(p);
  }
  const std::string r = real, d = real_dir;
  return r == d || r.starts_with(d + "/");
}

struct Placed {
  std::string database_dir;    // of mastsked and the other database files
  std::string parameters;      // the parameters file
  std::string network_dir;
  std::vector<std::string> files;  // every database file and undo journal
};

Placed placed_files() {
  Placed p;
  for (int index = 0; index < 7; ++index) {
    char full[M_PATH_SIZE] = {};
    get_db_filename(index, full, nullptr);
    p.files.push_back(full);
    if (index == M_IDX_MASTSKED) p.database_dir = parent_of(full);
    if (index == M_IDX_PARMS) p.parameters = full;
  }
  for (int number : {M_FILE_MASTSKED, M_FILE_CALENDARS}) {
    char path[M_PATH_SIZE] = {};
    if (m_journal_path(number, path) == 0) p.files.push_back(path);
  }
  char security[M_PATH_SIZE] = "Security";
  if (qualify_database_filename(DBFILE_NETWORK, security) == 0)
    p.network_dir = parent_of(security);
  return p;
}

bool same_place(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && id_of(sa) == id_of(sb);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The copy's localopts: the directory settings first, empty, so that they
// are the ones found and every database file takes its default place inside
// the copy; then the installation's own lines.
bool write_localopts(const std::string& home_dir, const std::string& to) {
  std::string text =
      "# A what-if copy: its database files are its own.\n"
      "kovrindirectory =\n"
      "parametersdirectory =\n"
      "tarvelnetworkdirectory =\n";
  std::string own;
  if (read_file(home_dir + "/localopts", &own)) text += own;
  const std::string path = to + "/localopts";
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return refuse_errno("replace", path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return refuse_errno("create", path);
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (::close(fd) != 0 || !ok) return refuse_errno("write", path);
  return true;
}

// The copy itself, in the child process.
bool copy_into(const std::string& to) {
  const std::string home_dir = home();
  struct stat self {};
  if (::stat(to.c_str(), &self) != 0) return refuse_errno("use", to);
  const Placed real = placed_files();

  Copier copier(id_of(self));
  const std::string kovrin = home_dir + "/kovrin";
  const bool db_elsewhere = !same_place(real.database_dir, kovrin);
  // The programs are the same ones; the copy is an installation of its own
  // only for its files.
  if (::symlink((home_dir + "/bin").c_str(), (to + "/bin").c_str()) != 0)
    return refuse_errno("create", to + "/bin");
  std::vector<std::string> skip = {"bin", "localopts"};
  if (db_elsewhere) skip.push_back("kovrin");
  if (!copier.tree(home_dir, to, skip)) return false;
  if (db_elsewhere) {
    if (exists(real.database_dir) && !copier.tree(real.database_dir, to + "/kovrin")) return false;
    if (::mkdir((to + "/kovrin").c_str(), 0700) != 0 && errno != EEXIST)
      return refuse_errno("create", to + "/kovrin");
    // The options of the network are read from their fixed place.
    if (exists(kovrin + "/globalopts") &&
        !copier.file(kovrin + "/globalopts", to + "/kovrin/globalopts"))
      return false;
  }
  if (!same_place(parent_of(real.parameters), home_dir) && exists(real.parameters) &&
      !copier.file(real.parameters, to + "/" + base_of(real.parameters)))
    return false;
  if (!real.network_dir.empty() && !same_place(real.network_dir, home_dir + "/network") &&
      exists(real.network_dir) && !copier.tree(real.network_dir, to + "/network"))
    return false;
  if (!write_localopts(home_dir, to)) return false;

  // What the copy's loads will write must lie inside the copy.
  if (!set_home(to)) return refuse("cannot use the copy " + to + ": its path is too long");
  reset_cpu_names();
  const Placed copied = placed_files();
  for (const std::string& f : copied.files) {
    if (!inside(f, to))
      return refuse("forecast: the copy would keep its database file " + f +
                    " outside itself; this layout of the installation cannot be copied safely");
  }
  for (const std::string& r : real.files) {
    for (const std::string& c : copied.files) {
      if (exists(r) && same_place(r, c))
        return refuse("forecast: the copy's " + c + " is the installation's own " + r +
                      "; this layout of the installation cannot be copied safely");
    }
  }
  return true;
}

}  // namespace

bool copy_installation(const std::string& to) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    fail(std::string("cannot start the copy of the installation: ") + std::strerror(errno));
    return false;
  }
  // The child holds none of this process's locks, so closing its own
  // descriptors of the database files drops none of them.
  if (child == 0) {
    const bool ok = copy_into(to);
    std::fflush(stderr);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace admin
