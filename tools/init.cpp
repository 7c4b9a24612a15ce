// init: lays out a working installation whose master is this workstation.
//
// Every directory and file it lays out gets an explicit mode, whatever the
// umask of the user who runs it: the options files and the security file
// decide who may do what, so nobody but the owner may write them. Directories
// and the copies of catalogs and zone files are 0755 and 0644, the programs
// 0755; the database files come from the keyed layer with 0600. A file is
// never written through a symbolic link or into something other than a
// regular file, so a link planted in a shared directory cannot make init
// overwrite a file elsewhere.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "src/libs/security/security.h"
#include "tools/admin.h"
#include "utils/src/libs/io/io.h"

namespace fs = std::filesystem;

namespace admin {
namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kProgramMode = 0755;
constexpr mode_t kPublicFileMode = 0644;   // options files, catalogs, zone files

// What stands at path may be replaced only when it is a regular file (or
// nothing): a symbolic link, a directory, a pipe or a device is refused. The
// replacement itself renames over the name, so it never writes through a link
// that appears there later.
bool replaceable(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return true;
  fail("cannot write " + path.string() + ": " +
       (S_ISLNK(st.st_mode) ? "it is a symbolic link" : "it is not a regular file"));
  return false;
}

// Creates or replaces the regular file at path with text, mode as given, so
// that a killed init never leaves half an options file.
bool write_file(const fs::path& path, const std::string& text, mode_t mode) {
  if (!replaceable(path)) return false;
  if (replace_file(path.string(), text, mode) == IO_OK) return true;
  fail("cannot write " + path.string() + ": " + std::strerror(errno));
  return false;
}

// Copies from into a new file beside to and renames it over to once whole:
// a killed init never leaves half a program (or catalog) under its name, and
// a program running from the old file keeps running. The blocks move inside
// the kernel where both file systems allow it, through a buffer elsewhere.
bool copy_file(const fs::path& from, const fs::path& to, mode_t mode) {
  if (!replaceable(to)) return false;
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    fail("cannot read " + from.string() + ": " + std::strerror(errno));
    return false;
  }
  ReplacingFile out;
  if (out.begin(to.string(), mode) != IO_OK) {
    const int err = out.error();
    ::close(in);
    fail("cannot write " + to.string() + ": " + std::strerror(err));
    return false;
  }
  int err = 0;
  bool in_kernel = true;
  bool read_failed = false;
  char buffer[1 << 16];
  while (err == 0) {
    ssize_t n;
    if (in_kernel) {
      n = ::copy_file_range(in, nullptr, out.fd(), nullptr, std::size_t{1} << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                    errno == EPERM || errno == ETXTBSY)) {
        in_kernel = false;
        continue;
      }
      // Some file systems answer 0 before the end; the buffer says for sure.
      if (n == 0) {
        in_kernel = false;
        continue;
      }
    } else {
      n = ::read(in, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) read_failed = true;
      if (n > 0 && out.write(buffer, static_cast<std::size_t>(n)) != IO_OK) {
        err = out.error();
        break;
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n == 0) break;
  }
  ::close(in);
  if (err == 0 && out.commit() != IO_OK) err = out.error();
  if (err != 0) {
    out.abandon();
    fail((read_failed ? "cannot read " + from.string() : "cannot write " + to.string()) + ": " +
         std::strerror(err));
    return false;
  }
  return true;
}

// Makes dir (and any missing parent) and gives it kDirMode; a symbolic link
// in its place is refused.
bool make_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    fail("cannot create " + dir.string() + ": " + ec.message());
    return false;
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    fail("cannot use " + dir.string() + ": " +
         (errno == ELOOP || errno == ENOTDIR ? std::string("it is not a directory")
                                             : std::strerror(errno)));
    return false;
  }
  const bool ok = ::fchmod(fd, kDirMode) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok) fail("cannot set the mode of " + dir.string() + ": " + std::strerror(err));
  return ok;
}

// Copies the regular files of from into to (not below). A file its owner may
// execute is copied as a program.
bool copy_files(const fs::path& from, const fs::path& to, const std::string& extension) {
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(from, ec)) {
    if (!e.is_regular_file()) continue;
    if (!extension.empty() && e.path().extension() != extension) continue;
    const bool program = (fs::status(e.path(), ec).permissions() & fs::perms::owner_exec) != fs::perms::none;
    if (!copy_file(e.path(), to / e.path().filename(), program ? kProgramMode : kPublicFileMode))
      return false;
  }
  if (ec) {
    fail("cannot read " + from.string() + ": " + ec.message());
    return false;
  }
  return true;
}

// Copies the tree of zone files: directories 0755, files 0644.
bool copy_zone_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path target = to / fs::relative(it->path(), from, ec);
    if (ec) break;
    if (it->is_symlink(ec)) continue;
    if (it->is_directory(ec)) {
      if (!make_dir(target)) return false;
    } else if (it->is_regular_file(ec)) {
      if (!copy_file(it->path(), target, kPublicFileMode)) return false;
    }
  }
  if (ec) {
    fail("cannot copy " + from.string() + ": " + ec.message());
    return false;
  }
  return true;
}

// What init copies comes from beside its own program: the programs from its
// directory, and the catalogs and zone files from the tree above it when that
// is laid out like an installation (a build's tree/), else from the data
// directory of the prefix the programs were installed under (PREFIX/bin and
// PREFIX/share/vezerira).
fs::path material_dir(const fs::path& bin) {
  const fs::path tree = bin.parent_path();
  if (fs::is_directory(tree / "catalog" / "C")) return tree;
  const fs::path data = tree / VZ_SHARE_DIR;
  if (fs::is_directory(data)) return data;
  return tree;
}

// The programs of an installation; an installed prefix's bin/ holds much else.
constexpr const char* kPrograms[] = {"vezerira", "vezerira-admin"};

// A program missing beside init (a build of some targets only) is reported and
// left out, as missing catalogs are.
bool copy_programs(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (const char* name : kPrograms) {
    if (!fs::exists(from / name, ec)) {
      fail("warning: no " + std::string(name) + " in " + from.string());
      continue;
    }
    if (!copy_file(from / name, to / name, kProgramMode)) return false;
  }
  return true;
}

std::string user_name() {
  if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_name != nullptr)
    return pw->pw_name;
  return "root";
}

}  // namespace

int cmd_init(const Args& args) {
  std::string dir;
  std::string cpu;
  std::string version_text = "1";
  std::string dateformat = "1";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--home" && has_value) dir = args[++i];
    else if (a == "--cpu" && has_value) cpu = args[++i];
    else if (a == "--version" && has_value) version_text = args[++i];
    else if (a == "--dateformat" && has_value) dateformat = args[++i];
    else {
      fail("init: unexpected argument \"" + a + "\"; usage: init --home DIR --cpu NAME "
           "[--version 0|1] [--dateformat 0|1|2|3]");
      return 1;
    }
  }
  if (dir.empty() || cpu.empty()) {
    fail("init: needs --home DIR and --cpu NAME");
    return 1;
  }
  if (version_text != "0" && version_text != "1") {
    fail("init: --version must be 0 or 1");
    return 1;
  }
  if (dateformat.size() != 1 || dateformat[0] < '0' || dateformat[0] > '3') {
    fail("init: --dateformat must be 0, 1, 2 or 3");
    return 1;
  }
  const short version = static_cast<short>(version_text[0] - '0');
  if (std::string why = check_name(&cpu, m_name_width(version)); !why.empty()) {
    fail("init: " + why);
    return 1;
  }

  std::error_code ec;
  fs::path root = fs::absolute(dir, ec);
  if (ec) {
    fail("cannot use " + dir + ": " + ec.message());
    return 1;
  }
  if (fs::exists(root / "kovrin" / "mastsked")) {
    fail(root.string(), "already holds an installation (kovrin/mastsked exists)");
    return 1;
  }
  // The home directory gets its mode only when init makes it: one that the
  // operator prepared keeps the mode chosen for it.
  if (!fs::exists(root, ec)) {
    if (!make_dir(root)) return 1;
  } else if (struct stat st {}; ::stat(root.c_str(), &st) == 0 && (st.st_mode & 022) != 0) {
    // Whoever may write the home may replace the programs and the database
    // files in it; the mode is the operator's to change, not init's.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    fail("warning: " + root.string() + " may be written by other users (mode " + mode +
         "), who could then replace the programs and the database files in it; it is left as "
         "it is: chmod go-w " + root.string() + " unless that is meant");
  }
  for (const char* sub : {"bin", "kovrin", "network", "catalog", "catalog/C", "zoneinfo"}) {
    if (!make_dir(root / sub)) return 1;
  }

  const fs::path bin = own_bin_dir();
  const fs::path tree = material_dir(bin);
  if (!bin.empty() && !fs::equivalent(bin, root / "bin", ec)) {
    if (!copy_programs(bin, root / "bin")) return 1;
  }
  // The programs' banner names the owner of bin/perrax as the installation user.
  if (!fs::exists(root / "bin" / "perrax") &&
      !write_file(root / "bin" / "perrax",
                  "# The owner of this file is the installation user named in the banner.\n",
                  kPublicFileMode))
    return 1;
  if (fs::is_directory(tree / "catalog" / "C")) {
    if (!copy_files(tree / "catalog" / "C", root / "catalog" / "C", ".cat")) return 1;
  } else {
    fail("warning: no message catalogs in " + (tree / "catalog" / "C").string());
  }
  if (fs::is_directory(tree / "zoneinfo")) {
    if (!copy_zone_tree(tree / "zoneinfo", root / "zoneinfo")) return 1;
  } else {
    fail("warning: no zone files in " + (tree / "zoneinfo").string());
  }

  if (!write_file(root / "localopts",
                  "# Options of this workstation\n"
                  "thiscpu = " + cpu + "\n"
                  "dateformat = " + dateformat + "\n",
                  kPublicFileMode))
    return 1;
  if (!write_file(root / "kovrin" / "globalopts",
                  "# Options of the scheduling network\n"
                  "master = " + cpu + "\n"
                  "start = 0600\n",
                  kPublicFileMode))
    return 1;

  if (!set_home(root.string())) {
    fail_home(root.string());
    return 1;
  }
  m_dbhandle* h = nullptr;
  char msg[M_MSG_SIZE] = {};
  if (m_open_data_access(&h, 0, msg, version) != 0) {
    fail(current_command(), msg);
    return 1;
  }
  // The one place where database files are made.
  m_set_create_missing(1);
  for (int number = M_FILE_MASTSKED; number <= M_FILE_PROMPTS; ++number) {
    if (m_open_file(h, number) != 0) {
      const int rc = db_fail(h);
      m_close_data_access(&h);
      return rc;
    }
  }
  m_close_data_access(&h);

  char err[512] = {};
  const std::string security = (root / "network" / "Security").string();
  if (sec_compile_text(sec_default_source(user_name().c_str()), "default security",
                       security.c_str(), err, sizeof(err)) != 0) {
    fail(std::string("cannot write the security file: ") + err);
    return 1;
  }
  std::printf("installation %s: master %s, database version %d\n", root.c_str(), cpu.c_str(),
              version);
  return 0;
}

}  // namespace admin
