// load-schedules: validates schedule statements in full and stores them all, or
// none when any of them is refused; the storing is one journaled change, which
// a rebuild takes back whole when the load is interrupted.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "src/libs/opts/opts.h"
#include "src/libs/schedlang/schedlang.h"
#include "tools/admin.h"
#include "tools/progress.h"

namespace admin {
namespace {

// The writer of the production schedule joins continued lines into one of at
// most 2048 characters; a longer line could not be handed on whole.
constexpr std::size_t kMaxLine = 2048;

struct Statement {
  std::string file;
  int first_line = 0;
  std::string cpu;
  std::string name;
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

bool is_blank_or_comment(const std::string& line) {
  if (!line.empty() && (line[0] == '#' || line[0] == '*')) return true;
  for (char c : line)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

void trim_right(std::string* s) {
  while (!s->empty() && std::isspace(static_cast<unsigned char>(s->back()))) s->pop_back();
}

// Cuts one file into statements; false (reported) when text stands outside a
// statement, a statement has no END, or a line cannot be stored.
bool split_statements(const std::string& file, const std::string& text,
                      std::vector<Statement>* out) {
  if (text.find('\0') != std::string::npos) {
    fail(file + ": holds a NUL byte; schedule files are text");
    return false;
  }
  const std::vector<std::string> lines = split_lines(text);
  Statement* open = nullptr;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    trim_right(&line);
    const int number = static_cast<int>(i) + 1;
    if (line.size() > kMaxLine) {
      fail_at(file, number, "line longer than " + std::to_string(kMaxLine) + " characters");
      return false;
    }
    if (open == nullptr) {
      if (is_blank_or_comment(line)) continue;
      if (first_word(line) != "SCHEDULE") {
        fail_at(file, number, "text outside a SCHEDULE ... END statement");
        return false;
      }
      out->push_back(Statement{file, number, {}, {}, {}});
      open = &out->back();
    }
    open->lines.push_back(line);
    if (open->lines.size() > 1 && first_word(line) == "END") open = nullptr;
  }
  if (open != nullptr) {
    fail_at(file, open->first_line, "SCHEDULE statement without END");
    return false;
  }
  return true;
}

// Workstation and schedule name from the SCHEDULE line; the workstation defaults
// to this workstation.
bool statement_names(Statement* st, int width) {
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
      fail_at(st->file, st->first_line, why);
      return false;
    }
  }
  st->cpu = cpu;
  st->name = name;
  return true;
}

}  // namespace

int cmd_load_schedules(const Args& args) {
  if (args.empty()) {
    fail("load-schedules needs at least one file");
    return 1;
  }
  m_dbhandle* h = open_db();
  if (h == nullptr) return 1;
  short version = 1;
  m_get_db_version(h, &version);
  const int width = version == 0 ? 8 : 16;

  std::vector<Statement> statements;
  bool ok = read_inputs(args, [&](const std::string& file, const std::string& text) {
    const std::size_t before = statements.size();
    if (split_statements(file, text, &statements)) return true;
    statements.resize(before);
    return false;
  });
  for (Statement& st : statements) {
    if (!statement_names(&st, width)) {
      ok = false;
      continue;
    }
    std::string text;
    for (const std::string& l : st.lines) text += l + "\n";
    char msg[1024] = {};
    int line = 0;
    const int rc = sch_validate(text.data(), text.size(), width, msg, sizeof(msg), &line);
    if (rc != 0) {
      fail_at(st.file, st.first_line + (line > 0 ? line - 1 : 0), msg);
      ok = false;
    }
  }
  if (!ok) {
    fail("nothing was stored");
    m_close_data_access(&h);
    return 1;
  }

  std::vector<std::pair<std::string, std::string>> keys;
  for (const Statement& st : statements) keys.emplace_back(st.cpu, st.name);
  Progress progress("loaded", "schedules", statements.size());
  return change_journaled(
      h, ChangePlan{M_FILE_MASTSKED, "schedule", "stored", statements.size(),
                  [&] { return save_schedules(h, keys); },
                  [&](std::size_t i) {
                    progress.update(i + 1);
                    const Statement& st = statements[i];
                    m_sched_rec rec;
                    std::memset(&rec, ' ', sizeof(rec));
                    rec.date = 0;
                    std::memcpy(rec.cpu, st.cpu.data(), st.cpu.size());
                    std::memcpy(rec.sched, st.name.data(), st.name.size());
                    return m_write_schedule(h, &rec, st.lines);
                  },
                  [&](std::size_t i) {
                    return statements[i].file + ":" + std::to_string(statements[i].first_line);
                  }});
}

}  // namespace admin
