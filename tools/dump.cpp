// dump-schedules, dump-calendars, delete-schedule, delete-calendar.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/admin.h"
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

// Prints one schedule's stored text as it was loaded.
int print_schedule(m_dbhandle* h, const std::string& cpu, const std::string& name) {
  std::vector<std::string> lines;
  const int rc = read_schedule_text(h, cpu, name, &lines);
  for (const std::string& l : lines) std::printf("%s\n", l.c_str());
  return rc;
}

}  // namespace

int cmd_dump_schedules(const Args& args) {
  if (args.size() > 1) {
    fail("dump-schedules takes at most one WS#NAME pattern");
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
  bool first = true;
  while ((rc = m_find_schedules(h, cpu.c_str(), name.c_str(), &cursor, &rec)) == 0) {
    const std::string c = pac_to_string(rec.cpu, sizeof(rec.cpu));
    const std::string n = pac_to_string(rec.sched, sizeof(rec.sched));
    if (!first) std::printf("\n");
    first = false;
    // The text is read below the schedule just found, which stays the current
    // one, so the walk goes on from it.
    if ((rc = print_schedule(h, c, n)) != 0) break;
  }
  if (rc != 0 && rc != M_END) status = db_fail(h);
  m_unlock_schedules(h);
  m_close_data_access(&h);
  return status;
}

int cmd_dump_calendars(const Args& args) {
  if (args.size() > 1) {
    fail("dump-calendars takes at most one name pattern");
    return 1;
  }
  std::string pattern = args.empty() ? "@" : args[0];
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
  while ((rc = m_find_calendar(h, pattern.c_str(), &cursor, &rec)) == 0) found.push_back(rec);
  int status = 0;
  if (rc != M_END) status = db_fail(h);
  for (std::size_t i = 0; status == 0 && i < found.size(); ++i) {
    const std::string name = pac_to_string(found[i].name, sizeof(found[i].name));
    const std::string text = pac_to_string(found[i].text, sizeof(found[i].text));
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
    std::printf("%s\n", out.c_str());
  }
  m_unlock_calendars(h);
  m_close_data_access(&h);
  return status;
}

int cmd_delete_schedule(const Args& args) {
  if (args.size() != 1 || args[0].find_first_of("@?") != std::string::npos) {
    fail("delete-schedule needs one WS#NAME (no patterns)");
    return 1;
  }
  std::string cpu;
  std::string name;
  split_sched_id(args[0], &cpu, &name);
  if (cpu == "@") {
    fail("delete-schedule needs the workstation: WS#NAME");
    return 1;
  }
  m_dbhandle* h = open_db();
  if (h == nullptr) return 1;
  const int rc = m_delete_schedule(h, cpu.c_str(), name.c_str());
  const int status = rc == 0 ? 0 : db_fail(h);
  m_close_data_access(&h);
  return status;
}

int cmd_delete_calendar(const Args& args) {
  if (args.size() != 1 || args[0].find_first_of("@?") != std::string::npos) {
    fail("delete-calendar needs one calendar name (no patterns)");
    return 1;
  }
  std::string name = args[0];
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  m_dbhandle* h = open_db();
  if (h == nullptr) return 1;
  const int rc = m_delete_calendar(h, name.c_str());
  const int status = rc == 0 ? 0 : db_fail(h);
  m_close_data_access(&h);
  return status;
}

}  // namespace admin
