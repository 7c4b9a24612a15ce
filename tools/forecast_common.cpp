// What forecast and explain share: dates on the command line and on output,
// and the database opened, locked and recorded once for many dates.
#include <cctype>
#include <cstring>
#include <new>
#include <string>

#include "src/libs/opts/opts.h"
#include "tools/forecast.h"
#include "tools/ical.h"
#include "utils/src/libs/dates/dates.h"
#include "utils/src/libs/msg/msg.h"
#include "utils/src/libs/text/text.h"

namespace admin {
namespace {

// Stands in for the selection's message 2207/30 while a forecast evaluates:
// a missing calendar is reported once, as a warning of the forecast itself,
// not once per schedule and date.
runcycle_silent quiet;

// The error of a stored text that the selection would stop on, in words.
std::string rules_error(const fc_schedule& s) {
  const sch_rules& r = s.rules;
  std::string why;
  switch (r.stop) {
    case sch_stop::kParserFailed:
      why = r.parse_result == 2 ? "the parser's stack overflowed" : "the parser could not go on";
      break;
    default:
      why = r.error_text;
      break;
  }
  return std::string("the stored text of ") + s.cpu + "#" + s.sched + " has an error at line " +
         std::to_string(r.error_line) + " that the selection of this date reaches: " + why +
         " (vezerira would stop with status 2)";
}

}  // namespace

bool parse_date_arg(const std::string& text, std::int32_t* epoch) {
  if (parse_iso_date(text, epoch)) return true;
  int value = 0;
  bool digits = text.size() == 8;
  for (char c : text) digits = digits && std::isdigit(static_cast<unsigned char>(c)) != 0;
  if (digits) {
    const std::string ymd = text.substr(0, 4) + "/" + text.substr(4, 2) + "/" + text.substr(6, 2);
    if (edit_date(ymd.c_str(), &value, 0) == 1) {
      *epoch = value;
      return true;
    }
    return false;
  }
  if (text.empty() || edit_date(text.c_str(), &value, im_dateformat()) != 1) return false;
  *epoch = value;
  return true;
}

int production_day_start() {
  int flags[1] = {0};
  short start = 0;
  m_get_opts(flags, OPT_START, &start, 0);
  return start >= 0 && start / 100 < 24 && start % 100 < 60 ? start : 0;
}

std::string show_date(std::int32_t epoch) {
  char buf[32] = "";
  c_convert_date(epoch, buf, sizeof buf, im_dateformat());
  return buf;
}

const char* weekday_name(int day) {
  static const char* const kNames[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                       "Friday", "Saturday", "Sunday"};
  return day >= 0 && day < 7 ? kNames[day] : "?";
}

std::string split_schedule_name(const std::string& text, std::string* cpu, std::string* sched) {
  const std::size_t hash = text.find('#');
  if (hash == std::string::npos) {
    char this_cpu[kCpuNameMax + 1] = {};
    u_get_this_cpu(this_cpu);
    *cpu = this_cpu;
    *sched = text;
  } else {
    *cpu = text.substr(0, hash);
    *sched = text.substr(hash + 1);
  }
  std::string why = check_name(cpu, kVzNameMax);
  if (why.empty()) why = check_name(sched, kVzNameMax);
  return why;
}

Recorded::~Recorded() { close(); }

void Recorded::close() {
  if (env_ == nullptr) return;
  runcycle_observe(nullptr);
  runcycle_overlay(nullptr);
  calendars_.dates.clear();
  rules_.clear();
  if (locked_) {
    m_unlock_schedules(env_->dbcom);
    m_unlock_calendars(env_->dbcom);
    locked_ = false;
  }
  m_close_data_access(&env_->dbcom);
  free_vezerira_env_lists(env_);
  delete env_;
  env_ = nullptr;
  scheds_.clear();
  error_.clear();
  db_failed_ = false;
}

bool Recorded::open(std::int32_t first_date) {
  close();
  m_dbhandle* h = open_db();
  if (h == nullptr) return false;
  env_ = new (std::nothrow) vezerira_env{};
  if (env_ == nullptr) {
    m_close_data_access(&h);
    fail(current_command(), "out of memory");
    return false;
  }
  env_->dbcom = h;
  m_get_db_version(h, &env_->db_version);
  u_get_this_cpu(env_->this_cpu_name);
  env_->sched_date = first_date;

  // The selection's locks, in its order; the handle never waits, so a load
  // at work is refused at once instead of being waited for.
  int rc = m_lock_schedules(h);
  if (rc == 0) {
    rc = m_lock_calendars(h);
    if (rc != 0) m_unlock_schedules(h);
  }
  if (rc != 0) {
    char text[M_MSG_SIZE] = {};
    unsigned short len = 0;
    m_access_err_msg(h, text, &len);
    fail(rc == M_KEYED ? current_command() + ": the database is in use by a load or another "
                                             "change; try again when it has finished (" + text + ")"
                       : current_command() + ": " + text);
    close();
    return false;
  }
  locked_ = true;
  selection_start(env_);
  runcycle_start_run(env_);
  runcycle_observe(&quiet);
  rc = fc_record(h, env_->db_version, env_->this_cpu_name, &scheds_);
  if (rc != 0) {
    db_fail(h);
    close();
    return false;
  }
  return true;
}

std::vector<fc_row> Recorded::select(std::int32_t date, long observed,
                                     runcycle_observer* observer) {
  runcycle_observe(&quiet);
  // A failure that would have ended the selection ends the forecast: the
  // first one is kept, with the message the selection gives it.
  auto stop = [this](const run_status& s) {
    if (s.goes_on() || !error_.empty()) return;
    error_ = s.message().text();
    db_failed_ = true;
  };
  stop(fc_start_date(env_, date));
  for (std::size_t i = 0; i < scheds_.size(); ++i) {
    runcycle_verdict verdict;
    run_status status;
    if (static_cast<long>(i) == observed) {
      runcycle_observe(observer);
      verdict = fc_replay(scheds_[i], &status);
      runcycle_observe(&quiet);
    } else {
      verdict = fc_replay(scheds_[i], &status);
    }
    stop(status);
    if (verdict == runcycle_verdict::kError && error_.empty()) error_ = rules_error(scheds_[i]);
    if (verdict == runcycle_verdict::kFailed && error_.empty()) {
      const runcycle_failure* f = runcycle_failed();
      msg::LongText text;
      error_ = msg::to_long_text(text, f->id, f->text);
      db_failed_ = true;
    }
  }
  run_status status;
  std::vector<fc_row> rows = fc_read_selection(&status);
  stop(status);
  return rows;
}

}  // namespace admin
