// The dependency resolver alone: the output order of a selection (workstation,
// follows level, start time, priority, name), its refusals, and random and
// deep selections against a plain model of the order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "src/vezerira/vezerira.h"

namespace {

struct Add {
  const char* cpu;
  const char* sched;
  short time;
  short pri;
  const char* fcpu;
  const char* fsched;
};

struct Out {
  std::string cpu, sched;
  short level;
  bool operator==(const Out&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Out& o) {
  return os << o.cpu << "#" << o.sched << "@" << o.level;
}

class Resolver : public ::testing::Test {
 protected:
  void SetUp() override { m_cleanup_sched_dep(); }
  void TearDown() override { m_cleanup_sched_dep(); }

  static void add_all(const std::vector<Add>& adds) {
    for (const Add& a : adds) {
      ASSERT_EQ(m_add_sched_dep(a.cpu, a.sched, a.time, a.pri, a.fcpu, a.fsched), 0)
          << a.cpu << "#" << a.sched;
    }
  }
  static std::vector<Out> drain(sched_dep_callback cb = nullptr) {
    std::vector<Out> out;
    char cpu[17], sched[17];
    short level = -1;
    int rc;
    while ((rc = m_get_sched_dep(cpu, sched, &level, cb)) == 0) out.push_back({cpu, sched, level});
    EXPECT_EQ(rc, 4);
    return out;
  }
};

struct OrderCase {
  const char* what;
  std::vector<Add> adds;
  std::vector<Out> want;
};

const OrderCase kOrderCases[] = {
    {"a chain orders by level whatever the time keys and priorities",
     {{"A", "S3", 0, 99, "A", "S2"},
      {"A", "S2", 5, 50, "A", "S1"},
      {"A", "S1", 900, 0, nullptr, nullptr}},
     {{"A", "S1", 1}, {"A", "S2", 2}, {"A", "S3", 3}}},
    {"an unselected predecessor is ignored",
     {{"A", "S2", 0, -1, "A", "X"}}, {{"A", "S2", 1}}},
    {"a cycle keeps level 0 and comes before settled schedules",
     {{"A", "AAA", 0, -1, nullptr, nullptr},
      {"A", "S1", 0, -1, "A", "S2"},
      {"A", "S2", 0, -1, "A", "S1"},
      {"A", "S3", 0, -1, "A", "S2"}},
     {{"A", "S1", 0}, {"A", "S2", 0}, {"A", "S3", 0}, {"A", "AAA", 1}}},
    {"time key, then priority (highest first), then name",
     {{"A", "T60", 60, -1, nullptr, nullptr},
      {"A", "P10B", 0, -1, nullptr, nullptr},
      {"A", "P10A", 0, -1, nullptr, nullptr},
      {"A", "P20", 0, 20, nullptr, nullptr}},
     {{"A", "P20", 1}, {"A", "P10A", 1}, {"A", "P10B", 1}, {"A", "T60", 1}}},
    {"a follower inherits the greatest time key of its chain",
     // S2 alone would sort before Z (key 100); inheriting 300 puts it after.
     {{"A", "S1", 300, -1, nullptr, nullptr},
      {"A", "S2", 0, -1, "A", "S1"},
      {"A", "Z", 100, -1, nullptr, nullptr},
      {"A", "W", 500, -1, "A", "Z"}},
     {{"A", "Z", 1}, {"A", "S1", 1}, {"A", "S2", 2}, {"A", "W", 2}}},
    {"workstations come first in byte order",
     {{"CPUB", "A", 0, 99, nullptr, nullptr},
      {"CPUA", "Z", 1000, 0, "CPUA", "Y"},
      {"CPUA", "Y", 0, -1, nullptr, nullptr}},
     {{"CPUA", "Y", 1}, {"CPUA", "Z", 2}, {"CPUB", "A", 1}}},
    {"the level is one more than the deepest selected predecessor, in any array order",
     {{"A", "D", 0, -1, "A", "C"},
      {"A", "D", 0, -1, "A", "A1"},
      {"A", "C", 0, -1, "A", "B"},
      {"A", "B", 0, -1, "A", "A1"},
      {"A", "A1", 0, -1, nullptr, nullptr}},
     {{"A", "A1", 1}, {"A", "B", 2}, {"A", "C", 3}, {"A", "D", 4}}},
    {"same-named schedules on two workstations are distinct entries",
     {{"B", "S", 0, -1, "A", "S"}, {"A", "S", 0, -1, nullptr, nullptr}},
     {{"A", "S", 1}, {"B", "S", 2}}},
    {"a later zero time key and negative priority leave the values",
     {{"A", "S1", 60, 5, nullptr, nullptr},
      {"A", "S2", 30, -1, nullptr, nullptr},
      {"A", "S1", 0, -1, nullptr, nullptr}},
     {{"A", "S2", 1}, {"A", "S1", 1}}},
};

TEST_F(Resolver, OrdersTheSelection) {
  for (const OrderCase& c : kOrderCases) {
    SCOPED_TRACE(c.what);
    m_cleanup_sched_dep();
    add_all(c.adds);
    EXPECT_EQ(drain(), c.want);
  }
}

TEST_F(Resolver, RefusesHalfPredecessorsAndLateAdds) {
  EXPECT_EQ(m_add_sched_dep("A", "S", 0, -1, "A", nullptr), 3);
  EXPECT_EQ(m_add_sched_dep("A", "S", 0, -1, "", "X"), 3);
  ASSERT_EQ(m_add_sched_dep("A", "S", 0, -1, nullptr, nullptr), 0);
  char cpu[17], sched[17];
  short level;
  ASSERT_EQ(m_get_sched_dep(cpu, sched, &level, nullptr), 0);
  EXPECT_EQ(m_add_sched_dep("A", "T", 0, -1, nullptr, nullptr), 2);
  EXPECT_EQ(m_get_sched_dep(cpu, sched, &level, nullptr), 4);
  // The call that returned 4 emptied the module: a second reading finds nothing,
  // and adding works again.
  EXPECT_EQ(m_get_sched_dep(cpu, sched, &level, nullptr), 4);
  EXPECT_EQ(m_add_sched_dep("A", "T", 0, -1, nullptr, nullptr), 0);
}

TEST_F(Resolver, EmptySelectionReturnsFourAtOnce) {
  char cpu[17], sched[17];
  short level = 7;
  EXPECT_EQ(m_get_sched_dep(cpu, sched, &level, nullptr), 4);
  EXPECT_EQ(level, 7);
}

std::vector<std::string> g_missing;
void record_missing(const char* cpu, const char* sched, const char* fcpu, const char* fsched) {
  g_missing.push_back(std::string(cpu) + "#" + sched + "<" + fcpu + "#" + fsched);
}

TEST_F(Resolver, CallbackNamesEachUnselectedPredecessorOnce) {
  g_missing.clear();
  add_all({{"A", "S1", 0, -1, "A", "X"},
           {"A", "S1", 0, -1, "A", "S2"},
           {"A", "S2", 0, -1, "B", "Y"}});
  EXPECT_EQ(drain(record_missing), (std::vector<Out>{{"A", "S2", 1}, {"A", "S1", 2}}));
  EXPECT_EQ(g_missing, (std::vector<std::string>{"A#S1<A#X", "A#S2<B#Y"}));
}

TEST_F(Resolver, NamesLongerThanSixteenAreCut) {
  add_all({{"CPU0123456789ABCDEF", "SCHED0123456789ABCDEF", 0, -1, nullptr, nullptr},
           {"CPU0123456789ABC", "SCHED0123456789AXX", 0, -1, nullptr, nullptr}});
  // Both name the same stored pair once cut to 16 bytes.
  EXPECT_EQ(drain(), (std::vector<Out>{{"CPU0123456789ABC", "SCHED0123456789A", 1}}));
}

TEST_F(Resolver, ManySchedulesKeepTheirOrderOfOutput) {
  // A wide selection with a follows edge from each schedule to the previous
  // one of a short chain of ten: levels cycle 1..10.
  constexpr int kCount = 20000;
  char name[17], prev[17];
  for (int i = 0; i < kCount; ++i) {
    std::snprintf(name, sizeof name, "S%06d", i);
    if (i % 10 == 0) {
      ASSERT_EQ(m_add_sched_dep("CPU", name, 0, -1, nullptr, nullptr), 0);
    } else {
      std::snprintf(prev, sizeof prev, "S%06d", i - 1);
      ASSERT_EQ(m_add_sched_dep("CPU", name, 0, -1, "CPU", prev), 0);
    }
  }
  std::vector<Out> out = drain();
  ASSERT_EQ(out.size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(out.front(), (Out{"CPU", "S000000", 1}));
  EXPECT_EQ(out[kCount / 10], (Out{"CPU", "S000001", 2}));
  EXPECT_EQ(out.back(), (Out{"CPU", "S019999", 10}));
}

// ---- The passes as the resolver's rules state them, walked in full ----
// A plain model of the resolution, every pass walking every entry, to hold the
// resolver's output against on many small selections.

struct ModelEntry {
  std::string cpu, sched;
  int follows = 0, resolved = 0;
  short time_key = 0, priority = 10;
  int level = 0;
  std::vector<std::pair<std::string, std::string>> preds;  // newest first
};

std::vector<Out> model_order(const std::vector<Add>& adds, std::vector<std::string>* missing) {
  std::vector<ModelEntry> list;
  auto find = [&list](const std::string& c, const std::string& s) -> ModelEntry* {
    for (ModelEntry& e : list) {
      if (e.cpu == c && e.sched == s) return &e;
    }
    return nullptr;
  };
  for (const Add& a : adds) {
    ModelEntry* e = find(a.cpu, a.sched);
    if (e == nullptr) {
      list.emplace_back();
      e = &list.back();
      e->cpu = a.cpu;
      e->sched = a.sched;
    }
    if (a.time != 0) e->time_key = a.time;
    if (a.pri >= 0) e->priority = a.pri;
    if (a.fcpu != nullptr) {
      e->preds.insert(e->preds.begin(), {a.fcpu, a.fsched});
      ++e->follows;
    }
  }
  for (int pass = 1;; ++pass) {
    int settled = 0;
    for (ModelEntry& e : list) {
      if (e.follows == 0 && e.level == 0) {
        e.level = pass;
        ++settled;
        continue;
      }
      if (e.resolved >= e.follows) continue;
      short t = e.time_key;
      std::vector<std::pair<std::string, std::string>> kept;
      for (const auto& p : e.preds) {
        const ModelEntry* f = find(p.first, p.second);
        if (f != nullptr) {
          t = std::max(t, f->time_key);
          if (f->level == 0 || f->level > pass - 1) {
            kept.push_back(p);
            continue;
          }
        } else if (missing != nullptr) {
          missing->push_back(e.cpu + "#" + e.sched + "<" + p.first + "#" + p.second);
        }
        ++e.resolved;
      }
      e.preds = kept;
      e.time_key = t;
      if (e.resolved >= e.follows) {
        e.level = pass;
        ++settled;
      }
    }
    if (settled == 0) break;
  }
  std::sort(list.begin(), list.end(), [](const ModelEntry& a, const ModelEntry& b) {
    if (a.cpu != b.cpu) return a.cpu < b.cpu;
    if (a.level != b.level) return a.level < b.level;
    if (a.time_key != b.time_key) return a.time_key < b.time_key;
    if (a.priority != b.priority) return a.priority > b.priority;
    return a.sched < b.sched;
  });
  std::vector<Out> out;
  for (const ModelEntry& e : list) out.push_back({e.cpu, e.sched, static_cast<short>(e.level)});
  return out;
}

// Random selections with chains, cycles, schedules following a cycle, unselected
// and repeated predecessors, time keys, priorities and two workstations, in
// random order of mention: the order, levels and callbacks match the full walk.
TEST_F(Resolver, MatchesTheFullPassesOnRandomSelections) {
  std::mt19937 rng(20260310);
  static const char* const kCpus[] = {"CPUA", "CPUB"};
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("S" + std::to_string(i));
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const int count = 2 + static_cast<int>(rng() % 30);
    const int edges = static_cast<int>(rng() % (2 * count + 1));
    std::vector<Add> adds;
    auto pick = [&](int bound) { return static_cast<int>(rng() % static_cast<unsigned>(bound)); };
    for (int i = 0; i < count + edges; ++i) {
      int s = pick(count);
      const char* cpu = kCpus[s % 2 == 0 || pick(4) != 0 ? 0 : 1];
      Add a{cpu, names[static_cast<std::size_t>(s)].c_str(), 0, -1, nullptr, nullptr};
      if (pick(3) == 0) a.time = static_cast<short>(pick(4) * 60);
      if (pick(4) == 0) a.pri = static_cast<short>(pick(3) * 10);
      if (i >= count) {
        // Mostly earlier names, so long chains form; some later ones close
        // cycles; a few name schedules that are never selected.
        int f = pick(count + 3);
        a.fcpu = kCpus[pick(5) == 0 ? 1 : 0];
        a.fsched = names[static_cast<std::size_t>(f)].c_str();
      }
      adds.push_back(a);
    }
    std::shuffle(adds.begin(), adds.end(), rng);
    std::vector<std::string> want_missing;
    std::vector<Out> want = model_order(adds, &want_missing);
    m_cleanup_sched_dep();
    add_all(adds);
    g_missing.clear();
    ASSERT_EQ(drain(record_missing), want);
    ASSERT_EQ(g_missing, want_missing);
  }
}

// A chain of follows 100,000 deep, mentioned deepest first so that each pass
// settles one more link, with a two-schedule cycle hanging off its middle.
TEST_F(Resolver, DeepChainsAndCyclesKeepTheirOrder) {
  constexpr int kDepth = 100000;
  auto name = [](int i) {
    char s[17];
    std::snprintf(s, sizeof s, "C%06d", i);
    return std::string(s);
  };
  for (int i = kDepth - 1; i >= 0; --i) {
    std::string me = name(i), prev = name(i - 1);
    ASSERT_EQ(m_add_sched_dep("CPU", me.c_str(), 0, -1, i > 0 ? "CPU" : nullptr,
                              i > 0 ? prev.c_str() : nullptr), 0);
  }
  // X follows Y and Y follows X and C050000; Z follows X.
  add_all({{"CPU", "X", 0, -1, "CPU", "Y"},
           {"CPU", "Y", 0, -1, "CPU", "X"},
           {"CPU", "Y", 0, -1, "CPU", "C050000"},
           {"CPU", "Z", 0, -1, "CPU", "X"}});
  std::vector<Out> out = drain();
  ASSERT_EQ(out.size(), static_cast<std::size_t>(kDepth + 3));
  EXPECT_EQ(out[0], (Out{"CPU", "X", 0}));
  EXPECT_EQ(out[1], (Out{"CPU", "Y", 0}));
  EXPECT_EQ(out[2], (Out{"CPU", "Z", 0}));
  for (int i = 0; i < kDepth; ++i) {
    const Out& o = out[static_cast<std::size_t>(i + 3)];
    ASSERT_EQ(o.sched, name(i));
    // Levels beyond the 16 bits handed out read as the largest one.
    ASSERT_EQ(o.level, static_cast<short>(std::min(i + 1, 32767))) << o.sched;
  }
}

}  // namespace
