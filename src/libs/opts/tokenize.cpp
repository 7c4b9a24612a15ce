/*
 * Splits a line into words, each a quoted span, a bracketed span or a run of characters outside
 * the control's separator and rest-of-line sets, and records the set character that ended it.
 * token_control bundles three bounded character sets and seven ints. tokenize first empties the
 * caller's list, then appends malloc'd copies through add_word, which doubles the word array as
 * needed. A rest-of-line character turns everything after it into one last word. An allocation
 * failure empties the list and returns null, while an unclosed quote or bracket just stops the
 * scan.
 */
#include "src/libs/opts/opts.h"

#include <cstdlib>
#include <cstring>

#include "utils/src/libs/text/text.h"

namespace {

// Whitespace is a space or any character from tab through carriage return.
bool is_white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_quote(char c) { return c == '\'' || c == '"' || c == '`'; }

char closer_of(char c) {
  switch (c) {
    case '(': return ')';
    case '[': return ']';
    case '{': return '}';
    default: return '\0';
  }
}

bool in_set(const char* set, char c) {
  // A NUL is never in a set, so the '\0' that tokenize uses for end of line always reads as
  // TOKEN_END_NONE.
  return c != '\0' && std::memchr(set, c, std::strlen(set)) != nullptr;
}

int set_of(const token_ctl* ctl, char c) {
  // Separators are tested first, so a character in both sets counts as a separator.
  if (in_set(ctl->separators, c)) return TOKEN_END_SEPARATOR;
  if (in_set(ctl->rest_of_line, c)) return TOKEN_END_REST_OF_LINE;
  return TOKEN_END_NONE;
}

void copy_set(char* out, const char* set) {
  bounded_copy(out, kTokenSetMax + 1, set != nullptr ? set : "");
}

constexpr std::size_t kUnclosed = static_cast<std::size_t>(-1);

// Index of the quote that closes the one at i, or kUnclosed.
std::size_t closing_quote(const char* line, std::size_t i, std::size_t n) {
  const char q = line[i];
  for (std::size_t j = i + 1; j < n; ++j) {
    if (line[j] == q) return j;
  }
  return kUnclosed;
}

// Index of the bracket that closes the one at i, passing over nested brackets of
// the same kind and quoted parts; kUnclosed when it is never closed.
std::size_t find_closer(const char* line, std::size_t i, std::size_t n) {
  const char open = line[i];
  const char close = closer_of(open);
  // The opener at i raises depth to 1. For "(a(b)c)" depth goes 1, 2, 1, 0 and returns 6. Brackets
  // of another kind are not counted.
  int depth = 0;
  std::size_t j = i;
  while (j < n) {
    const char c = line[j];
    // A quote is skipped whole so brackets inside it don't count, and an unclosed quote makes the
    // bracket unclosed too.
    if (is_quote(c)) {
      const std::size_t q = closing_quote(line, j, n);
      if (q == kUnclosed) return kUnclosed;
      j = q + 1;
      continue;
    }
    if (c == open) {
      ++depth;
    } else if (c == close && --depth == 0) {
      return j;
    }
    ++j;
  }
  return kUnclosed;
}

bool add_word(token_list* list, int* capacity, const char* text, std::size_t length,
              char end_char, int end_set) {
  if (list->count == *capacity) {
    // Capacity goes 0, 8, 16, 32 and so on. If realloc fails, the old array and its words stay
    // owned by the list.
    const int grown = *capacity == 0 ? 8 : *capacity * 2;
    void* more = std::realloc(list->words, sizeof(token_word) * static_cast<std::size_t>(grown));
    if (more == nullptr) return false;
    list->words = static_cast<token_word*>(more);
    *capacity = grown;
  }
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return false;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  // count only rises once the copy exists, so free_token_list never meets an unset text.
  token_word& w = list->words[list->count++];
  w.text = copy;
  w.length = static_cast<int>(length);
  w.end_char = end_char;
  w.end_set = end_set;
  return true;
}

}  // namespace

token_ctl* token_control(int flags, const char* separators, const char* rest_of_line,
                         const char* further, int n1, int n2, int n3, int n4, int n5, int n6) {
  auto* ctl = static_cast<token_ctl*>(std::calloc(1, sizeof(token_ctl)));
  if (ctl == nullptr) return nullptr;
  copy_set(ctl->separators, separators);
  copy_set(ctl->rest_of_line, rest_of_line);
  copy_set(ctl->further, further);
  // Stored in the order flags, n1 through n6.
  const int options[7] = {flags, n1, n2, n3, n4, n5, n6};
  std::memcpy(ctl->options, options, sizeof options);
  return ctl;
}

void free_token_list(token_list* list) {
  if (list == nullptr) return;
  for (int i = 0; i < list->count; ++i) std::free(list->words[i].text);
  std::free(list->words);
  list->words = nullptr;
  list->count = 0;
  list->current = 0;
}

// Words are quoted, bracketed or plain; after each one the character that ended
// it is settled so that "key = value" and "key=value" end "key" alike. Every pass
// of the loop consumes at least one character, and nothing past n is read.
token_list* tokenize(const char* line, int length, const token_ctl* ctl, token_list* list) {
  if (list == nullptr) return nullptr;
  // The list's earlier words are released, so its fields must already be valid: zeroed, or left by
  // an earlier call.
  free_token_list(list);
  if (line == nullptr || ctl == nullptr) return list;
  // A positive length caps the scan at that many bytes or the first NUL, whichever comes first.
  const std::size_t n = length > 0 ? strnlen(line, static_cast<std::size_t>(length))
                                   : std::strlen(line);
  int capacity = 0;
  std::size_t i = 0;
  for (;;) {
    while (i < n && is_white(line[i])) ++i;
    if (i >= n) break;

    const char c = line[i];
    std::size_t start, stop;
    if (is_quote(c)) {
      const std::size_t close = closing_quote(line, i, n);
      if (close == kUnclosed) break;  // unclosed: the words before it remain
      // The quotes themselves are dropped, and there is no escape: the next identical quote
      // character closes.
      start = i + 1;
      stop = close;
      i = close + 1;
    } else if (closer_of(c) != '\0') {
      const std::size_t close = find_closer(line, i, n);
      if (close == kUnclosed) break;
      start = i + 1;
      stop = close;
      i = close + 1;
    } else {
      start = i;
      while (i < n && set_of(ctl, line[i]) == TOKEN_END_NONE) ++i;
      stop = i;
    }

    char end_char = '\0';
    int end_set = TOKEN_END_NONE;
    const char next = i < n ? line[i] : '\0';
    const int next_set = set_of(ctl, next);
    if (next_set != TOKEN_END_NONE && !is_white(next)) {
      end_char = next;
      end_set = next_set;
      ++i;
    } else if (next_set != TOKEN_END_NONE) {
      end_char = next;
      end_set = next_set;
      ++i;
      while (i < n && is_white(line[i])) ++i;
      if (i < n && set_of(ctl, line[i]) != TOKEN_END_NONE) {
        end_char = line[i];
        end_set = set_of(ctl, line[i]);
        ++i;
      }
    } else {
      while (i < n && is_white(line[i])) ++i;
      if (i < n && set_of(ctl, line[i]) != TOKEN_END_NONE) {
        end_char = line[i];
        end_set = set_of(ctl, line[i]);
        ++i;
      }
    }

    if (!add_word(list, &capacity, line + start, stop - start, end_char, end_set)) {
      free_token_list(list);
      return nullptr;
    }
    if (end_set == TOKEN_END_REST_OF_LINE) {
      // The rest is copied verbatim. With ':' as rest-of-line, "msg: hi" gives "msg" and " hi"
      // with its leading space. A line ending at ':' adds an empty word.
      if (!add_word(list, &capacity, line + i, n - i, '\0', TOKEN_END_NONE)) {
        free_token_list(list);
        return nullptr;
      }
      break;
    }
  }
  return list;
}
