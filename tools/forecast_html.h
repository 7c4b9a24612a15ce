// The html form of a forecast: one self-contained page (no script, no file or
// address outside it) with the warnings on top and a grid below, a row per
// schedule grouped by workstation and a column per date.
#ifndef VZ_TOOLS_FORECAST_HTML_H
#define VZ_TOOLS_FORECAST_HTML_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "src/vezerira/vezerira.h"

namespace admin {

// A run a change adds ('+') or removes ('-') on a date.
struct html_change {
  char sign;
  fc_row row;
};

// Column heads shade the weekend, the dates of HOLIDAYS (holidays) and the
// dates that FREEDAYS calendars of the schedules shown make free (free_days,
// with the calendars' names). Every mark is a cell of class "run" with the
// date (yyyymmdd) in data-date and WS#NAME in data-schedule; level, time key
// and priority show on hover.
void write_html(std::FILE* out, const std::vector<std::int32_t>& dates,
                const std::vector<std::vector<fc_row>>& days,
                const std::vector<std::string>& warnings,
                const std::vector<std::int32_t>& holidays,
                const std::map<std::int32_t, std::vector<std::string>>& free_days);
// The same grid with only what a change adds (class "run added") and removes
// (class "run removed").
void write_html_diff(std::FILE* out, const std::vector<std::int32_t>& dates,
                     const std::vector<std::vector<html_change>>& changes,
                     const std::vector<std::string>& warnings,
                     const std::vector<std::int32_t>& holidays,
                     const std::map<std::int32_t, std::vector<std::string>>& free_days);

}  // namespace admin

#endif
