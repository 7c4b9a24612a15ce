// load-calendars and extend-calendars: read calendars (a name, an optional
// quoted text, dates and recurrence rules, or an .ics file) and store them
// all, or none when any of them is refused; the storing is one journaled
// change, which a rebuild takes back whole when the load is interrupted.
//
// The database keeps every calendar as a list of dates, so the selection
// never meets a rule. A calendar given by rules is expanded up to a horizon,
// and its source is kept in kovrin/calrules/ (one file per calendar: NAME
// for the text form, NAME.ics for an imported file with recurrences), so
// that extend-calendars expands every one of them again to a later horizon
// without anybody retyping them. A load that gives a calendar without rules
// drops its kept source: the stored dates are then the whole calendar.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/admin.h"
#include "tools/forecast.h"
#include "tools/ical.h"
#include "tools/load.h"
#include "tools/progress.h"
#include "utils/src/libs/dates/dates.h"
#include "utils/src/libs/io/io.h"
#include "utils/src/libs/msg/msg.h"

namespace fs = std::filesystem;

namespace admin {
namespace {

struct Calendar {
  std::string file;
  int line = 0;
  std::string name;
  std::string text;
  std::vector<std::int32_t> dates;  // given one by one, then the whole calendar
  std::vector<std::int32_t> given;  // the dates given one by one, for the kept source
  // The rule words; a calendar with any of them keeps its source.
  bool ruled = false;
  std::int32_t start = 0;
  std::vector<std::string> rrules;
  std::vector<std::int32_t> rdates, exdates;
  std::vector<std::string> except;  // calendars whose dates are left out
  std::string ics;                  // the .ics text, for an import with recurrences
  bool from_ics = false;            // read from an .ics file
};

// What one load reads and where it expands to.
struct Load {
  short format = 1;
  std::int32_t until = 0;
  std::string name;  // --name, for an .ics file
  std::vector<Calendar> calendars;
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A date of a calendar file: yyyymmdd, yyyy-mm-dd or the installation's format.
bool date_word(const std::string& word, short format, std::int32_t* out) {
  if (parse_iso_date(word, out)) return true;
  int epoch = 0;
  if (edit_date(word.c_str(), &epoch, format) != 1) return false;
  *out = epoch;
  return true;
}

std::vector<std::string> split_commas(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  for (;;) {
    const std::size_t c = s.find(',', i);
    out.push_back(s.substr(i, c == std::string::npos ? std::string::npos : c - i));
    if (c == std::string::npos) return out;
    i = c + 1;
  }
}

// One word of a calendar's lines: a date, or a rule word KEY:VALUE.
bool take_word(const std::string& word, Calendar* cal, const std::string& file, int line,
               short format) {
  const std::size_t colon = word.find(':');
  if (colon == std::string::npos) {
    std::int32_t d = 0;
    if (!date_word(word, format, &d)) {
      fail_at(file, line, "\"" + word + "\" is not a valid date");
      return false;
    }
    cal->dates.push_back(d);
    return true;
  }
  const std::string key = upper(word.substr(0, colon));
  const std::string value = word.substr(colon + 1);
  if (value.empty()) {
    fail_at(file, line, key + ": needs a value");
    return false;
  }
  cal->ruled = true;
  if (key == "RRULE") {
    cal->rrules.push_back(upper(value));
    return true;
  }
  if (key == "EXCEPT") {
    for (std::string name : split_commas(value)) {
      if (std::string why = check_name(&name, 8); !why.empty()) {
        fail_at(file, line, "EXCEPT:" + value + ": " + why);
        return false;
      }
      cal->except.push_back(name);
    }
    return true;
  }
  if (key == "RDATE" || key == "EXDATE" || key == "START") {
    for (const std::string& w : split_commas(value)) {
      std::int32_t d = 0;
      if (!date_word(w, format, &d)) {
        fail_at(file, line, key + ": \"" + w + "\" is not a valid date");
        return false;
      }
      if (key == "RDATE") cal->rdates.push_back(d);
      else if (key == "EXDATE") cal->exdates.push_back(d);
      else cal->start = d;
    }
    return true;
  }
  fail_at(file, line, "\"" + word + "\": a calendar's words are dates, RRULE:, RDATE:, EXDATE:, "
                      "EXCEPT: and START:");
  return false;
}

bool take_words(const std::string& rest, Calendar* cal, const std::string& file, int line,
                short format) {
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && is_blank(rest[i])) ++i;
    if (i >= rest.size()) break;
    std::size_t j = i;
    while (j < rest.size() && !is_blank(rest[j])) ++j;
    if (!take_word(rest.substr(i, j - i), cal, file, line, format)) return false;
    i = j;
  }
  return true;
}

bool parse_text(const std::string& file, const std::string& text, short format,
                std::vector<Calendar>* out) {
  const std::vector<std::string> lines = split_lines(text);
  Calendar* cur = nullptr;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    const int number = static_cast<int>(n) + 1;
    if (!line.empty() && (line[0] == '#' || line[0] == '*')) continue;
    if (line.empty() || is_blank(line[0])) {
      bool only_blanks = true;
      for (char c : line) only_blanks = only_blanks && is_blank(c);
      if (only_blanks) continue;
      if (cur == nullptr) {
        fail_at(file, number, "dates before the first calendar name");
        return false;
      }
      if (!take_words(line, cur, file, number, format)) return false;
      continue;
    }
    std::size_t j = 0;
    while (j < line.size() && !is_blank(line[j]) && line[j] != '"') ++j;
    Calendar cal;
    cal.file = file;
    cal.line = number;
    cal.name = line.substr(0, j);
    if (std::string why = check_name(&cal.name, 8); !why.empty()) {
      fail_at(file, number, why);
      return false;
    }
    while (j < line.size() && is_blank(line[j])) ++j;
    if (j < line.size() && line[j] == '"') {
      // Inside the description \" stands for a double quote and \\ for a
      // backslash, as dump-calendars writes them; any other backslash is itself.
      std::size_t close = j + 1;
      for (; close < line.size() && line[close] != '"'; ++close) {
        if (line[close] == '\\' && close + 1 < line.size() &&
            (line[close + 1] == '"' || line[close + 1] == '\\')) {
          ++close;
        }
        cal.text += line[close];
      }
      if (close >= line.size()) {
        fail_at(file, number, "the description has no closing double quote");
        return false;
      }
      if (cal.text.size() > 64) {
        fail_at(file, number, "the description is longer than 64 characters");
        return false;
      }
      j = close + 1;
    }
    out->push_back(std::move(cal));
    cur = &out->back();
    if (!take_words(line.substr(j), cur, file, number, format)) return false;
  }
  return true;
}

// The rules of a text calendar applied to its dates (EXCEPT comes later,
// once every calendar of the load is known).
bool expand_text(Calendar* cal, std::int32_t until) {
  if (!cal->ruled) return true;
  cal->given = cal->dates;
  if (cal->start == 0) {
    // Without START the rules begin on 1 January of this year; the kept
    // source names that day, so a later extension starts from the same one.
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    cal->start = civil_to_epoch(tm.tm_year + 1900, 1, 1);
  }
  for (const std::string& rule : cal->rrules) {
    if (std::string why = expand_rrule(rule, cal->start, until, &cal->dates); !why.empty()) {
      fail_at(cal->file, cal->line, cal->name + ": RRULE:" + why);
      return false;
    }
  }
  cal->dates.insert(cal->dates.end(), cal->rdates.begin(), cal->rdates.end());
  std::set<std::int32_t> kept(cal->dates.begin(), cal->dates.end());
  for (std::int32_t x : cal->exdates) kept.erase(x);
  cal->dates.assign(kept.begin(), kept.end());
  return true;
}

bool parse_file(const std::string& file, const std::string& text, Load* load) {
  if (text.find('\0') != std::string::npos) {
    fail(file + ": holds a NUL byte; calendar files are text");
    return false;
  }
  if (!looks_like_ics(text)) {
    // --name is for .ics files: a calendar file names its calendars.
    const std::size_t before = load->calendars.size();
    if (!parse_text(file, text, load->format, &load->calendars)) return false;
    for (std::size_t i = before; i < load->calendars.size(); ++i) {
      if (!expand_text(&load->calendars[i], load->until)) return false;
    }
    return true;
  }
  IcsCalendar ics;
  if (!read_ics(file, text, load->until, &ics)) return false;
  Calendar cal;
  cal.file = file;
  cal.line = 1;
  cal.name = load->name.empty() ? ics.name : load->name;
  if (!load->name.empty()) {
    for (const Calendar& other : load->calendars) {
      if (other.from_ics && other.name == load->name) {
        fail_at(file, 1, "--name " + load->name + " names the calendar of " + other.file +
                             " already; load one .ics file per --name");
        return false;
      }
    }
  }
  if (cal.name.empty()) {
    fail_at(file, 1, "the calendar has no name: give it with --name NAME or X-WR-CALNAME");
    return false;
  }
  if (std::string why = check_name(&cal.name, 8); !why.empty()) {
    fail_at(file, 1, "calendar name \"" + cal.name + "\": " + why);
    return false;
  }
  cal.text = ics.text;
  cal.from_ics = true;
  cal.dates = std::move(ics.dates);
  // Only a file with recurrences gives more dates at a later horizon.
  if (text.find("RRULE") != std::string::npos || text.find("rrule") != std::string::npos) {
    cal.ics = text;
  }
  load->calendars.push_back(std::move(cal));
  return true;
}

// Leaves out the dates of the EXCEPT calendars: those of this load (after
// their own exclusions) or else the stored ones. A chain of exclusions that
// comes back to a calendar is refused.
bool apply_except(m_dbhandle* h, std::vector<Calendar>* cals) {
  std::map<std::string, std::size_t> by_name;
  for (std::size_t i = 0; i < cals->size(); ++i) by_name[(*cals)[i].name] = i;
  std::vector<int> state(cals->size(), 0);  // 0 to do, 1 under way, 2 done
  std::function<bool(std::size_t)> settle = [&](std::size_t i) -> bool {
    Calendar& cal = (*cals)[i];
    if (state[i] == 2) return true;
    if (state[i] == 1) {
      fail_at(cal.file, cal.line, cal.name + ": its EXCEPT calendars exclude it in turn");
      return false;
    }
    state[i] = 1;
    std::set<std::int32_t> kept(cal.dates.begin(), cal.dates.end());
    for (const std::string& other : cal.except) {
      std::vector<std::int32_t> gone;
      if (auto it = by_name.find(other); it != by_name.end()) {
        if (!settle(it->second)) return false;
        gone = (*cals)[it->second].dates;
      } else {
        m_cal_rec rec{};
        const int rc = m_read_cal_info(h, other.c_str(), &rec);
        if (rc == M_NOTFOUND) {
          fail_at(cal.file, cal.line,
                  cal.name + ": EXCEPT:" + other + " names no calendar of this load or the "
                                                   "database");
          return false;
        }
        if (rc != 0 || m_read_all_cal_dates(h, other.c_str(), &gone) != 0) {
          db_fail(h);
          return false;
        }
      }
      for (std::int32_t d : gone) kept.erase(d);
    }
    cal.dates.assign(kept.begin(), kept.end());
    state[i] = 2;
    return true;
  };
  for (std::size_t i = 0; i < cals->size(); ++i)
    if (!settle(i)) return false;
  return true;
}

fs::path rules_dir() { return fs::path(home()) / "kovrin" / "calrules"; }

// The source a rule calendar keeps: its own words in the load format, START
// always written, so that expanding it again gives the same dates up to the
// old horizon.
std::string source_of(const Calendar& cal) {
  std::string s = "# kept by load-calendars; extend-calendars expands it again\n" + cal.name;
  if (!cal.text.empty()) {
    s += " \"";
    for (char c : cal.text) {
      if (c == '"' || c == '\\') s += '\\';
      s += c;
    }
    s += '"';
  }
  s += "\n START:" + iso_date(cal.start) + "\n";
  for (const std::string& r : cal.rrules) s += " RRULE:" + r + "\n";
  for (std::int32_t d : cal.rdates) s += " RDATE:" + iso_date(d) + "\n";
  for (std::int32_t d : cal.exdates) s += " EXDATE:" + iso_date(d) + "\n";
  for (const std::string& e : cal.except) s += " EXCEPT:" + e + "\n";
  for (std::size_t i = 0; i < cal.given.size(); ++i) {
    s += " " + std::to_string(ccyymmdd(cal.given[i]));
    if (i % 8 == 7 || i + 1 == cal.given.size()) s += "\n";
  }
  return s;
}

// What a load keeps in kovrin/calrules/ for one calendar.
struct Kept {
  std::string name;
  std::string source;  // empty: the calendar keeps no source
  bool ics = false;
};

// Stores the calendars (their exclusions applied) in one journaled change
// and then, still under its lock, keeps (or drops) the sources of their
// rules. The exit status.
int store(m_dbhandle* h, Load& load, const std::vector<Kept>& kept) {
  std::vector<Calendar>& calendars = load.calendars;
  std::vector<std::string> names;
  for (const Calendar& cal : calendars) names.push_back(cal.name);
  Progress progress("loaded", "calendars", calendars.size());
  // The kept rules are written under the calendars' lock, so that two loads
  // never leave one's dates with the other's rules.
  const auto keep_rules = [&kept] {
    std::error_code ec;
    fs::create_directories(rules_dir(), ec);
    bool ok = true;
    for (const Kept& k : kept) {
      const fs::path text = rules_dir() / k.name;
      const fs::path ics = rules_dir() / (k.name + ".ics");
      if (!k.source.empty()) {
        ok = write_file_replacing((k.ics ? ics : text).string(), k.source) && ok;
        fs::remove(k.ics ? text : ics, ec);
      } else {
        fs::remove(text, ec);
        fs::remove(ics, ec);
      }
    }
    if (!ok) {
      fail(current_command(),
           "the calendars are stored, but not every rule could be kept for extend-calendars");
    }
    return ok;
  };
  return change_journaled(
      h, ChangePlan{M_FILE_CALENDARS, "calendar", "stored", calendars.size(),
                    [&] { return m_begin_change_calendars(h, names); },
                    [&](std::size_t i) {
                      progress.update(i + 1);
                      const Calendar& cal = calendars[i];
                      m_cal_rec rec;
                      std::memset(&rec, ' ', sizeof(rec));
                      std::memcpy(rec.name, cal.name.data(), cal.name.size());
                      std::memcpy(rec.text, cal.text.data(), cal.text.size());
                      return m_store_calendar(h, &rec, cal.dates);
                    },
                    [&](std::size_t i) {
                      return calendars[i].file + ":" + std::to_string(calendars[i].line);
                    },
                    keep_rules});
}

std::int32_t default_until() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  const int y = tm.tm_year + 1900 + 3;
  const int d = (tm.tm_mon == 1 && tm.tm_mday == 29) ? 28 : tm.tm_mday;
  return civil_to_epoch(y, tm.tm_mon + 1, d);
}

// --until DATE and --name NAME; files are the other words.
bool parse_args(const Args& args, bool names_allowed, Load* load, Args* files) {
  load->until = default_until();
  std::string until_text;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string* into = nullptr;
    std::string opt;
    if (a == "--until" || a.starts_with("--until=")) {
      into = &until_text;
      opt = "--until";
    } else if (names_allowed && (a == "--name" || a.starts_with("--name="))) {
      into = &load->name;
      opt = "--name";
    } else if (a.starts_with("--")) {
      fail(current_command(), "unknown option \"" + a + "\"");
      return false;
    } else {
      files->push_back(a);
      continue;
    }
    if (a == opt) {
      if (i + 1 >= args.size()) {
        fail(current_command(), opt + " needs a value");
        return false;
      }
      *into = args[++i];
    } else {
      *into = a.substr(opt.size() + 1);
    }
  }
  if (!until_text.empty()) {
    std::int32_t d = 0;
    if (until_text.size() >= 4 && until_text.find_first_not_of("0123456789") >= 4 &&
        std::stoi(until_text.substr(0, 4)) > 2037) {
      fail("--until " + until_text + ": a calendar holds dates up to " +
           iso_date(last_calendar_day()));
      return false;
    }
    if (!parse_date_arg(until_text, &d)) {
      fail("--until " + until_text +
           ": not a date (yyyymmdd, yyyy-mm-dd or the installation's date format)");
      return false;
    }
    load->until = d;
  }
  if (load->until > last_calendar_day()) {
    fail("--until " + iso_date(load->until) + ": a calendar holds dates up to " +
         iso_date(last_calendar_day()));
    return false;
  }
  if (!load->name.empty()) {
    if (std::string why = check_name(&load->name, 8); !why.empty()) {
      fail("--name: " + why);
      return false;
    }
  }
  return true;
}

// A calendar keeps its source when rules give it: an .ics file with
// recurrences, or rule words.
bool keeps_source(const Calendar& cal) { return !cal.ics.empty() || cal.ruled; }

std::vector<Kept> sources(const Load& load) {
  std::vector<Kept> kept;
  for (const Calendar& cal : load.calendars) {
    if (!cal.ics.empty()) kept.push_back({cal.name, cal.ics, true});
    else if (keeps_source(cal)) kept.push_back({cal.name, source_of(cal), false});
    else kept.push_back({cal.name, "", false});
  }
  return kept;
}

// The files read as a load reads them, then the exclusions applied: false
// when anything was refused (reported, and then "nothing was stored").
bool read_calendars(m_dbhandle* h, const Inputs& files, Load* load) {
  const bool ok = read_inputs(files, [load](const std::string& file, const std::string& text) {
    return parse_file(file, text, load);
  });
  if (!ok || !apply_except(h, &load->calendars)) {
    fail(current_command(), "nothing was stored");
    return false;
  }
  return true;
}

}  // namespace

bool calendar_has_rules(const std::string& name) {
  std::error_code ec;
  return fs::exists(rules_dir() / name, ec) || fs::exists(rules_dir() / (name + ".ics"), ec);
}

void drop_calendar_rules(const std::string& name) {
  std::error_code ec;
  fs::remove(rules_dir() / name, ec);
  fs::remove(rules_dir() / (name + ".ics"), ec);
}

namespace {

// The end of a load or an extension: every calendar stored, or nothing when
// anything was refused.
int store_all_or_nothing(m_dbhandle* h, Load& load, bool ok) {
  if (ok && !apply_except(h, &load.calendars)) ok = false;
  if (!ok) {
    fail(current_command(), "nothing was stored");
    m_close_data_access(&h);
    return 1;
  }
  const std::vector<Kept> kept = sources(load);
  return store(h, load, kept);
}

}  // namespace

bool check_calendar_files(m_dbhandle* h, const Inputs& files, std::vector<CheckedCalendar>* out) {
  Load load;
  load.until = default_until();
  load.format = im_dateformat();
  if (!read_calendars(h, files, &load)) return false;
  for (Calendar& cal : load.calendars) {
    out->push_back({cal.name, std::move(cal.dates), keeps_source(cal)});
  }
  return true;
}

int cmd_load_calendars(const Args& args) {
  Load load;
  Args names;
  if (!parse_args(args, true, &load, &names)) return 1;
  if (names.empty()) {
    fail("load-calendars: needs at least one file");
    return 1;
  }
  Inputs files;
  if (!files.take(names)) return 1;
  m_dbhandle* h = open_db();
  if (h == nullptr) return 1;
  load.format = im_dateformat();
  if (!read_calendars(h, files, &load)) {
    m_close_data_access(&h);
    return 1;
  }
  return store(h, load, sources(load));
}

int cmd_extend_calendars(const Args& args) {
  Load load;
  Args extra;
  if (!parse_args(args, false, &load, &extra)) return 1;
  if (!extra.empty()) {
    fail("extend-calendars: takes no file: it expands the rules kept by load-calendars");
    return 1;
  }
  m_dbhandle* h = open_db();
  if (h == nullptr) return 1;
  load.format = im_dateformat();
  std::vector<fs::path> kept_files;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(rules_dir(), ec)) {
    const std::string n = e.path().filename().string();
    // Not the new file of a replacement that was killed (nor one left by an
    // earlier release, which named it NAME.new).
    if (e.is_regular_file() && !n.ends_with(".new") && replacement_target(n).empty())
      kept_files.push_back(e.path());
  }
  std::sort(kept_files.begin(), kept_files.end());
  if (kept_files.empty()) {
    fail("extend-calendars: no calendar is given by rules (load-calendars keeps them in " +
         rules_dir().string() + ")");
    m_close_data_access(&h);
    return 1;
  }
  bool ok = true;
  for (const fs::path& p : kept_files) {
    std::string text;
    if (!read_file(p.string(), &text)) {
      fail(p.string() + ": cannot be read");
      ok = false;
      continue;
    }
    std::string name = p.filename().string();
    if (name.ends_with(".ics")) name.resize(name.size() - 4);
    load.name = looks_like_ics(text) ? name : "";
    ok = parse_file(p.string(), text, &load) && ok;
  }
  return store_all_or_nothing(h, load, ok);
}

}  // namespace admin
