// The iCalendar side of vezerira-admin: recurrence rules expanded into dates,
// .ics files read into the dates of one calendar, and .ics text written.
//
// Recurrence is libical's: this tool never interprets an RRULE itself, so a
// rule means here what it means in every calendar application. A calendar of
// the database is a list of whole days, so everything that carries a time of
// day (timed events, time zones, BYHOUR and the like) is refused rather than
// rounded to a day.
#ifndef VZ_TOOLS_ICAL_H
#define VZ_TOOLS_ICAL_H

#include <cstdint>
#include <string>
#include <vector>

namespace admin {

// Dates are 32-bit seconds of the epoch at 00:00 GMT, and 1 January 1970 is
// 0, which the database reads as "no date": the days a calendar can hold.
std::int32_t first_calendar_day();
std::int32_t last_calendar_day();  // 31 December 2037

// Proleptic Gregorian conversions, no time zones involved.
std::int32_t civil_to_epoch(int year, int month, int day);
void epoch_to_civil(std::int32_t epoch, int* year, int* month, int* day);
// 2026-12-28
std::string iso_date(std::int32_t epoch);
// "2026-12-28" to a date; false when the text is not such a date.
bool parse_iso_date(const std::string& text, std::int32_t* epoch);

// Adds to out the dates of the RRULE value rule (without "RRULE:") from start
// (its DTSTART: start itself only when the rule holds on it) up to and with
// until. Returns "" or why the rule is refused.
std::string expand_rrule(const std::string& rule, std::int32_t start, std::int32_t until,
                         std::vector<std::int32_t>* out);

// A text that begins (after blank lines) with BEGIN:VCALENDAR.
bool looks_like_ics(const std::string& text);

// One calendar read from an .ics file.
struct IcsCalendar {
  std::string name;   // X-WR-CALNAME as written, empty without one
  std::string text;   // X-WR-CALDESC when it fits the 64-character field
  std::vector<std::int32_t> dates;  // ascending, each once
};
// Reads every all-day VEVENT of text with its RRULE, RDATE and EXDATE up to
// until. False when the file is refused (timed events, time zones, a date a
// calendar cannot hold, no usable event, or text libical cannot read); every
// refusal has been reported as FILE:LINE: reason.
bool read_ics(const std::string& file, const std::string& text, std::int32_t until,
              IcsCalendar* out);

// Builds an iCalendar stream of VCALENDAR objects, lines ended by CRLF and
// folded at 75 octets.
class IcsWriter {
 public:
  // name: X-WR-CALNAME; description may be empty.
  void begin(const std::string& name, const std::string& description);
  // A VTIMEZONE for zone (a region name such as Europe/Paris) when needed by a
  // timed event; false when libical does not know the zone.
  bool zone(const std::string& zone);
  void all_day(const std::string& uid, const std::string& summary, std::int32_t date,
               const std::string& description);
  // A timed event at hhmm of date; zone empty means UTC.
  void timed(const std::string& uid, const std::string& summary, std::int32_t date, int hhmm,
             const std::string& zone, const std::string& description);
  void end();
  const std::string& text() const { return out_; }
  // Forgets the text written so far (a writer that prints as it goes).
  void clear() { out_.clear(); }

 private:
  void line(const std::string& content);
  std::string out_;
  std::string stamp_;
};

// The zone the installation's clock runs in: TZ, else the zone
// /etc/localtime links to; "UTC" when neither names a region.
std::string local_zone_name();

}  // namespace admin

#endif
