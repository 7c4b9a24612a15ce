// forecast and explain: which schedules the selection picks on which dates,
// and why one schedule runs or not on one date. Both evaluate the stored run
// cycles with the selection's own rules and resolver (src/vezerira), parsing
// each schedule once for all dates; both are read-only and refuse, never
// wait, while a load holds the database. A what-if (forecast --with) puts
// the schedules and calendars of files, checked as the loads check them, in
// front of the stored ones in memory.
#ifndef VZ_TOOLS_FORECAST_H
#define VZ_TOOLS_FORECAST_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "src/vezerira/vezerira.h"
#include "tools/admin.h"

namespace admin {

int cmd_forecast(const Args& args);
int cmd_explain(const Args& args);

// A date given as yyyymmdd, as ISO 8601 (2026-12-01) or in the
// installation's date format; false when it is none of them.
bool parse_date_arg(const std::string& text, std::int32_t* epoch);
// The start of the production day (hhmm, the start option; 0 when unusable).
int production_day_start();
// A date in the installation's format ("12/28/26").
std::string show_date(std::int32_t epoch);
// The name of a day of the week, 0 Monday .. 6 Sunday (epoch_to_weekday).
const char* weekday_name(int day);
// "WS#NAME" or "NAME" (this workstation) split and checked; the reason when
// refused.
std::string split_schedule_name(const std::string& text, std::string* cpu, std::string* sched);

// The database opened and locked for reading as the selection locks it, its
// schedules recorded once. open() reports and returns false when a load
// holds the database (never waits), when a change waits for a rebuild, or on
// any database error. The locks go with the object.
class Recorded {
 public:
  Recorded() = default;
  Recorded(const Recorded&) = delete;
  Recorded& operator=(const Recorded&) = delete;
  ~Recorded();
  bool open(std::int32_t first_date);
  // The day's selection; observe_for (may be null) observes the evaluation of
  // the schedule at that index only, every other one is quiet.
  std::vector<fc_row> select(std::int32_t date, long observed = -1,
                             runcycle_observer* observer = nullptr);
  m_dbhandle* db() const { return env_ != nullptr ? env_->dbcom : nullptr; }
  const std::vector<fc_schedule>& schedules() const { return scheds_; }
  // The what-if (whatif.cpp): the calendars of calendar_files, then the
  // schedules of schedule_files, checked as load-calendars and load-schedules
  // check them and refused with their messages, take the place of the stored
  // ones of the same names, or are added, for every later select(), exactly
  // as those loads would store them; nothing is written anywhere. False
  // (reported) when a file is refused: the object is then as it was.
  bool change(const std::vector<std::string>& calendar_files,
              const std::vector<std::string>& schedule_files);
  // A calendar as select() sees it (the what-if's before the database's):
  // *exists, and its dates in the database's order when dates is not null.
  // False on a database error (not reported).
  bool calendar(const std::string& name, bool* exists, std::vector<std::int32_t>* dates) const;
  // Whether the calendar's dates come from rules kept for extend-calendars
  // (after the what-if, as its load would leave them).
  bool calendar_has_rules(const std::string& name) const;
  // Empty, or the first stored text whose error a selection reached, as the
  // selection would stop on it: which schedule, the line and the error.
  const std::string& error() const { return error_; }
  // The error is a database failure met while deciding (the selection stops
  // on it with status 1), not an error of a stored text.
  bool db_failed() const { return db_failed_; }
  // Ends the locks and the handle before the object goes (a what-if reopens).
  void close();

 private:
  vezerira_env* env_ = nullptr;
  bool locked_ = false;
  std::vector<fc_schedule> scheds_;
  runcycle_calendars calendars_;      // the what-if's
  std::map<std::string, bool> rules_;  // of the what-if's calendars: kept rules
  std::string error_;
  bool db_failed_ = false;
};

}  // namespace admin

#endif
