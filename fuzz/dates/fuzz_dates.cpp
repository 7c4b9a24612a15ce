// Typed dates in every date format code, and the numbers read from records and
// options through every conversion of the date layer. A date that parses must
// be a real date at a GMT midnight, print in its own format and parse back to
// itself when its two-digit year stands for it; the numeric forms must survive
// their round trips.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "utils/src/libs/dates/dates.h"

namespace {

// Zones whose local midnight lies within the snap window of the date layer
// (10 hours west to 13 hours east of GMT): dates must come out the same in
// each of them.
const char* const kZones[] = {"UTC", "Europe/Paris", "America/New_York", "Asia/Tokyo",
                              "Australia/Sydney", "Pacific/Honolulu"};

std::int32_t i32_at(const std::uint8_t* data, std::size_t size, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | (at + i < size ? data[at + i] : 0);
  return static_cast<std::int32_t>(v);
}

int current_year() {
  time_t now = time(nullptr);
  struct tm lt {};
  localtime_r(&now, &lt);
  return lt.tm_year + 1900;
}

// A formatted date must end inside its buffer, however small.
void check_convert(int epoch, short format, int size) {
  char buffer[64];
  std::memset(buffer, 'X', sizeof buffer);
  const int n = c_convert_date(epoch, buffer, size, format);
  if (size > 0) {
    if (n < 0 || n >= size) std::abort();
    if (std::strlen(buffer) != static_cast<std::size_t>(n)) std::abort();
  }
  for (int i = size > 0 ? size : 0; i < static_cast<int>(sizeof buffer); ++i) {
    if (buffer[i] != 'X') std::abort();
  }
}

void check_parsed(int epoch, short format) {
  if (epoch <= 0 || epoch % 86400 != 0) std::abort();
  if (valid_date(epoch) != 1) std::abort();
  const int daynum = epoch_to_daynum(epoch);
  if (daynum_to_epoch(daynum) != epoch) std::abort();
  dte_out_fmt(0);
  const int ymd = epoch_to_yymmdd(epoch);
  if (ccyymmdd(epoch) != ymd) std::abort();
  if (yymmdd_to_epoch(ymd, 0) != epoch) std::abort();

  // Printed with two-digit years, the text reads back as the same date when
  // the century rule restores the year, which it does within 49 years of now.
  if (format == DATEFMT_LOCALE) return;
  char text[32];
  if (c_convert_date(epoch, text, sizeof text, format) <= 0) std::abort();
  const int year = ymd / 10000;
  const int distance = year - current_year();
  if (distance > -50 && distance < 50) {
    int again = 0;
    if (edit_date(text, &again, format) != 1 || again != epoch) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t control = data[0];
  setenv("TZ", kZones[(control >> 4) % (sizeof kZones / sizeof kZones[0])], 1);
  tzset();
  // Codes 0 to 3, and a few that no caller should pass.
  const short formats[] = {0, 1, 2, 3, -1, 4};
  const short format = formats[control % 6];

  // The rest as text, cut at its first NUL as a C caller would pass it.
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  int epoch = 12345;
  const int valid = edit_date(text.c_str(), &epoch, format);
  if (valid != 0 && valid != 1) std::abort();
  if (valid == 1) check_parsed(epoch, format);
  check_convert(epoch, format, 1 + (control >> 3) % 24);
  check_convert(epoch, format, 0);

  // The same bytes as numbers, through the numeric entries.
  const std::int32_t a = i32_at(data, size, 1);
  const std::int32_t b = i32_at(data, size, 5);
  const short hhmm = static_cast<short>(b);
  dte_out_fmt(static_cast<short>(control & 1));
  struct tm tm {};
  (void)is_no_date(a);
  (void)du_yy_ccyy(static_cast<short>(a));
  (void)FixDateEpochToGMT(a);
  (void)date_epoch(a);
  (void)local_to_GMTEpoch(a, hhmm);
  (void)epoch_to_tm(a, hhmm, &tm);
  (void)yymmdd_to_tm(a, hhmm, &tm);
  (void)yymmdd_to_epoch(a, hhmm);
  (void)yyjjj_to_tm(a, hhmm, &tm);
  (void)yyjjj_to_yymmdd(a);
  (void)yyjjj_to_daynum(a);
  (void)epoch_to_daynum(a);
  (void)daynum_to_yyjjj(a);
  (void)daynum_to_epoch(a);
  (void)epoch_to_yymmdd(a);
  (void)ccyymmdd(a);
  (void)cal_to_epoch(static_cast<short>(a));
  (void)valid_yymmdd_date(a);
  (void)valid_date(a);
  check_convert(a, format, 1 + (control >> 3) % 24);

  // A valid yymmdd with a four-digit year in the range of date epochs comes
  // back from its epoch unchanged.
  dte_out_fmt(0);
  if (a >= 19700102 && a <= 20380118 && valid_yymmdd_date(a) == 1) {
    const int e = yymmdd_to_epoch(a, 0);
    if (e <= 0 || epoch_to_yymmdd(e) != a || ccyymmdd(e) != a) std::abort();
  }

  // A strftime format from the input: the order code is one of 0, 1 or 2.
  const short order = strfmt_datefmt(text.c_str());
  if (order < 0 || order > 2) std::abort();
  return 0;
}
