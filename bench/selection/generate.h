// The generated installation of the selection benchmark: calendars over five
// years around 2026 and schedules with every kind of run cycle, spread over
// twenty workstations. The regression guard of the selection lays out the
// same installation at a smaller size, so both draw from one generator: the
// same seed and count give the same text byte for byte.
#ifndef VZ_BENCH_SELECTION_GENERATE_H
#define VZ_BENCH_SELECTION_GENERATE_H

#include <random>
#include <string>

namespace vz_gen {

// The seed the benchmark and the guard start their generator with.
constexpr unsigned kSeed = 1234567;
constexpr int kWorkstations = 20;

// The workstation of index w: MASTER for 0, FTA01 to FTA19 for the others.
std::string ws_name(int w);

// The calendar file: holidays, month ends and starts, pay days, quarter ends,
// a FREEDAYS calendar and thirty calendars of scattered business dates.
std::string calendars(std::mt19937& rng);

// One schedule statement, the i-th. chain makes every schedule run every day
// and follow the one before it.
std::string schedule(int i, bool chain, std::mt19937& rng);

// Calendar and schedule files of count schedules, drawn in the benchmark's
// order from one generator seeded with kSeed.
struct Installation {
  std::string calendars, schedules;
};
Installation generate(int count, bool chain);

}  // namespace vz_gen

#endif
