// Both writers print as the forecast goes, day by day: a year of a large
// installation is millions of runs, more than is worth holding.
#include "tools/forecast_formats.h"

#include <algorithm>
#include <cstdio>

#include "tools/forecast.h"
#include "utils/src/libs/dates/dates.h"
#include "utils/src/libs/tz/tz.h"

namespace admin {
namespace {

// One day in the units of the epoch dates that timed() receives: an AT with one day of offset
// moves the date by 86400.
constexpr std::int32_t kDay = 86400;

std::string json_string(const char* s) {
  std::string t = "\"";
  for (const char* p = s; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      t += '\\';
      t += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      t += buf;
    } else {
      t += static_cast<char>(c);
    }
  }
  return t + "\"";
}

}  // namespace

void JsonRuns::head() const { std::fputs("[", stdout); }

// Each object but the first is preceded by a comma, and each starts on its own indented line;
// first_ is shared by day() and change(), so both kinds of object can be mixed in one array.
void JsonRuns::object(const char* change, std::int32_t date, const fc_row& row) {
  std::printf("%s\n  {", first_ ? "" : ",");
  first_ = false;
  if (change != nullptr) std::printf("\"change\": %s, ", json_string(change).c_str());
  std::printf("\"date\": \"%s\", \"workstation\": %s, \"schedule\": %s, \"level\": %d, "
              "\"time_key\": %d, \"priority\": %d}",
              iso_date(date).c_str(), json_string(row.cpu).c_str(),
              json_string(row.sched).c_str(), row.level, row.time_key, row.priority);
}

void JsonRuns::day(std::int32_t date, const std::vector<fc_row>& rows) {
  for (const fc_row& row : rows) object(nullptr, date, row);
}

// The sign becomes a one-character string, so "change" is written as "+" or "-".
void JsonRuns::change(char sign, std::int32_t date, const fc_row& row) {
  const char text[2] = {sign, '\0'};
  object(text, date, row);
}

// With no object written the output is "[]"; otherwise the bracket closes on a line after the last
// object.
void JsonRuns::tail() const { std::fputs(first_ ? "]\n" : "\n]\n", stdout); }

// Must run before head(), which resolves the zones gathered here. Only the last AT entry of a
// schedule counts, and a schedule without one gets no entry, so day() writes it as an all-day
// event. A local zone named UTC is kept as empty.
void IcsRuns::learn(const std::vector<fc_schedule>& schedules, int start) {
  start_ = start;
  std::string local = local_zone_name();
  if (local == "UTC") local.clear();
  for (const fc_schedule& s : schedules) {
    const sch_entry* at = nullptr;
    for (const sch_entry& e : s.rules.entries)
      if (e.kind == sch_entry_kind::kAt) at = &e;
    if (at == nullptr) continue;
    At a{at->at_time, at->at_offset, local};
    if (at->at_zone[0] != '\0') {
      char region[64] = "";
      // When the AT's zone has no region name, the installation's zone stays.
      if (libtz_map_jdk117_name(at->at_zone, region, sizeof region) == 1) a.zone = region;
    }
    if (!a.zone.empty() && std::find(zones_.begin(), zones_.end(), a.zone) == zones_.end()) {
      zones_.push_back(a.zone);
    }
    at_[std::string(s.cpu) + "#" + s.sched] = a;
  }
}

// Each zone is offered to the writer once; out_.zone() tells whether it could be described, and
// only those are kept.
void IcsRuns::head() {
  out_.begin("Batch forecast", "");
  std::vector<std::string> known;
  for (const std::string& z : zones_)
    if (out_.zone(z)) known.push_back(z);
  // A zone libical does not know could not be described: its times go in UTC
  // rather than under a TZID no application can resolve.
  for (auto& [id, a] : at_) {
    if (!a.zone.empty() && std::find(known.begin(), known.end(), a.zone) == known.end()) {
      a.zone.clear();
    }
  }
  // Each part is printed and the writer emptied, so every call writes only its own text.
  std::fputs(out_.text().c_str(), stdout);
  out_.clear();
}

void IcsRuns::day(std::int32_t date, const std::vector<fc_row>& rows) {
  for (const fc_row& row : rows) {
    const std::string id = std::string(row.cpu) + "#" + row.sched;
    // For example, 12/28/26 and MASTER#BILLING give "20261228-MASTER-BILLING@vezerira-forecast".
    const std::string uid = std::to_string(ccyymmdd(date)) + "-" + row.cpu + "-" + row.sched +
                            "@vezerira-forecast";
    const std::string what = "production day " + show_date(date) + ": level " +
                             std::to_string(row.level) + ", time key " +
                             std::to_string(row.time_key) + ", priority " +
                             std::to_string(row.priority);
    auto it = at_.find(id);
    if (it == at_.end()) {
      out_.all_day(uid, id, date, what);
    } else {
      // An AT before the start of the production day falls on the next day.
      const At& a = it->second;
      // With the start at 0600, an AT of 0500 and no day offset gives days 1, the next calendar
      // day; an AT of 0700 stays on the production date.
      const int days = a.days + (a.hhmm < start_ ? 1 : 0);
      out_.timed(uid, id, date + days * kDay, a.hhmm, a.zone, what);
    }
  }
  std::fputs(out_.text().c_str(), stdout);
  out_.clear();
}

void IcsRuns::tail() {
  out_.end();
  std::fputs(out_.text().c_str(), stdout);
  out_.clear();
}

}  // namespace admin
