// forecast: for each production date of a range, the schedules vezerira -date
// would select on it, in the order of its production schedule file; the
// warnings an operator needs before they bite (calendars running out,
// calendars and predecessors that do not exist); and the same over a change
// not yet loaded (--with), or only what that change adds and removes (--diff).
//
// A what-if never touches the installation: the database is opened and
// recorded once, forecast as it is when the difference is asked for, and
// then forecast again with the given files checked and taken in memory in
// front of it (whatif.cpp), exactly as loading them would change it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/forecast.h"
#include "tools/forecast_formats.h"
#include "tools/forecast_html.h"
#include "utils/src/libs/io/io.h"
#include "utils/src/libs/dates/dates.h"
#include "utils/src/libs/text/text.h"

namespace fs = std::filesystem;

namespace admin {
namespace {

constexpr std::int32_t kDay = 86400;
constexpr long kMaxDays = 3660;

struct Options {
  std::int32_t from = 0, to = 0;
  std::string pattern_cpu = "@", pattern_sched = "@";
  std::string format = "text";
  std::vector<std::string> with, with_calendars;
  bool diff = false;
};

// A value for option name: the next word, or the text after "name=".
bool option_value(const Args& args, std::size_t* i, const std::string& name, std::string* out) {
  const std::string& a = args[*i];
  if (a == name) {
    if (*i + 1 >= args.size()) {
      fail("forecast: " + name + " needs a value");
      return false;
    }
    *out = args[++*i];
    return true;
  }
  *out = a.substr(name.size() + 1);
  return true;
}

bool is_option(const std::string& a, const char* name) {
  const std::size_t n = std::strlen(name);
  return a == name || (a.size() > n && a.compare(0, n, name) == 0 && a[n] == '=');
}

bool parse_options(const Args& args, Options* o) {
  std::string from, to, pattern;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string v;
    if (is_option(a, "--from")) {
      if (!option_value(args, &i, "--from", &from)) return false;
    } else if (is_option(a, "--to")) {
      if (!option_value(args, &i, "--to", &to)) return false;
    } else if (is_option(a, "--format")) {
      if (!option_value(args, &i, "--format", &o->format)) return false;
      if (o->format != "text" && o->format != "csv" && o->format != "html" &&
          o->format != "json" && o->format != "ics") {
        fail("forecast: --format must be text, csv, json, ics or html, not \"" + o->format +
             "\"");
        return false;
      }
    } else if (is_option(a, "--with-calendars")) {
      if (!option_value(args, &i, "--with-calendars", &v)) return false;
      o->with_calendars.push_back(v);
    } else if (a == "--with") {
      // Every following word that is not an option is a file.
      std::size_t before = o->with.size();
      while (i + 1 < args.size() && !args[i + 1].starts_with("--")) o->with.push_back(args[++i]);
      if (o->with.size() == before) {
        fail("forecast: --with needs at least one file");
        return false;
      }
    } else if (a.starts_with("--with=")) {
      o->with.push_back(a.substr(7));
    } else if (a == "--diff") {
      o->diff = true;
    } else if (a.starts_with("-") && a.size() > 1) {
      fail("forecast: unknown option \"" + a + "\"; see vezerira-admin forecast --help");
      return false;
    } else if (pattern.empty()) {
      pattern = a;
    } else {
      fail("forecast: takes one WS#NAME pattern, not also \"" + a + "\"");
      return false;
    }
  }
  if (from.empty() || to.empty()) {
    fail("forecast: needs --from DATE and --to DATE");
    return false;
  }
  if (!parse_date_arg(from, &o->from)) {
    fail("--from " + from +
         ": not a date (yyyymmdd, yyyy-mm-dd or the installation's date format)");
    return false;
  }
  if (!parse_date_arg(to, &o->to)) {
    fail("--to " + to +
         ": not a date (yyyymmdd, yyyy-mm-dd or the installation's date format)");
    return false;
  }
  if (o->to < o->from) {
    fail("forecast: the range ends (" + show_date(o->to) + ") before it begins (" +
         show_date(o->from) + ")");
    return false;
  }
  const long days = (static_cast<long>(o->to) - o->from) / kDay + 1;
  if (days > kMaxDays) {
    fail("forecast: the range holds " + std::to_string(days) + " days; at most " +
         std::to_string(kMaxDays) + " are forecast at once");
    return false;
  }
  if (o->diff && o->format == "ics") {
    fail("forecast: --diff has no ics form: a calendar application shows runs, not changes");
    return false;
  }
  if (o->diff && o->with.empty() && o->with_calendars.empty()) {
    fail("forecast: --diff compares against a change: give it with --with FILE...");
    return false;
  }
  if (!pattern.empty()) {
    for (char& c : pattern) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::size_t hash = pattern.find('#');
    if (hash == std::string::npos) {
      o->pattern_sched = pattern;
    } else {
      o->pattern_cpu = pattern.substr(0, hash);
      o->pattern_sched = pattern.substr(hash + 1);
    }
  }
  return true;
}

bool matches(const Options& o, const char* cpu, const char* sched) {
  // The lengths are upper bounds; the names end at their NUL.
  constexpr int kAll = 4096;
  return c_patternmatch(cpu, o.pattern_cpu.c_str(), kAll, kAll) == 1 &&
         c_patternmatch(sched, o.pattern_sched.c_str(), kAll, kAll) == 1;
}

std::string ymd(std::int32_t date) { return std::to_string(ccyymmdd(date)); }

// The forecast of one database: per date, the selected rows the pattern keeps.
struct Forecast {
  std::vector<std::int32_t> dates;
  std::vector<std::vector<fc_row>> days;
  std::vector<std::string> warnings;
  std::vector<std::int32_t> holidays;  // the dates of HOLIDAYS in the range
  html_free_days free_days;  // the free days of each schedule with a FREEDAYS calendar
  // When set, each day goes here as it is made (after the warnings) instead
  // of into days: a year of a large installation is millions of rows.
  std::function<void(std::int32_t, const std::vector<fc_row>&)> sink;
  const char* head = "";  // printed before the first day given to sink
  // Called with the recorded schedules before the first day (may be empty).
  std::function<void(const Recorded&)> learn;
  // The selection of a date met a stored text it cannot read (reported).
  bool stored_text_error = false;
};

std::string users_text(const std::vector<std::string>& users) {
  std::string t;
  const std::size_t shown = std::min<std::size_t>(users.size(), 5);
  for (std::size_t i = 0; i < shown; ++i) t += (i == 0 ? "" : ", ") + users[i];
  if (users.size() > shown) t += " and " + std::to_string(users.size() - shown) + " more";
  return t;
}

bool warn(const Options& o, const Recorded& r, Forecast* f) {
  m_dbhandle* h = r.db();
  std::map<std::string, std::vector<std::string>> users;  // calendar -> schedules
  std::set<std::string> all;
  for (const fc_schedule& s : r.schedules()) all.insert(std::string(s.cpu) + "#" + s.sched);
  for (const fc_schedule& s : r.schedules()) {
    if (!matches(o, s.cpu, s.sched)) continue;
    const std::string id = std::string(s.cpu) + "#" + s.sched;
    std::set<std::string> named;
    // Without a FREEDAYS calendar the free days are the weekend and HOLIDAYS.
    if (s.rules.freedays[0] != '\0') named.insert(s.rules.freedays);
    else if (runcycle_uses_free_days(s.rules)) named.insert("HOLIDAYS");
    for (const auto* clauses : {&s.rules.on, &s.rules.except}) {
      for (const sch_clause& c : *clauses) {
        for (const sch_item& it : c.items) {
          if (it.calendar[0] != '\0') named.insert(it.calendar);
        }
      }
    }
    for (const std::string& cal : named) users[cal].push_back(id);
    for (const sch_entry& d : s.rules.entries) {
      if (d.kind != sch_entry_kind::kFollows || d.follow_cpu[0] == '\0') continue;
      const std::string target = std::string(d.follow_cpu) + "#" + d.follow_sched;
      if (all.count(target) == 0) {
        f->warnings.push_back("schedule " + id + " follows " + target +
                              ", which is not in the database");
      }
    }
  }
  for (const auto& [cal, who] : users) {
    bool exists = false;
    std::vector<std::int32_t> dates;
    if (!r.calendar(cal, &exists, nullptr)) return db_fail(h) == 0;
    if (!exists) {
      // Without HOLIDAYS only the weekend is free; that is no fault of a schedule.
      if (cal == "HOLIDAYS") continue;
      for (const std::string& id : who) {
        f->warnings.push_back("schedule " + id + " names calendar " + cal +
                              ", which does not exist");
      }
      continue;
    }
    if (!r.calendar(cal, &exists, &dates)) return db_fail(h) == 0;
    // A calendar given by rules runs out only up to the horizon it was
    // expanded to: the warning says how to move that on.
    const std::string extend =
        r.calendar_has_rules(cal)
            ? "; it is given by rules: vezerira-admin extend-calendars --until " + iso_date(o.to) +
                  " extends it"
            : "";
    if (dates.empty()) {
      f->warnings.push_back("calendar " + cal + " has no dates; used by " + users_text(who) +
                            extend);
    } else if (dates.back() < o.to) {
      f->warnings.push_back("calendar " + cal + " has no date after " + show_date(dates.back()) +
                            "; used by " + users_text(who) + extend);
    }
  }
  // The html form: HOLIDAYS for the column heads, and the free days of each
  // schedule shown that has a FREEDAYS calendar (a missing one leaves it the
  // weekend and HOLIDAYS, as the selection does).
  std::vector<std::int32_t> dates;
  bool exists = false;
  if (!r.calendar("HOLIDAYS", &exists, &dates)) return db_fail(h) == 0;
  for (std::int32_t d : dates)
    if (d >= o.from && d <= o.to) f->holidays.push_back(d);
  std::map<std::string, std::set<std::int32_t>> freedays;
  for (const fc_schedule& s : r.schedules()) {
    if (s.rules.freedays[0] == '\0' || !matches(o, s.cpu, s.sched)) continue;
    const std::string cal = s.rules.freedays;
    if (freedays.count(cal) == 0) {
      dates.clear();
      if (!r.calendar(cal, &exists, &dates)) return db_fail(h) == 0;
      if (!exists) continue;
      std::set<std::int32_t>& in_range = freedays[cal];
      for (std::int32_t d : dates)
        if (d >= o.from && d <= o.to) in_range.insert(d);
    }
    f->free_days[std::string(s.cpu) + "#" + s.sched] = {cal, s.rules.weekend, freedays[cal]};
  }
  return true;
}

void print_warnings(const Forecast& f) {
  for (const std::string& w : f.warnings) {
    std::fprintf(stderr, "vezerira-admin: warning: %s\n", w.c_str());
  }
  std::fflush(stderr);
}

// A file of schedule statements begins (after blank and comment lines) with
// SCHEDULE; anything else is taken for calendars.
bool holds_schedules(const std::string& path) {
  std::string text;
  if (!read_file(path, &text)) return false;
  for (const std::string& line : split_lines(text)) {
    std::size_t i = 0;
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i == line.size() || line[0] == '#' || line[0] == '*') continue;
    std::string word;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) {
      word += static_cast<char>(std::toupper(static_cast<unsigned char>(line[i++])));
    }
    return word == "SCHEDULE";
  }
  return false;
}

// ---- The days decided on both processors ----
//
// A day's selection depends only on the recorded schedules and the database,
// which stays locked for reading, so the days of the range are cut into
// chunks decided alternately by this process and by a child forked once the
// schedules are recorded: the child decides the odd chunks and sends each one
// whole over a pipe, this process decides the even ones and hands every day
// on in date order, so that the output is the one a single process makes.
// Threads would share the process-wide caches of the dates layer and the
// run-cycle rules; a child has its own. The database is read by both through
// the same descriptors, at explicit offsets, under the parent's locks.

constexpr long kChunkDays = 7;

// Pipe records of the child: a day is {date, count} and count rows; an error
// is {0, kErrorRecord}, then {db_failed, length} and the text of the error.
struct DayHead {
  std::int32_t date;
  std::int32_t count;
};
constexpr std::int32_t kErrorRecord = -1;

// False at the end of the pipe or on an error before len bytes.
bool read_all(int fd, void* into, std::size_t len) {
  return read_full(fd, into, len) == static_cast<ssize_t>(len);
}

template <typename T>
void append(std::string* buf, const T& value) {
  buf->append(reinterpret_cast<const char*>(&value), sizeof value);
}

// What the child has decided of its chunk and not yet sent: sent also when a
// fatal message of the selection ends the child part-way (at exit), so that
// the parent prints every day before it, as one process would have.
std::string* child_pending = nullptr;
int child_pipe = -1;
void send_pending_at_exit() {
  if (child_pending != nullptr && !child_pending->empty())
    write_full(child_pipe, child_pending->data(), child_pending->size());
}

std::vector<fc_row> day_rows(const Options& o, Recorded& r, std::int32_t date) {
  std::vector<fc_row> kept;
  for (const fc_row& row : r.select(date))
    if (matches(o, row.cpu, row.sched)) kept.push_back(row);
  return kept;
}

std::int32_t day_of(const Options& o, long index) {
  return static_cast<std::int32_t>(o.from + static_cast<std::int64_t>(index) * kDay);
}

[[noreturn]] void decide_in_child(const Options& o, Recorded& r, int out, long days) {
  std::string pending;
  child_pending = &pending;
  child_pipe = out;
  std::atexit(send_pending_at_exit);
  for (long first = kChunkDays; first < days; first += 2 * kChunkDays) {
    for (long i = first; i < std::min(days, first + kChunkDays); ++i) {
      const std::int32_t date = day_of(o, i);
      const std::vector<fc_row> rows = day_rows(o, r, date);
      if (!r.error().empty()) {
        append(&pending, DayHead{0, kErrorRecord});
        append(&pending, DayHead{r.db_failed() ? 1 : 0, static_cast<std::int32_t>(r.error().size())});
        pending += r.error();
        write_full(out, pending.data(), pending.size());
        _exit(0);
      }
      append(&pending, DayHead{date, static_cast<std::int32_t>(rows.size())});
      pending.append(reinterpret_cast<const char*>(rows.data()), rows.size() * sizeof(fc_row));
    }
    if (!write_full(out, pending.data(), pending.size())) _exit(1);
    pending.clear();
  }
  _exit(0);
}

// Forecasts the recorded database (with its what-if, if any); false
// (reported) when it cannot be read.
bool forecast(const Options& o, Recorded& r, Forecast* f) {
  if (!warn(o, r, f)) return false;
  if (f->learn) f->learn(r);
  if (f->sink) {
    print_warnings(*f);
    std::fputs(f->head, stdout);
  }
  const auto take = [f](std::int32_t date, std::vector<fc_row>&& kept) {
    f->dates.push_back(date);
    if (f->sink) {
      f->sink(date, kept);
    } else {
      f->days.push_back(std::move(kept));
    }
  };
  const long days = (static_cast<long>(o.to) - o.from) / kDay + 1;
  int from_child = -1;
  pid_t child = -1;
  if (days > kChunkDays) {
    int fds[2];
    std::fflush(nullptr);
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      child = ::fork();
      if (child == 0) {
        ::close(fds[0]);
        decide_in_child(o, r, fds[1], days);
      }
      ::close(fds[1]);
      if (child < 0) {
        ::close(fds[0]);
      } else {
        from_child = fds[0];
      }
    }
  }
  // Ends the child (when there is one) and gives its exit status.
  const auto end_child = [&](bool kill_it) {
    int status = 0;
    if (child <= 0) return 0;
    if (kill_it) ::kill(child, SIGKILL);
    ::close(from_child);
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    child = -1;
    return status;
  };
  for (long i = 0; i < days; ++i) {
    const std::int32_t date = day_of(o, i);
    if (child > 0 && (i / kChunkDays) % 2 == 1) {
      DayHead head{};
      if (!read_all(from_child, &head, sizeof head)) {
        // The child ended on a fatal message of the selection, already
        // printed, after sending every day before it.
        const int status = end_child(false);
        if (!WIFEXITED(status) || WEXITSTATUS(status) == 0) {
          fail("forecast", "the forecast of " + show_date(date) + " was not made");
        }
        return false;
      }
      if (head.count == kErrorRecord) {
        DayHead what{};
        std::string text;
        if (read_all(from_child, &what, sizeof what) && what.count > 0) {
          text.resize(static_cast<std::size_t>(what.count));
          if (!read_all(from_child, text.data(), text.size())) text.clear();
        }
        end_child(true);
        fail("forecast", text);
        f->stored_text_error = what.date == 0;
        return false;
      }
      std::vector<fc_row> rows(static_cast<std::size_t>(std::max(head.count, 0)));
      if (head.date != date || !read_all(from_child, rows.data(), rows.size() * sizeof(fc_row))) {
        end_child(true);
        fail("forecast", "the forecast of " + show_date(date) + " was not made");
        return false;
      }
      take(date, std::move(rows));
      continue;
    }
    std::vector<fc_row> rows = day_rows(o, r, date);
    if (!r.error().empty()) {
      end_child(true);
      fail("forecast", r.error());
      f->stored_text_error = !r.db_failed();
      return false;
    }
    take(date, std::move(rows));
  }
  end_child(false);
  return true;
}

// The forecast of the installation, or of a what-if: the files given taken
// in memory over the database, and base, when given, the forecast of the
// database as it is, under the same locks.
bool forecast_all(const Options& o, Forecast* base, Forecast* changed) {
  Recorded r;
  if (!r.open(o.from)) return false;
  if (o.with.empty() && o.with_calendars.empty()) return forecast(o, r, changed);
  if (base != nullptr && !forecast(o, r, base)) return false;
  std::vector<std::string> calendars = o.with_calendars, schedules;
  for (const std::string& file : o.with) {
    if (!fs::is_regular_file(file)) {
      fail(file + ": cannot be read");
      return false;
    }
    (holds_schedules(file) ? schedules : calendars).push_back(file);
  }
  return r.change(calendars, schedules) && forecast(o, r, changed);
}

// ---- Output ----

void print_text_day(std::int32_t d, const std::vector<fc_row>& rows) {
  const std::size_t n = rows.size();
  std::printf("%s %s: %zu schedule%s\n", show_date(d).c_str(), weekday_name(epoch_to_weekday(d)), n,
              n == 1 ? "" : "s");
  for (const fc_row& row : rows) {
    const std::string id = std::string(row.cpu) + "#" + row.sched;
    std::printf("  %-33s level %d  time key %d  priority %d\n", id.c_str(), row.level,
                row.time_key, row.priority);
  }
}

// A year of a large installation is millions of rows, written by the
// process that also decides half the days: each day is built in one buffer
// and written at once, as printf("%s,%s,%s,%d,%d,%d\n") would write it.
void print_csv_day(std::int32_t d, const std::vector<fc_row>& rows) {
  const std::string date = ymd(d);
  std::string out;
  out.reserve(rows.size() * 48);
  const auto number = [&out](int v) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    out.append(digits, end);
  };
  for (const fc_row& row : rows) {
    out += date;
    out += ',';
    out += row.cpu;
    out += ',';
    out += row.sched;
    out += ',';
    number(row.level);
    out += ',';
    number(row.time_key);
    out += ',';
    number(row.priority);
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

// The runs one forecast has and the other has not, per date; both cover the
// same dates.
std::vector<std::vector<html_change>> changes(const Forecast& base, const Forecast& changed) {
  std::vector<std::vector<html_change>> out(base.dates.size());
  for (std::size_t i = 0; i < base.dates.size(); ++i) {
    std::map<std::string, const fc_row*> before, after;
    for (const fc_row& r : base.days[i]) before[std::string(r.cpu) + "#" + r.sched] = &r;
    for (const fc_row& r : changed.days[i]) after[std::string(r.cpu) + "#" + r.sched] = &r;
    for (const fc_row& r : changed.days[i]) {
      if (before.count(std::string(r.cpu) + "#" + r.sched) == 0) out[i].push_back({'+', r});
    }
    for (const fc_row& r : base.days[i]) {
      if (after.count(std::string(r.cpu) + "#" + r.sched) == 0) out[i].push_back({'-', r});
    }
  }
  return out;
}

}  // namespace

int cmd_forecast(const Args& args) {
  Options o;
  if (!parse_options(args, &o)) return 1;
  Forecast base, changed;
  JsonRuns json;
  IcsRuns ics;
  if (!o.diff && o.format != "html") {
    if (o.format == "json") {
      changed.learn = [&json](const Recorded&) { json.head(); };
      changed.sink = [&json](std::int32_t d, const std::vector<fc_row>& rows) {
        json.day(d, rows);
      };
    } else if (o.format == "ics") {
      changed.learn = [&ics](const Recorded& r) {
        ics.learn(r.schedules(), production_day_start());
        ics.head();
      };
      changed.sink = [&ics](std::int32_t d, const std::vector<fc_row>& rows) { ics.day(d, rows); };
    } else if (o.format == "csv") {
      changed.head = "date,workstation,schedule,level,time_key,priority\n";
      changed.sink = print_csv_day;
    } else {
      changed.sink = print_text_day;
    }
  }
  // A stored text the selection would stop on has a status of its own, as
  // it has for vezerira.
  if (!forecast_all(o, o.diff ? &base : nullptr, &changed)) {
    return base.stored_text_error || changed.stored_text_error ? 2 : 1;
  }
  if (!changed.sink && o.format != "html") print_warnings(changed);

  if (o.diff) {
    const std::vector<std::vector<html_change>> diff = changes(base, changed);
    if (o.format == "html") {
      write_html_diff(stdout, changed.dates, diff, changed.warnings, changed.holidays,
                      changed.free_days);
    } else if (o.format == "json") {
      json.head();
      for (std::size_t i = 0; i < diff.size(); ++i) {
        for (const html_change& c : diff[i]) json.change(c.sign, changed.dates[i], c.row);
      }
      json.tail();
    } else if (o.format == "csv") {
      std::printf("change,date,workstation,schedule,level,time_key,priority\n");
      for (std::size_t i = 0; i < diff.size(); ++i) {
        for (const html_change& c : diff[i]) {
          std::printf("%c,%s,%s,%s,%d,%d,%d\n", c.sign, ymd(changed.dates[i]).c_str(), c.row.cpu,
                      c.row.sched, c.row.level, c.row.time_key, c.row.priority);
        }
      }
    } else {
      for (std::size_t i = 0; i < diff.size(); ++i) {
        for (const html_change& c : diff[i]) {
          std::printf("%c %s %s#%s\n", c.sign, show_date(changed.dates[i]).c_str(), c.row.cpu,
                      c.row.sched);
        }
      }
    }
  } else if (o.format == "json") {
    json.tail();
  } else if (o.format == "ics") {
    ics.tail();
  } else if (o.format == "html") {
    write_html(stdout, changed.dates, changed.days, changed.warnings, changed.holidays,
               changed.free_days);
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    fail(std::string("cannot write the forecast: ") + std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace admin
