// The security context and the access check: creating the context and its
// objects and variables, finding the running user and the groups, and
// security_okay, which walks the user's profile (read by security_file.cpp)
// and asks each object's checker (security_match.cpp for the standard ones).
#include "src/libs/security/security.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "src/libs/db/db.h"
#include "src/libs/opts/opts.h"
#include "src/libs/security/security_int.h"
#include "msgnames/tarvel.h"
#include "utils/src/libs/msg/msg.h"
#include "utils/src/libs/text/text.h"

using namespace security_detail;

namespace {

constexpr int kDefaultGroupMax = 20;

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

ObjectSlot* find_slot(sec_context* ctx, int object) {
  for (ObjectSlot& s : ctx->objects)
    if (s.code == object) return &s;
  return nullptr;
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

// The context stays owned by the unique_ptr until every step has run, so a bad_alloc at any point
// frees it; only the open security file has to be closed by hand in the handler.
sec_context* security_init(int object_count, int superuser, char* msgbuf) {
  std::unique_ptr<sec_context> ctx;
  try {
    ctx = std::make_unique<sec_context>();
    // One slot more than asked for, because the FILE object is registered just below; for example,
    // ms_sec_init's 25 gives 26 slots, and 16 of them are filled there.
    ctx->object_slots = static_cast<std::size_t>(std::max(object_count, 0)) + 1;
    ctx->objects.reserve(ctx->object_slots);
    ctx->superuser_asked = superuser != 0;
    u_get_this_cpu(ctx->this_cpu);
    ctx->default_key = sec_default_key();
    // A missing file leaves fp null but still yields a context; security_okay then allows only a
    // superuser.
    open_security_file(ctx.get());
    if (ctx->fp != nullptr) {
      struct stat st;
      if (::fstat(::fileno(ctx->fp), &st) == 0) ctx->file_size = static_cast<long>(st.st_size);
    }
    // Must come after this_cpu is read, because get_user copies it into THISCPU, MASTER, REMOTES
    // and SLAVES.
    get_user(ctx.get());
    sec_set_variable(ctx.get(), SEC_VAR_SEC_FNAME, nullptr, nullptr, ctx->file_name.c_str());
    sec_set_object(ctx.get(), SEC_OBJ_FILE, file_name_formatter, sec_databaseobj_ok, 0, nullptr);
    clear_error(ctx.get());
  } catch (const std::bad_alloc&) {
    // ctx is null here when make_unique itself failed; otherwise the file may already be open.
    if (ctx && ctx->fp != nullptr) std::fclose(ctx->fp);
    if (msgbuf != nullptr) {
      unsigned short len = kSecMsgSize;
      msg::to_buffer(std::span<char>(msgbuf, kSecMsgSize), &len, msg::tarvel::kSecurityNoMemory);
    }
    return nullptr;
  }
  return ctx.release();
}

sec_context* ms_sec_init(const banner_rec* opts, const sec_plan* plan, m_dbhandle** dbcom, int,
                         const char* this_cpu, const char* master_cpu, char* msgbuf) {
  // Version 1 is used without a database handle or when the query fails; it only chooses the name
  // width below.
  short version = 1;
  if (dbcom != nullptr && *dbcom != nullptr && m_get_db_version(*dbcom, &version) != 0)
    version = 1;
  // Superuser treatment needs both the banner flag and the localopts switch; either alone leaves
  // it off.
  bool superuser =
      opts != nullptr && (opts->flags & BANNER_SUPERUSER_TEST) != 0 && superuser_test_enabled();
  sec_context* ctx = security_init(25, superuser ? 1 : 0, msgbuf);
  if (ctx == nullptr) return nullptr;
  // Type 1 makes security_okay refuse eight plan actions before it looks at any profile.
  ctx->network_type = plan != nullptr ? plan->network_type : 0;
  // Emptying THISCPU and MASTER overrides the this_cpu that get_user stored. They get names again
  // only when both names below are non-blank, so giving just one leaves both empty.
  for (int v : {SEC_VAR_THISCPU, SEC_VAR_MASTER, SEC_VAR_OWNER, SEC_VAR_JCLOWNER,
                SEC_VAR_JCLLOGON, SEC_VAR_JCLGROUP})
    sec_set_variable(ctx, v, nullptr, nullptr, "");
  for (int obj : {SEC_OBJ_JOB, SEC_OBJ_SCHEDULE, SEC_OBJ_PROMPT, SEC_OBJ_RESOURCE, SEC_OBJ_CPU,
                  SEC_OBJ_CALENDAR, SEC_OBJ_PARAMETER, SEC_OBJ_USEROBJ, SEC_OBJ_SYM_JOB,
                  SEC_OBJ_SYM_SCHED, SEC_OBJ_SYM_MSG, SEC_OBJ_SYM_RSRC, SEC_OBJ_SYM_CPU,
                  SEC_OBJ_SYM_CAL, SEC_OBJ_SYM_USEROBJ, SEC_OBJ_SYM_MJOB})
    sec_set_object(ctx, obj, object_name_formatter, database_object_ok, 0, nullptr);
  if (!blank(this_cpu) && !blank(master_cpu)) {
    // The width comes from the database version. sec_set_variable cuts the value again to
    // kCpuNameMax, the size of buf less its NUL.
    std::size_t width = static_cast<std::size_t>(m_name_width(version));
    char buf[kCpuNameMax + 1];
    cut_name(buf, sizeof buf, this_cpu, width);
    sec_set_variable(ctx, SEC_VAR_THISCPU, nullptr, nullptr, buf);
    cut_name(buf, sizeof buf, master_cpu, width);
    sec_set_variable(ctx, SEC_VAR_MASTER, nullptr, nullptr, buf);
  }
  clear_error(ctx);
  return ctx;
}

// Null or invalid contexts are ignored. The file is closed here and the magic is zeroed before the
// delete.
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
    // A new code is refused once all object_slots are used, while replacing a registered code
    // always succeeds. Because security_init reserved object_slots entries, this emplace_back
    // never reallocates, so slot pointers stay valid.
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
  // With a provider, or with a null value, the stored string is left as it was. A plain value is
  // cut to the buffer size: for example, "operators" for JCLGROUP (7) keeps "operato".
  if (provider == nullptr && value != nullptr) {
    std::string_view s(value);
    v.value.assign(s.substr(0, std::min(s.size(), var_capacity(code))));
  }
  return 0;
}

// Iterate by calling with *cursor at 0 until null comes back. A plain value gives one result; a
// provider gives as many as it yields.
const char* sec_get_variable(const sec_context* ctx, int* cursor, int code) {
  if (!valid(ctx) || cursor == nullptr || code < 0 || code >= kSecVarCount) return nullptr;
  const VarSlot& v = ctx->vars[code];
  if (!v.set || *cursor < 0) return nullptr;
  if (v.provider != nullptr) {
    const char* s = v.provider(ctx, *cursor, v.arg);
    // The cursor advances only on a value, so calling again past the end keeps returning null.
    if (s != nullptr) ++*cursor;
    return s;
  }
  // A plain value is yielded once: cursor 0 returns it and moves to 1, and cursor 1 gives null.
  if (*cursor > 0) return nullptr;
  ++*cursor;
  return v.value.c_str();
}

int sec_last_error(const sec_context* ctx, int* sys_errno) {
  // *sys_errno is written before the early returns, so the caller always gets a defined number.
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
  const std::span<char> buffer(msgbuf, kSecMsgSize);
  if (ctx == nullptr) {
    msg::to_buffer(buffer, &len, msg::tarvel::kSecurityNoMemory);
    return;
  }
  if (!valid(ctx)) {
    msg::to_buffer(buffer, &len, msg::tarvel::kSecurityContextInvalid);
    return;
  }
  // With no error recorded, the buffer is left as an empty string.
  msgbuf[0] = '\0';
  if (ctx->code == 0) return;
  const char* obj = sec_keyword_name(SEC_CLASS_OBJECTS, ctx->object);
  const char* act = sec_keyword_name(SEC_CLASS_ACTIONS, ctx->action);
  // The code is the message number; texts that report a system error take
  // its description as the third argument.
  const msg::Id id{kSecMsgSet, ctx->code};
  if (ctx->sys_errno != 0)
    msg::to_buffer(buffer, &len, id, obj, act, msg::Errno{ctx->sys_errno});
  else
    msg::to_buffer(buffer, &len, id, obj, act);
}

int get_user(sec_context* ctx) {
  if (!valid(ctx)) return SEC_E_INVALID;
  clear_error(ctx);
  uid_t uid = ::getuid();
  // sysconf may report no limit (-1), hence the 16384 fallback. The loop doubles the buffer only
  // while the lookup reports ERANGE, up to 1 MiB; any other failure leaves pwp null.
  long bufsize = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(static_cast<std::size_t>(bufsize > 0 ? bufsize : 16384));
  struct passwd pw, *pwp = nullptr;
  while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &pwp) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (pwp != nullptr) {
    ctx->logon = pwp->pw_name;
  } else {
    ctx->logon.clear();
    msg::issue(MSG_STDERR, msg::tarvel::kUserNotInPasswordDatabase, static_cast<int>(uid));
  }
  ctx->logon_copy = ctx->logon;
  ctx->user_flags = 0;
  // Real uid 0, or the superuser request given to security_init, sets the superuser flag.
  if (uid == 0 || ctx->superuser_asked) ctx->user_flags |= SEC_USER_SUPER;
  if (::geteuid() == uid) ctx->user_flags |= SEC_USER_EUID_RUID;

  // The group list is rebuilt on each call, with the primary group first.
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
  // A gid that getgroups also reports is looked up again, so its name can appear twice in the
  // list.
  group_name(::getgid());
  long max = ::sysconf(_SC_NGROUPS_MAX);
  if (max <= 0) max = kDefaultGroupMax;
  std::vector<gid_t> gids(static_cast<std::size_t>(max));
  // On failure getgroups returns -1, and then no supplementary groups are added.
  int n = ::getgroups(static_cast<int>(gids.size()), gids.data());
  for (int i = 0; i < n; ++i) group_name(gids[i]);

  sec_set_variable(ctx, SEC_VAR_USER, nullptr, nullptr, ctx->logon.c_str());
  // The provider reads ctx->groups at each call, so a later get_user is seen without registering
  // again.
  sec_set_variable(ctx, SEC_VAR_USERGROUPS, usergroups_provider, nullptr, nullptr);
  for (int v : {SEC_VAR_THISCPU, SEC_VAR_MASTER, SEC_VAR_REMOTES, SEC_VAR_SLAVES})
    sec_set_variable(ctx, v, nullptr, nullptr, ctx->this_cpu);
  sec_set_variable(ctx, SEC_VAR_FRAMEWORK, nullptr, nullptr, "$FRAMEWORK");
  return 0;
}

// The checks run in a fixed order: network refusal, registered object, presence of the file,
// profile reload, name, action range, whether the action concerns the object, and then the profile
// statements.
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
    // Without a file, a superuser is allowed for any registered object, even before the name is
    // checked.
    if (ctx->user_flags & SEC_USER_SUPER) return 1;
    fail(ctx, SEC_E_NOFILE, ENOENT);
    return 0;
  }
  if (ctx->flags & kFlagReload) {
    // On failure, 0 is returned with whatever error set_user_credential left in the context.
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
  // The action is tested against the object and its database codes. For example, SYM_JOB (65)
  // tests 65, 1 and -63. An action whose object list names none of them is allowed without
  // consulting the profile.
  if (!sec_action_applies(action, object) && !sec_action_applies(action, object - 64) &&
      !sec_action_applies(action, object - 128))
    return 1;

  // A denial records the object's display name, formatted by the slot's formatter when one is set,
  // and cut to kSecNameSize with its NUL.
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
  // Statements are tried in profile order, and the first to return nonzero decides. A statement
  // written for the database code, such as JOB (1), also governs the plan object (65).
  for (const ProfileNode& node : ctx->profile) {
    if (node.object != object && node.object != object - 64 && node.object != object - 128)
      continue;
    int r = slot->checker(ctx, slot->cb_ctx, action, object, name, node.clause.data(),
                          static_cast<int>(node.clause.size()));
    if (r == 1) return 1;
    if (r == -1) return deny_with_name(SEC_E_DENIED);
    // Any result other than 1, -1 or 0 is a checker error and denies.
    if (r != 0) {
      fail(ctx, SEC_E_CHECKER);
      return 0;
    }
  }
  // When no statement decides, access is denied by default.
  return deny_with_name(SEC_E_DENIED);
}
