// The selection over many dates: each schedule is parsed once, and what the
// parse actions hand the run cycle (the items of each ON and EXCEPT clause,
// the free-day rule of each clause, the FREEDAYS calendar, and the start
// time, priority and predecessors of a selected schedule) is kept. For each
// date the kept calls are made again, in the order the actions make them,
// through the same entry points the selection uses (runcycle.cpp for the
// rules, selection.cpp and resolver.cpp for the order), so a forecast cannot
// answer otherwise than vezerira -date.
//
// The recording parse must see every clause, whatever the outcome on any one
// date. Its callbacks therefore answer "matched" when the actions ask whether
// the ON clauses matched (so the parse goes on past them, and the item just
// read, still in the parse state, is kept at that question rather than
// handed over), and "not excluded" for EXCEPT. The actions ask about ON once
// more after the last clause, when no item is pending: that last question
// carries no item and is dropped.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "src/vezerira/vezerira.h"
#include "utils/src/libs/text/text.h"

namespace {

enum class Phase { kHeader, kOn, kExcept, kDeps };

struct Recorder {
  fc_schedule* s = nullptr;
  Phase phase = Phase::kHeader;
  std::vector<fc_item> pending;  // items of the clause being read
  bool has_item = false;         // the last ON question carried an item
  fc_item item;
};
Recorder rec;

sch_parse_state& ps() { return sch_state(); }

fc_item item_from_state() {
  const sch_parse_state& p = ps();
  fc_item it;
  it.date = p.last_date;
  bounded_copy(it.day, sizeof it.day, p.last_day);
  bounded_copy(it.calendar, sizeof it.calendar, p.last_calendar);
  it.offset = p.last_cal_off;
  bounded_copy(it.offset_unit, sizeof it.offset_unit, p.last_cal_off_unit);
  it.request = p.last_on_req_flag;
  return it;
}

void keep_on_item() {
  if (rec.has_item) rec.pending.push_back(rec.item);
  rec.has_item = false;
}

// Leaves the ON clauses: the question after the last one carried no item.
void end_on_phase() {
  if (rec.phase == Phase::kOn) {
    rec.has_item = false;
    rec.pending.clear();
  }
}

void r_add_element() {
  // Only EXCEPT items arrive here: ON items are kept at the question before.
  if (rec.phase == Phase::kExcept) rec.pending.push_back(item_from_state());
}

void r_process_on() {
  rec.phase = Phase::kOn;
  keep_on_item();
  if (!rec.pending.empty()) {
    rec.s->on.push_back(fc_clause{std::move(rec.pending), static_cast<int>(ps().last_fd_rule)});
    rec.pending.clear();
  }
}

int r_get_on() {
  rec.phase = Phase::kOn;
  keep_on_item();
  rec.item = item_from_state();
  rec.has_item = true;
  return 1;
}

void r_process_except() {
  end_on_phase();
  rec.phase = Phase::kExcept;
  if (!rec.pending.empty()) {
    rec.s->except.push_back(
        fc_clause{std::move(rec.pending), static_cast<int>(ps().last_fd_rule)});
    rec.pending.clear();
  }
}

int r_get_except() {
  end_on_phase();
  rec.phase = Phase::kExcept;
  return 0;
}

void r_check_freedays() {
  bounded_copy(rec.s->freedays, sizeof rec.s->freedays, ps().last_freedays_cal);
}

void keep_dep(char what) {
  end_on_phase();
  rec.phase = Phase::kDeps;
  const sch_parse_state& p = ps();
  fc_dep d;
  d.what = what;
  d.at_time = p.sched_at_time;
  d.at_offset = p.sched_at_time_offset;
  d.priority = p.sched_pri;
  bounded_copy(d.follow_cpu, sizeof d.follow_cpu, p.curr_follow_cpuid);
  bounded_copy(d.follow_sched, sizeof d.follow_sched, p.curr_follow_schedid);
  rec.s->deps.push_back(d);
}

void r_at() { keep_dep('T'); }
void r_priority() { keep_dep('P'); }
void r_follows() { keep_dep('F'); }
void r_resolver() { keep_dep('R'); }

const sch_callbacks kRecording = {mygetc,          r_add_element,  r_process_on,
                                  r_process_except, r_get_on,       r_get_except,
                                  r_check_freedays, r_at,           r_priority,
                                  r_follows,        r_resolver,     parse_err_abort};

void put_item(const fc_item& it) {
  sch_parse_state& p = ps();
  p.last_date = it.date;
  bounded_copy(p.last_day, sizeof p.last_day, it.day);
  bounded_copy(p.last_calendar, sizeof p.last_calendar, it.calendar);
  p.last_cal_off = it.offset;
  bounded_copy(p.last_cal_off_unit, sizeof p.last_cal_off_unit, it.offset_unit);
  p.last_on_req_flag = it.request;
}

}  // namespace

int fc_record(m_dbhandle* db, short db_version, std::vector<fc_schedule>* out) {
  const std::size_t width = db_version != 0 ? 16 : 8;
  m_sched_rec r{};
  int cursor = 0;
  int rc;
  while ((rc = m_find_schedules(db, "@", "@", &cursor, &r)) == 0) {
    out->emplace_back();
    fc_schedule& s = out->back();
    pac_to_str(s.cpu, sizeof s.cpu, r.cpu, width);
    pac_to_str(s.sched, sizeof s.sched, r.sched, width);
    selection_open_schedule(s.cpu, s.sched);
    rec = Recorder{};
    rec.s = &s;
    const int parsed = sch_parse_with(kRecording, nullptr, db_version);
    rec.s = nullptr;
    if (parsed != 0) return parsed;
    end_on_phase();
    const sch_parse_state& p = ps();
    s.freedays_options = static_cast<int>(p.last_freedays_options);
    bounded_copy(s.sched_cpuid, sizeof s.sched_cpuid, p.sched_cpuid);
    bounded_copy(s.curr_schedid, sizeof s.curr_schedid, p.curr_schedid);
  }
  return rc == M_END ? 0 : rc;
}

void fc_start_date(vezerira_env* env, std::int32_t date) {
  for (cal_name_node* n = env->first_cal; n != nullptr;) {
    cal_name_node* next = n->next;
    delete n;
    n = next;
  }
  env->first_cal = nullptr;
  env->sched_date = date;
  runcycle_next_date(env);
  load_calendars(env);
}

bool fc_replay(const fc_schedule& s) {
  sch_parse_state& p = ps();
  bounded_copy(p.sched_cpuid, sizeof p.sched_cpuid, s.sched_cpuid);
  bounded_copy(p.curr_schedid, sizeof p.curr_schedid, s.curr_schedid);
  p.last_freedays_options = static_cast<sch_free_weekend>(s.freedays_options);
  bounded_copy(p.last_freedays_cal, sizeof p.last_freedays_cal, s.freedays);
  selection_open_schedule(s.cpu, s.sched);
  runcycle_start_schedule(0);
  if (s.freedays[0] != '\0') check_freedays_calendar();

  // The ON clauses: each clause is evaluated when the first item of the next
  // one is read, the last one at the end; items are handed over only while
  // no earlier clause has matched.
  for (const fc_clause& c : s.on) {
    for (const fc_item& it : c.items) {
      if (get_on_matched() == 0) {
        put_item(it);
        add_element_to_list();
      }
    }
    p.last_fd_rule = static_cast<sch_fd_rule>(c.fd_rule);
    process_on_elements_list();
  }
  if (get_on_matched() == 0) return false;
  for (const fc_clause& c : s.except) {
    for (const fc_item& it : c.items) {
      put_item(it);
      add_element_to_list();
    }
    p.last_fd_rule = static_cast<sch_fd_rule>(c.fd_rule);
    process_except_elements_list();
    if (get_except_matched() != 0) return false;
  }
  for (const fc_dep& d : s.deps) {
    switch (d.what) {
      case 'T':
        p.sched_at_time = d.at_time;
        p.sched_at_time_offset = d.at_offset;
        add_at_time();
        break;
      case 'P':
        p.sched_pri = d.priority;
        add_priority();
        break;
      case 'F':
        bounded_copy(p.curr_follow_cpuid, sizeof p.curr_follow_cpuid, d.follow_cpu);
        bounded_copy(p.curr_follow_schedid, sizeof p.curr_follow_schedid, d.follow_sched);
        add_follows();
        break;
      default:
        add_to_resolver();
        break;
    }
  }
  return true;
}

std::vector<fc_row> fc_read_selection() {
  std::vector<fc_row> rows;
  char cpu[kVzNameMax + 1];
  char sched[kVzNameMax + 1];
  short level = 0;
  int rc;
  while ((rc = m_get_sched_dep(cpu, sched, &level, nullptr)) == 0) {
    fc_row row;
    bounded_copy(row.cpu, sizeof row.cpu, cpu);
    bounded_copy(row.sched, sizeof row.sched, sched);
    row.level = level;
    short key = 0;
    short priority = 0;
    m_last_sched_dep_keys(&key, &priority);
    row.time_key = key;
    row.priority = priority;
    rows.push_back(row);
  }
  resolver_result(rc == 4 ? 0 : rc);
  return rows;
}
