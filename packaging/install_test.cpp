// The programs as an operator gets them: installed under a prefix with
// cmake --install (as make install does) or packaged for Debian, and the bash
// completion of vezerira-admin.
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "src/vezerira/e2e_util.h"

namespace fs = std::filesystem;

namespace {

using vz_e2e::Result;
using vz_e2e::run;
using vz_e2e::slurp;
using vz_e2e::spit;

// Every file below root, as relative paths.
std::set<std::string> files_below(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).string());
  }
  return out;
}

class Installed : public vz_e2e::Tree {
 protected:
  Installed() : Tree("install") {}

  void SetUp() override {
    Tree::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    prefix_ = dir_ / "prefix";
    const char* build = std::getenv("VZ_BIN");
    ASSERT_NE(build, nullptr);
    build_ = build;
    const Result r = run({VZ_CMAKE_COMMAND, "--install", build_.string(), "--prefix",
                          prefix_.string()},
                         dir_);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // A demo installation made by the given admin tool, loaded with the demo's
  // files and run for the demo's date; the program's standard output.
  std::string demo(const std::string& admin, const fs::path& home) {
    const fs::path src = fs::current_path().parent_path() / "examples" / "demo";
    Result r = run({admin, "init", "--home", home.string(), "--cpu", "MASTER"}, dir_);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    r = run({admin, "--home", home.string(), "load-calendars", (src / "calendars.txt").string()},
            dir_);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    r = run({admin, "--home", home.string(), "load-schedules", (src / "master.txt").string(),
             (src / "fta1.txt").string()},
            dir_);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    r = run({(home / "bin" / "vezerira").string(), "-date", "12/28/2026"}, home);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.out;
  }

  fs::path build_, prefix_;
};

TEST_F(Installed, PrefixHoldsTheProgramsPagesAndInitsMaterial) {
  const std::set<std::string> files = files_below(prefix_);
  for (const char* want : {"bin/vezerira", "bin/vezerira-admin", "share/man/man1/vezerira.1.gz",
                           "share/man/man1/vezerira-admin.1.gz",
                           "share/vezerira/catalog/C/vortala.cat",
                           "share/vezerira/catalog/C/tarvel.cat", "share/vezerira/zoneinfo/UTC",
                           "share/bash-completion/completions/vezerira-admin",
                           "share/doc/vezerira/copyright", "share/doc/vezerira/changelog.Debian.gz"}) {
    EXPECT_TRUE(files.count(want)) << want;
  }
  // The build tree's marker of the installation user belongs to installations,
  // not to a prefix's bin/.
  for (const std::string& f : files) {
    EXPECT_TRUE(f.starts_with("bin/vezerira") || f.starts_with("share/")) << f;
  }
  EXPECT_EQ((fs::status(prefix_ / "bin" / "vezerira-admin").permissions() & fs::perms::others_exec),
            fs::perms::others_exec);
}

// init from PREFIX/bin lays out the installation that init from the build's
// tree lays out, and the two select the demo alike (the demo's own test holds
// the build tree's selection to the README).
TEST_F(Installed, InitFromThePrefixSelectsTheDemoAsTheBuildTree) {
  const fs::path from_tree = dir_ / "from-tree", from_prefix = dir_ / "from-prefix";
  // The prefix's bin/ is shared with everything else installed there (/usr/bin):
  // init takes its two programs from it, nothing more.
  spit(prefix_ / "bin" / "unrelated-tool", "#!/bin/sh\n");
  fs::permissions(prefix_ / "bin" / "unrelated-tool", fs::perms::owner_all);
  const std::string tree_out = demo(admin_, from_tree);
  const std::string prefix_out = demo((prefix_ / "bin" / "vezerira-admin").string(), from_prefix);
  EXPECT_NE(tree_out.find("19 schedules were selected"), std::string::npos) << tree_out;
  EXPECT_EQ(prefix_out, tree_out);
  const std::string prodsked = slurp(from_tree / "prodsked");
  EXPECT_FALSE(prodsked.empty());
  EXPECT_EQ(slurp(from_prefix / "prodsked"), prodsked);

  EXPECT_EQ(files_below(from_prefix), files_below(from_tree));
  for (const std::string& f : files_below(from_tree)) {
    if (!f.starts_with("catalog/") && !f.starts_with("zoneinfo/")) continue;
    EXPECT_EQ(slurp(from_prefix / f), slurp(from_tree / f)) << f;
  }
}

bool have(const char* program) {
  return run({"/bin/sh", "-c", std::string("command -v ") + program}, "/").status == 0;
}

TEST_F(Installed, DebianPackageHoldsWhatAnOperatorNeeds) {
  if (!have("dpkg-deb") || !have("dpkg-shlibdeps")) GTEST_SKIP() << "dpkg-dev is not installed";
  const fs::path out = dir_ / "package";
  Result r = run({VZ_CPACK_COMMAND, "--config", (build_ / "CPackConfig.cmake").string(), "-B",
                  out.string()},
                 dir_);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string arch = run({"/usr/bin/dpkg", "--print-architecture"}, dir_).out;
  const fs::path deb =
      out / ("vezerira_" + std::string(VZ_PACKAGE_VERSION) + "_" + arch.substr(0, arch.find('\n')) +
             ".deb");
  ASSERT_TRUE(fs::exists(deb)) << deb << "\n" << r.out;

  r = run({"/usr/bin/dpkg-deb", "-f", deb.string(), "Package", "Version", "Depends"}, dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Package: vezerira\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Version: " + std::string(VZ_PACKAGE_VERSION) + "\n"), std::string::npos)
      << r.out;
  // What dpkg-shlibdeps found the programs to need.
  EXPECT_NE(r.out.find("libc6 (>="), std::string::npos) << r.out;

  r = run({"/usr/bin/dpkg-deb", "--contents", deb.string()}, dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* want : {"./usr/bin/vezerira\n", "./usr/bin/vezerira-admin\n",
                           "./usr/share/man/man1/vezerira.1.gz\n",
                           "./usr/share/man/man1/vezerira-admin.1.gz\n",
                           "./usr/share/vezerira/catalog/C/vortala.cat\n",
                           "./usr/share/doc/vezerira/copyright\n",
                           "./usr/share/doc/vezerira/changelog.Debian.gz\n",
                           "./usr/share/bash-completion/completions/vezerira-admin\n"}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << r.out;
  }
  // Only root owns what the package installs.
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.find(" root/root "), std::string::npos) << line;
  }
}

// The completion function, run by bash as the shell runs it on a TAB: the
// words typed so far, the index of the word being completed.
class Completion : public Installed {
 protected:
  std::vector<std::string> complete(const std::vector<std::string>& words) {
    std::string script = "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(( $# - 1 ));"
                         " _vezerira_admin; printf '%s\\n' \"${COMPREPLY[@]}\"";
    std::vector<std::string> argv = {"/bin/bash", "-c", script, "bash",
                                     (prefix_ / "share/bash-completion/completions/vezerira-admin")
                                         .string()};
    argv.insert(argv.end(), words.begin(), words.end());
    const Result r = run(argv, dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Completion, OffersCommandsAndTheInstallationsNames) {
  const fs::path home = dir_ / "inst";
  const std::string admin = (prefix_ / "bin" / "vezerira-admin").string();
  demo(admin, home);
  fs::create_directories(dir_ / "sub dir");
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> want;
  };
  const std::string h = home.string();
  const Case kCases[] = {
      {{admin, "dump-"}, {"dump-calendars", "dump-schedules"}},
      {{admin, "--home", h, "ti"}, {"timer"}},
      {{admin, "--home", h, "dump-schedules", "fta1#s"}, {"FTA1#SENDRPT", "FTA1#SHIPPING"}},
      {{admin, "--home", h, "delete-schedule", "MASTER#PAY"}, {"MASTER#PAYROLL", "MASTER#PAYSLIPS"}},
      {{admin, "--home", h, "dump-calendars", "m"}, {"MAINTWIN", "MONTHEND"}},
      {{admin, "--home", h, "delete-calendar", "nosuch"}, {}},
      {{admin, "timer", "--c"}, {"--cron"}},
      {{admin, "ext"}, {"extend-calendars"}},
      {{admin, "extend-calendars", "--u"}, {"--until"}},
      {{admin, "load-calendars", "--n"}, {"--name"}},
      {{admin, "forecast", "--format", "j"}, {"json"}},
      {{admin, "forecast", "--format", ""}, {"csv", "html", "ics", "json", "text"}},
      {{admin, "explain", "--format", ""}, {"json", "text"}},
      {{admin, "dump-calendars", "--format", "i"}, {"ics"}},
      {{admin, "--home", h, "explain", "MASTER#BI"}, {"MASTER#BILLING"}},
      {{admin, "--home", "su"}, {"sub dir"}},
      // --home=DIR as bash splits it at the "=", and as one word.
      {{admin, "--home", "=", h, "dump-schedules", "fta1#s"}, {"FTA1#SENDRPT", "FTA1#SHIPPING"}},
      {{admin, "--home", "=", h, "dump-"}, {"dump-calendars", "dump-schedules"}},
      {{admin, "--home", "=", "su"}, {"sub dir"}},
      {{admin, "--home=" + h, "dump-calendars", "m"}, {"MAINTWIN", "MONTHEND"}},
      {{admin, "--home=su"}, {"--home=sub dir"}},
      // Names come from the installation the tool belongs to when no --home
      // is given.
      {{(home / "bin" / "vezerira-admin").string(), "dump-calendars", "PAY"}, {"PAYDAYS"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.words.back());
    EXPECT_EQ(complete(c.words), c.want);
  }
}

}  // namespace
