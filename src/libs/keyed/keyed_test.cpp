#include "src/libs/keyed/keyed.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Masters: 20-byte records keyed by their first 8 bytes. Details of key 1:
// 30-byte records carrying the master key in bytes 0..7 and their own key
// in bytes 8..13.
constexpr int kMasterLen = 20;
constexpr int kDetailLen = 30;

tarv_desc Desc() {
  tarv_desc d{};
  d.ident = "testfile";
  d.apprev = 3;
  d.nalt = 1;
  d.keys[0] = {kMasterLen, 0, 8};
  d.keys[1] = {kDetailLen, 8, 6};
  return d;
}

std::string Master(const std::string& key, const std::string& data = "") {
  std::string r(kMasterLen, ' ');
  r.replace(0, std::min<size_t>(8, key.size()), key.substr(0, 8));
  r.replace(8, std::min<size_t>(12, data.size()), data.substr(0, 12));
  return r;
}

std::string Detail(const std::string& master, const std::string& key, const std::string& data = "") {
  std::string r(kDetailLen, ' ');
  r.replace(0, std::min<size_t>(8, master.size()), master.substr(0, 8));
  r.replace(8, std::min<size_t>(6, key.size()), key.substr(0, 6));
  r.replace(14, std::min<size_t>(16, data.size()), data.substr(0, 16));
  return r;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class KeyedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "keyed_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/data";
  }
  void TearDown() override {
    if (ca_ != nullptr) tarvclose(ca_, msg_);
    fs::remove_all(dir_);
  }
  int Open(int mode = TARV_SHARED, int options = TARV_OPT_CREATE, bool with_desc = true) {
    desc_ = Desc();
    return tarvopen(&ca_, path_.c_str(), with_desc ? &desc_ : nullptr, mode, options, msg_);
  }
  void Close() {
    ASSERT_EQ(tarvclose(ca_, msg_), 0) << msg_;
    ca_ = nullptr;
  }
  std::string Read(int mode, const std::string& key = "", int keyno = 0, const char* start = nullptr,
                   int* rc = nullptr) {
    char rec[64] = {};
    int r = tarvread(ca_, rec, mode, key.empty() && mode != TARV_PATTERN ? nullptr : key.c_str(),
                     keyno, start);
    if (rc != nullptr) *rc = r;
    if (r != 0) return "";
    return std::string(rec, keyno == 0 ? kMasterLen : kDetailLen);
  }
  int Code() {
    int code = -1, err = -1;
    tarverrcheck(ca_, &code, &err);
    return code;
  }
  // Writes masters with the given keys and, for each, details in the given
  // order, all under one lock.
  void Fill(const std::vector<std::string>& masters, const std::vector<std::string>& details) {
    ASSERT_EQ(tarvlock(ca_, 0), 0);
    for (const auto& m : masters) {
      ASSERT_EQ(tarvwrite(ca_, Master(m, "m" + m).data(), 0), 0) << m;
      int rc;
      Read(TARV_EQUAL, Master(m), 0, nullptr, &rc);
      ASSERT_EQ(rc, 0);
      for (const auto& d : details) ASSERT_EQ(tarvwrite(ca_, Detail(m, d, m + d).data(), 1), 0);
    }
    ASSERT_EQ(tarvunlock(ca_), 0);
  }
  std::vector<std::string> MasterKeys() {
    std::vector<std::string> keys;
    int rc;
    for (std::string r = Read(TARV_FIRST, "", 0, nullptr, &rc); rc == 0;
         r = Read(TARV_NEXT, "", 0, nullptr, &rc)) {
      keys.push_back(r.substr(0, 8));
    }
    EXPECT_EQ(rc, TARV_ENOTFOUND);
    return keys;
  }
  // Detail keys of the current master, in chain order, with their data.
  std::vector<std::string> DetailsOf(const std::string& master) {
    std::vector<std::string> out;
    int rc;
    Read(TARV_EQUAL, Master(master), 0, nullptr, &rc);
    EXPECT_EQ(rc, 0);
    for (std::string r = Read(TARV_FIRST, "", 1, nullptr, &rc); rc == 0;
         r = Read(TARV_NEXT, "", 1, nullptr, &rc)) {
      out.push_back(r.substr(8));
    }
    EXPECT_EQ(rc, TARV_ENOTFOUND);
    return out;
  }

  std::string dir_;
  std::string path_;
  tarv_desc desc_{};
  tarv_ca* ca_ = nullptr;
  char msg_[TARV_MSGSIZE] = {};
};

std::string Trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

TEST_F(KeyedTest, NewFileHeaderAndPermissions) {
  mode_t old = umask(0);
  ASSERT_EQ(Open(), 0) << msg_;
  EXPECT_STREQ(msg_, "");
  std::string hdr = Slurp(path_);
  ASSERT_EQ(hdr.size(), 94u);
  std::string want = "AH00010003testfile        0001" "001400000008" "001E00080006";
  want.resize(93, ' ');
  want += "\n";
  EXPECT_EQ(hdr, want);
  EXPECT_EQ(tarvapprev(ca_), 3);
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(path_ + ".KEY").permissions(), fs::perms(0600));
  Close();
  fs::remove(path_);
  fs::remove(path_ + ".KEY");
  ASSERT_EQ(Open(TARV_SHARED, TARV_OPT_CREATE | TARV_OPT_GROUP), 0) << msg_;
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms(0660));
  EXPECT_EQ(fs::status(path_ + ".KEY").permissions(), fs::perms(0660));
  umask(old);
}

TEST_F(KeyedTest, HeaderChecks) {
  struct Case {
    const char* what;
    int at;
    std::string text;   // written over the header at `at`; empty: cut the file at `at`
    bool with_desc;
    int code;
    long extra;
  };
  const Case cases[] = {
      {"version 0002", 2, "0002", true, TARV_EHDRVERSION, 0},
      {"version 0000 accepted", 2, "0000", true, 0, 0},
      {"version 0002 without description", 2, "0002", false, TARV_EHDRVERSION, 0},
      {"magic", 0, "AX", true, TARV_EHDRMAGIC, 0},
      {"magic without description", 0, "XH", false, TARV_EHDRMAGIC, 0},
      {"identifier", 10, "other", true, TARV_EHDRIDENT, 0},
      {"alternate key count", 26, "0002", true, TARV_EHDRNALT, 0},
      {"alternate key count above 2", 26, "0003", false, TARV_EHDRNALT, 0},
      {"record length of key 0", 30, "0015", true, TARV_ERECLEN, 0},
      {"key offset of key 1", 46, "0009", true, TARV_EKEYOFF, 1},
      {"key length of key 1", 50, "0007", true, TARV_EKEYLEN, 1},
      {"key table not a number", 34, "00G0", false, TARV_EKEYOFF, 0},
      {"key field past the record", 46, "001E", false, TARV_EKEYLEN, 1},
      {"file shorter than the first part", 20, "", true, TARV_EHDRREAD, 0},
      {"file shorter than the key table", 50, "", true, TARV_EHDRREAD2, 0},
      {"empty file", 0, "", false, TARV_EHDRREAD, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(path_);
    fs::remove(path_ + ".KEY");
    ASSERT_EQ(Open(), 0) << msg_;
    Close();
    std::string hdr = Slurp(path_);
    if (c.text.empty()) hdr.resize(c.at);
    else hdr.replace(c.at, c.text.size(), c.text);
    Spit(path_, hdr);
    desc_ = Desc();
    int rc = tarvopen(&ca_, path_.c_str(), c.with_desc ? &desc_ : nullptr, TARV_SHARED, 0, msg_);
    EXPECT_EQ(rc, c.code);
    if (rc == 0) {
      Close();
      continue;
    }
    EXPECT_EQ(ca_, nullptr);
    EXPECT_STRNE(msg_, "");
  }
  // A missing file without the create option.
  fs::remove(path_);
  EXPECT_EQ(Open(TARV_SHARED, 0), TARV_EOPEN);
}

TEST_F(KeyedTest, IndexCreationRules) {
  ASSERT_EQ(Open(), 0);
  Fill({"AAA", "BBB"}, {});
  Close();
  // An empty index beside records would read as a valid empty file, so a
  // missing, empty or damaged one is never replaced by one: the open fails,
  // or in mode 7 (a rebuild's) gets a stand-in that refuses every use but
  // the rebuild itself.
  enum Damage { kMissing, kGarbage, kEmpty, kIntKeys };
  struct Case {
    const char* what;
    Damage damage;
    int mode;
    int options;
    int code;
  };
  const Case cases[] = {
      {"missing, plain open", kMissing, TARV_SHARED, 0, TARV_EKEYOPEN},
      {"missing, create option", kMissing, TARV_SHARED, TARV_OPT_CREATE, TARV_ENEWINDEX},
      {"missing, mode 7", kMissing, TARV_NEWINDEX, 0, 0},
      {"garbage, plain open", kGarbage, TARV_SHARED, 0, TARV_EKEYOPEN},
      {"garbage, create option", kGarbage, TARV_SHARED, TARV_OPT_CREATE, TARV_ENEWINDEX},
      {"garbage, mode 7", kGarbage, TARV_NEWINDEX, 0, 0},
      {"empty file, plain open", kEmpty, TARV_SHARED, 0, TARV_EKEYOPEN},
      {"empty file, mode 7", kEmpty, TARV_NEWINDEX, 0, 0},
      // Key type 1 compares only the first four bytes: "AAA " would stand
      // for every key that begins so.
      {"integer key type, plain open", kIntKeys, TARV_SHARED, 0, TARV_EKEYOPEN},
  };
  ASSERT_EQ(Open(), 0);
  Close();
  const std::string good = Slurp(path_ + ".KEY");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(path_ + ".KEY");
    std::string damaged;
    switch (c.damage) {
      case kMissing: break;
      case kGarbage: damaged = std::string(100, 'x'); break;
      case kEmpty: damaged = ""; break;
      case kIntKeys: damaged = good; damaged[15] = 1; break;
    }
    if (c.damage != kMissing) Spit(path_ + ".KEY", damaged);
    desc_ = Desc();
    EXPECT_EQ(tarvopen(&ca_, path_.c_str(), &desc_, c.mode, c.options, msg_), c.code);
    // What is on disk is left as it was.
    if (c.damage == kMissing) EXPECT_FALSE(fs::exists(path_ + ".KEY"));
    else EXPECT_EQ(Slurp(path_ + ".KEY"), damaged);
    if (ca_ != nullptr) {
      int rc;
      Read(TARV_FIRST, "", 0, nullptr, &rc);
      EXPECT_EQ(rc, TARV_ENEWINDEX);
      EXPECT_EQ(tarvlock(ca_, 0), 0);
      EXPECT_EQ(tarvwrite(ca_, Master("CCC").data(), 0), TARV_ENEWINDEX);
      EXPECT_EQ(tarvunlock(ca_), 0);
      ASSERT_EQ(tarvrebuild(ca_), 0) << msg_;
      EXPECT_EQ(MasterKeys(), (std::vector<std::string>{"AAA     ", "BBB     "}));
      Close();
    }
  }
  // Beside a data file without records an index is made afresh.
  fs::remove(path_);
  fs::remove(path_ + ".KEY");
  ASSERT_EQ(Open(), 0);
  Close();
  fs::remove(path_ + ".KEY");
  desc_ = Desc();
  EXPECT_EQ(tarvopen(&ca_, path_.c_str(), &desc_, TARV_NEWINDEX, 0, msg_), 0) << msg_;
  EXPECT_TRUE(MasterKeys().empty());
}

TEST_F(KeyedTest, MasterReadModes) {
  ASSERT_EQ(Open(), 0);
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) {
    char k[9];
    std::snprintf(k, sizeof k, "K%05d", i * 2);
    keys.push_back(k);
  }
  std::vector<std::string> shuffled = keys;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(1));
  Fill(shuffled, {});
  std::vector<std::string> got = MasterKeys();
  ASSERT_EQ(got.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(Trim(got[i]), keys[i]);

  int rc;
  EXPECT_EQ(Read(TARV_EQUAL, Master("K00010"), 0, nullptr, &rc).substr(8, 7), "mK00010");
  Read(TARV_EQUAL, Master("K00011"), 0, nullptr, &rc);
  EXPECT_EQ(rc, TARV_ENOTFOUND);
  EXPECT_EQ(Read(TARV_GE, Master("K00011"), 0, nullptr, &rc).substr(0, 6), "K00012");
  EXPECT_EQ(Read(TARV_CURRENT, "", 0, nullptr, &rc).substr(0, 6), "K00012");
  EXPECT_EQ(Read(TARV_NEXT, "", 0, nullptr, &rc).substr(0, 6), "K00014");
  Read(TARV_GE, Master("Z"), 0, nullptr, &rc);
  EXPECT_EQ(rc, TARV_ENOTFOUND);
  // The position is lost: modes 1 and 2 have nothing to go on.
  Read(TARV_NEXT, "", 0, nullptr, &rc);
  EXPECT_EQ(rc, TARV_ENOTFOUND);
  Read(TARV_CURRENT, "", 0, nullptr, &rc);
  EXPECT_EQ(rc, TARV_ENOTFOUND);
  Read(7, "", 0, nullptr, &rc);
  EXPECT_EQ(rc, TARV_EMODE);
  Read(TARV_FIRST, "", 2, nullptr, &rc);
  EXPECT_EQ(rc, TARV_EKEYNO);
}

TEST_F(KeyedTest, PatternSelection) {
  ASSERT_EQ(Open(), 0);
  Fill({"AB1", "AC1", "AB2", "XB1", "AB3"}, {});
  auto walk = [&](int mode, const std::string& pattern, const char* start) {
    std::vector<std::string> out;
    int rc;
    for (std::string r = Read(mode, pattern, 0, start, &rc); rc == 0;
         r = Read(TARV_NEXT, "", 0, nullptr, &rc)) {
      out.push_back(Trim(r.substr(0, 8)));
    }
    return out;
  };
  EXPECT_EQ(walk(TARV_PATTERN, "AB@", nullptr), (std::vector<std::string>{"AB1", "AB2", "AB3"}));
  EXPECT_EQ(walk(TARV_PATTERN, "?B1@   ", nullptr), (std::vector<std::string>{"AB1", "XB1"}));
  // From a start key that is present, that record comes first; from an
  // absent one, the first matching key after it.
  std::string s1 = Master("AB2");
  EXPECT_EQ(walk(TARV_PATTERN_FROM, "AB@", s1.c_str()), (std::vector<std::string>{"AB2", "AB3"}));
  std::string s2 = Master("AB1X");
  EXPECT_EQ(walk(TARV_PATTERN_FROM, "AB@", s2.c_str()), (std::vector<std::string>{"AB2", "AB3"}));
  // A custom match function replaces the wildcard matcher.
  ASSERT_EQ(tarvsetmatch(ca_, [](const char* key, const char*, int, int) { return key[1] == 'C' ? 1 : 0; }), 0);
  EXPECT_EQ(walk(TARV_PATTERN, "ignored", nullptr), (std::vector<std::string>{"AC1"}));
  // Mode 0 ends pattern selection.
  EXPECT_EQ(MasterKeys().size(), 5u);

  // Pattern length: key-0 length (8) + 63 accepted, + 64 refused.
  int rc;
  Read(TARV_PATTERN, std::string(71, '@'), 0, nullptr, &rc);
  EXPECT_NE(rc, TARV_EPATLONG);
  Read(TARV_PATTERN, std::string(72, '@'), 0, nullptr, &rc);
  EXPECT_EQ(rc, TARV_EPATLONG);
}

TEST_F(KeyedTest, DetailChains) {
  ASSERT_EQ(Open(), 0);
  int rc;
  Read(TARV_FIRST, "", 1, nullptr, &rc);
  EXPECT_EQ(rc, TARV_ENOMASTER);
  Fill({"M1", "M2"}, {"c", "a", "b"});
  auto m1 = DetailsOf("M1");
  std::transform(m1.begin(), m1.end(), m1.begin(), Trim);
  EXPECT_EQ(m1, (std::vector<std::string>{"a     M1a", "b     M1b", "c     M1c"}));

  // Equal keys read back in the order written; a detail goes after equal keys.
  ASSERT_EQ(tarvlock(ca_, 0), 0);
  Read(TARV_EQUAL, Master("M2"), 0, nullptr, &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(tarvwrite(ca_, Detail("M2", "b", "second").data(), 1), 0);
  ASSERT_EQ(tarvwrite(ca_, Detail("M2", "b", "third").data(), 1), 0);
  ASSERT_EQ(tarvwrite(ca_, Detail("M2", "0", "zero").data(), 1), 0);
  EXPECT_EQ(tarvwrite(ca_, Detail("M1", "x").data(), 1), TARV_EKEYCHANGED);
  ASSERT_EQ(tarvunlock(ca_), 0);
  auto d = DetailsOf("M2");
  ASSERT_EQ(d.size(), 6u);
  EXPECT_EQ(Trim(d[0]), "0     zero");
  EXPECT_EQ(Trim(d[2]), "b     M2b");
  EXPECT_EQ(Trim(d[3]), "b     second");
  EXPECT_EQ(Trim(d[4]), "b     third");

  // Keyed reads of details: key = master key + detail field, C-string order.
  std::string mk = Master("M2").substr(0, 8);
  EXPECT_EQ(Trim(Read(TARV_EQUAL, mk + "b     ", 1, nullptr, &rc).substr(14)), "M2b");
  Read(TARV_EQUAL, mk + "bb    ", 1, nullptr, &rc);
  EXPECT_EQ(rc, TARV_ENOTFOUND);
  EXPECT_EQ(Trim(Read(TARV_GE, mk + "bb    ", 1, nullptr, &rc).substr(8, 6)), "c");
  EXPECT_EQ(Trim(Read(TARV_CURRENT, "", 1, nullptr, &rc).substr(8, 6)), "c");
  Read(TARV_PATTERN, "x", 1, nullptr, &rc);
  EXPECT_EQ(rc, TARV_EMODE);
  // A key-0 read resets the chains.
  Read(TARV_EQUAL, Master("M1"), 0, nullptr, &rc);
  Read(TARV_CURRENT, "", 1, nullptr, &rc);
  EXPECT_EQ(rc, TARV_ENOTFOUND);
}

TEST_F(KeyedTest, UpdateRulesAndLockCodes) {
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(tarvwrite(ca_, Master("A").data(), 0), TARV_ENOTLOCKED);
  EXPECT_EQ(tarvunlock(ca_), TARV_ENOTLOCKED);
  Fill({"A", "B"}, {"x"});
  int rc;
  Read(TARV_EQUAL, Master("A"), 0, nullptr, &rc);
  ASSERT_EQ(tarvlock(ca_, 0), 0);
  EXPECT_EQ(tarvlock(ca_, 0), TARV_EALREADY);
  // Read before the lock: no updates through it.
  EXPECT_EQ(tarvwrite(ca_, Detail("A", "y").data(), 1), TARV_ENOTUNDERLOCK);
  EXPECT_EQ(tarvrewrite(ca_, Master("A", "new").data(), 0), TARV_ENOTUNDERLOCK);
  EXPECT_EQ(tarvdelete(ca_, 0), TARV_ENOTUNDERLOCK);
  Read(TARV_EQUAL, Master("A"), 0, nullptr, &rc);
  EXPECT_EQ(tarvrewrite(ca_, Master("Z", "new").data(), 0), TARV_EKEYCHANGED);
  ASSERT_EQ(tarvrewrite(ca_, Master("A", "new").data(), 0), 0);
  EXPECT_EQ(tarvrewrite(ca_, Detail("A", "x").data(), 1), TARV_ENOCURRENT);
  Read(TARV_FIRST, "", 1, nullptr, &rc);
  ASSERT_EQ(tarvunlock(ca_), 0);
  ASSERT_EQ(tarvlock(ca_, 0), 0);
  EXPECT_EQ(tarvrewrite(ca_, Detail("A", "x", "d2").data(), 1), TARV_EDETNOTUNDERLOCK);
  Read(TARV_FIRST, "", 1, nullptr, &rc);
  ASSERT_EQ(tarvrewrite(ca_, Detail("A", "x", "d2").data(), 1), 0);
  ASSERT_EQ(tarvunlock(ca_), 0);
  EXPECT_EQ(Trim(Read(TARV_EQUAL, Master("A")).substr(8)), "new");
  EXPECT_EQ(Trim(DetailsOf("A")[0]), "x     d2");

  // Deleting a detail relinks the chain; deleting a master removes its key
  // and blanks its chains.
  Fill({}, {});
  ASSERT_EQ(tarvlock(ca_, 0), 0);
  Read(TARV_EQUAL, Master("B"), 0, nullptr, &rc);
  for (const char* k : {"p", "q", "r"}) ASSERT_EQ(tarvwrite(ca_, Detail("B", k).data(), 1), 0);
  std::string bk = Master("B").substr(0, 8);
  Read(TARV_EQUAL, bk + "q     ", 1, nullptr, &rc);
  ASSERT_EQ(tarvdelete(ca_, 1), 0);
  EXPECT_EQ(tarvdelete(ca_, 1), TARV_ENOCURRENT);
  ASSERT_EQ(tarvunlock(ca_), 0);
  auto d = DetailsOf("B");
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(Trim(d[0]), "p");
  EXPECT_EQ(Trim(d[1]), "r");
  EXPECT_EQ(Trim(d[2]), "x     Bx");
  ASSERT_EQ(tarvlock(ca_, 0), 0);
  Read(TARV_EQUAL, Master("A"), 0, nullptr, &rc);
  ASSERT_EQ(tarvdelete(ca_, 0), 0);
  ASSERT_EQ(tarvunlock(ca_), 0);
  EXPECT_EQ(MasterKeys(), (std::vector<std::string>{"B       "}));
  std::string data = Slurp(path_);
  // A's master record and its detail keep their place with blank link areas.
  EXPECT_NE(data.find("          A       new"), std::string::npos);
  EXPECT_NE(data.find("          A       x     d2"), std::string::npos);
}

// Under the lock, records read in file order come from a read-ahead block;
// changes made through the same control area must show at once.
TEST_F(KeyedTest, ReadsUnderTheLockSeeOwnChanges) {
  ASSERT_EQ(Open(), 0);
  Fill({"A", "B", "C", "D", "E"}, {});
  ASSERT_EQ(tarvlock(ca_, 0), 0);
  int rc;
  Read(TARV_FIRST, "", 0, nullptr, &rc);
  Read(TARV_NEXT, "", 0, nullptr, &rc);
  Read(TARV_EQUAL, Master("D"), 0, nullptr, &rc);
  ASSERT_EQ(tarvrewrite(ca_, Master("D", "changed").data(), 0), 0);
  EXPECT_EQ(Trim(Read(TARV_EQUAL, Master("D")).substr(8)), "changed");
  Read(TARV_EQUAL, Master("B"), 0, nullptr, &rc);
  ASSERT_EQ(tarvwrite(ca_, Detail("B", "1", "first").data(), 1), 0);
  Read(TARV_EQUAL, Master("B"), 0, nullptr, &rc);
  EXPECT_EQ(Trim(Read(TARV_FIRST, "", 1, nullptr, &rc).substr(8)), "1     first");
  Read(TARV_EQUAL, Master("C"), 0, nullptr, &rc);
  ASSERT_EQ(tarvdelete(ca_, 0), 0);
  Read(TARV_EQUAL, Master("B"), 0, nullptr, &rc);
  Read(TARV_NEXT, "", 0, nullptr, &rc);
  EXPECT_EQ(Trim(Read(TARV_CURRENT, "", 0, nullptr, &rc).substr(0, 8)), "D");
  ASSERT_EQ(tarvunlock(ca_), 0);
}

// A long chain read under the lock comes through read-ahead blocks of
// growing size, with records cut by the block ends; it must read the same as
// without the lock.
TEST_F(KeyedTest, LongChainReadsAlikeWithAndWithoutTheLock) {
  ASSERT_EQ(Open(), 0);
  Fill({"L"}, {});
  int rc;
  ASSERT_EQ(tarvlock(ca_, 0), 0);
  Read(TARV_EQUAL, Master("L"), 0, nullptr, &rc);
  ASSERT_EQ(rc, 0);
  constexpr int kCount = 3000;  // about 120 KB of details after the master
  for (int i = 0; i < kCount; ++i) {
    char k[7];
    std::snprintf(k, sizeof k, "%06d", i);
    ASSERT_EQ(tarvwrite(ca_, Detail("L", k, "d" + std::to_string(i)).data(), 1), 0);
  }
  ASSERT_EQ(tarvunlock(ca_), 0);
  auto expected = [](int i) {
    char k[7];
    std::snprintf(k, sizeof k, "%06d", i);
    return Detail("L", k, "d" + std::to_string(i)).substr(8);
  };
  for (bool locked : {true, false}) {
    SCOPED_TRACE(locked ? "under the lock" : "without the lock");
    if (locked) {
      ASSERT_EQ(tarvlock(ca_, 0), 0);
    }
    auto got = DetailsOf("L");
    ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], expected(i)) << i;
    // Keyed reads walk the chain from its head, through the blocks again.
    const std::string lk = Master("L").substr(0, 8);
    EXPECT_EQ(Read(TARV_EQUAL, lk + "002999", 1, nullptr, &rc).substr(8), expected(2999));
    EXPECT_EQ(Read(TARV_GE, lk + "0015005", 1, nullptr, &rc).substr(8), expected(1501));
    EXPECT_EQ(Read(TARV_NEXT, "", 1, nullptr, &rc).substr(8), expected(1502));
    if (locked) {
      ASSERT_EQ(tarvunlock(ca_), 0);
    }
  }
}

// A control area that holds no lock reads what another one wrote, at once,
// and a chain that has grown far past the file size it saw last is not taken
// for a loop.
TEST_F(KeyedTest, ReaderWithoutTheLockSeesCurrentData) {
  ASSERT_EQ(Open(), 0);
  Fill({"A", "B"}, {"1", "2"});
  desc_ = Desc();
  tarv_ca* reader = nullptr;
  ASSERT_EQ(tarvopen(&reader, path_.c_str(), &desc_, TARV_SHARED, 0, msg_), 0) << msg_;
  char rec[64] = {};
  const std::string ak = Master("A").substr(0, 8);
  auto chain = [&]() {
    std::vector<std::string> out;
    EXPECT_EQ(tarvread(reader, rec, TARV_EQUAL, Master("A").c_str(), 0, nullptr), 0);
    int r = tarvread(reader, rec, TARV_FIRST, nullptr, 1, nullptr);
    for (; r == 0; r = tarvread(reader, rec, TARV_NEXT, nullptr, 1, nullptr)) {
      out.push_back(Trim(std::string(rec + 8, kDetailLen - 8)));
    }
    EXPECT_EQ(r, TARV_ENOTFOUND);
    return out;
  };
  EXPECT_EQ(chain(), (std::vector<std::string>{"1     A1", "2     A2"}));

  int rc;
  ASSERT_EQ(tarvlock(ca_, 0), 0);
  Read(TARV_EQUAL, Master("A"), 0, nullptr, &rc);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(tarvwrite(ca_, Detail("A", "3" + std::to_string(1000 + i), "n").data(), 1), 0);
  }
  ASSERT_EQ(tarvunlock(ca_), 0);
  EXPECT_EQ(chain().size(), 202u);
  ASSERT_EQ(tarvread(reader, rec, TARV_EQUAL, (ak + "31199 ").c_str(), 1, nullptr), 0)
      << msg_tarverr(reader, msg_) << msg_;

  // The reader stands on the master and its first detail while they change.
  ASSERT_EQ(tarvread(reader, rec, TARV_EQUAL, Master("A").c_str(), 0, nullptr), 0);
  ASSERT_EQ(tarvread(reader, rec, TARV_FIRST, nullptr, 1, nullptr), 0);
  ASSERT_EQ(tarvlock(ca_, 0), 0);
  Read(TARV_EQUAL, Master("A"), 0, nullptr, &rc);
  Read(TARV_EQUAL, ak + "1     ", 1, nullptr, &rc);
  ASSERT_EQ(tarvrewrite(ca_, Detail("A", "1", "changed").data(), 1), 0);
  ASSERT_EQ(tarvrewrite(ca_, Master("A", "new").data(), 0), 0);
  ASSERT_EQ(tarvunlock(ca_), 0);
  ASSERT_EQ(tarvread(reader, rec, TARV_CURRENT, nullptr, 1, nullptr), 0);
  EXPECT_EQ(Trim(std::string(rec + 8, kDetailLen - 8)), "1     changed");
  ASSERT_EQ(tarvread(reader, rec, TARV_CURRENT, nullptr, 0, nullptr), 0);
  EXPECT_EQ(Trim(std::string(rec + 8, kMasterLen - 8)), "new");
  ASSERT_EQ(tarvclose(reader, msg_), 0);
}

TEST_F(KeyedTest, EraseEmptiesFileAndIndex) {
  ASSERT_EQ(Open(), 0);
  Fill({"A", "B"}, {"1"});
  ASSERT_EQ(tarverase(ca_), 0);
  EXPECT_EQ(fs::file_size(path_), 94u);
  EXPECT_TRUE(MasterKeys().empty());
  Fill({"C"}, {});
  EXPECT_EQ(MasterKeys(), (std::vector<std::string>{"C       "}));
}

// A half-written record (marker blanked), deleted records and a foreign line
// are dropped; live records come back compact, in key order, with intact
// chains, and the old file is kept beside it.
TEST_F(KeyedTest, RebuildAfterDeletionsAndHalfWrittenRecord) {
  ASSERT_EQ(Open(), 0);
  Fill({"D", "B", "C", "A"}, {"2", "1"});
  int rc;
  ASSERT_EQ(tarvlock(ca_, 0), 0);
  Read(TARV_EQUAL, Master("C"), 0, nullptr, &rc);
  ASSERT_EQ(tarvdelete(ca_, 0), 0);
  Read(TARV_EQUAL, Master("B"), 0, nullptr, &rc);
  Read(TARV_FIRST, "", 1, nullptr, &rc);
  ASSERT_EQ(tarvdelete(ca_, 1), 0);
  ASSERT_EQ(tarvunlock(ca_), 0);
  std::string before = Slurp(path_);
  {
    std::ofstream out(path_, std::ios::binary | std::ios::app);
    out << "  00000000E       half";                  // write failed after the marker
    out << "\nXX this line is no record\n";
  }
  std::string with_junk = Slurp(path_);
  ASSERT_EQ(tarvrebuild(ca_), 0) << Code();
  EXPECT_EQ(Slurp(path_ + ".old"), with_junk);
  EXPECT_FALSE(fs::exists(path_ + ".new"));
  // 3 masters (A, B, D) and 5 details (2 each, one of B's deleted).
  EXPECT_EQ(fs::file_size(path_), 94u + 3 * (2 + 8 + 20 + 1) + 5 * (2 + 8 + 30 + 1));
  EXPECT_EQ(MasterKeys(), (std::vector<std::string>{"A       ", "B       ", "D       "}));
  EXPECT_EQ(DetailsOf("A").size(), 2u);
  EXPECT_EQ(Trim(DetailsOf("B")[0]), "2     B2");
  EXPECT_EQ(Trim(DetailsOf("D")[1]), "2     D2");
  // Still consistent after reopening, and updates keep working.
  Close();
  ASSERT_EQ(Open(), 0);
  Fill({"E"}, {"9"});
  EXPECT_EQ(MasterKeys().size(), 4u);
  EXPECT_EQ(DetailsOf("E").size(), 1u);
}

TEST_F(KeyedTest, DamagedDataFilesEndWithErrorCodes) {
  ASSERT_EQ(Open(), 0);
  Fill({"A", "B"}, {"1", "2"});
  Close();
  const std::string pristine = Slurp(path_);
  // Layout: header 94, A at 94 (31 bytes), A1 at 125 (41), A2 at 166, B at 207 ...
  const long a = 94, a1 = 125, a2 = 166;
  struct Case {
    const char* what;
    long at;
    std::string text;
    int keyno;
    int mode;
    int code;
  };
  const Case cases[] = {
      {"master marker blanked", a, "  ", 0, TARV_EQUAL, TARV_EMARKER},
      {"record end not a newline", a + 30, "x", 0, TARV_EQUAL, TARV_EMARKER},
      {"chain head outside the file", a + 2, "00100000", 1, TARV_FIRST, TARV_EREAD},
      {"chain head inside the header", a + 2, "00000010", 1, TARV_FIRST, TARV_EMARKER},
      {"chain head not on a record", a + 2, "00000080", 1, TARV_FIRST, TARV_EMARKER},
      {"chain head not a number", a + 2, "0000007G", 1, TARV_FIRST, TARV_EMARKER},
      {"chain loops on itself", a2 + 2, "000000A6", 1, TARV_NEXT, TARV_EMARKER},
      {"chain loops back", a2 + 2, "0000007D", 1, TARV_NEXT, TARV_EMARKER},
      {"keyed walk round a loop", a2 + 2, "0000007D", 1, TARV_EQUAL, TARV_EMARKER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string data = pristine;
    data.replace(c.at, c.text.size(), c.text);
    Spit(path_, data);
    ASSERT_EQ(Open(TARV_SHARED, 0), 0) << msg_;
    int rc = 0;
    if (c.keyno == 0) {
      Read(c.mode, Master("A"), 0, nullptr, &rc);
    } else {
      Read(TARV_EQUAL, Master("A"), 0, nullptr, &rc);
      ASSERT_EQ(rc, 0);
      // Follow the chain far beyond its length: it must end in a code.
      const std::string key = Master("A").substr(0, 8) + "zzzzzz";
      for (int i = 0; i < 1000 && rc == 0; ++i) {
        Read(c.mode, c.mode == TARV_EQUAL ? key : "", 1, nullptr, &rc);
      }
    }
    EXPECT_EQ(rc, c.code);
    EXPECT_EQ(Code(), c.code);
    char text[TARV_MSGSIZE];
    EXPECT_EQ(msg_tarverr(ca_, text), c.code);
    EXPECT_STRNE(text, "");
    Close();
  }
  (void)a1;
  // An index entry whose position lies outside the data file.
  Spit(path_, pristine);
  ASSERT_EQ(Open(TARV_SHARED, 0), 0);
  Close();
  Spit(path_, pristine.substr(0, 150));
  ASSERT_EQ(Open(TARV_SHARED, 0), 0);
  int rc;
  Read(TARV_EQUAL, Master("B"), 0, nullptr, &rc);
  EXPECT_EQ(rc, TARV_EREAD);
}

TEST_F(KeyedTest, DamagedIndexEndsReadsWithIndexCodes) {
  ASSERT_EQ(Open(), 0);
  Fill({"A", "B"}, {});
  Close();
  // The root leaf claims more keys than a page can hold.
  {
    std::fstream f(path_ + ".KEY", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(8192 + 12);
    const char big[4] = {0, 0, 0x07, static_cast<char>(0xD0)};
    f.write(big, 4);
  }
  ASSERT_EQ(Open(TARV_SHARED, 0), 0) << msg_;
  int rc;
  Read(TARV_EQUAL, Master("A"), 0, nullptr, &rc);
  EXPECT_EQ(rc, TARV_EBTFIND);
  Read(TARV_FIRST, "", 0, nullptr, &rc);
  EXPECT_EQ(rc, TARV_EBTGOTO);
  char text[TARV_MSGSIZE];
  EXPECT_EQ(msg_tarverr(ca_, text), TARV_EBTGOTO);
  EXPECT_STRNE(text, "");
  // A rebuild recovers the index from the data file.
  ASSERT_EQ(tarvrebuild(ca_), 0);
  EXPECT_EQ(MasterKeys().size(), 2u);
}

// Damage that would hand out another master's records reads as damage
// (247), never as an answer: an index entry leading to another master, a
// chain leading into another master's details. A delete through such damage
// stops before it changes anything, and a rebuild puts every record back
// with the master whose key it carries.
TEST_F(KeyedTest, DamageLeadingToAnotherMasterIsRefused) {
  ASSERT_EQ(Open(), 0);
  Fill({"A", "B"}, {"1", "2"});
  Close();
  const std::string data = Slurp(path_);
  const std::string index = Slurp(path_ + ".KEY");
  // Layout: header 94, A at 94 (31 bytes), A1 at 125 (41), A2 at 166, B at
  // 207, B1 at 238, B2 at 279.
  enum Where { kIndex, kData };
  struct Case {
    const char* what;
    Where where;
    long at;               // kData: offset of the text
    std::string text;
    int keyno;             // the read that must fail
    size_t a_details;      // A's details after the rebuild: those its chain still reaches
  };
  const Case cases[] = {
      {"index entries of A and B swapped", kIndex, 0, "", 0, 2},
      {"A's chain head in B's chain", kData, 94 + 2, "000000EE", 1, 0},
      {"A1's successor in B's chain", kData, 125 + 2, "00000117", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Spit(path_, data);
    Spit(path_ + ".KEY", index);
    if (c.where == kIndex) {
      bt_handle* h = bt_open((path_ + ".KEY").c_str(), 0, 0);
      ASSERT_NE(h, nullptr);
      ASSERT_EQ(bt_insert(h, Master("A").data(), 8, 207, 1), 0);
      ASSERT_EQ(bt_insert(h, Master("B").data(), 8, 94, 1), 0);
      ASSERT_EQ(bt_close(h), 0);
    } else {
      std::string d = data;
      d.replace(c.at, c.text.size(), c.text);
      Spit(path_, d);
    }
    const std::string damaged = Slurp(path_);
    ASSERT_EQ(Open(TARV_SHARED, 0), 0) << msg_;
    int rc;
    ASSERT_EQ(tarvlock(ca_, 0), 0);
    Read(TARV_EQUAL, Master("A"), 0, nullptr, &rc);
    if (c.keyno == 0) {
      EXPECT_EQ(rc, TARV_EMARKER);
      Read(TARV_FIRST, "", 0, nullptr, &rc);
      EXPECT_EQ(rc, TARV_EMARKER);
    } else {
      ASSERT_EQ(rc, 0);
      for (int i = 0; i < 3 && rc == 0; ++i) Read(TARV_NEXT, "", 1, nullptr, &rc);
      EXPECT_EQ(rc, TARV_EMARKER);
      Read(TARV_EQUAL, Master("A"), 0, nullptr, &rc);
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(tarvdelete(ca_, 0), TARV_EMARKER);
      EXPECT_EQ(tarvwrite(ca_, Detail("A", "3").data(), 1), TARV_EMARKER);
    }
    char text[TARV_MSGSIZE];
    EXPECT_EQ(msg_tarverr(ca_, text), TARV_EMARKER);
    EXPECT_STRNE(text, "");
    ASSERT_EQ(tarvunlock(ca_), 0);
    EXPECT_EQ(Slurp(path_), damaged);
    ASSERT_EQ(tarvrebuild(ca_), 0) << msg_;
    EXPECT_EQ(MasterKeys(), (std::vector<std::string>{"A       ", "B       "}));
    EXPECT_EQ(DetailsOf("A").size(), c.a_details);
    EXPECT_EQ(DetailsOf("B").size(), 2u);
    EXPECT_EQ(Trim(DetailsOf("B")[1]), "2     B2");
    Close();
  }
}

// What a rebuild keeps of a damaged file: every whole record that a master
// and its chains lead to, and nothing else. Layout as above: A at 94, A1 at
// 125, A2 at 166, B at 207, B1 at 238, B2 at 279, end at 320.
TEST_F(KeyedTest, RebuildKeepsWholeChainedRecordsOnly) {
  ASSERT_EQ(Open(), 0);
  Fill({"A", "B"}, {"1", "2"});
  Close();
  const std::string data = Slurp(path_);
  ASSERT_EQ(data.size(), 320u);
  struct Case {
    const char* what;
    long at;              // where text replaces the bytes; -1 appends it
    std::string text;
    size_t a, b;          // details of A and B after the rebuild
  };
  const std::string copy_b1 = data.substr(238, 41);
  const Case cases[] = {
      // B's master is whole and must come back with its chains.
      {"A2's line end lost", 206, "x", 1, 2},
      // B2 is whole, but B's chain no longer leads to it.
      {"B1's line end lost", 278, "x", 2, 0},
      // Joined to B by its key alone, the copy would be a third line of B.
      {"a copy of B1 appended", -1, copy_b1, 2, 2},
      {"A1 unlinked but not blanked", 94 + 2, "000000A6", 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string d = data;
    if (c.at < 0) d += c.text;
    else d.replace(c.at, c.text.size(), c.text);
    Spit(path_, d);
    ASSERT_EQ(Open(TARV_SHARED, 0), 0) << msg_;
    ASSERT_EQ(tarvrebuild(ca_), 0) << msg_;
    EXPECT_EQ(MasterKeys(), (std::vector<std::string>{"A       ", "B       "}));
    EXPECT_EQ(DetailsOf("A").size(), c.a);
    EXPECT_EQ(DetailsOf("B").size(), c.b);
    Close();
  }
}

// A rebuild stopped at any point leaves the records of before it: either the
// old data file with its old index, or the new data file whose complete index
// the next open puts in place. Each case leaves the files as a rebuild killed
// or failed at that point does.
TEST_F(KeyedTest, InterruptedRebuildLosesNothing) {
  ASSERT_EQ(Open(), 0);
  Fill({"D", "B", "C", "A"}, {"2", "1"});
  ASSERT_EQ(tarvlock(ca_, 0), 0);
  int rc;
  Read(TARV_EQUAL, Master("C"), 0, nullptr, &rc);
  ASSERT_EQ(tarvdelete(ca_, 0), 0);
  ASSERT_EQ(tarvunlock(ca_), 0);
  Close();
  const std::string old_data = Slurp(path_);
  const std::string old_index = Slurp(path_ + ".KEY");
  ASSERT_EQ(Open(TARV_SHARED, 0), 0);
  ASSERT_EQ(tarvrebuild(ca_), 0) << msg_;
  Close();
  const std::string new_data = Slurp(path_);
  const std::string new_index = Slurp(path_ + ".KEY");
  ASSERT_NE(new_data, old_data);
  const std::vector<std::string> want = {"A       ", "B       ", "D       "};

  struct Case {
    const char* what;
    std::string data, index;       // in place
    const std::string* newdata;    // PATH.new, null for none
    const std::string* newindex;   // PATH.KEY.new, null for none
  };
  const std::string half_data = new_data.substr(0, new_data.size() / 2);
  const std::string half_index = new_index.substr(0, 8192);
  const Case cases[] = {
      {"killed writing the new data file", old_data, old_index, &half_data, nullptr},
      {"killed writing the new index", old_data, old_index, &new_data, &half_index},
      {"killed before the data file's rename", old_data, old_index, &new_data, &new_index},
      {"killed between the two renames", new_data, old_index, nullptr, &new_index},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Spit(path_, c.data);
    Spit(path_ + ".KEY", c.index);
    fs::remove(path_ + ".new");
    fs::remove(path_ + ".KEY.new");
    if (c.newdata != nullptr) Spit(path_ + ".new", *c.newdata);
    if (c.newindex != nullptr) Spit(path_ + ".KEY.new", *c.newindex);
    ASSERT_EQ(Open(TARV_SHARED, 0), 0) << msg_;
    EXPECT_EQ(MasterKeys(), want);
    EXPECT_EQ(DetailsOf("D").size(), 2u);
    // The next rebuild completes from whichever state it finds.
    ASSERT_EQ(tarvrebuild(ca_), 0) << msg_;
    EXPECT_EQ(MasterKeys(), want);
    Close();
    EXPECT_EQ(Slurp(path_), new_data);
    EXPECT_FALSE(fs::exists(path_ + ".new"));
    EXPECT_FALSE(fs::exists(path_ + ".KEY.new"));
  }

  // A disk that fills while the new files are written: the rebuild fails
  // and the files in place, the copy of before the last rebuild among them,
  // are not touched.
  Spit(path_, old_data);
  Spit(path_ + ".KEY", old_index);
  Spit(path_ + ".old", "the file before the last rebuild");
  for (long limit : {200L, static_cast<long>(new_data.size()) + 100}) {
    SCOPED_TRACE(limit);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
      setrlimit(RLIMIT_FSIZE, &rl);
      tarv_desc d = Desc();
      tarv_ca* ca = nullptr;
      char m[TARV_MSGSIZE];
      if (tarvopen(&ca, path_.c_str(), &d, TARV_SHARED, 0, m) != 0) _exit(100);
      _exit(tarvrebuild(ca) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(Slurp(path_), old_data);
    EXPECT_EQ(Slurp(path_ + ".KEY"), old_index);
    EXPECT_EQ(Slurp(path_ + ".old"), "the file before the last rebuild");
    EXPECT_FALSE(fs::exists(path_ + ".new"));
    EXPECT_FALSE(fs::exists(path_ + ".KEY.new"));
    ASSERT_EQ(Open(TARV_SHARED, 0), 0) << msg_;
    EXPECT_EQ(MasterKeys(), want);
    Close();
  }
}

// Files are never created through a link planted where a rebuild writes.
TEST_F(KeyedTest, RebuildDoesNotFollowPlantedLinks) {
  ASSERT_EQ(Open(), 0);
  Fill({"A"}, {"1"});
  const std::string victim = dir_ + "/victim";
  Spit(victim, "precious");
  for (const char* suffix : {".new", ".KEY.new"}) {
    SCOPED_TRACE(suffix);
    fs::remove(path_ + suffix);
    fs::create_symlink(victim, path_ + suffix);
    // The leftover name is removed, not opened: the link goes, the file stays.
    ASSERT_EQ(tarvrebuild(ca_), 0) << Code();
    EXPECT_EQ(Slurp(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(path_ + suffix));
  }
  EXPECT_EQ(MasterKeys(), (std::vector<std::string>{"A       "}));
}

// A read without the update lock waits for a writer that holds it, instead
// of meeting its change half-made: here a master blanked before its new
// version is written.
TEST_F(KeyedTest, UnlockedReadWaitsForTheWriter) {
  ASSERT_EQ(Open(), 0);
  Fill({"A", "B"}, {"1"});
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    tarv_desc d = Desc();
    tarv_ca* ca = nullptr;
    char m[TARV_MSGSIZE];
    char rec[64];
    if (tarvopen(&ca, path_.c_str(), &d, TARV_SHARED, 0, m) != 0 || tarvlock(ca, 0) != 0) _exit(1);
    if (tarvread(ca, rec, TARV_EQUAL, Master("A").c_str(), 0, nullptr) != 0) _exit(2);
    if (tarvdelete(ca, 0) != 0) _exit(3);
    if (write(ready[1], "x", 1) != 1) _exit(4);
    usleep(300 * 1000);
    if (tarvwrite(ca, Master("A", "again").data(), 0) != 0) _exit(5);
    if (tarvunlock(ca) != 0) _exit(6);
    _exit(0);
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  int rc;
  std::string a = Read(TARV_EQUAL, Master("A"), 0, nullptr, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(a, Master("A", "again"));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A piece of a record at the end of the file, as a writer killed or failed
// half-way through an append leaves it, never swallows the next record.
TEST_F(KeyedTest, AppendAfterATornRecordKeepsTheNewRecord) {
  ASSERT_EQ(Open(), 0);
  Fill({"A"}, {"1"});
  Close();
  {
    std::ofstream out(path_, std::ios::binary | std::ios::app);
    out << "DM00000000B       ha";  // killed in the middle of a master
  }
  ASSERT_EQ(Open(TARV_SHARED, 0), 0) << msg_;
  Fill({"C"}, {"1"});
  EXPECT_EQ(MasterKeys(), (std::vector<std::string>{"A       ", "C       "}));
  ASSERT_EQ(tarvrebuild(ca_), 0) << msg_;
  EXPECT_EQ(MasterKeys(), (std::vector<std::string>{"A       ", "C       "}));
  EXPECT_EQ(DetailsOf("C").size(), 1u);
  Close();

  // A disk that fills in the middle of an append: the piece is cut off
  // again, and the next append (here in another process) is whole.
  const auto size = fs::file_size(path_);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {static_cast<rlim_t>(size + 10), static_cast<rlim_t>(size + 10)};
    setrlimit(RLIMIT_FSIZE, &rl);
    tarv_desc d = Desc();
    tarv_ca* ca = nullptr;
    char m[TARV_MSGSIZE];
    if (tarvopen(&ca, path_.c_str(), &d, TARV_SHARED, 0, m) != 0 || tarvlock(ca, 0) != 0) _exit(1);
    _exit(tarvwrite(ca, Master("D").data(), 0) == TARV_EWRWRITE ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(fs::file_size(path_), size);
  ASSERT_EQ(Open(TARV_SHARED, 0), 0) << msg_;
  Fill({"E"}, {});
  ASSERT_EQ(tarvrebuild(ca_), 0) << msg_;
  EXPECT_EQ(MasterKeys(), (std::vector<std::string>{"A       ", "C       ", "E       "}));
}

TEST_F(KeyedTest, ErrorReporting) {
  int code = 0, err = 0;
  EXPECT_EQ(tarverrcheck(nullptr, &code, &err), TARV_ENULLCA);
  EXPECT_EQ(code, TARV_ENULLCA);
  tarv_ca fake;
  fake.magic = 1;
  EXPECT_EQ(tarverrcheck(&fake, &code, &err), TARV_EBADCA);
  EXPECT_EQ(tarvread(&fake, nullptr, 0, nullptr, 0, nullptr), TARV_EBADCA);
  EXPECT_EQ(tarvlock(nullptr, 0), TARV_ENULLCA);
  char text[TARV_MSGSIZE];
  EXPECT_EQ(msg_tarverr(nullptr, text), TARV_ENULLCA);
  EXPECT_STRNE(text, "");

  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(msg_tarverr(ca_, text), 0);
  EXPECT_STREQ(text, "");
  int rc;
  Read(TARV_EQUAL, Master("none"), 0, nullptr, &rc);
  ASSERT_EQ(rc, TARV_ENOTFOUND);
  EXPECT_EQ(msg_tarverr(ca_, text), TARV_ENOTFOUND);
  EXPECT_STRNE(text, "");
  tarv_errrec rec;
  EXPECT_EQ(fill_tarverr(ca_, &rec), TARV_ENOTFOUND);
  EXPECT_STREQ(rec.catalog, "UtilsCat");
  EXPECT_EQ(rec.set, 1110);
  EXPECT_EQ(rec.number, TARV_ENOTFOUND);
  EXPECT_EQ(std::string(rec.args[0]), path_);
}

// Runs fn in a child process; returns its exit status.
template <typename Fn>
pid_t Spawn(Fn fn) {
  pid_t pid = fork();
  if (pid == 0) {
    int status = fn();
    _exit(status);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// A writer adds masters with a count in their body and that many details,
// each master and its details under one lock; a reader in another process
// reads under the lock and must always find every master complete.
TEST_F(KeyedTest, WriterAndReaderProcesses) {
  ASSERT_EQ(Open(), 0);
  Close();
  const std::string path = path_;
  pid_t writer = Spawn([path]() {
    tarv_desc d = Desc();
    tarv_ca* ca = nullptr;
    char msg[TARV_MSGSIZE];
    if (tarvopen(&ca, path.c_str(), &d, TARV_SHARED, 0, msg) != 0) return 1;
    char rec[64];
    for (int i = 0; i < 150; ++i) {
      char key[9];
      std::snprintf(key, sizeof key, "W%04d", i);
      int n = i % 7;
      if (tarvlock(ca, 0) != 0) return 2;
      if (tarvwrite(ca, Master(key, std::to_string(n)).data(), 0) != 0) return 3;
      if (tarvread(ca, rec, TARV_EQUAL, Master(key).c_str(), 0, nullptr) != 0) return 4;
      for (int j = 0; j < n; ++j) {
        if (tarvwrite(ca, Detail(key, std::to_string(j)).data(), 1) != 0) return 5;
      }
      if (tarvunlock(ca) != 0) return 6;
    }
    return tarvclose(ca, msg) == 0 ? 0 : 7;
  });
  pid_t reader = Spawn([path]() {
    tarv_desc d = Desc();
    tarv_ca* ca = nullptr;
    char msg[TARV_MSGSIZE];
    if (tarvopen(&ca, path.c_str(), &d, TARV_SHARED, 0, msg) != 0) return 1;
    char rec[64];
    int seen = 0;
    // The writer syncs the file at each unlock, so a round of the reader can
    // be far quicker than a master of the writer: go on until every master
    // is there, bounded only for a writer that never gets there.
    for (long round = 0; round < 200000 && seen < 150; ++round) {
      if (tarvlock(ca, 0) != 0) return 2;
      seen = 0;
      for (int rc = tarvread(ca, rec, TARV_FIRST, nullptr, 0, nullptr); rc == 0;
           rc = tarvread(ca, rec, TARV_NEXT, nullptr, 0, nullptr)) {
        int want = std::atoi(std::string(rec + 8, 12).c_str());
        int got = 0;
        for (int r = tarvread(ca, rec, TARV_FIRST, nullptr, 1, nullptr); r == 0;
             r = tarvread(ca, rec, TARV_NEXT, nullptr, 1, nullptr)) {
          ++got;
        }
        if (got != want) return 3;
        ++seen;
      }
      if (tarvunlock(ca) != 0) return 4;
    }
    tarvclose(ca, msg);
    return seen == 150 ? 0 : 5;
  });
  EXPECT_EQ(Wait(writer), 0);
  EXPECT_EQ(Wait(reader), 0);
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(MasterKeys().size(), 150u);
}

// While another process has the file open, a rebuild is refused (481), and
// an exclusive holder keeps other processes from taking the update lock.
TEST_F(KeyedTest, OpenTimeLocksBetweenProcesses) {
  ASSERT_EQ(Open(), 0);
  Fill({"A"}, {});
  int go[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  const std::string path = path_;
  auto holder = [&](int mode) {
    return Spawn([&, mode]() {
      tarv_desc d = Desc();
      tarv_ca* ca = nullptr;
      char msg[TARV_MSGSIZE];
      int rc = tarvopen(&ca, path.c_str(), &d, mode, 0, msg);
      char c = rc == 0 ? 'y' : 'n';
      if (write(go[1], &c, 1) != 1) return 1;
      if (read(done[0], &c, 1) != 1) return 2;
      return tarvclose(ca, msg);
    });
  };
  char c;
  pid_t pid = holder(TARV_SHARED);
  ASSERT_EQ(read(go[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(tarvrebuild(ca_), TARV_EEXCL);
  EXPECT_EQ(MasterKeys().size(), 1u);
  ASSERT_EQ(write(done[1], "x", 1), 1);
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_EQ(tarvrebuild(ca_), 0);
  EXPECT_EQ(MasterKeys().size(), 1u);

  pid = holder(TARV_EXCLUSIVE);
  ASSERT_EQ(read(go[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(tarvlock(ca_, TARV_NOWAIT), TARV_ELOCK);
  ASSERT_EQ(write(done[1], "x", 1), 1);
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_EQ(tarvlock(ca_, TARV_NOWAIT), 0);
  EXPECT_EQ(tarvunlock(ca_), 0);
}

TEST_F(KeyedTest, ManyMastersAcrossSplitIndexPages) {
  ASSERT_EQ(Open(), 0);
  std::vector<std::string> keys;
  for (int i = 0; i < 20000; ++i) {
    char k[9];
    std::snprintf(k, sizeof k, "%08d", (i * 7919) % 20000);
    keys.push_back(k);
  }
  ASSERT_EQ(tarvlock(ca_, 0), 0);
  for (const auto& k : keys) ASSERT_EQ(tarvwrite(ca_, Master(k, "v" + k).data(), 0), 0);
  ASSERT_EQ(tarvunlock(ca_), 0);
  auto got = MasterKeys();
  ASSERT_EQ(got.size(), keys.size());
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  int rc;
  EXPECT_EQ(Read(TARV_EQUAL, Master("00012345"), 0, nullptr, &rc).substr(8, 9), "v00012345");
  ASSERT_EQ(tarvrebuild(ca_), 0);
  EXPECT_EQ(MasterKeys(), got);
}

}  // namespace
