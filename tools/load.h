// What load-schedules and load-calendars check before they store anything,
// for the loads themselves and for a what-if (forecast --with), which takes
// the checked schedules and calendars in memory instead of storing them: one
// set of rules, one set of refusals.
#ifndef VZ_TOOLS_LOAD_H
#define VZ_TOOLS_LOAD_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/admin.h"

namespace admin {

// A schedule statement that passed every check of load-schedules.
struct CheckedSchedule {
  std::size_t file = 0;      // index into the files checked
  int first_line = 0;
  std::string cpu;           // upper case; this workstation when the text names none
  std::string name;
  std::uint64_t digest = 0;  // of its lines, to know it is still the text checked
};

// Checks the files as load-schedules does: each file's structure first, then
// every statement's names (width characters at most) and its full parse. A
// file refused for its structure has none of its statements checked. each
// receives every statement that passed, in file order, with its lines (right
// trimmed, as they are stored). False when anything was refused: the refusals
// are reported, then "nothing was stored".
bool check_schedule_files(
    const Inputs& files, int width,
    const std::function<void(const CheckedSchedule&, const std::vector<std::string>& lines)>&
        each);

// A calendar as load-calendars stores it.
struct CheckedCalendar {
  std::string name;
  std::vector<std::int32_t> dates;  // its rules expanded, its exclusions applied
  bool keeps_rules = false;         // its source is kept for extend-calendars
};

// Reads and checks calendar files as load-calendars does without options
// (rules expanded to the default horizon), the exclusions of EXCEPT taken from
// this load's calendars or else the stored ones of h. out receives the
// calendars in the order the load stores them (a later one of the same name
// replaces an earlier one). False when anything was refused: the refusals
// are reported, then "nothing was stored".
bool check_calendar_files(m_dbhandle* h, const Inputs& files, std::vector<CheckedCalendar>* out);

}  // namespace admin

#endif
