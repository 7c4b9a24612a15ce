#include <gtest/gtest.h>

#include <cstdio>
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

}  // namespace
