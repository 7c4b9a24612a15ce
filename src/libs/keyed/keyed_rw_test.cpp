// Reading and changing keyed data files: every read mode on masters and
// detail chains, the rules and codes of the updates and the lock, reads
// with and without the lock (in one process and between processes), erase,
// and appends after a torn record.
#include "src/libs/keyed/keyed_test_util.h"

#include <gtest/gtest.h>

namespace keyed_test {
namespace {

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

// Under the lock a master found again after a walk in key order is found
// without the index; what follows must read as if the index had been
// searched: each sequence gives the same records whether a walk came first
// or not.
TEST_F(KeyedTest, MastersFoundAgainAfterAWalkReadAsThroughTheIndex) {
  ASSERT_EQ(Open(), 0);
  Fill({"A", "B", "C", "D", "E"}, {"1"});
  using Step = std::pair<char, std::string>;  // 'E' equal, 'N' next, 'W' write a master, 'D' a detail
  const std::vector<std::vector<Step>> sequences = {
      {{'E', "B"}, {'N', ""}, {'N', ""}},
      {{'E', "D"}, {'D', "2"}, {'N', ""}},
      {{'E', "E"}, {'N', ""}},
      {{'E', "A"}, {'W', "AB"}, {'N', ""}, {'N', ""}},
      {{'E', "C"}, {'E', "A"}, {'N', ""}},
  };
  auto run = [&](const std::vector<Step>& steps, bool walk_first) {
    std::string seen;
    EXPECT_EQ(tarvlock(ca_, 0), 0);
    if (walk_first) MasterKeys();
    for (const Step& st : steps) {
      int rc = 0;
      std::string r;
      switch (st.first) {
        case 'E': r = Read(TARV_EQUAL, Master(st.second), 0, nullptr, &rc); break;
        case 'N': r = Read(TARV_NEXT, "", 0, nullptr, &rc); break;
        case 'W': rc = tarvwrite(ca_, Master(st.second, "new").data(), 0); break;
        case 'D': rc = tarvwrite(ca_, Detail(r.empty() ? "D" : r, st.second).data(), 1); break;
      }
      seen += st.first + std::to_string(rc) + ":" + Trim(r.substr(0, std::min<size_t>(r.size(), 8))) + " ";
    }
    EXPECT_EQ(tarvunlock(ca_), 0);
    return seen;
  };
  for (const auto& steps : sequences) {
    const std::string direct = run(steps, false);
    // Undo a master written by the sequence, so both runs start alike.
    auto undo = [&] {
      ASSERT_EQ(tarvlock(ca_, 0), 0);
      int rc;
      Read(TARV_EQUAL, Master("AB"), 0, nullptr, &rc);
      if (rc == 0) {
        ASSERT_EQ(tarvdelete(ca_, 0), 0);
      }
      ASSERT_EQ(tarvunlock(ca_), 0);
    };
    undo();
    EXPECT_EQ(run(steps, true), direct);
    undo();
  }
}

}  // namespace keyed_test
