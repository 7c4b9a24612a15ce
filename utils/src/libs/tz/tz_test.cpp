#include "utils/src/libs/tz/tz.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string tree_zones() {
  const char* tree = std::getenv("VZ_TREE");
  return std::string(tree != nullptr ? tree : "build/tree") + "/zoneinfo";
}

class Zones : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vz_tz_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "America");
    std::filesystem::copy_file(tree_zones() + "/America/New_York", dir_ / "America/New_York");
    std::ofstream(dir_ / "America/Chicago") << "not a zone file";
    std::ofstream(dir_ / "UTC");   // empty
    libtz_set_zone_dir(dir_.c_str());
  }
  void TearDown() override {
    libtz_set_zone_dir(nullptr);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

struct ZoneCase {
  const char* name;
  int strict;
  int want;
};

TEST_F(Zones, IdentifiersAndFiles) {
  const ZoneCase cases[] = {
      {"EST", 1, 0},
      {"est", 1, 0},
      {"eSt", 1, 0},
      {"America/New_York", 1, -1},   // region names are refused in strict mode
      {"America/New_York", 0, 0},
      {"PST", 1, -1},                // identifier whose zone file is missing
      {"CST", 1, -1},                // a file that does not load
      {"UTC", 1, -1},                // an empty file
      {"", 1, -2},
      {":America/New_York", 0, 0},
      {"America/../America/New_York", 0, 0},
      {"XYZ", 1, -1},
      {"ESTX", 1, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(libtz_valid_timezone(c.name, c.strict), c.want) << c.name;
  EXPECT_EQ(libtz_valid_timezone(nullptr, 1), -2);
  std::string full = (dir_ / "America/New_York").string();
  EXPECT_EQ(libtz_valid_timezone(full.c_str(), 0), 0);
  EXPECT_EQ(libtz_valid_timezone(std::string(5000, 'a').c_str(), 0), -1);
}

TEST(ZoneTable, Mapping) {
  char out[64];
  EXPECT_EQ(libtz_map_jdk117_name("ect", out, sizeof out), 1);
  EXPECT_STREQ(out, "Europe/Paris");
  EXPECT_EQ(libtz_map_jdk117_name("CAT", out, sizeof out), 1);
  EXPECT_STREQ(out, "Atlantic/Cape_Verde");
  EXPECT_EQ(libtz_map_jdk117_name("Europe/Rome", out, sizeof out), -1);
  EXPECT_STREQ(out, "Europe/Rome");
  char small[4];
  EXPECT_EQ(libtz_map_jdk117_name("Europe/Rome", small, sizeof small), -1);
  EXPECT_STREQ(small, "Eur");
}

TEST(ZoneTable, EveryIdentifierLoadsFromTheTree) {
  libtz_set_zone_dir(tree_zones().c_str());
  const char* ids[] = {"GMT", "UTC", "ECT", "EET", "ART", "EAT", "MET", "NET", "PLT", "IST", "BST",
                       "VST", "CTT", "JST", "ACT", "AET", "SST", "NST", "MIT", "HST", "AST", "PST",
                       "PNT", "MST", "CST", "EST", "IET", "PRT", "CNT", "AGT", "BET", "CAT"};
  for (const char* id : ids) EXPECT_EQ(libtz_valid_timezone(id, 1), 0) << id;
  libtz_set_zone_dir(nullptr);
}

}  // namespace
