#include "utils/src/libs/tz/tz.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// A compiled zone file header: magic, version, 15 unused bytes and the six
// counts isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt.
std::string zone_header(char version, std::uint32_t timecnt, std::uint32_t typecnt,
                        std::uint32_t charcnt) {
  std::string h = "TZif";
  h += version;
  h += std::string(15, '\0');
  for (std::uint32_t v : {0u, 0u, 0u, timecnt, typecnt, charcnt}) {
    for (int shift = 24; shift >= 0; shift -= 8) h += static_cast<char>((v >> shift) & 0xFF);
  }
  return h;
}

// One type (offset 0, not daylight time, abbreviation at 0) and "UTC".
const std::string kUtcData = std::string("\0\0\0\0\0\0", 6) + std::string("UTC\0", 4);

TEST_F(Zones, HeaderCountsMustFitTheFile) {
  const std::string v1 = zone_header('\0', 0, 1, 4) + kUtcData;
  const std::string v2 = zone_header('2', 0, 1, 4) + kUtcData + zone_header('2', 0, 1, 4) +
                         kUtcData + "\nUTC0\n";
  std::string new_york;
  {
    std::ifstream in(dir_ / "America/New_York", std::ios::binary);
    new_york.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  struct FileCase {
    const char* name;
    std::string bytes;
    int want;
  };
  const FileCase cases[] = {
      {"V1", v1, 0},
      {"V2", v2, 0},
      // A second header claiming 1.3 billion transitions in a file of 100
      // bytes: the zone reader would size its tables from the count alone.
      {"Huge", zone_header('2', 0, 1, 4) + kUtcData + zone_header('2', 0x4D4D4D4D, 1, 4) + kUtcData,
       -1},
      {"HugeFirst", zone_header('\0', 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF) + kUtcData, -1},
      {"Cut", new_york.substr(0, 1000), -1},
      {"HeaderOnly", zone_header('2', 0, 1, 4), -1},
      // Only the first 7944 bytes are read: data described past them is missing.
      {"Long", zone_header('\0', 0, 1, 8000) + std::string(6, '\0') + std::string(8000, 'A'), -1},
  };
  for (const FileCase& c : cases) {
    std::ofstream(dir_ / c.name, std::ios::binary) << c.bytes;
    EXPECT_EQ(libtz_valid_timezone(c.name, 0), c.want) << c.name;
  }
}

// A pipe in place of a zone file is refused at once instead of waiting for a
// writer (checked in a child that an alarm ends should it wait).
TEST_F(Zones, OnlyRegularFilesAreRead) {
  ASSERT_EQ(::mkfifo((dir_ / "Pipe").c_str(), 0600), 0);
  std::filesystem::create_directories(dir_ / "Dir");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(5);
    const bool refused = libtz_valid_timezone("Pipe", 0) == -1 &&
                         libtz_valid_timezone("Dir", 0) == -1 &&
                         libtz_valid_timezone("/dev/null", 0) == -1;
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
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
