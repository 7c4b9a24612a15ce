// Files that the programs create: the modes of a new installation whatever
// the umask of the user who lays it out, and no write through a symbolic link
// planted where an options file, a catalog's new file or the production
// schedule goes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "src/vezerira/e2e_util.h"

namespace {

using namespace vz_e2e;

class CreatedFiles : public Tree {};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(CreatedFiles, InitGivesExplicitModesUnderAnyUmask) {
  Result r = run({admin_, "init", "--home", home_.string(), "--cpu", "CPU1"}, dir_, 0);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  struct Case {
    const char* path;
    mode_t mode;
  };
  const Case cases[] = {
      {"", 0755},
      {"bin", 0755},
      {"kovrin", 0755},
      {"network", 0755},
      {"catalog", 0755},
      {"catalog/C", 0755},
      {"zoneinfo", 0755},
      {"zoneinfo/America", 0755},
      {"bin/vezerira", 0755},
      {"bin/vezerira-admin", 0755},
      {"bin/perrax", 0644},
      {"localopts", 0644},
      {"kovrin/globalopts", 0644},
      {"network/Security", 0644},
      {"catalog/C/vortala.cat", 0644},
      {"zoneinfo/America/New_York", 0644},
      {"kovrin/mastsked", 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mode_of(home_ / c.path), c.mode);
  }
  // Nothing of the installation may be changed by other users.
  for (const auto& e : fs::recursive_directory_iterator(home_)) {
    EXPECT_EQ(mode_of(e.path()) & 022, 0u) << e.path();
  }
}

// A home the operator prepared keeps its mode; one that other users may write
// is named in a warning, since they could replace what init puts in it.
TEST_F(CreatedFiles, InitWarnsOfAHomeOthersMayWriteAndLeavesIt) {
  for (mode_t mode : {0777, 0775, 0755, 0700}) {
    SCOPED_TRACE(mode);
    std::error_code ec;
    fs::remove_all(home_, ec);
    fs::create_directories(home_);
    chmod(home_.c_str(), mode);
    Result r = run({admin_, "init", "--home", home_.string(), "--cpu", "CPU1"}, dir_, 0);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(mode_of(home_), mode);
    const bool warned = r.err.find("warning: " + home_.string() + " may be written by other") !=
                        std::string::npos;
    EXPECT_EQ(warned, (mode & 022) != 0) << r.err;
    // What init made inside is closed to other users all the same.
    EXPECT_EQ(mode_of(home_ / "kovrin") & 022, 0u);
    EXPECT_EQ(mode_of(home_ / "kovrin" / "mastsked") & 022, 0u);
  }
}

TEST_F(CreatedFiles, InitDoesNotWriteThroughAPlantedLink) {
  fs::create_directories(home_);
  spit(dir_ / "victim", "precious\n");
  fs::create_symlink(dir_ / "victim", home_ / "localopts");
  Result r = run({admin_, "init", "--home", home_.string(), "--cpu", "CPU1"}, dir_);
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.err.find("localopts"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(dir_ / "victim"), "precious\n");
}

// The compiler writes a new file beside the target; a link planted under the
// name it would once have used, or under any other, is left alone.
TEST_F(CreatedFiles, CatalogCompilerDoesNotFollowAPlantedLink) {
  spit(dir_ / "victim", "precious\n");
  spit(dir_ / "small.msg", "$set 1\n1 hello\n");
  const fs::path out = dir_ / "out.cat";
  fs::create_symlink(dir_ / "victim", dir_ / "out.cat.tmp");
  Result r = run({admin_, "compile-catalog", (dir_ / "small.msg").string(), out.string()}, dir_, 0);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(slurp(dir_ / "victim"), "precious\n");
  EXPECT_TRUE(fs::is_symlink(dir_ / "out.cat.tmp"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out)));
  EXPECT_EQ(mode_of(out), 0644u);
  EXPECT_NE(slurp(out).find("hello"), std::string::npos);
  // Nothing is left beside the target.
  for (const auto& e : fs::directory_iterator(dir_)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "out.cat" || name == "out.cat.tmp" || name.rfind("out.cat.", 0) != 0)
        << name;
  }
}

TEST_F(CreatedFiles, ProductionFileIsNotWrittenThroughALink) {
  install();
  spit(dir_ / "victim", "precious\n");
  fs::create_symlink(dir_ / "victim", dir_ / "prodsked");
  Result r = vz({"-date", "2026/03/10"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(has_message(r.out + r.err, "2207/8")) << r.out << r.err;
  EXPECT_EQ(slurp(dir_ / "victim"), "precious\n");
  EXPECT_TRUE(fs::is_symlink(dir_ / "prodsked"));

  // A regular file is replaced; a device is written as it is.
  fs::remove(dir_ / "prodsked");
  spit(dir_ / "prodsked", "yesterday\n");
  r = vz({"-date", "2026/03/10"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(slurp(dir_ / "prodsked").find("SCHEDULE EVERY"), std::string::npos);
  EXPECT_EQ(slurp(dir_ / "prodsked").find("yesterday"), std::string::npos);
  r = vz({"-date", "2026/03/10", "-prodsked", "/dev/null"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// A database file lost (a restore gone wrong, a wrong mount) is never made
// anew by the program: the run stops naming the file, status 1, and leaves
// the production schedule file empty, not an earlier day's.
TEST_F(CreatedFiles, MissingDatabaseFilesStopTheRunAndAreNotMade) {
  install();
  const std::vector<std::vector<std::string>> cases = {
      {"mastsked", "mastsked.KEY"},
      {"mastsked"},
      {"calendars", "calendars.KEY"},
      {"job.sched", "job.sched.KEY"},
  };
  const fs::path kept = dir_ / "kept";
  fs::copy(home_ / "kovrin", kept);
  for (const auto& gone : cases) {
    SCOPED_TRACE(gone[0]);
    fs::remove_all(home_ / "kovrin");
    fs::copy(kept, home_ / "kovrin");
    for (const std::string& f : gone) fs::remove(home_ / "kovrin" / f);
    spit(dir_ / "prodsked", "yesterday\n");
    Result r = vz({"-date", "2026/03/10"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(has_message(r.err, "2207/34")) << r.out << r.err;
    EXPECT_NE(r.err.find((home_ / "kovrin" / gone[0]).string()), std::string::npos) << r.err;
    EXPECT_EQ(slurp(dir_ / "prodsked"), "");
    for (const std::string& f : gone) EXPECT_FALSE(fs::exists(home_ / "kovrin" / f)) << f;
    // Asked for by name, with no date: the same.
    r = vz({"-date", "0", "-scheds", "-"}, "-");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    for (const std::string& f : gone) EXPECT_FALSE(fs::exists(home_ / "kovrin" / f)) << f;
  }
  // The database directory itself missing.
  fs::remove_all(home_ / "kovrin");
  Result r = vz({"-date", "2026/03/10"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_FALSE(fs::exists(home_ / "kovrin" / "mastsked"));
}

}  // namespace
