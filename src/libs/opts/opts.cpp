#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "src/libs/opts/opts_int.h"
#include "utils/src/libs/msg/msg.h"
#include "utils/src/libs/text/text.h"

namespace {

// Lines of an options file are read 255 characters at a time; a longer line is
// taken as several lines.
constexpr int kLineBuffer = 256;

enum class Kind { kText, kShort, kLong, kYesNo, kCarryForward, kIpValidate, kConstantYes };
enum class Where { kGlobal, kLocal, kNone };

struct OptionRow {
  const char* key;
  Where file;
  Kind kind;
  int dflt;
};

// Indexed by option code; row 0 is unused.
const OptionRow kOptions[kOptCount + 1] = {
    {nullptr, Where::kNone, Kind::kConstantYes, 0},
    {"company", Where::kGlobal, Kind::kText, 0},
    {"history", Where::kGlobal, Kind::kShort, 0},
    {"start", Where::kGlobal, Kind::kShort, 0},
    {"carryforward", Where::kGlobal, Kind::kCarryForward, 1},
    {"skipinstallation", Where::kGlobal, Kind::kYesNo, 0},
    {"rulesmode", Where::kGlobal, Kind::kYesNo, 0},
    {"ignorecalendars", Where::kGlobal, Kind::kYesNo, 0},
    {"retainrerunjobname", Where::kGlobal, Kind::kYesNo, 0},
    {"emptyschedsaresucc", Where::kGlobal, Kind::kYesNo, 0},
    {"kestrowschedule", Where::kGlobal, Kind::kYesNo, 0},
    {"networkname", Where::kGlobal, Kind::kText, 0},
    {"alluserjobsinuserjobsschedule", Where::kGlobal, Kind::kYesNo, 0},
    {"setmpejobpritozero", Where::kLocal, Kind::kYesNo, 0},
    {"bmcountalljobs", Where::kLocal, Kind::kYesNo, 0},
    {"keepmpepri", Where::kLocal, Kind::kYesNo, 0},
    {"bmkeepmpeat", Where::kLocal, Kind::kYesNo, 0},
    {"jmignoreuserjobs", Where::kLocal, Kind::kYesNo, 0},
    {"bmstats", Where::kLocal, Kind::kYesNo, 0},
    {"bmverbose", Where::kLocal, Kind::kYesNo, 0},
    {"jmjobtablesize", Where::kLocal, Kind::kLong, 160},
    {"bmlook", Where::kLocal, Kind::kLong, 30},
    {"bmcheckuntil", Where::kLocal, Kind::kLong, 30},
    {"bmread", Where::kLocal, Kind::kLong, 15},
    {"bmmsgbase", Where::kGlobal, Kind::kShort, 1000},
    {"bmmsgdelta", Where::kGlobal, Kind::kShort, 1000},
    {"jmnostreamjob", Where::kLocal, Kind::kYesNo, 0},
    {"mmresponse", Where::kLocal, Kind::kLong, 600},
    {"mmunlink", Where::kLocal, Kind::kLong, 960},
    {"mmretrylink", Where::kLocal, Kind::kLong, 600},
    {"bmcheckfile", Where::kLocal, Kind::kLong, 120},
    {"mmsoundoff", Where::kLocal, Kind::kYesNo, 0},
    {"mmprintmailbox", Where::kLocal, Kind::kYesNo, 0},
    {"mmprintintercom", Where::kLocal, Kind::kYesNo, 0},
    {"mmprintremote", Where::kLocal, Kind::kYesNo, 0},
    {"wrread", Where::kLocal, Kind::kLong, 600},
    {"wrunlink", Where::kLocal, Kind::kLong, 600},
    {"nmmortal", Where::kLocal, Kind::kYesNo, 0},
    {"nmread", Where::kLocal, Kind::kLong, 60},
    {"nmretry", Where::kLocal, Kind::kLong, 800},
    {"nmport", Where::kLocal, Kind::kShort, 31111},
    {"consolewidth", Where::kLocal, Kind::kShort, 80},
    {"stdlistwidth", Where::kLocal, Kind::kShort, 80},
    {"sysloglocal", Where::kLocal, Kind::kShort, -1},
    {"mergestdlists", Where::kLocal, Kind::kYesNo, 0},
    {"jmread", Where::kLocal, Kind::kLong, 10},
    {"jmlook", Where::kLocal, Kind::kLong, 300},
    {"jmnoroot", Where::kLocal, Kind::kYesNo, 0},
    {"jmnice", Where::kLocal, Kind::kShort, 0},
    {"carryjobstates", Where::kGlobal, Kind::kText, 0},
    {"nmipvalidate", Where::kLocal, Kind::kIpValidate, 0},
    {"mmread", Where::kLocal, Kind::kLong, 15},
    {"bmcheckstatus", Where::kLocal, Kind::kLong, 300},
    {nullptr, Where::kNone, Kind::kConstantYes, 1},
    {"timezoneenable", Where::kGlobal, Kind::kYesNo, 0},
    {"vortaladirectory", Where::kLocal, Kind::kText, 0},
    {"tarvelnetworkdirectory", Where::kLocal, Kind::kText, 0},
    {"parametersdirectory", Where::kLocal, Kind::kText, 0},
    {"automaticallygrantlogonasbatch", Where::kGlobal, Kind::kYesNo, 0},
    {"planauditlevel", Where::kGlobal, Kind::kShort, 0},
    {"databaseauditlevel", Where::kGlobal, Kind::kShort, 0},
    {"tsthreadcount", Where::kLocal, Kind::kLong, 5},
    {"mmcachemailbox", Where::kLocal, Kind::kYesNo, 0},
    {"mmcachesize", Where::kLocal, Kind::kLong, 32},
    {"wrenablecompression", Where::kLocal, Kind::kYesNo, 0},
    {"tcptimeout", Where::kLocal, Kind::kLong, 60},
    {"mmresolvemaster", Where::kLocal, Kind::kYesNo, 0},
    {"centralizedsecurity", Where::kGlobal, Kind::kYesNo, 0},
    {"generateshortid", Where::kGlobal, Kind::kYesNo, 0},
    {"shortidlen", Where::kGlobal, Kind::kShort, 8},
    {"shortidprefix", Where::kGlobal, Kind::kText, 0},
    {"minshortidgenerationlen", Where::kGlobal, Kind::kShort, 0},
    {"shortidpadchar", Where::kGlobal, Kind::kText, 0},
    {"enablelistsecuritycheck", Where::kGlobal, Kind::kYesNo, 0},
    {"bmcheckdeadline", Where::kLocal, Kind::kLong, 0},
    {"dbvisibleforgui", Where::kLocal, Kind::kYesNo, 0},
    {"validateopens", Where::kGlobal, Kind::kYesNo, 0},
    {"enableswitchfaulttolerance", Where::kGlobal, Kind::kYesNo, 0},
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Opens an options file for reading. Only a regular file counts: a directory,
// a device or a pipe in its place is an absent file (and opening a pipe must
// not wait for a writer).
FILE* open_options_file(const char* path) {
  if (path == nullptr || path[0] == '\0') return nullptr;
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  const int fl = fcntl(fd, F_GETFL);
  if (fl != -1) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  FILE* f = fdopen(fd, "r");
  if (f == nullptr) ::close(fd);
  return f;
}

FILE* open_home_file(const char* name) {
  char path[kQualPathMax];
  bounded_copy(path, sizeof path, name);
  if (qual_filename(path, kQualPathMax - 1) < 0) return nullptr;
  return open_options_file(path);
}

token_ctl* option_splitter() { return token_control(0, " \t\n=", "#", nullptr, 0, 0, 0, 0, 0, 0); }

struct CtlFree {
  void operator()(token_ctl* c) const { std::free(c); }
};

// Looks key up (already lower case) in file; returns true and the value when a
// line sets it.
bool search(FILE* file, const std::string& key, std::string* value) {
  value->clear();
  if (file == nullptr) return false;
  std::rewind(file);
  std::unique_ptr<token_ctl, CtlFree> ctl(option_splitter());
  if (!ctl) return false;
  token_list words{};
  char line[kLineBuffer];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, file) != nullptr) {
    if (line[0] == '#' || line[0] == '*' || std::strlen(line) < 2) continue;
    if (tokenize(line, 0, ctl.get(), &words) == nullptr) break;
    std::string line_key;
    int k = 0;
    bool ended_by_equal = false;
    for (; k < words.count; ++k) {
      for (const char* p = words.words[k].text; *p != '\0'; ++p) line_key += lower(*p);
      if (words.words[k].end_char == '=') {
        ended_by_equal = true;
        break;
      }
      if (words.words[k].end_char == '#') break;
    }
    if (ended_by_equal && line_key == key) {
      if (k + 1 < words.count) value->assign(words.words[k + 1].text);
      found = true;
    }
  }
  free_token_list(&words);
  return found;
}

bool lookup(FILE* file, const char* key, std::string* value) {
  if (key == nullptr) {
    value->clear();
    return false;
  }
  std::string k;
  for (const char* p = key; *p != '\0'; ++p) k += lower(*p);
  return search(file, k, value);
}

// Digits up to the first non-digit, cut to 16 bits; accepted only when the text
// starts with a digit. Reducing at every step gives the same low 16 bits as
// converting the whole run, without overflow on long runs.
bool to_number16(const std::string& text, short* out) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    v = (v * 10 + static_cast<unsigned>(c - '0')) & 0xFFFFu;
  }
  *out = static_cast<short>(static_cast<unsigned short>(v));
  return true;
}

// 1 yes, 0 no, -1 not accepted.
int yes_no(const std::string& text) {
  if (text.empty() || text.size() >= 21) return -1;
  std::string u;
  for (char c : text) u += upper(c);
  static const char* const kWords[6] = {"YES", "ON", "TRUE", "NO", "OFF", "FALSE"};
  for (int i = 0; i < 6; ++i) {
    if (u == kWords[i]) return i < 3 ? 1 : 0;
  }
  int match = -1, matches = 0;
  for (int i = 0; i < 6; ++i) {
    if (std::strncmp(kWords[i], u.c_str(), u.size()) == 0) {
      match = i;
      ++matches;
    }
  }
  if (matches != 1) return -1;
  return match < 3 ? 1 : 0;
}

void set_flag(int* flag, int v) {
  if (flag != nullptr) *flag = v;
}

void get_text(FILE* file, const char* key, char* dest, int* flag) {
  std::string v;
  lookup(file, key, &v);
  if (dest != nullptr) bounded_copy(dest, kOptValueSize, v);
  set_flag(flag, v.empty() ? 0 : 1);
}

void get_short(FILE* file, const char* key, short* dest, short dflt, int* flag) {
  std::string v;
  short n = 0;
  const bool ok = lookup(file, key, &v) && to_number16(v, &n);
  if (dest != nullptr) *dest = ok ? n : dflt;
  set_flag(flag, ok ? 1 : 0);
}

}  // namespace

FILE* u_open_opts_file(const char* name) { return name != nullptr ? open_home_file(name) : nullptr; }

void lookup_keyword(char* key, FILE* file, char* value) {
  if (key != nullptr) {
    for (char* p = key; *p != '\0'; ++p) *p = lower(*p);
  }
  std::string v;
  lookup(file, key, &v);
  if (value != nullptr) bounded_copy(value, kOptValueSize, v);
}

int find_keyword(FILE* file, char* key, char* value) {
  if (key != nullptr) {
    for (char* p = key; *p != '\0'; ++p) *p = lower(*p);
  }
  std::string v;
  const bool found = lookup(file, key, &v);
  if (value != nullptr) bounded_copy(value, kOptValueSize, v);
  return found ? 1 : 0;
}

void get_char_gopt(FILE* file, const char* key, char* dest, int* flag) {
  get_text(file, key, dest, flag);
}

void get_char_lopt(FILE* file, const char* key, char* dest, int* flag) {
  get_text(file, key, dest, flag);
}

void get_short_gopt(FILE* file, const char* key, short* dest, short dflt, int* flag) {
  get_short(file, key, dest, dflt, flag);
}

void get_short_lopt(FILE* file, const char* key, short* dest, short dflt, int* flag) {
  get_short(file, key, dest, dflt, flag);
}

void get_long_lopt(FILE* file, const char* key, int* dest, int dflt, int* flag) {
  std::string v;
  short n = 0;
  const bool ok = lookup(file, key, &v) && to_number16(v, &n);
  if (dest != nullptr) *dest = ok ? n : dflt;
  set_flag(flag, ok ? 1 : 0);
}

void get_yesno_opt(FILE* file, const char* key, char* dest, int* flag) {
  std::string v;
  const int yn = lookup(file, key, &v) ? yes_no(v) : -1;
  if (dest != nullptr) *dest = yn == 1 ? 1 : 0;
  set_flag(flag, yn >= 0 ? 1 : 0);
}

void get_carryf(FILE* file, short* dest, int* flag) {
  std::string v;
  int mode = -1;
  if (lookup(file, "carryforward", &v)) {
    std::string l;
    for (char c : v) l += lower(c);
    if (l == "no") mode = 0;
    else if (l == "yes") mode = 1;
    else if (l == "all") mode = 2;
  }
  if (dest != nullptr) *dest = static_cast<short>(mode >= 0 ? mode : 1);
  set_flag(flag, mode >= 0 ? 1 : 0);
}

void get_ipvalidate(FILE* file, char* dest, int* flag) {
  std::string v;
  int mode = -1;
  if (lookup(file, "nmipvalidate", &v)) {
    std::string l;
    for (char c : v) l += lower(c);
    if (l == "none") mode = 0;
    else if (l == "full") mode = 1;
  }
  if (dest != nullptr) *dest = static_cast<char>(mode == 1 ? 1 : 0);
  set_flag(flag, mode >= 0 ? 1 : 0);
}

void get_yes_opt(char* dest, int* flag) {
  if (dest != nullptr) *dest = 1;
  set_flag(flag, 0);
}

int VA_get_opts(int* source_flags, va_list args) {
  FILE* global = open_home_file("kovrin/globalopts");
  FILE* local = open_home_file("localopts");
  int i = 0;
  for (;;) {
    const int code = va_arg(args, int);
    if (code == 0) break;
    void* dest = va_arg(args, void*);
    if (code < 1 || code > kOptCount) continue;
    const OptionRow& row = kOptions[code];
    int* flag = source_flags != nullptr ? &source_flags[i] : nullptr;
    ++i;
    FILE* file = row.file == Where::kGlobal ? global : local;
    switch (row.kind) {
      case Kind::kText:
        if (row.file == Where::kGlobal) get_char_gopt(file, row.key, static_cast<char*>(dest), flag);
        else get_char_lopt(file, row.key, static_cast<char*>(dest), flag);
        break;
      case Kind::kShort:
        if (row.file == Where::kGlobal) {
          get_short_gopt(file, row.key, static_cast<short*>(dest), static_cast<short>(row.dflt), flag);
        } else {
          get_short_lopt(file, row.key, static_cast<short*>(dest), static_cast<short>(row.dflt), flag);
        }
        break;
      case Kind::kLong:
        get_long_lopt(file, row.key, static_cast<int*>(dest), row.dflt, flag);
        break;
      case Kind::kYesNo:
        get_yesno_opt(file, row.key, static_cast<char*>(dest), flag);
        break;
      case Kind::kCarryForward:
        get_carryf(file, static_cast<short*>(dest), flag);
        break;
      case Kind::kIpValidate:
        get_ipvalidate(file, static_cast<char*>(dest), flag);
        break;
      case Kind::kConstantYes:
        get_yes_opt(static_cast<char*>(dest), flag);
        break;
    }
  }
  if (global != nullptr) std::fclose(global);
  if (local != nullptr) std::fclose(local);
  return 0;
}

int m_get_opts(int* source_flags, ...) {
  va_list args;
  va_start(args, source_flags);
  const int rc = VA_get_opts(source_flags, args);
  va_end(args);
  return rc;
}

namespace {

int get_local_text(const char* key, const char* dflt, char* buffer) {
  if (buffer == nullptr) return -1;
  FILE* local = open_home_file("localopts");
  if (local == nullptr) return -1;
  bounded_copy(buffer, kOptValueSize, dflt);
  std::string v;
  if (lookup(local, key, &v)) bounded_copy(buffer, kOptValueSize, v);
  std::fclose(local);
  return 0;
}

}  // namespace

int u_get_date_format_opt(char* buffer) { return get_local_text("dateformat", "1", buffer); }

int u_get_sync_level(char* buffer) { return get_local_text("synclevel", "high", buffer); }

// The home directory of the installation and the names of this workstation and
// of the master. A name, once found, is kept for the run; while it is empty
// every call searches the files again.
namespace {

char QUAL_HOMEDIR[kQualPathMax] = "";
int UseQualHomedir = 0;
char this_cpu[kCpuNameMax + 1] = "";
char master_cpu[kCpuNameMax + 1] = "";

// Symbolic links followed when looking for the program along PATH.
constexpr int kMaxLinks = 10;

bool white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Stores a home directory; one that does not fit the buffer is not used.
void set_home(const std::string& home) {
  if (home.size() >= sizeof QUAL_HOMEDIR) {
    QUAL_HOMEDIR[0] = '\0';
    return;
  }
  bounded_copy(QUAL_HOMEDIR, sizeof QUAL_HOMEDIR, home);
}

std::string current_dir() {
  char buf[kQualPathMax];
  if (getcwd(buf, sizeof buf) == nullptr) return {};
  return buf;
}

void cut_component(std::string* path) {
  const std::size_t slash = path->rfind('/');
  if (slash == std::string::npos) path->clear();
  else path->resize(slash);
}

std::string home_of(std::string program) {
  cut_component(&program);
  cut_component(&program);
  return program;
}

// One file's search for a workstation name: the first line whose first word is
// one of the two keys (lower-cased, not ended by '#') gives the next word, if
// any, as the name. The '=' is optional and words are not joined.
std::string look_for_cpu(const char* file_name, const char* key1, const char* key2,
                         bool trim_trailing_white) {
  FILE* f = open_home_file(file_name);
  if (f == nullptr) return {};
  std::unique_ptr<token_ctl, CtlFree> ctl(option_splitter());
  std::string name;
  if (ctl) {
    token_list words{};
    char line[kLineBuffer];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (line[0] == '#' || line[0] == '*' || std::strlen(line) < 2) continue;
      if (tokenize(line, 0, ctl.get(), &words) == nullptr) break;
      if (words.count == 0) continue;
      std::string first;
      for (const char* p = words.words[0].text; *p != '\0'; ++p) first += lower(*p);
      if ((first != key1 && first != key2) || words.words[0].end_char == '#') continue;
      if (words.count > 1) name.assign(words.words[1].text, strnlen(words.words[1].text, kCpuNameMax));
      break;
    }
    free_token_list(&words);
  }
  std::fclose(f);
  if (trim_trailing_white) {
    while (!name.empty() && white(name.back())) name.pop_back();
  }
  // Names are plain ASCII in this program; the code-page conversion to UTF-8 is
  // the identity for them. The result is cut to 16 bytes and upper-cased.
  if (name.size() > kCpuNameMax) name.resize(kCpuNameMax);
  for (char& c : name) c = upper(c);
  return name;
}

}  // namespace

void setUseQualHome(int flag) { UseQualHomedir = flag; }

const char* get_qual_homedir() { return QUAL_HOMEDIR; }

void mkhomedir(char* path) {
  if (path == nullptr) return;
  for (int i = 0; i < 2; ++i) {
    char* slash = std::strrchr(path, '/');
    if (slash == nullptr) path[0] = '\0';
    else *slash = '\0';
  }
}

int is_absolute_path(const char* path) { return path != nullptr && path[0] == '/' ? 1 : 0; }

int is_relative_path(const char* path) {
  return path != nullptr && std::strchr(path, '/') != nullptr ? 1 : 0;
}

// Link text that is not absolute names a file relative to the directory of the
// link, so it replaces the link's last component rather than the whole path.
int resolve_links(char* path, int mode) {
  if (path == nullptr || path[0] == '\0') return 0;
  for (int i = 0; i < kMaxLinks; ++i) {
    struct stat st {};
    if (lstat(path, &st) != 0) return 0;
    if (S_ISREG(st.st_mode)) return access(path, mode) == 0 ? 1 : 0;
    if (!S_ISLNK(st.st_mode)) return 0;
    char target[kQualPathMax];
    const ssize_t n = readlink(path, target, sizeof target - 1);
    if (n <= 0) return 0;
    target[n] = '\0';
    std::string next;
    if (target[0] == '/') {
      next = target;
    } else {
      const char* slash = std::strrchr(path, '/');
      if (slash != nullptr) next.assign(path, static_cast<std::size_t>(slash - path) + 1);
      next += target;
    }
    if (next.size() >= static_cast<std::size_t>(kQualPathMax)) return 0;
    bounded_copy(path, kQualPathMax, next);
  }
  return 0;
}

// The directory part is resolved with realpath rather than by entering it, so
// the process's current directory is never changed, not even for a moment.
int convert_pathname_to_absolute_pathname(char* path) {
  if (path == nullptr) return -1;
  std::string p(path, strnlen(path, kQualPathMax - 1));
  std::string dir, last;
  const std::size_t slash = p.rfind('/');
  if (slash == std::string::npos) {
    dir = ".";
    last = p;
  } else {
    dir = slash == 0 ? "/" : p.substr(0, slash);
    last = p.substr(slash + 1);
  }
  char resolved[PATH_MAX];
  if (realpath(dir.c_str(), resolved) == nullptr || access(resolved, X_OK) != 0) {
    path[0] = '\0';
    return -1;
  }
  std::string abs = resolved;
  if (abs != "/") abs += '/';
  abs += last;
  if (abs.size() >= static_cast<std::size_t>(kQualPathMax)) {
    path[0] = '\0';
    return -1;
  }
  bounded_copy(path, kQualPathMax, abs);
  return 0;
}

// The home directory is the directory above the one holding the program. It is
// found from argv[0]: an absolute path wins over TARVELHOME, which wins over a
// path relative to the current directory; a bare name is looked for along PATH.
int qual_file(char** argv) {
  QUAL_HOMEDIR[0] = '\0';
  if (argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0') {
    const char* env = std::getenv("TARVELHOME");
    if (env != nullptr) set_home(env);
    return 0;
  }
  const std::string prog = argv[0];
  if (prog[0] == '/') {
    set_home(home_of(prog));
    return 0;
  }
  if (const char* env = std::getenv("TARVELHOME"); env != nullptr) {
    set_home(env);
    return 0;
  }
  if (prog.compare(0, 2, "./") == 0) {
    set_home(home_of(current_dir() + "/" + prog.substr(2)));
    return 0;
  }
  if (prog.find('/') != std::string::npos) {
    set_home(home_of(current_dir() + "/" + prog));
    return 0;
  }
  const char* path_env = std::getenv("PATH");
  if (path_env == nullptr) return 0;
  const std::string path_list = path_env;
  std::size_t from = 0;
  for (;;) {
    const std::size_t colon = path_list.find(':', from);
    const std::string element =
        path_list.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    std::string candidate = element.compare(0, 1, "/") == 0 ? element : current_dir() + "/" + element;
    candidate += "/" + prog;
    if (candidate.size() < static_cast<std::size_t>(kQualPathMax)) {
      char buf[kQualPathMax];
      bounded_copy(buf, sizeof buf, candidate);
      if (resolve_links(buf, X_OK) == 1 && convert_pathname_to_absolute_pathname(buf) == 0) {
        set_home(home_of(buf));
        return 0;
      }
    }
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  return 0;
}

int qual_bindir_filename(char* name, int max_length) {
  if (name == nullptr || max_length <= 0) return -1;
  std::size_t len = strnlen(name, static_cast<std::size_t>(max_length));
  while (len > 0 && white(name[len - 1])) --len;
  name[len] = '\0';
  const bool absolute =
      name[0] == '/' || name[0] == '\\' ||
      (len >= 3 && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) &&
       name[1] == ':' && (name[2] == '/' || name[2] == '\\'));
  if (absolute) return static_cast<int>(len);
  // Qualification always uses the home directory found by qual_file; the flag
  // set by setUseQualHome is kept for the programs that ask for it.
  (void)UseQualHomedir;
  const std::size_t home_len = std::strlen(QUAL_HOMEDIR);
  if (home_len + 1 + len > static_cast<std::size_t>(max_length)) return -1;
  std::memmove(name + home_len + 1, name, len + 1);
  std::memcpy(name, QUAL_HOMEDIR, home_len);
  name[home_len] = '/';
  return static_cast<int>(home_len + 1 + len);
}

int qual_filename(char* name, int max_length) { return qual_bindir_filename(name, max_length); }

// The message layer and the time-zone names sit below this layer and reach the
// home directory and the date format option only through this registration.
// It is made while the program starts, before main, so the first message of
// any program that links this layer already finds its catalogs under the home.
namespace {
static_assert(kQualPathMax == kHomePathMax && kOptValueSize == kDateFormatOptionSize);
[[maybe_unused]] const bool g_home_registered = [] {
  msg_set_home_env({qual_filename, u_get_date_format_opt});
  return true;
}();
}  // namespace

int tarvel_uname(struct utsname* buf) {
  if (buf == nullptr) return -1;
  return uname(buf) == 0 ? 0 : -1;
}

char* u_get_this_cpu(char* buffer) {
  if (this_cpu[0] == '\0') {
    std::string name = look_for_cpu("localopts", "thiscpu", "cpuid", false);
    if (name.empty()) name = look_for_cpu("config", "thiscpu", "cpuid", false);
    if (name.empty()) {
      struct utsname u {};
      if (tarvel_uname(&u) == 0) name.assign(u.nodename, strnlen(u.nodename, 8));
      for (char& c : name) c = upper(c);
    }
    bounded_copy(this_cpu, sizeof this_cpu, name);
  }
  if (buffer != nullptr) bounded_copy(buffer, kCpuNameMax + 1, this_cpu);
  return buffer;
}

// The master is named in localopts, else in kovrin/globalopts, else in the
// file "config" under the home directory: the third place is the same file
// that names this workstation, so a single-workstation installation can name
// both in one file.
char* m_get_master_cpu(char* buffer) {
  if (master_cpu[0] == '\0') {
    std::string name = look_for_cpu("localopts", "master", "mastercpu", true);
    if (name.empty()) name = look_for_cpu("kovrin/globalopts", "master", "mastercpu", true);
    if (name.empty()) name = look_for_cpu("config", "master", "mastercpu", true);
    bounded_copy(master_cpu, sizeof master_cpu, name);
  }
  if (buffer != nullptr) bounded_copy(buffer, kCpuNameMax + 1, master_cpu);
  return buffer;
}

void reset_cpu_names() {
  this_cpu[0] = '\0';
  master_cpu[0] = '\0';
}

int qualify_database_filename(int kind, char* name) {
  if (name == nullptr) return -1;
  FILE* local = open_home_file("localopts");
  if (local == nullptr) return -1;
  const char* key = nullptr;
  const char* place = "";
  switch (kind) {
    case DBFILE_DATABASE: key = "kovrindirectory"; place = "kovrin/"; break;
    case DBFILE_NETWORK: key = "tarvelnetworkdirectory"; place = "network/"; break;
    case DBFILE_PARAMETERS: key = "parametersdirectory"; break;
    default: break;
  }
  std::string dir;
  if (key != nullptr) lookup(local, key, &dir);
  std::fclose(local);
  const std::string base(name, strnlen(name, kQualPathMax - 1));
  if (!dir.empty()) {
    // A configured directory is used as written; a relative one stays relative
    // to the current directory.
    if (dir.back() != '/' && dir.back() != '\\') dir += '/';
    const std::string full = dir + base;
    if (full.size() >= static_cast<std::size_t>(kQualPathMax)) return -1;
    bounded_copy(name, kQualPathMax, full);
    return 0;
  }
  const std::string placed = place + base;
  if (placed.size() >= static_cast<std::size_t>(kQualPathMax)) return -1;
  bounded_copy(name, kQualPathMax, placed);
  qual_filename(name, kQualPathMax - 1);
  return 0;
}
