#include "utils/src/libs/dates/dates.h"

#include <langinfo.h>

#include <cctype>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr long long kDay = 86400;
// A time 11 hours or more past a GMT midnight belongs to the next date, so a
// local midnight snaps to its own date from 10 hours west to 13 hours east.
constexpr long long kSnapThreshold = 11 * 3600;

const int kMonthDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// -1 until decided: 1 drops the century from yymmdd and yyjjj results, 0 keeps it.
// Set by the program's thread, read by any (a parse on a second thread).
std::atomic<int> out_dte_fmt{-1};

// The locale's date format, read once for the process.
struct Nls {
  std::string format;
  short code = 0;
};
const Nls& nls() {
  static const Nls loaded = [] {
    Nls n;
    const char* f = nl_langinfo(D_FMT);
    n.format = (f != nullptr && f[0] != '\0') ? f : "%y/%m/%d";
    n.code = strfmt_datefmt(n.format.c_str());
    return n;
  }();
  return loaded;
}

bool no_date(long long v) { return v == 0 || v == 32768 || v == -32768; }

int output_flag() {
  if (out_dte_fmt == -1) dte_out_fmt(-1);
  return out_dte_fmt;
}

int current_year() {
  time_t now = time(nullptr);
  struct tm lt {};
  if (localtime_r(&now, &lt) == nullptr) return 2000;
  return lt.tm_year + 1900;
}

// The century rule, on a wide year so that large yymmdd or yyjjj values are not
// cut before the rule sees them.
long long century(long long y) {
  if (y >= 1001) return y;
  if (y >= 100) return y + 1900;
  const int cy = current_year();
  const int n = cy % 100;
  const long long base = cy - n;
  const long long d = y - n;
  if (d > 50) return base - 100 + y;
  if (d < -50) return base + 100 + y;
  return base + y;
}

bool leap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

long long floor_mod(long long a, long long b) {
  long long r = a % b;
  return r < 0 ? r + b : r;
}

long long snap(long long t) {
  if (no_date(t)) return t;
  const long long s = floor_mod(t, kDay);
  if (s >= kSnapThreshold && t - s <= LLONG_MAX - kDay) return t - s + kDay;
  return t - s;
}

// Years that do not fit a struct tm are clamped so that mktime fails cleanly
// (and the date falls outside the 32-bit range) rather than overflowing.
int tm_year_of(long long year) {
  if (year > 1000000) return 1000000 - 1900;
  if (year < -1000000) return -1000000 - 1900;
  return static_cast<int>(year - 1900);
}

// A date epoch must fit in 32 bits; a date outside that range is no date.
int to_epoch32(long long t) {
  if (t < INT_MIN || t > INT_MAX) return 0;
  return static_cast<int>(t);
}

// Wide arithmetic: a broken-down time that mktime could not normalise may hold
// any year, month or day.
int ccyymmdd_of(const struct tm& tm) {
  return static_cast<int>((tm.tm_year + 1900LL) * 10000 + (tm.tm_mon + 1LL) * 100 + tm.tm_mday);
}

long long yymmdd_seconds(long long v, short hhmm, struct tm* out) {
  struct tm tm {};
  tm.tm_year = tm_year_of(century(v / 10000));
  tm.tm_mon = static_cast<int>((v / 100) % 100) - 1;
  tm.tm_mday = static_cast<int>(v % 100);
  tm.tm_isdst = -1;
  const time_t midnight = mktime(&tm);
  if (out != nullptr) *out = tm;
  if (midnight == static_cast<time_t>(-1)) return 0;
  return snap(midnight) + (hhmm / 100) * 3600LL + (hhmm % 100) * 60LL;
}

// Local time in seconds of the date in tm at hh:mm (signed division of hhmm
// by 100), daylight saving decided by the library; out, when given, receives
// the broken-down time as mktime normalised it.
time_t local_at(struct tm tm, short hhmm, struct tm* out) {
  tm.tm_hour = hhmm / 100;
  tm.tm_min = hhmm % 100;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  const time_t local = mktime(&tm);
  if (out != nullptr) *out = tm;
  return local;
}

// The local date of a day depends only on that GMT day and the zone rules,
// but the library's conversion looks at the zone settings again on every
// call (the zone file's status when TZ is unset). Such results are kept per
// day and forgotten whenever TZ changes; a zone file replaced under a running
// process with TZ unchanged is not looked for. Each thread keeps its own
// (a second thread parses schedules while the first decides on them).
unsigned zone_generation() {
  thread_local bool seen = false;
  thread_local bool last_set = false;
  thread_local std::string last;
  thread_local unsigned generation = 0;
  const char* tz = std::getenv("TZ");
  const bool set = tz != nullptr;
  if (!seen || set != last_set || (set && last != tz)) {
    seen = true;
    last_set = set;
    last = set ? tz : "";
    ++generation;
  }
  return generation;
}

class DayMemo {
 public:
  template <typename Compute>
  int get(long long day, Compute compute) {
    const unsigned g = zone_generation();
    if (g != generation_) {
      for (Entry& e : entries_) e.used = false;
      generation_ = g;
    }
    Entry& e = entries_[static_cast<unsigned long long>(day) % kSlots];
    if (!e.used || e.day != day) e = Entry{day, compute(), true};
    return e.value;
  }

 private:
  static constexpr unsigned kSlots = 1024;
  struct Entry {
    long long day = 0;
    int value = 0;
    bool used = false;
  };
  Entry entries_[kSlots];
  unsigned generation_ = 0;
};

thread_local DayMemo daynum_of_day;
thread_local DayMemo ccyymmdd_of_day;
thread_local DayMemo epoch_of_daynum;
thread_local DayMemo epoch_of_yymmdd;

long long floor_div(long long a, long long b) { return (a - floor_mod(a, b)) / b; }

}  // namespace

bool is_no_date(long value) { return no_date(value); }

short du_yy_ccyy(short year) { return static_cast<short>(century(year)); }

time_t FixDateEpochToGMT(time_t t) { return static_cast<time_t>(snap(t)); }

int date_epoch(time_t t) {
  if (no_date(t)) return static_cast<int>(t);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  const time_t midnight = mktime(&tm);
  if (midnight == static_cast<time_t>(-1)) return 0;
  return to_epoch32(snap(midnight));
}

int tardate() { return date_epoch(time(nullptr)); }

// The day begins at an instant, its date at start as mktime reads it, and t
// is compared with that instant rather than its clock reading with start: on
// a night the clocks change, a start they skip begins the day where mktime
// puts it, and a start they repeat begins it at the first, so that the
// repeated hour is not taken for the day before.
int production_day(time_t t, int start) {
  if (start < 0 || start / 100 > 23 || start % 100 > 59) start = 0;
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  const int today = date_epoch(t);
  tm.tm_hour = start / 100;
  tm.tm_min = start % 100;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  const time_t begins = mktime(&tm);
  if (begins == static_cast<time_t>(-1) || today == 0) return today;
  return t < begins ? today - 86400 : today;
}

int local_to_GMTEpoch(time_t t, short hhmm) {
  if (no_date(t)) return static_cast<int>(t);
  if (hhmm == -32768) hhmm = 0;
  return to_epoch32(snap(static_cast<long long>(t) - ((hhmm / 100) * 3600LL + (hhmm % 100) * 60LL)));
}

time_t epoch_to_tm(int epoch, short hhmm, struct tm* out) {
  const time_t t = static_cast<time_t>(snap(epoch));
  struct tm tm {};
  gmtime_r(&t, &tm);
  return local_at(tm, hhmm, out);
}

int yymmdd_to_tm(int yymmdd, short hhmm, struct tm* out) {
  return to_epoch32(yymmdd_seconds(yymmdd, hhmm, out));
}

int yymmdd_to_epoch(int yymmdd, short hhmm) {
  if (no_date(yymmdd)) return yymmdd;
  auto compute = [yymmdd, hhmm]() { return to_epoch32(yymmdd_seconds(yymmdd, hhmm, nullptr)); };
  // Stored calendar dates come here one by one; a four-digit year needs no
  // century rule, so the midnight of such a date depends on the zone alone.
  if (hhmm != 0 || yymmdd / 10000 < 1001) return compute();
  return epoch_of_yymmdd.get(yymmdd, compute);
}

time_t yyjjj_to_tm(int yyjjj, short hhmm, struct tm* out) {
  struct tm tm {};
  tm.tm_year = tm_year_of(century(yyjjj / 1000));
  tm.tm_mon = 0;
  tm.tm_mday = yyjjj % 1000;
  return local_at(tm, hhmm, out);
}

int yyjjj_to_yymmdd(int yyjjj) {
  struct tm tm {};
  yyjjj_to_tm(yyjjj, 0, &tm);
  const int v = ccyymmdd_of(tm);
  return output_flag() == 1 ? v % 1000000 : v;
}

int yyjjj_to_daynum(int yyjjj) {
  const long long y = century(yyjjj / 1000) - 1901;
  return static_cast<int>(yyjjj % 1000 + 365 * y + y / 4);
}

int epoch_to_daynum(int epoch) {
  return daynum_of_day.get(floor_div(snap(epoch), kDay), [epoch]() {
    struct tm tm {};
    epoch_to_tm(epoch, 0, &tm);
    return yyjjj_to_daynum(static_cast<int>((tm.tm_year + 1900LL) * 1000 + tm.tm_yday + 1));
  });
}

int epoch_to_weekday(int epoch) {
  // A date epoch is the GMT midnight of its date in every zone, so its day
  // of the week needs no zone: 1970-01-01 was a Thursday (3).
  return static_cast<int>(floor_mod(floor_div(snap(epoch), kDay) + 3, 7));
}

int daynum_to_yyjjj(int daynum) {
  const long long n = daynum;
  const long long y = (4 * n - 1) / 1461;
  long long v = (1901 + y) * 1000 + n - 365 * y - y / 4;
  if (output_flag() == 1) v %= 100000;
  return static_cast<int>(v);
}

int daynum_to_epoch(int daynum) {
  const int yyjjj = daynum_to_yyjjj(daynum);
  auto compute = [yyjjj]() {
    struct tm tm {};
    yyjjj_to_tm(yyjjj, 0, &tm);
    const time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1)) return 0;
    return to_epoch32(snap(t));
  };
  // A year of two or three digits goes through the century rule, which
  // depends on the current year.
  if (yyjjj / 1000 < 1001) return compute();
  return epoch_of_daynum.get(daynum, compute);
}

int epoch_to_yymmdd(int epoch) {
  if (epoch < 0 && epoch != -32768) return 0;
  if (no_date(epoch)) return epoch;
  const time_t t = static_cast<time_t>(snap(epoch));
  struct tm tm {};
  gmtime_r(&t, &tm);
  const long long v = century(tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
  return static_cast<int>(output_flag() == 1 ? v % 1000000 : v);
}

int ccyymmdd(int epoch) {
  if (no_date(epoch)) return epoch;
  return ccyymmdd_of_day.get(floor_div(snap(epoch), kDay), [epoch]() {
    struct tm tm {};
    epoch_to_tm(epoch, 0, &tm);
    return ccyymmdd_of(tm);
  });
}

int cal_to_epoch(short packed) {
  if (no_date(packed)) return static_cast<unsigned short>(packed);
  const int yyjjj = ((packed >> 9) & 127) * 1000 + (packed & 511);
  return yymmdd_to_epoch(yyjjj_to_yymmdd(yyjjj), 0);
}

int valid_yymmdd_date(int yymmdd) {
  if (yymmdd <= 0) return 0;
  const int month = (yymmdd / 100) % 100;
  const int day = yymmdd % 100;
  if (month < 1 || month > 12) return 0;
  if (day < 1 || day > kMonthDays[month - 1]) return 0;
  if (month == 2 && day == 29 && !leap(century(yymmdd / 10000))) return 0;
  return 1;
}

int valid_date(int epoch) { return valid_yymmdd_date(epoch_to_yymmdd(epoch)); }

// Typed dates are read from the right: up to three runs of at most 8 digits,
// each preceded by one white-space or punctuation separator (and any white
// space before that). The text is never read outside [begin, end).
int edit_date(const char* text, int* epoch, short format) {
  if (text == nullptr || epoch == nullptr || text[0] == '\0') return 0;
  const char* begin = text;
  while (*begin == ' ' || *begin == '\t') ++begin;
  const char* end = begin;
  while (*end != '\0' && *end != '\r' && *end != '\n') ++end;
  auto white = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto punct = [](char c) { return std::ispunct(static_cast<unsigned char>(c)) != 0; };
  while (end > begin && white(end[-1])) --end;
  if (end == begin) return 0;

  long long numbers[3] = {0, 0, 0};  // rightmost first
  int count = 0;
  const char* pos = end;  // one past the current position
  for (;;) {
    if (count == 3) return 0;  // a fourth number would start
    long long value = 0, weight = 1;
    int digits = 0;
    while (pos > begin && digit(pos[-1])) {
      if (digits == 8) return 0;
      value += (pos[-1] - '0') * weight;
      weight *= 10;
      ++digits;
      --pos;
    }
    numbers[count++] = value;
    if (pos == begin) break;
    if (!white(pos[-1]) && !punct(pos[-1])) return 0;
    --pos;
    while (pos > begin && white(pos[-1])) --pos;
    if (pos == begin) break;
  }

  if (count == 2) return 0;
  if (count == 1) {
    const long long v = numbers[0];
    *epoch = yymmdd_to_epoch(static_cast<int>(v), 0);
    // A yymmdd outside the range of date epochs (before 1970 or after 2038) is
    // not a usable date even when its month and day are.
    return (*epoch > 0 && valid_yymmdd_date(static_cast<int>(v))) ? 1 : 0;
  }

  const long long left = numbers[2], middle = numbers[1], right = numbers[0];
  if (format == DATEFMT_LOCALE) format = get_nls_fmt();
  long long year, month, day;
  if (format == DATEFMT_MDY) {
    month = left, day = middle, year = right;
  } else if (format == DATEFMT_DMY) {
    day = left, month = middle, year = right;
  } else {
    year = left, month = middle, day = right;
  }
  if (day == 0 || day > 31 || month == 0 || month > 12) return 0;
  const long long value = century(year) * 10000 + month * 100 + day;
  if (value > INT_MAX) {
    *epoch = 0;
    return 0;
  }
  *epoch = yymmdd_to_epoch(static_cast<int>(value), 0);
  return (*epoch > 0 && valid_yymmdd_date(static_cast<int>(value))) ? 1 : 0;
}

short dte_out_fmt(short value) {
  if (value == -1) {
    const char* strip = std::getenv("TARDATESTRIP");
    if (strip == nullptr) {
      out_dte_fmt = 0;
    } else {
      out_dte_fmt = std::strtol(strip, nullptr, 10) == 0 ? 1 : 0;
    }
  } else if (value == 0 || value == 1) {
    out_dte_fmt = value;
  }
  return static_cast<short>(out_dte_fmt);
}

short strfmt_datefmt(const char* format) {
  if (format == nullptr) return 0;
  int year = -1, month = -1, day = -1;
  int order = 0;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') continue;
    const char c = p[1];
    if (c == '\0') break;
    ++p;
    int* slot = nullptr;
    switch (c) {
      case 'B': case 'b': case 'm': slot = &month; break;
      case 'Y': case 'y': slot = &year; break;
      case 'd': slot = &day; break;
      case 'D': return 0;
      default: break;
    }
    if (slot == nullptr) continue;
    if (*slot != -1) return 0;
    *slot = order++;
  }
  if (year < 0 || month < 0 || day < 0) return 0;
  if (month < day && day < year) return 1;
  if (day < month && month < year) return 2;
  return 0;
}

short get_nls_fmt(const char** format_out) {
  const Nls& n = nls();
  if (format_out != nullptr) *format_out = n.format.c_str();
  return n.code;
}

int c_convert_date(int epoch, char* buffer, int size, short format) {
  if (buffer == nullptr || size <= 0) return 0;
  buffer[0] = '\0';
  if (!valid_date(epoch)) return 0;
  struct tm tm {};
  epoch_to_tm(epoch, 0, &tm);
  const char* fmt = "%y/%m/%d";
  if (format == DATEFMT_MDY) {
    fmt = "%m/%d/%y";
  } else if (format == DATEFMT_DMY) {
    fmt = "%d/%m/%y";
  } else if (format == DATEFMT_LOCALE) {
    get_nls_fmt(&fmt);
  }
  const std::size_t n = strftime(buffer, static_cast<std::size_t>(size), fmt, &tm);
  if (n == 0) buffer[0] = '\0';
  return static_cast<int>(n);
}
