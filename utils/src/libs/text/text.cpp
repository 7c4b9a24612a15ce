#include "utils/src/libs/text/text.h"

#include <algorithm>
#include <cstring>

namespace {

bool is_white(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

std::size_t bounded_len(const char* s, int bound) {
  if (bound <= 0) return 0;
  const void* nul = std::memchr(s, '\0', static_cast<std::size_t>(bound));
  return nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - s)
             : static_cast<std::size_t>(bound);
}

bool char_matches(unsigned char pat, unsigned char c, bool ignore_case) {
  switch (pat) {
    case '?': return true;
    case '#': case '$': case '%': return is_digit(c);
    case '^': return is_white(c);
    case '~': return is_letter(c);
    default: break;
  }
  if (is_white(pat)) return is_white(c);
  return ignore_case ? lower(pat) == lower(c) : pat == c;
}

}  // namespace

namespace {

// The length of field[0, n) without its trailing white space. A stored line
// is mostly padding, so blanks are stepped over eight at a time first.
std::size_t trimmed_length(const char* field, std::size_t n) {
  static constexpr char kBlanks[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  while (n >= 8 && std::memcmp(field + n - 8, kBlanks, 8) == 0) n -= 8;
  while (n > 0 && is_white(static_cast<unsigned char>(field[n - 1]))) --n;
  return n;
}

}  // namespace

char* pac_to_str(char* out, std::size_t out_size, const char* field, std::size_t width) {
  if (out == nullptr || out_size == 0) return out;
  std::size_t n = 0;
  if (field != nullptr) {
    const void* nul = std::memchr(field, '\0', width);
    n = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : width;
    n = trimmed_length(field, n);
    n = std::min(n, out_size - 1);
    std::memcpy(out, field, n);
  }
  out[n] = '\0';
  return out;
}

std::string pac_to_string(const char* field, std::size_t width) {
  if (field == nullptr) return {};
  const void* nul = std::memchr(field, '\0', width);
  std::size_t n = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : width;
  n = trimmed_length(field, n);
  return std::string(field, n);
}

void str_to_pac(char* field, std::size_t width, std::string_view text) {
  if (field == nullptr) return;
  std::size_t n = std::min(width, text.size());
  std::memcpy(field, text.data(), n);
  std::memset(field + n, ' ', width - n);
}

std::size_t bounded_copy(char* out, std::size_t out_size, std::string_view text) {
  if (out == nullptr || out_size == 0) return 0;
  std::size_t n = std::min(out_size - 1, text.size());
  if (n > 0) std::memcpy(out, text.data(), n);  // an empty view may carry a null pointer
  out[n] = '\0';
  return n;
}

int c_patternmatch(const char* subject, const char* pattern, int subject_len, int pattern_len) {
  return c_patternmatch2(subject, pattern, subject_len, pattern_len, 0);
}

// The matcher keeps a single backtrack point, the latest "@": on a mismatch the
// run that "@" covers grows by one subject character and the pattern restarts
// after it. Earlier "@"s are never reconsidered, so each step either advances
// or grows that run, and the walk ends after at most subject x pattern steps.
// Trailing white space of the subject is outside the walk; a final "^" or "@"
// may stand for it, and a pattern used up before it still matches.
int c_patternmatch2(const char* subject, const char* pattern, int subject_len, int pattern_len,
                    int ignore_case) {
  if (pattern == nullptr || pattern_len <= 0 || pattern[0] == '\0') return 1;
  if (subject == nullptr) return 0;
  const std::size_t m = bounded_len(pattern, pattern_len);
  const std::size_t n = bounded_len(subject, subject_len);
  std::size_t e = n;
  while (e > 0 && is_white(static_cast<unsigned char>(subject[e - 1]))) --e;

  const bool fold = ignore_case != 0;
  std::size_t s = 0, p = 0;
  bool star = false;
  std::size_t star_p = 0, star_s = 0;
  for (;;) {
    while (p < m && s < e) {
      const unsigned char pc = static_cast<unsigned char>(pattern[p]);
      if (pc == '@') {
        star = true;
        star_p = ++p;
        star_s = s;
      } else if (char_matches(pc, static_cast<unsigned char>(subject[s]), fold)) {
        ++p;
        ++s;
      } else if (star) {
        s = ++star_s;
        p = star_p;
      } else {
        return 0;
      }
    }
    if (p >= m) {
      if (s >= e || pattern[m - 1] == '@') return 1;
      if (!star) return 0;
      s = ++star_s;
      p = star_p;
      continue;
    }
    // Pattern left, subject used up except perhaps for trailing white space.
    if (m - p != 1) return 0;
    const char last = pattern[p];
    if (e == n) return last == '@';
    return last == '@' || last == '^';
  }
}
