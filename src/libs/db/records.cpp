// What schedule and calendar records have in common: their stored fields and
// dates, keys and the remembered key of a handle's file, pattern walks over
// master records, and the half-stored mark that writers set and clear.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "src/libs/db/db_int.h"
#include "utils/src/libs/dates/dates.h"
#include "utils/src/libs/text/text.h"

namespace db {

int filler_of(int index, short version) {
  return index == M_IDX_CALENDARS ? M_CAL_FILLER
         : version == 0           ? M_SCHED_FILLER_V0
                                  : M_SCHED_FILLER;
}

bool is_marked(const char* stored, int index, short version) {
  return stored[filler_of(index, version)] == M_INCOMPLETE_MARK;
}

int incomplete(m_dbhandle* h, const std::string& name) {
  h->result = 0;
  bounded_copy(h->msg, sizeof(h->msg), name);
  return set_code(h, M_INCOMPLETE);
}

std::string_view field_view(const char* field, int width) {
  if (field == nullptr || width <= 0) return {};
  const void* nul = std::memchr(field, '\0', static_cast<std::size_t>(width));
  std::size_t n = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field)
                      : static_cast<std::size_t>(width);
  while (n > 0 && (field[n - 1] == ' ' || field[n - 1] == '\t' || field[n - 1] == '\n' ||
                   field[n - 1] == '\r' || field[n - 1] == '\f' || field[n - 1] == '\v'))
    --n;
  return {field, n};
}

namespace {

// A decimal number of a fixed-width stored field.
long stored_number(const char* field, int width, bool is_unsigned) {
  char text[24];
  const int n = std::min(width, static_cast<int>(sizeof(text)) - 1);
  std::memcpy(text, field, static_cast<std::size_t>(n));
  text[n] = '\0';
  if (is_unsigned) return static_cast<long>(std::strtoul(text, nullptr, 10) & 0xFFFFFFFFUL);
  return std::strtol(text, nullptr, 10);
}

}  // namespace

std::int32_t stored_to_date(const char* field, short version) {
  if (version == 0) {
    const long n = stored_number(field, 10, false);
    if (n == 0) return 0;
    if (n < 0 || n > 99999999) return 0;
    return yymmdd_to_epoch(static_cast<int>(n), 0);
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(stored_number(field, 10, true)));
}

void date_to_stored(std::int32_t date, short version, char* field) {
  char text[24];
  if (version == 0)
    std::snprintf(text, sizeof(text), "%10ld", date == 0 ? 0L : static_cast<long>(ccyymmdd(date)));
  else
    std::snprintf(text, sizeof(text), "%10lu",
                  static_cast<unsigned long>(static_cast<std::uint32_t>(date)));
  std::memcpy(field, text, 10);
}

// Removes the master of that key, if there is one (before a new version is
// written, or for good). The master is marked first: a writer killed while its details are
// being blanked leaves a marked record, never a silently shortened one.
int replace_prepare(tarv_ca* ca, const std::string& key, int filler, char* buf) {
  int r = tarvread(ca, buf, TARV_EQUAL, key.c_str(), 0, nullptr);
  if (r == TARV_ENOTFOUND) return 0;
  if (r != 0) return r;
  buf[filler] = M_INCOMPLETE_MARK;
  r = tarvrewrite(ca, buf, 0);
  if (r == 0) r = tarvdelete(ca, 0);
  return r;
}

// One step of a pattern walk over the master records of a file: cursor 0
// starts at the first key (pattern selection from the start), 2 re-positions
// at start_key (that record again if it exists, else the first match after
// its place), anything else continues; the cursor is 1 afterwards. The record
// goes to buf. Returns M_OK, M_END at the end of the walk, or M_KEYED with the
// text.
int walk_step(m_dbhandle* h, tarv_ca* ca, const char* pattern, const char* start_key,
              int* cursor, char* buf) {
  int r;
  if (*cursor == 0)
    r = tarvread(ca, buf, TARV_PATTERN, pattern, 0, nullptr);
  else if (*cursor == 2)
    r = tarvread(ca, buf, TARV_PATTERN_FROM, pattern, 0, start_key);
  else
    r = tarvread(ca, buf, TARV_NEXT, nullptr, 0, nullptr);
  *cursor = 1;
  if (r == TARV_ENOTFOUND) return set_code(h, M_END);
  if (r != 0) return keyed_fail(h, ca, r);
  return M_OK;
}

}  // namespace db

using db::field_view;

namespace {
// The one buffer that make_2_key hands back.
std::array<char, 2 * 64 + 1> g_key_buffer{};
}  // namespace

char* make_2_key(int width1, const char* text1, int width2, const char* text2) {
  const int w1 = std::clamp(width1, 0, 64);
  const int w2 = std::clamp(width2, 0, 64);
  char* out = g_key_buffer.data();
  auto put = [](char* dst, int width, const char* text) {
    int n = 0;
    if (text != nullptr)
      while (n < width && text[n] != '\0') ++n;
    std::memcpy(dst, text, static_cast<std::size_t>(n));
    std::memset(dst + n, ' ', static_cast<std::size_t>(width - n));
  };
  put(out, w1, text1);
  int len = w1;
  if (text2 != nullptr) {
    put(out + w1, w2, text2);
    len += w2;
  }
  out[len] = '\0';
  return out;
}

void remember_key(char* dest, int width1, const char* field1, int width2, const char* field2) {
  if (dest == nullptr) return;
  std::string key(field_view(field1, width1));
  if (field2 != nullptr) {
    key += M_KEY_SEP;
    key += field_view(field2, width2);
  }
  bounded_copy(dest, M_REMEMBERED_SIZE, key);
}

int same_key(const char* cpu, const char* sched, const char* remembered) {
  if (remembered == nullptr || remembered[0] == '\0') return 0;
  std::string key(field_view(cpu, 64));
  const std::string_view s = field_view(sched, 64);
  if (!s.empty()) {
    key += M_KEY_SEP;
    key += s;
  }
  return key == remembered ? 1 : 0;
}
