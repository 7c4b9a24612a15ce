// libical does the reading of iCalendar text and the expansion of recurrence
// rules; this file only maps its values to the days of the database and
// back, and finds the line of a refused event, which libical does not keep,
// by counting the text's own unfolded lines.
#include "tools/ical.h"

#include <libical/ical.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>

#include "tools/admin.h"

namespace admin {
namespace {

constexpr std::int32_t kDay = 86400;
// Far beyond any horizon, and a bound on a loop over libical's iterator.
constexpr int kMaxOccurrences = 200000;

struct ComponentFree {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using Component = std::unique_ptr<icalcomponent, ComponentFree>;

// Days outside the years a 32-bit date can hold come back as a day just
// outside the range a calendar holds, never as a wrapped-around value.
std::int32_t epoch_of(const icaltimetype& t) {
  if (t.year > 2037) return civil_to_epoch(2038, 1, 1);
  if (t.year < 1902) return civil_to_epoch(1902, 1, 1);
  return civil_to_epoch(t.year, t.month, t.day);
}

std::string ical_text(const icaltimetype& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
  return buf;
}

icaltimetype date_of(std::int32_t epoch) {
  // Not icaltime_null_date(): its hour of -1 shifts the iterator by a day.
  icaltimetype t = icaltime_null_time();
  epoch_to_civil(epoch, &t.year, &t.month, &t.day);
  t.is_date = 1;
  return t;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The unfolded lines of an iCalendar text with the number of the physical
// line each begins on: libical's components come in the order of their
// BEGIN lines, which is how a refusal finds its line.
struct Unfolded {
  std::string text;
  int line;
};
std::vector<Unfolded> unfold(const std::string& text) {
  std::vector<Unfolded> out;
  const std::vector<std::string> lines = split_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (!l.empty() && (l[0] == ' ' || l[0] == '\t') && !out.empty()) {
      out.back().text += l.substr(1);
    } else {
      out.push_back({l, static_cast<int>(i) + 1});
    }
  }
  return out;
}

// The line of the n-th (from 0) unfolded line that begins with prefix
// (compared in upper case), searching from line from; 1 when there is none.
int nth_line(const std::vector<Unfolded>& lines, const std::string& prefix, int n, int from = 0) {
  for (const Unfolded& u : lines) {
    if (u.line < from) continue;
    if (upper(u.text.substr(0, prefix.size())) == prefix && n-- == 0) return u.line;
  }
  return from > 0 ? from : 1;
}

// Adds the days from start for span days, within [first, until].
void add_days(std::int32_t start, int span, std::int32_t until, std::set<std::int32_t>* out) {
  for (int k = 0; k < span; ++k) {
    const std::int64_t d = static_cast<std::int64_t>(start) + static_cast<std::int64_t>(k) * kDay;
    if (d > until) break;
    out->insert(static_cast<std::int32_t>(d));
  }
}

}  // namespace

std::int32_t first_calendar_day() { return kDay; }
std::int32_t last_calendar_day() { return civil_to_epoch(2037, 12, 31); }

std::int32_t civil_to_epoch(int year, int month, int day) {
  // Days from 1970-01-01 in the proleptic Gregorian calendar, years as
  // March-to-February eras of 400 years.
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long days = static_cast<long>(era) * 146097 + doe - 719468;
  return static_cast<std::int32_t>(days * kDay);
}

void epoch_to_civil(std::int32_t epoch, int* year, int* month, int* day) {
  long z = epoch / kDay;
  if (epoch % kDay < 0) --z;
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const long doe = z - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = static_cast<int>(yoe + era * 400 + (*month <= 2 ? 1 : 0));
}

namespace {

// A date's year, month and day through a printf format of three ints.
std::string civil_date(std::int32_t epoch, const char* format) {
  int y = 0, m = 0, d = 0;
  epoch_to_civil(epoch, &y, &m, &d);
  char buf[32];
  std::snprintf(buf, sizeof buf, format, y, m, d);
  return buf;
}

}  // namespace

std::string iso_date(std::int32_t epoch) { return civil_date(epoch, "%04d-%02d-%02d"); }

bool parse_iso_date(const std::string& text, std::int32_t* epoch) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) return false;
  const int y = std::atoi(text.substr(0, 4).c_str());
  const int m = std::atoi(text.substr(5, 2).c_str());
  const int d = std::atoi(text.substr(8, 2).c_str());
  if (m < 1 || m > 12 || d < 1 || y < 1901 || y > 2037) return false;
  const std::int32_t e = civil_to_epoch(y, m, d);
  int yy = 0, mm = 0, dd = 0;
  epoch_to_civil(e, &yy, &mm, &dd);
  if (yy != y || mm != m || dd != d) return false;  // 2026-02-30
  *epoch = e;
  return true;
}

namespace {

// rule: the text shown in a refusal.
std::string expand_recur(icalrecurrencetype r, const std::string& rule, std::int32_t start,
                         std::int32_t until, std::vector<std::int32_t>* out) {
  if (r.freq == ICAL_SECONDLY_RECURRENCE || r.freq == ICAL_MINUTELY_RECURRENCE ||
      r.freq == ICAL_HOURLY_RECURRENCE || r.by_hour[0] != ICAL_RECURRENCE_ARRAY_MAX ||
      r.by_minute[0] != ICAL_RECURRENCE_ARRAY_MAX || r.by_second[0] != ICAL_RECURRENCE_ARRAY_MAX) {
    return "\"" + rule + "\" repeats within a day; a calendar holds whole days";
  }
  // libical misplaces the days of a week that crosses the turn of a year
  // (the Monday of week 1 of 2027 comes out as Tuesday 2026-12-29), so a
  // rule by week number is refused rather than expanded wrong.
  if (r.by_week_no[0] != ICAL_RECURRENCE_ARRAY_MAX) {
    return "\"" + rule + "\": BYWEEKNO is refused (its weeks across a new year come out wrong); "
           "give the dates by month and day instead";
  }
  // An UNTIL with a time of day (as some applications write it even for
  // all-day events) ends the rule on that day.
  if (!icaltime_is_null_time(r.until)) r.until.is_date = 1;
  icalrecur_iterator* it = icalrecur_iterator_new(r, date_of(start));
  if (it == nullptr) {
    icalerror_clear_errno();
    return "\"" + rule + "\" never holds on any day";
  }
  for (int n = 0; n < kMaxOccurrences; ++n) {
    const icaltimetype t = icalrecur_iterator_next(it);
    if (icaltime_is_null_time(t)) break;
    if (t.year > 2037) break;
    const std::int32_t d = epoch_of(t);
    if (d > until) break;
    if (d >= first_calendar_day()) out->push_back(d);
  }
  icalrecur_iterator_free(it);
  icalerror_clear_errno();
  return "";
}

}  // namespace

std::string expand_rrule(const std::string& rule, std::int32_t start, std::int32_t until,
                         std::vector<std::int32_t>* out) {
  icalerror_set_errors_are_fatal(0);
  icalerror_clear_errno();
  const icalrecurrencetype r = icalrecurrencetype_from_string(rule.c_str());
  if (r.freq == ICAL_NO_RECURRENCE || icalerrno != ICAL_NO_ERROR) {
    icalerror_clear_errno();
    return "\"" + rule + "\" is not a recurrence rule (RFC 5545 RRULE syntax, FREQ=... first)";
  }
  return expand_recur(r, rule, start, until, out);
}

bool looks_like_ics(const std::string& text) {
  for (const std::string& l : split_lines(text)) {
    std::size_t i = 0;
    while (i < l.size() && std::isspace(static_cast<unsigned char>(l[i]))) ++i;
    if (i == l.size()) continue;
    std::size_t b = 0;
    // A byte-order mark is not part of the first line's text.
    if (l.compare(0, 3, "\xEF\xBB\xBF") == 0) b = 3;
    return upper(l.substr(b, 15)) == "BEGIN:VCALENDAR";
  }
  return false;
}

bool read_ics(const std::string& file, const std::string& text, std::int32_t until,
              IcsCalendar* out) {
  icalerror_set_errors_are_fatal(0);
  const std::vector<Unfolded> lines = unfold(text);
  if (!looks_like_ics(text)) {
    fail_at(file, 1, "not an iCalendar file: it does not begin with BEGIN:VCALENDAR");
    return false;
  }
  Component root(icalparser_parse_string(text.c_str()));
  icalerror_clear_errno();
  if (!root) {
    fail_at(file, 1, "libical cannot read this file as iCalendar");
    return false;
  }
  icalcomponent* cal = root.get();
  if (icalcomponent_isa(cal) != ICAL_VCALENDAR_COMPONENT) {
    cal = icalcomponent_get_first_component(root.get(), ICAL_VCALENDAR_COMPONENT);
    if (cal == nullptr) {
      fail_at(file, 1, "holds no VCALENDAR");
      return false;
    }
    if (icalcomponent_get_next_component(root.get(), ICAL_VCALENDAR_COMPONENT) != nullptr) {
      fail_at(file, nth_line(lines, "BEGIN:VCALENDAR", 1),
              "a second VCALENDAR: load one calendar per file");
      return false;
    }
  }
  bool ok = true;
  // Lines libical could not read are kept as X-LIC-ERROR properties.
  for (icalproperty* p = icalcomponent_get_first_property(cal, ICAL_XLICERROR_PROPERTY);
       p != nullptr; p = icalcomponent_get_next_property(cal, ICAL_XLICERROR_PROPERTY)) {
    fail_at(file, 1, std::string("libical cannot read a line: ") + icalproperty_get_xlicerror(p));
    ok = false;
  }
  if (icalcomponent_get_first_component(cal, ICAL_VTIMEZONE_COMPONENT) != nullptr) {
    fail_at(file, nth_line(lines, "BEGIN:VTIMEZONE", 0),
            "a time zone (VTIMEZONE): a calendar holds whole days, so only all-day events "
            "without time zones are taken");
    ok = false;
  }
  for (icalproperty* p = icalcomponent_get_first_property(cal, ICAL_X_PROPERTY); p != nullptr;
       p = icalcomponent_get_next_property(cal, ICAL_X_PROPERTY)) {
    const char* name = icalproperty_get_x_name(p);
    const char* value = icalproperty_get_x(p);
    if (name == nullptr || value == nullptr) continue;
    if (upper(name) == "X-WR-CALNAME") out->name = value;
    if (upper(name) == "X-WR-CALDESC" && std::string(value).size() <= 64) out->text = value;
  }

  std::set<std::int32_t> dates, excluded;
  int events = 0;
  int index = 0;
  for (icalcomponent* ev = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT);
       ev != nullptr; ev = icalcomponent_get_next_component(cal, ICAL_VEVENT_COMPONENT), ++index) {
    const int at = nth_line(lines, "BEGIN:VEVENT", index);
    for (icalproperty* p = icalcomponent_get_first_property(ev, ICAL_XLICERROR_PROPERTY);
         p != nullptr; p = icalcomponent_get_next_property(ev, ICAL_XLICERROR_PROPERTY)) {
      fail_at(file, at, std::string("libical cannot read a line of this event: ") +
                            icalproperty_get_xlicerror(p));
      ok = false;
    }
    icalproperty* start_prop = icalcomponent_get_first_property(ev, ICAL_DTSTART_PROPERTY);
    if (start_prop == nullptr) {
      fail_at(file, at, "an event without DTSTART");
      ok = false;
      continue;
    }
    const icaltimetype start = icalproperty_get_dtstart(start_prop);
    if (!start.is_date) {
      fail_at(file, nth_line(lines, "DTSTART", 0, at),
              "a timed event (DTSTART with a time of day): a calendar holds whole days, so "
              "only all-day events (DTSTART;VALUE=DATE) are taken");
      ok = false;
      continue;
    }
    const std::int32_t first = epoch_of(start);
    if (first < first_calendar_day() || first > last_calendar_day()) {
      fail_at(file, nth_line(lines, "DTSTART", 0, at),
              "the event begins on " + ical_text(start) + "; a calendar holds days from " +
                  iso_date(first_calendar_day()) + " to " + iso_date(last_calendar_day()));
      ok = false;
      continue;
    }
    // An all-day event lasts to the day before DTEND, or its DURATION in days,
    // one day without either.
    int span = 1;
    if (icalproperty* end_prop = icalcomponent_get_first_property(ev, ICAL_DTEND_PROPERTY)) {
      const icaltimetype end = icalproperty_get_dtend(end_prop);
      if (!end.is_date) {
        fail_at(file, nth_line(lines, "DTEND", 0, at),
                "DTEND with a time of day in an all-day event");
        ok = false;
        continue;
      }
      // In 64 bits: a DTEND at the other end of the epoch's range is far
      // from DTSTART, and the days are cut at the end of the range anyway.
      const std::int64_t days = (static_cast<std::int64_t>(epoch_of(end)) - first) / kDay;
      span = static_cast<int>(std::clamp<std::int64_t>(days, 1, std::numeric_limits<int>::max()));
    } else if (icalproperty* dur = icalcomponent_get_first_property(ev, ICAL_DURATION_PROPERTY)) {
      const icaldurationtype d = icalproperty_get_duration(dur);
      if (d.hours != 0 || d.minutes != 0 || d.seconds != 0 || d.is_neg) {
        fail_at(file, nth_line(lines, "DURATION", 0, at),
                "a DURATION of hours or minutes in an all-day event");
        ok = false;
        continue;
      }
      const std::int64_t days = static_cast<std::int64_t>(d.days) + 7 * static_cast<std::int64_t>(d.weeks);
      span = static_cast<int>(std::clamp<std::int64_t>(days, 1, std::numeric_limits<int>::max()));
    }
    ++events;
    std::set<std::int32_t> mine;
    if (icalproperty* rid = icalcomponent_get_first_property(ev, ICAL_RECURRENCEID_PROPERTY)) {
      // A changed occurrence: the day it replaces is not a date of the series.
      excluded.insert(epoch_of(icalproperty_get_recurrenceid(rid)));
    }
    if (first <= until) add_days(first, span, until, &mine);
    for (icalproperty* p = icalcomponent_get_first_property(ev, ICAL_RRULE_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(ev, ICAL_RRULE_PROPERTY)) {
      std::vector<std::int32_t> occ;
      const char* shown = icalproperty_get_value_as_string(p);
      const std::string why =
          expand_recur(icalproperty_get_rrule(p), shown != nullptr ? shown : "RRULE", first,
                       until, &occ);
      if (!why.empty()) {
        fail_at(file, nth_line(lines, "RRULE", 0, at), why);
        ok = false;
      }
      for (std::int32_t d : occ) add_days(d, span, until, &mine);
    }
    for (icalproperty* p = icalcomponent_get_first_property(ev, ICAL_RDATE_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(ev, ICAL_RDATE_PROPERTY)) {
      const icaldatetimeperiodtype v = icalproperty_get_rdate(p);
      if (!icaltime_is_null_time(v.time) && v.time.is_date) {
        const std::int32_t d = epoch_of(v.time);
        if (d >= first_calendar_day() && d <= last_calendar_day()) add_days(d, span, until, &mine);
      } else {
        fail_at(file, nth_line(lines, "RDATE", 0, at),
                "an RDATE with a time of day or a period: only dates are taken");
        ok = false;
      }
    }
    for (icalproperty* p = icalcomponent_get_first_property(ev, ICAL_EXDATE_PROPERTY);
         p != nullptr; p = icalcomponent_get_next_property(ev, ICAL_EXDATE_PROPERTY)) {
      const icaltimetype x = icalproperty_get_exdate(p);
      if (!x.is_date) {
        fail_at(file, nth_line(lines, "EXDATE", 0, at),
                "an EXDATE with a time of day: only dates are taken");
        ok = false;
        continue;
      }
      for (int k = 0; k < span; ++k) mine.erase(epoch_of(x) + k * kDay);
    }
    dates.insert(mine.begin(), mine.end());
  }
  icalerror_clear_errno();
  if (ok && events == 0) {
    fail_at(file, lines.empty() ? 1 : lines.back().line,
            "the file holds no all-day event (VEVENT with DTSTART;VALUE=DATE)");
    ok = false;
  }
  if (!ok) return false;
  for (std::int32_t d : excluded) dates.erase(d);
  out->dates.assign(dates.begin(), dates.end());
  return true;
}

void IcsWriter::line(const std::string& content) {
  // Folded at 75 octets, never inside a UTF-8 sequence.
  std::size_t i = 0;
  std::size_t room = 75;
  while (content.size() - i > room) {
    std::size_t cut = i + room;
    while (cut > i && (static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80) --cut;
    out_ += content.substr(i, cut - i) + "\r\n ";
    i = cut;
    room = 74;
  }
  out_ += content.substr(i) + "\r\n";
}

namespace {
std::string text_value(const std::string& s) {
  std::string t;
  for (char c : s) {
    if (c == '\\' || c == ';' || c == ',') t += '\\';
    if (c == '\n') {
      t += "\\n";
      continue;
    }
    t += c;
  }
  return t;
}
std::string basic_date(std::int32_t d) { return civil_date(d, "%04d%02d%02d"); }
}  // namespace

void IcsWriter::begin(const std::string& name, const std::string& description) {
  if (stamp_.empty()) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    stamp_ = buf;
  }
  line("BEGIN:VCALENDAR");
  line("VERSION:2.0");
  line("PRODID:-//vezerira//vezerira-admin//EN");
  line("CALSCALE:GREGORIAN");
  line("X-WR-CALNAME:" + text_value(name));
  if (!description.empty()) line("X-WR-CALDESC:" + text_value(description));
}

bool IcsWriter::zone(const std::string& zone) {
  icaltimezone* z = icaltimezone_get_builtin_timezone(zone.c_str());
  icalcomponent* c = z != nullptr ? icaltimezone_get_component(z) : nullptr;
  if (c == nullptr) return false;
  char* text = icalcomponent_as_ical_string_r(c);
  if (text == nullptr) return false;
  std::string t = text;
  std::free(text);
  // libical ends its lines with CRLF already; normalise in case it does not.
  std::string fixed;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\n' && (i == 0 || t[i - 1] != '\r')) fixed += '\r';
    fixed += t[i];
  }
  // libical names its zones with a prefix of its own; the events name the
  // plain region ("Europe/Paris"), as applications expect.
  const std::size_t id = fixed.find("\r\nTZID:");
  if (id != std::string::npos) {
    const std::size_t end = fixed.find("\r\n", id + 2);
    fixed.replace(id + 2, end - (id + 2), "TZID:" + zone);
  }
  out_ += fixed;
  return true;
}

void IcsWriter::all_day(const std::string& uid, const std::string& summary, std::int32_t date,
                        const std::string& description) {
  line("BEGIN:VEVENT");
  line("UID:" + uid);
  line("DTSTAMP:" + stamp_);
  line("DTSTART;VALUE=DATE:" + basic_date(date));
  line("DTEND;VALUE=DATE:" + basic_date(date + kDay));
  line("SUMMARY:" + text_value(summary));
  if (!description.empty()) line("DESCRIPTION:" + text_value(description));
  line("TRANSP:TRANSPARENT");
  line("END:VEVENT");
}

void IcsWriter::timed(const std::string& uid, const std::string& summary, std::int32_t date,
                      int hhmm, const std::string& zone, const std::string& description) {
  char at[32];
  std::snprintf(at, sizeof at, "T%02d%02d00", hhmm / 100, hhmm % 100);
  line("BEGIN:VEVENT");
  line("UID:" + uid);
  line("DTSTAMP:" + stamp_);
  if (zone.empty()) line("DTSTART:" + basic_date(date) + at + "Z");
  else line("DTSTART;TZID=" + zone + ":" + basic_date(date) + at);
  line("SUMMARY:" + text_value(summary));
  if (!description.empty()) line("DESCRIPTION:" + text_value(description));
  line("END:VEVENT");
}

void IcsWriter::end() { line("END:VCALENDAR"); }

std::string local_zone_name() {
  std::string name;
  if (const char* tz = std::getenv("TZ"); tz != nullptr && tz[0] != '\0') {
    name = tz[0] == ':' ? tz + 1 : tz;
  } else {
    char buf[512];
    const ssize_t n = readlink("/etc/localtime", buf, sizeof buf - 1);
    if (n > 0) {
      buf[n] = '\0';
      name = buf;
    }
  }
  if (const std::size_t z = name.find("zoneinfo/"); z != std::string::npos) name = name.substr(z + 9);
  if (name.empty() || name == "UTC" || name == "Etc/UTC" || name == "GMT" || name == "Etc/GMT" ||
      name == "UCT" || name == "Etc/UCT" || name == "Universal" || name == "Zulu") {
    return "UTC";
  }
  return name;
}

}  // namespace admin
