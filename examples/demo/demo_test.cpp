// The demo installation, made as `make demo` makes it, must select exactly the
// schedules whose leading comment says "RUNS" and write them in the order the
// README walks through. A change in the program or in the example files that
// breaks either shows here rather than in a reader's puzzled look at the demo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "src/vezerira/e2e_util.h"

namespace fs = std::filesystem;

namespace {

using vz_e2e::Result;
using vz_e2e::run;
using vz_e2e::slurp;

constexpr const char* kDate = "12/28/2026";
const char* const kScheduleFiles[] = {"master.txt", "fta1.txt"};

// The order of the production schedule file for the demo date: workstation,
// then level of FOLLOWS, start-time key, priority and name.
const std::vector<std::string> kOrder = {
    "FTA1#INVENTRY",   "FTA1#SHIPPING",   "FTA1#BACKUP",     "FTA1#EXTRACT",
    "FTA1#SENDRPT",    "MASTER#BILLING",  "MASTER#WEEKLY",   "MASTER#AUDITPRP",
    "MASTER#CLOSEPRE", "MASTER#ONEOFF",   "MASTER#PENSIONS", "MASTER#XMASRUN",
    "MASTER#STARTDAY", "MASTER#BANKFILE", "MASTER#NIGHTLY",  "MASTER#MAINT",
    "MASTER#ARCHIVE",  "MASTER#LOADDW",   "MASTER#DAILYRPT",
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The second word of a SCHEDULE line, or empty when the line is no such line.
std::string schedule_id(const std::string& line) {
  std::istringstream words(line);
  std::string keyword, id;
  words >> keyword >> id;
  return upper(keyword) == "SCHEDULE" ? upper(id) : std::string();
}

// The demo installation as `make demo` lays it out, from the example files in
// the test's working directory.
class Demo : public vz_e2e::Tree {
 protected:
  Demo() : Tree("demo", "demo") {}

  void SetUp() override {
    Tree::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    src_ = fs::current_path();

    Result r = run({admin_, "init", "--home", home_.string(), "--cpu", "MASTER"}, dir_);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = run({admin_, "--home", home_.string(), "load-calendars", (src_ / "calendars.txt").string()},
            dir_);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> load = {admin_, "--home", home_.string(), "load-schedules"};
    for (const char* f : kScheduleFiles) load.push_back((src_ / f).string());
    r = run(load, dir_);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  fs::path src_;
};

TEST_F(Demo, SelectsWhatTheCommentsSayInTheReadmeOrder) {
  // What the example files promise: the first comment line of each schedule.
  std::vector<std::string> promised;
  int schedules = 0;
  for (const char* f : kScheduleFiles) {
    const std::vector<std::string> lines = lines_of(slurp(src_ / f));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string id = schedule_id(lines[i]);
      if (id.empty()) continue;
      ++schedules;
      const std::string note = i + 1 < lines.size() ? lines[i + 1] : "";
      SCOPED_TRACE(std::string(f) + ": " + id);
      const bool runs = note.rfind("# RUNS", 0) == 0;
      EXPECT_TRUE(runs || note.rfind("# NOT", 0) == 0)
          << "the line after SCHEDULE must say \"# RUNS\" or \"# NOT\": " << note;
      if (runs) promised.push_back(id);
    }
  }
  EXPECT_GE(schedules, 20);

  const Result r = run({prog_, "-date", kDate}, home_);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> written;
  for (const std::string& line : lines_of(slurp(home_ / "prodsked"))) {
    if (std::string id = schedule_id(line); !id.empty()) written.push_back(id);
  }
  EXPECT_EQ(written, kOrder);

  std::vector<std::string> selected = written;
  std::sort(selected.begin(), selected.end());
  std::sort(promised.begin(), promised.end());
  EXPECT_EQ(selected, promised);
}

}  // namespace
