// The security context and the access check: reading the compiled security
// file, finding the running user's section, the process-wide profile cache,
// and the object checkers.
//
// Compiled file layout (all numbers in headers are text):
//   header line   29 bytes: "SF  ", version "0001", compiling user (8),
//                 compile date (8), compile time (4), newline
//   user section  record header: 4 hex digits section length (the whole
//                 section), 4 hex digits checksum, 1 type byte; then the
//                 36-byte blank-padded section name; then blocks
//   block         4 hex digits length (with the 9-byte header), 4 hex digits
//                 checksum of the plain data, 1 type byte (10 user selection,
//                 11 begin, 12 end, else an object code); then at most 1024
//                 bytes of data enciphered with the section name as key
// A section is: type-10 blocks, one type-11, object statements, one type-12.
//
// Everything read from the file is checked before use; every walk is bounded by
// the file's size, since every section and block advances the offset.
#include "src/libs/security/security.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "src/libs/db/db.h"
#include "src/libs/opts/opts.h"
#include "utils/src/libs/msg/msg.h"
#include "utils/src/libs/text/text.h"

namespace {

constexpr std::uint16_t kMagic = 9210;
constexpr short kNoCode = -32768;
constexpr int kFlagReload = 0x02;
constexpr int kHeaderLineLen = 29;
constexpr int kRecordHeaderLen = 9;
constexpr int kSectionHeadLen = kRecordHeaderLen + kSecSectionNameWidth;   // 45
constexpr int kBlockHeaderLen = 9;
constexpr int kMaxKeyLen = 63;
constexpr const char* kInstallDefaultKey = "plovex";
constexpr int kDefaultGroupMax = 20;
constexpr int kCacheMax = 50;
constexpr int kCacheServedMax = 100;
// A variable never yields more values than this (USERGROUPS is the only list).
constexpr int kVarValuesMax = 4096;

struct ObjectSlot {
  int code = -1;
  sec_name_formatter formatter = nullptr;
  sec_checker checker = nullptr;
  long extra = 0;
  void* cb_ctx = nullptr;
};

struct VarSlot {
  bool set = false;
  sec_var_provider provider = nullptr;
  void* arg = nullptr;
  std::string value;
};

struct ProfileNode {
  int object = 0;
  std::vector<unsigned char> clause;
};

// What identifies the contents of the security file a profile was read from.
// Time stamps alone miss a rewrite of the same size within one clock tick, so
// a digest of the contents is part of it.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime_ns = 0;
  std::uint64_t digest = 0;
  bool operator==(const FileId&) const = default;
};

}  // namespace

struct sec_context {
  std::uint16_t magic = kMagic;
  int sys_errno = 0;
  int code = 0;
  bool msg_issued = false;
  short action = kNoCode;
  short object = kNoCode;
  char name[kSecNameSize] = {};
  std::string section;           // the section being read, then the user's section
  long section_end = 0;          // offset after the user's section
  std::vector<ObjectSlot> objects;
  std::size_t object_slots = 0;
  VarSlot vars[kSecVarCount];
  std::string file_name;
  std::FILE* fp = nullptr;
  long file_size = 0;
  std::string default_key;
  char this_cpu[kCpuNameMax + 1] = {};
  std::string logon;
  std::string logon_copy;
  int user_flags = 0;
  bool superuser_asked = false;
  std::vector<std::string> groups;
  std::vector<ProfileNode> profile;
  int flags = kFlagReload;
  int network_type = 0;
  std::string cred_logon;
  std::string cred_cpu;
};

namespace {

// ---- Small helpers ----

bool valid(const sec_context* ctx) { return ctx != nullptr && ctx->magic == kMagic; }

void clear_error(sec_context* ctx) {
  ctx->code = 0;
  ctx->sys_errno = 0;
  ctx->msg_issued = false;
}

int fail(sec_context* ctx, int code, int sys_errno = 0) {
  ctx->code = code;
  ctx->sys_errno = sys_errno;
  return code;
}

std::string trim_right(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\n' || s[n - 1] == '\0'))
    --n;
  return std::string(s.substr(0, n));
}

// Four hexadecimal digits; -1 when any of them is not one.
int hex4(const unsigned char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    int c = p[i], d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return -1;
    v = v * 16 + d;
  }
  return v;
}

bool read_at(std::FILE* fp, long offset, void* buf, std::size_t n, std::size_t* got) {
  *got = 0;
  if (std::fseek(fp, offset, SEEK_SET) != 0) return false;
  *got = std::fread(buf, 1, n, fp);
  return true;
}

// Variable buffer sizes, less the NUL: a value is cut to fit like a write into
// the fixed buffer it stands for.
std::size_t var_capacity(int code) {
  switch (code) {
    case SEC_VAR_THISCPU:
    case SEC_VAR_MASTER:
    case SEC_VAR_REMOTES:
    case SEC_VAR_SLAVES: return kCpuNameMax;
    case SEC_VAR_USER: return 47;
    case SEC_VAR_OWNER:
    case SEC_VAR_JCLOWNER:
    case SEC_VAR_JCLLOGON: return 46;
    case SEC_VAR_JCLGROUP: return 7;
    default: return kQualPathMax - 1;
  }
}

const char* usergroups_provider(const sec_context* ctx, int cursor, void*) {
  if (cursor < 0 || static_cast<std::size_t>(cursor) >= ctx->groups.size()) return nullptr;
  return ctx->groups[cursor].c_str();
}

// ---- Options of the installation ----

// Reads one key of localopts into value (kOptValueSize bytes); false when the
// file cannot be opened or no line sets the key.
bool localopts_value(const char* key, char* value) {
  std::FILE* fp = u_open_opts_file("localopts");
  if (fp == nullptr) return false;
  char k[64];
  bounded_copy(k, sizeof k, key);
  int found = find_keyword(fp, k, value);
  std::fclose(fp);
  return found == 1;
}

// The banner's superuser test flag comes from an environment variable that any
// user can set, so it counts only where the installation switched it on.
bool superuser_test_enabled() {
  std::FILE* fp = u_open_opts_file("localopts");
  if (fp == nullptr) return false;
  char yes = 0;
  int flag = 0;
  get_yesno_opt(fp, "superusertest", &yes, &flag);
  std::fclose(fp);
  return yes == 1;
}

// ---- Clauses ----

struct Value {
  bool variable = false;
  int var_code = 0;
  std::string pattern;
};

struct Group {
  bool negated = false;
  int attribute = 0;
  std::vector<Value> values;
};

struct Clause {
  std::vector<Group> groups;
  const unsigned char* actions = nullptr;
  int action_count = 0;
};

bool parse_value(const unsigned char* d, int len, int* i, Value* v) {
  if (*i >= len) return false;
  int l = d[(*i)++];
  if (l == kSecValueVariable) {
    if (*i >= len) return false;
    v->variable = true;
    v->var_code = d[(*i)++];
    return true;
  }
  if (l > len - *i) return false;
  v->pattern.assign(reinterpret_cast<const char*>(d + *i), l);
  *i += l;
  return true;
}

// Splits clause bytes into groups and the granted actions. False when the bytes
// do not follow the encoding (a group without a value, a value running past the
// end, an unknown separator).
bool parse_clause(const unsigned char* d, int len, Clause* out) {
  int i = 0;
  while (i < len) {
    unsigned char c = d[i++];
    if (c == kSecActionsFollow) {
      out->actions = d + i;
      out->action_count = len - i;
      return true;
    }
    if (c != kSecGroupPlain && c != kSecGroupNegated) return false;
    if (i >= len) return false;
    Group g;
    g.negated = c == kSecGroupNegated;
    g.attribute = d[i++];
    Value v;
    if (!parse_value(d, len, &i, &v)) return false;
    g.values.push_back(std::move(v));
    while (i < len && d[i] == kSecValueNext) {
      ++i;
      Value w;
      if (!parse_value(d, len, &i, &w)) return false;
      g.values.push_back(std::move(w));
    }
    out->groups.push_back(std::move(g));
  }
  return true;
}

bool match(std::string_view subject, std::string_view pattern) {
  return c_patternmatch(subject.data(), pattern.data(), static_cast<int>(subject.size()),
                        static_cast<int>(pattern.size())) == 1;
}

// Calls fn with each pattern a value stands for. A variable stands for each of
// its current values; an empty value stands for nothing, since an empty
// pattern would match every subject.
template <typename Fn>
bool any_pattern(const sec_context* ctx, const Value& v, Fn fn) {
  if (!v.variable) return fn(std::string_view(v.pattern));
  int cursor = 0;
  for (int n = 0; n < kVarValuesMax; ++n) {
    const char* s = sec_get_variable(ctx, &cursor, v.var_code);
    if (s == nullptr) break;
    if (*s != '\0' && fn(std::string_view(s))) return true;
  }
  return false;
}

// Compares one pattern with what an attribute stands for: 1 match, 0 no match,
// -1 an attribute the evaluation does not know.
using AttrMatch = int (*)(const sec_context* ctx, int attribute, std::string_view pattern,
                          const void* arg);

// 1 when every group passes, 0 when one does not or an attribute is unknown.
int groups_pass(const sec_context* ctx, const Clause& cl, AttrMatch one, const void* arg) {
  for (const Group& g : cl.groups) {
    bool any = false;
    for (const Value& v : g.values) {
      int unknown = 0;
      bool hit = any_pattern(ctx, v, [&](std::string_view pat) {
        int r = one(ctx, g.attribute, pat, arg);
        if (r < 0) unknown = 1;
        return r == 1;
      });
      if (unknown) return 0;
      if (hit) {
        any = true;
        break;
      }
    }
    if (any == g.negated) return 0;
  }
  return 1;
}

// User selection: LOGON, CPU and GROUP. Returns 1 match, 0 no match, -1 for an
// attribute that makes the block fail.
int user_attr(const sec_context* ctx, int attribute, std::string_view pat, const void*) {
  switch (attribute) {
    case SEC_ATTR_LOGON: {
      std::string_view logon = ctx->cred_logon;
      if (pat.find(',') == std::string_view::npos) logon = logon.substr(0, logon.find(','));
      return match(logon, pat) ? 1 : 0;
    }
    case SEC_ATTR_CPU: return match(ctx->cred_cpu, pat) ? 1 : 0;
    case SEC_ATTR_GROUP:
      for (const std::string& g : ctx->groups)
        if (match(g, pat)) return 1;
      return 0;
    default: return -1;
  }
}

// 1 match, 0 no match, -1 malformed.
int user_selection_matches(const sec_context* ctx, const sec_block& b) {
  Clause cl;
  if (!parse_clause(b.data, b.data_len, &cl) || cl.actions != nullptr) return -1;
  return groups_pass(ctx, cl, user_attr, nullptr);
}

bool action_granted(const Clause& cl, int action) {
  for (int i = 0; i < cl.action_count; ++i)
    if (cl.actions[i] == action) return true;
  return false;
}

// ---- The FILE object ----

std::string_view last_component(std::string_view name) {
  std::size_t p = name.find_last_of("/\\");
  return p == std::string_view::npos ? name : name.substr(p + 1);
}

// The last path component, upper-cased, cut to 32 characters, without anything
// from its first ".": /var/x/prodsked.new reads PRODSKED.
std::string reduce_file_name(std::string_view name) {
  std::string r(last_component(name).substr(0, 32));
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::size_t dot = r.find('.');
  if (dot != std::string::npos) r.resize(dot);
  return r;
}

bool is_absolute_name(std::string_view n) {
  if (!n.empty() && (n[0] == '/' || n[0] == '\\')) return true;
  return n.size() >= 3 && std::isalpha(static_cast<unsigned char>(n[0])) && n[1] == ':' &&
         n[2] == '\\';
}

// The system's own verdict on an absolute name, with the real user's rights
// (access(2)). BUILD, MODIFY and DISPLAY need write access to the file, or, for
// BUILD of a file that does not exist yet, write and search access to its
// directory; DELETE needs write and search access to the directory holding an
// existing file.
bool os_grants(const char* path, int action) {
  std::string_view p(path);
  std::size_t slash = p.find_last_of("/\\");
  std::string dir = slash == 0 ? std::string("/") : std::string(p.substr(0, slash));
  bool exists = ::access(path, F_OK) == 0;
  switch (action) {
    case SEC_ACT_BUILD:
      if (!exists) return errno == ENOENT && ::access(dir.c_str(), W_OK | X_OK) == 0;
      return ::access(path, W_OK) == 0;
    case SEC_ACT_MODIFY:
    case SEC_ACT_DISPLAY: return exists && ::access(path, W_OK) == 0;
    case SEC_ACT_DELETE: return exists && ::access(dir.c_str(), W_OK | X_OK) == 0;
    default: return exists && ::access(path, R_OK) == 0;
  }
}

// NAME and CPU are the attributes the checks of this program decide; a
// statement using any other (owners, logons, scripts) does not apply, so only a
// statement that can be fully decided grants anything.
struct NameCpu {
  std::string_view cpu;
  std::string_view name;
};

int name_cpu_attr(const sec_context*, int attribute, std::string_view pat, const void* arg) {
  const auto* nc = static_cast<const NameCpu*>(arg);
  switch (attribute) {
    case SEC_ATTR_NAME: return match(nc->name, pat) ? 1 : 0;
    case SEC_ATTR_CPU: return match(nc->cpu, pat) ? 1 : 0;
    default: return -1;
  }
}

// One statement against an object's workstation and name: 1 the action is
// granted, -1 the statement applies but does not grant it, 0 it does not
// apply, 2 its clause is malformed.
int decide_name_cpu(const sec_context* ctx, const NameCpu& nc, int action,
                    const unsigned char* clause, int clause_len) {
  Clause cl;
  if (!parse_clause(clause, clause_len, &cl)) return 2;
  for (const Group& g : cl.groups)
    if (g.attribute != SEC_ATTR_NAME && g.attribute != SEC_ATTR_CPU) return 0;
  if (groups_pass(ctx, cl, name_cpu_attr, &nc) != 1) return 0;
  return action_granted(cl, action) ? 1 : -1;
}

// FILE names are matched in their reduced form against this workstation; an
// absolute name must also be granted by the system.
int sec_databaseobj_ok(sec_context* ctx, void*, int action, int, const char* name,
                       const unsigned char* clause, int clause_len) {
  const std::string reduced = reduce_file_name(name);
  int r = decide_name_cpu(ctx, NameCpu{ctx->this_cpu, reduced}, action, clause, clause_len);
  if (r == 1 && is_absolute_name(name) && !os_grants(name, action)) return -1;
  return r;
}

void file_name_formatter(sec_context*, void*, const char* name, char* out, int out_size) {
  if (out_size <= 0) return;
  bounded_copy(out, static_cast<std::size_t>(out_size), last_component(name));
}

// ---- Database and plan objects ----

// Names of database and plan objects are "workstation#name" or a bare name of
// an object on this workstation: NAME is matched against the part after "#",
// CPU against the workstation.
int database_object_ok(sec_context* ctx, void*, int action, int, const char* name,
                       const unsigned char* clause, int clause_len) {
  std::string_view n(name);
  std::size_t hash = n.find('#');
  NameCpu nc = hash == std::string_view::npos
                   ? NameCpu{ctx->this_cpu, n}
                   : NameCpu{n.substr(0, hash), n.substr(hash + 1)};
  return decide_name_cpu(ctx, nc, action, clause, clause_len);
}

void object_name_formatter(sec_context*, void*, const char* name, char* out, int out_size) {
  if (out_size <= 0) return;
  bounded_copy(out, static_cast<std::size_t>(out_size), name);
}

ObjectSlot* find_slot(sec_context* ctx, int object) {
  for (ObjectSlot& s : ctx->objects)
    if (s.code == object) return &s;
  return nullptr;
}

// ---- Profile cache ----

struct CacheEntry {
  std::time_t stored = 0;
  std::string file_name;
  std::string key;   // the installation key the profile was deciphered with
  FileId id;
  std::string section;
  long section_end = 0;
  std::vector<std::pair<std::string, std::string>> served;   // logon, workstation
  std::vector<ProfileNode> profile;
};

std::vector<CacheEntry>& profile_cache() {
  static std::vector<CacheEntry> cache;
  return cache;
}

bool serves(const CacheEntry& e, const std::string& logon, const std::string& cpu) {
  for (const auto& [l, c] : e.served)
    if (l == logon && c == cpu) return true;
  return false;
}

bool file_id(std::FILE* fp, FileId* id) {
  struct stat st;
  if (::fstat(::fileno(fp), &st) != 0) return false;
  id->dev = st.st_dev;
  id->ino = st.st_ino;
  id->size = st.st_size;
  id->mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  // 64-bit FNV-1a over the whole file.
  std::uint64_t h = 14695981039346656037ULL;
  if (std::fseek(fp, 0, SEEK_SET) != 0) return false;
  unsigned char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0)
    for (std::size_t i = 0; i < n; ++i) h = (h ^ buf[i]) * 1099511628211ULL;
  if (std::ferror(fp)) return false;
  std::clearerr(fp);
  id->digest = h;
  return true;
}

void cache_store(const sec_context* ctx, const FileId& id) {
  auto& cache = profile_cache();
  for (CacheEntry& e : cache) {
    if (e.file_name == ctx->file_name && e.key == ctx->default_key && e.id == id &&
        e.section == ctx->section &&
        e.served.size() < kCacheServedMax) {
      e.served.emplace_back(ctx->cred_logon, ctx->cred_cpu);
      e.stored = std::time(nullptr);
      return;
    }
  }
  if (cache.size() >= kCacheMax) {
    auto oldest = std::min_element(cache.begin(), cache.end(), [](const auto& a, const auto& b) {
      return a.stored < b.stored;
    });
    cache.erase(oldest);
  }
  CacheEntry e;
  e.stored = std::time(nullptr);
  e.file_name = ctx->file_name;
  e.key = ctx->default_key;
  e.id = id;
  e.section = ctx->section;
  e.section_end = ctx->section_end;
  e.served.emplace_back(ctx->cred_logon, ctx->cred_cpu);
  e.profile = ctx->profile;
  cache.push_back(std::move(e));
}

// True when a current cached profile was copied into the context. A cached
// profile of the same user whose file has changed since is dropped.
bool cache_fetch(sec_context* ctx, const FileId& id) {
  auto& cache = profile_cache();
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it->file_name != ctx->file_name || !serves(*it, ctx->cred_logon, ctx->cred_cpu)) continue;
    if (!(it->id == id) || it->key != ctx->default_key) {
      cache.erase(it);
      return false;
    }
    ctx->profile = it->profile;
    ctx->section = it->section;
    ctx->section_end = it->section_end;
    it->stored = std::time(nullptr);
    return true;
  }
  return false;
}

void open_security_file(sec_context* ctx) {
  for (const char* candidate : {"network/Security", "Security"}) {
    char path[kQualPathMax];
    bounded_copy(path, sizeof path, candidate);
    qual_filename(path, kQualPathMax - 1);
    ctx->file_name = path;
    // Opened without blocking so that a pipe or device of that name cannot stall
    // the check; only a regular file is read.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      continue;
    }
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    ctx->fp = ::fdopen(fd, "r");
    if (ctx->fp == nullptr) {
      ::close(fd);
      continue;
    }
    return;
  }
}

void cut_name(char* out, std::size_t out_size, const char* name, std::size_t width) {
  std::string v = trim_right(name);
  if (v.size() > width) v.resize(width);
  bounded_copy(out, out_size, v);
}

bool blank(const char* s) {
  if (s == nullptr) return true;
  for (; *s; ++s)
    if (!std::isspace(static_cast<unsigned char>(*s))) return false;
  return true;
}

}  // namespace

// ---- Cipher ----

// Each plain byte replaces the key byte that deciphered it, so the key runs on
// with the text; the position wraps when it reaches a NUL of the key buffer
// (which a plain NUL byte written into the key can bring forward).
void sec_decipher(std::string_view section_name, std::string_view default_key,
                  unsigned char* data, int len) {
  std::string_view k = section_name.empty() ? default_key : section_name;
  unsigned char key[kMaxKeyLen + 1] = {};
  std::size_t kl = std::min<std::size_t>(k.size(), kMaxKeyLen);
  std::memcpy(key, k.data(), kl);
  int j = 0;
  for (int i = 0; i < len; ++i) {
    unsigned char plain = data[i] ^ key[j];
    data[i] = plain;
    key[j] = plain;
    ++j;
    if (key[j] == 0) j = 0;
  }
}

void sec_encipher(std::string_view section_name, std::string_view default_key,
                  unsigned char* data, int len) {
  std::string_view k = section_name.empty() ? default_key : section_name;
  unsigned char key[kMaxKeyLen + 1] = {};
  std::size_t kl = std::min<std::size_t>(k.size(), kMaxKeyLen);
  std::memcpy(key, k.data(), kl);
  int j = 0;
  for (int i = 0; i < len; ++i) {
    unsigned char plain = data[i];
    data[i] = plain ^ key[j];
    key[j] = plain;
    ++j;
    if (key[j] == 0) j = 0;
  }
}

std::string sec_default_key() {
  char value[kOptValueSize] = {};
  if (localopts_value("securitykey", value) && value[0] != '\0') {
    std::string k(value);
    if (k.size() > kMaxKeyLen) k.resize(kMaxKeyLen);
    return k;
  }
  return kInstallDefaultKey;
}

// ---- Context ----

sec_context* security_init(int object_count, int superuser, char* msgbuf) {
  std::unique_ptr<sec_context> ctx;
  try {
    ctx = std::make_unique<sec_context>();
    ctx->object_slots = static_cast<std::size_t>(std::max(object_count, 0)) + 1;
    ctx->objects.reserve(ctx->object_slots);
    ctx->superuser_asked = superuser != 0;
    u_get_this_cpu(ctx->this_cpu);
    ctx->default_key = sec_default_key();
    open_security_file(ctx.get());
    if (ctx->fp != nullptr) {
      struct stat st;
      if (::fstat(::fileno(ctx->fp), &st) == 0) ctx->file_size = static_cast<long>(st.st_size);
    }
    get_user(ctx.get());
    sec_set_variable(ctx.get(), SEC_VAR_SEC_FNAME, nullptr, nullptr, ctx->file_name.c_str());
    sec_set_object(ctx.get(), SEC_OBJ_FILE, file_name_formatter, sec_databaseobj_ok, 0, nullptr);
    clear_error(ctx.get());
  } catch (const std::bad_alloc&) {
    if (ctx && ctx->fp != nullptr) std::fclose(ctx->fp);
    if (msgbuf != nullptr) {
      unsigned short len = kSecMsgSize;
      issuemsgtobuf(msgbuf, &len, kSecMsgSet, SEC_E_NOCONTEXT, MSG_END);
    }
    return nullptr;
  }
  return ctx.release();
}

sec_context* ms_sec_init(const banner_rec* opts, const sec_plan* plan, m_dbhandle** dbcom, int,
                         const char* this_cpu, const char* master_cpu, char* msgbuf) {
  short version = 1;
  if (dbcom != nullptr && *dbcom != nullptr && m_get_db_version(*dbcom, &version) != 0)
    version = 1;
  bool superuser =
      opts != nullptr && (opts->flags & BANNER_SUPERUSER_TEST) != 0 && superuser_test_enabled();
  sec_context* ctx = security_init(25, superuser ? 1 : 0, msgbuf);
  if (ctx == nullptr) return nullptr;
  ctx->network_type = plan != nullptr ? plan->network_type : 0;
  for (int v : {SEC_VAR_THISCPU, SEC_VAR_MASTER, SEC_VAR_OWNER, SEC_VAR_JCLOWNER,
                SEC_VAR_JCLLOGON, SEC_VAR_JCLGROUP})
    sec_set_variable(ctx, v, nullptr, nullptr, "");
  for (int obj : {SEC_OBJ_JOB, SEC_OBJ_SCHEDULE, SEC_OBJ_PROMPT, SEC_OBJ_RESOURCE, SEC_OBJ_CPU,
                  SEC_OBJ_CALENDAR, SEC_OBJ_PARAMETER, SEC_OBJ_USEROBJ, SEC_OBJ_SYM_JOB,
                  SEC_OBJ_SYM_SCHED, SEC_OBJ_SYM_MSG, SEC_OBJ_SYM_RSRC, SEC_OBJ_SYM_CPU,
                  SEC_OBJ_SYM_CAL, SEC_OBJ_SYM_USEROBJ, SEC_OBJ_SYM_MJOB})
    sec_set_object(ctx, obj, object_name_formatter, database_object_ok, 0, nullptr);
  if (!blank(this_cpu) && !blank(master_cpu)) {
    std::size_t width = version == 0 ? 8 : kCpuNameMax;
    char buf[kCpuNameMax + 1];
    cut_name(buf, sizeof buf, this_cpu, width);
    sec_set_variable(ctx, SEC_VAR_THISCPU, nullptr, nullptr, buf);
    cut_name(buf, sizeof buf, master_cpu, width);
    sec_set_variable(ctx, SEC_VAR_MASTER, nullptr, nullptr, buf);
  }
  clear_error(ctx);
  return ctx;
}

void security_close(sec_context* ctx) {
  if (!valid(ctx)) return;
  if (ctx->fp != nullptr) std::fclose(ctx->fp);
  ctx->fp = nullptr;
  ctx->magic = 0;
  delete ctx;
}

int sec_set_object(sec_context* ctx, int object, sec_name_formatter formatter, sec_checker checker,
                   long extra, void* cb_ctx) {
  if (!valid(ctx)) return -1;
  clear_error(ctx);
  ObjectSlot* s = find_slot(ctx, object);
  if (s == nullptr) {
    if (ctx->objects.size() >= ctx->object_slots) return -1;
    ctx->objects.emplace_back();
    s = &ctx->objects.back();
  }
  *s = ObjectSlot{object, formatter, checker, extra, cb_ctx};
  return 0;
}

int sec_set_variable(sec_context* ctx, int code, sec_var_provider provider, void* arg,
                     const char* value) {
  if (!valid(ctx)) return -1;
  clear_error(ctx);
  if (code < 0 || code >= kSecVarCount) return -1;
  VarSlot& v = ctx->vars[code];
  v.set = true;
  v.provider = provider;
  v.arg = arg;
  if (provider == nullptr && value != nullptr) {
    std::string_view s(value);
    v.value.assign(s.substr(0, std::min(s.size(), var_capacity(code))));
  }
  return 0;
}

const char* sec_get_variable(const sec_context* ctx, int* cursor, int code) {
  if (!valid(ctx) || cursor == nullptr || code < 0 || code >= kSecVarCount) return nullptr;
  const VarSlot& v = ctx->vars[code];
  if (!v.set || *cursor < 0) return nullptr;
  if (v.provider != nullptr) {
    const char* s = v.provider(ctx, *cursor, v.arg);
    if (s != nullptr) ++*cursor;
    return s;
  }
  if (*cursor > 0) return nullptr;
  ++*cursor;
  return v.value.c_str();
}

int sec_last_error(const sec_context* ctx, int* sys_errno) {
  if (sys_errno != nullptr) *sys_errno = valid(ctx) ? ctx->sys_errno : 0;
  if (ctx == nullptr) return SEC_E_NOCONTEXT;
  if (!valid(ctx)) return SEC_E_INVALID;
  return ctx->code;
}

const char* sec_denied_name(const sec_context* ctx) { return valid(ctx) ? ctx->name : ""; }
int sec_user_flags(const sec_context* ctx) { return valid(ctx) ? ctx->user_flags : 0; }
const char* sec_user_logon(const sec_context* ctx) { return valid(ctx) ? ctx->logon.c_str() : ""; }

void msg_secerr(const sec_context* ctx, char* msgbuf) {
  if (msgbuf == nullptr) return;
  unsigned short len = kSecMsgSize;
  if (ctx == nullptr) {
    issuemsgtobuf(msgbuf, &len, kSecMsgSet, SEC_E_NOCONTEXT, MSG_END);
    return;
  }
  if (!valid(ctx)) {
    issuemsgtobuf(msgbuf, &len, kSecMsgSet, SEC_E_INVALID, MSG_END);
    return;
  }
  msgbuf[0] = '\0';
  if (ctx->code == 0) return;
  const char* obj = sec_keyword_name(SEC_CLASS_OBJECTS, ctx->object);
  const char* act = sec_keyword_name(SEC_CLASS_ACTIONS, ctx->action);
  if (ctx->sys_errno != 0)
    issuemsgtobuf(msgbuf, &len, kSecMsgSet, ctx->code, MSG_STR, obj, MSG_STR, act, MSG_ERRNO,
                  ctx->sys_errno, MSG_END);
  else
    issuemsgtobuf(msgbuf, &len, kSecMsgSet, ctx->code, MSG_STR, obj, MSG_STR, act, MSG_END);
}

// ---- The user ----

int get_user(sec_context* ctx) {
  if (!valid(ctx)) return SEC_E_INVALID;
  clear_error(ctx);
  uid_t uid = ::getuid();
  long bufsize = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(static_cast<std::size_t>(bufsize > 0 ? bufsize : 16384));
  struct passwd pw, *pwp = nullptr;
  while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &pwp) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (pwp != nullptr) {
    ctx->logon = pwp->pw_name;
  } else {
    ctx->logon.clear();
    issuemsg(MSG_STDERR, kSecMsgSet, kSecMsgNoUser, MSG_INT, static_cast<int>(uid), MSG_END);
  }
  ctx->logon_copy = ctx->logon;
  ctx->user_flags = 0;
  if (uid == 0 || ctx->superuser_asked) ctx->user_flags |= SEC_USER_SUPER;
  if (::geteuid() == uid) ctx->user_flags |= SEC_USER_EUID_RUID;

  ctx->groups.clear();
  auto group_name = [&](gid_t gid) {
    long gsize = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> gbuf(static_cast<std::size_t>(gsize > 0 ? gsize : 16384));
    struct group gr, *grp = nullptr;
    while (::getgrgid_r(gid, &gr, gbuf.data(), gbuf.size(), &grp) == ERANGE &&
           gbuf.size() < (1u << 22))
      gbuf.resize(gbuf.size() * 2);
    // A group without a name is left out: its number is no name to match.
    if (grp != nullptr) ctx->groups.emplace_back(grp->gr_name);
  };
  group_name(::getgid());
  long max = ::sysconf(_SC_NGROUPS_MAX);
  if (max <= 0) max = kDefaultGroupMax;
  std::vector<gid_t> gids(static_cast<std::size_t>(max));
  int n = ::getgroups(static_cast<int>(gids.size()), gids.data());
  for (int i = 0; i < n; ++i) group_name(gids[i]);

  sec_set_variable(ctx, SEC_VAR_USER, nullptr, nullptr, ctx->logon.c_str());
  sec_set_variable(ctx, SEC_VAR_USERGROUPS, usergroups_provider, nullptr, nullptr);
  for (int v : {SEC_VAR_THISCPU, SEC_VAR_MASTER, SEC_VAR_REMOTES, SEC_VAR_SLAVES})
    sec_set_variable(ctx, v, nullptr, nullptr, ctx->this_cpu);
  sec_set_variable(ctx, SEC_VAR_FRAMEWORK, nullptr, nullptr, "$FRAMEWORK");
  return 0;
}

// ---- Reading the file ----

int sec_read_header(sec_context* ctx, long* first_section) {
  if (!valid(ctx)) return SEC_E_INVALID;
  if (ctx->fp == nullptr) return fail(ctx, SEC_E_NOFILE, ENOENT);
  std::FILE* fp = ctx->fp;
  std::clearerr(fp);
  if (std::fseek(fp, 0, SEEK_SET) != 0) return fail(ctx, SEC_E_SEEKHEADER, errno);
  char line[kHeaderLineLen + 1] = {};
  int n = 0;
  while (n < kHeaderLineLen) {
    int c = std::fgetc(fp);
    if (c == EOF) break;
    line[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  if (n == 0) return fail(ctx, SEC_E_HEADERREAD, std::ferror(fp) ? errno : 0);
  if (n != kHeaderLineLen || line[n - 1] != '\n') return fail(ctx, SEC_E_HEADERLEN);
  if (line[0] != 'S' || line[1] != 'F') return fail(ctx, SEC_E_NOTSF);
  if (std::memcmp(line + 4, "0001", 4) != 0) return fail(ctx, SEC_E_VERSION);
  long pos = std::ftell(fp);
  if (pos < 0) return fail(ctx, SEC_E_TELL, errno);
  if (first_section != nullptr) *first_section = pos;
  return 0;
}

int sec_read_block(sec_context* ctx, long offset, sec_block* b) {
  if (!valid(ctx)) return SEC_E_INVALID;
  if (ctx->fp == nullptr) return fail(ctx, SEC_E_NOFILE, ENOENT);
  std::FILE* fp = ctx->fp;
  std::clearerr(fp);
  unsigned char hdr[kBlockHeaderLen];
  std::size_t got = 0;
  if (!read_at(fp, offset, hdr, sizeof hdr, &got)) return fail(ctx, SEC_E_BLOCKSEEK, errno);
  if (got != sizeof hdr) return fail(ctx, SEC_E_BLOCKSEEK, std::ferror(fp) ? errno : 0);
  int length = hex4(hdr);
  if (length < 0) return fail(ctx, SEC_E_HEXLEN);
  int sum = hex4(hdr + 4);
  if (sum < 0) return fail(ctx, SEC_E_HEXSUM);
  int data_len = length - kBlockHeaderLen;
  if (data_len < 0) return fail(ctx, SEC_E_HEXLEN);
  if (data_len > kSecBlockMax) return fail(ctx, SEC_E_BLOCKLEN);
  b->offset = offset;
  b->length = length;
  b->type = hdr[8];
  b->data_len = data_len;
  got = std::fread(b->data, 1, static_cast<std::size_t>(data_len), fp);
  if (got != static_cast<std::size_t>(data_len))
    return fail(ctx, SEC_E_BLOCKREAD, std::ferror(fp) ? errno : 0);
  sec_decipher(ctx->section, ctx->default_key, b->data, data_len);
  unsigned int total = 0;
  for (int i = 0; i < data_len; ++i) total += b->data[i];
  if ((total & 0xFFFF) != static_cast<unsigned int>(sum)) return fail(ctx, SEC_E_CHECKSUM);
  b->data[data_len] = 0;
  return 0;
}

int sec_find_user(sec_context* ctx, long* statements) {
  if (!valid(ctx)) return SEC_E_INVALID;
  long offset = 0;
  int rc = sec_read_header(ctx, &offset);
  if (rc != 0) return rc;
  std::FILE* fp = ctx->fp;
  auto block = std::make_unique<sec_block>();
  // Each pass moves at least one section header forward, so the walk ends
  // within file-size / 45 passes.
  for (;;) {
    unsigned char head[kSectionHeadLen];
    std::size_t got = 0;
    std::clearerr(fp);
    if (!read_at(fp, offset, head, sizeof head, &got)) return fail(ctx, SEC_E_USERREAD, errno);
    if (got == 0 && std::feof(fp)) {
      ctx->section.clear();
      return fail(ctx, SEC_E_NOSECTION);
    }
    if (got != sizeof head) {
      if (std::ferror(fp)) return fail(ctx, SEC_E_USERREAD, errno);
      return fail(ctx, SEC_E_USEREOF);
    }
    int length = hex4(head);
    if (length < 0 || hex4(head + 4) < 0) return fail(ctx, SEC_E_HEXLEN);
    if (length < kSectionHeadLen) return fail(ctx, SEC_E_STRUCTURE);
    long end = offset + length;
    if (ctx->file_size > 0 && end > ctx->file_size) return fail(ctx, SEC_E_USEREOF);
    ctx->section = trim_right(std::string_view(reinterpret_cast<char*>(head + kRecordHeaderLen),
                                               kSecSectionNameWidth));
    bool matched = false, any_selection = false, begun = false;
    long at = offset + kSectionHeadLen;
    while (at < end) {
      rc = sec_read_block(ctx, at, block.get());
      if (rc != 0) return rc;
      if (at + block->length > end) return fail(ctx, SEC_E_STRUCTURE);
      at += block->length;
      if (block->type == SEC_OBJ_USER) {
        any_selection = true;
        if (!matched) {
          int m = user_selection_matches(ctx, *block);
          if (m < 0) return fail(ctx, SEC_E_STRUCTURE);
          matched = m == 1;
        }
      } else if (block->type == SEC_OBJ_BEGIN) {
        if (!any_selection) return fail(ctx, SEC_E_STRUCTURE);
        begun = true;
        break;
      } else {
        return fail(ctx, SEC_E_STRUCTURE);
      }
    }
    if (!begun) return fail(ctx, SEC_E_STRUCTURE);
    if (matched) {
      ctx->section_end = end;
      if (statements != nullptr) *statements = at;
      return 0;
    }
    offset = end;
  }
}

int set_user_credential(sec_context* ctx, const char* logon, const char* cpu) {
  if (!valid(ctx)) return SEC_E_INVALID;
  clear_error(ctx);
  try {
    ctx->cred_logon = logon != nullptr ? logon : "";
    ctx->cred_cpu = cpu != nullptr ? cpu : "";
    ctx->profile.clear();
    ctx->flags |= kFlagReload;
    if (ctx->fp == nullptr) return fail(ctx, SEC_E_NOFILE, ENOENT);
    FileId id;
    if (!file_id(ctx->fp, &id)) return fail(ctx, SEC_E_USERREAD, errno);
    ctx->file_size = static_cast<long>(id.size);
    if (cache_fetch(ctx, id)) {
      ctx->flags &= ~kFlagReload;
      return 0;
    }
    long at = 0;
    int rc = sec_find_user(ctx, &at);
    if (rc != 0) return rc;
    auto block = std::make_unique<sec_block>();
    bool ended = false;
    while (at < ctx->section_end) {
      rc = sec_read_block(ctx, at, block.get());
      if (rc != 0) {
        ctx->profile.clear();
        return rc;
      }
      if (at + block->length > ctx->section_end) break;
      at += block->length;
      int t = block->type;
      if (t == SEC_OBJ_END) {
        ended = true;
        break;
      }
      if (t == SEC_OBJ_USER || t == SEC_OBJ_BEGIN || t == SEC_OBJ_IS || t == SEC_OBJ_ACCESS) break;
      ProfileNode node;
      node.object = t;
      node.clause.assign(block->data, block->data + block->data_len);
      ctx->profile.push_back(std::move(node));
    }
    if (!ended) {
      ctx->profile.clear();
      return fail(ctx, SEC_E_STRUCTURE);
    }
    cache_store(ctx, id);
    ctx->flags &= ~kFlagReload;
    return 0;
  } catch (const std::bad_alloc&) {
    ctx->profile.clear();
    return fail(ctx, SEC_E_NOMEM, ENOMEM);
  }
}

// ---- The check ----

int security_okay(sec_context* ctx, int action, int object, const char* name) {
  if (!valid(ctx)) return 0;
  clear_error(ctx);
  ctx->action = static_cast<short>(action);
  ctx->object = static_cast<short>(object);
  ctx->name[0] = '\0';

  if (ctx->network_type == 1) {
    switch (action) {
      case SEC_ACT_ADDDEP: case SEC_ACT_ALTPRI: case SEC_ACT_CANCEL: case SEC_ACT_CONFIRM:
      case SEC_ACT_DELDEP: case SEC_ACT_RELEASE: case SEC_ACT_RERUN: case SEC_ACT_SUBMIT:
        fail(ctx, SEC_E_NETWORK);
        return 0;
      default: break;
    }
  }
  ObjectSlot* slot = find_slot(ctx, object);
  if (slot == nullptr || slot->checker == nullptr) {
    fail(ctx, SEC_E_NOOBJECT);
    return 0;
  }
  if (ctx->fp == nullptr) {
    if (ctx->user_flags & SEC_USER_SUPER) return 1;
    fail(ctx, SEC_E_NOFILE, ENOENT);
    return 0;
  }
  if (ctx->flags & kFlagReload) {
    if (set_user_credential(ctx, ctx->logon.c_str(), ctx->this_cpu) != 0) return 0;
  }
  if (name == nullptr) {
    fail(ctx, SEC_E_NOOBJECT);
    return 0;
  }
  // An action code outside the table is no request this layer can judge.
  if (action < SEC_ACT_ADD || action > SEC_ACT_LIST) {
    fail(ctx, SEC_E_DENIED);
    return 0;
  }
  if (!sec_action_applies(action, object) && !sec_action_applies(action, object - 64) &&
      !sec_action_applies(action, object - 128))
    return 1;

  auto deny_with_name = [&](int code) {
    if (slot->formatter != nullptr) slot->formatter(ctx, slot->cb_ctx, name, ctx->name, kSecNameSize);
    else bounded_copy(ctx->name, kSecNameSize, name);
    fail(ctx, code);
    return 0;
  };
  if (ctx->profile.empty()) {
    fail(ctx, SEC_E_NOSECTION);
    return 0;
  }
  for (const ProfileNode& node : ctx->profile) {
    if (node.object != object && node.object != object - 64 && node.object != object - 128)
      continue;
    int r = slot->checker(ctx, slot->cb_ctx, action, object, name, node.clause.data(),
                          static_cast<int>(node.clause.size()));
    if (r == 1) return 1;
    if (r == -1) return deny_with_name(SEC_E_DENIED);
    if (r != 0) {
      fail(ctx, SEC_E_CHECKER);
      return 0;
    }
  }
  return deny_with_name(SEC_E_DENIED);
}
