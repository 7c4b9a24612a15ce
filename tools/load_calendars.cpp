// load-calendars: reads calendars (a name, an optional quoted text, dates) and
// stores them all, or none when any of them is refused; the storing is one
// journaled change, which a rebuild takes back whole when the load is interrupted.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/admin.h"
#include "tools/progress.h"
#include "utils/src/libs/dates/dates.h"
#include "utils/src/libs/msg/msg.h"

namespace admin {
namespace {

struct Calendar {
  std::string file;
  int line = 0;
  std::string name;
  std::string text;
  std::vector<std::int32_t> dates;
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Adds the blank-separated dates of rest to cal; false (reported) on a bad one.
bool take_dates(const std::string& rest, Calendar* cal, const std::string& file, int line,
                short format) {
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && is_blank(rest[i])) ++i;
    if (i >= rest.size()) break;
    std::size_t j = i;
    while (j < rest.size() && !is_blank(rest[j])) ++j;
    const std::string word = rest.substr(i, j - i);
    int epoch = 0;
    if (edit_date(word.c_str(), &epoch, format) != 1) {
      fail_at(file, line, "\"" + word + "\" is not a valid date");
      return false;
    }
    cal->dates.push_back(epoch);
    i = j;
  }
  return true;
}

bool parse_file(const std::string& file, const std::string& text, short format,
                std::vector<Calendar>* out) {
  if (text.find('\0') != std::string::npos) {
    fail(file + ": holds a NUL byte; calendar files are text");
    return false;
  }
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
      if (!take_dates(line, cur, file, number, format)) return false;
      continue;
    }
    std::size_t j = 0;
    while (j < line.size() && !is_blank(line[j]) && line[j] != '"') ++j;
    Calendar cal{file, number, line.substr(0, j), {}, {}};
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
    if (!take_dates(line.substr(j), cur, file, number, format)) return false;
  }
  return true;
}

}  // namespace

int cmd_load_calendars(const Args& args) {
  if (args.empty()) {
    fail("load-calendars needs at least one file");
    return 1;
  }
  Inputs files;
  if (!files.take(args)) return 1;
  m_dbhandle* h = open_db();
  if (h == nullptr) return 1;
  const short format = im_dateformat();
  std::vector<Calendar> calendars;
  const bool ok = read_inputs(files, [&](const std::string& file, const std::string& text) {
    return parse_file(file, text, format, &calendars);
  });
  if (!ok) {
    fail("nothing was stored");
    m_close_data_access(&h);
    return 1;
  }
  std::vector<std::string> names;
  for (const Calendar& cal : calendars) names.push_back(cal.name);
  Progress progress("loaded", "calendars", calendars.size());
  return change_journaled(
      h, ChangePlan{M_FILE_CALENDARS, "calendar", "stored", calendars.size(),
                  [&] { return save_calendars(h, names); },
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
                  }});
}

}  // namespace admin
