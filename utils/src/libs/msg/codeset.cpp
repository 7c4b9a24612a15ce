// The process language and conversions between the local code page and UTF-8.
// The language comes from the environment in the usual order of precedence
// (LC_ALL, LC_MESSAGES, LANG); its code page is the part after the dot, or
// what the system's locale data says for it. Plain ASCII and UTF-8 locales
// need no conversion at all; any other code page goes through iconv.
#include "utils/src/libs/msg/msg.h"
#include "utils/src/libs/msg/msg_int.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "utils/src/libs/text/text.h"

namespace {

// Worked out again whenever the environment's setting changes, so a process
// that changes its locale variables sees the new language.
std::string g_setting = "\x01";  // the raw environment value last seen
std::string g_language;
std::string g_codeset;
std::string g_canonical;

const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

void find_language() {
  const char* v = env_value("LC_ALL");
  if (v == nullptr) v = env_value("LC_MESSAGES");
  if (v == nullptr) v = env_value("LANG");
  std::string lang = v != nullptr ? v : "C";
  if (lang == g_setting) return;
  g_setting = lang;
  if (lang == "POSIX") lang = "C";
  // A locale name is used in file names of the catalog search; refuse anything
  // that could climb out of the catalog directory.
  if (lang.find('/') != std::string::npos || lang.find("..") != std::string::npos ||
      lang.size() > 64) {
    lang = "C";
  }
  g_language = lang;
  g_canonical = lang.substr(0, lang.find_first_of(".@"));
  if (g_canonical.empty()) g_canonical = "C";

  std::string cs;
  std::size_t dot = lang.find('.');
  if (dot != std::string::npos) {
    cs = lang.substr(dot + 1);
    std::size_t at = cs.find('@');
    if (at != std::string::npos) cs.resize(at);
  }
  if (cs.empty() && lang != "C") {
    locale_t loc = newlocale(LC_CTYPE_MASK, lang.c_str(), static_cast<locale_t>(nullptr));
    if (loc != static_cast<locale_t>(nullptr)) {
      const char* name = nl_langinfo_l(CODESET, loc);
      if (name != nullptr) cs = name;
      freelocale(loc);
    }
  }
  if (cs.empty()) cs = "ANSI_X3.4-1968";
  g_codeset = cs;
}

std::string lower_alnum(std::string_view s) {
  std::string out;
  for (char c : s) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) out += c;
    else if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Code pages whose bytes pass unchanged between the local side and UTF-8.
bool is_identity(std::string_view cs) {
  std::string n = lower_alnum(cs);
  return n.empty() || n == "utf8" || n == "ansix341968" || n == "ascii" || n == "usascii" ||
         n == "646" || n == "c" || n == "posix";
}

// Converts with iconv; a byte sequence the target cannot take becomes '?', so a
// message is never lost for one odd character. Returns the length written or
// -1 when the pair of code pages is unknown.
int convert(const char* from, const char* to, const char* src, int src_len, char* dst,
            int dst_size) {
  if (dst == nullptr || dst_size < 1) return -1;
  std::size_t in_len = src == nullptr ? 0 : (src_len < 0 ? std::strlen(src) : std::size_t(src_len));
  if (is_identity(from) && is_identity(to)) {
    std::size_t n = std::min<std::size_t>(in_len, std::size_t(dst_size) - 1);
    std::string_view in(src == nullptr ? "" : src, n);
    std::size_t nul = in.find('\0');
    if (nul != std::string_view::npos) n = nul;
    if (n > 0) std::memmove(dst, src, n);
    dst[n] = '\0';
    return static_cast<int>(n);
  }
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    dst[0] = '\0';
    return -1;
  }
  std::string in(src == nullptr ? "" : src, in_len);
  std::size_t nul = in.find('\0');
  if (nul != std::string::npos) in.resize(nul);
  const bool from_utf8 = lower_alnum(from) == "utf8";
  char* ip = in.data();
  std::size_t il = in.size();
  char* op = dst;
  std::size_t ol = std::size_t(dst_size) - 1;
  while (il > 0 && ol > 0) {
    std::size_t r = iconv(cd, &ip, &il, &op, &ol);
    if (r != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) break;
    // EILSEQ or EINVAL: replace one character and go on. From UTF-8 that is
    // the lead byte with its continuation bytes.
    *op++ = '?';
    --ol;
    ++ip;
    --il;
    while (from_utf8 && il > 0 && (static_cast<unsigned char>(*ip) & 0xC0) == 0x80) {
      ++ip;
      --il;
    }
  }
  if (ol > 0) {
    // Flush any shift state the target needs.
    iconv(cd, nullptr, nullptr, &op, &ol);
  }
  iconv_close(cd);
  *op = '\0';
  return static_cast<int>(op - dst);
}

}  // namespace

const char* nlq_get_language() {
  find_language();
  return g_language.c_str();
}

const char* nlq_canonical_language() {
  find_language();
  return g_canonical.c_str();
}

const char* nlq_get_codeset() {
  find_language();
  return g_codeset.c_str();
}

int nlq_from_utf8(const char* codeset, const char* src, int src_len, char* dst, int dst_size) {
  const char* to = (codeset == nullptr || *codeset == '\0') ? nlq_get_codeset() : codeset;
  return convert("UTF-8", to, src, src_len, dst, dst_size);
}

int nlq_to_utf8(const char* codeset, const char* src, int src_len, char* dst, int dst_size) {
  const char* from = (codeset == nullptr || *codeset == '\0') ? nlq_get_codeset() : codeset;
  return convert(from, "UTF-8", src, src_len, dst, dst_size);
}
