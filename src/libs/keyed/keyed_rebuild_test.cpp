// Damaged keyed data files and their rebuild: damage in the data file or
// the index ends reads with an error code and never leads to another
// master's records; a rebuild keeps exactly the whole chained records, and
// one killed at any step loses nothing.
#include "src/libs/keyed/keyed_test_util.h"

#include "src/libs/keyed/keyed_int.h"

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

// A file of 300 masters with four details each, written in a shuffled
// order so that file order is not key order. DamagedFile adds damage of
// every kind a rebuild repairs at seeded places: copies of details, second
// masters of a key (whose bodies sort before and after the first), chains
// cut or led elsewhere, lost line ends, a long foreign line ending in a
// whole record, blanked markers.
class RebuildRuns : public KeyedTest {
 protected:
  void ShuffledFile(std::mt19937* rng) {
    std::vector<std::string> keys;
    for (int i = 0; i < 300; ++i) keys.push_back("K" + std::to_string(100000 + (i * 7919) % 300));
    std::shuffle(keys.begin(), keys.end(), *rng);
    for (size_t i = 0; i < keys.size(); i += 20) {
      Fill({keys.begin() + i, keys.begin() + std::min(keys.size(), i + 20)},
           {"3", "1", "2", std::to_string(i % 7)});
    }
  }

  std::string DamagedFile(unsigned seed) {
    std::mt19937 rng(seed);
    ShuffledFile(&rng);
    std::string data = Slurp(path_);
    const size_t mlen = 2 + 8 + kMasterLen + 1, dlen = 2 + 8 + kDetailLen + 1;
    // Lines in the file, found by their markers.
    std::vector<size_t> masters, details;
    for (size_t at = 94; at < data.size();) {
      const bool m = data.compare(at, 2, "DM") == 0;
      (m ? masters : details).push_back(at);
      at += m ? mlen : dlen;
    }
    auto pick = [&](const std::vector<size_t>& v) { return v[rng() % v.size()]; };
    std::string tail;
    for (int i = 0; i < 25; ++i) {
      const size_t d = pick(details), m = pick(masters);
      switch (i % 8) {
        case 0: tail += data.substr(d, dlen); break;                      // a copy of a detail
        case 1: {                                                         // a second master
          std::string second = data.substr(m, mlen);
          second[10 + 8] = (i & 1) ? '!' : '~';
          tail += second;
          break;
        }
        case 2: data.replace(d + 2, 8, data.substr(pick(details) + 2, 8)); break;  // led elsewhere
        case 3: data[d + dlen - 1] = 'x'; break;                          // a line end lost
        case 4: data.replace(d, 2, "  "); break;                          // half written
        case 5: data.replace(m + 2, 8, "00000000"); break;                // a chain cut at its head
        case 6: tail += std::string(500 + i, 'y') + data.substr(pick(masters), mlen); break;
        case 7: tail += "XX no record\n"; break;
      }
    }
    return data + tail;
  }
};

// The sort in runs merged from the scratch file gives the same file, index
// and messages as the sort of the whole file in memory, whatever the number
// of runs, and leaves no scratch file behind.
TEST_F(RebuildRuns, GiveTheSameFilesAsInMemory) {
  ASSERT_EQ(Open(), 0);
  const std::string damaged = DamagedFile(7);
  Close();
  const std::string index = Slurp(path_ + ".KEY");
  std::string want_data, want_index, want_out;
  for (long run_bytes : {0L, 100000L, 5000L, 300L, 1L}) {
    SCOPED_TRACE(run_bytes);
    Spit(path_, damaged);
    Spit(path_ + ".KEY", index);
    ASSERT_EQ(Open(TARV_SHARED, 0), 0) << msg_;
    const long before = keyed::set_rebuild_run_bytes(run_bytes == 0 ? 1L << 30 : run_bytes);
    testing::internal::CaptureStdout();
    const int rc = tarvrebuild(ca_);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    keyed::set_rebuild_run_bytes(before);
    ASSERT_EQ(rc, 0) << Code();
    Close();
    EXPECT_FALSE(fs::exists(path_ + ".sort"));
    if (run_bytes == 0) {
      want_data = Slurp(path_);
      want_index = Slurp(path_ + ".KEY");
      want_out = out;
      // The damage was met (a line reported for each piece), and the file
      // kept its records.
      EXPECT_GE(std::count(out.begin(), out.end(), '\n'), 25) << out;
      EXPECT_GT(want_data.size(), damaged.size() / 2);
      continue;
    }
    EXPECT_EQ(Slurp(path_), want_data);
    EXPECT_EQ(Slurp(path_ + ".KEY"), want_index);
    EXPECT_EQ(out, want_out);
  }
}

// Rebuilds the file that KEYED_REBUILD_FILE names with runs of
// KEYED_REBUILD_RUN bytes and ends with status 0, or 3 when the rebuild
// failed: the process that RebuildRuns.KilledOrFailedAtEachStep runs under
// strace. An ordinary run of the tests skips it.
TEST(RebuildChild, DISABLED_Run) {
  const char* path = std::getenv("KEYED_REBUILD_FILE");
  const char* run = std::getenv("KEYED_REBUILD_RUN");
  if (path == nullptr || run == nullptr) GTEST_SKIP();
  keyed::set_rebuild_run_bytes(std::atol(run));
  tarv_desc d = Desc();
  tarv_ca* ca = nullptr;
  char m[TARV_MSGSIZE];
  if (tarvopen(&ca, path, &d, TARV_SHARED, 0, m) != 0) _exit(4);
  const int rc = tarvrebuild(ca);
  tarvclose(ca, m);
  _exit(rc == 0 ? 0 : 3);
}

// A rebuild in many runs killed (SIGKILL from strace) at the system calls of
// its scratch file and of the files it puts in place, or failing on a write
// of the scratch file: the data file keeps its records, the next rebuild
// removes whatever was left and gives the same files as a rebuild never
// interrupted, and a failed rebuild leaves nothing behind at all.
TEST_F(RebuildRuns, KilledOrFailedAtEachStep) {
  std::string strace;
  for (const char* p : {"/usr/bin/strace", "/bin/strace"}) {
    if (access(p, X_OK) == 0) strace = p;
  }
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string log = dir_ + "/trace";
  // The rebuild in a child under strace; inject is an injection of strace's,
  // or empty. The trace names each descriptor's file.
  auto traced = [&](const std::string& inject) {
    pid_t pid = fork();
    if (pid == 0) {
      setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // the leak checker cannot work under a tracer
      setenv("KEYED_REBUILD_FILE", path_.c_str(), 1);
      setenv("KEYED_REBUILD_RUN", "2000", 1);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      std::vector<std::string> args = {strace, "-f", "-y", "-o", log,
                                       "-e", "trace=openat,unlink,pwrite64,rename"};
      if (!inject.empty()) {
        args.push_back("-e");
        args.push_back("inject=" + inject);
      }
      for (const char* a : {"--", self.c_str(), "--gtest_filter=RebuildChild.DISABLED_Run",
                            "--gtest_also_run_disabled_tests"}) {
        args.push_back(a);
      }
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  };
  const std::vector<std::string> leftovers = {".new", ".KEY.new", ".old.new", ".sort"};

  ASSERT_EQ(Open(), 0);
  std::mt19937 rng(3);
  ShuffledFile(&rng);
  std::vector<std::string> want = MasterKeys();
  Close();
  const std::string old_data = Slurp(path_), old_index = Slurp(path_ + ".KEY");
  int status = traced("");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string new_data = Slurp(path_), new_index = Slurp(path_ + ".KEY");
  ASSERT_NE(new_data, old_data);

  // Which call of its kind each call of the uninterrupted rebuild was, by the
  // kind and the file it named; calls[i] = (kind, file, number).
  struct Call {
    std::string kind, file;
    int n;
  };
  std::vector<Call> calls;
  {
    std::map<std::string, int> count;
    std::istringstream lines(Slurp(log));
    std::string line;
    while (std::getline(lines, line)) {
      // "PID  name(arguments) = result", the process number padded.
      const size_t open = line.find('(');
      if (open == std::string::npos) continue;
      const size_t sp = line.rfind(' ', open);
      if (sp == std::string::npos) continue;
      const std::string kind = line.substr(sp + 1, open - sp - 1);
      const int n = ++count[kind];
      std::string file;
      for (const std::string suffix : {".sort", ".old.new", ".new", ""}) {
        const std::string named = path_ + suffix;
        const size_t at = line.find(named, open);
        if (at != std::string::npos && at + named.size() < line.size() &&
            std::strchr("\">) ", line[at + named.size()]) != nullptr) {
          file = suffix.empty() ? "data" : suffix;
          break;
        }
      }
      calls.push_back({kind, file, n});
    }
  }
  // The n-th (or, negative, the n-th from the last) call of a kind on a file.
  auto nth = [&](const std::string& kind, const std::string& file, int n) -> int {
    std::vector<int> found;
    for (const Call& c : calls) {
      if (c.kind == kind && c.file == file) found.push_back(c.n);
    }
    if (found.empty()) return 0;
    if (n < 0) n += static_cast<int>(found.size()) + 1;
    return n >= 1 && n <= static_cast<int>(found.size()) ? found[n - 1] : 0;
  };
  const int sort_writes = static_cast<int>(std::count_if(
      calls.begin(), calls.end(), [](const Call& c) { return c.kind == "pwrite64" && c.file == ".sort"; }));
  ASSERT_GT(sort_writes, 10) << "the file makes too few runs";

  struct Case {
    const char* what;
    std::string kind, file;
    int n;
    bool fails;              // the call fails with ENOSPC instead
    const char* left;        // a leftover the kill leaves, or null
  };
  const Case cases[] = {
      {"killed as the scratch file loses its name", "unlink", ".sort", -1, false, ".sort"},
      {"killed writing the first run", "pwrite64", ".sort", 1, false, nullptr},
      {"killed writing a run", "pwrite64", ".sort", sort_writes / 2, false, nullptr},
      {"killed writing the masters after the merge began", "pwrite64", ".sort", -1, false, ".new"},
      {"killed writing the new data file", "pwrite64", ".new", -1, false, ".new"},
      {"killed as PATH.old takes its name", "rename", ".old.new", 1, false, ".old.new"},
      {"killed as the new data file takes its name", "rename", ".new", 1, false, ".KEY.new"},
      {"failing to write a run", "pwrite64", ".sort", sort_writes / 2, true, nullptr},
      {"failing to write the masters", "pwrite64", ".sort", -1, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Spit(path_, old_data);
    Spit(path_ + ".KEY", old_index);
    for (const std::string& l : leftovers) fs::remove(path_ + l);
    const int at = nth(c.kind, c.file, c.n);
    ASSERT_GT(at, 0);
    status = traced(c.kind + (c.fails ? ":error=ENOSPC" : ":signal=KILL") + ":when=" + std::to_string(at));
    if (c.fails) {
      // The failure is reported, and nothing is left of the rebuild.
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
      EXPECT_EQ(Slurp(path_), old_data);
      EXPECT_EQ(Slurp(path_ + ".KEY"), old_index);
      for (const std::string& l : leftovers) EXPECT_FALSE(fs::exists(path_ + l)) << l;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      if (c.left != nullptr) {
        EXPECT_TRUE(fs::exists(path_ + c.left)) << c.left;
      }
    }
    ASSERT_EQ(Open(TARV_SHARED, 0), 0) << msg_;
    EXPECT_EQ(MasterKeys(), want);
    EXPECT_EQ(DetailsOf(Trim(want[7])).size(), 4u);
    ASSERT_EQ(tarvrebuild(ca_), 0) << msg_;
    Close();
    EXPECT_EQ(Slurp(path_), new_data);
    EXPECT_EQ(Slurp(path_ + ".KEY"), new_index);
    for (const std::string& l : leftovers) EXPECT_FALSE(fs::exists(path_ + l)) << l;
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
    bool old_linked;               // PATH.old is a second name of the data file
  };
  const std::string half_data = new_data.substr(0, new_data.size() / 2);
  const std::string half_index = new_index.substr(0, 8192);
  const Case cases[] = {
      {"killed writing the new data file", old_data, old_index, &half_data, nullptr, false},
      {"killed writing the new index", old_data, old_index, &new_data, &half_index, false},
      {"killed before PATH.old's rename", old_data, old_index, &new_data, &new_index, false},
      {"killed before the data file's rename", old_data, old_index, &new_data, &new_index, true},
      {"killed between the two renames", new_data, old_index, nullptr, &new_index, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Spit(path_, c.data);
    Spit(path_ + ".KEY", c.index);
    fs::remove(path_ + ".new");
    fs::remove(path_ + ".KEY.new");
    fs::remove(path_ + ".old");
    if (c.newdata != nullptr) Spit(path_ + ".new", *c.newdata);
    if (c.newindex != nullptr) Spit(path_ + ".KEY.new", *c.newindex);
    if (c.old_linked) fs::create_hard_link(path_, path_ + ".old");
    ASSERT_EQ(Open(TARV_SHARED, 0), 0) << msg_;
    EXPECT_EQ(MasterKeys(), want);
    EXPECT_EQ(DetailsOf("D").size(), 2u);
    // The next rebuild completes from whichever state it finds.
    ASSERT_EQ(tarvrebuild(ca_), 0) << msg_;
    EXPECT_EQ(MasterKeys(), want);
    Close();
    EXPECT_EQ(Slurp(path_), new_data);
    EXPECT_EQ(Slurp(path_ + ".old"), c.data);
    EXPECT_FALSE(fs::exists(path_ + ".new"));
    EXPECT_FALSE(fs::exists(path_ + ".KEY.new"));
    EXPECT_FALSE(fs::exists(path_ + ".old.new"));
  }

  // A disk that fills while the new files are written: the rebuild fails
  // and the files in place, the copy of before the last rebuild among them,
  // are not touched. What a rebuild killed before its commit left beside
  // them goes even so: the second name of the data file that was to become
  // PATH.old (it holds the space of a whole data file) and the name of the
  // sort's scratch file.
  Spit(path_, old_data);
  Spit(path_ + ".KEY", old_index);
  Spit(path_ + ".old", "the file before the last rebuild");
  for (long limit : {200L, static_cast<long>(new_data.size()) + 100}) {
    SCOPED_TRACE(limit);
    fs::create_hard_link(path_, path_ + ".old.new");
    Spit(path_ + ".sort", "runs of a killed rebuild");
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
    EXPECT_FALSE(fs::exists(path_ + ".old.new"));
    EXPECT_FALSE(fs::exists(path_ + ".sort"));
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
