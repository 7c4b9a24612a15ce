// explain: why one schedule does or does not run on one date, told from the
// observation points of the run-cycle rules while the day's selection is
// made exactly as the forecast makes it (and so as vezerira -date makes it):
// each clause and item in the order tested, the free days with their source,
// the dates a free-day rule moved through, an offset's starting date, the
// verdict, and for a selected schedule its place in the day's order and its
// predecessors found or ignored.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "tools/forecast.h"
#include "tools/ical.h"
#include "utils/src/libs/dates/dates.h"

namespace admin {
namespace {

// Gives an empty text for 0 or any other value, so callers print a rule name only where one is
// set.
const char* rule_name(int rule) {
  switch (rule) {
    case kFdPrev: return "FDPREV";
    case kFdNext: return "FDNEXT";
    case kFdIgnore: return "FDIGNORE";
    default: return "";
  }
}

// The weekday name, then the date in show_date's form.
std::string day_text(std::int32_t d) {
  return std::string(weekday_name(epoch_to_weekday(d))) + " " + show_date(d);
}

// Tested in order: a fixed date, then a day word, then a bare REQUEST (no calendar), and otherwise
// the calendar with an optional signed offset.
std::string item_text(const sch_item& it) {
  if (it.date != 0) return show_date(it.date);
  if (it.day[0] != '\0') return it.day;
  if (it.request != 0 && it.calendar[0] == '\0') return "REQUEST";
  std::string t = it.calendar;
  if (it.offset_unit[0] != '\0') {
    // The magnitude is taken as a long before negating, so the most negative int still negates;
    // offset -2 gives " -2 " followed by the unit.
    t += (it.offset < 0 ? " -" : " +") + std::to_string(it.offset < 0 ? -static_cast<long>(it.offset) : it.offset) + " " + it.offset_unit;
  }
  return t;
}

std::string clause_text(const sch_clause& c) {
  std::string t;
  // Items are joined with ", ", and the clause's free-day rule name is appended when it has one.
  for (const sch_item& it : c.items) t += (t.empty() ? "" : ", ") + item_text(it);
  if (c.fd_rule != 0) t += std::string(" ") + rule_name(c.fd_rule);
  return t;
}

std::string jstr(const std::string& v) {
  std::string t = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') t += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
      t += buf;
      continue;
    }
    t += c;
  }
  return t + "\"";
}
const char* jbool(bool b) { return b ? "true" : "false"; }

// Tells the rules' decision as it is made: printed lines, or (json) one
// object per clause with the events in the order they happened.
class Narrator final : public runcycle_observer {
 public:
  // Holds a reference to the schedule, which must outlive the narrator; json selects between
  // building clauses_ and printing at once.
  Narrator(const fc_schedule& s, bool json) : s_(s), json_(json) {}
  // The clauses as a json array.
  std::string clauses_json() const { return "[" + clauses_ + (clauses_.empty() ? "]" : "\n  ]"); }

  // Each call starts the next ON or EXCEPT clause; the two counters run separately and are 1-based
  // after the increment, so clause n is list[n-1], and a clause beyond the list is told with empty
  // text.
  void clause(bool except, sch_fd_rule fd_rule) override {
    rule_ = fd_rule;
    int& n = except ? except_no_ : on_no_;
    ++n;
    const std::vector<sch_clause>& list = except ? s_.rules.except : s_.rules.on;
    const std::string text = n - 1 < static_cast<int>(list.size()) ? clause_text(list[n - 1]) : "";
    if (json_) {
      std::string items;
      if (n - 1 < static_cast<int>(list.size())) {
        for (const sch_item& it : list[n - 1].items)
          items += (items.empty() ? "" : ", ") + jstr(item_text(it));
      }
      // The object is left open after "events": [, to be closed by clause_result; first_event_ is
      // reset so the first event gets no leading comma.
      clauses_ += std::string(clauses_.empty() ? "" : ",") + "\n    {\"kind\": " +
                  jstr(except ? "EXCEPT" : "ON") + ", \"number\": " + std::to_string(n) +
                  ", \"text\": " + jstr(text) + ", \"items\": [" + items +
                  "], \"fd_rule\": " + (fd_rule != 0 ? jstr(rule_name(fd_rule)) : "null") +
                  ", \"events\": [";
      first_event_ = true;
      return;
    }
    // Prints e.g. "ON clause 2: ON ..." followed by the clause text.
    std::printf("%s clause %d: %s %s\n", except ? "EXCEPT" : "ON", n, except ? "EXCEPT" : "ON",
                text.c_str());
  }
  // A calendar item with no calendar name is REQUEST when request is set, and otherwise one whose
  // calendar does not exist.
  void item(bool except, const runcycle_item& it, std::int32_t date, bool held) override {
    std::string what;
    if (it.kind == sch_item_kind::kDate) what = "the date " + show_date(it.date);
    else if (it.kind == sch_item_kind::kDayWord) what = it.day;
    else if (it.calendar[0] == '\0') what = it.request != 0 ? "REQUEST" : "a calendar that does not exist";
    else what = "calendar " + std::string(it.calendar);
    // The offset is added only for an offset item that names its calendar.
    if (it.kind == sch_item_kind::kCalendarOffset && it.calendar[0] != '\0') {
      what += (it.offset < 0 ? " -" : " +") +
              std::to_string(it.offset < 0 ? -static_cast<long>(it.offset) : it.offset) + " " +
              it.offset_type;
    }
    if (json_) {
      event("{\"event\": \"item\", \"item\": " + jstr(what) + ", \"date\": " +
            jstr(iso_date(date)) + ", \"held\": " + jbool(held) + "}");
      return;
    }
    std::printf("    %s on %s: %s\n", what.c_str(), day_text(date).c_str(),
                except ? (held ? "excludes it" : "does not exclude it")
                       : (held ? "matches" : "does not match"));
    // The note is added only for a bare REQUEST item.
    if (it.kind == sch_item_kind::kCalendar && it.request != 0 && it.calendar[0] == '\0') {
      std::printf("      (REQUEST runs the schedule only when an operator asks for it)\n");
    }
  }
  void calendar(const char* name, std::int32_t date, bool in) override {
    if (json_) {
      event("{\"event\": \"calendar\", \"calendar\": " + jstr(name) + ", \"date\": " +
            jstr(iso_date(date)) + ", \"holds\": " + jbool(in) + "}");
      return;
    }
    std::printf("      calendar %s %s %s\n", name, in ? "holds" : "does not hold",
                show_date(date).c_str());
  }
  // The reason text depends on the source and, for HOLIDAYS and a FREEDAYS calendar, on whether
  // the day came out free.
  void free_day(std::int32_t date, bool free, runcycle_free_source source, const char* calendar,
                int weekend) override {
    std::string why;
    switch (source) {
      case runcycle_free_source::kWeekend: why = "the weekend is free"; break;
      case runcycle_free_source::kHolidays:
        why = free ? "it is in HOLIDAYS" : "a weekday not in HOLIDAYS";
        break;
      case runcycle_free_source::kFreedaysWeekend:
        // The weekend code is shown as the options that give it: kWeekendFree none, kSaturdayFree
        // " -SU", kSundayFree " -SA", any other value both.
        why = std::string("FREEDAYS ") + calendar + (weekend == kWeekendFree ? "" : weekend == kSaturdayFree ? " -SU" : weekend == kSundayFree ? " -SA" : " -SA -SU") +
              " leaves this weekend day free";
        break;
      case runcycle_free_source::kFreedaysCalendar:
        why = free ? std::string("it is in the FREEDAYS calendar ") + calendar
                   : std::string("not in the FREEDAYS calendar ") + calendar +
                         (epoch_to_weekday(date) >= 5 ? ", and its options make this weekend day a working day" : "");
        break;
    }
    if (json_) {
      // Indexed by the source's enum value, so the table's order must follow
      // runcycle_free_source's: weekend, HOLIDAYS, FREEDAYS weekend, FREEDAYS calendar.
      static const char* const kSources[] = {"weekend", "HOLIDAYS", "FREEDAYS weekend",
                                             "FREEDAYS calendar"};
      event("{\"event\": \"free_day\", \"date\": " + jstr(iso_date(date)) +
            ", \"free\": " + jbool(free) + ", \"source\": " +
            jstr(kSources[static_cast<int>(source)]) + ", \"reason\": " + jstr(why) + "}");
      return;
    }
    std::printf("      %s is %s (%s)\n", day_text(date).c_str(), free ? "a free day" : "a working day",
                why.c_str());
  }
  // rule_ is the free-day rule of the clause last started by clause(); FDPREV reads "back", any
  // other rule "on".
  void moved(std::int32_t date) override {
    if (json_) {
      event("{\"event\": \"moved\", \"rule\": " + jstr(rule_name(rule_)) + ", \"date\": " +
            jstr(iso_date(date)) + "}");
      return;
    }
    std::printf("    %s: %s is a free day; a run date there moves %s, so the items are tested "
                "on it\n",
                rule_name(rule_), day_text(date).c_str(),
                rule_ == kFdPrev ? "back to the date tested" : "on to the date tested");
  }
  void offset(const char* calendar, const char* unit, int offset, bool matched,
              std::int32_t start) override {
    // The count is printed without sign; the direction comes from the sign of offset.
    const long count = offset < 0 ? -static_cast<long>(offset) : offset;
    if (json_) {
      event("{\"event\": \"offset\", \"calendar\": " + jstr(calendar) + ", \"unit\": " +
            jstr(unit) + ", \"offset\": " + std::to_string(offset) + ", \"matched\": " +
            jbool(matched) + ", \"from\": " + (matched ? jstr(iso_date(start)) : "null") + "}");
      return;
    }
    if (matched) {
      std::printf("      counting %ld %s %s from the %s date %s reaches the date tested\n",
                  count, unit, offset < 0 ? "backward" : "forward", calendar,
                  day_text(start).c_str());
    } else {
      std::printf("      no date of %s is %ld %s %s the date tested\n", calendar, count, unit,
                  offset < 0 ? "after" : "before");
    }
  }
  // excluded_by_ is overwritten by each matching EXCEPT clause, so it keeps the last one reported;
  // on_matched_ stays true once any ON clause matched.
  void clause_result(bool except, bool matched) override {
    if (except && matched) excluded_by_ = except_no_;
    if (!except && matched) on_matched_ = true;
    if (json_) {
      // With no events the "]" follows "[" directly; otherwise it goes on a new line after the
      // last event.
      clauses_ += std::string(first_event_ ? "" : "\n      ") + "], \"matched\": " +
                  jbool(matched) + "}";
      return;
    }
    std::printf("  => %s clause %d %s\n", except ? "EXCEPT" : "ON", except ? except_no_ : on_no_,
                except ? (matched ? "excludes the date" : "does not exclude the date")
                       : (matched ? "matches" : "does not match"));
  }
  bool on_matched() const { return on_matched_; }
  int excluded_by() const { return excluded_by_; }

  // A report before any clause (both counters still 0) concerns the FREEDAYS calendar; in json it
  // is kept apart, since no clause object is open to take it as an event.
  bool missing_calendar(const char* name) override {
    if (json_) {
      const std::string e = "{\"event\": \"missing_calendar\", \"calendar\": " + jstr(name) + "}";
      if (on_no_ == 0 && except_no_ == 0) missing_freedays_ = name;
      else event(e);
      return true;
    }
    if (on_no_ == 0 && except_no_ == 0) {
      // Before the first clause: the FREEDAYS calendar.
      std::printf("  the FREEDAYS calendar %s does not exist, so the free days are Saturday, "
                  "Sunday and the dates of HOLIDAYS\n",
                  name);
    } else {
      std::printf("      calendar %s does not exist: the item never matches\n", name);
    }
    return true;
  }

 const std::string& missing_freedays() const { return missing_freedays_; }

 private:
  void event(const std::string& e) {
    // Events after the first in a clause are separated by a comma; clause() resets first_event_
    // for each new clause.
    clauses_ += std::string(first_event_ ? "\n        " : ",\n        ") + e;
    first_event_ = false;
  }
  const fc_schedule& s_;
  bool json_;
  std::string clauses_;
  bool first_event_ = true;
  std::string missing_freedays_;
  // The free-day rule of the current clause, for moved().
  int rule_ = 0;
  int on_no_ = 0;
  int except_no_ = 0;
  bool on_matched_ = false;
  // excluded_by_ keeps the EXCEPT clause number for the verdict's reason.
  int excluded_by_ = 0;  // the EXCEPT clause that excluded the date, 0 none
};

}  // namespace

// Returns 1 for bad arguments and database failures, 2 for an error of select that is not a
// database failure, and 0 whether or not the schedule runs.
int cmd_explain(const Args& args) {
  std::string name, date_text, format = "text";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Both "--date" and "-date" take the next argument; "--date=" carries the value in the same
    // argument.
    if (a == "--date" || a == "-date") {
      if (i + 1 >= args.size()) {
        fail("explain: " + a + " needs a date");
        return 1;
      }
      date_text = args[++i];
    } else if (a.starts_with("--date=")) {
      date_text = a.substr(7);
    } else if (a == "--format" || a.starts_with("--format=")) {
      if (a == "--format" && i + 1 >= args.size()) {
        fail("explain: --format needs text or json");
        return 1;
      }
      format = a == "--format" ? args[++i] : a.substr(9);
      if (format != "text" && format != "json") {
        fail("explain: --format must be text or json, not \"" + format + "\"");
        return 1;
      }
    } else if (a.starts_with("-") && a.size() > 1) {
      fail("explain: unknown option \"" + a + "\"; see vezerira-admin explain --help");
      return 1;
    } else if (name.empty()) {
      name = a;
    } else {
      fail("explain: takes one schedule, not also \"" + a + "\"");
      return 1;
    }
  }
  if (name.empty() || date_text.empty()) {
    fail("explain: needs WS#NAME and --date DATE");
    return 1;
  }
  std::int32_t date = 0;
  if (!parse_date_arg(date_text, &date)) {
    fail("--date " + date_text + ": not a date (yyyymmdd, yyyy-mm-dd or the installation's date format)");
    return 1;
  }
  std::string cpu, sched;
  if (std::string why = split_schedule_name(name, &cpu, &sched); !why.empty()) {
    fail(name + ": " + why);
    return 1;
  }

  Recorded r;
  if (!r.open(date)) return 1;
  long index = -1;
  // A linear search over the recorded schedules; with duplicate names, the last one wins.
  for (std::size_t i = 0; i < r.schedules().size(); ++i) {
    const fc_schedule& s = r.schedules()[i];
    if (cpu == s.cpu && sched == s.sched) index = static_cast<long>(i);
  }
  if (index < 0) {
    fail("explain: there is no schedule " + cpu + "#" + sched + " in the database");
    return 1;
  }
  const fc_schedule& s = r.schedules()[static_cast<std::size_t>(index)];
  const std::string id = cpu + "#" + sched;
  const bool json = format == "json";
  // The weekend value is compared as a whole for the text and tested bit by bit for json, so
  // kSaturdayFree and kSundayFree act as separate bits.
  const int w = s.rules.weekend;
  // The json form is printed whole at the end, so a stored text's error
  // leaves no half object.
  if (!json) {
    std::printf("%s on %s\n", id.c_str(), day_text(date).c_str());
    if (s.rules.freedays[0] != '\0') {
      std::printf("Free days: the dates of calendar %s%s\n", s.rules.freedays,
                  w == kWeekendFree    ? ", Saturday and Sunday"
                  : w == kSaturdayFree ? " and Saturday (-SU: Sunday is a working day)"
                  : w == kSundayFree   ? " and Sunday (-SA: Saturday is a working day)"
                                       : " (-SA -SU: the weekend is worked)");
    } else {
      std::printf("Free days: Saturday, Sunday and the dates of calendar HOLIDAYS\n");
    }
  }

  Narrator narrator(s, json);
  // The narrator's output is produced during select, so in text form the clause lines appear
  // between the header and the verdict.
  const std::vector<fc_row> rows = r.select(date, index, &narrator);
  if (!r.error().empty()) {
    fail("explain: " + r.error());
    return r.db_failed() ? 1 : 2;
  }
  const fc_row* mine = nullptr;
  // Every selected schedule as WS#NAME, for the predecessor lookup below.
  std::set<std::string> selected;
  for (const fc_row& row : rows) {
    selected.insert(std::string(row.cpu) + "#" + row.sched);
    if (cpu == row.cpu && sched == row.sched) mine = &row;
  }
  // The reason is chosen in order: selected, then no ON clause matched, then the EXCEPT clause
  // recorded by the narrator.
  const std::string reason =
      mine != nullptr          ? "selected"
      : !narrator.on_matched() ? "no ON clause matches"
                               : "EXCEPT clause " + std::to_string(narrator.excluded_by()) +
                                     " excludes it";
  std::string follows;
  // Predecessors are told only for a selected schedule; only follows entries that name a
  // workstation are looked up.
  for (const sch_entry& d : s.rules.entries) {
    if (mine == nullptr) break;
    if (d.kind != sch_entry_kind::kFollows || d.follow_cpu[0] == '\0') continue;
    const std::string target = std::string(d.follow_cpu) + "#" + d.follow_sched;
    const bool found = selected.count(target) != 0;
    if (json) {
      follows += std::string(follows.empty() ? "" : ", ") + "{\"schedule\": " + jstr(target) +
                 ", \"selected\": " + jbool(found) + "}";
    } else {
      follows += "  follows " + target + ": " +
                 (found ? "selected that day, so it runs after it"
                        : "not selected that day, so it is ignored") +
                 "\n";
    }
  }
  if (json) {
    // The schedule's own FREEDAYS calendar counts only when it is named and was not reported
    // missing; otherwise HOLIDAYS applies with Saturday and Sunday both free.
    const bool own = s.rules.freedays[0] != '\0' && narrator.missing_freedays().empty();
    std::string out = "{\n  \"schedule\": " + jstr(id) + ",\n  \"date\": " +
                      jstr(iso_date(date)) + ",\n  \"free_days\": {\"calendar\": " +
                      jstr(own ? s.rules.freedays : "HOLIDAYS") + ", \"source\": " +
                      jstr(own ? "FREEDAYS" : "HOLIDAYS") + ", \"saturday_free\": " +
                      jbool(!own || (w & kSaturdayFree) != 0) + ", \"sunday_free\": " +
                      jbool(!own || (w & kSundayFree) != 0) + "},\n  \"clauses\": " +
                      narrator.clauses_json() + ",\n  \"verdict\": {\"runs\": " +
                      jbool(mine != nullptr) + ", \"reason\": " + jstr(reason);
    // Level, time key and priority exist only for a selected schedule, taken from its row of the
    // day's order.
    if (mine != nullptr) {
      out += ", \"level\": " + std::to_string(mine->level) + ", \"time_key\": " +
             std::to_string(mine->time_key) + ", \"priority\": " + std::to_string(mine->priority);
    }
    out += "},\n  \"follows\": [" + follows + "]\n}\n";
    std::fputs(out.c_str(), stdout);
    return 0;
  }
  // A schedule that does not run still returns 0; the verdict is carried only by the output.
  if (mine == nullptr) {
    std::printf("Verdict: %s does not run on %s: %s.\n", id.c_str(), show_date(date).c_str(),
                reason.c_str());
    return 0;
  }
  std::printf("Verdict: %s runs on %s: level %d, time key %d, priority %d.\n", id.c_str(),
              show_date(date).c_str(), mine->level, mine->time_key, mine->priority);
  std::fputs(follows.c_str(), stdout);
  return 0;
}

}  // namespace admin
