#include "utils/src/libs/dates/dates.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Zones the conversions must agree in: GMT, east (with and without daylight
// saving, up to 13 hours east) and west (down to 10 hours west).
const char* const kZones[] = {
    "UTC0",
    "JST-9",
    "NZST-12NZDT,M9.5.0,M4.1.0/3",
    "EST5EDT,M3.2.0,M11.1.0",
    "HST10",
};

void set_tz(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// Date epoch computed independently of the code under test.
int gmt(int y, int m, int d) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  return static_cast<int>(timegm(&tm));
}

class Dates : public ::testing::Test {
 protected:
  void SetUp() override {
    set_tz("UTC0");
    unsetenv("TARDATESTRIP");
    dte_out_fmt(0);
  }
  void TearDown() override {
    set_tz("UTC0");
    dte_out_fmt(0);
  }
};

struct EditCase {
  const char* text;
  short fmt;
  int want;  // ccyymmdd, or 0 for invalid
};

TEST_F(Dates, EditDateInEveryZone) {
  const EditCase kCases[] = {
      {"26/12/04", 0, 20261204},
      {"2026/12/04", 0, 20261204},
      {"26.12.04", 0, 20261204},
      {"26-12-04", 0, 20261204},
      {"26 12 04", 0, 20261204},
      {"261204", 0, 20261204},
      {"1261204", 0, 20261204},  // a three-digit year 1yy is 20yy
      {"20261204", 0, 20261204},
      {"  26/12/04  ", 0, 20261204},
      {"26/12/04\nrest", 0, 20261204},
      {"26/12/04\r", 0, 20261204},
      {"12/04/26", 1, 20261204},
      {"04/12/26", 2, 20261204},
      {"2000/2/29", 0, 20000229},
      {"2024/02/29", 0, 20240229},
      {"2037/12/31", 0, 20371231},
      {"1970/01/02", 0, 19700102},
      {"26/12/31", 1, 0},         // month 26
      {"2026/2/30", 0, 0},
      {"2026/4/31", 0, 0},
      {"26/13/01", 0, 0},
      {"26/00/01", 0, 0},
      {"26/12/00", 0, 0},
      {"26/12/32", 0, 0},
      {"1900/02/29", 0, 0},
      {"2100/02/29", 0, 0},
      {"26/12", 0, 0},
      {"1/2/3/4", 0, 0},
      {"26 / 12 / 04", 0, 0},     // a blank after a separator leaves an empty number
      {"26//04", 0, 0},
      {"26/12/04x", 0, 0},
      {"26a12/04", 0, 0},
      {"x", 0, 0},
      {"/", 0, 0},
      {"", 0, 0},
      {"   ", 0, 0},
      {"123456789", 0, 0},        // nine digits
      {"2026/12/123456789", 0, 0},
      {"2040/01/01", 0, 0},       // beyond the 32-bit range of date epochs
      {"20400101", 0, 0},
      {"1969/12/31", 0, 0},
      {"19650101", 0, 0},
      {"99999999", 0, 0},
      {"99999999/12/04", 0, 0},
      {"20261300", 0, 0},
  };
  for (const char* zone : kZones) {
    set_tz(zone);
    for (const auto& c : kCases) {
      int epoch = 12345;
      const int ok = edit_date(c.text, &epoch, c.fmt);
      EXPECT_EQ(ok, c.want != 0 ? 1 : 0) << zone << " '" << c.text << "'";
      if (ok && c.want != 0) {
        EXPECT_EQ(epoch % 86400, 0) << zone << " " << c.text;
        EXPECT_EQ(ccyymmdd(epoch), c.want) << zone << " " << c.text;
        EXPECT_EQ(epoch, gmt(c.want / 10000, c.want / 100 % 100, c.want % 100)) << zone;
      }
    }
  }
}

TEST_F(Dates, EditDateRejectsMissingArguments) {
  int epoch = 0;
  EXPECT_EQ(edit_date(nullptr, &epoch, 0), 0);
  EXPECT_EQ(edit_date("26/12/04", nullptr, 0), 0);
}

TEST_F(Dates, EditDateLocaleOrder) {
  const char* fmt = nullptr;
  const short code = get_nls_fmt(&fmt);
  ASSERT_NE(fmt, nullptr);
  EXPECT_EQ(code, strfmt_datefmt(fmt));
  // The C locale writes month/day/year.
  if (std::strcmp(fmt, "%m/%d/%y") == 0) {
    int epoch = 0;
    ASSERT_EQ(edit_date("12/04/26", &epoch, DATEFMT_LOCALE), 1);
    EXPECT_EQ(ccyymmdd(epoch), 20261204);
  }
}

TEST_F(Dates, EditDateSurvivesAnyText) {
  std::mt19937 rng(7);
  const std::string alphabet = "0123456789/.- \t\r\nabc#@%";
  for (int i = 0; i < 3000; ++i) {
    std::string text(rng() % 40, ' ');
    for (auto& ch : text) ch = alphabet[rng() % alphabet.size()];
    int epoch = 0;
    const int ok = edit_date(text.c_str(), &epoch, static_cast<short>(rng() % 5));
    if (ok) {
      EXPECT_GT(epoch, 0) << text;
      EXPECT_EQ(valid_date(epoch), 1) << text;
    }
  }
  std::string huge(100000, '9');
  int epoch = 0;
  EXPECT_EQ(edit_date(huge.c_str(), &epoch, 0), 0);
  huge.assign(100000, '/');
  EXPECT_EQ(edit_date(huge.c_str(), &epoch, 0), 0);
}

TEST_F(Dates, CenturyNearestTheCurrentYear) {
  time_t now = time(nullptr);
  struct tm lt {};
  localtime_r(&now, &lt);
  const int cy = lt.tm_year + 1900;
  for (short y = 0; y <= 99; ++y) {
    const int full = du_yy_ccyy(y);
    EXPECT_EQ(full % 100, y);
    EXPECT_LE(full - cy, 50) << y;
    EXPECT_GE(full - cy, -50) << y;
  }
  // Years 50 before and 50 after share their last two digits; the rule keeps the
  // current century.
  const int n = cy % 100;
  const short tie = static_cast<short>((n + 50) % 100);
  EXPECT_EQ(du_yy_ccyy(tie), cy - n + tie);
  // In 2026 (the year the rule was written down for) 76 is 2076, 77 is 1977.
  if (cy == 2026) {
    EXPECT_EQ(du_yy_ccyy(76), 2076);
    EXPECT_EQ(du_yy_ccyy(77), 1977);
  }
  EXPECT_EQ(du_yy_ccyy(100), 2000);
  EXPECT_EQ(du_yy_ccyy(126), 2026);
  EXPECT_EQ(du_yy_ccyy(1000), 2900);
  EXPECT_EQ(du_yy_ccyy(1001), 1001);
  EXPECT_EQ(du_yy_ccyy(1999), 1999);
}

TEST_F(Dates, SnapToGmtMidnight) {
  const time_t day = gmt(2026, 12, 4);
  EXPECT_EQ(FixDateEpochToGMT(day), day);
  EXPECT_EQ(FixDateEpochToGMT(day + 10 * 3600 + 59 * 60 + 59), day);
  EXPECT_EQ(FixDateEpochToGMT(day + 11 * 3600), day + 86400);
  EXPECT_EQ(FixDateEpochToGMT(day - 1), day);
  EXPECT_EQ(FixDateEpochToGMT(day - 13 * 3600), day);
  EXPECT_EQ(FixDateEpochToGMT(day - 13 * 3600 - 1), day - 86400);
  EXPECT_EQ(FixDateEpochToGMT(0), 0);
  EXPECT_EQ(FixDateEpochToGMT(32768), 32768);
  EXPECT_EQ(FixDateEpochToGMT(-32768), -32768);
}

TEST_F(Dates, LocalTimesGiveTheirLocalDate) {
  for (const char* zone : kZones) {
    set_tz(zone);
    for (int hour : {0, 1, 12, 23}) {
      struct tm tm {};
      tm.tm_year = 2026 - 1900;
      tm.tm_mon = 11;
      tm.tm_mday = 4;
      tm.tm_hour = hour;
      tm.tm_min = 59;
      tm.tm_isdst = -1;
      const time_t t = mktime(&tm);
      EXPECT_EQ(date_epoch(t), gmt(2026, 12, 4)) << zone << " " << hour;
    }
    // Daylight-saving changes (New Zealand in September, America in March).
    struct tm tm {};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 8;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    EXPECT_EQ(date_epoch(mktime(&tm)), gmt(2026, 3, 8)) << zone;
    tm = {};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 8;
    tm.tm_mday = 27;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    EXPECT_EQ(date_epoch(mktime(&tm)), gmt(2026, 9, 27)) << zone;
    const int today = tardate();
    EXPECT_EQ(today % 86400, 0) << zone;
    EXPECT_EQ(today, date_epoch(time(nullptr))) << zone;
    EXPECT_EQ(date_epoch(0), 0);
  }
}

// The production day in progress at an instant, for the timer's runs: a day
// begins at start (hhmm) of its date, so from midnight until start the day
// before is still in progress. The instants are local clock readings of each
// zone, made with mktime: around start, around midnight, and on the nights
// the clocks change.
TEST_F(Dates, ProductionDayInProgressBeginsAtStart) {
  struct Case {
    int month, day, hour, minute;  // the local time of the run, 2026
    int start;                     // hhmm
    int want_month, want_day;      // the production day, 2026
  };
  const Case kCases[] = {
      {3, 11, 5, 59, 600, 3, 10},   // a minute before start: yesterday's day
      {3, 11, 6, 0, 600, 3, 11},    // at start: today's
      {3, 11, 23, 59, 600, 3, 11},  // late evening: today's
      {3, 12, 0, 0, 600, 3, 11},    // midnight: still the day before
      {3, 12, 0, 1, 600, 3, 11},
      {3, 1, 3, 0, 600, 2, 28},     // across a month's end
      {1, 1, 5, 30, 600, 12, 31},   // and a year's (the year before, below)
      {3, 11, 0, 0, 0, 3, 11},      // a day starting at midnight is the date
      {3, 11, 23, 58, 2359, 3, 10}, // start at 23:59
      {3, 11, 23, 59, 2359, 3, 11},
      {3, 11, 4, 0, 2400, 3, 11},   // no time of day: midnight
  };
  // The zones of the conversions, and one half an hour off the hour.
  std::vector<const char*> zones(std::begin(kZones), std::end(kZones));
  zones.push_back("IST-5:30");
  for (const char* zone : zones) {
    set_tz(zone);
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(zone) + " " + std::to_string(c.month) + "/" + std::to_string(c.day) +
                   " " + std::to_string(c.hour) + ":" + std::to_string(c.minute) + " start " +
                   std::to_string(c.start));
      struct tm tm {};
      tm.tm_year = 2026 - 1900;
      tm.tm_mon = c.month - 1;
      tm.tm_mday = c.day;
      tm.tm_hour = c.hour;
      tm.tm_min = c.minute;
      tm.tm_isdst = -1;
      const time_t t = mktime(&tm);
      const int year = c.want_month == 12 && c.month == 1 ? 2025 : 2026;
      EXPECT_EQ(production_day(t, c.start), gmt(year, c.want_month, c.want_day));
    }
  }
  // The nights the clocks change in America: 8 March forward from 02:00 to
  // 03:00, with the day starting at 02:30, a time that never shows (mktime
  // puts it at 03:30); 1 November back from 02:00 to 01:00, with the day
  // starting at 01:30, a time that shows twice: the day begins at the first.
  set_tz("EST5EDT,M3.2.0,M11.1.0");
  struct Instant {
    int month, day, hour, minute, isdst;
    int start;
    int want_month, want_day;
  };
  const Instant kNights[] = {
      {3, 8, 1, 59, 0, 230, 3, 7},
      {3, 8, 3, 45, 1, 230, 3, 8},
      {11, 1, 1, 15, 1, 130, 10, 31},  // the first 01:15, summer time
      {11, 1, 1, 45, 1, 130, 11, 1},
      {11, 1, 1, 15, 0, 130, 11, 1},   // the second 01:15: the new day goes on
  };
  for (const Instant& i : kNights) {
    SCOPED_TRACE(std::to_string(i.month) + "/" + std::to_string(i.day) + " " +
                 std::to_string(i.hour) + ":" + std::to_string(i.minute) + " dst " +
                 std::to_string(i.isdst));
    struct tm tm {};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = i.month - 1;
    tm.tm_mday = i.day;
    tm.tm_hour = i.hour;
    tm.tm_min = i.minute;
    tm.tm_isdst = i.isdst;
    const time_t t = mktime(&tm);
    EXPECT_EQ(production_day(t, i.start), gmt(2026, i.want_month, i.want_day));
  }
}

TEST_F(Dates, EpochToLocalTimeOfDay) {
  const int e = gmt(2026, 12, 4);
  set_tz("JST-9");
  struct tm tm {};
  const time_t t = epoch_to_tm(e, 830, &tm);
  EXPECT_EQ(t, e + 830 / 100 * 3600 + 30 * 60 - 9 * 3600);
  EXPECT_EQ(tm.tm_mday, 4);
  EXPECT_EQ(tm.tm_hour, 8);
  EXPECT_EQ(tm.tm_min, 30);
  set_tz("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(epoch_to_tm(e, 2359, &tm), e + 23 * 3600 + 59 * 60 + 5 * 3600);
  EXPECT_EQ(tm.tm_mday, 4);
}

TEST_F(Dates, YymmddWithTimeAndBack) {
  for (const char* zone : kZones) {
    set_tz(zone);
    const int e = gmt(2026, 12, 4);
    EXPECT_EQ(yymmdd_to_epoch(20261204, 0), e) << zone;
    EXPECT_EQ(yymmdd_to_epoch(261204, 0), e) << zone;
    const int with_time = yymmdd_to_epoch(20261204, 1530);
    EXPECT_EQ(with_time, e + 15 * 3600 + 30 * 60) << zone;
    EXPECT_EQ(local_to_GMTEpoch(with_time, 1530), e) << zone;
    EXPECT_EQ(local_to_GMTEpoch(e, -32768), e) << zone;
    EXPECT_EQ(local_to_GMTEpoch(32768, 1530), 32768) << zone;
    // An out-of-range day is carried into the next month.
    EXPECT_EQ(yymmdd_to_epoch(20261232, 0), gmt(2027, 1, 1)) << zone;
    struct tm tm {};
    EXPECT_EQ(yymmdd_to_tm(20261204, 0, &tm), e);
    EXPECT_EQ(tm.tm_mday, 4);
    for (int none : {0, 32768, -32768}) EXPECT_EQ(yymmdd_to_epoch(none, 0), none);
    EXPECT_EQ(yymmdd_to_epoch(20400101, 0), 0);  // no 32-bit date epoch
  }
}

struct WeekdayCase {
  int y, m, d;
  int dow;  // 0 Monday .. 6 Sunday
};

TEST_F(Dates, DayNumbersAndWeekdays) {
  const WeekdayCase kCases[] = {
      {1970, 1, 1, 3}, {1999, 12, 31, 4}, {2000, 1, 1, 5},  {2000, 2, 28, 0},
      {2000, 2, 29, 1}, {2000, 3, 1, 2},  {2024, 2, 29, 3}, {2026, 11, 30, 0},
      {2026, 12, 1, 1}, {2026, 12, 31, 3}, {2027, 1, 1, 4}, {2037, 12, 31, 3},
      {2038, 1, 18, 0},
  };
  for (const char* zone : kZones) {
    set_tz(zone);
    for (const auto& c : kCases) {
      const int n = epoch_to_daynum(gmt(c.y, c.m, c.d));
      EXPECT_EQ(n % 7, c.dow) << zone << " " << c.y << "-" << c.m << "-" << c.d;
      EXPECT_EQ(epoch_to_weekday(gmt(c.y, c.m, c.d)), c.dow) << zone;
    }
    EXPECT_EQ(epoch_to_daynum(gmt(1970, 1, 1)), 25203) << zone;
    // Every day of the 32-bit range, and the "no date" values.
    int wrong = 0;
    for (long long e = gmt(1901, 12, 14); e <= gmt(2038, 1, 19); e += 86400) {
      if (epoch_to_weekday(static_cast<int>(e)) != epoch_to_daynum(static_cast<int>(e)) % 7) ++wrong;
    }
    for (int none : {0, 32768, -32768}) {
      if (epoch_to_weekday(none) != epoch_to_daynum(none) % 7) ++wrong;
    }
    EXPECT_EQ(wrong, 0) << zone;
    EXPECT_EQ(daynum_to_epoch(25204), gmt(1970, 1, 2)) << zone;
  }
  EXPECT_EQ(yyjjj_to_daynum(1901001), 1);
  EXPECT_EQ(yyjjj_to_daynum(1902001), 366);
  EXPECT_EQ(yyjjj_to_daynum(2000366), yyjjj_to_daynum(2001001) - 1);
  EXPECT_EQ(daynum_to_yyjjj(1), 1901001);
  EXPECT_EQ(daynum_to_yyjjj(366), 1902001);
  EXPECT_EQ(daynum_to_yyjjj(365 * 4 + 1), 1904366);  // 1904 was a leap year
  EXPECT_EQ(daynum_to_yyjjj(365 * 4 + 2), 1905001);
  dte_out_fmt(1);
  EXPECT_EQ(daynum_to_yyjjj(366), 2001);
}

// Walks day by day across month and year ends: every step adds one to the day
// number, the weekday follows the calendar, and a count of Monday-to-Friday
// days comes out right.
TEST_F(Dates, ConsecutiveDaysAcrossMonthAndYearEnds) {
  struct Span {
    int y0, m0, d0, days, weekdays;
  };
  const Span kSpans[] = {
      {1999, 12, 20, 80, 58},   // through 2000-03-08 with 29 February
      {2026, 11, 25, 45, 33},   // through 2027-01-08
      {2037, 12, 1, 49, 35},    // through 2038-01-18
  };
  for (const char* zone : kZones) {
    set_tz(zone);
    for (const auto& s : kSpans) {
      int e = gmt(s.y0, s.m0, s.d0);
      int prev = epoch_to_daynum(e) - 1;
      int weekdays = 0;
      for (int i = 0; i < s.days; ++i, e += 86400) {
        const int n = epoch_to_daynum(e);
        ASSERT_EQ(n, prev + 1) << zone << " day " << i;
        prev = n;
        time_t t = e;
        struct tm g {};
        gmtime_r(&t, &g);
        ASSERT_EQ(n % 7, (g.tm_wday + 6) % 7) << zone << " day " << i;
        if (n % 7 < 5) ++weekdays;
        ASSERT_EQ(daynum_to_epoch(n), e) << zone << " day " << i;
        ASSERT_EQ(ccyymmdd(e), (g.tm_year + 1900) * 10000 + (g.tm_mon + 1) * 100 + g.tm_mday);
        ASSERT_EQ(epoch_to_yymmdd(e), ccyymmdd(e));
      }
      EXPECT_EQ(weekdays, s.weekdays) << zone << " from " << s.y0 << "-" << s.m0;
    }
  }
}

// The local date of a GMT day as the C library gives it: its midnight, made
// local and normalised (a midnight that does not exist moves forward).
struct tm library_local_date(long long gmt_day) {
  time_t t = static_cast<time_t>(gmt_day * 86400);
  struct tm tm {};
  gmtime_r(&t, &tm);
  tm.tm_isdst = -1;
  mktime(&tm);
  return tm;
}

// Day conversions are worked out once per day and zone: switching zones back
// and forth must never bring back a result of another zone. Besides the usual
// zones, two change at midnight (west and east of GMT), and Samoa left out
// 30 December 2011, so there that GMT day is the 31st.
TEST_F(Dates, DayConversionsFollowTheZoneDayByDay) {
  std::vector<const char*> zones(std::begin(kZones), std::end(kZones));
  zones.push_back("<-03>3<-02>,M10.3.0/0,M2.3.0/0");
  zones.push_back("<+0330>-3:30<+0430>,J79/0,J263/0");
  const bool samoa = access("/usr/share/zoneinfo/Pacific/Apia", R_OK) == 0;
  if (samoa) zones.push_back(":Pacific/Apia");
  const long long first = gmt(2011, 3, 1) / 86400, last = gmt(2012, 4, 15) / 86400;
  for (long long day = first; day <= last; ++day) {
    for (const char* zone : zones) {
      set_tz(zone);
      const struct tm local = library_local_date(day);
      struct tm date = local;
      const long long local_day = timegm(&date) / 86400;
      const int want_daynum = static_cast<int>(local_day + 25203);
      const int want_ymd = (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
      // Times up to 11 hours past a GMT midnight belong to that day.
      for (int offset : {0, 11 * 3600 - 1}) {
        const int e = static_cast<int>(day * 86400 + offset);
        ASSERT_EQ(epoch_to_daynum(e), want_daynum) << zone << " " << e;
        ASSERT_EQ(ccyymmdd(e), want_ymd) << zone << " " << e;
      }
      for (int offset : {11 * 3600, 86399}) {
        const int e = static_cast<int>((day - 1) * 86400 + offset);
        ASSERT_EQ(epoch_to_daynum(e), want_daynum) << zone << " " << e;
      }
      // Back from a day number: its local midnight, snapped to a GMT day.
      struct tm mid {};
      const long long d = want_daynum - 25203;
      time_t t = static_cast<time_t>(d * 86400);
      gmtime_r(&t, &mid);
      mid.tm_isdst = -1;
      const long long local_mid = mktime(&mid);
      const long long rem = ((local_mid % 86400) + 86400) % 86400;
      const long long want_epoch = local_mid - rem + (rem >= 11 * 3600 ? 86400 : 0);
      ASSERT_EQ(daynum_to_epoch(want_daynum), want_epoch) << zone << " " << want_daynum;
    }
  }
  if (samoa) {
    set_tz(":Pacific/Apia");
    EXPECT_EQ(ccyymmdd(gmt(2011, 12, 30)), 20111231);
    set_tz("UTC0");
    EXPECT_EQ(ccyymmdd(gmt(2011, 12, 30)), 20111230);
    EXPECT_EQ(epoch_to_daynum(gmt(2011, 12, 30)) + 1, epoch_to_daynum(gmt(2011, 12, 31)));
  }
}

TEST_F(Dates, OutputYearFlag) {
  const int e = gmt(2026, 12, 1);
  EXPECT_EQ(epoch_to_yymmdd(e), 20261201);
  EXPECT_EQ(yyjjj_to_yymmdd(2026335), 20261201);
  EXPECT_EQ(ccyymmdd(e), 20261201);

  setenv("TARDATESTRIP", "0", 1);
  EXPECT_EQ(dte_out_fmt(-1), 1);
  EXPECT_EQ(epoch_to_yymmdd(e), 261201);
  EXPECT_EQ(yyjjj_to_yymmdd(2026335), 261201);
  EXPECT_EQ(ccyymmdd(e), 20261201);  // always four digits
  EXPECT_EQ(valid_date(e), 1);
  EXPECT_EQ(valid_date(gmt(2000, 2, 29)), 1);  // two-digit year 00 is still a leap year

  setenv("TARDATESTRIP", "abc", 1);
  EXPECT_EQ(dte_out_fmt(-1), 1);
  setenv("TARDATESTRIP", "5", 1);
  EXPECT_EQ(dte_out_fmt(-1), 0);
  unsetenv("TARDATESTRIP");
  EXPECT_EQ(dte_out_fmt(1), 1);
  EXPECT_EQ(dte_out_fmt(-1), 0);
  EXPECT_EQ(dte_out_fmt(7), 0);
  EXPECT_EQ(dte_out_fmt(1), 1);
  EXPECT_EQ(dte_out_fmt(7), 1);
}

TEST_F(Dates, NoDateValuesPassThrough) {
  for (int none : {0, 32768, -32768}) {
    EXPECT_EQ(ccyymmdd(none), none);
    EXPECT_EQ(date_epoch(none), none);
    EXPECT_EQ(valid_date(none), 0);
    EXPECT_TRUE(is_no_date(none));
  }
  EXPECT_EQ(epoch_to_yymmdd(0), 0);
  EXPECT_EQ(epoch_to_yymmdd(32768), 32768);
  EXPECT_EQ(epoch_to_yymmdd(-32768), -32768);
  EXPECT_EQ(epoch_to_yymmdd(-86400), 0);
  EXPECT_FALSE(is_no_date(86400));
}

TEST_F(Dates, PackedDates) {
  for (const char* zone : kZones) {
    set_tz(zone);
    // 2026, day 338 = 4 December.
    EXPECT_EQ(cal_to_epoch(static_cast<short>(26 << 9 | 338)), gmt(2026, 12, 4)) << zone;
    EXPECT_EQ(cal_to_epoch(static_cast<short>(0 << 9 | 60)), gmt(2000, 2, 29)) << zone;
  }
  EXPECT_EQ(cal_to_epoch(0), 0);
  EXPECT_EQ(cal_to_epoch(-32768), 32768);
}

TEST_F(Dates, ValidYymmdd) {
  const struct {
    int v, want;
  } kCases[] = {
      {20000229, 1}, {20240229, 1}, {19000229, 0}, {21000229, 0}, {20260229, 0},
      {20261231, 1}, {20261232, 0}, {20260431, 0}, {20261301, 0}, {20260001, 0},
      {20260100, 0}, {261204, 1},   {1261204, 1},  {0, 0},        {-20261204, 0},
      {240229, 1},   {1000229, 1},
  };
  for (const auto& c : kCases) EXPECT_EQ(valid_yymmdd_date(c.v), c.want) << c.v;
}

TEST_F(Dates, LocaleFormatOrder) {
  const struct {
    const char* fmt;
    short want;
  } kCases[] = {
      {"%y/%m/%d", 0}, {"%Y-%m-%d", 0}, {"%m/%d/%y", 1}, {"%b %d %Y", 1},
      {"%d.%m.%Y", 2}, {"%d %B %y", 2}, {"%D", 0},       {"%m/%d/%y %D", 0},
      {"%d/%d/%m/%y", 0}, {"%m/%y", 0}, {"%y/%d/%m", 0}, {"", 0},
      {"%", 0},        {"%%d/%m/%y", 0}, {"%Y年%m月%d日", 0},
  };
  for (const auto& c : kCases) EXPECT_EQ(strfmt_datefmt(c.fmt), c.want) << c.fmt;
  EXPECT_EQ(strfmt_datefmt(nullptr), 0);
}

TEST_F(Dates, ConvertForMessages) {
  char buf[32];
  for (const char* zone : kZones) {
    set_tz(zone);
    const int e = gmt(2026, 12, 4);
    EXPECT_EQ(c_convert_date(e, buf, sizeof buf, 0), 8);
    EXPECT_STREQ(buf, "26/12/04") << zone;
    EXPECT_EQ(c_convert_date(e, buf, sizeof buf, 1), 8);
    EXPECT_STREQ(buf, "12/04/26") << zone;
    EXPECT_EQ(c_convert_date(e, buf, sizeof buf, 2), 8);
    EXPECT_STREQ(buf, "04/12/26") << zone;
    EXPECT_EQ(c_convert_date(e, buf, sizeof buf, 9), 8);
    EXPECT_STREQ(buf, "26/12/04") << zone;
  }
  const char* locale_fmt = nullptr;
  get_nls_fmt(&locale_fmt);
  char want[32];
  struct tm tm {};
  tm.tm_year = 126;
  tm.tm_mon = 11;
  tm.tm_mday = 4;
  strftime(want, sizeof want, locale_fmt, &tm);
  c_convert_date(gmt(2026, 12, 4), buf, sizeof buf, 3);
  EXPECT_STREQ(buf, want);

  std::strcpy(buf, "old");
  EXPECT_EQ(c_convert_date(0, buf, sizeof buf, 0), 0);
  EXPECT_STREQ(buf, "");
  std::strcpy(buf, "old");
  EXPECT_EQ(c_convert_date(gmt(2026, 12, 4), buf, 5, 0), 0);  // does not fit
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(c_convert_date(gmt(2026, 12, 4), nullptr, 5, 0), 0);
}

// Any 32-bit value handed to any conversion gives some result, without
// overflow (the sanitizers watch) and without breaking the conversions' ranges.
TEST_F(Dates, ExtremeValues) {
  const int kValues[] = {INT_MIN, INT_MIN + 1, -99999999, -86400,
                         -1, 1, 99, 999, 1000, 99999, 999999, 9999999, 99999999, 2026999,
                         20261299, INT_MAX - 1, INT_MAX};
  for (short flag : {0, 1}) {
    dte_out_fmt(flag);
    for (int v : kValues) {
      struct tm tm {};
      epoch_to_tm(v, 2359, &tm);
      yymmdd_to_tm(v, -2359, &tm);
      yyjjj_to_tm(v, 9999, &tm);
      (void)yymmdd_to_epoch(v, 0);
      (void)yyjjj_to_yymmdd(v);
      (void)yyjjj_to_daynum(v);
      (void)epoch_to_daynum(v);
      (void)daynum_to_yyjjj(v);
      (void)daynum_to_epoch(v);
      (void)ccyymmdd(v);
      (void)local_to_GMTEpoch(v, 2359);
      (void)date_epoch(v);
      const int yymmdd = epoch_to_yymmdd(v);
      EXPECT_TRUE(v >= 0 || v == -32768 || yymmdd == 0) << v;
      const int ok = valid_date(v);
      EXPECT_TRUE(ok == 0 || ok == 1);
      EXPECT_TRUE(valid_yymmdd_date(v) == 0 || valid_yymmdd_date(v) == 1);
      char buf[16];
      const int n = c_convert_date(v, buf, sizeof buf, 3);
      EXPECT_EQ(n, static_cast<int>(std::strlen(buf)));
      EXPECT_EQ(n > 0, ok == 1) << v;
    }
    for (short p : {static_cast<short>(-32767), static_cast<short>(-1), static_cast<short>(1),
                    static_cast<short>(32767)}) {
      (void)cal_to_epoch(p);
    }
    for (time_t t : {static_cast<time_t>(LLONG_MAX), static_cast<time_t>(LLONG_MIN + 86400)}) {
      (void)FixDateEpochToGMT(t);
    }
  }
}

}  // namespace
