// The generator shared by the selection benchmark and the selection's
// regression guard; see generate.h.
#include "generate.h"

#include <cstdio>
#include <sstream>
#include <string>

namespace vz_gen {

namespace {

std::string ymd(int y, int m, int d) {
  char s[40];
  std::snprintf(s, sizeof s, "%04d%02d%02d", y, m, d);
  return s;
}

int days_in_month(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

// Calendars over five years around the production date: the holidays the
// program consults, month ends and starts, pay days, quarter ends, a FREEDAYS
// calendar, and thirty calendars of scattered business dates.
std::string calendars(std::mt19937& rng) {
  std::ostringstream s;
  s << "HOLIDAYS \"public holidays\"";
  for (int y = 2024; y <= 2028; ++y) {
    for (const char* md : {"0101", "0406", "0501", "0525", "0704", "0901", "1126", "1225", "1226"})
      s << " " << y << md;
  }
  s << "\nMONTHEND \"last day of the month\"";
  for (int y = 2024; y <= 2028; ++y)
    for (int m = 1; m <= 12; ++m) s << " " << ymd(y, m, days_in_month(y, m));
  s << "\nMONTHBEG \"first day of the month\"";
  for (int y = 2024; y <= 2028; ++y)
    for (int m = 1; m <= 12; ++m) s << " " << ymd(y, m, 1);
  s << "\nPAYDAYS \"salary days\"";
  for (int y = 2024; y <= 2028; ++y)
    for (int m = 1; m <= 12; ++m) s << " " << ymd(y, m, 10) << " " << ymd(y, m, 25);
  s << "\nQUARTER \"quarter ends\"";
  for (int y = 2024; y <= 2028; ++y)
    for (int m = 3; m <= 12; m += 3) s << " " << ymd(y, m, days_in_month(y, m));
  s << "\nOFFDAYS \"plant shut\"";
  for (int y = 2024; y <= 2028; ++y)
    for (int d = 20; d <= 31; ++d) s << " " << ymd(y, 12, d);
  for (int c = 0; c < 30; ++c) {
    char name[24];
    std::snprintf(name, sizeof name, "BIZ%02d", c);
    s << "\n" << name;
    for (int k = 0; k < 80; ++k) {
      int y = 2024 + static_cast<int>(rng() % 5), m = 1 + static_cast<int>(rng() % 12);
      s << " " << ymd(y, m, 1 + static_cast<int>(rng() % static_cast<unsigned>(days_in_month(y, m))));
    }
  }
  s << "\n";
  return s.str();
}

std::string ws_name(int w) {
  if (w == 0) return "MASTER";
  char s[24];
  std::snprintf(s, sizeof s, "FTA%02d", w);
  return s;
}

namespace {

std::string sched_name(int i) {
  char s[24];
  std::snprintf(s, sizeof s, "S%07d", i);
  return s;
}

}  // namespace

// One schedule statement. Its workstation is i % kWorkstations; in "mixed"
// mode it follows the schedule 20 before it (the previous one of its own
// workstation) unless it starts a chain, and now and then one of another
// workstation or one that does not run today.
std::string schedule(int i, bool chain, std::mt19937& rng) {
  static const char* const kCycles[] = {
      "ON EVERYDAY",
      "ON WEEKDAYS",
      "ON WORKDAYS",
      "ON MO, WE, FR",
      "ON TU, TH\nEXCEPT HOLIDAYS",
      "ON PAYDAYS",
      "ON MONTHEND -1 WORKDAYS",
      "ON MONTHBEG +2 DAYS",
      "ON QUARTER +3 WEEKDAYS",
      "ON 2026/03/07, 2026/04/11 FDNEXT",
      "FREEDAYS OFFDAYS -SA\nON WORKDAYS",
      "ON WORKDAYS\nEXCEPT MONTHEND FDPREV",
      "ON REQUEST",
      "ON FREEDAYS",
      "ON SA FDPREV",
      "ON BIZ@@",
      "ON BIZ@@ +1 WORKDAYS\nEXCEPT 2026/03/11",
      "ON WEEKDAYS FDIGNORE\nEXCEPT BIZ@@ -2 DAYS",
  };
  constexpr int kCycleCount = sizeof kCycles / sizeof kCycles[0];
  const int w = i % kWorkstations;
  const std::string ws = ws_name(w);
  // A chain runs every day, so that every link of it is selected.
  std::string cycle = kCycles[rng() % kCycleCount];
  if (chain) cycle = "ON EVERYDAY";
  std::size_t at = cycle.find("@@");
  if (at != std::string::npos) {
    char two[16];
    std::snprintf(two, sizeof two, "%02d", static_cast<int>(rng() % 30));
    cycle.replace(at, 2, two);
  }
  std::ostringstream s;
  s << "SCHEDULE " << ws << "#" << sched_name(i) << "\n";
  s << "# generated schedule " << i << " of the selection benchmark\n";
  s << cycle << "\n";
  if (rng() % 5 < 2) {
    char t[32];
    std::snprintf(t, sizeof t, "%02d%02d", static_cast<int>(rng() % 24),
                  static_cast<int>(rng() % 4) * 15);
    s << "AT " << t << (rng() % 10 == 0 ? " + 1 DAY" : "") << "\n";
  }
  if (rng() % 5 == 0) s << "PRIORITY " << rng() % 100 << "\n";
  if (chain) {
    if (i > 0) s << "FOLLOWS " << ws_name((i - 1) % kWorkstations) << "#" << sched_name(i - 1) << "\n";
  } else {
    if (i >= kWorkstations && rng() % 12 != 0) {
      s << "FOLLOWS " << ws << "#" << sched_name(i - kWorkstations) << "\n";
    }
    if (i >= 1000 && rng() % 15 == 0) {
      int j = i - 1 - static_cast<int>(rng() % 999);
      s << "FOLLOWS " << ws_name(j % kWorkstations) << "#" << sched_name(j) << "\n";
    }
  }
  s << "LIMIT " << 5 + rng() % 20 << "\n:\n";
  int jobs = 3 + static_cast<int>(rng() % 4);
  for (int j = 1; j <= jobs; ++j) {
    s << ws << "#J" << j << " SCRIPTNAME \"/opt/app/bin/step" << j << ".sh " << sched_name(i)
      << "\" STREAMLOGON batch\n";
    s << " DESCRIPTION \"step " << j << " of " << sched_name(i) << "\"\n";
    if (j == jobs) s << " RECOVERY RERUN\n";
    if (j > 1) s << " FOLLOWS J" << j - 1 << "\n";
  }
  s << "END\n\n";
  return s.str();
}

Installation generate(int count, bool chain) {
  std::mt19937 rng(kSeed);
  Installation inst;
  inst.calendars = calendars(rng);
  for (int i = 0; i < count; ++i) inst.schedules += schedule(i, chain, rng);
  return inst;
}

}  // namespace vz_gen
