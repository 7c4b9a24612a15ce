// Return-code mapping expressions of RCCONDSUCC: which return codes of a job
// count as success, e.g. "(RC=0) OR (RC>4 AND RC<=8)". Validation only: the
// expressions are evaluated by the programs that run jobs.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "src/libs/schedlang/schedlang.h"
#include "utils/src/libs/msg/msg.h"
#include "utils/src/libs/text/text.h"

namespace sch_rc {

std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  std::size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

std::vector<std::string> split(const std::string& s, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(separator, start);
    std::string piece = trim(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (!piece.empty()) pieces.push_back(piece);
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return pieces;
}

int parseInt(const std::string& s, rc_exception& ex) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  // Digit by digit from the right, wrapping like the 32-bit arithmetic it
  // stands for instead of overflowing.
  unsigned int value = 0;
  unsigned int place = 1;
  for (std::size_t k = s.size(); k > i; --k) {
    char c = s[k - 1];
    if (c < '0' || c > '9') {
      ex.kind = 1;
      ex.text = "Numeric error";
      return 0;
    }
    value += static_cast<unsigned int>(c - '0') * place;
    place *= 10;
  }
  if (negative) value = 0u - value;
  return static_cast<int>(value);
}

}  // namespace sch_rc

namespace {

using sch_rc::trim;

// Placeholder of a reduced parenthesised sub-expression. User text is
// upper-cased before validation, so it can never spell one.
const char kExpr[] = "Expr";

bool contains(const std::vector<std::string>& list, const std::string& token) {
  for (const auto& item : list)
    if (item == token) return true;
  return false;
}

bool is_number(const std::string& token) {
  rc_exception ex;
  sch_rc::parseInt(token, ex);
  return ex.kind == 0;
}

bool is_operand(const std::vector<std::string>& classes, const std::string& token) {
  for (const auto& item : classes) {
    if (item == "NUMERIC") {
      if (is_number(token)) return true;
    } else if (item == token) {
      return true;
    }
  }
  return false;
}

bool is_logical_value(const rc_language& lang, const std::string& token) {
  return contains(lang.logical_values, token) || token.rfind("Expr#", 0) == 0;
}

// Puts blanks around the comparison operators so that RC>4 gives three tokens;
// at each place the first operator of the list that matches is taken.
std::string space_operators(const rc_language& lang, const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    bool matched = false;
    for (const auto& op : lang.comparisons) {
      if (text.compare(i, op.size(), op) == 0) {
        out += ' ';
        out += op;
        out += ' ';
        i += op.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += text[i++];
  }
  return out;
}

// A reduced sub-expression as the user is shown it: the marks of the
// sub-expressions reduced inside it read "Expr".
std::string shown_text(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 5, "Expr#") == 0) {
      out += kExpr;
      i += 5;
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    } else {
      out += text[i++];
    }
  }
  return out;
}

enum class State { kStart, kAfterValue, kAfterOperand, kAfterComparison };

void check_simple(const rc_language& lang, const std::string& text,
                  const std::vector<std::string>& reduced, rc_exception& ex) {
  State state = State::kStart;
  for (const auto& token : sch_rc::split(space_operators(lang, text), ' ')) {
    bool start_like = state == State::kStart;
    if (start_like && token == lang.negation) {
      state = State::kStart;
    } else if (start_like && is_logical_value(lang, token)) {
      state = State::kAfterValue;
    } else if (state == State::kAfterValue && contains(lang.logical_ops, token)) {
      state = State::kStart;
    } else if (start_like && is_operand(lang.operands_before, token)) {
      state = State::kAfterOperand;
    } else if (state == State::kAfterComparison && is_operand(lang.operands_after, token)) {
      state = State::kAfterValue;
    } else if (state == State::kAfterOperand && contains(lang.comparisons, token)) {
      state = State::kAfterComparison;
    } else {
      bool wants_operator = state == State::kAfterValue || state == State::kAfterOperand;
      ex.kind = wants_operator ? 2 : 4;
      ex.text = token;
      if (token.rfind("Expr#", 0) == 0) {
        std::size_t n = std::strtoul(token.c_str() + 5, nullptr, 10);
        if (n < reduced.size()) ex.text = reduced[n];
      }
      return;
    }
  }
}

}  // namespace

void defineRCLanguage(rc_language& lang) {
  lang.open_delim = '(';
  lang.close_delim = ')';
  lang.operands_before = {"RC", "NUMERIC"};
  lang.operands_after = {"NUMERIC"};
  lang.comparisons = {"!=", "<>", ">=", "<=", ">", "=", "<"};
  lang.logical_values = {"TRUE", "FALSE", kExpr};
  lang.logical_ops = {"AND", "OR"};
  lang.negation = "NOT";
}

void rc_validate(const rc_language& lang, const std::string& input, rc_exception& ex) {
  ex.kind = 0;
  ex.text.clear();
  std::string text = trim(input);
  if (text.empty()) {
    ex.kind = 3;
    return;
  }
  int depth = 0;
  for (char c : text) {
    if (c == lang.open_delim) ++depth;
    if (c == lang.close_delim) --depth;
  }
  if (depth != 0) {
    ex.kind = 1;
    ex.text = depth > 0 ? std::string(1, lang.open_delim) : std::string(1, lang.close_delim);
    return;
  }
  // Innermost parentheses first: the last opening one and the first closing
  // one after it. Each is checked alone and replaced by a placeholder.
  std::vector<std::string> reduced;
  for (;;) {
    std::size_t open = text.rfind(lang.open_delim);
    std::size_t any_close = text.find(lang.close_delim);
    if (open == std::string::npos && any_close == std::string::npos) {
      check_simple(lang, text, reduced, ex);
      return;
    }
    std::size_t close =
        open == std::string::npos ? std::string::npos : text.find(lang.close_delim, open + 1);
    if (open == std::string::npos || close == std::string::npos) {
      ex.kind = 3;
      ex.text = text;
      return;
    }
    std::string inside = trim(text.substr(open + 1, close - open - 1));
    check_simple(lang, inside, reduced, ex);
    if (ex.kind != 0) return;
    std::string mark = "Expr#" + std::to_string(reduced.size());
    reduced.push_back(shown_text(inside));
    text = trim(text.substr(0, open)) + " " + mark + " " + trim(text.substr(close + 1));
  }
}

void fmtExpressionErrorMessage(char* buffer, int size, const rc_exception& ex) {
  if (ex.kind < 1 || ex.kind > 4 || buffer == nullptr || size <= 0) return;
  msg::LongText text;
  bounded_copy(buffer, static_cast<std::size_t>(size), msg::to_long_text(text, msg::Id{kRcMsgSet, ex.kind}, ex.text));
}

int ValidateQVDRCMap(char* text, char* error_buffer, int error_size) {
  // The language is built once for each thread that parses.
  thread_local rc_language* lang = nullptr;
  thread_local rc_exception* last_error = nullptr;
  if (lang == nullptr) {
    thread_local rc_language language;
    thread_local rc_exception exception;
    defineRCLanguage(language);
    lang = &language;
    last_error = &exception;
  }
  if (text == nullptr) return 0;
  for (char* p = text; *p != '\0'; ++p)
    *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  rc_validate(*lang, text, *last_error);
  if (last_error->kind != 0) {
    if (sch_error_texts()) fmtExpressionErrorMessage(error_buffer, error_size, *last_error);
    return 0;
  }
  return 1;
}
