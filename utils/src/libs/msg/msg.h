// Numbered messages: catalog lookup, argument insertion, line breaking, framing
// and the fatal end. A catalog message is named, never written out: a caller
// names it by a constant generated from its catalog source (msg::vortala::k...,
// from "msgnames/vortala.h"; see the typed calls at the end) and passes up to
// five arguments whose kinds the compiler checks. The untyped forms with MSG_*
// codes are the layer's own (msg_int.h). A program's code that meets a failure
// it cannot go on from makes a msg::Failure and returns it up to main, which
// alone issues it and exits (msg::fatal remains for main itself).
// The layer reaches the installation's home only through what the options
// layer registers (msg_set_home_env); it links nothing above utils.
#ifndef VZ_MSG_MSG_H
#define VZ_MSG_MSG_H

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

// The installation's home, as the layer that finds it (the options layer)
// registers it at start-up: this layer and the time-zone names call no layer
// above them. qualify has qual_filename's contract (a name in a buffer of
// max_length + 1 bytes, qualified in place under the home; returns the new
// length or -1); date_format_option stores the "dateformat" option's text in a
// buffer of kDateFormatOptionSize bytes, "1" when no options file sets it.
constexpr int kHomePathMax = 4096;          // buffer for a name under the home
constexpr int kDateFormatOptionSize = 256;  // buffer for an option's text
struct msg_home_env {
  int (*qualify)(char* name, int max_length);
  int (*date_format_option)(char* buffer);
};
void msg_set_home_env(const msg_home_env& env);
// Through the registered function; without a registration a name is
// qualified under the root directory.
int msg_qualify_home(char* name, int max_length);

// Argument type codes of a message call; each is followed by one value.
enum : int {
  MSG_STR = 0,        // NUL-terminated string, trimmed
  MSG_INT = 1,        // int, "%d"
  MSG_PINT = 2,       // address of int, "%li"
  MSG_EMPTY = 3,      // value ignored, empty text
  MSG_ERRNO = 4,      // system error number, its description
  MSG_ERRNO2 = 5,
  MSG_SKIP = 6,       // takes no place among !1..!5
  MSG_SKIP_NL = 7,    // as 6; first argument: an empty line after the message
  MSG_DATE = 8,       // date epoch in the installation's date format
  MSG_INT6 = 9,       // "%6d"
  MSG_PINT11 = 10,    // address of int, "%11li"
  MSG_JOBNUM = 11,    // job number, #J.. or #S..
  MSG_HHMM = 12,      // hours*100+minutes, "%d:%02d"
  MSG_IPADDR = 13,    // IPv4 address, most significant byte first
  MSG_HEX8 = 14,      // "%08X"
  MSG_END = 32767,    // ends the argument list
};
// A negative code -N passes the address of a blank-padded field of N characters.
// Codes 3, 6 and 7 still take a value (an int), which is ignored. At most five
// code/value pairs are read; MSG_END (or any code not listed) ends the list.

// Severity bits.
enum : int {
  MSG_STDOUT = 0x0000,
  MSG_STDERR = 0x0001,
  MSG_FATAL = 0x0006,    // either bit ends the process with status 1
  MSG_TIME = 0x0010,
  MSG_BELL = 0x0020,
  MSG_FRAME = 0x0040,    // '+' rule
  MSG_FRAME_STAR = 0x00C0,
};

// Writes an already formatted text (local code page) as a message; a non-zero
// length cuts the text there first.
void issuebuf(int severity, const char* text, int length);
short im_dateformat();

// The banner record: what the start-up announcement found on the command line
// and in the environment, carried on to the security layer.
enum : unsigned char {
  BANNER_DEBUG = 0x01,           // "-debug" among the arguments
  BANNER_SUPERUSER_TEST = 0x02,  // CCCTEST holds 357
  BANNER_DSTEST = 0x04,          // DSTEST holds 1
  BANNER_HAS_ARGS = 0x08,        // at least one argument
  BANNER_VERSION = 0x10,         // the first argument asks for the version
  BANNER_FUSION = 0x40,          // the first argument is "FUSION", any case
};
enum : unsigned char { BANNER_SHOW_VERSION = 0x08 };  // display flag, always set

struct banner_rec {
  char title[32];          // blank-padded, not NUL-terminated
  char program[8];         // blank-padded, not NUL-terminated
  char release[8];         // blank-padded, not NUL-terminated
  char version[32];        // at most 31 characters, NUL-terminated
  unsigned char flags;     // BANNER_*
  unsigned char display_flags;
  short screen_lines;      // terminal lines minus 1
  short screen_columns;    // terminal columns minus 1
  int parm;                // the number after "-parm", 0 if none
  char install_user[36];   // at most 35 characters, NUL-terminated
};

// Announces the program and fills rec; returns the "-parm" number. When the
// first argument asks for the version, the version is printed and rec->flags
// holds BANNER_VERSION: the program ends there with status 0.
short c_mannounce(const char* name, const char* version_text, banner_rec* rec, int patch_level,
                  int argc, char** argv);

// Codeset layer. A code set of nullptr or "" means the process's own local code
// page. src_len -1 means src is NUL-terminated. The result is NUL-terminated
// and cut to fit dst_size; returns its length, or -1 when nothing could be
// written (dst_size < 1) or the conversion is not available.
int nlq_from_utf8(const char* codeset, const char* src, int src_len, char* dst, int dst_size);
int nlq_to_utf8(const char* codeset, const char* src, int src_len, char* dst, int dst_size);

// Catalog files. Handles are small integers; -1 means no catalog.
enum : int {
  NLQ_CAT_LOCALE_ENV = 1,   // take the locale from LC_ALL / LC_MESSAGES
  NLQ_CAT_NO_SHORT = 2,     // do not try the first two characters of the locale
  NLQ_CAT_NO_LANG = 4,      // do not try the process language
  NLQ_CAT_NO_C = 8,         // do not try "C"
};
int tmf_catopen(const char* name, int flags);
const char* tmf_catgets(int handle, int set, int message, const char* default_text);
int tmf_catclose(int handle);
int nlq_catopen(const char* name, int flags, const char* locale);
// codeset nullptr or "": local code page; "UTF-8": the stored text; else a
// conversion into that code set.
const char* nlq_catgets(int handle, int set, int message, const char* default_text,
                        const char* codeset);
int nlq_catclose(int handle);
// Really closes every cached catalog file.
void nlq_catclose_all();

// Drops the message context and closes every catalog, so that the next message
// builds them anew (after the home directory or the language changed).
void im_release_context();

// Compiles a plain-text message source into a catalog file. On a malformed
// source nothing is written and err receives "file:line: reason"; returns 0 on
// success, 1 on a malformed source, 2 when a file cannot be read or written.
int catalog_compile(const char* src_path, const char* out_path, char* err, int err_size);
// Writes the header of named messages of a source ("#@ kName" lines) for the
// catalog of that name ("vortala"): constants msg::<catalog>::kName and the
// table msg::<catalog>::kMessages of every message. A header that would not
// change is left alone. Returns as catalog_compile.
int catalog_write_names(const char* src_path, const char* catalog, const char* out_path, char* err,
                        int err_size);


// Typed message calls. A message is named by a constant generated from its
// catalog source at build time, e.g. msg::vortala::kScheduleWritten from
// "msgnames/vortala.h". The argument kind follows from each argument's type:
// a string (const char*, char array, std::string, std::string_view) or an
// integer, or one of the small tag types below; any other type fails to
// compile, and so does a call with more or fewer arguments than the text uses.
// Output is the same as the untyped forms with the matching MSG_* codes.
namespace msg {

// A message by its set as issued (2207: catalog 2, set 207) and its number.
// Used as is when the number is computed (a handle's error code).
struct Id {
  int set;
  int number;
};

// A message of a generated header: its set, number and the number of
// arguments its text refers to (!1..!5).
template <int Set, int Number, int Args>
struct Named {
  static constexpr int kArgs = Args;
  constexpr operator Id() const { return {Set, Number}; }
};

// One row of a generated header's table of every message of its source.
struct CatalogEntry {
  int set;           // as issued
  int number;
  int args;          // the highest !n of the text
  const char* name;  // "" for a message the code never names
};

// An argument whose type says its kind: the MSG_* code and the value it carries.
template <int Code, typename V>
struct Kind {
  static constexpr int kCode = Code;
  V value;
};
using Date = Kind<MSG_DATE, int>;        // a date epoch, in the installation's date format
using Errno = Kind<MSG_ERRNO, int>;      // the system's description of the error
using Int6 = Kind<MSG_INT6, int>;        // "%6d"
using Int11 = Kind<MSG_PINT11, int>;     // "%11d"
using JobNum = Kind<MSG_JOBNUM, int>;    // #J.. or #S..
using HhMm = Kind<MSG_HHMM, int>;        // hours*100+minutes as "h:mm"
using IpAddr = Kind<MSG_IPADDR, unsigned>;  // most significant byte first
using Hex8 = Kind<MSG_HEX8, unsigned>;   // "%08X"
using Empty = Kind<MSG_EMPTY, int>;      // a place with an empty text: msg::Empty{}
// First argument only, takes no place: an empty line on standard output after
// the message.
using BlankLineAfter = Kind<MSG_SKIP_NL, int>;
struct Field {  // blank-padded, not NUL-terminated, width from 1
  const char* text;
  int width;
};

// A severity of issue(); one with a fatal bit does not compile, since a call
// that ends the program must read msg::fatal.
class Severity {
 public:
  consteval Severity(int bits) : bits_(bits) {  // NOLINT: built from the MSG_* bits
    if ((bits & MSG_FATAL) != 0) throw "a message that ends the program is issued with msg::fatal";
  }
  constexpr int bits() const { return bits_; }

 private:
  int bits_;
};

namespace detail {

// One argument as the formatter reads it: the MSG_* code and its value.
struct Arg {
  int code;
  long long value;
  const char* text;    // strings and fields
  std::size_t length;  // a bound on text; the text also ends at a NUL
};

inline constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);
inline constexpr int kMaxArgs = 5;

template <typename T>
inline constexpr bool kNoKind = false;

template <typename T>
constexpr Arg arg(const T& v) {
  if constexpr (std::is_array_v<T>) {
    static_assert(std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>,
                  "an array message argument must be a char array");
    return {MSG_STR, 0, v, std::extent_v<T>};
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    return {MSG_STR, 0, v, kUnbounded};
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return {MSG_STR, 0, v.data(), v.size()};
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, char>) {
    static_assert(kNoKind<T>, "a bool or char is no message argument; pass an int or a string");
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    return {MSG_INT, static_cast<int>(v), nullptr, 0};
  } else if constexpr (requires { T::kCode; }) {
    return {T::kCode, v.value, nullptr, 0};
  } else if constexpr (std::is_same_v<T, Field>) {
    return {-v.width, 0, v.text, static_cast<std::size_t>(v.width)};
  } else {
    static_assert(kNoKind<T>, "no message argument kind for this type");
    return {};
  }
}

// The places !1..!5 that the arguments fill, checked against the text.
template <typename... A>
constexpr int places() {
  return (0 + ... + (std::is_same_v<A, BlankLineAfter> ? 0 : 1));
}

template <typename... A>
constexpr bool blank_line_first() {
  const bool blank[] = {false, std::is_same_v<A, BlankLineAfter>...};  // [1] is the first argument
  for (std::size_t i = 2; i < sizeof blank; ++i) {
    if (blank[i]) return false;
  }
  return true;
}

// A message is a generated name or a msg::Id.
template <typename M>
inline constexpr bool kIsMessage = std::is_same_v<M, Id>;
template <int S, int N, int K>
inline constexpr bool kIsMessage<Named<S, N, K>> = true;

// The arguments of one call, checked against the rules of a call and, for a
// named message, against the number of arguments its text refers to.
template <typename M, typename... A>
struct List {
  explicit List(const A&... args) : arg{detail::arg(args)..., Arg{MSG_END, 0, nullptr, 0}} {
    static_assert(kIsMessage<M>, "a message is a generated name (msg::vortala::k...) or a msg::Id");
    static_assert(sizeof...(A) <= kMaxArgs, "a message takes at most five arguments");
    static_assert(blank_line_first<A...>(), "msg::BlankLineAfter must be the first argument");
    if constexpr (!std::is_same_v<M, Id>) {
      static_assert(places<A...>() == M::kArgs, "the message's text refers to another number of arguments");
    }
  }
  Arg arg[sizeof...(A) + 1];
  static constexpr int count = int(sizeof...(A));
};

void issue(int severity, Id id, const Arg* args, int count);
[[noreturn]] void fatal(int severity, Id id, const Arg* args, int count);
int to_buffer(char* buffer, std::size_t size, unsigned short* length, Id id, const Arg* args,
              int count, bool utf8);

}  // namespace detail

class Failure;
namespace detail {
Failure make_failure(int severity, Id id, const Arg* args, int count);
}  // namespace detail

template <typename M, typename... A>
void issue(Severity severity, M message, const A&... args) {
  const detail::List<M, A...> list(args...);
  detail::issue(severity.bits(), Id(message), list.arg, list.count);
}

// Issues the message (severity: MSG_STDERR plus framing bits as for issue; the
// fatal bits need not be given) and ends the program with status 1.
template <typename M, typename... A>
[[noreturn]] void fatal(int severity, M message, const A&... args) {
  const detail::List<M, A...> list(args...);
  detail::fatal(severity, Id(message), list.arg, list.count);
}

// A fatal message kept for later: formatted where a failure is found, issued
// by the program's main, which alone ends the program. Code between the two
// returns the failure up as a value (the arguments may not outlive the call,
// so the text is made at once, in the local code page, as issue would make it).
class Failure {
 public:
  Failure() = default;
  bool empty() const { return !made_; }
  // The text as it is issued (local code page), for a program that reports
  // the failure in words of its own.
  const std::string& text() const { return text_; }

 private:
  friend Failure detail::make_failure(int severity, Id id, const detail::Arg* args, int count);
  friend void issue(const Failure& failure);
  bool made_ = false;
  int severity_ = 0;
  std::string text_;
};

template <typename M, typename... A>
Failure failure(int severity, M message, const A&... args) {
  const detail::List<M, A...> list(args...);
  return detail::make_failure(severity, Id(message), list.arg, list.count);
}

// Issues a kept fatal message as msg::fatal would have, without ending the
// program (its main exits next); an empty one issues nothing.
void issue(const Failure& failure);

// The long form of a formatted text: *length kLongForm on entry allows
// kLongText bytes (the formatter's work area, the NUL included), anything else
// 256. LongText is a buffer that holds it.
constexpr unsigned short kLongForm = 0xFFFF;
constexpr std::size_t kLongText = 4200;
using LongText = std::array<char, kLongText>;

// Formats into buffer in the local code page (to_buffer) or in UTF-8
// (to_buffer_utf8), as the untyped issuemsgtobuf and nc_issuemsgtobuf do:
// *length kLongForm on entry allows kLongText bytes, anything else 256; the
// buffer's own size bounds both. *length receives the text length. Returns
// buffer.data().
template <typename M, typename... A>
char* to_buffer(std::span<char> buffer, unsigned short* length, M message, const A&... args) {
  const detail::List<M, A...> list(args...);
  detail::to_buffer(buffer.data(), buffer.size(), length, Id(message), list.arg, list.count, false);
  return buffer.data();
}

// The long form in the local code page into text, always NUL-terminated.
template <typename M, typename... A>
const char* to_long_text(LongText& text, M message, const A&... args) {
  unsigned short length = kLongForm;
  to_buffer(text, &length, message, args...);
  text.back() = '\0';
  return text.data();
}

template <typename M, typename... A>
char* to_buffer_utf8(std::span<char> buffer, unsigned short* length, M message, const A&... args) {
  const detail::List<M, A...> list(args...);
  detail::to_buffer(buffer.data(), buffer.size(), length, Id(message), list.arg, list.count, true);
  return buffer.data();
}

}  // namespace msg

#endif
