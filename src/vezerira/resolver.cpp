// The dependency resolver: collects the schedules selected for the production
// day with their start-time keys, priorities and predecessors, and hands them
// back ordered by workstation, follows level, time key, priority and name.
//
// Entries live in one array in order of first mention, which is the order in
// which levels are settled pass by pass. A hash index beside the array finds an
// entry by its two names, so a selection of many thousands of schedules costs no
// search through the whole array per call; the index is only consulted while
// collecting and resolving, never after the array has been sorted. The index
// holds array positions in open addressing and compares the names kept in
// the entries, so a look-up builds no key and follows no chain: a forecast
// resolves a whole selection for every date of its range.
#include "src/vezerira/vezerira.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <queue>
#include <string>
#include <vector>

#include "utils/src/libs/text/text.h"

namespace {

constexpr std::size_t kNameLen = kCpuNameMax;  // workstation and schedule names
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
  // The pass in which it settled, 0 not settled. Wider than the 16 bits handed
  // out, so that a chain of follows deeper than 32767 still sorts in order.
  int level = 0;
  // Predecessors in the order they were added; walked newest first.
  std::vector<Pred> preds;
};

std::vector<Entry> sched_list;
// Slots of the index: an array position plus one (0: an empty slot) and the
// high half of the names' hash, which spares reading the entry of another
// pair; a power of two in size, at most half full.
struct Slot {
  std::uint32_t at = 0;
  std::uint32_t tag = 0;
};
std::vector<Slot> sched_index;
// The entries in output order once resolved: their positions in sched_list,
// sorted instead of the entries themselves, which are large to move.
std::vector<std::uint32_t> sched_order;
bool started_returns = false;
long last_sched = -1;  // index of the entry touched by the previous add
std::size_t next_sched = 0;

std::uint64_t index_hash(const char* cpu, const char* sched) {
  std::uint64_t h = 14695981039346656037ULL;  // FNV-1a of cpu, 0x1F, sched
  for (; *cpu != '\0'; ++cpu) h = (h ^ static_cast<unsigned char>(*cpu)) * 1099511628211ULL;
  h = (h ^ 0x1f) * 1099511628211ULL;
  for (; *sched != '\0'; ++sched) h = (h ^ static_cast<unsigned char>(*sched)) * 1099511628211ULL;
  return h ^ (h >> 29);
}

// The slot of the pair: the one holding its entry, or the empty one where it
// goes (its tag set). The index must have an empty slot.
Slot& index_slot(const char* cpu, const char* sched) {
  const std::uint64_t h = index_hash(cpu, sched);
  const auto tag = static_cast<std::uint32_t>(h >> 32);
  const std::size_t mask = sched_index.size() - 1;
  for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask) {
    Slot& slot = sched_index[i];
    if (slot.at == 0) {
      slot.tag = tag;
      return slot;
    }
    if (slot.tag != tag) continue;
    const Entry& e = sched_list[slot.at - 1];
    if (std::strcmp(cpu, e.cpu) == 0 && std::strcmp(sched, e.sched) == 0) return slot;
  }
}

// Makes room in the index for one more entry.
void index_room() {
  if (2 * (sched_list.size() + 1) <= sched_index.size()) return;
  std::size_t size = 64;
  while (size < 4 * (sched_list.size() + 1)) size *= 2;
  sched_index.assign(size, Slot{});
  for (std::size_t i = 0; i < sched_list.size(); ++i) {
    index_slot(sched_list[i].cpu, sched_list[i].sched).at = static_cast<std::uint32_t>(i + 1);
  }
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
  if (!sched_index.empty()) {
    if (const std::uint32_t at = index_slot(cpu.c_str(), sched.c_str()).at; at != 0) {
      return static_cast<long>(at) - 1;
    }
  }
  if (!create) return -1;
  try {
    index_room();
    sched_list.emplace_back();
  } catch (const std::bad_alloc&) {
    return -1;
  }
  init_sched(sched_list.back(), cpu, sched);
  index_slot(cpu.c_str(), sched.c_str()).at = static_cast<std::uint32_t>(sched_list.size());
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

// The index of the entry holding both names, or -1 for a predecessor that is
// not among the day's selected schedules.
long sked_found(const Pred& p) { return find_sched(p.cpu, p.sched, false); }

// Settles levels pass by pass, as if every pass walked every unsettled entry in
// array order:
//  - an entry without predecessors settles in pass 1;
//  - walking an entry reads the time key of each selected predecessor (its own
//    key becomes the greatest one read), removes each predecessor that is not
//    selected (the callback names it) or that settled in an earlier pass, and
//    settles the entry in this pass once every predecessor is removed;
//  - the passes stop after one that settled nothing.
// So a settled entry's level is one more than the deepest of its selected
// predecessors (1 without any); entries on a cycle, and those that follow them,
// keep level 0, and their time keys are what the passes carried to them.
//
// Walking every entry in every pass costs passes x entries, and a chain of
// follows makes as many passes as it is deep. A walk only changes something
// when a predecessor settled in the pass before, or its time key grew since the
// entry last read it; so each pass walks only the entries that such an event
// touched, in array order (a min-heap of indices), which gives the same levels
// and time keys as the full walks. Invariants: an entry is walked at most once
// a pass; an event in pass k on entry P queues a follower F for pass k when F
// comes later in the array (it reads P after P in the same pass) and for pass
// k+1 otherwise; a settled entry is never walked again.
void resolve_deps(sched_dep_callback callback) {
  const std::size_t n = sched_list.size();
  // Each entry's predecessors as array indices, newest first (-1: not
  // selected), and the followers of each entry in one flat table.
  std::vector<std::size_t> pred_begin(n + 1, 0);
  std::vector<long> preds;
  std::vector<std::size_t> follower_count(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const Entry& e = sched_list[i];
    pred_begin[i] = preds.size();
    for (auto it = e.preds.rbegin(); it != e.preds.rend(); ++it) {
      long p = sked_found(*it);
      preds.push_back(p);
      if (p >= 0) ++follower_count[static_cast<std::size_t>(p)];
    }
  }
  pred_begin[n] = preds.size();
  std::vector<std::size_t> follower_begin(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) follower_begin[i + 1] = follower_begin[i] + follower_count[i];
  std::vector<std::size_t> followers(follower_begin[n]);
  {
    std::vector<std::size_t> fill(follower_begin.begin(), follower_begin.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t k = pred_begin[i]; k < pred_begin[i + 1]; ++k) {
        if (preds[k] >= 0) followers[fill[static_cast<std::size_t>(preds[k])]++] = i;
      }
    }
  }
  // The kept predecessors of entry i are preds[pred_begin[i] .. pred_end[i]).
  std::vector<std::size_t> pred_end(pred_begin.begin() + 1, pred_begin.end());

  using MinHeap =
      std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<std::size_t>>;
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  MinHeap current(std::greater<std::size_t>(), std::move(all));  // pass 1 walks every entry
  std::vector<std::size_t> next;
  std::vector<int> queued_now(n, 1);   // the pass an entry is queued for in current
  std::vector<int> queued_next(n, 0);  // the pass an entry is queued for in next
  std::vector<int> walked(n, 0);       // the last pass an entry was walked in

  int pass = 1;
  auto queue_followers = [&](std::size_t p, bool also_now) {
    for (std::size_t k = follower_begin[p]; k < follower_begin[p + 1]; ++k) {
      std::size_t f = followers[k];
      if (sched_list[f].level != 0) continue;
      if (also_now && f > p) {
        if (queued_now[f] != pass) {
          queued_now[f] = pass;
          current.push(f);
        }
      } else if (queued_next[f] != pass + 1) {
        queued_next[f] = pass + 1;
        next.push_back(f);
      }
    }
  };

  for (;;) {
    int settled = 0;
    while (!current.empty()) {
      std::size_t i = current.top();
      current.pop();
      if (walked[i] == pass) continue;
      walked[i] = pass;
      Entry& e = sched_list[i];
      if (e.level != 0) continue;
      if (e.follows == 0) {
        e.level = pass;
        ++settled;
        queue_followers(i, false);
        continue;
      }
      short t = e.time_key;
      std::size_t keep = pred_begin[i];
      for (std::size_t k = pred_begin[i]; k < pred_end[i]; ++k) {
        long p = preds[k];
        if (p >= 0) {
          const Entry& f = sched_list[static_cast<std::size_t>(p)];
          t = std::max(t, f.time_key);
          if (f.level == 0 || f.level > pass - 1) {
            preds[keep++] = p;
            continue;
          }
        } else if (callback != nullptr) {
          // Unselected predecessors all go in an entry's first walk, while the
          // slots still hold the list in its original order, newest first.
          const Pred& missing = e.preds[e.preds.size() - 1 - (k - pred_begin[i])];
          callback(e.cpu, e.sched, missing.cpu, missing.sched);
        }
        ++e.resolved;  // this predecessor no longer holds the entry back
      }
      pred_end[i] = keep;
      if (t != e.time_key) {
        e.time_key = t;
        queue_followers(i, true);
      }
      if (e.resolved >= e.follows) {
        e.level = pass;
        ++settled;
        queue_followers(i, false);
      }
    }
    if (settled == 0) break;
    ++pass;
    std::sort(next.begin(), next.end());
    for (std::size_t f : next) queued_now[f] = pass;
    current = MinHeap(std::greater<std::size_t>(), std::move(next));
    next.clear();
  }
  // The predecessor lists have served; the sorted array no longer needs them.
  for (Entry& e : sched_list) std::vector<Pred>().swap(e.preds);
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
  // The order is total (no two entries share both names), so sorting the
  // positions gives the order sorting the entries gave.
  sched_order.resize(sched_list.size());
  for (std::size_t i = 0; i < sched_order.size(); ++i) sched_order[i] = static_cast<std::uint32_t>(i);
  std::sort(sched_order.begin(), sched_order.end(), [](std::uint32_t a, std::uint32_t b) {
    return sched_sort(sched_list[a], sched_list[b]);
  });
  // The index now points at the wrong places; nothing may look entries up any
  // more (adds are refused once reading back has begun).
  std::fill(sched_index.begin(), sched_index.end(), Slot{});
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
    const Entry& e = sched_list[sched_order[next_sched++]];
    bounded_copy(cpu, kNameLen + 1, e.cpu);
    bounded_copy(sched, kNameLen + 1, e.sched);
    *level = static_cast<short>(std::min(e.level, static_cast<int>(SHRT_MAX)));
    return 0;
  }
  m_cleanup_sched_dep();
  return 4;
}

int m_last_sched_dep_keys(short* time_key, short* priority) {
  if (!started_returns || next_sched == 0 || next_sched > sched_list.size()) return 4;
  const Entry& e = sched_list[sched_order[next_sched - 1]];
  *time_key = e.time_key;
  *priority = e.priority;
  return 0;
}

void m_cleanup_sched_dep() {
  // The room stays for the next day of a forecast, which selects about as many.
  sched_list.clear();
  sched_order.clear();
  std::fill(sched_index.begin(), sched_index.end(), Slot{});
  started_returns = false;
  last_sched = -1;
  next_sched = 0;
}
