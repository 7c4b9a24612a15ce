#include "src/libs/keyed/btree/btree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

class BtreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "bt_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/index.KEY";
  }
  void TearDown() override {
    if (h_ != nullptr) bt_close(h_);
    fs::remove_all(dir_);
  }
  bt_handle* Open() {
    h_ = bt_open(path_.c_str(), O_CREAT, 0600);
    return h_;
  }
  void Reopen() {
    ASSERT_EQ(bt_close(h_), 0);
    h_ = nullptr;
    ASSERT_NE(Open(), nullptr);
  }
  int Insert(const std::string& k, int32_t pos, int replace = 0) {
    return bt_insert(h_, k.data(), static_cast<int>(k.size()), pos, replace);
  }
  int Find(const std::string& k, int32_t* pos) {
    return bt_find(h_, k.data(), static_cast<int>(k.size()), pos);
  }
  // All keys with positions, walking the leaf level in one direction.
  using Pairs = std::vector<std::pair<const std::string, int32_t>>;
  Pairs Walk(int dir) {
    Pairs out;
    bt_goto(h_, dir == BT_FORWARD ? BT_BOF : BT_EOF);
    char buf[BT_MAXKEY];
    int len;
    int32_t pos;
    for (;;) {
      int rc = bt_traverse(h_, dir, buf, sizeof buf, &len, &pos);
      if (rc != 0) {
        EXPECT_EQ(rc, dir);
        break;
      }
      out.emplace_back(std::string(buf, len), pos);
    }
    return out;
  }
  bt_super Super() {
    bt_super s{};
    bt_getsuper(h_, &s);
    return s;
  }

 public:
  // Raw big-endian word access to the file, for building damaged indexes.
  void Poke(off_t off, int32_t v) {
    int fd = open(path_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint32_t be = htobe32(static_cast<uint32_t>(v));
    ASSERT_EQ(pwrite(fd, &be, 4, off), 4);
    close(fd);
  }
  int32_t Peek(off_t off) {
    int fd = open(path_.c_str(), O_RDONLY);
    uint32_t be = 0;
    EXPECT_EQ(pread(fd, &be, 4, off), 4);
    close(fd);
    return static_cast<int32_t>(be32toh(be));
  }

 public:
  std::string dir_;
  std::string path_;
  bt_handle* h_ = nullptr;
};

std::string KeyOf(int i, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08d", i);
  std::string k(buf);
  k.resize(width, static_cast<char>('a' + i % 26));
  return k;
}

TEST_F(BtreeTest, NewFileHasSuperBlockAndEmptyRoot) {
  ASSERT_NE(Open(), nullptr);
  EXPECT_EQ(fs::file_size(path_), 16384u);
  const int32_t want[] = {72251, 8192, 1, 0, 8192, -1, 16384};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Peek(4 * i), want[i]) << "word " << i;
  EXPECT_EQ(Peek(8192 + 0), -1);
  EXPECT_EQ(Peek(8192 + 4), -1);
  EXPECT_EQ(Peek(8192 + 8), -1);
  EXPECT_EQ(Peek(8192 + 12), 0);
  char buf[16];
  int len = 7;
  int32_t pos = 7;
  EXPECT_EQ(bt_traverse(h_, BT_FORWARD, buf, sizeof buf, &len, &pos), BT_FORWARD);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(pos, 0);
}

TEST_F(BtreeTest, RefusesFileWithoutMagicOrShort) {
  struct Case {
    std::vector<unsigned char> bytes;
  };
  std::vector<unsigned char> good(28, 0);
  const Case cases[] = {
      {std::vector<unsigned char>(28, 0)},              // magic 0
      {std::vector<unsigned char>{0x00, 0x01, 0x1A}},   // shorter than a super block
      {{0x3B, 0x1A, 0x01, 0x00, 0, 0, 0x20, 0, 0, 0, 0, 1, 0, 0, 0, 0,   // little-endian magic
        0, 0, 0x20, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0x40, 0}},
  };
  for (const auto& c : cases) {
    {
      FILE* f = std::fopen(path_.c_str(), "wb");
      std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
      std::fclose(f);
    }
    EXPECT_EQ(bt_open(path_.c_str(), 0, 0600), nullptr);
  }
}

TEST_F(BtreeTest, FindAndTraverseEdges) {
  ASSERT_NE(Open(), nullptr);
  for (const char* k : {"bb", "dd", "ff"}) ASSERT_EQ(Insert(k, 100 + k[0]), 0);
  int32_t pos = 0;
  EXPECT_EQ(Find("dd", &pos), 0);
  EXPECT_EQ(pos, 100 + 'd');
  char buf[16];
  int len;
  // Absent key: positioned just before the next greater one.
  EXPECT_EQ(Find("cc", &pos), 1);
  ASSERT_EQ(bt_traverse(h_, BT_FORWARD, buf, sizeof buf, &len, &pos), 0);
  EXPECT_EQ(std::string(buf, len), "dd");
  // Greater than every key: the next forward step is the end.
  EXPECT_EQ(Find("zz", &pos), 1);
  EXPECT_EQ(bt_traverse(h_, BT_FORWARD, buf, sizeof buf, &len, &pos), BT_FORWARD);
  EXPECT_EQ(len, 0);
  // After the end, the other direction gives the last key again.
  ASSERT_EQ(bt_traverse(h_, BT_BACKWARD, buf, sizeof buf, &len, &pos), 0);
  EXPECT_EQ(std::string(buf, len), "ff");
  // A buffer too small for the key fails the call.
  EXPECT_EQ(bt_traverse(h_, BT_BACKWARD, buf, 1, &len, &pos), -1);

  // Without a current position: forward starts at the smallest key, backward at the largest.
  Reopen();
  ASSERT_EQ(bt_traverse(h_, BT_FORWARD, buf, sizeof buf, &len, &pos), 0);
  EXPECT_EQ(std::string(buf, len), "bb");
  Reopen();
  ASSERT_EQ(bt_traverse(h_, BT_BACKWARD, buf, sizeof buf, &len, &pos), 0);
  EXPECT_EQ(std::string(buf, len), "ff");
}

TEST_F(BtreeTest, ByteStringOrder) {
  ASSERT_NE(Open(), nullptr);
  const std::string keys[] = {"abc", "ab", "\xe9", "Z", "a", "abd", "zz"};
  int i = 0;
  for (const auto& k : keys) ASSERT_EQ(Insert(k, ++i), 0);
  std::vector<std::string> got;
  for (auto& kv : Walk(BT_FORWARD)) got.push_back(kv.first);
  // A proper prefix sorts first; bytes above 127 after ASCII letters.
  const std::vector<std::string> want = {"Z", "a", "ab", "abc", "abd", "zz", "\xe9"};
  EXPECT_EQ(got, want);
}

TEST_F(BtreeTest, KeyLengthLimitsAndDuplicates) {
  ASSERT_NE(Open(), nullptr);
  struct Case {
    int len;
    int rc;
    int code;
  };
  const Case cases[] = {{4074, 0, 0}, {4075, -1, BT_EKEYLONG}, {0, -1, BT_EKEYSHORT}};
  for (const auto& c : cases) {
    std::string k(c.len, 'k');
    EXPECT_EQ(bt_insert(h_, k.data(), c.len, 5, 0), c.rc) << c.len;
    EXPECT_EQ(bt_errcode(h_), c.code) << c.len;
  }
  EXPECT_EQ(Insert("dup", 1), 0);
  EXPECT_EQ(Insert("dup", 2), -1);
  EXPECT_EQ(bt_errcode(h_), BT_EDUP);
  EXPECT_EQ(Insert("dup", 3, 1), 0);
  int32_t pos = 0;
  EXPECT_EQ(Find("dup", &pos), 0);
  EXPECT_EQ(pos, 3);
  EXPECT_EQ(bt_delete(h_, "nothere", 7), 1);
}

// Long keys make a tree of several levels from a modest number of keys; the
// tree must agree with an ordered map after random inserts, after reopening,
// and while it is deleted down to nothing.
TEST_F(BtreeTest, ManyLevelsInsertFindDeleteToEmpty) {
  ASSERT_NE(Open(), nullptr);
  std::mt19937 rng(4);
  std::map<std::string, int32_t> ref;
  std::vector<int> order(20000);
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  std::shuffle(order.begin(), order.end(), rng);
  for (int i : order) {
    std::string k = KeyOf(i, 40 + (i * 37) % 260);
    ASSERT_EQ(Insert(k, i + 1), 0) << i;
    ref[k] = i + 1;
  }
  EXPECT_GE(Super().levels, 3);
  Reopen();
  for (const auto& [k, v] : ref) {
    int32_t pos = -5;
    ASSERT_EQ(Find(k, &pos), 0);
    ASSERT_EQ(pos, v);
  }
  auto fwd = Walk(BT_FORWARD);
  ASSERT_EQ(fwd.size(), ref.size());
  EXPECT_TRUE(std::equal(fwd.begin(), fwd.end(), ref.begin()));
  auto back = Walk(BT_BACKWARD);
  ASSERT_EQ(back.size(), ref.size());
  EXPECT_TRUE(std::equal(back.begin(), back.end(), ref.rbegin()));

  int32_t highwater = Super().highwater;
  std::shuffle(order.begin(), order.end(), rng);
  size_t n = 0;
  for (int i : order) {
    std::string k = KeyOf(i, 40 + (i * 37) % 260);
    ASSERT_EQ(bt_delete(h_, k.data(), static_cast<int>(k.size())), 0) << i;
    ref.erase(k);
    if (++n % 5000 == 0) {
      auto w = Walk(BT_FORWARD);
      ASSERT_EQ(w.size(), ref.size());
      ASSERT_TRUE(std::equal(w.begin(), w.end(), ref.begin()));
      int32_t pos;
      ASSERT_EQ(Find(k, &pos), 1);
    }
  }
  EXPECT_EQ(Super().levels, 1);
  EXPECT_NE(Super().freelist, -1);
  EXPECT_TRUE(Walk(BT_FORWARD).empty());
  EXPECT_TRUE(Walk(BT_BACKWARD).empty());

  // Freed pages are taken again before the file grows.
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(Insert(KeyOf(i, 200), i), 0);
  EXPECT_EQ(Super().highwater, highwater);
  EXPECT_EQ(Walk(BT_FORWARD).size(), 3000u);
}

// Four keys of 2034 bytes would fill a leaf to its last byte (24 + 8n + K =
// 8192): the fourth insert splits. The separator is the first key whose running
// size passes half a page (key 1); it stays in the new left page, which is
// linked in before the old one, and a new root points to both.
TEST_F(BtreeTest, LeafThatWouldBeExactlyFullSplitsAtTheHalfPageKey) {
  ASSERT_NE(Open(), nullptr);
  struct Step {
    int keys;
    int32_t levels;
  };
  const Step steps[] = {{3, 1}, {4, 2}};
  int inserted = 0;
  for (const Step& s : steps) {
    for (; inserted < s.keys; ++inserted)
      ASSERT_EQ(Insert(std::string(2034, static_cast<char>('a' + inserted)), inserted + 1), 0);
    EXPECT_EQ(Super().levels, s.levels) << s.keys << " keys";
  }
  ASSERT_EQ(bt_sync(h_), 0);
  const int32_t left = 2 * BT_PAGESIZE;   // the first page taken after the empty root
  const int32_t root = 3 * BT_PAGESIZE;
  EXPECT_EQ(Peek(16), root);
  struct Word {
    off_t at;
    int32_t want;
  };
  const Word words[] = {
      {left + 0, -1},          {left + 4, BT_PAGESIZE}, {left + 8, -1},   {left + 12, 2},
      {BT_PAGESIZE + 0, left}, {BT_PAGESIZE + 4, -1},   {BT_PAGESIZE + 12, 2},
      {root + 8, BT_PAGESIZE}, {root + 12, 1},          {root + 16, 2034},
  };
  for (const Word& w : words) EXPECT_EQ(Peek(w.at), w.want) << "offset " << w.at;
  auto all = Walk(BT_FORWARD);
  ASSERT_EQ(all.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(all[i].second, i + 1);
}

TEST_F(BtreeTest, BulkLoadDescendingThenSearch) {
  ASSERT_NE(Open(), nullptr);
  ASSERT_EQ(Insert("leftover", 1), 0);
  ASSERT_EQ(bt_load(h_, nullptr, 0, 0, BT_LOAD_ZAP), 0);
  const int n = 30000;
  for (int i = n - 1; i >= 0; --i) {
    std::string k = KeyOf(i, 32);
    ASSERT_EQ(bt_load(h_, k.data(), 32, 94 + i, BT_LOAD_ADD), 0) << i;
  }
  ASSERT_EQ(bt_load(h_, nullptr, 0, 0, BT_LOAD_END), 0);
  EXPECT_GE(Super().levels, 2);
  // Keys out of order and unknown operations are refused.
  std::string big = KeyOf(n + 5, 32);
  EXPECT_EQ(bt_load(h_, big.data(), 32, 1, BT_LOAD_ADD), -1);
  EXPECT_EQ(bt_load(h_, big.data(), 32, 1, 1), -1);
  EXPECT_EQ(bt_errcode(h_), BT_ELOADOP);

  Reopen();
  int32_t pos;
  EXPECT_EQ(Find("leftover", &pos), 1);
  for (int i = 0; i < n; i += 7) {
    ASSERT_EQ(Find(KeyOf(i, 32), &pos), 0) << i;
    ASSERT_EQ(pos, 94 + i);
  }
  auto fwd = Walk(BT_FORWARD);
  ASSERT_EQ(fwd.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(fwd[i].first, KeyOf(i, 32));
  EXPECT_EQ(Walk(BT_BACKWARD).size(), static_cast<size_t>(n));
  // A loaded tree takes ordinary inserts and deletes.
  ASSERT_EQ(Insert(KeyOf(n / 2, 33), 7), 0);
  ASSERT_EQ(bt_delete(h_, KeyOf(3, 32).data(), 32), 0);
  EXPECT_EQ(Walk(BT_FORWARD).size(), static_cast<size_t>(n));
}

TEST_F(BtreeTest, RefreshSeesAnotherHandlesChangesAndZapEmpties) {
  ASSERT_NE(Open(), nullptr);
  bt_handle* other = bt_open(path_.c_str(), 0, 0600);
  ASSERT_NE(other, nullptr);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(Insert(KeyOf(i, 64), i), 0);
  ASSERT_EQ(bt_sync(h_), 0);
  ASSERT_EQ(bt_refresh(other), 0);
  int32_t pos;
  EXPECT_EQ(bt_find(other, KeyOf(1999, 64).data(), 64, &pos), 0);
  EXPECT_EQ(pos, 1999);
  ASSERT_EQ(bt_zap(h_), 0);
  EXPECT_EQ(fs::file_size(path_), 16384u);
  ASSERT_EQ(bt_refresh(other), 0);
  EXPECT_EQ(bt_find(other, KeyOf(5, 64).data(), 64, &pos), 1);
  EXPECT_EQ(bt_close(other), 0);
}

TEST_F(BtreeTest, UserKeyTypeWithoutFunctionCannotCompare) {
  ASSERT_NE(Open(), nullptr);
  ASSERT_EQ(Insert("a", 1), 0);
  ASSERT_EQ(bt_close(h_), 0);
  h_ = nullptr;
  Poke(12, BT_KEY_USER);
  ASSERT_NE(Open(), nullptr);
  int32_t pos;
  EXPECT_EQ(Find("b", &pos), -1);
  EXPECT_EQ(bt_errcode(h_), BT_ECOMPARE);
  bt_setcompare(h_, [](const char* a, int al, const char* b, int bl) {
    return std::string(a, al).compare(std::string(b, bl));
  });
  EXPECT_EQ(Find("a", &pos), 0);
}

// Damaged indexes end in an error code, never a crash or an endless walk.
TEST_F(BtreeTest, DamagedIndexesEndWithErrorCodes) {
  struct Case {
    const char* what;
    void (*damage)(BtreeTest*);
    int code;
  };
  // Two leaves under one root after enough inserts: root at 3*8192 holds one
  // separator; leaves at 8192 (right) and 16384 (left).
  const Case cases[] = {
      {"key count and key bytes exceed the page",
       [](BtreeTest* t) { t->Poke(8192 + 12, 2000); }, BT_EPAGE},
      {"negative key bytes", [](BtreeTest* t) { t->Poke(8192 + 16, -8); }, BT_EPAGE},
      {"child pointer beyond the high-water mark",
       [](BtreeTest* t) { t->Poke(3 * 8192 + 8, 40 * 8192); }, BT_EPAGEOFF},
      {"child pointer not on a page", [](BtreeTest* t) { t->Poke(3 * 8192 + 8, 8192 + 4); },
       BT_EPAGEOFF},
      {"child pointer to the super block", [](BtreeTest* t) { t->Poke(3 * 8192 + 8, 0); },
       BT_EPAGEOFF},
      {"inner page pointing at itself", [](BtreeTest* t) { t->Poke(3 * 8192 + 8, 3 * 8192); },
       BT_EPAGE},
      {"sibling chain looping", [](BtreeTest* t) { t->Poke(8192 + 4, 2 * 8192); }, BT_EPAGE},
      {"file cut short", [](BtreeTest* t) { ASSERT_EQ(truncate(t->path_.c_str(), 8192 + 100), 0); },
       BT_EPAGEOFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(path_);
    ASSERT_NE(Open(), nullptr);
    int n = 0;
    while (Super().levels < 2) {
      ASSERT_EQ(Insert(KeyOf(n, 100), n + 1), 0);
      ++n;
    }
    ASSERT_EQ(Super().root, 3 * 8192);
    ASSERT_EQ(Super().highwater, 4 * 8192);
    ASSERT_EQ(bt_close(h_), 0);
    h_ = nullptr;
    c.damage(this);
    ASSERT_NE(Open(), nullptr);
    // Every operation either works or fails with a code; a full walk in
    // both directions ends.
    int32_t pos;
    int worst = 0;
    for (int i = 0; i < n; ++i) {
      int rc = Find(KeyOf(i, 100), &pos);
      if (rc < 0) worst = bt_errcode(h_);
    }
    for (int dir : {BT_FORWARD, BT_BACKWARD}) {
      bt_goto(h_, dir == BT_FORWARD ? BT_BOF : BT_EOF);
      char buf[BT_MAXKEY];
      int len;
      for (int steps = 0; steps < 4 * n; ++steps) {
        int rc = bt_traverse(h_, dir, buf, sizeof buf, &len, &pos);
        if (rc == -1) worst = bt_errcode(h_);
        if (rc != 0) break;
      }
    }
    Insert("another", 1);
    if (bt_errcode(h_) != 0) worst = bt_errcode(h_);
    EXPECT_EQ(worst, c.code);
    bt_close(h_);
    h_ = nullptr;
  }
}

TEST_F(BtreeTest, FreeListThatLoopsIsRefused) {
  ASSERT_NE(Open(), nullptr);
  int n = 0;
  while (Super().levels < 2) {
      ASSERT_EQ(Insert(KeyOf(n, 100), n + 1), 0);
      ++n;
    }
  ASSERT_EQ(bt_close(h_), 0);
  h_ = nullptr;
  // The free list names the root, which is not a free page.
  Poke(20, 3 * 8192);
  ASSERT_NE(Open(), nullptr);
  int rc = 0;
  for (int i = 0; i < 200 && rc == 0; ++i) rc = Insert(KeyOf(n + i, 100), 1);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(bt_errcode(h_), BT_EPAGE);
}

TEST_F(BtreeTest, ErrorTextsComeFromTheCatalog) {
  EXPECT_NE(str_bterror(nullptr), nullptr);
  ASSERT_NE(Open(), nullptr);
  Insert("", 1);
  errno = 0;
  std::string text = str_bterror(h_);
  EXPECT_FALSE(text.empty());
  // Code 0 with errno set gives the system's text.
  ASSERT_EQ(Insert("x", 1), 0);
  errno = ENOSPC;
  EXPECT_STREQ(str_bterror(h_), std::strerror(ENOSPC));
}

}  // namespace
