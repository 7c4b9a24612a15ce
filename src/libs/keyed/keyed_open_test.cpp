// Opening and closing keyed data files: the header a new file gets and the
// checks an existing one must pass, when an index may be created, the locks
// an open takes between processes, and how failures are reported.
#include "src/libs/keyed/keyed_int.h"  // a control area with a bad magic
#include "src/libs/keyed/keyed_test_util.h"

#include <gtest/gtest.h>

namespace keyed_test {
namespace {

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

}  // namespace
}  // namespace keyed_test
