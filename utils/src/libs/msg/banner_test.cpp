/*
 * Tests the banner layer through its public calls. The Banner fixture clears the environment
 * variables the banner reads, installs a small language catalog, and captures standard output
 * around c_mannounce. Record filling, command-line and environment flags, version text parsing,
 * findjcw and the install-user lookup are each checked against worked cases. The version-request
 * tests run in death-test children with standard output redirected to standard error, so the
 * expected output can be matched against what the child prints.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "utils/src/libs/msg/msg.h"
#include "utils/src/libs/msg/msg_int.h"
#include "utils/src/libs/msg/msg_test_util.h"

namespace {

namespace fs = std::filesystem;
using msgtest::MsgHome;
using msgtest::StreamCapture;

constexpr const char* kName = "VEZERIRA";
constexpr const char* kVersion = " 1.9.2.2 ";

// Every variable MAnnounce consults. They are cleared around each test so the caller's terminal
// cannot change the expected 23 lines and 79 columns.
const char* kEnvVars[] = {"CCCTEST", "DSTEST", "VORTALALINES", "LINES", "VORTALACOLUMNS", "COLUMNS"};

class Banner : public MsgHome {
 protected:
  void SetUp() override {
    MsgHome::SetUp();
    for (const char* v : kEnvVars) unsetenv(v);
    // Installs the message the banner prints as its language line; !1 is replaced by the language
    // name.
    install_vortala("$set 225\n50 The language of this run is !1.\n");
  }
  void TearDown() override {
    for (const char* v : kEnvVars) unsetenv(v);
    MsgHome::TearDown();
  }
  // Runs c_mannounce on the words given (the program name first); returns
  // what it printed on standard output.
  std::string announce(std::vector<std::string> words, banner_rec* rec, short* parm = nullptr) {
    std::vector<char*> argv;
    // words is a by-value copy that outlives the call, so pointers into its strings stay valid.
    // The trailing nullptr mirrors a real argv.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    StreamCapture out(stdout);
    out.start();
    // patch_level 0 starts with no flags, so every expected flag comes from the words or the
    // environment.
    short p = c_mannounce(kName, kVersion, rec, 0, int(words.size()), argv.data());
    if (parm != nullptr) *parm = p;
    return out.take();
  }
};

TEST(CheckInfo, VersionAndFusionWords) {
  struct Case {
    const char* arg;
    int want;
  };
  const Case kCases[] = {
      {"-v", ANNOUNCE_VERSION},     {"-V", ANNOUNCE_VERSION},
      {"version", ANNOUNCE_VERSION}, {"VERSION", ANNOUNCE_VERSION},
      {"fusion", ANNOUNCE_FUSION},   {"FuSiOn", ANNOUNCE_FUSION},
      {"-date", 0},                  {"", 0},
      {nullptr, 0},                  {"-vv", 0},
      {"version        ", 0},        // 15 characters: still not the word
      {"-v              ", 0},       // 16 characters: never a version request
  };
  for (const Case& c : kCases) EXPECT_EQ(check_info(c.arg), c.want) << (c.arg ? c.arg : "null");
}

TEST_F(Banner, FillsTheRecordAndPrintsTheBanner) {
  // Creates bin/perrax under the home so that the install user resolves to its owner, the current
  // user.
  std::ofstream(home_ / "bin" / "perrax") << "x";
  banner_rec rec;
  std::memset(&rec, 0x5A, sizeof rec);  // every field must be written
  short parm = -1;
  std::string out = announce({"vezerira", "-date", "26/12/04"}, &rec, &parm);
  EXPECT_EQ(parm, 0);
  EXPECT_EQ(std::string(rec.title, sizeof rec.title), "QVD for UNIX/" + std::string(19, ' '));
  EXPECT_EQ(std::string(rec.program, sizeof rec.program), "VEZERIRA");
  EXPECT_EQ(std::string(rec.release, sizeof rec.release), "8.2     ");
  EXPECT_STREQ(rec.version, "1.9.2.2");
  // "-date" is neither a version nor a fusion word, so only BANNER_HAS_ARGS is set.
  EXPECT_EQ(rec.flags, BANNER_HAS_ARGS);
  EXPECT_EQ(rec.display_flags, BANNER_SHOW_VERSION);
  // With no size variables set, the defaults of 23 and 79 apply.
  EXPECT_EQ(rec.screen_lines, 23);
  EXPECT_EQ(rec.screen_columns, 79);
  EXPECT_EQ(rec.parm, 0);
  struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_STREQ(rec.install_user, pw->pw_name);

  // rfind with position 0 tests for a prefix: the version appears in parentheses and a blank
  // precedes the notice.
  EXPECT_EQ(out.rfind("QVD for UNIX/VEZERIRA 8.2 (1.9.2.2) \n", 0), 0u) << out;
  EXPECT_EQ(out.find("Program patch revision"), std::string::npos);
  EXPECT_NE(out.find("\nInstalled for user '" + std::string(pw->pw_name) + "'.\n"), std::string::npos);
  EXPECT_NE(out.find("\nThe language of this run is C.\n"), std::string::npos);
}

TEST_F(Banner, CommandLineWordsAndEnvironment) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::pair<const char*, const char*>> env;
    short want_parm;
    unsigned char want_flags;
    short want_lines;
    short want_columns;
  };
  const Case kCases[] = {
      {{"p"}, {}, 0, 0, 23, 79},
      {{"p", "-parm", "12"}, {}, 12, BANNER_HAS_ARGS, 23, 79},
      {{"p", "-x", "-parm"}, {}, 0, BANNER_HAS_ARGS, 23, 79},
      {{"p", "-debug", "-parm", "7", "-debug"}, {}, 7, BANNER_HAS_ARGS | BANNER_DEBUG, 23, 79},
      {{"p", "-parm", "7", "-debug"}, {}, 7, BANNER_HAS_ARGS, 23, 79},  // scan stops at -parm
      {{"p", "FUSION"}, {}, 0, BANNER_HAS_ARGS | BANNER_FUSION, 23, 79},
      {{"p"}, {{"LINES", "50"}}, 0, 0, 49, 79},
      {{"p"}, {{"VORTALALINES", "30"}, {"LINES", "50"}}, 0, 0, 29, 79},
      {{"p"}, {{"COLUMNS", "132"}}, 0, 0, 23, 131},
      {{"p"}, {{"VORTALACOLUMNS", "100"}, {"COLUMNS", "132"}}, 0, 0, 23, 99},
      {{"p"}, {{"CCCTEST", "357"}}, 0, BANNER_SUPERUSER_TEST, 23, 79},
      {{"p"}, {{"CCCTEST", "356"}}, 0, 0, 23, 79},
      {{"p"}, {{"DSTEST", "1"}}, 0, BANNER_DSTEST, 23, 79},
      {{"p"}, {{"DSTEST", "2"}}, 0, 0, 23, 79},
  };
  for (const Case& c : kCases) {
    for (const char* v : kEnvVars) unsetenv(v);
    for (const auto& [k, v] : c.env) setenv(k, v, 1);
    banner_rec rec{};
    short parm = -1;
    announce(c.words, &rec, &parm);
    // Labels each failure with the first argument, or with the first environment variable when
    // there are no arguments.
    std::string what = c.words.size() > 1 ? c.words[1] : (c.env.empty() ? "" : c.env[0].first);
    EXPECT_EQ(parm, c.want_parm) << what;
    EXPECT_EQ(rec.parm, c.want_parm) << what;
    EXPECT_EQ(rec.flags, c.want_flags) << what;
    EXPECT_EQ(rec.screen_lines, c.want_lines) << what;
    EXPECT_EQ(rec.screen_columns, c.want_columns) << what;
  }
}

TEST_F(Banner, VersionRequestPrintsAndIsFlagged) {
  for (const char* word : {"-v", "VERSION"}) {
    std::string prog = "vezerira";
    std::string arg = word;
    char* argv[] = {prog.data(), arg.data(), nullptr};
    banner_rec rec{};
    // Standard output is sent to standard error so that the death test sees it.
    EXPECT_EXIT(
        {
          dup2(2, 1);
          c_mannounce(kName, kVersion, &rec, 0, 2, argv);
          std::exit((rec.flags & BANNER_VERSION) != 0 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0),
        "^QVD for UNIX/VEZERIRA 8\\.2 \\(1\\.9\\.2\\.2\\) .*\nProgram patch revision: 1\\.9\\.2\\.2\n"
        "Installed for user 'UNKNOWN'\\.\nThe language of this run is C\\.\n$");
  }
}

// With no catalog installed, opening the catalog fails. The revision line still comes first, then
// the catalog complaint and a "NO MSG" line, and the child still exits 0.
TEST_F(MsgHome, VersionRequestWithoutCatalogsIsStillAnswered) {
  std::string prog = "vezerira";
  std::string arg = "-v";
  char* argv[] = {prog.data(), arg.data(), nullptr};
  banner_rec rec{};
  EXPECT_EXIT(
      {
        dup2(2, 1);
        c_mannounce(kName, kVersion, &rec, 0, 2, argv);
        std::exit((rec.flags & BANNER_VERSION) != 0 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0),
      "Program patch revision: 1\\.9\\.2\\.2\n.*catopen on .*/catalog/C/vortala\\.cat error: "
      ".*NO MSG: C,,,,\n");
}

TEST_F(MsgHome, VersionTextIsThePartAfterTheFirstBlank) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case kCases[] = {
      {" 1.9.2.2 ", "1.9.2.2"},
      {"Revision: 1.4 $", "1.4"},
      {"plain", "plain"},
      {"", ""},
      {" 0123456789012345678901234567890123456789 ", "0123456789012345678901234567890"},
  };
  for (const Case& c : kCases) {
    banner_rec rec{};
    StreamCapture out(stdout);
    out.start();
    MAnnounce("P", c.text, &rec, 0);
    // Output is captured only to keep the banner out of the test log.
    out.take();
    EXPECT_STREQ(rec.version, c.want) << c.text;
  }
}

TEST(Findjcw, ReadsDecimalOrReportsUnset) {
  short value = 5;
  short status = -1;
  unsetenv("VZ_JCW_TEST");
  findjcw("VZ_JCW_TEST", &value, &status);
  EXPECT_EQ(status, 3);
  // An unset variable leaves the value at 5 and reports status 3.
  EXPECT_EQ(value, 5);
  setenv("VZ_JCW_TEST", "42", 1);
  findjcw("VZ_JCW_TEST", &value, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(value, 42);
  setenv("VZ_JCW_TEST", "junk", 1);
  findjcw("VZ_JCW_TEST", &value, &status);
  EXPECT_EQ(status, 0);
  // Text with no digits still reports status 0 and reads as 0.
  EXPECT_EQ(value, 0);
  unsetenv("VZ_JCW_TEST");
}

TEST_F(MsgHome, InstallationUserIsUnknownWithoutPerrax) {
  char buf[36];
  get_qvd_user_installation(buf, sizeof buf);
  // The fixture's home has no bin/perrax, so the lookup reports UNKNOWN.
  EXPECT_STREQ(buf, "UNKNOWN");
  char small[4];
  get_qvd_user_installation(small, sizeof small);
  // A 4-byte buffer keeps three characters plus the terminating NUL.
  EXPECT_STREQ(small, "UNK");
}

}  // namespace
