// The html form of a forecast: one self-contained page (no script, no file or
// address outside it) with the warnings on top and a grid below, a row per
// schedule grouped by workstation and a column per date.
#ifndef VZ_TOOLS_FORECAST_HTML_H
#define VZ_TOOLS_FORECAST_HTML_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "src/vezerira/vezerira.h"

namespace admin {

// A run a change adds ('+') or removes ('-') on a date.
struct html_change {
  char sign;
  fc_row row;
};

// The free days of one schedule, as its run cycle sees them.
struct html_free {
  std::string calendar;          // its FREEDAYS calendar; empty: the weekend and HOLIDAYS
  int weekend = 3;               // with a calendar: sch_free_weekend, the weekend days free
  std::set<std::int32_t> dates;  // with a calendar: its dates in the range
};
using html_free_days = std::map<std::string, html_free>;  // by WS#NAME

// Column heads shade the installation's weekend and the dates of HOLIDAYS
// (holidays); each cell is shaded by its own schedule's free days (free, by
// WS#NAME; a schedule not in it has the installation's), with why in its
// title. Every mark is a cell of class "run" with the
// date (yyyymmdd) in data-date and WS#NAME in data-schedule; level, time key
// and priority show on hover.
void write_html(std::FILE* out, const std::vector<std::int32_t>& dates,
                const std::vector<std::vector<fc_row>>& days,
                const std::vector<std::string>& warnings,
                const std::vector<std::int32_t>& holidays, const html_free_days& free);
// The same grid with only what a change adds (class "run added") and removes
// (class "run removed").
void write_html_diff(std::FILE* out, const std::vector<std::int32_t>& dates,
                     const std::vector<std::vector<html_change>>& changes,
                     const std::vector<std::string>& warnings,
                     const std::vector<std::int32_t>& holidays, const html_free_days& free);

}  // namespace admin

#endif
