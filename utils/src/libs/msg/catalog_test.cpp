/*
 * Tests the message catalogs end to end: sources are compiled to catalog files, which are then
 * opened, read and damaged on disk, and messages are issued through the installation's search for
 * its catalogs. The Catalog fixture compiles one known source into the home's C catalog directory
 * and keeps its 142 bytes, so a test can patch fields at the offsets below and write the result
 * back. Later tests check the compiler's error reports and the header of named message constants
 * it writes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <chrono>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "utils/src/libs/msg/msg.h"
#include "utils/src/libs/msg/msg_int.h"
#include "utils/src/libs/msg/msg_test_util.h"

namespace {

namespace fs = std::filesystem;
using msgtest::MsgHome;
using msgtest::StreamCapture;

// The compiled test catalog is laid out as: header [0,28), set record of set 1
// [28,56), of set 207 [56,84), set 1's message record [84,96) and text
// [96,106), set 207's two message records [106,130) and texts [130,142).
const char* kSource = "$set 1\n1 vortala x\n$set 207\n1 hello\n2 world\n";
// Set 1's record follows the 28-byte header; set 207's message records follow set 1's one 12-byte
// record and its 10 bytes of text (96 + 10 = 106), and its texts follow those two 12-byte records
// (106 + 24 = 130).
constexpr int kSet1 = 28;
constexpr int kSet207 = 56;
constexpr int kSet207Msgs = 106;
constexpr int kSet207Texts = 130;

// A file that cannot be opened yields an empty vector.
std::vector<unsigned char> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates before writing, so a shortened image leaves none of the old bytes behind.
void write_file(const fs::path& p, const std::vector<unsigned char>& b) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Stores v big-endian, the order the compiler writes; b must already hold at + 4 bytes. A set
// record holds number at +0, next record at +4, message records at +8, texts at +12, text length
// at +16, message count at +20 and a flag at +24 that the compiler writes as 0; the header holds
// the major version at 8, the set count at 20 and the first set's offset at 24.
void put32(std::vector<unsigned char>& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<unsigned char>(v >> 24);
  b[at + 1] = static_cast<unsigned char>(v >> 16);
  b[at + 2] = static_cast<unsigned char>(v >> 8);
  b[at + 3] = static_cast<unsigned char>(v);
}

class Catalog : public MsgHome {
 protected:
  void SetUp() override {
    MsgHome::SetUp();
    path_ = home_ / "catalog" / "C" / "vortala.cat";
    compile(kSource, path_);
    good_ = read_file(path_);
    // Pins the image size so the offset constants above still match what the compiler writes.
    ASSERT_EQ(good_.size(), 142u);
  }
  fs::path path_;
  std::vector<unsigned char> good_;
};

TEST_F(Catalog, ReadsTextsOfAWellFormedFile) {
  int h = nlq_catopen(path_.c_str(), 0, nullptr);
  ASSERT_GE(h, 0);
  EXPECT_STREQ(nlq_catgets(h, 207, 1, "dflt", nullptr), "hello");
  EXPECT_STREQ(nlq_catgets(h, 207, 2, "dflt", "UTF-8"), "world");
  EXPECT_STREQ(nlq_catgets(h, 1, 1, "dflt", nullptr), "vortala x");
  // Messages 0 and 3 lie outside set 207's numbers 1 and 2, and sets -207 and 208 do not exist, so
  // each returns the default.
  EXPECT_STREQ(nlq_catgets(h, 207, 0, "dflt", nullptr), "dflt");
  EXPECT_STREQ(nlq_catgets(h, 207, 3, "dflt", nullptr), "dflt");
  EXPECT_STREQ(nlq_catgets(h, -207, 1, "dflt", nullptr), "dflt");
  EXPECT_STREQ(nlq_catgets(h, 208, 1, "dflt", nullptr), "dflt");
  EXPECT_STREQ(tmf_catgets(-1, 207, 1, "dflt"), "dflt");
  EXPECT_EQ(nlq_catclose(h), 0);
  EXPECT_EQ(nlq_catclose(h), -1);  // no longer open
  // A handle never handed out is refused the same way.
  EXPECT_EQ(nlq_catclose(12345), -1);
}

TEST_F(Catalog, CorruptFilesGiveNoTextAndNeverCrash) {
  using Bytes = std::vector<unsigned char>;
  // Each case damages a copy of the good image and names the message of set 207 that must then
  // fall back to the default.
  struct Case {
    const char* name;
    std::function<void(Bytes&)> mutate;
    int message;
  };
  // For example 120 cuts set 207's second message record short, 135 removes hello's NUL and all of
  // world, and 0x20000000 records of 12 bytes each would span more than 32 bits of offset.
  const Case kCases[] = {
      {"truncated header", [](Bytes& b) { b.resize(20); }, 1},
      {"truncated inside the message records", [](Bytes& b) { b.resize(120); }, 1},
      {"truncated inside the texts", [](Bytes& b) { b.resize(135); }, 2},
      {"wrong magic", [](Bytes& b) { b[1] = 'N'; }, 1},
      {"major version 2", [](Bytes& b) { put32(b, 8, 2); }, 1},
      {"no sets", [](Bytes& b) { put32(b, 20, 0); }, 1},
      {"huge set count", [](Bytes& b) { put32(b, 20, 0xFFFFFFFFu); }, 1},
      {"first set outside the file", [](Bytes& b) { put32(b, 24, 0xFFFFFFF0u); }, 1},
      {"set chain loops over invalid records",
       [](Bytes& b) {
         // Set 1 is flagged invalid and its next field points back at its own record, so following
         // the chain never leaves set 1.
         put32(b, kSet1 + 24, 1);
         put32(b, kSet1 + 4, kSet1);
       },
       1},
      {"sets out of order", [](Bytes& b) { put32(b, kSet207, 0); }, 1},
      {"message records outside the file", [](Bytes& b) { put32(b, kSet207 + 8, 0xFFFFFFF0u); }, 1},
      {"text data outside the file", [](Bytes& b) { put32(b, kSet207 + 12, 0x7FFFFFF0u); }, 1},
      {"huge text length", [](Bytes& b) { put32(b, kSet207 + 16, 0xFFFFFFFFu); }, 1},
      {"huge message count", [](Bytes& b) { put32(b, kSet207 + 20, 0x20000000u); }, 1},
      {"text offset beyond the text data", [](Bytes& b) { put32(b, kSet207Msgs + 4, 5000); }, 1},
      {"text without its NUL", [](Bytes& b) { b[kSet207Texts + 11] = '!'; }, 2},
      {"message records out of order",
       [](Bytes& b) {
         // Set 207's two records now carry numbers 2 then 1, against the ascending order the
         // compiler writes.
         put32(b, kSet207Msgs, 2);
         put32(b, kSet207Msgs + 12, 1);
       },
       1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from the good image, so damage never accumulates.
    Bytes b = good_;
    c.mutate(b);
    write_file(path_, b);
    im_release_context();
    // The open may refuse the file and return a negative handle; nlq_catgets must still give the
    // default, and only a real handle is closed.
    int h = nlq_catopen(path_.c_str(), 0, nullptr);
    EXPECT_STREQ(nlq_catgets(h, 207, c.message, "dflt", nullptr), "dflt");
    if (h >= 0) nlq_catclose(h);

    // The same file as the installation's catalog: the message falls back.
    im_release_context();
    // The fallback may write to stderr; the capture keeps that out of the test output, and its
    // content is not checked.
    StreamCapture err(stderr);
    err.start();
    char buf[256];
    unsigned short len = 0;
    // 2207 asks for set 207 of catalog 2, which is vortala; with no usable text the fallback lists
    // the one argument followed by empty places.
    std::string text = issuemsgtobuf(buf, &len, 2207, c.message, MSG_STR, "arg", MSG_END);
    err.take();
    EXPECT_EQ(text, "NO MSG: arg,,,,");
  }
}

TEST_F(Catalog, RandomDamageNeverReadsOutOfBounds) {
  // Deterministic byte damage anywhere in the file; the sanitizers catch any
  // read outside what was loaded, and every answer is either a text that
  // ends inside the loaded data or the default.
  std::uint32_t seed = 12345;
  // A 32-bit linear congruential generator; the shift drops the low bits, whose period is short,
  // and the fixed seed makes every run damage the same bytes.
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int round = 0; round < 400; ++round) {
    std::vector<unsigned char> b = good_;
    // One to four bytes are overwritten, and in one round of eight the image is also cut to a
    // random shorter length, possibly zero.
    int flips = 1 + int(next() % 4);
    for (int i = 0; i < flips; ++i) {
      b[next() % b.size()] = static_cast<unsigned char>(next() & 0xFF);
    }
    if (next() % 8 == 0) b.resize(next() % b.size());
    write_file(path_, b);
    nlq_catclose_all();
    int h = nlq_catopen(path_.c_str(), 0, nullptr);
    // The grid takes existing and missing sets and messages, including numbers one past each end.
    for (int set : {0, 1, 207, 208}) {
      for (int message = 0; message <= 3; ++message) {
        const char* dflt = "dflt";
        const char* t = nlq_catgets(h, set, message, dflt, nullptr);
        ASSERT_NE(t, nullptr);
        // Only a catalog text is measured: it lies inside the loaded data together with its NUL,
        // so its length stays below the loaded size.
        if (t != dflt) {
          EXPECT_LT(std::strlen(t), b.size());
        }
      }
    }
  }
}

TEST_F(Catalog, InvalidSetRecordIsSkipped) {
  std::vector<unsigned char> b = good_;
  put32(b, kSet1 + 24, 1);  // set 1 invalid ...
  put32(b, 20, 1);          // ... so one valid set remains, reached through it
  write_file(path_, b);
  int h = nlq_catopen(path_.c_str(), 0, nullptr);
  ASSERT_GE(h, 0);
  EXPECT_STREQ(nlq_catgets(h, 207, 1, "dflt", nullptr), "hello");
  // The skipped set's own messages are gone even though its bytes are intact.
  EXPECT_STREQ(nlq_catgets(h, 1, 1, "dflt", nullptr), "dflt");
}

TEST_F(Catalog, SetTextsAreReadOnlyWhenFirstUsed) {
  // Set 207's texts are damaged on disk after the catalog was opened; set 1
  // is used first, so only set 207's later first use sees the damage.
  int h = nlq_catopen(path_.c_str(), 0, nullptr);
  ASSERT_GE(h, 0);
  EXPECT_STREQ(nlq_catgets(h, 1, 1, "dflt", nullptr), "vortala x");
  std::vector<unsigned char> b = good_;
  b[kSet207Texts] = 'J';
  {
    // Opened for reading and writing, the stream overwrites the bytes in place without truncating
    // the file, unlike write_file.
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }
  EXPECT_STREQ(nlq_catgets(h, 207, 1, "dflt", nullptr), "Jello");
}

TEST_F(Catalog, SearchPathCandidatesAndAcceptanceCheck) {
  fs::path dir = home_ / "nls";
  fs::create_directories(dir / "de");
  // A foreign catalog found through the search path is refused by open_catalog.
  compile("$set 1\n1 someone else\n$set 207\n1 foreign\n", dir / "vortala.cat");
  // %N stands for the catalog name, so this template finds dir/vortala.cat.
  setenv("NLSPATH", (dir.string() + "/%N.cat").c_str(), 1);
  char buf[256];
  unsigned short len = 0;
  StreamCapture err(stderr);
  err.start();
  // Refused, the foreign file gives way to the home's own catalog, and nothing is reported on
  // stderr.
  EXPECT_STREQ(issuemsgtobuf(buf, &len, 2207, 1, MSG_END), "hello");
  EXPECT_EQ(err.take(), "");

  // One whose first message names the catalog is taken.
  compile("$set 1\n1 vortala from the path\n$set 207\n1 from path\n", dir / "mine.cat");
  fs::rename(dir / "mine.cat", dir / "vortala.cat");
  // Released so the search runs again and reaches the new file.
  im_release_context();
  EXPECT_STREQ(issuemsgtobuf(buf, &len, 2207, 1, MSG_END), "from path");

  // %L: the full locale, then its first two characters, then C.
  fs::remove(dir / "vortala.cat");
  compile("$set 1\n1 vortala de\n$set 207\n1 short de\n", dir / "de" / "vortala.cat");
  // dir/de_DE.UTF-8 holds no catalog, so the first template matches only with the short form de;
  // the second names a directory that does not exist.
  setenv("NLSPATH", (dir.string() + "/%L/%N.cat:/nonexistent/%N").c_str(), 1);
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  int h = nlq_catopen("vortala", 0, nullptr);
  ASSERT_GE(h, 0);
  EXPECT_STREQ(nlq_catgets(h, 207, 1, "dflt", nullptr), "short de");
  // With the short form and C both excluded, only the full locale name is tried, and no template
  // finds a file under it.
  EXPECT_EQ(nlq_catopen("vortala", NLQ_CAT_NO_SHORT | NLQ_CAT_NO_C, nullptr), -1);
  // setenv lasts for the whole process, so the C locale is put back for the tests that follow.
  setenv("LC_ALL", "C", 1);
}

TEST_F(MsgHome, LanguageCandidatesUnderTheHome) {
  // de_DE: catalog/de_DE, then catalog/de, then catalog/C.
  setenv("LC_ALL", "de_DE", 1);
  // At first only catalog/de and catalog/C hold the file, so de, the locale's first two
  // characters, is chosen.
  fs::create_directories(home_ / "catalog" / "de");
  compile("$set 207\n1 aus de\n", home_ / "catalog" / "de" / "vortala.cat");
  compile("$set 207\n1 aus C\n", home_ / "catalog" / "C" / "vortala.cat");
  char buf[256];
  unsigned short len = 0;
  EXPECT_STREQ(issuemsgtobuf(buf, &len, 2207, 1, MSG_END), "aus de");
  fs::create_directories(home_ / "catalog" / "de_DE");
  compile("$set 207\n1 aus de_DE\n", home_ / "catalog" / "de_DE" / "vortala.cat");
  // Released so the search runs again and finds the more specific de_DE.
  im_release_context();
  EXPECT_STREQ(issuemsgtobuf(buf, &len, 2207, 1, MSG_END), "aus de_DE");
}

TEST_F(MsgHome, CatalogNumbersOutsideTheTableAreRefused) {
  StreamCapture err(stderr);
  err.start();
  // 16 and -1 lie outside the catalog table; each is refused with 0 and one line on stderr.
  EXPECT_EQ(open_catalog(16), 0);
  EXPECT_EQ(open_catalog(-1), 0);
  EXPECT_EQ(err.take(),
            "no catalog available for product 16\nno catalog available for product -1\n");
}

TEST_F(MsgHome, CacheGrowsWhileEveryCatalogIsInUse) {
  std::vector<int> handles;
  // 25 catalogs are held open together, each with its own text under set 3, message 7, and every
  // handle must still give its own text.
  for (int i = 0; i < 25; ++i) {
    fs::path p = home_ / ("c" + std::to_string(i) + ".cat");
    compile("$set 3\n7 text " + std::to_string(i) + "\n", p);
    handles.push_back(nlq_catopen(p.c_str(), 0, nullptr));
    ASSERT_GE(handles.back(), 0);
  }
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(std::string(nlq_catgets(handles[std::size_t(i)], 3, 7, "", nullptr)),
              "text " + std::to_string(i));
  }
  // Closing only marks the catalog unused; it stays cached and is found again.
  for (int h : handles) EXPECT_EQ(nlq_catclose(h), 0);
  fs::path again = home_ / "c3.cat";
  int h = nlq_catopen(again.c_str(), 0, nullptr);
  EXPECT_STREQ(nlq_catgets(h, 3, 7, "", nullptr), "text 3");
}

TEST_F(MsgHome, CompilerRefusesMalformedSources) {
  struct Case {
    const char* source;
    const char* want;  // expected tail of "file:line: reason"
  };
  const Case kCases[] = {
      {"1 before any set\n", ":1: message 1 comes before any $set"},
      {"$set 2\n1 a\n$set 2\n1 b\n", ":3: set 2 does not come after set 2"},
      {"$set 2\n5 a\n# note\n4 b\n", ":4: message 4 does not come after message 5"},
      {"$set x\n", ":1: $set needs a set number from 1"},
      {"$sets 3\n", ":1: unknown directive $sets"},
      {"$set 2\nabc\n", ":2: a message line starts with its number"},
      {"$set 2\n0 zero\n", ":2: message numbers start at 1"},
      {"$set 2\n7\n", ":2: message 7 has no text"},
      {"$set 2\n7x text\n", ":2: a blank must follow the message number"},
      {"$set 2\n1 bad \xC3(\n", ":2: text is not valid UTF-8"},
      {"# only a comment\n", ":1: the source holds no $set"},
      {"$set 2\n1 a\n$set 3\n", ":3: set 3 holds no messages"},
      {"$set 2\n1 fine\n2 long\\\n  continued\n3 x\n4\n", ":6: message 4 has no text"},
  };
  fs::path src = home_ / "bad.msg";
  fs::path out = home_ / "bad.cat";
  for (const Case& c : kCases) {
    std::ofstream(src, std::ios::trunc) << c.source;
    char err[256];
    // A malformed source returns 1, its report starts with the source path, and no catalog file is
    // left.
    EXPECT_EQ(catalog_compile(src.c_str(), out.c_str(), err, sizeof err), 1) << c.source;
    std::string e = err;
    EXPECT_EQ(e.rfind(src.string(), 0), 0u) << e;
    EXPECT_NE(e.find(c.want), std::string::npos) << e;
    EXPECT_FALSE(fs::exists(out));
  }
  char err[256];
  // A source that cannot be read returns 2.
  EXPECT_EQ(catalog_compile((home_ / "none.msg").c_str(), out.c_str(), err, sizeof err), 2);
  char tiny[8];
  std::ofstream(src, std::ios::trunc) << "junk\n";
  // With an 8-byte buffer the report is cut to 7 characters plus its NUL.
  EXPECT_EQ(catalog_compile(src.c_str(), out.c_str(), tiny, sizeof tiny), 1);
  EXPECT_EQ(std::strlen(tiny), 7u);
}

TEST_F(MsgHome, CompilerJoinsContinuationLinesAndKeepsTextAsWritten) {
  fs::path out = home_ / "ok.cat";
  // Message 1 joins one with the next line's leading blank, giving one two; message 2 keeps the
  // two blanks after the separating one, and !1, ~!, the backslash-n and # stay as written.
  compile("$set 4\n1 one\\\n two\n2   !1 keeps ~! and \\n#\n", out);
  int h = nlq_catopen(out.c_str(), 0, nullptr);
  EXPECT_STREQ(nlq_catgets(h, 4, 1, "", nullptr), "one two");
  EXPECT_STREQ(nlq_catgets(h, 4, 2, "", nullptr), "  !1 keeps ~! and \\n#");
}

}  // namespace

namespace {

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// kFirst's text uses !1 and !2, giving 2 arguments; in kThird's text ~! counts as no argument and
// !3 gives 3.
const char* kNamedSource =
    "$set 1\n1 vortala x\n"
    "$set 207\n#@ kFirst\n1 one !1 and !2\n2 plain\n#@ kThird\n3 a ~! and !3\\\n !1\n";

TEST_F(MsgHome, NameLinesLeaveTheCatalogAsWithoutThem) {
  compile(kNamedSource, home_ / "named.cat");
  std::string plain = kNamedSource;
  // Deletes each name line with its newline, leaving a source that differs only by those comments.
  for (std::size_t at; (at = plain.find("#@ ")) != std::string::npos;) plain.erase(at, plain.find('\n', at) - at + 1);
  compile(plain, home_ / "plain.cat");
  EXPECT_EQ(read_file(home_ / "named.cat"), read_file(home_ / "plain.cat"));
}

TEST_F(MsgHome, NamesHeaderHoldsEachNameAndEveryMessage) {
  fs::path src = home_ / "vortala.msg";
  fs::path out = home_ / "vortala.h";
  std::ofstream(src) << kNamedSource;
  char err[256];
  ASSERT_EQ(catalog_write_names(src.c_str(), "vortala", out.c_str(), err, sizeof err), 0) << err;
  const std::string h = read_text(out);
  // Vortala is catalog 2, so set 1 is issued as 2001 and set 207 as 2207; unnamed messages appear
  // only in the table, with an empty name.
  for (const char* want : {"namespace msg::vortala {", "inline constexpr Named<2207, 1, 2> kFirst{};",
                           "inline constexpr Named<2207, 3, 3> kThird{};", "{2001, 1, 0, \"\"},",
                           "{2207, 2, 0, \"\"},", "{2207, 3, 3, \"kThird\"},"}) {
    EXPECT_NE(h.find(want), std::string::npos) << want << "\n" << h;
  }
  // Message 2 has no name, so no constant is generated for it.
  EXPECT_EQ(h.find("kPlain"), std::string::npos);

  // Written again unchanged, the header keeps its time, so its users are not rebuilt.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // The time is set an hour back so that any rewrite would show as a changed time.
  fs::last_write_time(out, old_time);
  ASSERT_EQ(catalog_write_names(src.c_str(), "vortala", out.c_str(), err, sizeof err), 0) << err;
  EXPECT_EQ(fs::last_write_time(out), old_time);
  std::ofstream(src, std::ios::trunc) << "$set 207\n#@ kOther\n1 x\n";
  // A different source and the catalog tarvel, number 1, change the header, so it is rewritten and
  // set 207 becomes 1207.
  ASSERT_EQ(catalog_write_names(src.c_str(), "tarvel", out.c_str(), err, sizeof err), 0) << err;
  EXPECT_NE(fs::last_write_time(out), old_time);
  EXPECT_NE(read_text(out).find("inline constexpr Named<1207, 1, 0> kOther{};"), std::string::npos);
}

TEST_F(MsgHome, MisplacedOrMalformedNamesAreRefusedWithTheirLine) {
  struct Case {
    const char* source;
    const char* catalog;
    const char* want;
  };
  const Case kCases[] = {
      {"$set 2\n#@ kA\n\n1 x\n", "vortala", ":2: the name kA does not stand just before its message"},
      {"$set 2\n#@ kA\n# other\n1 x\n", "vortala", ":2: the name kA does not stand just before"},
      {"$set 2\n1 w\n#@ kA\n$set 3\n1 x\n", "vortala", ":3: the name kA does not stand just before"},
      {"$set 2\n#@ kA\n#@ kB\n1 x\n", "vortala", ":2: the name kA names no message"},
      {"$set 2\n1 x\n#@ kA\n", "vortala", ":3: the name kA names no message"},
      {"#@ kA\n$set 2\n1 x\n", "vortala", ":1: the name kA comes before any $set"},
      {"$set 2\n#@ kA\n1 x\n#@ kA\n2 y\n", "vortala", ":4: the name kA is given twice"},
      {"$set 2\n#@ lower\n1 x\n", "vortala", ":2: a message name is k and a capital letter"},
      {"$set 2\n#@ kA-b\n1 x\n", "vortala", ":2: a message name is k and a capital letter"},
      {"$set 1000\n1 x\n", "vortala", "set 1000 cannot be issued"},
      {"$set 2\n1 x\n", "nosuch", "nosuch: not a catalog of this installation"},
  };
  fs::path src = home_ / "bad.msg";
  fs::path out = home_ / "bad.h";
  for (const Case& c : kCases) {
    std::ofstream(src, std::ios::trunc) << c.source;
    char err[256];
    // Each refused source returns 1 and leaves no header behind.
    EXPECT_EQ(catalog_write_names(src.c_str(), c.catalog, out.c_str(), err, sizeof err), 1) << c.source;
    EXPECT_NE(std::string(err).find(c.want), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(out)) << c.source;
    // The catalog compiler reads a name line as the comment it is.
    EXPECT_EQ(catalog_compile(src.c_str(), (home_ / "bad.cat").c_str(), err, sizeof err), 0)
        << c.source << err;
  }
}

}  // namespace
