// A forecast in the formats other tools read: json for scripts, iCalendar
// for the calendar applications a team subscribes with.
#ifndef VZ_TOOLS_FORECAST_FORMATS_H
#define VZ_TOOLS_FORECAST_FORMATS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "src/vezerira/vezerira.h"
#include "tools/ical.h"

namespace admin {

// A json array of one object per run, printed as the days come:
//   {"date": "2026-12-28", "workstation": "MASTER", "schedule": "BILLING",
//    "level": 1, "time_key": 0, "priority": 60}
// and, for a --diff, "change": "+" or "-" first.
class JsonRuns {
 public:
  void head() const;
  void day(std::int32_t date, const std::vector<fc_row>& rows);
  void change(char sign, std::int32_t date, const fc_row& row);
  void tail() const;

 private:
  void object(const char* change, std::int32_t date, const fc_row& row);
  bool first_ = true;
};

// A VCALENDAR of one VEVENT per run: summary WS#NAME; with an AT time a
// timed event at that time of the day it falls on (the production day runs
// from the start option to the next start), in the AT's own zone or the
// installation's; otherwise an all-day event on the production date. The UID
// is made of the schedule and the production date, so a calendar subscribed
// to the forecast updates its events instead of doubling them.
class IcsRuns {
 public:
  // Takes each schedule's AT; start is the production day's start (hhmm).
  void learn(const std::vector<fc_schedule>& schedules, int start);
  void head();
  void day(std::int32_t date, const std::vector<fc_row>& rows);
  void tail();

 private:
  struct At {
    int hhmm;
    int days;
    std::string zone;  // region name, empty for UTC
  };
  std::map<std::string, At> at_;
  std::vector<std::string> zones_;
  int start_ = 0;
  IcsWriter out_;
};

}  // namespace admin

#endif
