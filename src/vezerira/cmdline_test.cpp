// The command line of the real program: a refused command line or -date value
// fails with status 1 and the usage message, so a nightly job started with a
// wrong argument does not pass for a run; -h and --help show the usage on
// standard output and succeed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/vezerira/e2e_util.h"

namespace {

using namespace vz_e2e;

class CommandLine : public Tree {};

TEST_F(CommandLine, ExitStatusAndUsage) {
  install();
  struct Case {
    std::vector<std::string> args;
    int status;
    bool refused;   // 2207/4 on standard error, no production schedule file
    bool selects;   // the file holds the schedule
  };
  const Case cases[] = {
      {{"-date", "13/45/26"}, 1, true, false},
      {{"-date", "2026/02/30"}, 1, true, false},
      {{"-date", "2026/03/10", "-autodate"}, 1, true, false},
      {{"-autodate", "-date", "2026/03/10"}, 1, true, false},
      {{"-date", "2026/03/10", "-autoday"}, 1, true, false},
      {{"-autoday", "-date", "2026/03/10"}, 1, true, false},
      {{"-autodate", "-autoday"}, 1, true, false},
      {{"-autoday", "-autodate"}, 1, true, false},
      {{"-date"}, 1, true, false},
      {{"-date", "-x"}, 1, true, false},
      {{"date"}, 1, true, false},
      {{"-debug"}, 1, true, false},
      {{"-parm", "3"}, 1, true, false},
      {{"-prodsked", "-x", "-date", "2026/03/10"}, 1, true, false},
      {{"-prodsked", "", "-date", "2026/03/10"}, 1, true, false},
      {{"-scheds", "-x"}, 1, true, false},
      {{"-help"}, 1, true, false},
      // Nothing to do is not a failure.
      {{"-date", "0"}, 0, false, false},
      {{"-date", "2026/03/10"}, 0, false, true},
      {{"-autodate"}, 0, false, true},
      {{"-autoday"}, 0, false, true},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    fs::remove(dir_ / "prodsked");
    Result r = vz(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(has_message(r.err, "2207/4"), c.refused) << r.err;
    if (c.refused) {
      EXPECT_FALSE(fs::exists(dir_ / "prodsked"));
    }
    EXPECT_EQ(slurp(dir_ / "prodsked").find("SCHEDULE EVERY") != std::string::npos, c.selects);
  }
}

TEST_F(CommandLine, HelpShowsTheUsageAndSucceeds) {
  install();
  const std::vector<std::vector<std::string>> requests = {
      {"-h"}, {"--help"}, {"-date", "2026/03/10", "-h"}, {"--help", "-date", "bad"}};
  for (const auto& args : requests) {
    SCOPED_TRACE(args[0]);
    Result r = vz(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has_message(r.out, "2207/4")) << r.out;
    EXPECT_FALSE(has_message(r.err, "2207/4")) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "prodsked")) << "a help request selects nothing";
  }
}

// With the catalog of the build, the usage comes without the line that says
// the command line was refused.
TEST_F(CommandLine, HelpWithTheInstalledCatalog) {
  Result r = run({admin_, "init", "--home", home_.string(), "--cpu", "CPU1"}, dir_);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = vz({"--help"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("-prodsked FILE"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Invalid command line"), std::string::npos) << r.out;
  r = vz({"-date", "13/45/26"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Invalid command line"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("-prodsked FILE"), std::string::npos) << r.err;
}

}  // namespace
