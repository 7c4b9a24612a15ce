// Damaged keyed data files and their rebuild: damage in the data file or
// the index ends reads with an error code and never leads to another
// master's records; a rebuild keeps exactly the whole chained records, and
// one killed at any step loses nothing.
#include "src/libs/keyed/keyed_test_util.h"

#include <gtest/gtest.h>

namespace keyed_test {
namespace {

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

// Two masters of one key, the first being A's master with its key
// overwritten by B's: its chain leads to A's details. B's own master, whose
// chain bears its key, is the one kept, with its details; the first is
// dropped, and A's details with it (their master is gone). Keeping the first
// would leave B without its text. Two whole copies of one master, sharing its
// chains, still keep the first.
TEST_F(KeyedTest, RebuildKeepsTheMasterItsChainsBear) {
  ASSERT_EQ(Open(), 0);
  Fill({"A", "B"}, {"1", "2"});
  Close();
  const std::string data = Slurp(path_);
  const size_t key_at = data.find(Master("A").substr(0, 8), 94);
  ASSERT_LT(key_at, 125u);
  std::string d = data;
  d.replace(key_at, 8, Master("B").substr(0, 8));
  Spit(path_, d);
  ASSERT_EQ(Open(TARV_SHARED, 0), 0) << msg_;
  ASSERT_EQ(tarvrebuild(ca_), 0) << msg_;
  EXPECT_EQ(MasterKeys(), (std::vector<std::string>{"B       "}));
  ASSERT_EQ(DetailsOf("B").size(), 2u);
  EXPECT_EQ(Trim(DetailsOf("B")[1]), "2     B2");
  Close();

  // B's master copied over A's: both lead to B's details.
  d = data;
  d.replace(94, 31, data.substr(207, 31));
  Spit(path_, d);
  ASSERT_EQ(Open(TARV_SHARED, 0), 0) << msg_;
  ASSERT_EQ(tarvrebuild(ca_), 0) << msg_;
  EXPECT_EQ(MasterKeys(), (std::vector<std::string>{"B       "}));
  EXPECT_EQ(DetailsOf("B").size(), 2u);
  Close();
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

}  // namespace
}  // namespace keyed_test
