// Arbitrary text as a return-code mapping expression (the RCCONDSUCC option of
// a job), through the validator the grammar calls. Beside the sanitizers'
// checks: the text comes back upper-cased, the error text ends inside the
// caller's buffer however small, the verdict does not change when the same
// text is validated again, and a valid expression stays valid inside
// parentheses, after NOT and joined to itself with AND.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "src/libs/schedlang/schedlang.h"

namespace {

// The grammar keeps the text in 257 bytes; longer texts are cut there first.
constexpr std::size_t kTextMax = 4096;

int validate(const std::string& text, std::size_t error_size) {
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back('\0');
  // Guard bytes after the caller's buffer show a write past its end.
  std::vector<char> error(error_size + 16, 'G');
  const int rc = ValidateQVDRCMap(copy.data(), error.data(), static_cast<int>(error_size));
  if (rc != 0 && rc != 1) std::abort();
  for (std::size_t i = error_size; i < error.size(); ++i) {
    if (error[i] != 'G') std::abort();
  }
  if (rc == 0 && error_size > 0 && std::memchr(error.data(), '\0', error_size) == nullptr) {
    std::abort();
  }
  for (const char* p = copy.data(); *p != '\0'; ++p) {
    if (std::islower(static_cast<unsigned char>(*p))) std::abort();
  }
  return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t error_size = data[0] % 64;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.substr(0, std::min(std::strlen(text.c_str()), kTextMax));

  const int rc = validate(text, error_size);
  if (validate(text, 512) != rc) std::abort();

  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (validate(upper, 512) != rc) std::abort();

  if (rc == 1) {
    if (validate("(" + text + ")", 512) != 1) std::abort();
    if (validate("NOT (" + text + ")", 512) != 1) std::abort();
    if (validate("(" + text + ") AND (" + text + ")", 512) != 1) std::abort();
  }

  // The helpers the language rests on.
  rc_exception ex;
  (void)sch_rc::parseInt(text, ex);
  for (const std::string& piece : sch_rc::split(text, ' ')) {
    if (piece.empty() || piece.front() == ' ' || piece.back() == ' ') std::abort();
  }
  return 0;
}
