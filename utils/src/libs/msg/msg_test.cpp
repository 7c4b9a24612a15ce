/*
 * Checks the message layer from outside: how each argument code is formatted, how places and skips
 * are filled, the text escapes, how set and number pick a catalog message, buffer bounds, line
 * breaking, framing, fatal exits, catalog fallback, the date-format option and code page
 * conversion. The Issue fixture installs a vortala catalog source on top of MsgHome before each
 * test. Tests call the untyped issuemsgtobuf, issuemsg and issuebuf and compare the buffer, or the
 * stream captured by a StreamCapture that is started before the call and taken after it. Tests
 * that change LC_ALL or the date option call im_release_context first, so that the next message
 * rebuilds its context.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "utils/src/libs/msg/msg.h"
#include "utils/src/libs/msg/msg_int.h"
#include "utils/src/libs/msg/msg_test_util.h"

namespace {

using msgtest::MsgHome;
using msgtest::StreamCapture;

// Splits at each '\n' and drops the newlines; a final newline adds no empty element, e.g.
// "a\n\nb\n" gives {"a", "", "b"}.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t nl = s.find('\n', pos);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// Captures stderr when the MSG_STDERR bit is set, else stdout; a length of 0 issues the whole
// NUL-terminated text.
std::string printed(int severity, const std::string& text) {
  StreamCapture out(severity & MSG_STDERR ? stderr : stdout);
  out.start();
  issuebuf(severity, text.c_str(), 0);
  return out.take();
}

class Issue : public MsgHome {
 protected:
  void SetUp() override {
    MsgHome::SetUp();
    // Message 207/2 "<!1>" brackets a single argument so an empty result still shows as "<>";
    // 207/7 has five places for the place and skip tests.
    install_vortala(
        "$set 15\n42 fifteen-forty-two\n"
        "$set 207\n1 first !1\n2 <!1>\n3 Args !1 and !2 and !3.\n4 Done~!\n5 50!x\n6 end#\n"
        "7 !1|!2|!3|!4|!5\n8 bang at end!\n");
  }
  std::string fmt_int(int code, int value) {
    char buf[256];
    unsigned short len = 0;
    // One code/value pair into a 256-byte buffer; the reported length must match the text actually
    // written.
    issuemsgtobuf(buf, &len, 2207, 2, code, value, MSG_END);
    EXPECT_EQ(len, std::strlen(buf));
    return buf;
  }
  std::string fmt_ptr(int code, const void* value) {
    char buf[256];
    unsigned short len = 0;
    issuemsgtobuf(buf, &len, 2207, 2, code, value, MSG_END);
    return buf;
  }
};

TEST_F(Issue, ArgumentTypesFormatAsTheirCodeSays) {
  struct IntCase {
    int code;
    int value;
    const char* want;
  };
  // Worked cases: HHMM 830 splits into 8 and 30; a job number with bit 0x40000000 prints as #S and
  // its remaining 77, a negative one as its magnitude; MSG_END as the first code ends the list,
  // leaving !1 empty.
  const IntCase kInts[] = {
      {MSG_INT, 42, "<42>"},
      {MSG_INT, -3, "<-3>"},
      {MSG_EMPTY, 99, "<>"},
      {MSG_INT6, 5, "<     5>"},
      {MSG_HHMM, 830, "<8:30>"},
      {MSG_HHMM, 2359, "<23:59>"},
      {MSG_IPADDR, 0x0A000001, "<10.0.0.1>"},
      {MSG_HEX8, 255, "<000000FF>"},
      {MSG_JOBNUM, 1234, "<#J1234>"},
      {MSG_JOBNUM, 0x40000000 | 77, "<#S77>"},
      {MSG_JOBNUM, -5, "<#J5>"},
      {MSG_DATE, 1104019200, "<12/26/04>"},  // 2004-12-26, date format 1 by default
      {MSG_DATE, 0, "<>"},                   // no date
      {MSG_END, 1, "<>"},
  };
  for (const IntCase& c : kInts) EXPECT_EQ(fmt_int(c.code, c.value), c.want) << c.code;

  int v = -7;
  EXPECT_EQ(fmt_ptr(MSG_PINT, &v), "<-7>");
  EXPECT_EQ(fmt_ptr(MSG_PINT11, &v), "<         -7>");
  // Leading and trailing blanks and tabs are trimmed from a string argument; a null string gives
  // an empty text.
  EXPECT_EQ(fmt_ptr(MSG_STR, "  abc \t"), "<abc>");
  EXPECT_EQ(fmt_ptr(MSG_STR, nullptr), "<>");
  // Code -6 reads only "  ab  ", which is then trimmed like a string.
  EXPECT_EQ(fmt_ptr(-6, "  ab  XYZ"), "<ab>");  // only the field's 6 characters count
  EXPECT_EQ(fmt_int(MSG_ERRNO, ENOENT), "<" + std::string(std::strerror(ENOENT)) + ">");
}

TEST_F(Issue, PlacesSkipsAndSharedErrorText) {
  char buf[256];
  unsigned short len = 0;
  // Two arguments for three places: !3 becomes empty, not an error.
  issuemsgtobuf(buf, &len, 2207, 3, MSG_STR, "  abc  ", MSG_INT, 42, MSG_END);
  EXPECT_STREQ(buf, "Args abc and 42 and .");
  // Each MSG_SKIP pair still consumes its value but no place, so "a" and "b" land in !1 and !2.
  issuemsgtobuf(buf, &len, 2207, 7, MSG_SKIP, 0, MSG_STR, "a", MSG_SKIP, 0, MSG_STR, "b", MSG_END);
  EXPECT_STREQ(buf, "a|b|||");
  // Both error descriptions share one work area: the later one shows twice.
  issuemsgtobuf(buf, &len, 2207, 7, MSG_ERRNO, ENOENT, MSG_ERRNO, EACCES, MSG_END);
  std::string e = std::strerror(EACCES);
  EXPECT_EQ(std::string(buf), e + "|" + e + "|||");
  // A sixth pair is never read: five integers fill the places.
  issuemsgtobuf(buf, &len, 2207, 7, MSG_INT, 1, MSG_INT, 2, MSG_INT, 3, MSG_INT, 4, MSG_INT, 5,
                MSG_STR, "never", MSG_END);
  EXPECT_STREQ(buf, "1|2|3|4|5");
}

TEST_F(Issue, TextEscapesAndTrailingHash) {
  struct Case {
    int number;
    const char* want;
  };
  // "~!" gives a literal '!', '!' before a non-digit or at the end is dropped, and a trailing '#'
  // is dropped.
  const Case kCases[] = {{4, "Done!"}, {5, "50x"}, {6, "end"}, {8, "bang at end"}};
  for (const Case& c : kCases) {
    char buf[256];
    unsigned short len = 0;
    issuemsgtobuf(buf, &len, 2207, c.number, MSG_END);
    EXPECT_STREQ(buf, c.want) << c.number;
  }
}

TEST_F(Issue, SetAndNumberChooseCatalogSetAndMessage) {
  char buf[256];
  unsigned short len = 0;
  EXPECT_STREQ(issuemsgtobuf(buf, &len, 0, 1542, MSG_END), "fifteen-forty-two");
  EXPECT_STREQ(issuemsgtobuf(buf, &len, 207, 1, MSG_STR, "x", MSG_END), "first x");
  // Set 2000 with number 20701 reaches the same message as 2207/1: the number's hundreds join the
  // set and its last two digits are the message.
  EXPECT_STREQ(issuemsgtobuf(buf, &len, 2000, 20701, MSG_STR, "y", MSG_END), "first y");
  // A missing message prints "NO MSG: " and the five places joined by commas, filled or empty.
  EXPECT_STREQ(issuemsgtobuf(buf, &len, 2207, 99, MSG_STR, "a", MSG_INT, 1, MSG_END),
               "NO MSG: a,1,,,");
  // Catalog number 17 is above 15, so the fallback text carries the "[product > MAX]" note.
  EXPECT_STREQ(issuemsgtobuf(buf, &len, 17001, 1, MSG_END), "NO MSG: ,,,, [product > MAX] ");
}

TEST_F(Issue, LongArgumentsAreCutToTheBuffer) {
  std::string big(10000, 'q');
  char small[256];
  unsigned short len = 0;
  // The 10000-byte argument is cut so the text and its NUL fit the 256-byte default.
  issuemsgtobuf(small, &len, 2207, 2, MSG_STR, big.c_str(), MSG_END);
  EXPECT_LT(len, 256);
  EXPECT_EQ(std::strlen(small), len);
  std::vector<char> large(4200);
  // 0xFFFF is kLongForm: up to 4200 bytes are allowed, so two long arguments give more than 256.
  len = 0xFFFF;
  issuemsgtobuf(large.data(), &len, 2207, 7, MSG_STR, big.c_str(), MSG_STR, big.c_str(), MSG_END);
  EXPECT_LT(len, 4200);
  EXPECT_EQ(std::strlen(large.data()), len);
  EXPECT_GT(len, 256);
}

TEST_F(Issue, LineBreaking) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  std::string x200(200, 'x');
  std::string words;
  // Blanks fall at 5, 11, ..., 71, 77; the last one at or before column 75 is 71, so the first
  // line holds 71 characters and the blank is dropped.
  for (int i = 0; i < 20; ++i) words += "word" + std::to_string(i % 10) + " ";  // 6 characters each
  const Case kCases[] = {
      {"no break point: cut at the width", x200,
       {std::string(75, 'x'), std::string(75, 'x'), std::string(50, 'x')}},
      {"breaks before the last blank that fits", words, {words.substr(0, 71), words.substr(72)}},
      {"comma without blank: next line starts right after it",
       std::string(70, 'a') + ",bbbbbbbbbb", {std::string(70, 'a') + ",", "bbbbbbbbbb"}},
      {"comma with blank: the blank is skipped", std::string(70, 'a') + ", bbbbbbbbbb",
       {std::string(70, 'a') + ",", "bbbbbbbbbb"}},
      {"written-out backslash-n starts a line", "one\\ntwo\\Nthree", {"one", "two", "three"}},
      {"real newline", "one\ntwo", {"one", "two"}},
      {"blank exactly at the width", std::string(75, 'y') + " z", {std::string(75, 'y'), "z"}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(lines_of(printed(MSG_STDOUT, c.text)), c.want) << c.name;
  }
}

TEST_F(Issue, FramesAndPrefixes) {
  // 192 is MSG_FRAME_STAR: a "* " rule of 75 stars before and after, each text line prefixed with
  // "* ".
  std::vector<std::string> star = lines_of(printed(192, "hello"));
  ASSERT_EQ(star.size(), 3u);
  EXPECT_EQ(star[0], "* " + std::string(75, '*'));
  EXPECT_EQ(star[1], "* hello");
  EXPECT_EQ(star[2], star[0]);

  std::vector<std::string> plus = lines_of(printed(MSG_FRAME | MSG_STDERR, std::string(100, 'k')));
  ASSERT_EQ(plus.size(), 4u);
  EXPECT_EQ(plus[0], "+ " + std::string(75, '+'));
  // With the two-character prefix the 100 characters break into 73 and 27.
  EXPECT_EQ(plus[1], "+ " + std::string(73, 'k'));  // framed text is 73 wide
  EXPECT_EQ(plus[2], "+ " + std::string(27, 'k'));

  std::string timed = printed(MSG_TIME, "at");
  EXPECT_TRUE(::testing::internal::RE::FullMatch(timed, "[0-2][0-9]:[0-5][0-9]/at\n")) << timed;
  EXPECT_EQ(printed(0x20, "ring"), "\aring\n");
  // Six characters plus the newline issuebuf appends.
  EXPECT_EQ(printed(0, "abcdef").size(), 7u);
  StreamCapture out(stdout);
  out.start();
  issuebuf(0, "abcdef", 3);
  // A length also bounds a text without a terminating NUL.
  const char unterminated[4] = {'w', 'x', 'y', 'z'};
  issuebuf(0, unterminated, 4);
  // A length beyond the text stops at the NUL: only "ab" is written.
  issuebuf(0, "ab", 9);
  EXPECT_EQ(out.take(), "abc\nwxyz\nab\n");
}

TEST_F(Issue, SkipNewlineCodeAddsEmptyLineAfterMessage) {
  StreamCapture out(stdout);
  out.start();
  // MSG_SKIP_NL as the first pair takes no place, so "z" fills !1, and an empty line follows the
  // message.
  issuemsg(0, 2207, 1, MSG_SKIP_NL, 0, MSG_STR, "z", MSG_END);
  EXPECT_EQ(out.take(), "first z\n\n");
}

TEST_F(Issue, FatalSeveritiesExitWithStatusOne) {
  // Severities 5 and 3 each hold one of the MSG_FATAL bits along with MSG_STDERR, so the text
  // reaches stderr before exit 1.
  EXPECT_EXIT(issuemsg(5, 2207, 1, MSG_STR, "x", MSG_END), ::testing::ExitedWithCode(1), "first x");
  EXPECT_EXIT(issuemsg(3, 2207, 1, MSG_END), ::testing::ExitedWithCode(1), "first");
  // Severity 2 has no MSG_STDERR bit, so the text goes to stdout and the death test's stderr
  // pattern is empty.
  EXPECT_EXIT(issuebuf(2, "gone", 0), ::testing::ExitedWithCode(1), "");
}

TEST_F(MsgHome, MissingCatalogComplainsAndFallsBack) {
  // No catalog at all, language C: the last candidate is the C catalog.
  EXPECT_EXIT(issuemsg(5, 2207, 1, MSG_END), ::testing::ExitedWithCode(1),
              "catopen on .*/catalog/C/vortala.cat error: .*NO MSG: ,,,,");
  StreamCapture err(stderr);
  err.start();
  issuemsg(MSG_STDERR, 2207, 1, MSG_STR, "a", MSG_INT, 1, MSG_END);
  issuemsg(MSG_STDERR, 2207, 2, MSG_END);
  std::string text = err.take();
  // The failed open is remembered: one complaint for two messages.
  EXPECT_EQ(text.find("catopen on"), text.rfind("catopen on"));
  EXPECT_NE(text.find("NO MSG: a,1,,,\n"), std::string::npos);
}

TEST_F(MsgHome, OtherLanguageFallsBackToTheEnglishCatalog) {
  // The de catalog lacks 207/2 and neither catalog has 207/3: the three calls show the language
  // catalog, the English fallback and the failure text.
  install_vortala("$set 207\n1 english one\n2 english two\n");
  msgtest::fs::create_directories(home_ / "catalog" / "de");
  compile("$set 1\n1 vortala deutsch\n$set 207\n1 deutsch eins\n",
          home_ / "catalog" / "de" / "vortala.cat");
  setenv("LC_ALL", "de_DE", 1);
  im_release_context();
  char buf[256];
  unsigned short len = 0;
  EXPECT_STREQ(issuemsgtobuf(buf, &len, 2207, 1, MSG_END), "deutsch eins");
  EXPECT_STREQ(issuemsgtobuf(buf, &len, 2207, 2, MSG_END), "english two");
  std::string missing = issuemsgtobuf(buf, &len, 2207, 3, MSG_END);
  EXPECT_EQ(missing.rfind("NO MSG: ,,,,catgets failed", 0), 0u) << missing;
}

// The option's leading digits are the format: "2 days first" is 2, a text
// without digits is 0; no options file leaves format 1.
TEST_F(MsgHome, DateFormatComesFromTheRegisteredOption) {
  struct Case {
    const char* option;
    short want;
  };
  const Case kCases[] = {{"0", 0}, {"2 days first", 2}, {"x", 0}, {"1", 1}};
  for (const Case& c : kCases) {
    msgtest::g_date_format_option = c.option;
    im_release_context();
    EXPECT_EQ(im_dateformat(), c.want) << c.option;
  }
  // Registering no date_format_option leaves im_dateformat at format 1.
  msg_set_home_env({msgtest::qualify_under_home, nullptr});
  im_release_context();
  EXPECT_EQ(im_dateformat(), 1);
}

TEST(JobAndAddressFormats, AreBoundedByTheCallersBuffer) {
  char small[4];
  // A four-byte buffer keeps three characters and the NUL.
  im_fmt_jobnum(small, sizeof small, 123456);
  EXPECT_STREQ(small, "#J1");
  im_fmt_ip_addr(small, sizeof small, 0xC0A80101u);
  EXPECT_STREQ(small, "192");
  char buf[32];
  // 0xF0000001 as int is -268435455, printed as its magnitude like -5 earlier.
  im_fmt_jobnum(buf, sizeof buf, static_cast<int>(0xF0000001u));
  EXPECT_STREQ(buf, "#J268435455");
}

}  // namespace

namespace {

TEST(Codeset, ConvertsBetweenUtf8AndOtherCodePages) {
  char out[64];
  // UTF-8 "Grüße" to Latin-1 and back.
  EXPECT_EQ(nlq_from_utf8("ISO-8859-1", "Gr\xC3\xBC\xC3\x9F" "e", -1, out, sizeof out), 5);
  EXPECT_STREQ(out, "Gr\xFC\xDF" "e");
  char back[64];
  EXPECT_EQ(nlq_to_utf8("ISO-8859-1", out, -1, back, sizeof back), 7);
  EXPECT_STREQ(back, "Gr\xC3\xBC\xC3\x9F" "e");
  // A character the target lacks, or a broken sequence, becomes '?'.
  EXPECT_EQ(nlq_from_utf8("ISO-8859-1", "a\xE2\x82\xAC" "b", -1, out, sizeof out), 3);
  EXPECT_STREQ(out, "a?b");
  // Identity for UTF-8 and ASCII, bounded by the destination and the length.
  EXPECT_EQ(nlq_from_utf8("UTF-8", "abcdef", 4, out, sizeof out), 4);
  EXPECT_STREQ(out, "abcd");
  // dst_size 3 leaves room for two characters and the NUL; the return value is the length written,
  // not the source length.
  EXPECT_EQ(nlq_to_utf8("ANSI_X3.4-1968", "abcdef", -1, out, 3), 2);
  EXPECT_STREQ(out, "ab");
  EXPECT_EQ(nlq_from_utf8("ISO-8859-1", "abcdef", -1, out, 3), 2);
  EXPECT_STREQ(out, "ab");
  // A zero-sized destination cannot even hold the NUL, so the call reports -1.
  EXPECT_EQ(nlq_from_utf8("UTF-8", "x", -1, out, 0), -1);
  EXPECT_EQ(nlq_from_utf8("NO-SUCH-CODESET", "x", -1, out, sizeof out), -1);
}

TEST(Codeset, LanguageAndCodePageComeFromTheEnvironment) {
  struct Case {
    const char* lc_all;
    const char* lang;
    const char* want_language;
    const char* want_canonical;
    const char* want_codeset;
  };
  const Case kCases[] = {
      {nullptr, nullptr, "C", "C", "ANSI_X3.4-1968"},
      {"POSIX", nullptr, "C", "C", "ANSI_X3.4-1968"},
      {"de_DE.ISO-8859-1@euro", nullptr, "de_DE.ISO-8859-1@euro", "de_DE", "ISO-8859-1"},
      {nullptr, "fr_FR.UTF-8", "fr_FR.UTF-8", "fr_FR", "UTF-8"},
      {"../../etc", nullptr, "C", "C", "ANSI_X3.4-1968"},  // never a path
  };
  for (const Case& c : kCases) {
    // LC_MESSAGES is cleared on each pass so only LC_ALL and LANG decide the language.
    unsetenv("LC_MESSAGES");
    if (c.lc_all != nullptr) setenv("LC_ALL", c.lc_all, 1);
    else unsetenv("LC_ALL");
    if (c.lang != nullptr) setenv("LANG", c.lang, 1);
    else unsetenv("LANG");
    EXPECT_STREQ(nlq_get_language(), c.want_language);
    EXPECT_STREQ(nlq_canonical_language(), c.want_canonical);
    EXPECT_STREQ(nlq_get_codeset(), c.want_codeset);
  }
  unsetenv("LC_ALL");
  unsetenv("LANG");
}

TEST_F(MsgHome, MessagesReachTheCallerInTheLocalCodePage) {
  install_vortala("$set 207\n1 Gr\xC3\xBC\xC3\x9F" "e !1\n");
  setenv("LC_ALL", "de_DE.ISO-8859-1", 1);
  im_release_context();
  char buf[256];
  unsigned short len = 0;
  // Both the catalog text and the UTF-8 argument are converted to ISO-8859-1: 2 + 2 + 1 + 1 + 1 =
  // 7 bytes.
  EXPECT_STREQ(issuemsgtobuf(buf, &len, 2207, 1, MSG_STR, "\xC3\xA4", MSG_END), "Gr\xFC\xDF" "e \xE4");
  EXPECT_EQ(len, 7);
  // nc_issuemsgtobuf leaves the text in UTF-8, so the same message is 9 bytes long.
  EXPECT_STREQ(nc_issuemsgtobuf(buf, &len, 2207, 1, MSG_STR, "x", MSG_END), "Gr\xC3\xBC\xC3\x9F" "e x");
  EXPECT_EQ(len, 9);
  StreamCapture out(stdout);
  out.start();
  // issuemsg writes in the local code page as issuemsgtobuf does.
  issuemsg(0, 2207, 1, MSG_STR, "y", MSG_END);
  EXPECT_EQ(out.take(), "Gr\xFC\xDF" "e y\n");
}

}  // namespace
