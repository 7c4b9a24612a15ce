// The names of tools/complete.h.
#include "tools/complete.h"

#include <cctype>
#include <cstdio>
#include <string>

#include "tools/admin.h"
#include "utils/src/libs/text/text.h"

namespace admin {

// Upper-cases WORD, then returns 0 without printing if it holds a pattern character, and 1 for an
// unknown kind or an unreadable database; otherwise it walks the index and prints each match.
int complete_names(const std::string& kind, const std::string& word) {
  std::string prefix = word;
  for (char& c : prefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A typed pattern character would make the walk's pattern mean something else.
  if (prefix.find_first_of("@?") != std::string::npos) return 0;
  if (kind != "schedules" && kind != "calendars") return 1;
  m_dbhandle* h = open_db();
  if (h == nullptr) return 1;
  int rc;
  int cursor = 0;
  if (kind == "schedules") {
    // With the workstation typed whole, the walk is narrowed to it.
    const std::size_t hash = prefix.find('#');
    // Example: "ws1#ab" gives prefix "WS1#AB", cpu "WS1" and name "AB@"; without a '#', both are
    // "@" and every schedule is walked.
    const std::string cpu = hash == std::string::npos ? "@" : prefix.substr(0, hash);
    const std::string name = hash == std::string::npos ? "@" : prefix.substr(hash + 1) + "@";
    m_sched_rec rec{};
    while ((rc = m_find_schedules(h, cpu.c_str(), name.c_str(), &cursor, &rec)) == 0) {
      const std::string id = pac_to_string(rec.cpu, sizeof(rec.cpu)) + "#" +
                             pac_to_string(rec.sched, sizeof(rec.sched));
      // Needed because a walk without '#' returns every schedule: prefix "WS" keeps "WS1#X" and
      // drops "AB#X".
      if (id.compare(0, prefix.size(), prefix) == 0) std::printf("%s\n", id.c_str());
    }
  } else {
    const std::string pattern = prefix + "@";
    m_cal_rec rec{};
    while ((rc = m_find_calendar(h, pattern.c_str(), &cursor, &rec)) == 0)
      std::printf("%s\n", pac_to_string(rec.name, sizeof(rec.name)).c_str());
  }
  m_close_data_access(&h);
  // rc is the last find's code, so only a walk that ran to M_END counts as success.
  return rc == M_END ? 0 : 1;
}

}  // namespace admin
