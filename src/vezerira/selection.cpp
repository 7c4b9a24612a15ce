// The selection loop: walks every schedule of the master database, feeds its
// stored text to the parser through the character source mygetc, and records
// the schedules the run-cycle rules (runcycle.cpp) select with the resolver,
// with their start time, priority and predecessors. The parse of a schedule
// ends as soon as its outcome is known.
#include "src/vezerira/vezerira.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "src/libs/opts/opts.h"
#include "utils/src/libs/msg/msg.h"
#include "utils/src/libs/text/text.h"

namespace {

// ---- Selection state (one run) ----
m_dbhandle* dbcom = nullptr;
char cpu_name[kVzNameMax + 1] = "";
char sched_name[kVzNameMax + 1] = "";
short sked_timeday = 0;

// ---- Character source state (one schedule) ----
int sched_index = 0;              // cursor of m_read_schedule; 0 = not started
char sched_line[M_LINE_SIZE] = "";
const char* sched_char = nullptr; // next character of sched_line to hand out
bool line_continues = false;      // sched_line was a continuation piece
bool text_ended = false;

sch_parse_state& ps() { return sch_state(); }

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

void add_to_resolver() {
  resolver_result(m_add_sched_dep(cpu_name, sched_name, 0, -1, nullptr, nullptr));
}

void parse_err_abort() {
  msg::issue(MSG_STDERR, msg::vortala::kScheduleSyntaxError);
  std::fprintf(stderr, "%s\n", ps().s_err_msg);
  std::fflush(stderr);
  std::exit(2);
}

// Hands the stored text to the scanner one character at a time: lines joined
// by single newlines, no newline after the last one. A line stored in
// continuation pieces is handed out piece after piece with no newline between
// them, one stored line at a time, so a joined line needs no buffer of its own
// and is never cut.
int mygetc(FILE* /*stream*/) {
  if (text_ended) return -1;
  for (;;) {
    if (sched_char != nullptr && *sched_char != '\0') {
      return static_cast<unsigned char>(*sched_char++);
    }
    bool started = sched_index != 0;
    bool joined = line_continues;
    bool line_ends = true;
    int rc = m_read_schedule_piece(dbcom, cpu_name, sched_name, sched_line, &sched_index,
                                   &line_ends);
    if (rc == M_END) {
      text_ended = true;
      sched_char = nullptr;
      return -1;
    }
    if (rc != 0) fatal_db_error(dbcom, msg::vortala::kScheduleTextUnreadable);
    line_continues = !line_ends;
    sched_char = sched_line;
    if (joined) continue;
    if (started) return '\n';
  }
}

void selection_start(vezerira_env* env) {
  dbcom = env->dbcom;
  bounded_copy(ps().this_cpuid, sizeof ps().this_cpuid, env->this_cpu_name);

  int flags[1] = {0};
  short start = 0;
  m_get_opts(flags, OPT_START, &start, 0);
  sked_timeday = start;
}

void selection_open_schedule(const char* cpu, const char* sched) {
  sched_index = 0;
  sched_char = nullptr;
  line_continues = false;
  text_ended = false;
  bounded_copy(cpu_name, sizeof cpu_name, cpu);
  bounded_copy(sched_name, sizeof sched_name, sched);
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
  while ((rc = m_find_schedules(dbcom, "@", "@", &cursor, &rec)) == 0) {
    pac_to_str(cpu, sizeof cpu, rec.cpu, width);
    pac_to_str(sched, sizeof sched, rec.sched, width);
    selection_open_schedule(cpu, sched);
    const int requested = user_requested_schedule(env, cpu_name, sched_name);
    runcycle_start_schedule(requested);
    if (requested != 0) add_to_resolver();
    if (sch_parser(nullptr, env->db_version) != 0) break;
  }
  if (rc != M_END) fatal_db_error(dbcom, msg::vortala::kSchedulesUnreadable);

  write_prodsked(env);
  m_unlock_schedules(dbcom);
  m_unlock_calendars(dbcom);
}

// ---- The selected schedule's start time, priority and predecessors ----

void add_at_time() {
  const sch_parse_state& p = ps();
  auto minutes = [](int hhmm) { return (hhmm / 100) * 60 + hhmm % 100; };
  std::int32_t within_day = (minutes(p.sched_at_time) - minutes(sked_timeday) + 1440) % 1440;
  // The key is a 16-bit value, so only its low bits survive; a day offset far
  // beyond a week wraps them like 32-bit arithmetic does, and unsigned
  // arithmetic keeps a huge offset from overflowing on the way.
  std::uint32_t key = static_cast<std::uint32_t>(within_day) +
                      static_cast<std::uint32_t>(p.sched_at_time_offset) * 2400u;
  resolver_result(m_add_sched_dep(cpu_name, sched_name,
                                  static_cast<short>(static_cast<std::uint16_t>(key)), -1,
                                  nullptr, nullptr));
}

void add_priority() {
  resolver_result(m_add_sched_dep(cpu_name, sched_name, 0, static_cast<short>(ps().sched_pri),
                                  nullptr, nullptr));
}

void add_follows() {
  sch_parse_state& p = ps();
  upshift(p.curr_follow_cpuid);
  upshift(p.curr_follow_schedid);
  resolver_result(m_add_sched_dep(cpu_name, sched_name, 0, -1, p.curr_follow_cpuid,
                                  p.curr_follow_schedid));
}
