// The program banner: the title line and notice every run starts with, the
// version request that ends a run right after it, and the banner record that
// carries the command-line and environment findings on to the security layer.
#include "utils/src/libs/msg/msg.h"
#include "utils/src/libs/msg/msg_int.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "msgnames/vortala.h"
#include "utils/src/libs/text/text.h"

namespace {

// Written into the record's title field with str_to_pac; the test shows the field is padded with
// blanks to its full width, and the printed banner shows no padding.
constexpr const char* kTitle = "QVD for UNIX/";
constexpr const char* kRelease = "8.2";
constexpr int kLanguageMax = 32;
// The installing user's name is cut to this many characters before it is copied into the record.
constexpr int kInstallUserMax = 35;
constexpr int kVersionArgMax = 16;  // a first argument this long is never a version request

constexpr const char* kNotice =
    "\nLicensed material of the installation's owner. All rights reserved."
    "\nUse, copying and disclosure are permitted only as the licence"
    "\nagreement of this installation allows.";

// Turns a fixed-width record field into a std::string through pac_to_string; mbannerto builds its
// whole banner line from such fields.
std::string field_text(const char* field, std::size_t width) { return pac_to_string(field, width); }

// Drops trailing blanks, tabs, CR and LF; a string made only of these gives an empty result.
std::string rtrim(std::string_view s) {
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return e == std::string_view::npos ? std::string() : std::string(s.substr(0, e + 1));
}

// The version text as the banner shows it: the caller passes it as a
// keyword-style text (" 1.9.2.2 ", or "Revision: 1.9.2.2 $"), whose part
// after the first blank, less its closing character, is the version.
std::string version_of(const char* version_text) {
  // A null text is treated as empty, so the record's version is then empty.
  std::string_view v = version_text != nullptr ? version_text : "";
  std::size_t blank = v.find(' ');
  // With no blank at all the whole text is the version, for example "plain" stays "plain".
  if (blank == std::string_view::npos) return rtrim(v);
  std::string_view rest = v.substr(blank + 1);
  if (!rest.empty()) rest.remove_suffix(1);
  return rtrim(rest);
}

// A decimal number as the environment gives it; a value that is no number
// reads as 0.
short env_number(const char* name, short* status) {
  // The value starts at 0 and stays 0 when the variable is unset, because findjcw then leaves it
  // untouched and sets status to 3.
  short value = 0;
  findjcw(name, &value, status);
  return value;
}

}  // namespace

// Sets status 3 and leaves value unchanged for a null name or an unset variable. Otherwise it
// parses base 10 with strtol, so "junk" gives 0, and sets status 0.
void findjcw(const char* name, short* value, short* status) {
  const char* v = name != nullptr ? std::getenv(name) : nullptr;
  if (v == nullptr) {
    if (status != nullptr) *status = 3;
    return;
  }
  long n = std::strtol(v, nullptr, 10);
  // Clamps to the short range before the cast, so "100000" reads as 32767.
  if (n > 32767) n = 32767;
  if (n < -32768) n = -32768;
  if (value != nullptr) *value = static_cast<short>(n);
  if (status != nullptr) *status = 0;
}

// Compares without regard to case, so "FuSiOn" gives ANNOUNCE_FUSION. Only the whole words
// VERSION, -V and FUSION count; "-vv" gives 0.
int check_info(const char* arg) {
  if (arg == nullptr) return 0;
  // strnlen reads at most kVersionArgMax bytes, so an argument that long or longer is rejected
  // without being scanned or uppercased.
  std::size_t len = strnlen(arg, kVersionArgMax);
  if (len >= std::size_t(kVersionArgMax)) return 0;
  std::string up(arg, len);
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (up == "VERSION" || up == "-V") return ANNOUNCE_VERSION;
  if (up == "FUSION") return ANNOUNCE_FUSION;
  return 0;
}

// Gives the name of the user who owns bin/perrax, or "UNKNOWN" when the file or its password entry
// is missing. The test shows a 4-byte buffer receives "UNK".
void get_qvd_user_installation(char* buffer, int size) {
  if (buffer == nullptr || size < 1) return;
  char path[kHomePathMax] = "bin/perrax";
  // Resolves the relative path against the message home, which is where the tests create
  // bin/perrax.
  msg_qualify_home(path, kHomePathMax - 1);
  std::string user = "UNKNOWN";
  struct stat st {};
  if (stat(path, &st) == 0) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    // Uses the reentrant lookup with a local buffer. A failed call or a missing entry leaves the
    // name as "UNKNOWN".
    if (getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
        found->pw_name != nullptr) {
      user = found->pw_name;
    }
  }
  if (user.size() > std::size_t(kInstallUserMax)) user.resize(kInstallUserMax);
  bounded_copy(buffer, std::size_t(size), user);
}

void mbannerto(const banner_rec* rec, FILE* stream) {
  if (rec == nullptr || stream == nullptr) return;
  std::string line = field_text(rec->title, sizeof rec->title);
  line += field_text(rec->program, sizeof rec->program);
  line += ' ';
  line += field_text(rec->release, sizeof rec->release);
  line += ' ';
  // strnlen bounds the length in case the version fills its field without a NUL.
  std::string version(rec->version, strnlen(rec->version, sizeof rec->version));
  if ((rec->display_flags & BANNER_SHOW_VERSION) != 0) line += "(" + version + ")";
  else line += version;
  line += ' ';
  line += kNotice;
  std::fprintf(stream, "%s\n", line.c_str());
}

void m_rcs_banner_to(const banner_rec* rec, FILE* stream) {
  if (rec == nullptr || stream == nullptr) return;
  std::string version(rec->version, strnlen(rec->version, sizeof rec->version));
  std::fprintf(stream, "%s\n", ("Program patch revision: " + version).c_str());
}

// Works in a fixed order: fill the record, print the banner, print the revision line (version
// requests only), print the install user, then print the language line. The environment flags are
// read last. A version request returns before the DSTEST flag and screen sizes are read, so these
// keep the zeros from the memset.
void MAnnounce(const char* name, const char* version_text, banner_rec* rec, unsigned short flags) {
  if (rec == nullptr) return;
  // Zeroes every field first, so fields this function never sets are still defined; the test fills
  // the record with 0x5A to check this.
  std::memset(rec, 0, sizeof *rec);
  str_to_pac(rec->program, sizeof rec->program, name != nullptr ? name : "");
  str_to_pac(rec->release, sizeof rec->release, kRelease);
  bounded_copy(rec->version, sizeof rec->version, version_of(version_text));
  get_qvd_user_installation(rec->install_user, sizeof rec->install_user);
  if ((flags & ANNOUNCE_FUSION) != 0) rec->flags |= BANNER_FUSION;
  if ((flags & ANNOUNCE_HAS_ARGS) != 0) rec->flags |= BANNER_HAS_ARGS;
  if ((flags & ANNOUNCE_VERSION) != 0) rec->flags |= BANNER_VERSION;
  // This is set on every call, so a banner printed from here always shows its version in
  // parentheses.
  rec->display_flags |= BANNER_SHOW_VERSION;
  str_to_pac(rec->title, sizeof rec->title, kTitle);

  mbannerto(rec, stdout);
  if ((rec->flags & BANNER_VERSION) != 0) m_rcs_banner_to(rec, stdout);
  std::fprintf(stdout, "%s\n", ("Installed for user '" + std::string(rec->install_user) + "'.").c_str());

  // Holds up to four UTF-8 bytes per character of a kLanguageMax-long name. If conversion fails,
  // the unconverted name is copied instead.
  char lang[4 * kLanguageMax + 1];
  int n = nlq_to_utf8(nullptr, nlq_get_language(), -1, lang, sizeof lang);
  if (n < 0) bounded_copy(lang, sizeof lang, nlq_get_language());
  lang[kLanguageMax] = '\0';
  std::fflush(stdout);  // the catalog layer may complain on standard error
  char text[256];  // the small message buffer
  unsigned short len = 0;
  // Formats the catalog's language message with the language name as its argument; the tests'
  // catalog turns this into "The language of this run is C.".
  msg::to_buffer(text, &len, msg::vortala::kLanguage, lang);
  std::fprintf(stdout, "%s\n", text);

  short status = 0;
  short ccc = env_number("CCCTEST", &status);
  // Only an exact CCCTEST of 357 sets the flag. Any other value, or an unset variable, clears it.
  if (status == 0 && ccc == 357) rec->flags |= BANNER_SUPERUSER_TEST;
  else rec->flags &= static_cast<unsigned char>(~BANNER_SUPERUSER_TEST);
  rec->flags &= static_cast<unsigned char>(~0x20);

  // A version request is answered: the program ends next (its main).
  if ((rec->flags & BANNER_VERSION) != 0) {
    std::fflush(stdout);
    std::fflush(stderr);
    return;
  }

  short ds = env_number("DSTEST", &status);
  if (status == 0 && ds == 1) rec->flags |= BANNER_DSTEST;
  else rec->flags &= static_cast<unsigned char>(~BANNER_DSTEST);

  // VORTALALINES takes precedence, and LINES is read only if it is unset. The status of whichever
  // call came last decides: LINES=50 gives 49 lines, and neither variable set gives 23.
  short lines = env_number("VORTALALINES", &status);
  if (status != 0) lines = env_number("LINES", &status);
  rec->screen_lines = status == 0 ? static_cast<short>(lines - 1) : 23;
  short cols = env_number("VORTALACOLUMNS", &status);
  if (status != 0) cols = env_number("COLUMNS", &status);
  rec->screen_columns = status == 0 ? static_cast<short>(cols - 1) : 79;

  std::fflush(stdout);
  std::fflush(stderr);
}

// patch_level becomes the starting flags, and argv[1] alone is checked for a version or fusion
// word. Debug and parm are applied after MAnnounce because MAnnounce zeroes the record. The return
// value is the -parm value.
short c_mannounce(const char* name, const char* version_text, banner_rec* rec, int patch_level,
                  int argc, char** argv) {
  unsigned short flags = static_cast<unsigned short>(patch_level);
  if (argc > 1 && argv != nullptr) {
    flags |= ANNOUNCE_HAS_ARGS;
    flags |= static_cast<unsigned short>(check_info(argv[1]));
  }
  bool debug = false;
  int parm = 0;
  // The scan starts at argv[0] and stops at the first "-parm". A "-debug" after it is ignored, and
  // "-parm" as the last word leaves parm at 0.
  for (int i = 0; argv != nullptr && i < argc && argv[i] != nullptr; ++i) {
    if (std::strcmp(argv[i], "-parm") == 0) {
      // atoi reads a non-number as 0.
      if (i + 1 < argc && argv[i + 1] != nullptr) parm = std::atoi(argv[i + 1]);
      break;
    }
    if (std::strcmp(argv[i], "-debug") == 0) debug = true;
  }
  MAnnounce(name, version_text, rec, flags);
  if (rec != nullptr) {
    if (debug) rec->flags |= BANNER_DEBUG;
    else rec->flags &= static_cast<unsigned char>(~BANNER_DEBUG);
    rec->parm = parm;
  }
  return static_cast<short>(parm);
}
