// Keyword tables of the security layer: objects, actions, attributes and
// variables, looked up by code or by keyword.
#include "src/libs/security/security.h"

#include <cstring>
#include <span>

namespace {

// Each entry ties a keyword to its code. For actions and attributes, list holds the object codes
// the entry may be used with. Objects and variables carry an empty list, and so do JCLGROUP and
// PASSWORD, so sec_attribute_allowed answers 0 for those two with every object.
struct Keyword {
  const char* name;
  int code;
  std::span<const int> list;   // objects of an action, objects of an attribute
};

// Object codes that each action applies to, shared between actions with the same reach. For
// example, ADD reaches codes 1 to 8 and 15, while CLEAN and BUILD reach only 9.
constexpr int kAddObjs[] = {1, 2, 3, 4, 5, 6, 7, 8, 15};
constexpr int kJobSched[] = {1, 2};
constexpr int kFileOnly[] = {9};
constexpr int kJobOnly[] = {1};
constexpr int kCpuOnly[] = {5};
constexpr int kAllDb[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 15};
constexpr int kLimitObjs[] = {2, 5};
constexpr int kReplyObjs[] = {1, 2, 3};
constexpr int kResourceOnly[] = {4};
constexpr int kUseObjs[] = {1, 3, 4, 6};
constexpr int kUserObjOnly[] = {15};
constexpr int kListObjs[] = {1, 2, 3, 4, 5};

// FILE and DATABASE share code 9. USER, BEGIN and END carry 10, 11 and 12, the same values as the
// block types of the compiled file. The _SYM_ entries sit at 65 and above, apart from the database
// objects.
const Keyword kObjects[] = {
    {"JOB", 1, {}},        {"SCHEDULE", 2, {}},      {"PROMPT", 3, {}},
    {"RESOURCE", 4, {}},   {"CPU", 5, {}},           {"CALENDAR", 6, {}},
    {"SECURITY", 7, {}},   {"PARAMETER", 8, {}},     {"FILE", 9, {}},
    {"DATABASE", 9, {}},   {"USEROBJ", 15, {}},      {"USER", 10, {}},
    {"BEGIN", 11, {}},     {"END", 12, {}},          {"IS", 13, {}},
    {"ACCESS", 14, {}},    {"_SYM_JOB", 65, {}},     {"_SYM_SCHED", 66, {}},
    {"_SYM_MSG", 67, {}},  {"_SYM_RSRC", 68, {}},    {"_SYM_CPU", 69, {}},
    {"_SYM_CAL", 70, {}},  {"_SYM_USEROBJ", 79, {}}, {"_SYM_MJOB", 129, {}},
};

// CLEAN and BUILD share code 4. A name lookup of either gives 4, and a code lookup of 4 stops at
// CLEAN because it comes first.
const Keyword kActions[] = {
    {"ADD", 1, kAddObjs},        {"ADDDEP", 2, kJobSched},   {"ALTPRI", 3, kJobSched},
    {"CLEAN", 4, kFileOnly},     {"BUILD", 4, kFileOnly},    {"CANCEL", 5, kJobSched},
    {"CONFIRM", 6, kJobOnly},    {"CONSOLE", 7, kCpuOnly},   {"DELDEP", 8, kJobSched},
    {"DELETE", 9, kAllDb},       {"DISPLAY", 10, kAllDb},    {"FENCE", 11, kCpuOnly},
    {"KILL", 12, kJobOnly},      {"LIMIT", 13, kLimitObjs},  {"LINK", 14, kCpuOnly},
    {"MODIFY", 15, kAllDb},      {"RELEASE", 16, kJobSched}, {"REPLY", 17, kReplyObjs},
    {"RERUN", 18, kJobOnly},     {"RESOURCE", 19, kResourceOnly},
    {"SHUTDOWN", 20, kCpuOnly},  {"START", 21, kCpuOnly},    {"STOP", 22, kCpuOnly},
    {"SUBMIT", 23, kJobSched},   {"UNLINK", 24, kCpuOnly},   {"USE", 25, kUseObjs},
    {"ALTPASS", 26, kUserObjOnly}, {"LIST", 27, kListObjs},
};

// Object codes that each attribute may appear with. GROUP is allowed only with 10, the user
// selection, and LOGON with 1, 10 and 15.
constexpr int kJclObjs[] = {1};
constexpr int kLogonObjs[] = {1, 10, 15};
constexpr int kNameObjs[] = {1, 2, 3, 4, 6, 7, 8, 9};
constexpr int kOwnerObjs[] = {1, 2, 8};
constexpr int kGroupObjs[] = {10};
constexpr int kCpuObjs[] = {1, 2, 4, 5, 8, 10, 15};

const Keyword kAttributes[] = {
    {"JCL", 1, kJclObjs},      {"JCLLOGON", 2, kJclObjs},  {"JCLOWNER", 3, kJclObjs},
    {"JCLGROUP", 4, {}},       {"LOGON", 5, kLogonObjs},   {"NAME", 6, kNameObjs},
    {"OWNER", 7, kOwnerObjs},  {"GROUP", 8, kGroupObjs},   {"JCLACCESS", 9, kJclObjs},
    {"PASSWORD", 10, {}},      {"CPU", 11, kCpuObjs},
};

// Variable codes run from 0 to 11, so code 12 or above reads "<UNKNOWN>".
const Keyword kVariables[] = {
    {"THISCPU", 0, {}},   {"MASTER", 1, {}},     {"REMOTES", 2, {}},    {"SLAVES", 3, {}},
    {"USER", 4, {}},      {"OWNER", 5, {}},      {"JCLOWNER", 6, {}},   {"JCLLOGON", 7, {}},
    {"USERGROUPS", 8, {}}, {"JCLGROUP", 9, {}},  {"SEC_FNAME", 10, {}}, {"FRAMEWORK", 11, {}},
};

// An unknown class gives an empty span, so every lookup in it misses: names read "<UNKNOWN>" and
// codes -1.
std::span<const Keyword> keyword_class(int cls) {
  switch (cls) {
    case SEC_CLASS_OBJECTS: return kObjects;
    case SEC_CLASS_ACTIONS: return kActions;
    case SEC_CLASS_ATTRIBUTES: return kAttributes;
    case SEC_CLASS_VARIABLES: return kVariables;
    default: return {};
  }
}

// Linear scan that returns the first entry with the code, which is what makes shared codes resolve
// to the earlier keyword.
const Keyword* find_by_code(int cls, int code) {
  for (const Keyword& k : keyword_class(cls))
    if (k.code == code) return &k;
  return nullptr;
}

bool list_has(std::span<const int> list, int code) {
  for (int c : list)
    if (c == code) return true;
  return false;
}

}  // namespace

// Lookup by code finds the first keyword of a code, so code 4 of the actions
// reads CLEAN and code 9 of the objects FILE.
const char* sec_keyword_name(int keyword_class, int code) {
  const Keyword* k = find_by_code(keyword_class, code);
  return k ? k->name : "<UNKNOWN>";
}

// Exact, case-sensitive comparison within one class. A null name, or a name not in the class,
// gives -1.
int sec_keyword_code(int keyword_class, const char* name) {
  if (name == nullptr) return -1;
  for (const Keyword& k : ::keyword_class(keyword_class))
    if (std::strcmp(k.name, name) == 0) return k.code;
  return -1;
}

// 1 only when the action's code is known and its list names the object. BUILD (4) with FILE (9)
// finds 9 in its list and gives 1; BUILD with JOB (1) gives 0.
int sec_action_applies(int action, int object) {
  const Keyword* k = find_by_code(SEC_CLASS_ACTIONS, action);
  return k && list_has(k->list, object) ? 1 : 0;
}

int sec_attribute_allowed(int attribute, int object) {
  const Keyword* k = find_by_code(SEC_CLASS_ATTRIBUTES, attribute);
  return k && list_has(k->list, object) ? 1 : 0;
}

// A non-null name overrides code. A negative or unknown code gives -1 and sets name_out to
// "<UNKNOWN>". For example, ("JCLACCESS") gives 9 and sets name_out to the table's own string.
int sec_get_keywords(int keyword_class, int code, const char* name, const char** name_out) {
  if (name != nullptr) code = sec_keyword_code(keyword_class, name);
  const Keyword* k = code < 0 ? nullptr : find_by_code(keyword_class, code);
  if (name_out != nullptr) *name_out = k ? k->name : "<UNKNOWN>";
  return k ? code : -1;
}
