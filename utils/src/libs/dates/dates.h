// Dates: date epochs, day numbers, year-month-day and Julian forms, the packed
// 16-bit record form, and their text forms in the installation's date format.
//
// A date epoch is the signed 32-bit count of seconds from 1970-01-01 00:00 GMT to
// 00:00 GMT of the date (always a multiple of 86400). The values 0, 32768 and
// -32768 mean "no date" and pass through every conversion unchanged.
// A day number counts days from 1901-01-01 (day 1), so day number % 7 is 0 on
// Monday ... 6 on Sunday.
// yymmdd = year*10000 + month*100 + day and yyjjj = year*1000 + day of year; the
// year part has two digits (century taken nearest the current year), three
// (1yy means 20yy) or four digits.
#ifndef VZ_DATES_DATES_H
#define VZ_DATES_DATES_H

#include <cstddef>
#include <ctime>

// Date format codes: the order of a date's parts in text.
enum : short {
  DATEFMT_YMD = 0,     // year/month/day
  DATEFMT_MDY = 1,     // month/day/year
  DATEFMT_DMY = 2,     // day/month/year
  DATEFMT_LOCALE = 3,  // the order of the locale's own date format
};

// True for the three "no date" values.
bool is_no_date(long value);

// Year with its century: >= 1001 unchanged; 100..1000 plus 1900; <= 99 the year
// nearest the current local year with those last two digits.
short du_yy_ccyy(short year);

// Date epoch of the GMT midnight a time falls nearest (11 hours or more past
// GMT midnight counts as the next day).
time_t FixDateEpochToGMT(time_t t);
// Date epoch of the local date of a time.
int date_epoch(time_t t);
// Today's date epoch (local date).
int tardate();
// Date epoch of the production day in progress at t, a day that begins at
// start (hhmm, local time) of its date: the local date of t from start on,
// the date before until then. A start that is no time of day counts as 0000.
int production_day(time_t t, int start);
// Date epoch of a local time after removing its hhmm time of day.
int local_to_GMTEpoch(time_t t, short hhmm);

// Local time in seconds of the date of epoch at hh:mm; out (may be null)
// receives the normalised broken-down local time.
time_t epoch_to_tm(int epoch, short hhmm, struct tm* out);
// Date epoch of yymmdd plus hh:mm in seconds; out (may be null) receives the
// normalised broken-down local time. A date beyond the 32-bit range gives 0.
int yymmdd_to_tm(int yymmdd, short hhmm, struct tm* out);
int yymmdd_to_epoch(int yymmdd, short hhmm);
// Local time in seconds of yyjjj at hh:mm; out (may be null) as above.
time_t yyjjj_to_tm(int yyjjj, short hhmm, struct tm* out);

int yyjjj_to_yymmdd(int yyjjj);     // century per the output year flag
int yyjjj_to_daynum(int yyjjj);
int epoch_to_daynum(int epoch);
// The day of the week of the date epoch: 0 Monday .. 6 Sunday.
int epoch_to_weekday(int epoch);
int daynum_to_yyjjj(int daynum);    // century per the output year flag
int daynum_to_epoch(int daynum);
int epoch_to_yymmdd(int epoch);     // century per the output year flag
int ccyymmdd(int epoch);            // always a four-digit year
int cal_to_epoch(short packed);     // packed: bits 15..9 year, 8..0 day of year

int valid_yymmdd_date(int yymmdd);  // 1 valid, 0 not
int valid_date(int epoch);          // 1 valid, 0 not

// Parses a typed date in the given date format code. Returns 1 when valid; the
// date epoch is stored in *epoch before validity is known.
int edit_date(const char* text, int* epoch, short format);

// Output year flag: -1 decide from TARDATESTRIP, 0 four-digit years, 1 two-digit
// years; any other value leaves it. Returns the flag after the call.
short dte_out_fmt(short value);

// The locale's date format, read once per process; returns its order code
// (strfmt_datefmt of it). format_out, when given, receives the kept format text.
short get_nls_fmt(const char** format_out = nullptr);
// Order code 0, 1 or 2 of a strftime format.
short strfmt_datefmt(const char* format);

// Formats epoch for messages in the given date format code into buffer (size
// bytes). Returns the length written; 0 (empty buffer) for an invalid date.
int c_convert_date(int epoch, char* buffer, int size, short format);

#endif
