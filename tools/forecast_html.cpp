// The html page of a forecast. A column's shading is a class on its head and
// on each of its cells (the page of 500 schedules over 92 days stays a few
// megabytes); the head rows and the name column stay in view (sticky) while
// scrolling.
#include "tools/forecast_html.h"

#include <algorithm>
#include <set>

#include "tools/forecast.h"
#include "utils/src/libs/dates/dates.h"

namespace admin {
namespace {

// The we, ho and fr classes shade cells, and ms draws the month's left border. The two head rows
// stick at top 0 and at 1.5em, and the name column sticks at the left. The z-index order (head
// name 3, head 2, name 1) keeps the corner above both while scrolling.
constexpr const char* kStyle =
    "body{font:13px sans-serif;margin:1em}"
    "h1{font-size:16px}"
    ".warnings{background:#fff4d6;border:1px solid #e0b040;padding:.5em 1em;margin-bottom:1em}"
    ".warnings li{margin:.2em 0}"
    ".legend span{display:inline-block;padding:0 .6em;margin-right:.6em;border:1px solid #bbb}"
    ".grid{border-collapse:collapse}"
    ".grid td,.grid th{border:1px solid #ddd;padding:0 2px;text-align:center;min-width:1.4em}"
    ".grid thead th{position:sticky;background:#f4f4f4;z-index:2}"
    ".grid thead tr.months th{top:0}"
    ".grid thead tr.days th{top:1.5em;font-weight:normal}"
    ".grid th.name{position:sticky;left:0;background:#fff;text-align:left;white-space:nowrap;"
    "z-index:1;font-weight:normal;padding-right:.6em}"
    ".grid thead th.name{z-index:3;background:#f4f4f4}"
    ".grid tr.ws th{text-align:left;background:#e8eef8;font-weight:bold;left:0;position:sticky}"
    ".grid .we{background:#e4e4e4}"
    ".grid .ho{background:#f6c9c9}"
    ".grid .fr{background:#dcd3f0}"
    ".grid th.ms,.grid td.ms{border-left:2px solid #555}"
    "td.run{color:#1a5fb4}"
    "td.added{color:#117a2b;font-weight:bold}"
    "td.removed{color:#b01c1c;font-weight:bold}";

// Indexed by the month of a yyyymmdd value minus one.
const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};

// Works one character at a time, so an ampersand is never escaped twice; it serves both text and
// double-quoted attribute values.
std::string esc(const std::string& s) {
  std::string t;
  for (char c : s) {
    switch (c) {
      case '&': t += "&amp;"; break;
      case '<': t += "&lt;"; break;
      case '>': t += "&gt;"; break;
      case '"': t += "&quot;"; break;
      default: t += c;
    }
  }
  return t;
}

// What a column head says and how it is shaded: the installation's weekend
// and HOLIDAYS, what a schedule without FREEDAYS keeps.
struct Column {
  std::int32_t date;
  int ymd;
  std::string cls;    // we, ho or empty
  std::string title;  // why it is shaded
  // True on the first column and wherever the yyyymm part differs from the previous date's, even
  // when dates are skipped.
  bool month_start;
  bool holiday;
};

// One column per date, in the given order. HOLIDAYS win over the weekend, so a Saturday in
// HOLIDAYS is shaded ho. wd >= 5 is Saturday or Sunday, since 0 is Monday. Month starts compare
// ccyymmdd / 100: 20261231 gives 202612 and 20270101 gives 202701, so 01/01 opens a month.
std::vector<Column> columns(const std::vector<std::int32_t>& dates,
                            const std::vector<std::int32_t>& holidays) {
  const std::set<std::int32_t> hol(holidays.begin(), holidays.end());
  std::vector<Column> cols;
  for (std::size_t i = 0; i < dates.size(); ++i) {
    Column c{dates[i], ccyymmdd(dates[i]), "", "", false, hol.count(dates[i]) != 0};
    const int wd = epoch_to_weekday(dates[i]);
    c.title = show_date(dates[i]) + " " + weekday_name(wd);
    if (c.holiday) {
      c.cls = "ho";
      c.title += ", in HOLIDAYS";
    } else if (wd >= 5) {
      c.cls = "we";
    }
    c.month_start = i == 0 || (c.ymd / 100) != (ccyymmdd(dates[i - 1]) / 100);
    cols.push_back(c);
  }
  return cols;
}

// How a schedule's cell of a column is shaded, and why: with a FREEDAYS
// calendar its dates and the weekend days its options leave free, HOLIDAYS
// not counting; without one the weekend and HOLIDAYS, as the selection has it.
struct Shade {
  const char* cls = "";  // we, ho, fr or empty
  std::string why;
};
// With no FREEDAYS calendar (null or empty name) the cell is shaded as its head is. With one,
// HOLIDAYS never shade; a date of the calendar gives fr, which wins over the weekend. A Saturday
// or Sunday gives we only when its bit is set in f->weekend.
Shade shade_of(const html_free* f, const Column& c) {
  const int wd = epoch_to_weekday(c.date);
  Shade s;
  if (f == nullptr || f->calendar.empty()) {
    if (c.holiday) {
      s = {"ho", "free: in HOLIDAYS"};
    } else if (wd >= 5) {
      s = {"we", "free: the weekend"};
    }
    return s;
  }
  if (f->dates.count(c.date) != 0) {
    s = {"fr", "free: in its FREEDAYS calendar " + f->calendar};
  } else if ((wd == 5 && (f->weekend & kSaturdayFree) != 0) ||
             (wd == 6 && (f->weekend & kSundayFree) != 0)) {
    s = {"we", std::string("free: ") + weekday_name(wd) + ", which FREEDAYS " + f->calendar +
                   " leaves free"};
  }
  return s;
}

// text is a fixed glyph or entity and is printed without escaping; row supplies the title's level,
// time key and priority.
struct Mark {
  std::string cls;  // run, run added, run removed
  std::string text;
  fc_row row;
};

// rows: WS#NAME in the order of the first date each appears, grouped by
// workstation; marks[schedule][column].
void write_page(std::FILE* out, const std::string& heading, const std::vector<Column>& cols,
                const std::map<std::string, std::map<std::size_t, Mark>>& marks,
                const std::vector<std::string>& warnings, bool diff, const html_free_days& free) {
  // The heading is escaped both for the title and for h1.
  std::fprintf(out,
               "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
               "<title>%s</title><style>%s</style></head><body>\n<h1>%s</h1>\n",
               esc(heading).c_str(), kStyle, esc(heading).c_str());
  if (!warnings.empty()) {
    std::fprintf(out, "<div class=\"warnings\"><strong>Warnings</strong><ul>\n");
    for (const std::string& w : warnings) std::fprintf(out, "<li>%s</li>\n", esc(w).c_str());
    std::fprintf(out, "</ul></div>\n");
  }
  std::fprintf(out,
               "<p class=\"legend\"><span style=\"background:#e4e4e4\">weekend</span>"
               "<span style=\"background:#f6c9c9\">HOLIDAYS</span>"
               "<span style=\"background:#dcd3f0\">free in the schedule's FREEDAYS calendar</span>"
               "%s</p>\n",
               diff ? "<span style=\"color:#117a2b\">+ added</span>"
                      "<span style=\"color:#b01c1c\">&minus; removed</span>"
                    : "&#9679; runs (hover: level, time key, priority)");
  std::fprintf(out, "<table class=\"grid\">\n<thead><tr class=\"months\"><th class=\"name\"></th>");
  // Each pass covers the columns from i up to the next month start. The range 12/24/2026 to
  // 01/04/2027 gives "December 2026" over 8 columns and "January 2027" over 4. Every month head
  // carries ms.
  for (std::size_t i = 0; i < cols.size();) {
    std::size_t j = i + 1;
    while (j < cols.size() && !cols[j].month_start) ++j;
    std::fprintf(out, "<th class=\"ms\" colspan=\"%zu\">%s %d</th>", j - i,
                 kMonths[(cols[i].ymd / 100) % 100 - 1], cols[i].ymd / 10000);
    i = j;
  }
  std::fprintf(out, "</tr>\n<tr class=\"days\"><th class=\"name\">schedule</th>");
  for (const Column& c : cols) {
    std::string cls = c.cls;
    if (c.month_start) cls += cls.empty() ? "ms" : " ms";
    // The class attribute is written only when a shade or ms applies. The cell shows the day of
    // the month and the weekday's first letter, and data-date holds yyyymmdd.
    std::fprintf(out, "<th%s%s%s title=\"%s\" data-date=\"%d\">%d<br>%c</th>",
                 cls.empty() ? "" : " class=\"", cls.c_str(), cls.empty() ? "" : "\"",
                 esc(c.title).c_str(), c.ymd, c.ymd % 100, weekday_name(epoch_to_weekday(c.date))[0]);
  }
  std::fprintf(out, "</tr></thead>\n<tbody>\n");
  std::string ws;
  // marks is ordered by "WS#NAME", so all of a workstation's schedules are contiguous and a
  // workstation row is written each time the part before '#' changes. Only schedules with at least
  // one mark get a row.
  for (const auto& [id, row_marks] : marks) {
    const std::string cpu = id.substr(0, id.find('#'));
    if (cpu != ws) {
      ws = cpu;
      // The span is one wider than the dates so that it covers the name column too.
      std::fprintf(out, "<tr class=\"ws\"><th colspan=\"%zu\">%s</th></tr>\n", cols.size() + 1,
                   esc(ws).c_str());
    }
    std::fprintf(out, "<tr><th class=\"name\">%s</th>", esc(id).c_str());
    const auto own = free.find(id);
    // A schedule absent from free is shaded as the column heads are.
    const html_free* f = own == free.end() ? nullptr : &own->second;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      const Shade sh = shade_of(f, cols[i]);
      std::string shade = sh.cls;
      if (cols[i].month_start) shade += shade.empty() ? "ms" : " ms";
      auto it = row_marks.find(i);
      if (it == row_marks.end()) {
        if (shade.empty()) {
          std::fprintf(out, "<td></td>");
        } else if (sh.why.empty()) {
          std::fprintf(out, "<td class=\"%s\"></td>", shade.c_str());
        } else {
          std::fprintf(out, "<td class=\"%s\" title=\"%s\"></td>", shade.c_str(),
                       esc(sh.why).c_str());
        }
        continue;
      }
      const Mark& m = it->second;
      // Only marked cells carry data-date and data-schedule. The title gives the date, level, time
      // key and priority, then "; " and the free-day reason when the cell is shaded.
      std::fprintf(out,
                   "<td class=\"%s%s%s\" data-date=\"%d\" data-schedule=\"%s\" "
                   "title=\"%s: level %d, time key %d, priority %d%s%s\">%s</td>",
                   m.cls.c_str(), shade.empty() ? "" : " ", shade.c_str(), cols[i].ymd,
                   esc(id).c_str(), show_date(cols[i].date).c_str(), m.row.level, m.row.time_key,
                   m.row.priority, sh.why.empty() ? "" : "; ", esc(sh.why).c_str(),
                   m.text.c_str());
    }
    std::fprintf(out, "</tr>\n");
  }
  std::fprintf(out, "</tbody></table>\n</body></html>\n");
}

std::string heading(const std::vector<std::int32_t>& dates, const char* what) {
  // With no dates the heading is only the word given, without a range.
  if (dates.empty()) return what;
  return std::string(what) + " " + show_date(dates.front()) + " to " + show_date(dates.back());
}

}  // namespace

// days[i] belongs to dates[i], and i is the column index. If one schedule appears twice on a day,
// the later row replaces the earlier mark.
void write_html(std::FILE* out, const std::vector<std::int32_t>& dates,
                const std::vector<std::vector<fc_row>>& days,
                const std::vector<std::string>& warnings,
                const std::vector<std::int32_t>& holidays, const html_free_days& free) {
  std::map<std::string, std::map<std::size_t, Mark>> marks;
  for (std::size_t i = 0; i < days.size(); ++i) {
    for (const fc_row& r : days[i]) {
      marks[std::string(r.cpu) + "#" + r.sched][i] = Mark{"run", "&#9679;", r};
    }
  }
  write_page(out, heading(dates, "Forecast"), columns(dates, holidays), marks, warnings, false,
             free);
}

// If a schedule has both a + and a - on one date, the later change replaces the earlier mark in
// that cell.
void write_html_diff(std::FILE* out, const std::vector<std::int32_t>& dates,
                     const std::vector<std::vector<html_change>>& changes,
                     const std::vector<std::string>& warnings,
                     const std::vector<std::int32_t>& holidays, const html_free_days& free) {
  std::map<std::string, std::map<std::size_t, Mark>> marks;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    for (const html_change& c : changes[i]) {
      marks[std::string(c.row.cpu) + "#" + c.row.sched][i] =
          Mark{c.sign == '+' ? "run added" : "run removed", c.sign == '+' ? "+" : "&minus;", c.row};
    }
  }
  write_page(out, heading(dates, "Changes to the forecast"), columns(dates, holidays), marks,
             warnings, true, free);
}

}  // namespace admin
