// load-schedules: validates schedule statements in full and stores them all, or
// none when any of them is refused; the storing is one journaled change, which
// a rebuild takes back whole when the load is interrupted.
#include <sys/types.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/libs/opts/opts.h"
#include "src/libs/schedlang/schedlang.h"
#include "tools/admin.h"
#include "tools/load.h"
#include "tools/progress.h"

namespace admin {
namespace {

// The writer of the production schedule joins continued lines into one of at
// most 2048 characters; a longer line could not be handed on whole.
constexpr std::size_t kMaxLine = 2048;

struct Statement {
  int first_line = 0;
  std::vector<std::string> lines;
};

std::string first_word(const std::string& line, std::size_t* after = nullptr) {
  std::size_t i = 0;
  while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  std::size_t j = i;
  while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
  if (after != nullptr) *after = j;
  std::string w = line.substr(i, j - i);
  for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return w;
}

// Whether the line's first word is word (upper case), in any case; the
// reader asks this of every line, so it builds no string.
bool first_word_is(const std::string& line, std::string_view word) {
  std::size_t i = 0;
  while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  for (char w : word) {
    if (i >= line.size() || std::toupper(static_cast<unsigned char>(line[i])) != w) return false;
    ++i;
  }
  return i == line.size() || std::isspace(static_cast<unsigned char>(line[i]));
}

bool is_blank_or_comment(const std::string& line) {
  if (!line.empty() && (line[0] == '#' || line[0] == '*')) return true;
  for (char c : line)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

void trim_right(std::string* s) {
  while (!s->empty() && std::isspace(static_cast<unsigned char>(s->back()))) s->pop_back();
}

std::uint64_t digest_of(const std::vector<std::string>& lines) {
  std::uint64_t h = 14695981039346656037ULL;  // FNV-1a
  for (const std::string& l : lines) {
    for (unsigned char c : l) h = (h ^ c) * 1099511628211ULL;
    h = (h ^ '\n') * 1099511628211ULL;
  }
  return h;
}

// Whether the file can be read and holds no NUL byte (reported otherwise).
// Looked at before anything else of the file is reported.
bool readable_text(const std::string& path, const std::string& file) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    fail("cannot read " + file, std::strerror(errno));
    return false;
  }
  std::vector<char> block(1 << 16);
  bool nul = false;
  std::size_t n;
  while (!nul && (n = std::fread(block.data(), 1, block.size(), f)) > 0) {
    nul = std::memchr(block.data(), '\0', n) != nullptr;
  }
  const bool bad = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (bad) {
    fail("cannot read " + file, std::strerror(err != 0 ? err : EIO));
    return false;
  }
  if (nul) {
    fail(file + ": holds a NUL byte; schedule files are text");
    return false;
  }
  return true;
}

// A schedule file cut into statements one at a time, so that a load holds
// one statement of its input in memory, not the input. The file is read
// three times (its structure, then each statement's checks, then the
// storing), each time from the start: a stream was made a file first
// (Inputs). path is opened, file named in the messages.
class StatementReader {
 public:
  StatementReader(const std::string& path, const std::string& file) : file_(file) {
    f_ = std::fopen(path.c_str(), "rb");
    if (f_ == nullptr) fail("cannot read " + file, std::strerror(errno));
  }
  ~StatementReader() {
    if (f_ != nullptr) std::fclose(f_);
    std::free(buf_);
  }
  StatementReader(const StatementReader&) = delete;
  StatementReader& operator=(const StatementReader&) = delete;

  // 1 and the next statement in *st, 0 at the end of the file, -1 when text
  // stands outside a statement, a statement has no END, a line cannot be
  // stored or the file cannot be read (each reported).
  int next(Statement* st) {
    if (f_ == nullptr) return -1;
    st->lines.clear();
    std::string line;
    while (read_line(&line)) {
      trim_right(&line);
      if (line.size() > kMaxLine) {
        fail_at(file_, number_, "line longer than " + std::to_string(kMaxLine) + " characters");
        return -1;
      }
      if (st->lines.empty()) {
        if (is_blank_or_comment(line)) continue;
        if (!first_word_is(line, "SCHEDULE")) {
          fail_at(file_, number_, "text outside a SCHEDULE ... END statement");
          return -1;
        }
        st->first_line = number_;
      }
      st->lines.push_back(line);
      if (st->lines.size() > 1 && first_word_is(line, "END")) return 1;
    }
    if (std::ferror(f_) != 0) {
      fail("cannot read " + file_, std::strerror(errno != 0 ? errno : EIO));
      return -1;
    }
    if (!st->lines.empty()) {
      fail_at(file_, st->first_line, "SCHEDULE statement without END");
      return -1;
    }
    return 0;
  }

 private:
  // The next line without its line end; false at the end of the file.
  bool read_line(std::string* line) {
    const ssize_t n = getline(&buf_, &cap_, f_);
    if (n < 0) return false;
    ++number_;
    std::size_t len = static_cast<std::size_t>(n);
    if (len > 0 && buf_[len - 1] == '\n') --len;
    line->assign(buf_, len);
    return true;
  }

  std::string file_;
  std::FILE* f_ = nullptr;
  char* buf_ = nullptr;
  std::size_t cap_ = 0;
  int number_ = 0;
};

// The structure of a file: false (reported) as the reader refuses it.
bool well_formed(const std::string& path, const std::string& file) {
  StatementReader reader(path, file);
  Statement st;
  int rc;
  while ((rc = reader.next(&st)) == 1) {
  }
  return rc == 0;
}

// Workstation and schedule name from the SCHEDULE line; the workstation defaults
// to this workstation.
bool statement_names(const std::string& file, const Statement* st, CheckedSchedule* out,
                     int width) {
  std::size_t after = 0;
  first_word(st->lines[0], &after);
  std::string id = first_word(st->lines[0].substr(after));
  std::string cpu;
  std::string name = id;
  if (const std::size_t hash = id.find('#'); hash != std::string::npos) {
    cpu = id.substr(0, hash);
    name = id.substr(hash + 1);
  } else {
    char this_cpu[kCpuNameMax + 1] = {};
    u_get_this_cpu(this_cpu);
    cpu = this_cpu;
  }
  for (std::string* n : {&cpu, &name}) {
    if (std::string why = check_name(n, width); !why.empty()) {
      fail_at(file, st->first_line, why);
      return false;
    }
  }
  out->cpu = cpu;
  out->name = name;
  return true;
}

}  // namespace

bool check_schedule_files(
    const Inputs& files, int width,
    const std::function<void(const CheckedSchedule&, const std::vector<std::string>& lines)>&
        each) {
  // The files' structure first, file by file, then every statement's checks:
  // a file refused for its structure has none of its statements checked.
  std::vector<bool> good(files.size(), false);
  bool ok = true;
  for (std::size_t f = 0; f < files.size(); ++f) {
    good[f] = readable_text(files.path(f), files.name(f)) &&
              well_formed(files.path(f), files.name(f));
    if (!good[f]) ok = false;
  }
  for (std::size_t f = 0; f < files.size(); ++f) {
    if (!good[f]) continue;
    StatementReader reader(files.path(f), files.name(f));
    Statement st;
    int rc;
    while ((rc = reader.next(&st)) == 1) {
      CheckedSchedule c;
      c.file = f;
      c.first_line = st.first_line;
      if (!statement_names(files.name(f), &st, &c, width)) {
        ok = false;
        continue;
      }
      std::string text;
      for (const std::string& l : st.lines) text += l + "\n";
      char msg[1024] = {};
      int line = 0;
      const int vrc = sch_validate(text.data(), text.size(), width, msg, sizeof(msg), &line);
      if (vrc != 0) {
        fail_at(files.name(f), st.first_line + (line > 0 ? line - 1 : 0), msg);
        ok = false;
        continue;
      }
      c.digest = digest_of(st.lines);
      if (each) each(c, st.lines);
    }
    // The file changed since its structure was looked at.
    if (rc < 0) ok = false;
  }
  if (!ok) fail(current_command(), "nothing was stored");
  return ok;
}

int cmd_load_schedules(const Args& args) {
  if (args.empty()) {
    fail("load-schedules: needs at least one file");
    return 1;
  }
  Inputs files;
  if (!files.take(args)) return 1;
  m_dbhandle* h = open_db();
  if (h == nullptr) return 1;
  short version = 1;
  m_get_db_version(h, &version);
  std::vector<CheckedSchedule> checked;
  if (!check_schedule_files(files, m_name_width(version),
                            [&checked](const CheckedSchedule& c, const std::vector<std::string>&) {
                              checked.push_back(c);
                            })) {
    m_close_data_access(&h);
    return 1;
  }

  std::vector<std::pair<std::string, std::string>> keys;
  keys.reserve(checked.size());
  for (const CheckedSchedule& c : checked) keys.emplace_back(c.cpu, c.name);
  Progress progress("loaded", "schedules", checked.size());
  // The storing pass reads the files once more, in the same order, and
  // stores each statement only while it is still the text that was checked.
  std::unique_ptr<StatementReader> reader;
  std::size_t reader_file = args.size();
  Statement st;
  return change_journaled(
      h, ChangePlan{M_FILE_MASTSKED, "schedule", "stored", checked.size(),
                  [&] { return m_begin_change_schedules(h, keys); },
                  [&](std::size_t i) {
                    progress.update(i + 1);
                    const CheckedSchedule& c = checked[i];
                    if (reader_file != c.file) {
                      reader = std::make_unique<StatementReader>(files.path(c.file),
                                                                 files.name(c.file));
                      reader_file = c.file;
                    }
                    if (reader->next(&st) != 1 || st.first_line != c.first_line ||
                        digest_of(st.lines) != c.digest) {
                      fail_at(files.name(c.file), c.first_line,
                              "the file changed while it was being loaded");
                      return kChangeRefused;
                    }
                    m_sched_rec rec;
                    std::memset(&rec, ' ', sizeof(rec));
                    rec.date = 0;
                    std::memcpy(rec.cpu, c.cpu.data(), c.cpu.size());
                    std::memcpy(rec.sched, c.name.data(), c.name.size());
                    return m_write_schedule(h, &rec, st.lines);
                  },
                  [&](std::size_t i) {
                    return files.name(checked[i].file) + ":" +
                           std::to_string(checked[i].first_line);
                  }});
}

}  // namespace admin
