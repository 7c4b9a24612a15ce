// The dependency resolver: collects the schedules selected for the production
// day with their start-time keys, priorities and predecessors, and hands them
// back ordered by workstation, follows level, time key, priority and name.
//
// Entries live in one array in order of first mention, which is the order in
// which levels are settled pass by pass. A hash index beside the array finds an
// entry by its two names, so a selection of many thousands of schedules costs no
// search through the whole array per call; the index is only consulted while
// collecting and resolving, never after the array has been sorted.
#include "src/vezerira/vezerira.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/src/libs/text/text.h"

namespace {

constexpr std::size_t kNameLen = 16;  // workstation and schedule names
constexpr short kDefaultPriority = 10;

struct Pred {
  char cpu[kNameLen + 1];
  char sched[kNameLen + 1];
};

struct Entry {
  char cpu[kNameLen + 1];
  char sched[kNameLen + 1];
  int follows = 0;   // predecessors added
  int resolved = 0;  // predecessors removed during resolution
  short time_key = 0;
  short priority = kDefaultPriority;
  short level = 0;
  // Predecessors in the order they were added; walked newest first.
  std::vector<Pred> preds;
};

std::vector<Entry> sched_list;
std::unordered_map<std::string, std::size_t> sched_index;
bool started_returns = false;
long last_sched = -1;  // index of the entry touched by the previous add
std::size_t next_sched = 0;

std::string index_key(const char* cpu, const char* sched) {
  std::string key(cpu);
  key.push_back('\x1f');
  key.append(sched);
  return key;
}

// Names are compared as they would be after being stored: cut to 16 bytes.
std::string stored_name(const char* name) {
  return std::string(name, strnlen(name, kNameLen));
}

void init_sched(Entry& e, const std::string& cpu, const std::string& sched) {
  bounded_copy(e.cpu, sizeof e.cpu, cpu);
  bounded_copy(e.sched, sizeof e.sched, sched);
  e.follows = 0;
  e.resolved = 0;
  e.time_key = 0;
  e.priority = kDefaultPriority;
  e.level = 0;
  e.preds.clear();
}

// Returns the index of the entry for the pair, creating it at the end of the
// array when create is set; -1 when absent (or when it cannot be created).
long find_sched(const std::string& cpu, const std::string& sched, bool create) {
  std::string key = index_key(cpu.c_str(), sched.c_str());
  auto it = sched_index.find(key);
  if (it != sched_index.end()) return static_cast<long>(it->second);
  if (!create) return -1;
  try {
    sched_list.emplace_back();
    try {
      sched_index.emplace(std::move(key), sched_list.size() - 1);
    } catch (...) {
      sched_list.pop_back();
      throw;
    }
  } catch (const std::bad_alloc&) {
    return -1;
  }
  init_sched(sched_list.back(), cpu, sched);
  return static_cast<long>(sched_list.size() - 1);
}

int add_dep_to_sched(Entry& e, const char* pcpu, const char* psched) {
  Pred p;
  bounded_copy(p.cpu, sizeof p.cpu, stored_name(pcpu));
  bounded_copy(p.sched, sizeof p.sched, stored_name(psched));
  try {
    e.preds.push_back(p);
  } catch (const std::bad_alloc&) {
    return 1;
  }
  ++e.follows;
  return 0;
}

// The first entry holding both names, or nullptr for a predecessor that is not
// among the day's selected schedules.
Entry* sked_found(const Pred& p) {
  long i = find_sched(p.cpu, p.sched, false);
  return i < 0 ? nullptr : &sched_list[static_cast<std::size_t>(i)];
}

// Settles levels pass by pass. An entry settles in the pass after the last of
// its selected predecessors settled, so its level is one more than theirs (1
// without any); entries on a cycle, and those that follow them, never settle
// and keep level 0. Each pass that goes on has settled at least one more entry,
// so there are at most entries + 1 passes.
void resolve_deps(sched_dep_callback callback) {
  short pass = 0;
  int settled;
  do {
    ++pass;
    settled = 0;
    for (Entry& e : sched_list) {
      if (e.follows == 0 && e.level == 0) {
        e.level = pass;
        ++settled;
        continue;
      }
      if (e.resolved >= e.follows) continue;
      short t = e.time_key;
      std::vector<Pred> kept;
      kept.reserve(e.preds.size());
      // Newest first; the kept ones are rebuilt in their original order below.
      for (auto it = e.preds.rbegin(); it != e.preds.rend(); ++it) {
        const Entry* f = sked_found(*it);
        if (f != nullptr) {
          t = std::max(t, f->time_key);
          if (f->level == 0 || f->level > pass - 1) {
            kept.push_back(*it);
            continue;
          }
        } else if (callback != nullptr) {
          callback(e.cpu, e.sched, it->cpu, it->sched);
        }
        ++e.resolved;  // unhook_dep
      }
      std::reverse(kept.begin(), kept.end());
      e.preds.swap(kept);
      e.time_key = t;
      if (e.resolved >= e.follows) {
        e.level = pass;
        ++settled;
      }
    }
  } while (settled != 0);
}

bool sched_sort(const Entry& a, const Entry& b) {
  int c = std::strcmp(a.cpu, b.cpu);
  if (c != 0) return c < 0;
  if (a.level != b.level) return a.level < b.level;
  if (a.time_key != b.time_key) return a.time_key < b.time_key;
  if (a.priority != b.priority) return a.priority > b.priority;
  return std::strcmp(a.sched, b.sched) < 0;
}

void resolve_and_sort_deps(sched_dep_callback callback) {
  resolve_deps(callback);
  std::sort(sched_list.begin(), sched_list.end(), sched_sort);
  // The index now points at the wrong places; nothing may look entries up any
  // more (adds are refused once reading back has begun).
  sched_index.clear();
}

}  // namespace

int m_add_sched_dep(const char* cpu, const char* sched, short time_key, short priority,
                    const char* follow_cpu, const char* follow_sched) {
  if (started_returns) return 2;
  bool has_fcpu = follow_cpu != nullptr && follow_cpu[0] != '\0';
  bool has_fsched = follow_sched != nullptr && follow_sched[0] != '\0';
  if (has_fcpu != has_fsched) return 3;
  if (sched_list.empty()) last_sched = -1;

  std::string c = stored_name(cpu != nullptr ? cpu : "");
  std::string s = stored_name(sched != nullptr ? sched : "");
  long i = last_sched;
  if (i < 0 || c != sched_list[static_cast<std::size_t>(i)].cpu ||
      s != sched_list[static_cast<std::size_t>(i)].sched) {
    i = find_sched(c, s, true);
    if (i < 0) return 1;
  }
  last_sched = i;
  Entry& e = sched_list[static_cast<std::size_t>(i)];
  if (time_key != 0) e.time_key = time_key;
  if (priority >= 0) e.priority = priority;
  if (has_fcpu) return add_dep_to_sched(e, follow_cpu, follow_sched);
  return 0;
}

int m_get_sched_dep(char* cpu, char* sched, short* level, sched_dep_callback callback) {
  if (sched_list.empty()) return 4;
  if (!started_returns) {
    resolve_and_sort_deps(callback);
    started_returns = true;
    next_sched = 0;
  }
  if (next_sched < sched_list.size()) {
    const Entry& e = sched_list[next_sched++];
    bounded_copy(cpu, kNameLen + 1, e.cpu);
    bounded_copy(sched, kNameLen + 1, e.sched);
    *level = e.level;
    return 0;
  }
  m_cleanup_sched_dep();
  return 4;
}

void m_cleanup_sched_dep() {
  std::vector<Entry>().swap(sched_list);
  sched_index.clear();
  started_returns = false;
  last_sched = -1;
  next_sched = 0;
}
