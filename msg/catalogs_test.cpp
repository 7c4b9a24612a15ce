// The installation's English catalogs, as the build lays them out: every
// message that the program and its layers issue has a text, and no text
// refers to an argument its callers do not pass.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "utils/src/libs/msg/msg.h"

namespace {

struct Ref {
  int set;
  std::vector<int> numbers;
  int args;  // arguments the callers pass
};

const Ref kRefs[] = {
    {2076, {1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 14, 15}, 0},
    {2076, {8, 9, 13, 16}, 1},
    {2207, {1, 2, 4, 5, 6, 7, 9, 16, 17, 23, 25}, 0},
    {2207, {3, 8, 10, 11, 12, 13, 14, 15, 20, 21, 22, 24, 26, 27, 28, 29, 32, 33}, 1},
    {2207, {18, 19, 31}, 2},
    {2207, {30}, 3},
    {2209, {2, 3, 4, 35, 36, 38, 39, 41, 42, 43, 44, 45, 51, 52, 60, 63, 64, 211, 213, 214}, 0},
    {2209, {1, 26, 54, 56, 57, 61, 62, 66, 67, 200, 201, 202, 208}, 1},
    {2225, {50}, 1},
    {1110, {1, 2, 5002, 5003}, 0},
    {1110, {5001}, 1},
    {1110, {5004, 5005}, 2},
    {1110, {4,   5,   6,   7,   8,   9,   10,  11,  14,  15,  16,  17,  18,  19,  20,  22,
            23,  24,  25,  26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  38,  39,  40,
            41,  42,  239, 240, 241, 242, 243, 244, 245, 246, 247, 349, 350, 351, 352, 353,
            354, 355},
     3},
    {1110, {453, 454, 455, 456, 457, 458, 459, 460, 461, 462, 463, 464, 465, 466, 467, 468,
            469, 470, 471, 472, 473, 474, 475, 476, 477, 478, 479, 480, 481, 482},
     2},
    {1113, {1, 2, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27,
            29},
     3},
    {1113, {28}, 1},
    {1128, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, 0},
    {1137, {1, 2, 3, 4}, 1},
};

std::string catalog_path(const char* name) {
  const char* tree = std::getenv("VZ_TREE");
  return std::string(tree != nullptr ? tree : "tree") + "/catalog/C/" + name + ".cat";
}

// The highest !n the text uses; ~! is a plain '!'.
int highest_argument(const char* text) {
  int high = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '~' && p[1] == '!') {
      ++p;
    } else if (*p == '!' && p[1] >= '1' && p[1] <= '5') {
      high = std::max(high, p[1] - '0');
      ++p;
    }
  }
  return high;
}

TEST(InstalledCatalogs, FirstMessageNamesTheCatalog) {
  for (const char* name : {"vortala", "tarvel"}) {
    int h = nlq_catopen(catalog_path(name).c_str(), 0, nullptr);
    ASSERT_GE(h, 0) << catalog_path(name);
    const char* first = nlq_catgets(h, 1, 1, "", "UTF-8");
    EXPECT_EQ(std::strncmp(first, name, std::strlen(name)), 0) << first;
    nlq_catclose(h);
  }
}

TEST(InstalledCatalogs, EveryIssuedMessageHasAFittingText) {
  int vortala = nlq_catopen(catalog_path("vortala").c_str(), 0, nullptr);
  int tarvel = nlq_catopen(catalog_path("tarvel").c_str(), 0, nullptr);
  ASSERT_GE(vortala, 0);
  ASSERT_GE(tarvel, 0);
  for (const Ref& r : kRefs) {
    int h = r.set / 1000 == 2 ? vortala : tarvel;
    for (int n : r.numbers) {
      const char* text = nlq_catgets(h, r.set % 1000, n, nullptr, "UTF-8");
      ASSERT_NE(text, nullptr) << r.set << "/" << n;
      EXPECT_GT(std::strlen(text), 3u) << r.set << "/" << n;
      EXPECT_LE(highest_argument(text), r.args) << r.set << "/" << n << ": " << text;
    }
  }
}

}  // namespace
