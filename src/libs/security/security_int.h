// Shared between the files of the security layer only (other folders use
// security.h): the compiled file's layout and the constants that describe it,
// the context's fields, and the steps one file of the layer calls in another.
//   security.cpp           the context, the user, the check
//   security_file.cpp      reading the compiled file, the cipher, the profile cache
//   security_match.cpp     clauses, patterns and the object checkers
//   security_compile.cpp   the text form into the compiled file
//   security_keywords.cpp  the keyword tables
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
#ifndef VZ_SECURITY_SECURITY_INT_H
#define VZ_SECURITY_SECURITY_INT_H

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "src/libs/opts/opts.h"
#include "src/libs/security/security.h"

namespace security_detail {

constexpr std::uint16_t kMagic = 9210;
constexpr short kNoCode = -32768;
constexpr int kFlagReload = 0x02;
// The header line, with its newline; it starts with the tag and the version.
constexpr int kHeaderLineLen = 29;
constexpr char kHeaderTag[] = "SF  ";
constexpr char kHeaderVersion[] = "0001";
// Record header of a section: length, checksum, type.
constexpr int kRecordHeaderLen = 9;
constexpr int kSectionHeadLen = kRecordHeaderLen + kSecSectionNameWidth;   // 45
constexpr int kMaxSectionLen = 0xFFFF;   // four hexadecimal digits
constexpr char kSectionType = 'U';
// Block header: length (header included), checksum of the plain data, type.
constexpr int kBlockHeaderLen = 9;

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

}  // namespace security_detail

struct sec_context {
  std::uint16_t magic = security_detail::kMagic;
  int sys_errno = 0;
  int code = 0;
  bool msg_issued = false;
  short action = security_detail::kNoCode;
  short object = security_detail::kNoCode;
  char name[kSecNameSize] = {};
  std::string section;           // the section being read, then the user's section
  long section_end = 0;          // offset after the user's section
  std::vector<security_detail::ObjectSlot> objects;
  std::size_t object_slots = 0;
  security_detail::VarSlot vars[kSecVarCount];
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
  std::vector<security_detail::ProfileNode> profile;
  int flags = security_detail::kFlagReload;
  int network_type = 0;
  std::string cred_logon;
  std::string cred_cpu;
};

namespace security_detail {

inline bool valid(const sec_context* ctx) { return ctx != nullptr && ctx->magic == kMagic; }

inline void clear_error(sec_context* ctx) {
  ctx->code = 0;
  ctx->sys_errno = 0;
  ctx->msg_issued = false;
}

inline int fail(sec_context* ctx, int code, int sys_errno = 0) {
  ctx->code = code;
  ctx->sys_errno = sys_errno;
  return code;
}

inline std::string trim_right(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\n' || s[n - 1] == '\0'))
    --n;
  return std::string(s.substr(0, n));
}

// Opens the installation's security file into ctx->fp ("network/Security",
// else "Security"); ctx->fp stays null when neither is a readable regular file.
void open_security_file(sec_context* ctx);

// 1 when the user selection block b matches the credentials being set, 0 when
// it does not, -1 when its clause is malformed.
int user_selection_matches(const sec_context* ctx, const sec_block& b);

// The checkers and name formatters of the FILE object and of the database and
// plan objects (sec_checker and sec_name_formatter).
int sec_databaseobj_ok(sec_context* ctx, void*, int action, int, const char* name,
                       const unsigned char* clause, int clause_len);
void file_name_formatter(sec_context*, void*, const char* name, char* out, int out_size);
int database_object_ok(sec_context* ctx, void*, int action, int, const char* name,
                       const unsigned char* clause, int clause_len);
void object_name_formatter(sec_context*, void*, const char* name, char* out, int out_size);

}  // namespace security_detail

#endif
