// The selection over many dates: each schedule is parsed once into its rules,
// and for each date runs_on decides on them exactly as the selection does,
// handing the resolver what the selection hands it, so a forecast cannot
// answer otherwise than vezerira -date.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "src/vezerira/vezerira.h"
#include "utils/src/libs/text/text.h"

namespace {

// A stored text read whole into memory before its parse.
bool read_text(m_dbhandle* db, const char* cpu, const char* sched, std::string* text, int* rc) {
  char line[M_LINE_SIZE];
  int index = 0;
  bool first = true;
  bool joined = false;
  for (;;) {
    bool line_ends = true;
    *rc = m_read_schedule_piece(db, cpu, sched, line, &index, &line_ends);
    if (*rc == M_END) return true;
    if (*rc != 0) return false;
    // A piece read with line_ends false is continued by the next piece with nothing between them,
    // so a newline goes in only where the previous piece ended its line, and never before the
    // first piece.
    if (!first && !joined) text->push_back('\n');
    text->append(line);
    first = false;
    joined = !line_ends;
  }
}

// Passes each schedule and entry that runs_on reports to the resolver. The first status that does
// not go on is kept, every later call is skipped, and stopped() tells runs_on to end its walk.
class ToResolver final : public runcycle_feed {
 public:
  explicit ToResolver(const fc_schedule& s) : s_(s) {}
  void schedule() override {
    if (status.goes_on()) status = resolve_schedule(s_.cpu, s_.sched);
  }
  void entry(const sch_entry& e) override {
    if (status.goes_on()) status = resolve_entry(s_.cpu, s_.sched, e);
  }
  bool stopped() const override { return !status.goes_on(); }
  run_status status;

 private:
  const fc_schedule& s_;
};

}  // namespace

// Appends every schedule found, each with its parsed rules, to out. It returns the first read
// failure as it stands, leaving the schedules already appended in out, and returns 0 once the find
// reports M_END.
int fc_record(m_dbhandle* db, short db_version, const char* this_cpu,
              std::vector<fc_schedule>* out) {
  const std::size_t width = static_cast<std::size_t>(m_name_width(db_version));
  m_sched_rec r{};
  int cursor = 0;
  int rc;
  std::string text;
  while ((rc = m_find_schedules(db, "@", "@", &cursor, &r)) == 0) {
    out->emplace_back();
    fc_schedule& s = out->back();
    pac_to_str(s.cpu, sizeof s.cpu, r.cpu, width);
    pac_to_str(s.sched, sizeof s.sched, r.sched, width);
    // One buffer serves every schedule, so it is emptied before each read.
    text.clear();
    int read_rc = 0;
    if (!read_text(db, s.cpu, s.sched, &text, &read_rc)) return read_rc;
    fc_parse(&s, text, db_version, this_cpu);
  }
  return rc == M_END ? 0 : rc;
}

void fc_parse(fc_schedule* s, std::string_view text, short db_version, const char* this_cpu) {
  sch_parse_rules_text(text.data(), text.size(), db_version, this_cpu, &s->rules);
}

// Expects scheds to be sorted by the same padded key. A schedule whose key is already present is
// replaced in place, and any other is inserted where lower_bound puts it, so the order holds.
void fc_put(std::vector<fc_schedule>* scheds, short db_version, fc_schedule&& s) {
  // The walk follows the index, whose keys are the two names padded to the
  // version's width.
  const int width = m_name_width(db_version);
  const auto key = [width](const fc_schedule& x) {
    return std::string(make_2_key(width, x.cpu, width, x.sched));
  };
  const std::string wanted = key(s);
  auto at = std::lower_bound(scheds->begin(), scheds->end(), wanted,
                             [&key](const fc_schedule& x, const std::string& k) { return key(x) < k; });
  if (at != scheds->end() && key(*at) == wanted) {
    *at = std::move(s);
  } else {
    scheds->insert(at, std::move(s));
  }
}

run_status fc_start_date(vezerira_env* env, std::int32_t date) {
  // The previous date's calendar list is freed before the new date is set and the calendars are
  // loaded again for it.
  for (cal_name_node* n = env->first_cal; n != nullptr;) {
    cal_name_node* next = n->next;
    delete n;
    n = next;
  }
  env->first_cal = nullptr;
  env->sched_date = date;
  runcycle_next_date(env);
  if (run_status s = load_calendars(env); !s.goes_on()) return s;
  return runcycle_overlay_list(env);
}

runcycle_verdict fc_replay(const fc_schedule& s, run_status* status) {
  ToResolver feed(s);
  const runcycle_verdict verdict = runs_on(s.rules, 0, &feed);
  // status is written only when the walk was stopped; for any other verdict the caller's value is
  // kept.
  if (verdict == runcycle_verdict::kStopped) *status = feed.status;
  return verdict;
}

std::vector<fc_row> fc_read_selection(run_status* status) {
  std::vector<fc_row> rows;
  char cpu[kVzNameMax + 1];
  char sched[kVzNameMax + 1];
  short level = 0;
  int rc;
  // A null callback means unselected predecessors are dropped with no report. The resolver returns
  // 4 once its list is empty or read out, and it clears itself after the last entry.
  while ((rc = m_get_sched_dep(cpu, sched, &level, nullptr)) == 0) {
    fc_row row;
    bounded_copy(row.cpu, sizeof row.cpu, cpu);
    bounded_copy(row.sched, sizeof row.sched, sched);
    row.level = level;
    short key = 0;
    short priority = 0;
    // This reads the keys of the entry that the m_get_sched_dep call just returned, so it must
    // follow that call directly.
    m_last_sched_dep_keys(&key, &priority);
    row.time_key = key;
    row.priority = priority;
    rows.push_back(row);
  }
  *status = resolver_result(rc == 4 ? 0 : rc);
  return rows;
}
