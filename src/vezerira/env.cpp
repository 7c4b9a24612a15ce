// The run environment: the command line, the production date (given, today, or
// asked for), the schedules the operator asks for, the production schedule
// file, and the database calendars that contain the production date (the day
// sets that hold on it come from the run-cycle words, runcycle.cpp).
#include "src/vezerira/vezerira.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "src/libs/opts/opts.h"
#include "utils/src/libs/dates/dates.h"
#include "msgnames/vortala.h"
#include "utils/src/libs/msg/msg.h"
#include "utils/src/libs/text/text.h"

namespace {

constexpr int kTermLineMax = 256;  // longest line the prompts accept

// An option value that looks like another option ("-x") is refused; a lone "-"
// is a value of its own.
bool is_option_like(const char* value) { return value[0] == '-' && value[1] != '\0'; }

// Handles one line of the schedule list; a refused line is reported and dropped.
run_status request_schedule_line(vezerira_env* env, const token_ctl* ctl, const char* line,
                                 int len) {
  std::vector<char> utf8(3 * static_cast<std::size_t>(len) + 1);
  if (nlq_to_utf8(nullptr, line, len, utf8.data(), static_cast<int>(utf8.size())) < 0) {
    bounded_copy(utf8.data(), utf8.size(), std::string_view(line, static_cast<std::size_t>(len)));
  }
  char text[kTermLineMax + 1];
  bounded_copy(text, sizeof text, utf8.data());

  const std::size_t name_max = static_cast<std::size_t>(m_name_width(env->db_version));
  token_list words{};
  if (tokenize(text, 0, ctl, &words) == nullptr) {
    free_token_list(&words);
    return {};
  }
  std::string cpu = env->this_cpu_name;
  std::string sched;
  bool ok = words.count > 0;
  if (ok) {
    sched = words.words[0].text;
    upshift(sched.data());
    ok = sched.size() <= name_max;
  }
  if (ok && words.words[0].end_char == '#') {
    cpu = sched;
    ok = words.count > 1;
    if (ok) {
      sched = words.words[1].text;
      upshift(sched.data());
      ok = sched.size() <= name_max;
    }
  }
  free_token_list(&words);
  if (!ok || sched.empty()) {
    msg::issue(MSG_STDERR, msg::vortala::kScheduleLineRefused);
    return {};
  }

  m_sched_rec rec{};
  int cursor = 0;
  int rc = m_find_schedules(env->dbcom, cpu.c_str(), sched.c_str(), &cursor, &rec);
  if (rc == M_END) {
    msg::issue(MSG_STDERR, msg::vortala::kScheduleLineRefused);
    return {};
  }
  if (rc != 0) return db_failure(env->dbcom, msg::vortala::kSchedulesUnreadable);
  auto* node = new (std::nothrow) user_sched_node{};
  if (node == nullptr) return run_status::fails(msg::failure(MSG_STDERR, msg::vortala::kOutOfMemory));
  bounded_copy(node->cpu, sizeof node->cpu, cpu);
  bounded_copy(node->sched, sizeof node->sched, sched);
  node->next = env->first_user_sched;
  env->first_user_sched = node;
  return {};
}

}  // namespace

// The parser's trace switch (the parser's own global); the parse driver reads
// SCHDEBUG again for every schedule it parses.
extern int sch_yydebug;

void free_vezerira_env_lists(vezerira_env* env) {
  while (env->first_user_sched != nullptr) {
    user_sched_node* next = env->first_user_sched->next;
    delete env->first_user_sched;
    env->first_user_sched = next;
  }
  while (env->first_cal != nullptr) {
    cal_name_node* next = env->first_cal->next;
    delete env->first_cal;
    env->first_cal = next;
  }
}

int parse_args(int argc, char** argv, vezerira_env* env) {
  env->date_arg[0] = '\0';
  env->autodate = 0;
  env->autoday = 0;
  env->prompted = 0;
  env->scheds_arg[0] = '\0';
  env->prodsked_name[0] = '\0';
  env->sched_date = 0;
  env->prodsked_fp = nullptr;
  free_vezerira_env_lists(env);
  if (argc <= 1) return 1;

  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg == nullptr || arg[0] != '-') return 0;
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (std::strcmp(arg, "-autodate") == 0) {
      if (env->date_arg[0] != '\0' || env->autoday != 0) return 0;
      env->autodate = 1;
    } else if (std::strcmp(arg, "-autoday") == 0) {
      if (env->date_arg[0] != '\0' || env->autodate != 0) return 0;
      env->autoday = 1;
    } else if (std::strcmp(arg, "-date") == 0) {
      if (env->autodate != 0 || env->autoday != 0) return 0;
      if (value == nullptr || value[0] == '-') return 0;
      bounded_copy(env->date_arg, sizeof env->date_arg, value);
      ++i;
    } else if (std::strcmp(arg, "-scheds") == 0) {
      if (value == nullptr || is_option_like(value)) return 0;
      bounded_copy(env->scheds_arg, sizeof env->scheds_arg, value);
      ++i;
    } else if (std::strcmp(arg, "-prodsked") == 0) {
      if (value == nullptr || is_option_like(value)) return 0;
      if (std::strcmp(value, "-") == 0) {
        env->prodsked_fp = stdout;
      } else {
        if (value[0] == '\0') return 0;
        bounded_copy(env->prodsked_name, sizeof env->prodsked_name, value);
      }
      ++i;
    } else {
      return 0;
    }
  }
  return 1;
}

bool is_help_request(int argc, char** argv) {
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) return true;
  }
  return false;
}

void print_usage() {
  msg::LongText long_text;
  const char* text = msg::to_long_text(long_text, msg::vortala::kInvalidCommandLine);
  // The catalog's text opens with the line saying the command line was
  // refused; its lines end in a newline or the written-out \n of the message
  // sources. A text of one line is shown whole.
  const char* usage = text;
  for (const char* p = text; *p != '\0'; ++p) {
    std::size_t skip = 0;
    if (*p == '\n') skip = 1;
    else if (p[0] == '\\' && (p[1] == 'n' || p[1] == 'N')) skip = 2;
    if (skip == 0) continue;
    if (p[skip] != '\0') usage = p + skip;
    break;
  }
  issuebuf(0, usage, 0);
  std::fflush(stdout);
}

run_status get_vezerira_env(vezerira_env* env, int argc, char** argv) {
  short date_format = im_dateformat();
  if (parse_args(argc, argv, env) == 0) {
    msg::issue(MSG_STDERR, msg::vortala::kInvalidCommandLine);
    return run_status::ends(1);
  }
  if (env->autodate != 0) {
    dte_out_fmt(0);
    env->sched_date = tardate();
  } else if (env->autoday != 0) {
    // The timer's runs: one made up at boot before start builds the day
    // that was missed, not the one about to begin.
    dte_out_fmt(0);
    int flags[1] = {0};
    short start = 0;
    m_get_opts(flags, OPT_START, &start, 0);
    env->sched_date = production_day(std::time(nullptr), start);
  } else if (env->date_arg[0] != '\0') {
    if (std::strcmp(env->date_arg, "0") == 0) {
      env->sched_date = 0;
    } else {
      int date = 0;
      if (edit_date(env->date_arg, &date, date_format) == 0) {
        msg::issue(MSG_STDERR, msg::vortala::kInvalidCommandLine);
        return run_status::ends(1);
      }
      env->sched_date = date;
    }
  } else if (run_status s = prompt_user_for_date(env, date_format); !s.goes_on()) {
    return s;
  }

  // The file is emptied before the requested schedules are looked up, so
  // that a run stopped by the database (a schedule stored only in part, a
  // command that waits for a rebuild) never leaves an earlier day's file.
  if (run_status s = open_prodsked(env); !s.goes_on()) return s;
  if (run_status s = require_database_files(); !s.goes_on()) return s;
  if (env->prompted != 0 || env->scheds_arg[0] != '\0') {
    if (run_status s = prompt_user_for_scheds(env); !s.goes_on()) return s;
  }
  // The calendars that hold the production date are read by the selection,
  // under the locks it keeps until the file is written.
  if (env->sched_date == 0 && env->first_user_sched == nullptr) return run_status::ends(0);
  check_sched_debug();
  return {};
}

// The files the selection reads. A missing one stops the run before any is
// opened: the database layer would otherwise report it in its own words,
// or, for the calendars, go on as if there were none.
run_status require_database_files() {
  for (int index : {M_IDX_MASTSKED, M_IDX_JOBSCHED, M_IDX_CALENDARS}) {
    char full[M_PATH_SIZE] = {};
    get_db_filename(index, full, nullptr);
    struct stat st {};
    if (::stat(full, &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
      return run_status::fails(msg::failure(MSG_STDERR, msg::vortala::kDatabaseFileMissing, full));
    }
  }
  return {};
}

run_status prompt_user_for_date(vezerira_env* env, short date_format) {
  msg::LongText long_text;
  const char* prompt = msg::to_long_text(long_text, msg::vortala::kPromptProductionDate);
  if (c_open_term(nullptr, stderr, kTermLineMax) < 0) return run_status::ends(1);

  char line[kTermLineMax + 1];
  for (;;) {
    if (c_getio(prompt, line, sizeof line) == 0) {
      env->sched_date = 0;
      break;
    }
    int date = 0;
    if (edit_date(line, &date, date_format) != 0) {
      env->sched_date = date;
      break;
    }
    msg::issue(MSG_STDERR, msg::vortala::kInvalidDateTryAgain);
  }
  env->prompted = 1;
  c_close_term();
  return {};
}

run_status prompt_user_for_scheds(vezerira_env* env) {
  token_ctl* ctl = token_control(0, "#\n", "*", nullptr, 0, 0, 0, 0, 0, 0);
  // Only a lack of memory refuses the control: the run ended there once
  // without a word, and says why now.
  if (ctl == nullptr) return run_status::fails(msg::failure(MSG_STDERR, msg::vortala::kOutOfMemory));

  msg::LongText long_text;
  const char* prompt = msg::to_long_text(long_text, msg::vortala::kPromptSchedule);
  const char* input =
      env->scheds_arg[0] == '\0' || std::strcmp(env->scheds_arg, "-") == 0 ? nullptr
                                                                           : env->scheds_arg;
  if (c_open_term(input, stderr, kTermLineMax) < 0) {
    std::free(ctl);
    return run_status::ends(1);
  }
  msg::issue(MSG_STDERR, msg::vortala::kPromptSchedulesToAdd);

  char line[kTermLineMax + 2];
  int n;
  while ((n = c_getio(prompt, line, sizeof line)) != 0) {
    if (line[0] == '#' || line[0] == '*') continue;
    if (run_status s = request_schedule_line(env, ctl, line, n); !s.goes_on()) {
      std::free(ctl);
      return s;
    }
  }
  std::free(ctl);
  c_close_term();
  return {};
}

run_status load_calendars(vezerira_env* env) {
  m_cal_rec rec{};
  int cursor = 0;
  int rc;
  while ((rc = m_find_calendar(env->dbcom, "@", &cursor, &rec)) == 0) {
    char name[kCalNameMax + 1];
    pac_to_str(name, sizeof name, rec.name, sizeof rec.name);
    int in = m_date_in_calendar(env->dbcom, name, env->sched_date);
    if (in == 0) {
      if (!add_to_cal_list(env, name)) {
        return run_status::fails(msg::failure(MSG_STDERR, msg::vortala::kOutOfMemory));
      }
    } else if (in != M_NOTFOUND) {
      return db_failure(env->dbcom, msg::vortala::kCalendarTestFailed);
    }
  }
  if (rc != M_END) return db_failure(env->dbcom, msg::vortala::kCalendarsUnreadable);
  add_days_to_cal_list(env);
  if (const runcycle_failure* f = runcycle_failed()) {
    return run_status::fails(msg::failure(MSG_STDERR, f->id, f->text));
  }
  return {};
}

void check_sched_debug() {
  sch_yydebug = 0;
  const char* value = std::getenv("SCHDEBUG");
  if (value != nullptr && std::strtol(value, nullptr, 10) % 2 != 0) sch_yydebug = 1;
}
