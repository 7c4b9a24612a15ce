// The writer of the production schedule file: the stored text of every selected
// schedule, grouped by workstation in the resolver's order, with a three-line
// banner before each workstation and a progress report on standard output.
#include "src/vezerira/vezerira.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "msgnames/vortala.h"
#include "utils/src/libs/msg/msg.h"
#include "utils/src/libs/text/text.h"

namespace {

// Copies one schedule's stored text into the file, continuation pieces joined
// without a newline between them. The pieces are written as they are read, so
// a joined line of any length costs no more than one stored line of memory and
// is never cut.
run_status copy_schedule_text(vezerira_env* env, const char* cpu, const char* sched) {
  if (kept_texts_write(env, cpu, sched)) return {};
  char piece[M_LINE_SIZE];
  int cursor = 0;
  bool ends = true;
  bool open_line = false;  // a continuation piece has been written, no newline yet
  int rc;
  while ((rc = m_read_schedule_piece(env->dbcom, cpu, sched, piece, &cursor, &ends)) == 0) {
    prodsked_write(env, piece, strnlen(piece, sizeof piece));
    if (ends) prodsked_write(env, "\n", 1);
    open_line = !ends;
  }
  if (open_line) prodsked_write(env, "\n", 1);
  if (rc != M_END) {
    char text[M_MSG_SIZE];
    unsigned short text_len = 0;
    m_access_err_msg(env->dbcom, text, &text_len);
    return run_status::fails(msg::failure(MSG_STDERR, msg::vortala::kScheduleTextUnreadable, text));
  }
  return {};
}

}  // namespace

void write_cpu_start(vezerira_env* env, const char* cpu) {
  msg::LongText text;
  const char* buf = msg::to_long_text(text, msg::vortala::kWorkstationHeading, cpu);
  std::size_t n = strnlen(buf, text.size());
  prodsked_write(env, "*\n", 2);
  prodsked_write(env, buf, n);
  prodsked_write(env, "\n*\n", 3);
  std::printf("%s\n", buf);
}

void write_cpu_total(vezerira_env* /*env*/, const char* cpu, int count) {
  msg::issue(MSG_STDOUT,
             count == 1 ? msg::Id(msg::vortala::kOneSelectedForWorkstation)
                        : msg::Id(msg::vortala::kManySelectedForWorkstation),
             count, cpu);
  std::printf("\n");
}

void write_prod_total(int total) {
  if (total == 0) std::printf("\n");
  const msg::Id id = total == 0   ? msg::Id(msg::vortala::kNoneSelected)
                     : total == 1 ? msg::Id(msg::vortala::kOneSelected)
                                  : msg::Id(msg::vortala::kManySelected);
  msg::issue(MSG_STDOUT, id, total);
  std::printf("\n");
  std::fflush(stdout);
}

run_status write_prodsked(vezerira_env* env) {
  char prev_cpu[kVzNameMax + 1] = "";
  int cpu_count = 0;
  int total = 0;

  if (env->sched_date != 0) {
    msg::LongText text;
    const char* buf = msg::to_long_text(text, msg::vortala::kProdskedHeading, msg::Date{env->sched_date});
    prodsked_write(env, buf, strnlen(buf, text.size()));
    prodsked_write(env, "\n", 1);
  }

  // The whole order first, so that the kept texts can be laid out in it.
  struct Row {
    char cpu[kVzNameMax + 1];
    char sched[kVzNameMax + 1];
  };
  std::vector<Row> rows;
  std::vector<std::string> order;
  Row row;
  short level = 0;
  int rc;
  while ((rc = m_get_sched_dep(row.cpu, row.sched, &level, nullptr)) == 0) {
    rows.push_back(row);
    order.push_back(std::string(row.cpu) + "#" + row.sched);
  }
  kept_texts_plan(order);
  order.clear();
  order.shrink_to_fit();
  for (const Row& r : rows) {
    if (std::strcmp(r.cpu, prev_cpu) != 0) {
      if (prev_cpu[0] != '\0') write_cpu_total(env, prev_cpu, cpu_count);
      cpu_count = 0;
      write_cpu_start(env, r.cpu);
      bounded_copy(prev_cpu, sizeof prev_cpu, r.cpu);
    }
    ++cpu_count;
    ++total;
    msg::issue(MSG_STDOUT, msg::vortala::kWritingSchedule, r.sched);
    if (run_status s = copy_schedule_text(env, r.cpu, r.sched); !s.goes_on()) return s;
  }
  if (run_status s = resolver_result(rc); !s.goes_on()) return s;

  if (cpu_count > 0) write_cpu_total(env, prev_cpu, cpu_count);
  write_prod_total(total);
  run_status closed = close_prodsked(env);
  kept_texts_forget();
  return closed;
}
