// The installation's English catalogs, as the build lays them out: every
// message of the sources has a text, and no text refers to an argument its
// callers do not pass. The messages are listed by the headers generated from
// the same sources.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <span>
#include <vector>

#include "msgnames/tarvel.h"
#include "msgnames/vortala.h"
#include "utils/src/libs/msg/msg.h"

namespace {

// Messages issued with a number computed at run time (a handle's error code)
// are not checked against their callers when compiled: here is what those
// callers pass. Named messages need no row; the compiler checks their calls.
struct Contract {
  int set;
  int first;
  int last;
  int args;  // the arguments every caller of these numbers passes
};

const Contract kComputed[] = {
    {2076, 1, 99, 1},      // the database handle's codes: a name or a system error
    {2209, 1, 999, 1},     // schedule syntax errors: at most one detail
    {1110, 1, 400, 3},     // keyed files: the file, the extra number, the system error
    {1110, 401, 4999, 2},  // the index beneath: the file and the index's own text
    {1113, 1, 99, 3},      // security: the object, the action, the system error
    {1128, 1, 99, 0},      // index texts, fetched once without arguments
    {1137, 1, 99, 1},      // return code expressions: the offending text
};

const Contract* contract_of(const msg::CatalogEntry& m) {
  for (const Contract& c : kComputed) {
    if (c.set == m.set && m.number >= c.first && m.number <= c.last) return &c;
  }
  return nullptr;
}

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

// The installed catalogs hold every message of the sources, with the same
// arguments as the generated names were made from.
TEST(InstalledCatalogs, HoldEveryMessageOfTheirSource) {
  struct Catalog {
    const char* name;
    std::span<const msg::CatalogEntry> messages;
  };
  for (const Catalog& cat : {Catalog{"vortala", msg::vortala::kMessages}, Catalog{"tarvel", msg::tarvel::kMessages}}) {
    int h = nlq_catopen(catalog_path(cat.name).c_str(), 0, nullptr);
    ASSERT_GE(h, 0) << cat.name;
    for (const msg::CatalogEntry& m : cat.messages) {
      const char* text = nlq_catgets(h, m.set % 1000, m.number, nullptr, "UTF-8");
      ASSERT_NE(text, nullptr) << m.set << "/" << m.number;
      EXPECT_GT(std::strlen(text), 3u) << m.set << "/" << m.number;
      EXPECT_EQ(highest_argument(text), m.args) << m.set << "/" << m.number << ": " << text;
    }
    nlq_catclose(h);
  }
}

// Every message the code can issue is either named (its calls are checked when
// compiled) or issued by a computed number whose callers pass enough arguments.
TEST(InstalledCatalogs, EveryMessageIsNamedOrItsComputedCallersPassEnough) {
  for (std::span<const msg::CatalogEntry> messages :
       {std::span<const msg::CatalogEntry>(msg::vortala::kMessages),
        std::span<const msg::CatalogEntry>(msg::tarvel::kMessages)}) {
    for (const msg::CatalogEntry& m : messages) {
      if (m.set % 1000 == 1) continue;  // the catalog's own title
      const Contract* c = contract_of(m);
      if (c == nullptr) {
        EXPECT_STRNE(m.name, "") << m.set << "/" << m.number << " has neither a name nor a caller";
        continue;
      }
      EXPECT_LE(m.args, c->args) << m.set << "/" << m.number << " uses more arguments than its callers pass";
    }
  }
}

}  // namespace
