// forecast and explain: which schedules the selection picks on which dates,
// and why one schedule runs or not on one date. Both evaluate the stored run
// cycles with the selection's own rules and resolver (src/vezerira), parsing
// each schedule once for all dates; both are read-only and refuse, never
// wait, while a load holds the database.
#ifndef VZ_TOOLS_FORECAST_H
#define VZ_TOOLS_FORECAST_H

#include <cstdint>
#include <string>
#include <vector>

#include "src/vezerira/vezerira.h"
#include "tools/admin.h"

namespace admin {

int cmd_forecast(const Args& args);
int cmd_explain(const Args& args);

// Copies the installation in use into the empty directory to as an
// installation of its own, for a what-if to load into; false (reported) when
// it cannot be copied, or not so that every database file of the copy lies
// inside it.
bool copy_installation(const std::string& to);

// A date given as yyyymmdd, as ISO 8601 (2026-12-01) or in the
// installation's date format; false when it is none of them.
bool parse_date_arg(const std::string& text, std::int32_t* epoch);
// The start of the production day (hhmm, the start option; 0 when unusable).
int production_day_start();
// A date in the installation's format ("12/28/26").
std::string show_date(std::int32_t epoch);
// 0 Monday .. 6 Sunday.
int weekday_of(std::int32_t epoch);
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
  std::string error_;
  bool db_failed_ = false;
};

}  // namespace admin

#endif
