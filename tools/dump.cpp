// dump-schedules, dump-calendars, delete-schedule, delete-calendar.
//
// A dump is printed only when it is whole: the locks refuse while an
// interrupted change's undo journal waits for a rebuild, and a schedule or
// calendar left half-stored stops the dump with its name, before anything is
// printed. A delete is one journaled change, like a load.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/admin.h"
#include "tools/ical.h"
#include "tools/progress.h"
#include "utils/src/libs/dates/dates.h"
#include "utils/src/libs/text/text.h"

namespace admin {
namespace {

// "WS#NAME" into its parts; a pattern without '#' names schedules of any
// workstation.
void split_sched_id(const std::string& id, std::string* cpu, std::string* name) {
  const std::size_t hash = id.find('#');
  if (hash == std::string::npos) {
    *cpu = "@";
    *name = id;
  } else {
    *cpu = id.substr(0, hash);
    *name = id.substr(hash + 1);
  }
  for (std::string* s : {cpu, name})
    for (char& c : *s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// Appends one schedule's stored text, as it was loaded, to out.
int dump_schedule(m_dbhandle* h, const std::string& cpu, const std::string& name,
                  std::string* out) {
  std::vector<std::string> lines;
  const int rc = m_read_schedule_text(h, cpu.c_str(), name.c_str(), &lines);
  for (const std::string& l : lines) *out += l + "\n";
  return rc;
}

// A name for delete-schedule and delete-calendar: checked as the loaders check
// the names they store, so that no other name reaches the database (a long one
// would be cut to the key width and name another record).
bool delete_name(std::string* name, int width) {
  if (std::string why = check_name(name, width); !why.empty()) {
    fail(current_command(), why);
    return false;
  }
  return true;
}

// Every date of a calendar, ascending: M_END when all were read, else the
// database code.
int read_all_dates(m_dbhandle* h, const std::string& name, std::vector<std::int32_t>* out) {
  std::int32_t from = 1;
  std::int32_t dates[64];
  int count = 64;
  int rc;
  while ((rc = m_read_cal_dates(h, name.c_str(), &from, dates, &count)) == 0) {
    for (int k = 0; k < count && k < 64; ++k) out->push_back(dates[k]);
    count = 64;
  }
  return rc;
}

}  // namespace

int cmd_dump_schedules(const Args& args) {
  if (args.size() > 1) {
    fail("dump-schedules: takes at most one WS#NAME pattern");
    return 1;
  }
  std::string cpu = "@";
  std::string name = "@";
  if (!args.empty()) split_sched_id(args[0], &cpu, &name);
  m_dbhandle* h = open_db();
  if (h == nullptr) return 1;
  if (m_lock_schedules(h) != 0) {
    const int rc = db_fail(h);
    m_close_data_access(&h);
    return rc;
  }
  m_sched_rec rec{};
  int cursor = 0;
  int rc;
  int status = 0;
  std::string out;
  bool first = true;
  Progress progress("read", "schedules", 0);
  std::size_t count = 0;
  while ((rc = m_find_schedules(h, cpu.c_str(), name.c_str(), &cursor, &rec)) == 0) {
    progress.update(++count);
    const std::string c = pac_to_string(rec.cpu, sizeof(rec.cpu));
    const std::string n = pac_to_string(rec.sched, sizeof(rec.sched));
    if (!first) out += "\n";
    first = false;
    // The text is read below the schedule just found, which stays the current
    // one, so the walk goes on from it.
    if ((rc = dump_schedule(h, c, n, &out)) != 0) break;
  }
  if (rc != 0 && rc != M_END) status = db_fail(h);
  progress.end();
  m_unlock_schedules(h);
  m_close_data_access(&h);
  if (status == 0) std::fputs(out.c_str(), stdout);
  return status;
}

int cmd_dump_calendars(const Args& args) {
  std::string pattern;
  std::string format = "text";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--format" || args[i].starts_with("--format=")) {
      if (args[i] == "--format" && i + 1 >= args.size()) {
        fail("dump-calendars: --format needs a value");
        return 1;
      }
      format = args[i] == "--format" ? args[++i] : args[i].substr(9);
      if (format != "text" && format != "ics") {
        fail("dump-calendars: --format must be text or ics, not \"" + format + "\"");
        return 1;
      }
    } else if (pattern.empty() && !args[i].starts_with("--")) {
      pattern = args[i];
    } else {
      fail("dump-calendars: takes at most one name pattern and --format");
      return 1;
    }
  }
  if (pattern.empty()) pattern = "@";
  for (char& c : pattern) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  m_dbhandle* h = open_db();
  if (h == nullptr) return 1;
  if (m_lock_calendars(h) != 0) {
    const int rc = db_fail(h);
    m_close_data_access(&h);
    return rc;
  }
  std::vector<m_cal_rec> found;
  m_cal_rec rec{};
  int cursor = 0;
  int rc;
  Progress progress("read", "calendars", 0);
  while ((rc = m_find_calendar(h, pattern.c_str(), &cursor, &rec)) == 0) {
    found.push_back(rec);
    progress.update(found.size());
  }
  progress.end();
  int status = 0;
  if (rc != M_END) status = db_fail(h);
  std::string dump;
  IcsWriter ics;
  for (std::size_t i = 0; status == 0 && i < found.size(); ++i) {
    const std::string name = pac_to_string(found[i].name, sizeof(found[i].name));
    const std::string text = pac_to_string(found[i].text, sizeof(found[i].text));
    if (format == "ics") {
      // A UID of the calendar and the date: loading the dump again into a
      // subscribed application updates its events instead of doubling them.
      ics.begin(name, text);
      std::vector<std::int32_t> dates;
      if ((rc = read_all_dates(h, name, &dates)) != M_END) {
        status = db_fail(h);
        break;
      }
      for (std::int32_t d : dates) {
        ics.all_day(name + "-" + std::to_string(ccyymmdd(d)) + "@vezerira-calendar", name, d,
                    text);
      }
      ics.end();
      continue;
    }
    std::string out = name;
    if (!text.empty()) {
      out += " \"";
      for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    }
    std::int32_t from = 1;
    std::int32_t dates[16];
    int count = 16;
    int on_line = 0;
    while ((rc = m_read_cal_dates(h, name.c_str(), &from, dates, &count)) == 0) {
      for (int k = 0; k < count; ++k) {
        if (on_line == 8) {
          out += "\n";
          on_line = 0;
        }
        out += " " + std::to_string(ccyymmdd(dates[k]));
        ++on_line;
      }
      count = 16;
    }
    if (rc != M_END) {
      status = db_fail(h);
      break;
    }
    dump += out + "\n";
  }
  m_unlock_calendars(h);
  m_close_data_access(&h);
  if (status == 0) std::fputs(format == "ics" ? ics.text().c_str() : dump.c_str(), stdout);
  return status;
}

int cmd_delete_schedule(const Args& args) {
  if (args.size() != 1 || args[0].find_first_of("@?") != std::string::npos) {
    fail("delete-schedule: needs one WS#NAME (no patterns)");
    return 1;
  }
  std::string cpu;
  std::string name;
  split_sched_id(args[0], &cpu, &name);
  if (cpu == "@") {
    fail("delete-schedule: needs the workstation: WS#NAME");
    return 1;
  }
  m_dbhandle* h = open_db();
  if (h == nullptr) return 1;
  short version = 1;
  m_get_db_version(h, &version);
  const int width = m_name_width(version);
  if (!delete_name(&cpu, width) || !delete_name(&name, width)) {
    m_close_data_access(&h);
    return 1;
  }
  const std::vector<std::pair<std::string, std::string>> keys = {{cpu, name}};
  return change_journaled(
      h, ChangePlan{M_FILE_MASTSKED, "schedule", nullptr, 1,
                    [&] { return m_begin_change_schedules(h, keys); },
                    [&](std::size_t) { return m_delete_schedule(h, cpu.c_str(), name.c_str()); },
                    [&](std::size_t) { return cpu + "#" + name; }});
}

int cmd_delete_calendar(const Args& args) {
  if (args.size() != 1 || args[0].find_first_of("@?") != std::string::npos) {
    fail("delete-calendar: needs one calendar name (no patterns)");
    return 1;
  }
  std::string name = args[0];
  if (!delete_name(&name, 8)) return 1;
  m_dbhandle* h = open_db();
  if (h == nullptr) return 1;
  const std::vector<std::string> names = {name};
  // Its rules go with it, or extend-calendars would bring it back.
  return change_journaled(
      h, ChangePlan{M_FILE_CALENDARS, "calendar", nullptr, 1,
                    [&] { return m_begin_change_calendars(h, names); },
                    [&](std::size_t) { return m_delete_calendar(h, name.c_str()); },
                    [&](std::size_t) { return name; },
                    [&] {
                      drop_calendar_rules(name);
                      return true;
                    }});
}

}  // namespace admin
