// The evaluation of clauses: the groups and granted actions of a stored
// statement, the patterns a value stands for (variables included), the user
// selection of a section, and the standard object checkers (FILE, and the
// database and plan objects named "workstation#name").
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "src/libs/security/security.h"
#include "src/libs/security/security_int.h"
#include "utils/src/libs/text/text.h"

using namespace security_detail;

namespace {

// A variable never yields more values than this (USERGROUPS is the only list).
constexpr int kVarValuesMax = 4096;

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

}  // namespace

int security_detail::user_selection_matches(const sec_context* ctx, const sec_block& b) {
  Clause cl;
  if (!parse_clause(b.data, b.data_len, &cl) || cl.actions != nullptr) return -1;
  return groups_pass(ctx, cl, user_attr, nullptr);
}

namespace {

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

}  // namespace

namespace security_detail {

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

}  // namespace security_detail
