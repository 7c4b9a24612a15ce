// The what-if of forecast --with: the forecast as it would be after loading
// some schedule and calendar files, made without loading them.
//
// The files are checked by the loads' own checks (load.h), which report a
// refusal exactly as load-calendars and load-schedules report it, and then
// take the place of the stored schedules and calendars of the same names in
// memory, as those loads would store them: the calendars first, a later one
// of a name over an earlier one, dates as the database gives them back; then
// the schedules, each parsed from the text the database would give back and
// put where the walk of the database would meet it. The run-cycle rules ask
// the what-if's calendars before the database (runcycle_overlay). Nothing is
// written, in the installation or anywhere else: the database stays locked
// for reading, as for any forecast, from the forecast of things as they are
// to the forecast of the change.
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tools/forecast.h"
#include "tools/load.h"
#include "utils/src/libs/text/text.h"

namespace fs = std::filesystem;

namespace admin {
namespace {

// The files as a load run on them from elsewhere names them in its messages.
Args absolute(const std::vector<std::string>& files) {
  Args out;
  for (const std::string& f : files) {
    std::error_code ec;
    const fs::path p = fs::absolute(f, ec);
    out.push_back(ec ? f : p.string());
  }
  return out;
}

}  // namespace

bool Recorded::change(const std::vector<std::string>& calendar_files,
                      const std::vector<std::string>& schedule_files) {
  m_dbhandle* h = db();
  if (h == nullptr) return false;
  const short version = env_->db_version;

  runcycle_calendars calendars = calendars_;
  std::map<std::string, bool> rules = rules_;
  if (!calendar_files.empty()) {
    Inputs files;
    std::vector<CheckedCalendar> checked;
    if (!files.take(absolute(calendar_files)) || !check_calendar_files(h, files, &checked)) {
      fail("forecast: the calendars given with --with are refused as a load would refuse them; "
           "nothing was forecast");
      return false;
    }
    for (CheckedCalendar& c : checked) {
      m_cal_dates_as_stored(version, &c.dates);
      calendars.dates[c.name] = std::move(c.dates);
      rules[c.name] = c.keeps_rules;
    }
  }

  std::vector<fc_schedule> given;
  if (!schedule_files.empty()) {
    Inputs files;
    const auto take = [&](const CheckedSchedule& c, const std::vector<std::string>& lines) {
      std::string text;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
      }
      given.emplace_back();
      fc_schedule& s = given.back();
      bounded_copy(s.cpu, sizeof s.cpu, c.cpu.c_str());
      bounded_copy(s.sched, sizeof s.sched, c.name.c_str());
      fc_parse(&s, text, version, env_->this_cpu_name);
    };
    if (!files.take(absolute(schedule_files)) ||
        !check_schedule_files(files, m_name_width(version), take)) {
      fail("forecast: the schedules given with --with are refused as a load would refuse them; nothing "
           "was forecast");
      return false;
    }
  }

  for (fc_schedule& s : given) fc_put(&scheds_, version, std::move(s));
  calendars_ = std::move(calendars);
  rules_ = std::move(rules);
  runcycle_overlay(&calendars_);
  return true;
}

bool Recorded::calendar(const std::string& name, bool* exists,
                        std::vector<std::int32_t>* dates) const {
  if (const auto it = calendars_.dates.find(name); it != calendars_.dates.end()) {
    *exists = true;
    if (dates != nullptr) *dates = it->second;
    return true;
  }
  m_dbhandle* h = db();
  m_cal_rec r{};
  int cursor = 0;
  *exists = m_find_calendar(h, name.c_str(), &cursor, &r) == 0;
  if (!*exists || dates == nullptr) return true;
  dates->clear();
  return m_read_all_cal_dates(h, name.c_str(), dates) == 0;
}

bool Recorded::calendar_has_rules(const std::string& name) const {
  if (const auto it = rules_.find(name); it != rules_.end()) return it->second;
  return admin::calendar_has_rules(name);
}

}  // namespace admin
