// The security file and the access checks: may the running user perform an
// action on an object of a given name? The installation's compiled security
// file holds one section per group of users; the first section whose user
// selection matches the running user on this workstation is the user's
// profile. Any error while reading or evaluating it denies (fail-closed).
//
// Also here: the compiler that turns the documented text form of a security
// file into the compiled form (security_compile.cpp), and the default text of
// a new installation.
#ifndef VZ_SECURITY_SECURITY_H
#define VZ_SECURITY_SECURITY_H

#include <string>
#include <string_view>

struct banner_rec;   // utils/src/libs/msg/msg.h
struct m_dbhandle;   // src/libs/db/db.h

// The security context; created by security_init or ms_sec_init, released by
// security_close. One per process in practice, but nothing prevents several.
struct sec_context;

// Message buffers handed to the security layer hold at least this many bytes.
constexpr int kSecMsgSize = 256;
// The display name of the object of the last denial: 32 characters and a NUL.
constexpr int kSecNameSize = 33;
// Deciphered data of one block: at most 1024 bytes.
constexpr int kSecBlockMax = 1024;
// Section names: 36 characters, blank-padded in the file.
constexpr int kSecSectionNameWidth = 36;

// Keyword classes of sec_keyword_name / sec_keyword_code.
enum : int {
  SEC_CLASS_OBJECTS = 0,
  SEC_CLASS_ACTIONS = 1,
  SEC_CLASS_ATTRIBUTES = 2,
  SEC_CLASS_VARIABLES = 3,
};

// Object codes. Objects of the day's plan carry the database object's code
// plus 64 (the master-job object plus 128). 10 to 14 double as block types.
enum : int {
  SEC_OBJ_JOB = 1,
  SEC_OBJ_SCHEDULE = 2,
  SEC_OBJ_PROMPT = 3,
  SEC_OBJ_RESOURCE = 4,
  SEC_OBJ_CPU = 5,
  SEC_OBJ_CALENDAR = 6,
  SEC_OBJ_SECURITY = 7,
  SEC_OBJ_PARAMETER = 8,
  SEC_OBJ_FILE = 9,           // also DATABASE
  SEC_OBJ_USER = 10,          // block type: user selection
  SEC_OBJ_BEGIN = 11,         // block type: begin of the object statements
  SEC_OBJ_END = 12,           // block type: end of the section
  SEC_OBJ_IS = 13,
  SEC_OBJ_ACCESS = 14,
  SEC_OBJ_USEROBJ = 15,
  SEC_OBJ_SYM_JOB = 65,
  SEC_OBJ_SYM_SCHED = 66,
  SEC_OBJ_SYM_MSG = 67,
  SEC_OBJ_SYM_RSRC = 68,
  SEC_OBJ_SYM_CPU = 69,
  SEC_OBJ_SYM_CAL = 70,
  SEC_OBJ_SYM_USEROBJ = 79,
  SEC_OBJ_SYM_MJOB = 129,
};

// Action codes.
enum : int {
  SEC_ACT_ADD = 1,
  SEC_ACT_ADDDEP = 2,
  SEC_ACT_ALTPRI = 3,
  SEC_ACT_CLEAN = 4,
  SEC_ACT_BUILD = 4,
  SEC_ACT_CANCEL = 5,
  SEC_ACT_CONFIRM = 6,
  SEC_ACT_CONSOLE = 7,
  SEC_ACT_DELDEP = 8,
  SEC_ACT_DELETE = 9,
  SEC_ACT_DISPLAY = 10,
  SEC_ACT_FENCE = 11,
  SEC_ACT_KILL = 12,
  SEC_ACT_LIMIT = 13,
  SEC_ACT_LINK = 14,
  SEC_ACT_MODIFY = 15,
  SEC_ACT_RELEASE = 16,
  SEC_ACT_REPLY = 17,
  SEC_ACT_RERUN = 18,
  SEC_ACT_RESOURCE = 19,
  SEC_ACT_SHUTDOWN = 20,
  SEC_ACT_START = 21,
  SEC_ACT_STOP = 22,
  SEC_ACT_SUBMIT = 23,
  SEC_ACT_UNLINK = 24,
  SEC_ACT_USE = 25,
  SEC_ACT_ALTPASS = 26,
  SEC_ACT_LIST = 27,
};

// Attribute codes.
enum : int {
  SEC_ATTR_JCL = 1,
  SEC_ATTR_JCLLOGON = 2,
  SEC_ATTR_JCLOWNER = 3,
  SEC_ATTR_JCLGROUP = 4,
  SEC_ATTR_LOGON = 5,
  SEC_ATTR_NAME = 6,
  SEC_ATTR_OWNER = 7,
  SEC_ATTR_GROUP = 8,
  SEC_ATTR_JCLACCESS = 9,
  SEC_ATTR_PASSWORD = 10,
  SEC_ATTR_CPU = 11,
};

// Variable codes (12 slots).
enum : int {
  SEC_VAR_THISCPU = 0,
  SEC_VAR_MASTER = 1,
  SEC_VAR_REMOTES = 2,
  SEC_VAR_SLAVES = 3,
  SEC_VAR_USER = 4,
  SEC_VAR_OWNER = 5,
  SEC_VAR_JCLOWNER = 6,
  SEC_VAR_JCLLOGON = 7,
  SEC_VAR_USERGROUPS = 8,
  SEC_VAR_JCLGROUP = 9,
  SEC_VAR_SEC_FNAME = 10,
  SEC_VAR_FRAMEWORK = 11,
};
constexpr int kSecVarCount = 12;

// Clause encoding bytes.
constexpr unsigned char kSecGroupPlain = '+';
constexpr unsigned char kSecGroupNegated = '~';
constexpr unsigned char kSecValueNext = ',';
constexpr unsigned char kSecActionsFollow = '=';
constexpr unsigned char kSecValueVariable = 255;

// Error codes; each is also the message number in catalog set 1113.
enum : int {
  SEC_OK = 0,
  SEC_E_INVALID = 1,        // context invalid
  SEC_E_NOCONTEXT = 2,      // no context (out of memory at creation)
  SEC_E_NOOBJECT = 4,       // object not registered, or no object name
  SEC_E_DENIED = 5,         // access denied
  SEC_E_HEXLEN = 7,         // bad hexadecimal length in a record or block header
  SEC_E_HEXSUM = 8,         // bad hexadecimal checksum in a block header
  SEC_E_BLOCKLEN = 9,       // block data longer than 1024 bytes
  SEC_E_BLOCKREAD = 10,     // block data read error
  SEC_E_CHECKSUM = 11,      // block checksum mismatch
  SEC_E_CHECKER = 12,       // statement checker gave an unexpected result
  SEC_E_STRUCTURE = 13,     // section structure error
  SEC_E_USERREAD = 14,      // user record read error
  SEC_E_BLOCKSEEK = 15,     // block header seek or read error
  SEC_E_USEREOF = 18,       // end of file inside a user record
  SEC_E_HEADERREAD = 19,    // header line unreadable
  SEC_E_TELL = 20,          // telling the file position failed
  SEC_E_NOTSF = 21,         // header does not begin with "SF"
  SEC_E_VERSION = 22,       // header version is not "0001"
  SEC_E_HEADERLEN = 23,     // header line has the wrong length
  SEC_E_NOMEM = 24,         // out of memory while loading the profile
  SEC_E_NOFILE = 25,        // no security file, user not superuser
  SEC_E_SEEKHEADER = 26,    // seek to the header failed
  SEC_E_NOSECTION = 27,     // no section applies to the user, or it has no statements
  SEC_E_NETWORK = 29,       // action not allowed in this network type
};
constexpr int kSecMsgSet = 1113;

// User flags.
enum : int {
  SEC_USER_SUPER = 0x01,       // real uid 0, or superuser treatment asked for
  SEC_USER_EUID_RUID = 0x08,   // effective uid equals real uid
};

// Writes the display name of an object into out (out_size bytes, NUL-terminated).
using sec_name_formatter = void (*)(sec_context* ctx, void* cb_ctx, const char* name, char* out,
                                    int out_size);
// Decides one object statement whose object code applies: clause/clause_len are
// its deciphered bytes. Returns 1 allowed, -1 denied, 0 the statement does not
// apply; anything else is an error (the check denies with code 12).
using sec_checker = int (*)(sec_context* ctx, void* cb_ctx, int action, int object,
                            const char* name, const unsigned char* clause, int clause_len);
// Gives the cursor-th value (from 0) of a variable, or null when there are no more.
using sec_var_provider = const char* (*)(const sec_context* ctx, int cursor, void* arg);

// The plan as far as the security layer needs it.
struct sec_plan {
  int network_type;   // 1: a network governed by the QRM scheduling product
};

// One block of the file as sec_read_block returns it.
struct sec_block {
  long offset;          // where its header starts
  int length;           // header and data
  int type;             // 10, 11, 12 or an object code
  int data_len;         // 0..1024
  unsigned char data[kSecBlockMax + 1];   // deciphered, NUL after data_len bytes
};

// Creates a context with object_count + 1 object slots, opens the security file
// ("network/Security", else "Security", under the home directory), determines
// the user and registers the standard variables and the FILE object checker.
// Null when out of memory (message 1113/2 in msgbuf, kSecMsgSize bytes).
sec_context* security_init(int object_count, int superuser, char* msgbuf);

// The start-up entry: security_init for 25 objects, the plan's network type (0
// without a plan), the variables and checkers of the database and plan
// objects, and this workstation's and the master's names in THISCPU and MASTER.
// dbcom is the address of the caller's database handle pointer. The banner's
// superuser test flag counts only when localopts sets "superusertest = yes".
sec_context* ms_sec_init(const banner_rec* opts, const sec_plan* plan, m_dbhandle** dbcom,
                         int reserved, const char* this_cpu, const char* master_cpu, char* msgbuf);

// 1 when the user may perform action on the object named name, else 0 with the
// error code (and system error) kept in the context.
int security_okay(sec_context* ctx, int action, int object, const char* name);

// Registers (or replaces) the checker of an object code. 0, or -1 when the
// context is invalid or every slot is taken.
int sec_set_object(sec_context* ctx, int object, sec_name_formatter formatter, sec_checker checker,
                   long extra, void* cb_ctx);
// Sets a variable: with a provider its values come from it; otherwise value (if
// not null) becomes its one value, cut to the variable's buffer. 0 or -1.
int sec_set_variable(sec_context* ctx, int code, sec_var_provider provider, void* arg,
                     const char* value);
// The value of a variable at *cursor (start with 0), advancing the cursor; null
// when there are no more values or the code is unknown.
const char* sec_get_variable(const sec_context* ctx, int* cursor, int code);

// Formats the context's last error as message <code> of set 1113 into msgbuf
// (kSecMsgSize bytes), with the object and action keywords as arguments.
void msg_secerr(const sec_context* ctx, char* msgbuf);

// The last error code and system error number of the context (1 and 0 for an
// invalid one; 2 and 0 for none).
int sec_last_error(const sec_context* ctx, int* sys_errno);
// The display name of the object of the last denial.
const char* sec_denied_name(const sec_context* ctx);
// The user flags (SEC_USER_*) and logon name the context determined.
int sec_user_flags(const sec_context* ctx);
const char* sec_user_logon(const sec_context* ctx);

void security_close(sec_context* ctx);

// Determines the running user: logon name, flags, groups; sets USER, USERGROUPS,
// THISCPU, MASTER, REMOTES, SLAVES and FRAMEWORK. 0 or an error code.
int get_user(sec_context* ctx);
// Checks the header line; *first_section receives the offset after it.
int sec_read_header(sec_context* ctx, long* first_section);
// Finds the section that applies to the user; *statements receives the offset
// of its first object statement. 0 or an error code (27: none applies).
int sec_find_user(sec_context* ctx, long* statements);
// Reads and deciphers the block at offset with the current section name as key.
int sec_read_block(sec_context* ctx, long offset, sec_block* block);
// Loads the profile of logon on workstation cpu (from the cache when it is
// still current). 0 or an error code.
int set_user_credential(sec_context* ctx, const char* logon, const char* cpu);

// Keyword tables. The name of a code ("<UNKNOWN>" when it has none); the code of
// a keyword (upper case), or -1.
const char* sec_keyword_name(int keyword_class, int code);
int sec_keyword_code(int keyword_class, const char* name);
// Both lookups in one: by name when name is given (returns its code or -1),
// else by code (returns the code, or -1 when it has no keyword). *name_out, if
// given, receives the table's keyword ("<UNKNOWN>" when none).
int sec_get_keywords(int keyword_class, int code, const char* name, const char** name_out);
// 1 when an action's object list names the object code.
int sec_action_applies(int action, int object);
// 1 when the attribute may be used in statements of the object code.
int sec_attribute_allowed(int attribute, int object);

// The key that deciphers sections with an empty name: the localopts setting
// "securitykey", else the installation default.
std::string sec_default_key();
// Running-key exclusive-or of block data, in place. The key is the section name
// without trailing blanks (at most 63 characters), or default_key when the name
// is empty.
void sec_decipher(std::string_view section_name, std::string_view default_key,
                  unsigned char* data, int len);
void sec_encipher(std::string_view section_name, std::string_view default_key,
                  unsigned char* data, int len);

// Compiles the text form (documented in security_compile.cpp) in src_path into
// the compiled file out_path, replaced whole on success. Returns 0, or -1 with
// "file:line: reason" (or the system error) in err (err_size bytes).
int sec_compile(const char* src_path, const char* out_path, char* err, int err_size);
// The same from text in memory; src_name is used in the error text.
int sec_compile_text(const std::string& text, const char* src_name, const char* out_path, char* err,
                     int err_size);
// The text form for a new installation: user and root may BUILD "prodsked" and
// maintain the database.
std::string sec_default_source(const char* user);

#endif
