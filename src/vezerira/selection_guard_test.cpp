// A guard on the answers of the selection: an installation of a few thousand
// generated schedules (the selection benchmark's generator, every kind of run
// cycle, free-day rules, offsets, EXCEPT, AT, PRIORITY and FOLLOWS across
// workstations), laid out and loaded by the real admin tool, and the real
// program run on it for dates that exercise the day rules. The production
// schedule file of each date must have the checksum and the number of
// schedules kept below, taken from the program before any work on its speed:
// a faster selection must give the same file byte for byte.
#include "bench/selection/generate.h"
#include "src/vezerira/e2e_util.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using vz_e2e::Result;
using vz_e2e::run;
using vz_e2e::slurp;
using vz_e2e::spit;

// Large enough that every cycle, calendar and cross-workstation follow is
// drawn many times, small enough for a quick load under the sanitizers.
constexpr int kSchedules = 2500;

// FNV-1a, 64 bits: a change of any byte of the file changes the sum.
std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string hex(std::uint64_t v) {
  char s[24];
  std::snprintf(s, sizeof s, "0x%016llx", static_cast<unsigned long long>(v));
  return s;
}

int schedules_in(const std::string& file) {
  int n = 0;
  std::size_t pos = 0;
  while ((pos = file.find("SCHEDULE ", pos)) != std::string::npos) {
    if (pos == 0 || file[pos - 1] == '\n') ++n;
    pos += 9;
  }
  return n;
}

struct DateCase {
  const char* date;
  const char* why;
  std::uint64_t checksum;
  int selected;
};

// The holidays calendar of the generator holds 01/01, 04/06, 05/01, 05/25,
// 07/04, 09/01, 11/26, 12/25 and 12/26 of each year from 2024 to 2028; the
// free-day calendar OFFDAYS holds 12/20 to 12/31.
const DateCase kDates[] = {
    {"2026/03/10", "a plain Tuesday, the benchmark's date",
     0x100ebd5d1940384eULL, 1170},
    {"2026/03/14", "a Saturday",
     0xf73f52cb7e772587ULL, 421},
    {"2026/03/15", "a Sunday",
     0x64f82fb66943cf56ULL, 292},
    {"2026/05/01", "a holiday on a Friday",
     0x9359d136b099ce05ULL, 704},
    {"2026/05/04", "the working day after a holiday and a weekend",
     0x2a7876be4d80f62dULL, 1014},
    {"2026/01/02", "the working day straight after New Year's holiday",
     0xa73f54a95e560796ULL, 1135},
    {"2026/03/31", "a month end and a quarter end",
     0x6b048f01a2e0e9fbULL, 881},
    {"2026/04/03", "three weekdays after a quarter end",
     0x1b9a6d78f313b633ULL, 1390},
    {"2026/12/31", "a year end inside the free-day calendar",
     0x1f18eaf96ddbdb76ULL, 878},
    {"2028/02/29", "a leap day",
     0x562081e9c1ec41dfULL, 862},
    {"2026/03/09", "the Monday a Saturday date moves to with FDNEXT",
     0x16917fe8457cc8cdULL, 1160},
    {"2026/03/11", "a date some schedules name in EXCEPT",
     0x3536537099d1a1d0ULL, 1011},
};

class SelectionGuard : public vz_e2e::Tree {
 protected:
  SelectionGuard() : Tree("guard") {}
};

TEST_F(SelectionGuard, GeneratedInstallationGivesTheKeptFileForEachDate) {
  Result r = run({admin_, "init", "--home", home_.string(), "--cpu", "MASTER", "--dateformat", "0"},
                 dir_);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const vz_gen::Installation gen = vz_gen::generate(kSchedules, false);
  spit(dir_ / "cals.txt", gen.calendars);
  spit(dir_ / "scheds.txt", gen.schedules);
  r = run({admin_, "--home", home_.string(), "load-calendars", (dir_ / "cals.txt").string()}, dir_);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = run({admin_, "--home", home_.string(), "load-schedules", (dir_ / "scheds.txt").string()},
          dir_);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  for (const DateCase& c : kDates) {
    const fs::path plan = dir_ / "prodsked";
    fs::remove(plan);
    r = vz({"-date", c.date, "-prodsked", plan.string()});
    ASSERT_EQ(r.status, 0) << c.date << " (" << c.why << "): " << r.out << r.err;
    const std::string file = slurp(plan);
    const std::uint64_t sum = fnv1a(file);
    const int selected = schedules_in(file);
    EXPECT_TRUE(sum == c.checksum && selected == c.selected)
        << "-date " << c.date << " (" << c.why << "): expected checksum " << hex(c.checksum)
        << " with " << c.selected << " schedules, got " << hex(sum) << " with " << selected
        << " schedules";
  }
}

}  // namespace
