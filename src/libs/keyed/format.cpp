// Reading and writing the text fields of a keyed data file: hexadecimal
// numbers and positions, record markers and the header line. Pure byte work
// with no control area, so that the check of a file that cannot be opened
// (check.cpp) can use it.
#include "src/libs/keyed/format.h"

#include <cstring>

#include "utils/src/libs/text/text.h"

namespace keyed {

int marker_kind(const char* p, std::size_t len, int nalt) {
  if (len < static_cast<std::size_t>(kMarkerLen) || p[0] != kRecordMark) return -1;
  if (p[1] == kMasterMark) return 0;
  if (p[1] >= '1' && p[1] <= '0' + nalt) return p[1] - '0';
  return -1;
}

void put_marker(char* out, int k) {
  out[0] = kRecordMark;
  out[1] = k == 0 ? kMasterMark : static_cast<char>('0' + k);
}

// The digits put_hex writes; is_written_hex accepts exactly these.
constexpr char kHexDigits[] = "0123456789ABCDEF";

void put_hex(char* out, int width, unsigned long v) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = kHexDigits[v & 0xF];
    v >>= 4;
  }
}

bool get_hex(const char* in, int width, long* v) {
  long r = 0;
  for (int i = 0; i < width; ++i) {
    char c = in[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return false;
    r = r * 16 + d;
  }
  *v = r;
  return true;
}

bool is_written_hex(const char* in, int width) {
  for (int i = 0; i < width; ++i) {
    if (in[i] == '\0' || std::strchr(kHexDigits, in[i]) == nullptr) return false;
  }
  return true;
}

long extract_recpos(const char* in) {
  long v;
  if (!get_hex(in, kPosDigits, &v)) return -1;
  return v;
}

void format_header(char* out, const char* ident, int apprev, int nalt, const tarv_keydesc* keys) {
  std::memset(out, ' ', kHeaderLen);
  std::memcpy(out, kMagic, kMagicLen);
  std::memcpy(out + kOffVersion, kVersion, kNumberLen);
  put_hex(out + kOffApprev, kNumberLen, static_cast<unsigned>(apprev) & 0xFFFF);
  str_to_pac(out + kOffIdent, kIdentLen, ident != nullptr ? ident : "");
  put_hex(out + kOffNalt, kNumberLen, static_cast<unsigned>(nalt));
  for (int k = 0; k <= nalt; ++k) {
    put_hex(out + key_field_at(k, 0), kNumberLen, static_cast<unsigned>(keys[k].reclen));
    put_hex(out + key_field_at(k, 1), kNumberLen, static_cast<unsigned>(keys[k].keyoff));
    put_hex(out + key_field_at(k, 2), kNumberLen, static_cast<unsigned>(keys[k].keylen));
  }
  out[kOffHeaderEnd] = '\n';
}

}  // namespace keyed
