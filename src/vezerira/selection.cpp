// The selection loop: walks every schedule of the master database, parses its
// stored text into its rules, decides through runs_on whether it runs on the
// production date, and records the schedules selected with the resolver, with
// their start time, priority and predecessors.
#include "src/vezerira/vezerira.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/libs/opts/opts.h"
#include "utils/src/libs/msg/msg.h"
#include "utils/src/libs/text/text.h"

namespace {

// ---- Selection state (one run) ----
m_dbhandle* dbcom = nullptr;
char this_cpu[kVzNameMax + 1] = "";
short sked_timeday = 0;

// A schedule's stored text handed to the scanner one character at a time:
// lines joined by single newlines, no newline after the last one. A line
// stored in continuation pieces is handed out piece after piece with no
// newline between them, one stored line at a time, so a joined line needs no
// buffer of its own and is never cut. The records are read as the scanner
// asks for them, so a record past the point where the parse ends is never read.
class StoredText final : public sch_text_source {
 public:
  StoredText(m_dbhandle* db, const char* cpu, const char* sched) : db_(db) {
    bounded_copy(cpu_, sizeof cpu_, cpu);
    bounded_copy(sched_, sizeof sched_, sched);
  }
  int next() override {
    if (ended_) return -1;
    for (;;) {
      if (at_ != nullptr && *at_ != '\0') return static_cast<unsigned char>(*at_++);
      const bool started = index_ != 0;
      const bool joined = continues_;
      bool line_ends = true;
      const int rc = m_read_schedule_piece(db_, cpu_, sched_, line_, &index_, &line_ends);
      if (rc == M_END) {
        ended_ = true;
        at_ = nullptr;
        return -1;
      }
      if (rc != 0) {
        // The database's text of the failure, kept before anything else uses the handle.
        unsigned short len = 0;
        m_access_err_msg(db_, error_, &len);
        ended_ = true;
        return -2;
      }
      continues_ = !line_ends;
      at_ = line_;
      if (joined) continue;
      if (started) return '\n';
    }
  }
  const char* error() const { return error_; }

 private:
  m_dbhandle* db_;
  char cpu_[kVzNameMax + 1] = "";
  char sched_[kVzNameMax + 1] = "";
  int index_ = 0;  // cursor of m_read_schedule_piece; 0 = not started
  char line_[M_LINE_SIZE] = "";
  const char* at_ = nullptr;  // next character of line_ to hand out
  bool continues_ = false;    // line_ was a continuation piece
  bool ended_ = false;
  char error_[M_MSG_SIZE] = "";
};

// The resolver's side of a schedule the selection decides on.
class ToResolver final : public runcycle_feed {
 public:
  ToResolver(const char* cpu, const char* sched) : cpu_(cpu), sched_(sched) {}
  void schedule() override { resolve_schedule(cpu_, sched_); }
  void entry(const sch_entry& e) override { resolve_entry(cpu_, sched_, e); }

 private:
  const char* cpu_;
  const char* sched_;
};

}  // namespace

// ---- Selection loop ----

int user_requested_schedule(vezerira_env* env, const char* cpu, const char* sched) {
  for (const user_sched_node* n = env->first_user_sched; n != nullptr; n = n->next) {
    if (std::strcmp(n->cpu, cpu) == 0 && std::strcmp(n->sched, sched) == 0) return 1;
  }
  return 0;
}

void upshift(char* s) {
  for (; *s != '\0'; ++s) {
    if (*s >= 'a' && *s <= 'z') *s = static_cast<char>(*s - 'a' + 'A');
  }
}

void resolver_result(int rc) {
  if (rc == 1) msg::fatal(MSG_STDERR, msg::vortala::kOutOfMemory);
  if (rc == 2) msg::fatal(MSG_STDERR, msg::vortala::kDependencyAddedLate);
  if (rc == 3) msg::fatal(MSG_STDERR, msg::vortala::kFollowsHalfNamed);
}

void report_rules_error(const sch_rules& rules, const char* read_error) {
  switch (rules.stop) {
    case sch_stop::kReadError:
      msg::fatal(MSG_STDERR, msg::vortala::kScheduleTextUnreadable, read_error);
    case sch_stop::kScannerError:
      std::fflush(stdout);
      std::fprintf(stderr, "%s\n", rules.error_text.c_str());
      std::exit(2);
    default:
      msg::issue(MSG_STDERR, msg::vortala::kScheduleSyntaxError);
      std::fprintf(stderr, "%s\n", rules.error_text.c_str());
      std::fflush(stderr);
      std::exit(2);
  }
}

void selection_start(vezerira_env* env) {
  dbcom = env->dbcom;
  bounded_copy(this_cpu, sizeof this_cpu, env->this_cpu_name);

  int flags[1] = {0};
  short start = 0;
  m_get_opts(flags, OPT_START, &start, 0);
  sked_timeday = start;
}

void do_scheduler(vezerira_env* env) {
  selection_start(env);

  // Each lock call looks for its file's undo journal once it holds the lock:
  // a command that changes schedules or calendars holds that lock for as long
  // as its journal exists, so a journal seen then was left by one that died,
  // and the file may be half changed until a rebuild undoes it.
  int lock_rc = m_lock_schedules(dbcom);
  if (lock_rc == M_PENDING) fatal_db_error(dbcom, msg::vortala::kProdskedNotBuilt);
  if (lock_rc != 0) fatal_db_error(dbcom, msg::vortala::kSchedulesLockFailed);
  lock_rc = m_lock_calendars(dbcom);
  if (lock_rc == M_PENDING) fatal_db_error(dbcom, msg::vortala::kProdskedNotBuilt);
  if (lock_rc != 0) fatal_db_error(dbcom, msg::vortala::kCalendarsLockFailed);
  runcycle_start_run(env);
  // The calendars holding the production date come from the same state of
  // the database as the schedules: read before the locks, a calendar loaded
  // meanwhile would give a file that no single state of the database gives.
  if (env->sched_date != 0) load_calendars(env);

  const std::size_t width = env->db_version != 0 ? 16 : 8;
  m_sched_rec rec{};
  int cursor = 0;
  int rc;
  char cpu[kVzNameMax + 1];
  char sched[kVzNameMax + 1];
  sch_rules rules;
  while ((rc = m_find_schedules(dbcom, "@", "@", &cursor, &rec)) == 0) {
    pac_to_str(cpu, sizeof cpu, rec.cpu, width);
    pac_to_str(sched, sizeof sched, rec.sched, width);
    const int requested = user_requested_schedule(env, cpu, sched);
    StoredText text(dbcom, cpu, sched);
    sch_parse_rules(text, env->db_version, this_cpu, &rules);
    ToResolver feed(cpu, sched);
    if (runs_on(rules, requested, &feed) == runcycle_verdict::kError) {
      // A parser that could not go on ends the walk as a failed read of the
      // schedules does.
      if (rules.stop == sch_stop::kParserFailed) break;
      report_rules_error(rules, text.error());
    }
  }
  if (rc != M_END) fatal_db_error(dbcom, msg::vortala::kSchedulesUnreadable);

  write_prodsked(env);
  m_unlock_schedules(dbcom);
  m_unlock_calendars(dbcom);
}

// ---- What a selected schedule hands the resolver ----

void resolve_schedule(const char* cpu, const char* sched) {
  resolver_result(m_add_sched_dep(cpu, sched, 0, -1, nullptr, nullptr));
}

void resolve_entry(const char* cpu, const char* sched, const sch_entry& e) {
  switch (e.kind) {
    case sch_entry_kind::kAt: {
      auto minutes = [](int hhmm) { return (hhmm / 100) * 60 + hhmm % 100; };
      std::int32_t within_day = (minutes(e.at_time) - minutes(sked_timeday) + 1440) % 1440;
      // The key is a 16-bit value, so only its low bits survive; a day offset far
      // beyond a week wraps them like 32-bit arithmetic does, and unsigned
      // arithmetic keeps a huge offset from overflowing on the way.
      std::uint32_t key = static_cast<std::uint32_t>(within_day) +
                          static_cast<std::uint32_t>(e.at_offset) * 2400u;
      resolver_result(m_add_sched_dep(cpu, sched,
                                      static_cast<short>(static_cast<std::uint16_t>(key)), -1,
                                      nullptr, nullptr));
      break;
    }
    case sch_entry_kind::kPriority:
      resolver_result(m_add_sched_dep(cpu, sched, 0, static_cast<short>(e.priority), nullptr, nullptr));
      break;
    case sch_entry_kind::kFollows:
      resolver_result(m_add_sched_dep(cpu, sched, 0, -1, e.follow_cpu, e.follow_sched));
      break;
  }
}
