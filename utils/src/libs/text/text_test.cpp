/*
 * Tests for the text utilities. A table checks every wildcard of c_patternmatch, and further tests
 * cover null or empty arguments, lengths that bound the strings, case folding, and a long subject
 * that must still finish. The blank-padded field helpers are checked for trimming, padding,
 * cutting and never overrunning their buffers.
 */
#include "utils/src/libs/text/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// want is 1 for a match and 0 otherwise.
struct MatchCase {
  const char* subject;
  const char* pattern;
  int want;
};

TEST(Patternmatch, Table) {
  // A trace for "ABCABD" against "@ABD": "@" starts an empty run and A, B match, but C fails
  // against D. The run then grows one character at a time, failing at B and C, until ABD matches
  // from the fourth character. For "A" against "A@@", two pattern characters are left once the
  // subject is used up, which gives 0.
  const MatchCase kCases[] = {
      {"", "@", 1},
      {"ANYTHING", "@", 1},
      {"A", "A@", 1},
      {"AB", "A@", 1},
      {"ABC", "A@", 1},
      {"B", "A@", 0},
      {"ABC", "@C", 1},
      {"ABD", "@C", 0},
      {"AXBXC", "A@B@C", 1},
      {"ABCABD", "@ABD", 1},   // the run of "@" grows past a false start
      {"JOB123", "JOB###", 1},
      {"JOB12A", "JOB###", 0},
      {"JOB1$3", "JOB#$%", 0},
      {"JOB", "JOB###", 0},
      {"JOB  ", "JOB", 1},     // trailing blanks of the subject are disregarded
      {"JOB X", "JOB", 0},
      {"job", "JOB", 0},
      {"JOB", "job", 0},
      {"A B", "A^B", 1},
      {"A\tB", "A B", 1},
      {"AxB", "A^B", 0},
      {"AB ", "AB^", 1},       // a final "^" may stand for the trailing blank
      {"AB", "AB^", 0},
      {"AB ", "AB^^", 0},
      {"ABZ", "AB~", 1},
      {"AB1", "AB~", 0},
      {"AB", "A?", 1},
      {"A", "A?", 0},
      {"ABC", "AB", 0},
      {"AB", "ABC", 0},
      {"A", "A@@", 0},         // only one pattern character may be left over
      {"", "A", 0},
  };
  for (const auto& c : kCases) {
    // A length of 64 exceeds every subject and pattern here, so each string ends at its NUL.
    EXPECT_EQ(c_patternmatch(c.subject, c.pattern, 64, 64), c.want)
        << "subject '" << c.subject << "' pattern '" << c.pattern << "'";
  }
}

TEST(Patternmatch, EmptyOrMissingArguments) {
  EXPECT_EQ(c_patternmatch("X", "", 1, 0), 1);
  EXPECT_EQ(c_patternmatch("X", nullptr, 1, 5), 1);
  EXPECT_EQ(c_patternmatch("X", "Y", 1, 0), 1);   // a pattern length of 0 matches all
  EXPECT_EQ(c_patternmatch(nullptr, "X", 5, 1), 0);
  // The pattern is checked before the subject, so a null subject fails even against "@".
  EXPECT_EQ(c_patternmatch(nullptr, "@", 5, 1), 0);
}

TEST(Patternmatch, LengthsBoundTheStrings) {
  // Fixed-width, blank-padded fields without NUL are matched within their width.
  const char field[8] = {'S', 'K', 'E', 'D', ' ', ' ', ' ', ' '};
  EXPECT_EQ(c_patternmatch(field, "SKED", 8, 4), 1);
  EXPECT_EQ(c_patternmatch(field, "S@", 8, 2), 1);
  EXPECT_EQ(c_patternmatch("SKEDULE", "SKED", 4, 4), 1);
  EXPECT_EQ(c_patternmatch("SKED", "SKEDULE", 4, 4), 1);
  // The NUL ends the subject at "SK", leaving two pattern characters over. With a negative length
  // the subject is empty.
  EXPECT_EQ(c_patternmatch("SK\0ED", "SKED", 5, 4), 0);
  EXPECT_EQ(c_patternmatch("SKED", "SKED", -3, 4), 0);
}

TEST(Patternmatch, IgnoreCase) {
  EXPECT_EQ(c_patternmatch2("job12", "JOB##", 5, 5, 1), 1);
  EXPECT_EQ(c_patternmatch2("job12", "JOB##", 5, 5, 0), 0);
}

TEST(Patternmatch, LongSubjectEnds) {
  std::string subject(20000, 'A');
  subject += 'B';
  // With a single backtrack point, the first call must return 0 after a bounded walk even though
  // the subject has no C.
  EXPECT_EQ(c_patternmatch(subject.c_str(), "@A@C", static_cast<int>(subject.size()), 4), 0);
  EXPECT_EQ(c_patternmatch(subject.c_str(), "@AB", static_cast<int>(subject.size()), 3), 1);
}

TEST(Fields, PacToStrTrimsAndBounds) {
  char out[6];
  EXPECT_STREQ(pac_to_str(out, sizeof out, "AB  ", 4), "AB");
  // out holds 6 bytes, so the text is cut to 5 characters and a NUL.
  EXPECT_STREQ(pac_to_str(out, sizeof out, "ABCDEFGH", 8), "ABCDE");
  EXPECT_STREQ(pac_to_str(out, sizeof out, "A\0CD", 4), "A");
  EXPECT_STREQ(pac_to_str(out, sizeof out, "    ", 4), "");
  EXPECT_EQ(pac_to_string("XY \t ", 5), "XY");
  // Padding longer than a word, and white space other than blanks inside it.
  struct Case {
    std::string field;
    std::string want;
  };
  // These cases work the eight-blank step of trimmed_length. For example, 30 blanks are three
  // steps of 8 and then 6 single ones, while a tab stops the step and is trimmed one character at
  // a time. Leading blanks stay.
  const Case cases[] = {
      {"AB" + std::string(30, ' '), "AB"},
      {"AB\t" + std::string(16, ' '), "AB"},
      {"A B" + std::string(7, ' ') + "\t" + std::string(8, ' '), "A B"},
      {std::string(8, ' ') + "Z" + std::string(15, ' '), std::string(8, ' ') + "Z"},
      {std::string(24, ' '), ""},
      {"ABCDEFGHIJ", "ABCDEFGHIJ"},
  };
  for (const Case& c : cases) {
    char wide[64];
    EXPECT_EQ(pac_to_str(wide, sizeof wide, c.field.data(), c.field.size()), c.want) << c.field;
    EXPECT_EQ(pac_to_string(c.field.data(), c.field.size()), c.want) << c.field;
  }
}

TEST(Fields, StrToPacPadsAndCuts) {
  char field[6];
  // The 'z' bytes show that nothing past the width is written and no NUL is added.
  std::memset(field, 'z', sizeof field);
  str_to_pac(field, 5, "AB");
  EXPECT_EQ(std::string(field, 6), "AB   z");
  str_to_pac(field, 5, "ABCDEFG");
  EXPECT_EQ(std::string(field, 6), "ABCDEz");
}

TEST(Fields, BoundedCopy) {
  char out[4] = "xyz";
  EXPECT_EQ(bounded_copy(out, sizeof out, "ABCDEF"), 3u);
  EXPECT_STREQ(out, "ABC");
  // An empty copy writes only the terminating NUL.
  EXPECT_EQ(bounded_copy(out, sizeof out, ""), 0u);
  EXPECT_STREQ(out, "");
}

}  // namespace
