// The terminal line layer used by the prompts: lines are read from standard
// input or from a named file, and each prompt is shown on the output stream
// (standard error) so that it never mixes with the messages on standard output.
#include "src/vezerira/vezerira.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "msgnames/vortala.h"
#include "utils/src/libs/msg/msg.h"

namespace {

// One terminal at a time: the program opens it for the date prompt, closes it,
// and opens it again for the schedule list.
FILE* term_in = nullptr;
FILE* term_out = nullptr;
bool term_owns_input = false;
int term_max_len = 0;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads one line, keeping at most keep characters of it; whatever follows is
// read and dropped, and *excess tells whether any of it was not a blank. So a
// line of any length costs no more than keep bytes. Returns false at end of
// input (or on an interrupted or failed read) when nothing was read.
bool read_line(FILE* in, std::size_t keep, std::string& line, bool* excess) {
  line.clear();
  *excess = false;
  bool any = false;
  for (;;) {
    int c = std::fgetc(in);
    if (c == EOF) return any;
    any = true;
    if (c == '\n') return true;
    if (line.size() < keep) {
      line.push_back(static_cast<char>(c));
    } else if (!is_blank(static_cast<char>(c))) {
      *excess = true;
    }
  }
}

}  // namespace

int c_open_term(const char* input_name, FILE* out, int max_len) {
  c_close_term();
  if (input_name == nullptr || input_name[0] == '\0') {
    term_in = stdin;
    term_owns_input = false;
  } else {
    term_in = std::fopen(input_name, "r");
    if (term_in == nullptr) {
      int err = errno;
      msg::issue(MSG_STDERR, msg::vortala::kInputOpenFailed, input_name, msg::Errno{err});
      return -1;
    }
    term_owns_input = true;
  }
  term_out = out != nullptr ? out : stderr;
  term_max_len = max_len > 0 ? max_len : 256;
  return 0;
}

int c_getio(const char* prompt, char* buffer, int size) {
  if (buffer == nullptr || size < 1) return 0;
  buffer[0] = '\0';
  if (term_in == nullptr) return 0;
  int limit = term_max_len < size - 1 ? term_max_len : size - 1;
  std::string line;
  for (;;) {
    if (prompt != nullptr && term_out != nullptr) {
      std::fputs(prompt, term_out);
      std::fflush(term_out);
    }
    errno = 0;
    bool excess = false;
    if (!read_line(term_in, static_cast<std::size_t>(limit), line, &excess)) {
      return 0;  // end of input or interrupted
    }
    std::size_t n = line.size();
    while (n > 0 && is_blank(line[n - 1])) --n;
    line.resize(n);
    if (!excess) break;
    // Characters beyond the limit that are not blanks: ask again.
    msg::issue(MSG_STDERR, msg::vortala::kLineTooLong, limit);
  }
  std::memcpy(buffer, line.data(), line.size());
  buffer[line.size()] = '\0';
  return static_cast<int>(line.size());
}

void c_close_term() {
  if (term_owns_input && term_in != nullptr) std::fclose(term_in);
  term_in = nullptr;
  term_out = nullptr;
  term_owns_input = false;
}
