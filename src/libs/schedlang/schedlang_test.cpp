// The schedule language: the scanner's tokens, the full validation of the
// admin tool's loader with its messages and lines, the rules a parse yields
// for the selection (clauses, entries, steps and where errors stop it), the
// identifier checks and the return-code expressions.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "src/libs/db/db.h"
#include "src/libs/schedlang/schedlang.h"
#include "utils/src/libs/tz/tz.h"

using namespace sch_tok;

namespace {

std::string zone_dir() {
  const char* tree = std::getenv("VZ_TREE");
  return std::string(tree != nullptr ? tree : "build/tree") + "/zoneinfo";
}

std::vector<int> tokens(const std::string& text) {
  sch_lex_begin(text.data(), text.size());
  std::vector<int> out;
  for (int i = 0; i < 64; ++i) {
    int t = sch_yylex();
    if (t == SCH_EOF) break;
    out.push_back(t);
  }
  return out;
}

struct TokenCase {
  const char* text;
  std::vector<int> want;
};

TEST(Scanner, TokenRulesAndLongestMatch) {
  const TokenCase cases[] = {
      {"schedule", {SCHEDULE}},
      {"Schedule", {SCHEDULE}},
      {"SCHEDULEX", {I18N_ID}},
      {"SCHEDULES ON1", {I18N_ID, I18N_ID}},
      {"FOLLOWS AT", {FOLLOWS, I18N_ID}},
      {"FOLLOWS A AT", {FOLLOWS, I18N_ID, AT}},
      {"FOLLOWS 12 AT", {FOLLOWS, NUMBER, AT}},
      {"ON MO, TU", {ON, DAY_OF_WEEK, ',', DAY_OF_WEEK}},
      {": a, AT", {':', I18N_ID, ',', I18N_ID}},
      {"\"a\\\" b\"", {QUOTED_STRING}},
      {"\"abc", {EXTRANEOUS, I18N_ID}},
      {"a\r\nb", {I18N_ID, EXTRANEOUS, I18N_ID}},
      {"-SA -SU SA", {SA, SU, DAY_OF_WEEK}},
      {"-SAT", {I18N_ID}},
      {"-12 DAYS", {'-', NUMBER, DAYS}},
      {"-1DAY 1DAY 12-31 5-", {I18N_ID, I18N_ID, I18N_ID, I18N_ID}},
      {"0830+1", {NUMBER, '+', NUMBER}},
      {"12:30", {NUMBER, ':', NUMBER}},
      {"a.b", {I18N_ID, '.', I18N_ID}},
      {"/usr/bin/x.sh", {FILENAME, '.', I18N_ID}},
      {"Europe/Rome 1/2 1/2/2003", {FILENAME, FILENAME, DATEVAL}},
      {"a *b c", {I18N_ID}},
      {"a*b", {I18N_ID}},
      {"@ @x", {'@', I18N_ID}},
      {"net::b", {I18N_ID, NETDELIM, I18N_ID}},
      // A drive letter needs a path after its colon: a one-letter name before
      // "::" is a network agent, before ":" a name.
      {"a::b", {I18N_ID, NETDELIM, I18N_ID}},
      {"c:\\x\\y.z c:/d", {FILENAME, '.', I18N_ID, FILENAME}},
      {"s: j", {I18N_ID, ':', I18N_ID}},
      {"(x\ny) z", {QUALIFIER, I18N_ID}},
      {"( z", {EXTRANEOUS, I18N_ID}},
      {"TZ TIMEZONE CONTINUE NEXTJOB", {TIMEZONE, TIMEZONE, NEXTJOB, NEXTJOB}},
      {"NOTEMPTY $", {NOTEMPTY, EXTRANEOUS}},
      {"a << x\n( y >> b",
       {I18N_ID, EXTRANEOUS, EXTRANEOUS, I18N_ID, EXTRANEOUS, I18N_ID, EXTRANEOUS, EXTRANEOUS, I18N_ID}},
      {"a << x\ny >> b", {I18N_ID, I18N_ID}},
      // In job state a comma closes the gate; after "&" at a line end it is
      // extraneous until a line of blanks.
      {": a &\n, b", {':', I18N_ID, EXTRANEOUS, I18N_ID}},
      {": a &\n \n, b", {':', I18N_ID, ',', I18N_ID}},
      {"SCHEDULE a &\n, b", {SCHEDULE, I18N_ID, ',', I18N_ID}},
      {"ab\\\ncd", {I18N_ID}},
      {"# x\na", {I18N_ID}},
      {"*x\\\ny\nz", {I18N_ID}},
      {"x\n#y\\\nz\nw", {I18N_ID, I18N_ID}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens(c.text), c.want) << c.text;
}

TEST(Scanner, TextsValuesAndLines) {
  std::string text = "ab\\\ncd 0042\n\nx << \n >> y\n";
  sch_lex_begin(text.data(), text.size());
  EXPECT_EQ(sch_yylex(), I18N_ID);
  EXPECT_STREQ(sch_token_text(), "abcd");
  EXPECT_EQ(sch_yylex(), NUMBER);
  EXPECT_EQ(sch_token_number(), 42);
  EXPECT_EQ(sch_line_number(), 2);
  EXPECT_EQ(sch_yylex(), I18N_ID);
  EXPECT_EQ(sch_line_number(), 4);
  EXPECT_EQ(sch_yylex(), I18N_ID);   // the comment's newline is not a line
  EXPECT_STREQ(sch_token_text(), "y");
  EXPECT_EQ(sch_line_number(), 4);
  EXPECT_EQ(sch_yylex(), SCH_EOF);
  EXPECT_EQ(sch_yylex(), SCH_EOF);
  EXPECT_EQ(sch_yylex(), SCH_EOF);
}

// ---- Full validation ----

struct ValidateCase {
  const char* text;
  int want;
  int width = 16;
};

int validate(const std::string& text, int width = 16, int* line = nullptr) {
  char msg[512];
  return sch_validate(text.data(), text.size(), width, msg, sizeof msg, line);
}

class Validate : public ::testing::Test {
 protected:
  void SetUp() override { libtz_set_zone_dir(zone_dir().c_str()); }
  void TearDown() override { libtz_set_zone_dir(nullptr); }
};

TEST_F(Validate, StatementsAndTheirMessages) {
  const ValidateCase cases[] = {
      {"", 0},
      {"SCHEDULE s ON MO : END", 0},
      {"SCHEDULE ws1#s1 FREEDAYS hol -SA -SU ON MO, WEEKDAYS, EVERYDAY FDNEXT ON REQUEST\n"
       "EXCEPT cal1 +2 WORKDAYS, FREEDAYS FDPREV\n"
       "AT 0800 +1 DAY UNTIL 2359 ONUNTIL CANC DEADLINE 1000 PRIORITY HI LIMIT 1024\n"
       "NEEDS 32 ws2#res1, r2 OPENS /tmp/a.b.c (-s %p) , ws3#\"/x y\" PROMPT p1\n"
       "PROMPT \"a\" \"b\", \"c\" CARRYFORWARD KEYSCHED FOLLOWS a.@, b.job1, w#c, net::\"x\"\n"
       "IN ORDER\n:\n"
       "job1 SCRIPTNAME \"/bin/run ^P1^\" STREAMLOGON root DESCRIPTION \"d\" RCCONDSUCC \"RC>4 AND RC<=8\"\n"
       "  RECOVERY RERUN AFTER ws#j2 ABENDPROMPT \"p\" AT 0700 FOLLOWS j0, s2.j3 EVERY 30\n"
       "w#job2 JOBFILENAME /usr/bin/x.sh STREAMLOGON user.grp, acct CONFIRMED KEYJOB\n"
       "job3 DOCOMMAND \"ls\" STREAMLOGON \"u\" OP pw AUTODOCON INTERACTIVE\n"
       "job4 ISUSERJOB =u1 STREAMLOGON a.b, c\n"
       "END\n",
       0},
      {"SCHEDULE s ON MO : j END SCHEDULE t ON TU : k END", 0},
      {"SCHEDULE s ON MO END", 63},
      {"SCHEDULE s ON MO :", 52},
      {"SCHEDULE s ON MO : j", 52},
      {"SCHEDULE s ON MO PRIORITY 99 : END", 0},
      {"SCHEDULE s ON MO PRIORITY 100 : END", 4},
      {"SCHEDULE s ON MO PRIORITY GO : END", 0},
      {"SCHEDULE s ON MO NEEDS 32 r : END", 0},
      {"SCHEDULE s ON MO NEEDS 33 r : END", 3},
      {"SCHEDULE s ON MO NEEDS 0 r : END", 3},
      {"SCHEDULE s ON MO AT 2359 : END", 0},
      {"SCHEDULE s ON MO AT 2400 : END", 1},
      {"SCHEDULE s ON MO AT 0860 : END", 1},
      {"SCHEDULE s ON MO AT 66366 : END", 1},   // 0830 in its low 16 bits only: not stored
      {"SCHEDULE s ON MO LIMIT 1024 : END", 0},
      {"SCHEDULE s ON MO LIMIT 1025 : END", 2},
      {"SCHEDULE s ON MO IN ORDER FOLLOWS a : END", 211},
      {"SCHEDULE s ON MO IN ORDER AT 0100 : END", 211},
      {"SCHEDULE s ON MO FOLLOWS a IN ORDER : END", 0},
      {"SCHEDULE s ON MO IN ORDER : j AT 0100 END", 0},
      {"SCHEDULE abcdefghi ON MO : END", 200, 8},
      {"SCHEDULE abcdefghi ON MO : END", 0, 16},
      {"SCHEDULE abcdefghijklmnopq ON MO : END", 200, 16},
      {"SCHEDULE abcdefghi#s ON MO : END", 200, 8},
      {"SCHEDULE s ON MO : abcdefghijklmnopqrstuvwxyzabcdefghijklmn END", 0, 16},
      {"SCHEDULE s ON MO : abcdefghijklmnopqrstuvwxyzabcdefghijklmno END", 200, 16},
      {"SCHEDULE s ON MO : abcdefghi END", 200, 8},
      {"SCHEDULE s ON calendar12 : END", 200},
      {"SCHEDULE 1abc ON MO : END", 201},
      {"SCHEDULE 1\xC3\xA9 ON MO : END", 0},
      {"SCHEDULE a%b ON MO : END", 202},
      {"SCHEDULE s ON 5 : END", 64},
      {"SCHEDULE s ON MO, 5 : END", 41},
      {"SCHEDULE s ON MO EXCEPT 5 : END", 64},
      {"SCHEDULE s ON 99/99/99 : END", 26},
      {"SCHEDULE s ON cal +1 : END", 44},
      {"SCHEDULE s ON cal + x : END", 42},
      {"SCHEDULE s ON MO PROMPT 5 : END", 38},
      {"SCHEDULE s ON MO PROMPT \"^open\" : END", 200},
      {"SCHEDULE s ON MO PROMPT \"^1ab^\" : END", 201},
      {"SCHEDULE s ON MO AT 0800 TZ EST : END", 0},
      {"SCHEDULE s ON MO AT 0800 tz est : END", 0},
      {"SCHEDULE s ON MO AT 0800 TZ Europe/Rome : END", 60},
      {"SCHEDULE s ON MO AT 0800 TZ Rome : END", 61},
      {"SCHEDULE s ON MO AT 0800 +1 x : END", 42},
      {"SCHEDULE s ON MO AT 0800 +x : END", 39},
      {"SCHEDULE s ON MO UNTIL 0800 ONUNTIL x : END", 214},
      {"SCHEDULE s ON MO AT x : END", 39},
      {"SCHEDULE s ON MO LIMIT x : END", 39},
      {"SCHEDULE s ON MO IN x : END", 43},
      {"SCHEDULE s ON MO FOO : END", 63},
      {"SCHEDULE s ON MO FOLLOWS a.@ : END", 0},
      {"SCHEDULE s ON MO OPENS /tmp/aaaaaaaaaaaaaaaaaaaaaaaaaaaaa : END", 56},
      {"SCHEDULE s ON MO OPENS \"\" : END", 213},
      {"SCHEDULE s ON MO : j SCRIPTNAME \"/x\" STREAMLOGON u RCCONDSUCC \"RC 4\" END", 67},
      {"SCHEDULE s ON MO : j SCRIPTNAME \"/x\" STREAMLOGON u RCCONDSUCC \"(RC=0) OR (RC>4)\" END", 0},
      {"SCHEDULE 5 ON MO : END", 38},
      {"SCHEDULE s 5 : END", 35},
      {"SCHEDULE s FREEDAYS 5 ON MO : END", 38},
      {"SCHEDULE s FREEDAYS hol 5 ON MO : END", 38},
      {"SCHEDULE s ON MO EXCEPT MO, 5 : END", 41},
      {"SCHEDULE s ON MO FOLLOWS 5 : END", 38},
      {"SCHEDULE s ON MO FOLLOWS a.5 : END", 38},
      {"SCHEDULE s ON MO NEEDS 2 5 : END", 38},
      {"SCHEDULE s ON MO OPENS 5 : END", 45},
      {"SCHEDULE s ON MO OPENS a.5 : END", 45},
      {"SCHEDULE s ON MO OPENS a.b.5 : END", 38},   // the innermost error alternative
      {"SCHEDULE s ON MO AT 0800 TZ 5 : END", 60},
      {"SCHEDULE s ON MO DEADLINE x : END", 39},
      {"SCHEDULE s ON MO PRIORITY x : END", 4},
      {"SCHEDULE s ON MO PROMPT \"a\", 5 : END", 51},
      {"ON MO", 36},
      {"SCHEDULE s ON MO : END END", 36},
  };
  for (const auto& c : cases) EXPECT_EQ(validate(c.text, c.width), c.want) << c.text;
}

TEST_F(Validate, DependencyLimitAndLongTexts) {
  std::string deps;
  for (int i = 0; i < 40; ++i) deps += (i ? ", s" : "s") + std::to_string(i);
  EXPECT_EQ(validate("SCHEDULE s ON MO FOLLOWS " + deps + " : END"), 0);
  EXPECT_EQ(validate("SCHEDULE s ON MO FOLLOWS " + deps + " NEEDS r : END"), 208);

  std::string long_path = "/" + std::string(150, 'a');
  EXPECT_EQ(validate("SCHEDULE s ON MO OPENS " + long_path + " : END"), 54);
  EXPECT_EQ(validate("SCHEDULE s ON MO PROMPT \"" + std::string(250, 'x') + "\" : END"), 0);
  EXPECT_EQ(validate("SCHEDULE s ON MO : j SCRIPTNAME \"" + std::string(256, 'x') + "\" END", 8),
            54);

  // The scanner refuses tokens and lines of 4352 bytes or more; the loader
  // hears about it instead of the process ending.
  EXPECT_EQ(validate("SCHEDULE " + std::string(5000, 'a')), -3);
  std::string continued;
  for (int i = 0; i < 5; ++i) continued += std::string(1000, ' ') + "\\\n";
  EXPECT_EQ(validate("SCHEDULE s\n" + continued + "ON MO : END"), -3);
  // A continued comment is dropped whole, however long.
  EXPECT_EQ(validate("SCHEDULE s\n*" + continued + "\nON MO : END"), 0);

  EXPECT_EQ(validate("SCHEDULE s ON MO AT 0800 TZ " + std::string(41, 'e') + " : END"), 62);
}

TEST_F(Validate, ReportsTheLineAndText) {
  int line = 0;
  char msg[64];
  std::string text = "SCHEDULE s\nON MO\nAT 2500\n:\nEND\n";
  EXPECT_EQ(sch_validate(text.data(), text.size(), 16, msg, sizeof msg, &line), 1);
  EXPECT_EQ(line, 3);
  EXPECT_NE(msg[0], '\0');
  EXPECT_EQ(sch_validate("", 0, 16, msg, sizeof msg, &line), 0);
  EXPECT_EQ(line, 0);
  EXPECT_STREQ(msg, "");
}

// ---- The rules of a schedule ----

// The rules as one line per step, in the order the selection meets them, and
// how the parse stopped.
std::vector<std::string> steps_of(const sch_rules& r) {
  auto item = [](const sch_item& it) {
    std::string t;
    switch (it.kind) {
      case sch_item_kind::kDate: t = "date " + std::to_string(it.date != 0); break;
      case sch_item_kind::kDayWord: t = it.day; break;
      case sch_item_kind::kCalendar: t = it.request != 0 ? "REQUEST" : it.calendar; break;
      case sch_item_kind::kCalendarOffset:
        t = std::string(it.calendar) + " " + std::to_string(it.offset) + it.offset_unit;
        break;
    }
    return t;
  };
  auto clause = [&item](const char* what, const std::vector<sch_clause>& list, int i) {
    std::string t = what;
    if (i < 0) return t + " -";
    for (const sch_item& it : list[static_cast<std::size_t>(i)].items) t += " " + item(it);
    return t + " rule " + std::to_string(list[static_cast<std::size_t>(i)].fd_rule);
  };
  std::vector<std::string> out;
  for (const sch_step& st : r.steps) {
    switch (st.kind) {
      case sch_step_kind::kFreedaysCheck: out.push_back(std::string("freedays ") + r.freedays); break;
      case sch_step_kind::kOnClause: out.push_back(clause("on", r.on, st.index)); break;
      case sch_step_kind::kOnEnd: out.push_back(clause("on-end", r.on, st.index)); break;
      case sch_step_kind::kExceptClause: out.push_back(clause("except", r.except, st.index)); break;
      case sch_step_kind::kExceptEnd: out.push_back(clause("except-end", r.except, st.index)); break;
      case sch_step_kind::kEntry: {
        const sch_entry& e = r.entries[static_cast<std::size_t>(st.index)];
        if (e.kind == sch_entry_kind::kAt) {
          out.push_back("at " + std::to_string(e.at_time) + "+" + std::to_string(e.at_offset) +
                        (e.at_zone[0] != '\0' ? std::string(" ") + e.at_zone : ""));
        } else if (e.kind == sch_entry_kind::kPriority) {
          out.push_back("priority " + std::to_string(e.priority));
        } else {
          out.push_back(std::string("follows ") + e.follow_cpu + "#" + e.follow_sched);
        }
        break;
      }
      case sch_step_kind::kResolve: out.push_back("resolve"); break;
    }
  }
  switch (r.stop) {
    case sch_stop::kResolved: break;
    case sch_stop::kTextEnded: out.push_back("no statement"); break;
    case sch_stop::kSyntaxError: out.push_back("error " + std::to_string(r.error_number)); break;
    case sch_stop::kScannerError: out.push_back("scanner: " + r.error_text); break;
    case sch_stop::kParserFailed: out.push_back("parser " + std::to_string(r.parse_result)); break;
    case sch_stop::kReadError: out.push_back("read error"); break;
  }
  return out;
}

class Rules : public ::testing::Test {
 protected:
  void SetUp() override { libtz_set_zone_dir(zone_dir().c_str()); }
  void TearDown() override { libtz_set_zone_dir(nullptr); }
  std::vector<std::string> parse(const std::string& text, short long_names = 1) {
    sch_parse_rules_text(text.data(), text.size(), long_names, "MASTER", &rules_);
    return steps_of(rules_);
  }
  sch_rules rules_;
};

struct RulesCase {
  const char* text;
  std::vector<std::string> want;
};

// Each clause is evaluated where the selection evaluated it: an ON clause when
// the next one begins, the last at the end of the ON clauses, and so on. The
// rule a clause is evaluated with is the one in force at that point.
TEST_F(Rules, StepsInTheSelectionsOrder) {
  const RulesCase cases[] = {
      {"schedule ws1#daily on mo, tu\nat 0630 priority 20 follows other.j1\n:\n"
       "w2#job1 scriptname \"/x\" rccondsucc \"RC 4\"\nEND",
       {"on-end mo tu rule 0", "at 630+0", "priority 20", "follows WS1#OTHER", "resolve"}},
      {"SCHEDULE s ON cal -2 weekdays FDNEXT ON 03/07/2026 FDPREV ON REQUEST : END",
       {"on CAL -2weekdays rule 2", "on date 1 rule 0", "on-end REQUEST rule 0", "resolve"}},
      // An EXCEPT clause with no rule of its own takes the one before it,
      // the last ON clause's included; the end of EXCEPT hands the schedule
      // to the resolver before its entries.
      {"SCHEDULE s ON WORKDAYS FDIGNORE EXCEPT FR EXCEPT cal1 FDPREV EXCEPT 01/01/2026 AT 0700 + 1 DAY : "
       "END",
       {"on-end WORKDAYS rule 3", "except FR rule 3", "except CAL1 rule 1",
        "except-end date 1 rule 1", "at 700+1", "resolve"}},
      {"SCHEDULE s FREEDAYS hols -SU ON cal +1 workdays FDPREV : END",
       {"freedays HOLS", "on-end CAL 1workdays rule 1", "resolve"}},
      // A quoted network-agent entry names no predecessor, and does not
      // repeat the one before.
      {"SCHEDULE s ON MO FOLLOWS a.j1, net::\"x\", net::ws#t.j2, b : END",
       {"on-end MO rule 0", "follows MASTER#A", "follows #", "follows WS#T", "follows MASTER#B",
        "resolve"}},
      {"", {"no statement"}},
  };
  for (const RulesCase& c : cases) EXPECT_EQ(parse(c.text), c.want) << c.text;
  parse("SCHEDULE ws#s\nON MO\n:\nj1\nEND\n");
  EXPECT_STREQ(rules_.cpu, "WS");
  EXPECT_STREQ(rules_.name, "S");
  parse("SCHEDULE s FREEDAYS hols -SU ON MO : END");
  EXPECT_STREQ(rules_.cpu, "MASTER");
  EXPECT_EQ(rules_.weekend, kSaturdayFree);
}

// An error stops the parse after the steps before it: the selection reports
// it only when none of them ended the schedule's evaluation. Whatever follows
// the first job is never read.
TEST_F(Rules, ErrorsStopAfterTheStepsBeforeThem) {
  const RulesCase cases[] = {
      // The time is read after the ON clauses: a schedule not on the date
      // never reaches it.
      {"SCHEDULE s ON cal -2 weekdays AT 9999 : END", {"on-end CAL -2weekdays rule 0", "error 1"}},
      // An invalid date in a clause comes before the clause before it is
      // evaluated, in the second item of a clause after the first.
      {"SCHEDULE s ON MO, 02/30/2026 : END", {"error 26"}},
      {"SCHEDULE s ON MO ON 02/30/2026 : END", {"error 26"}},
      {"SCHEDULE s ON MO ON TU, 02/30/2026 : END", {"on MO rule 0", "error 26"}},
      {"SCHEDULE s ON EVERYDAY EXCEPT FR EXCEPT SA, 02/30/2026 : END",
       {"on-end EVERYDAY rule 0", "except FR rule 0", "error 26"}},
      {"SCHEDULE s ON MO END", {"on-end MO rule 0", "error 63"}},
      {"SCHEDULE s ON MO :", {"on-end MO rule 0", "error 52"}},
      {"SCHEDULE s ON MO : j1 rccondsucc \"RC >\" END", {"on-end MO rule 0", "resolve"}},
  };
  for (const RulesCase& c : cases) EXPECT_EQ(parse(c.text), c.want) << c.text;
  EXPECT_EQ(parse("SCHEDULE abcdefghi ON MO : END", 0), std::vector<std::string>{"error 200"});
  EXPECT_TRUE(rules_.reaches_error());
  EXPECT_FALSE(rules_.error_text.empty());
}

// The selection checks times in 16 bits, as the stored texts of the whole
// installation have always been checked; the loader checks the whole number.
// The scanner and parser keep their state per thread: two threads parsing at
// once each get what one thread alone gets. (Texts whose actions reach the
// dates, zone and message layers are left out: those layers keep process-wide
// caches.)
TEST_F(Rules, TwoThreadsParseAtOnce) {
  const std::vector<std::string> texts = {
      "SCHEDULE a ON MO, TU AT 0630 PRIORITY 20 FOLLOWS b.j1 : j1 END",
      "SCHEDULE b ON WORKDAYS FDIGNORE EXCEPT FR EXCEPT cal1 FDPREV : END",
      "SCHEDULE ws#c FREEDAYS hols -SU ON cal +1 workdays FDPREV FOLLOWS x, y, z : END",
      "SCHEDULE d ON REQUEST AT 2359 + 3 DAYS : j END",
  };
  std::vector<std::vector<std::string>> alone;
  for (const std::string& t : texts) alone.push_back(parse(t));
  auto work = [&](std::size_t first, std::vector<std::string>* wrong) {
    sch_rules r;
    for (int round = 0; round < 300; ++round) {
      const std::size_t i = (first + static_cast<std::size_t>(round)) % texts.size();
      sch_parse_rules_text(texts[i].data(), texts[i].size(), 1, "MASTER", &r);
      if (steps_of(r) != alone[i]) wrong->push_back(texts[i]);
    }
  };
  std::vector<std::string> wrong1, wrong2;
  std::thread t1(work, 0, &wrong1);
  std::thread t2(work, 1, &wrong2);
  t1.join();
  t2.join();
  EXPECT_TRUE(wrong1.empty()) << wrong1.front();
  EXPECT_TRUE(wrong2.empty()) << wrong2.front();
}

TEST_F(Rules, TimesAreCheckedInSixteenBits) {
  struct TimeCase {
    const char* text;
    bool accepted;
  };
  const TimeCase cases[] = {
      {"SCHEDULE s ON MO AT 2359 : END", true},
      {"SCHEDULE s ON MO AT 2400 : END", false},
      {"SCHEDULE s ON MO AT 0860 : END", false},
      {"SCHEDULE s ON MO AT 66366 : END", true},   // 0830 in its low 16 bits
      {"SCHEDULE s ON MO AT 67936 : END", false},  // 2400 in its low 16 bits
  };
  for (const auto& c : cases) {
    parse(c.text);
    EXPECT_EQ(rules_.stop == sch_stop::kResolved, c.accepted) << c.text;
  }
}

// A source that fails part-way: the parse stops with a read error after the
// steps it took, and the lines after the failure are never asked for.
TEST_F(Rules, ASourceThatFails) {
  struct Failing final : sch_text_source {
    std::string text;
    std::size_t pos = 0, fail_at = 0;
    int next() override {
      if (pos == fail_at) return -2;
      return pos < text.size() ? static_cast<unsigned char>(text[pos++]) : -1;
    }
  };
  Failing src;
  src.text = "SCHEDULE s\nON MO\nEXCEPT TU\n:\nj1\nEND\n";
  // The scanner reads a line ahead of the parser: the ON clause is complete
  // only once the line after it is read, and so for EXCEPT.
  src.fail_at = src.text.find("EXCEPT");
  sch_parse_rules(src, 1, "MASTER", &rules_);
  EXPECT_EQ(steps_of(rules_), (std::vector<std::string>{"read error"}));
  src.pos = 0;
  src.fail_at = src.text.find(":");
  sch_parse_rules(src, 1, "MASTER", &rules_);
  EXPECT_EQ(steps_of(rules_), (std::vector<std::string>{"on-end MO rule 0", "read error"}));
}

TEST_F(Rules, BlocksInterruptsOnlyDuringTheParse) {
  sigset_t before, after;
  sigprocmask(SIG_SETMASK, nullptr, &before);
  parse("SCHEDULE s ON MO : END");
  sigprocmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&before, SIGINT), sigismember(&after, SIGINT));
}

TEST_F(Rules, DebugSwitches) {
  // SCHDEBUG bits: 1 the parser's trace and 2 the scanner's on standard error,
  // 4 a listing of the finished lines on standard output.
  struct DebugCase {
    const char* bits;
    bool want_err;
    bool want_listing;
  };
  const DebugCase cases[] = {{"0", false, false}, {"1", true, false}, {"2", true, false},
                             {"4", false, true}, {"7", true, true}};
  for (const auto& c : cases) {
    setenv("SCHDEBUG", c.bits, 1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    parse("SCHEDULE s\nON MO\n:\nEND");
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    unsetenv("SCHDEBUG");
    EXPECT_EQ(rules_.stop, sch_stop::kResolved) << c.bits;
    EXPECT_EQ(!err.empty(), c.want_err) << c.bits;
    EXPECT_EQ(out.find("Filename being parsed : stdin") != std::string::npos, c.want_listing)
        << c.bits;
    EXPECT_EQ(out.find("    2: ON MO\n") != std::string::npos, c.want_listing) << c.bits;
  }
}

// ---- Identifier checks ----

TEST(Identifiers, Checks) {
  const char* plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-$";
  EXPECT_EQ(is_valid_id("abc", plain, 0, 8), 0);
  EXPECT_EQ(is_valid_id("abcdefghi", plain, 0, 8), 200);
  EXPECT_EQ(is_valid_id("a*b", plain, 0, 8), 202);
  EXPECT_EQ(is_valid_id("9ab", plain, 0, 8), 201);
  EXPECT_EQ(is_valid_id("9ab", plain, 1, 8), 0);
  EXPECT_EQ(is_valid_id("9\xC3\xA9", plain, 0, 8), 0);
  EXPECT_EQ(is_valid_ascii_id("a\xC3\xA9", plain, 0, 8), 202);
  EXPECT_EQ(is_valid_ascii_id("9a", plain, 0, 8), 201);

  std::size_t pos = 0;
  char name[16];
  int msgnum = 0;
  const char* text = "x ^P1^ \\^no y ^P2^ ^open";
  EXPECT_EQ(get_parm_name(text, &pos, name, sizeof name, &msgnum), 1);
  EXPECT_STREQ(name, "P1");
  EXPECT_EQ(get_parm_name(text, &pos, name, sizeof name, &msgnum), 1);
  EXPECT_STREQ(name, "P2");
  EXPECT_EQ(get_parm_name(text, &pos, name, sizeof name, &msgnum), -1);
  EXPECT_EQ(msgnum, 200);
  pos = 0;
  EXPECT_EQ(get_parm_name("none", &pos, name, sizeof name, &msgnum), 0);
}

// One rule for names: sch_valid_name accepts exactly the names that a text can
// give a schedule or a workstation, at the widths of a database of version 0
// and of later versions.
TEST(Identifiers, ValidNamesAreTheNamesTheParserAccepts) {
  struct NameCase {
    const char* name;
    int want;  // at a width of 16; at 8, 200 for a name longer than 8
  };
  const NameCase cases[] = {
      {"PAY1", 0},
      {"pay-1_x", 0},
      {"PAY$1", 202},  // in the identifier check's set, but the scanner never puts it in a name
      {"$PAY", 201},
      {"9PAY", 201},
      {"_PAY", 201},
      {"-PAY", 201},
      {"NINECHARS", 0},
      {"SIXTEENCHARACTER", 0},
      {"SEVENTEENCHARACTE", 200},
      {"AT", 0},  // a keyword's spelling names something after '#'
      {"A B", 202},
      {"A*B", 202},
      {"A@B", 202},
      {"A/B", 202},
      {"P.1", 202},
      {"PAY\xC3\x89", 0},  // the bytes of other alphabets pass as letters
  };
  for (const NameCase& c : cases) {
    for (short version : {0, 1}) {
      const int width = m_name_width(version);
      SCOPED_TRACE(std::string(c.name) + " at width " + std::to_string(width));
      const int want = std::strlen(c.name) > static_cast<std::size_t>(width) ? 200 : c.want;
      EXPECT_EQ(sch_valid_name(c.name, width), want);
      for (const std::string& text :
           {"SCHEDULE MASTER#" + std::string(c.name) + "\nON EVERYDAY\n:\nJOB1\nEND\n",
            "SCHEDULE " + std::string(c.name) + "#S1\nON EVERYDAY\n:\nJOB1\nEND\n"}) {
        char msg[512];
        EXPECT_EQ(sch_validate(text.data(), text.size(), width, msg, sizeof msg, nullptr) == 0,
                  want == 0)
            << text;
      }
    }
  }
}

// ---- Return-code expressions ----

struct RcCase {
  const char* text;
  int kind;
  const char* offending;
};

TEST(ReturnCodes, ValidationKinds) {
  rc_language lang;
  defineRCLanguage(lang);
  const RcCase cases[] = {
      {"RC>4", 0, ""},
      {"RC > 4 AND RC <= 8", 0, ""},
      {"(RC=0) OR (RC=4)", 0, ""},
      {"NOT (RC != 0)", 0, ""},
      {"RC <> 3", 0, ""},
      {"((RC=0) OR TRUE) AND NOT FALSE", 0, ""},
      {"RC >", 0, ""},
      {"RC", 0, ""},
      {"RC = +5 OR RC = -5", 0, ""},
      {"RC 4", 2, "4"},
      {"RC = X", 4, "X"},
      {"RC = 5X", 4, "5X"},
      {"4 > RC", 4, "RC"},
      {"", 3, ""},
      {"   ", 3, ""},
      {"(RC=0", 1, "("},
      {"RC=0)", 1, ")"},
      {")RC=0(", 3, ")RC=0("},
      {"RC ((RC=0))", 2, "Expr"},   // a reduced group shows as Expr, whatever it held
      {"(RC=0) (RC=1 OR (RC=2))", 2, "RC=1 OR Expr"},
      {"(RC=0) (RC=4)", 2, "RC=4"},
      {"(RC 1) OR RC=2", 2, "1"},
      {"AND RC=1", 4, "AND"},
  };
  for (const auto& c : cases) {
    rc_exception ex;
    rc_validate(lang, c.text, ex);
    EXPECT_EQ(ex.kind, c.kind) << c.text;
    if (c.kind != 0) {
      EXPECT_EQ(ex.text, c.offending) << c.text;
    }
  }
}

TEST(ReturnCodes, EntryUpperCasesAndFormats) {
  char text[] = "rc>4 and rc<8";
  char error[256] = "";
  EXPECT_EQ(ValidateQVDRCMap(text, error, sizeof error), 1);
  EXPECT_STREQ(text, "RC>4 AND RC<8");
  char bad[] = "rc = x";
  EXPECT_EQ(ValidateQVDRCMap(bad, error, sizeof error), 0);
  EXPECT_NE(error[0], '\0');
  EXPECT_EQ(ValidateQVDRCMap(nullptr, error, sizeof error), 0);
}

TEST(ReturnCodes, Helpers) {
  using sch_rc::parseInt;
  EXPECT_EQ(sch_rc::trim("  a b  "), "a b");
  EXPECT_EQ(sch_rc::trim("\ta\t"), "\ta\t");
  EXPECT_EQ(sch_rc::split(" a  b ,c", ' '), (std::vector<std::string>{"a", "b", ",c"}));
  rc_exception ex;
  EXPECT_EQ(parseInt("+5", ex), 5);
  EXPECT_EQ(parseInt("-5", ex), -5);
  EXPECT_EQ(parseInt("0042", ex), 42);
  EXPECT_EQ(ex.kind, 0);
  parseInt("5x", ex);
  EXPECT_EQ(ex.kind, 1);
  EXPECT_EQ(ex.text, "Numeric error");
  rc_exception wrap;
  parseInt("99999999999", wrap);   // no overflow check, and no undefined behaviour
  EXPECT_EQ(wrap.kind, 0);
}

}  // namespace
