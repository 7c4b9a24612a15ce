// The typed calls of namespace msg: each argument kind gives the bytes of the
// untyped call with the matching code, and the fatal form ends the process.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "utils/src/libs/msg/msg.h"
#include "utils/src/libs/msg/msg_int.h"
#include "utils/src/libs/msg/msg_test_util.h"

namespace {

using msgtest::MsgHome;
using msgtest::StreamCapture;

// Adds to the base fixture's catalog a set 207 whose four messages take one, five or no special
// inputs; message 4 mixes non-ASCII UTF-8 bytes into its text for the code-page test.
class Typed : public MsgHome {
 protected:
  void SetUp() override {
    // The base SetUp must run first: it makes the home and its catalog directory, and points the
    // message layer at them, before the catalog is compiled there.
    MsgHome::SetUp();
    install_vortala("$set 207\n1 first !1\n2 <!1>\n3 !1|!2|!3|!4|!5\n4 Gr\xC3\xBC\xC3\x9F" "e !1\n");
  }
};

constexpr msg::Id kOne{2207, 2};    // "<!1>"
constexpr msg::Id kFive{2207, 3};   // "!1|!2|!3|!4|!5"

// Formats through the typed call into 256 bytes and checks that the length it reports equals the
// string's length, so every case also checks the length.
template <typename... A>
std::string typed(msg::Id id, const A&... args) {
  char buf[256];
  unsigned short len = 0;
  msg::to_buffer(buf, &len, id, args...);
  EXPECT_EQ(len, std::strlen(buf));
  return buf;
}

// Always formats message 2 of 2207, the one-argument message. Codes that take an address (a field,
// MSG_PINT11) get pointer; any other code gets value cut to int, which every number in the table
// fits.
std::string untyped(int code, long long value, const void* pointer = nullptr) {
  char buf[256];
  unsigned short len = 0;
  if (pointer != nullptr) issuemsgtobuf(buf, &len, 2207, 2, code, pointer, MSG_END);
  else issuemsgtobuf(buf, &len, 2207, 2, code, static_cast<int>(value), MSG_END);
  return buf;
}

TEST_F(Typed, EachKindFormatsAsItsUntypedCode) {
  const char padded[8] = {'A', 'B', ' ', ' ', 'C', 'D', 'E', 'F'};  // not NUL-terminated
  const int forty_two = 42;
  struct Case {
    const char* what;
    std::string typed;
    std::string untyped;
  };
  // Each typed kind must give exactly the bytes of its untyped code. A field of width 6 is code -6
  // with a pointer, Int11 passes a value where MSG_PINT11 needs an address, and MSG_EMPTY ignores
  // the 99 it is handed.
  const Case kCases[] = {
      {"int", typed(kOne, -17), untyped(MSG_INT, -17)},
      {"long, cut to int as the callers did", typed(kOne, 42L), untyped(MSG_INT, 42)},
      {"unsigned short", typed(kOne, static_cast<unsigned short>(65535)), untyped(MSG_INT, 65535)},
      {"date", typed(kOne, msg::Date{1104019200}), untyped(MSG_DATE, 1104019200)},
      {"errno", typed(kOne, msg::Errno{ENOENT}), untyped(MSG_ERRNO, ENOENT)},
      {"field of 6", typed(kOne, msg::Field{padded, 6}), untyped(-6, 0, padded)},
      {"int6", typed(kOne, msg::Int6{42}), untyped(MSG_INT6, 42)},
      {"int11", typed(kOne, msg::Int11{42}), untyped(MSG_PINT11, 0, &forty_two)},
      {"job number", typed(kOne, msg::JobNum{0x40000007}), untyped(MSG_JOBNUM, 0x40000007)},
      {"hhmm", typed(kOne, msg::HhMm{905}), untyped(MSG_HHMM, 905)},
      {"ip address", typed(kOne, msg::IpAddr{0x0A000102u}), untyped(MSG_IPADDR, 0x0A000102)},
      {"hex8", typed(kOne, msg::Hex8{0xBEEFu}), untyped(MSG_HEX8, 0xBEEF)},
      {"empty", typed(kOne, msg::Empty{}), untyped(MSG_EMPTY, 99)},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.typed, c.untyped) << c.what;
  // Only 6 of the 8 bytes are read, so "EF" is left out and the inner blanks are kept.
  EXPECT_EQ(typed(kOne, msg::Field{padded, 6}), "<AB  CD>");
}

TEST_F(Typed, StringsOfEveryTypeAreTrimmedAndBounded) {
  const std::string s = "  std  ";
  const char array[5] = {'a', 'r', 'r', 'a', 'y'};  // no NUL: read no further than the array
  // The std::string and the view lose blanks at both ends. The view is cut at 6, so the "x" is
  // never seen. A null pointer gives an empty argument.
  const std::string got =
      typed(kFive, "lit", s, std::string_view("  view  x", 6), array, static_cast<const char*>(nullptr));
  EXPECT_EQ(got, "lit|std|view|array|");
  char buf[256];
  unsigned short len = 0;
  // The untyped call also trims s.c_str() itself, so both calls must agree.
  issuemsgtobuf(buf, &len, 2207, 3, MSG_STR, "lit", MSG_STR, s.c_str(), MSG_STR, "view", MSG_STR, "array",
                MSG_STR, nullptr, MSG_END);
  EXPECT_EQ(got, std::string(buf));
}

TEST_F(Typed, BuffersAreBoundedByTheirSizeAndCodePage) {
  // A buffer smaller than the 256 bytes of the untyped call is never overrun.
  char small[8];
  unsigned short len = 0;
  msg::to_buffer(small, &len, kOne, "abcdefghijkl");
  EXPECT_EQ(len, std::strlen(small));
  EXPECT_LT(len, sizeof small);
  // The output is cut to fit the 8 bytes but still starts with the message's own text.
  EXPECT_EQ(std::string(small).rfind("<abc", 0), 0u);

  // Releasing the context makes the next call build it again under the Latin-1 locale. to_buffer
  // then turns each two-byte UTF-8 sequence, in the catalog text and in the argument alike, into
  // one byte. to_buffer_utf8 leaves them as UTF-8.
  setenv("LC_ALL", "de_DE.ISO-8859-1", 1);
  im_release_context();
  char buf[256];
  EXPECT_STREQ(msg::to_buffer(buf, &len, msg::Id{2207, 4}, "\xC3\xA4"), "Gr\xFC\xDF" "e \xE4");
  EXPECT_STREQ(msg::to_buffer_utf8(buf, &len, msg::Id{2207, 4}, "x"), "Gr\xC3\xBC\xC3\x9F" "e x");
}

TEST_F(Typed, IssueWritesWhereItsSeveritySaysAndFatalEnds) {
  StreamCapture err(stderr);
  err.start();
  msg::issue(MSG_STDERR, msg::Id{2207, 1}, "e");
  EXPECT_EQ(err.take(), "first e\n");
  StreamCapture out(stdout);
  out.start();
  // BlankLineAfter is not an argument: it adds a second newline after the text.
  msg::issue(MSG_STDOUT, msg::Id{2207, 1}, msg::BlankLineAfter{}, "o");
  EXPECT_EQ(out.take(), "first o\n\n");
  // EXPECT_EXIT matches the pattern against what the child wrote to stderr, so this also checks
  // where fatal writes.
  EXPECT_EXIT(msg::fatal(MSG_STDERR, msg::Id{2207, 1}, "x"), ::testing::ExitedWithCode(1), "first x");
}

// A failure made where it is met and issued later by main gives the bytes
// the fatal call gave, whatever became of its arguments in between, and an
// empty one issues nothing.
TEST_F(Typed, AKeptFailureIssuesWhatTheFatalCallIssued) {
  msg::Failure kept;
  {
    std::string arg = "gone";
    // The failure must hold its formatted text from this point on. arg is changed and then
    // destroyed before the failure is issued.
    kept = msg::failure(MSG_STDERR | MSG_FATAL, kFive, arg, 7, msg::Errno{ENOENT}, "d", "e");
    arg.assign("changed");
  }
  EXPECT_FALSE(kept.empty());
  StreamCapture err(stderr);
  err.start();
  msg::issue(kept);
  const std::string issued = err.take();
  EXPECT_EQ(issued, std::string("gone|7|") + std::strerror(ENOENT) + "|d|e\n");
  // text() is the issued line without its newline.
  EXPECT_EQ(kept.text() + "\n", issued);
  std::string pattern = issued;  // the separators are the regular expression's alternation
  // A '.' matches the '|' it stands for, and the anchors make fatal's whole stderr equal the kept
  // bytes.
  for (char& c : pattern) c = c == '|' ? '.' : c;
  EXPECT_EXIT(msg::fatal(MSG_STDERR, kFive, "gone", 7, msg::Errno{ENOENT}, "d", "e"),
              ::testing::ExitedWithCode(1), "^" + pattern + "$");

  StreamCapture none(stderr);
  none.start();
  // A default-constructed Failure is empty and writes nothing.
  msg::issue(msg::Failure{});
  EXPECT_EQ(none.take(), "");
}

}  // namespace
