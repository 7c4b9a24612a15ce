// tarvcheck on one small file damaged in one way per case: each finding must
// come with the record it is about, in the order the header, the records, the
// masters, the chains and the index are walked.
#include <functional>
#include <string>
#include <vector>

#include "src/libs/keyed/format.h"
#include "src/libs/keyed/keyed_test_util.h"

namespace keyed_test {
namespace {

// Masters AAA and BBB, each with details d1 and d2: records 0..5 in file order
// are AAA, AAA/d1, AAA/d2, BBB, BBB/d1, BBB/d2.
class CheckTest : public KeyedTest {
 protected:
  void SetUp() override {
    KeyedTest::SetUp();
    ASSERT_EQ(Open(), 0) << msg_;
    Fill({"AAA", "BBB"}, {"d1", "d2"});
    Close();
    data_ = Slurp(path_);
    for (std::size_t at = keyed::kHeaderLen; at < data_.size(); at = data_.find('\n', at) + 1)
      rec_.push_back(static_cast<long>(at));
    ASSERT_EQ(rec_.size(), 6u);
  }

  struct Found {
    int kind;
    long pos;
    long other;
    int keyno;
    std::string text;
    bool operator==(const Found&) const = default;
  };

  std::vector<Found> Check(const std::string& data, const tarv_expected& expected) {
    std::vector<Found> out;
    EXPECT_EQ(tarvcheck(path_.c_str(), data, expected, [&](const tarv_finding& f) {
      out.push_back({f.kind, f.pos, f.other, f.keyno, std::string(f.text)});
    }), 0);
    return out;
  }

  static tarv_expected Expected() {
    tarv_expected expected;
    expected.ident = "testfile";
    expected.layout = [](int apprev, tarv_keydesc* keys) {
      if (apprev != 3) return -1;
      const tarv_desc d = Desc();
      for (int k = 0; k <= d.nalt; ++k) keys[k] = d.keys[k];
      return static_cast<int>(d.nalt);
    };
    return expected;
  }

  // Link slot 0 of record r set to position p.
  void Link(std::string* d, int r, long p) {
    char text[keyed::kPosDigits];
    keyed::put_hex(text, keyed::kPosDigits, static_cast<unsigned long>(p));
    d->replace(static_cast<std::size_t>(rec_[r] + keyed::link_slot_at(0)), keyed::kPosDigits,
               text, keyed::kPosDigits);
  }
  // Byte `at` of record r's body.
  char& Body(std::string* d, int r, int at) {
    return (*d)[static_cast<std::size_t>(rec_[r] + keyed::link_len(1) + at)];
  }

  std::string data_;
  std::vector<long> rec_;
};

TEST_F(CheckTest, EachDamageIsFoundAtItsRecord) {
  const std::string aaa = Master("AAA").substr(0, 8);
  const std::string bbb = Master("BBB").substr(0, 8);
  const long r0 = rec_[0], r1 = rec_[1], r2 = rec_[2], r3 = rec_[3], r4 = rec_[4], r5 = rec_[5];
  const long end = static_cast<long>(data_.size());
  struct Case {
    const char* what;
    std::function<void(std::string*)> damage;
    std::vector<Found> want;
  };
  const std::vector<Case> cases = {
      {"a sound file", [](std::string*) {}, {}},
      {"cut inside the header", [](std::string* d) { d->resize(50); }, {{TARV_CK_SHORT, -1, -1, 0, ""}}},
      {"another magic", [](std::string* d) { (*d)[0] = 'X'; }, {{TARV_CK_MAGIC, -1, -1, 0, "XH"}}},
      {"another identifier", [](std::string* d) { (*d)[keyed::kOffIdent] = 'X'; },
       {{TARV_CK_IDENT, -1, -1, 0, "Xestfile        "}}},
      // The revision gives the layout: another one gives none to read with.
      {"another revision", [](std::string* d) { (*d)[keyed::kOffApprev + 3] = '4'; },
       {{TARV_CK_NALT, -1, -1, 0, "0001"}}},
      {"a key table entry changed", [](std::string* d) { (*d)[keyed::key_field_at(1, 2) + 3] = '7'; },
       {{TARV_CK_KEYTABLE, -1, -1, 1, "001E00080007"}}},
      {"a record cut at the end", [](std::string* d) { *d += "DM0000"; },
       {{TARV_CK_PARTIAL, end, -1, 0, ""}}},
      {"a blanked line of no record length", [](std::string* d) { *d += "  xyz\n"; },
       {{TARV_CK_BLANK_LENGTH, end, -1, 0, ""}}},
      // The chain stops at the record it no longer reaches; the rest of it is
      // reached by nothing.
      {"an unknown marker", [&](std::string* d) { (*d)[static_cast<std::size_t>(r1 + 1)] = '9'; },
       {{TARV_CK_MARKER, r1, -1, 0, "D9"},
        {TARV_CK_CHAIN_NOT_DETAIL, r1, r0, 1, aaa},
        {TARV_CK_UNCHAINED, r2, -1, 1, ""}}},
      {"a link area that is not hexadecimal",
       [&](std::string* d) { (*d)[static_cast<std::size_t>(r2 + 2)] = 'Z'; },
       {{TARV_CK_LINKS, r2, -1, 0, ""}, {TARV_CK_CHAIN_NOT_DETAIL, r2, r0, 1, aaa}}},
      {"a second master of a key",
       [&](std::string* d) { Body(d, 3, 0) = 'A', Body(d, 3, 1) = 'A', Body(d, 3, 2) = 'A'; },
       {{TARV_CK_DUP_MASTER, r3, r0, 0, aaa},
        {TARV_CK_CHAIN_OTHER_MASTER, r4, r3, 1, aaa},
        {TARV_CK_CHAIN_OTHER_MASTER, r5, r3, 1, aaa},
        {TARV_CK_INDEX_NO_MASTER, r3, -1, 0, bbb}}},
      {"a chain that comes back", [&](std::string* d) { Link(d, 1, r1); },
       {{TARV_CK_CHAIN_LOOP, r1, r0, 1, aaa}, {TARV_CK_UNCHAINED, r2, -1, 1, ""}}},
      {"a link between records", [&](std::string* d) { Link(d, 0, r1 + 1); },
       {{TARV_CK_CHAIN_NOWHERE, r1 + 1, r0, 1, aaa},
        {TARV_CK_UNCHAINED, r1, -1, 1, ""},
        {TARV_CK_UNCHAINED, r2, -1, 1, ""}}},
      {"two chains through the same details", [&](std::string* d) { Link(d, 3, r1); },
       {{TARV_CK_CHAIN_SHARED, r1, r3, 1, bbb},
        {TARV_CK_CHAIN_OTHER_MASTER, r1, r3, 1, bbb},
        {TARV_CK_CHAIN_SHARED, r2, r3, 1, bbb},
        {TARV_CK_CHAIN_OTHER_MASTER, r2, r3, 1, bbb},
        {TARV_CK_UNCHAINED, r4, -1, 1, ""},
        {TARV_CK_UNCHAINED, r5, -1, 1, ""}}},
      {"details out of key order", [&](std::string* d) { Body(d, 1, 9) = '3'; },
       {{TARV_CK_CHAIN_ORDER, r2, r0, 1, aaa}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string d = data_;
    c.damage(&d);
    EXPECT_EQ(Check(d, Expected()), c.want);
  }
}

TEST_F(CheckTest, IndexFindingsNameTheKeyAndWhereItLeads) {
  const std::string aaa = Master("AAA").substr(0, 8);
  const std::string key_path = path_ + keyed::kIndexSuffix;
  // The key of AAA leads to its first detail.
  bt_handle* bt = bt_open(key_path.c_str(), 0, 0600);
  ASSERT_NE(bt, nullptr);
  ASSERT_EQ(bt_insert(bt, aaa.data(), 8, static_cast<int32_t>(rec_[1]), 1), 0);
  ASSERT_EQ(bt_close(bt), 0);
  EXPECT_EQ(Check(data_, Expected()),
            (std::vector<Found>{{TARV_CK_INDEX_WRONG_POS, rec_[1], rec_[0], 0, aaa},
                                {TARV_CK_NOT_INDEXED, rec_[0], -1, 0, aaa}}));
  // Two keys fit the root, a leaf: the key's finding names that page.
  bt = bt_open(key_path.c_str(), 0, 0600);
  ASSERT_NE(bt, nullptr);
  bt_super sb{};
  ASSERT_EQ(bt_getsuper(bt, &sb), 0);
  ASSERT_EQ(bt_close(bt), 0);
  std::vector<long> pages;
  ASSERT_EQ(tarvcheck(path_.c_str(), data_, Expected(), [&](const tarv_finding& f) {
    pages.push_back(f.page);
  }), 0);
  EXPECT_EQ(pages, (std::vector<long>{sb.root, -1}));

  fs::resize_file(key_path, 100);
  EXPECT_EQ(Check(data_, Expected()), (std::vector<Found>{{TARV_CK_INDEX_SHORT, -1, -1, 0, key_path}}));
  fs::remove(key_path);
  EXPECT_EQ(Check(data_, Expected()), (std::vector<Found>{{TARV_CK_INDEX_MISSING, -1, -1, 0, key_path}}));
}

// The caller's rule about a master's body runs for every live master, a
// second copy included, right after the layer's finding about it.
TEST_F(CheckTest, CallersMasterRuleFollowsTheLayersFindings) {
  tarv_expected expected = Expected();
  std::vector<Found> out;
  expected.master = [&](long pos, int apprev, std::string_view key, std::string_view body) {
    EXPECT_EQ(apprev, 3);
    EXPECT_EQ(body.size(), static_cast<std::size_t>(kMasterLen));
    out.push_back({TARV_CK_LAST + 1, pos, -1, 0, std::string(key)});
  };
  std::string d = data_;
  Body(&d, 3, 0) = 'A', Body(&d, 3, 1) = 'A', Body(&d, 3, 2) = 'A';
  ASSERT_EQ(tarvcheck(path_.c_str(), d, expected, [&](const tarv_finding& f) {
    out.push_back({f.kind, f.pos, f.other, f.keyno, std::string(f.text)});
  }), 0);
  const std::string aaa = Master("AAA").substr(0, 8);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[0], (Found{TARV_CK_LAST + 1, rec_[0], -1, 0, aaa}));
  EXPECT_EQ(out[1], (Found{TARV_CK_DUP_MASTER, rec_[3], rec_[0], 0, aaa}));
  EXPECT_EQ(out[2], (Found{TARV_CK_LAST + 1, rec_[3], -1, 0, aaa}));
  EXPECT_EQ(tarvcheck(nullptr, d, expected, [](const tarv_finding&) {}), TARV_ENODESC);
}

}  // namespace
}  // namespace keyed_test
