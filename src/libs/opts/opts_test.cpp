/*
 * Tests the options library with GoogleTest: the word splitter on option and schedule-list lines,
 * the key search over one open stream, and, through the Home fixture, m_get_opts, the date-format
 * and sync-level readers, the home-directory search from argv[0], TARVELHOME and PATH, name
 * qualification, and the workstation, master and database names. The fixture builds a fresh
 * installation under a temporary directory with an executable bin/vezerira and a kovrin/ folder,
 * then points qual_file at it. The home directory and the cached workstation names are
 * process-wide state, so tests that change them call use_home or reset_cpu_names, and TearDown
 * restores the working directory, TARVELHOME and PATH.
 */
#include "src/libs/opts/opts_int.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

// ---- Word splitter ----

struct Word {
  // The word's text as the splitter copied it.
  std::string text;
  // The character that ended the word, NUL at the end of the line.
  char end;
};

// Runs one splitter over line and returns its words, checking that each length matches its text
// and that current starts at 0; it then releases the list and the splitter, which is freed with
// free as opts.h asks. A length of 0 means the whole line.
std::vector<Word> split(const char* line, const char* seps, const char* rest, int length = 0) {
  token_ctl* ctl = token_control(0, seps, rest, nullptr, 0, 0, 0, 0, 0, 0);
  EXPECT_NE(ctl, nullptr);
  token_list list{};
  EXPECT_EQ(tokenize(line, length, ctl, &list), &list);
  std::vector<Word> out;
  for (int i = 0; i < list.count; ++i) {
    EXPECT_EQ(list.words[i].length, static_cast<int>(std::strlen(list.words[i].text)));
    out.push_back({list.words[i].text, list.words[i].end_char});
  }
  EXPECT_EQ(list.current, 0);
  free_token_list(&list);
  std::free(ctl);
  return out;
}

// Renders each word as [text] followed by its end character, with NUL shown as \0 and newline as
// \n. For example "key = value" gives "[key]=[value]\0": key ended by '=' and value by the end of
// the line.
std::string show(const std::vector<Word>& words) {
  std::string s;
  for (const auto& w : words) {
    s += "[" + w.text + "]";
    if (w.end == '\0') s += "\\0";
    else if (w.end == '\n') s += "\\n";
    else s += w.end;
  }
  return s;
}

// Separators for option lines: blank, tab, newline and '='. The tests pair them with '#' as the
// rest-of-line set.
constexpr const char* kOptSeps = " \t\n=";

TEST(Tokenize, OptionLines) {
  // Blanks around a word are skipped, and a following '=' is reported as its end, yet two '=' in a
  // row give an empty word. Trailing separators make no word. Everything after '#' is one word,
  // with its leading blank kept. Quotes of any of the three kinds are dropped and protect
  // separators. A closing quote ends the word with NUL. Brackets nest, and quotes inside them
  // protect a closing bracket. An unclosed quote or bracket drops that word and ends the split.
  const struct {
    const char* line;
    const char* want;
  } kCases[] = {
      {"key = value", "[key]=[value]\\0"},
      {"key=value\n", "[key]=[value]\\n"},
      {"  key\t=\tvalue  \n", "[key]=[value] "},
      {"BM Check File=300 # comment", "[BM] [Check] [File]=[300]#[ comment]\\0"},
      {"start # = 5", "[start]#[ = 5]\\0"},
      {"start =", "[start]="},
      {"a==b", "[a]=[]=[b]\\0"},
      {"company = 'Night Shift'\n", "[company]=[Night Shift]\\n"},
      {"company = \"a = b\" x", "[company]=[a = b] [x]\\0"},
      {"company = `q`", "[company]=[q]\\0"},
      {"'a b'c", "[a b]\\0[c]\\0"},
      {"x = (a (b) 'c)' d) y", "[x]=[a (b) 'c)' d] [y]\\0"},
      {"x = [a]{b}", "[x]=[a]\\0[b]\\0"},
      {"x = 'unclosed", "[x]="},
      {"x = (unclosed [ ] ", "[x]="},
      {"x = ( 'a)' ", "[x]="},
      {"", ""},
      {"   \n", ""},
      {"#", "[]#[]\\0"},
  };
  // Each line is split with '#' as the rest-of-line set and compared in show's form.
  for (const auto& c : kCases) {
    EXPECT_EQ(show(split(c.line, kOptSeps, "#")), c.want) << c.line;
  }
}

TEST(Tokenize, ScheduleListLines) {
  // Blanks are not separators here: a name with a blank in it is one word.
  const struct {
    // With '#' and newline as separators and '*' as rest of line, leading blanks are dropped but
    // inner and trailing ones stay ("cpu1 " before '#'). Everything after '*' is one word, '#' and
    // '=' included, and a '#' at the end makes no empty word after it.
    const char* line;
    const char* want;
  } kCases[] = {
      {"cpu1#sked1", "[cpu1]#[sked1]\\0"},
      {"sked1", "[sked1]\\0"},
      {"  sked1", "[sked1]\\0"},
      {"sked1 sked2", "[sked1 sked2]\\0"},
      {"cpu1 # sked1\n", "[cpu1 ]#[sked1]\\n"},
      {"a*rest # of = it", "[a]*[rest # of = it]\\0"},
      {"cpu1#", "[cpu1]#"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(show(split(c.line, "#\n", "*")), c.want) << c.line;
  }
}

TEST(Tokenize, LengthLimitsTheLine) {
  // Length 3 stops after "abc", so its end is reported as NUL rather than the blank that follows
  // in the full text.
  EXPECT_EQ(show(split("abc def", kOptSeps, "#", 3)), "[abc]\\0");
  // Length 7 cuts the line to "abc 'de", an unclosed quote, so that word is dropped and "abc"
  // keeps its blank end.
  EXPECT_EQ(show(split("abc 'def'", kOptSeps, "#", 7)), "[abc] ");
}

TEST(Tokenize, ReusedListAndManyWords) {
  // 2000 words check that a long line keeps every word, the last one intact. The list is then
  // reused and released twice.
  token_ctl* ctl = token_control(0, kOptSeps, "#", nullptr, 0, 0, 0, 0, 0, 0);
  ASSERT_NE(ctl, nullptr);
  std::string line;
  for (int i = 0; i < 2000; ++i) line += "w" + std::to_string(i) + " ";
  token_list list{};
  ASSERT_NE(tokenize(line.c_str(), 0, ctl, &list), nullptr);
  ASSERT_EQ(list.count, 2000);
  EXPECT_STREQ(list.words[1999].text, "w1999");
  // A second split into the same list releases the first words.
  ASSERT_NE(tokenize("one two", 0, ctl, &list), nullptr);
  ASSERT_EQ(list.count, 2);
  EXPECT_STREQ(list.words[1].text, "two");
  free_token_list(&list);
  // Releasing the list sets count to 0, so the second free_token_list below has nothing left to
  // release.
  EXPECT_EQ(list.count, 0);
  free_token_list(&list);
  std::free(ctl);
}

TEST(Tokenize, SetsAreBoundedAndEndSetsReported) {
  // Sixteen separator characters are given, but only the first ten ("0123456789") are kept, so '9'
  // separates and 'A' does not.
  token_ctl* ctl = token_control(0, "0123456789ABCDEF", "#", nullptr, 0, 0, 0, 0, 0, 0);
  ASSERT_NE(ctl, nullptr);
  EXPECT_EQ(std::strlen(ctl->separators), static_cast<std::size_t>(kTokenSetMax));
  token_list list{};
  // "x9y#z" ends its words by a separator, by the rest-of-line '#' and by the end of the line,
  // giving one word for each end_set value.
  ASSERT_NE(tokenize("x9y#z", 0, ctl, &list), nullptr);
  ASSERT_EQ(list.count, 3);
  EXPECT_EQ(list.words[0].end_set, TOKEN_END_SEPARATOR);
  EXPECT_EQ(list.words[1].end_set, TOKEN_END_REST_OF_LINE);
  EXPECT_EQ(list.words[2].end_set, TOKEN_END_NONE);
  // 'A' is beyond the first ten characters, so it does not separate.
  ASSERT_NE(tokenize("xAy", 0, ctl, &list), nullptr);
  ASSERT_EQ(list.count, 1);
  EXPECT_STREQ(list.words[0].text, "xAy");
  free_token_list(&list);
  // A null line gives an empty list, not a failure.
  EXPECT_EQ(tokenize(nullptr, 0, ctl, &list), &list);
  EXPECT_EQ(list.count, 0);
  std::free(ctl);
}

TEST(Tokenize, AnyLineSplitsWithinItsBounds) {
  token_ctl* ctl = token_control(0, kOptSeps, "#", nullptr, 0, 0, 0, 0, 0, 0);
  ASSERT_NE(ctl, nullptr);
  // Fixed seed, so a failing line recurs on every run.
  std::mt19937 rng(11);
  const std::string alphabet = "ab =#'\"`([{}]) \t\n*";
  token_list list{};
  // 5000 random lines of 0 to 59 characters, drawn from an alphabet heavy in quotes, brackets,
  // separators and '#'. Each is split with a random length of 0 to 69, which may exceed the line,
  // and 0 means all of it.
  for (int i = 0; i < 5000; ++i) {
    std::string line(rng() % 60, ' ');
    for (auto& ch : line) ch = alphabet[rng() % alphabet.size()];
    ASSERT_NE(tokenize(line.c_str(), static_cast<int>(rng() % 70), ctl, &list), nullptr);
    std::size_t total = 0;
    for (int w = 0; w < list.count; ++w) {
      ASSERT_EQ(list.words[w].length, static_cast<int>(std::strlen(list.words[w].text)));
      total += static_cast<std::size_t>(list.words[w].length);
    }
    // Whatever the input, the words together hold no more characters than the line. There are at
    // most one more word than characters, since "#" already gives two empty words.
    EXPECT_LE(total, line.size()) << line;
    EXPECT_LE(list.count, static_cast<int>(line.size()) + 1) << line;
  }
  free_token_list(&list);
  std::free(ctl);
}

// ---- Key search over one open file ----

std::unique_ptr<FILE, int (*)(FILE*)> temp_stream(const std::string& content) {
  // An anonymous temporary file holding content, left at its end by the write. The found cases
  // therefore show that find_keyword reads from the beginning of the stream. The stream is closed
  // with fclose when the pointer goes.
  FILE* f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  std::fwrite(content.data(), 1, content.size(), f);
  return {f, &std::fclose};
}

TEST(FindKeyword, OptionLineSyntax) {
  // A comment of 255 characters fills one 255-character read exactly, so "start = 7" after it is
  // read as a line of its own. The 300-character key is split across reads likewise, and none of
  // its pieces is "k".
  const std::string long_comment = "#" + std::string(254, 'x');  // 255 characters
  const struct {
    std::string content;
    const char* key;
    int want_found;
    const char* want_value;
  } kCases[] = {
      {"start = 0600\n", "start", 1, "0600"},
      {"start=0600\n", "start", 1, "0600"},
      {"START = 0600\n", "start", 1, "0600"},
      {"start =\n", "start", 1, ""},
      {"start = # none\n", "start", 1, ""},
      {"BM Check File=300 # comment\n", "bmcheckfile", 1, "300"},
      {"BmCheckFile=300\n", "BMCHECKFILE", 1, "300"},
      {"bm check file = 300\n", "bmcheckfile", 1, "300"},
      {"bm check file = 300\n", "bm", 0, ""},
      {"* start = 5\n", "start", 0, ""},
      {"#start = 5\n", "start", 0, ""},
      {" start = 5\n", "start", 1, "5"},
      {"start # = 5\n", "start", 0, ""},
      {"start 5\n", "start", 0, ""},
      {"company = 'Night Shift'\n", "company", 1, "Night Shift"},
      {"company = Night Shift\n", "company", 1, "Night"},
      {"company = MiXeD\n", "company", 1, "MiXeD"},
      {"start = 5\nstart = 6\n", "start", 1, "5"},
      {"other = 1\n\nx\nstart = 6\n", "start", 1, "6"},
      {"start = 'unclosed\n", "start", 1, ""},
      {"key = value = more\n", "key", 1, "value"},
      // A physical line longer than 255 characters is read as several lines.
      {long_comment + "start = 7\n", "start", 1, "7"},
      {std::string(300, 'k') + " = 1\n", "k", 0, ""},
      {"start = " + std::string(400, '9') + "\n", "start", 1, nullptr},
  };
  for (const auto& c : kCases) {
    auto f = temp_stream(c.content);
    // A writable copy, because find_keyword lower-cases the key in place.
    char key[64];
    std::strcpy(key, c.key);
    char value[kOptValueSize];
    // Prefilled so that the not-found cases show the value is emptied.
    std::strcpy(value, "junk");
    EXPECT_EQ(find_keyword(f.get(), key, value), c.want_found) << c.content;
    if (c.want_value != nullptr) {
      EXPECT_STREQ(value, c.want_value) << c.content;
    }
    // Even the 400-digit value must fit the 256-byte buffer with its NUL.
    EXPECT_LT(std::strlen(value), static_cast<std::size_t>(kOptValueSize));
    for (const char* p = key; *p; ++p) EXPECT_FALSE(*p >= 'A' && *p <= 'Z');
    // lookup_keyword gives the same value (it rewinds the stream first).
    char value2[kOptValueSize];
    lookup_keyword(key, f.get(), value2);
    EXPECT_STREQ(value2, value);
  }
}

// ---- Installation fixture: a home directory with bin/, kovrin/ ----

class Home : public ::testing::Test {
 protected:
  // Saves the working directory and the two variables the home search reads. It then creates a
  // directory from a mkdtemp template under TMPDIR, or /tmp when that is unset or empty. realpath
  // resolves the new directory so that home_ compares equal to paths built from getcwd, which are
  // resolved too.
  void SetUp() override {
    saved_cwd_ = getcwd(cwd_buf_, sizeof cwd_buf_) ? cwd_buf_ : "/";
    save_env("TARVELHOME", &saved_tarvelhome_);
    save_env("PATH", &saved_path_);
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vzoptsXXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    char real[PATH_MAX];
    ASSERT_NE(realpath(buf.data(), real), nullptr);
    root_ = real;
    home_ = root_ + "/inst";
    mkdir_p("inst/bin");
    mkdir_p("inst/kovrin");
    // Mode 0755, since the PATH search passes over files that are not executable.
    write("inst/bin/vezerira", "#!/bin/sh\n", 0755);
    use_home(home_);
  }

  // Returns to the saved directory before the tree is removed, restores the environment, and
  // forgets the cached names so the next test does not see this installation's workstation.
  void TearDown() override {
    if (chdir(saved_cwd_.c_str()) != 0) ADD_FAILURE() << "cannot go back";
    restore_env("TARVELHOME", saved_tarvelhome_);
    restore_env("PATH", saved_path_);
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    reset_cpu_names();
  }

  // Leaves out empty when the variable is unset, so restore_env unsets it instead of setting it to
  // an empty string.
  static void save_env(const char* name, std::optional<std::string>* out) {
    const char* v = std::getenv(name);
    if (v) *out = v;
  }
  static void restore_env(const char* name, const std::optional<std::string>& v) {
    if (v) setenv(name, v->c_str(), 1);
    else unsetenv(name);
  }

  // qual_file takes the home as the program path less its last two components, here home itself.
  // With home "" the path is "/bin/vezerira", whose home is empty. Cached workstation names are
  // dropped, as they were read under the previous home.
  void use_home(const std::string& home) {
    std::string argv0 = home + "/bin/vezerira";
    char* argv[] = {argv0.data(), nullptr};
    qual_file(argv);
    setUseQualHome(1);
    reset_cpu_names();
  }

  // Runs the home search for one program path and returns what it found, empty when nothing.
  std::string home_from(const char* argv0) {
    std::string a = argv0;
    char* argv[] = {a.data(), nullptr};
    qual_file(argv);
    return get_qual_homedir();
  }

  void mkdir_p(const std::string& rel) {
    std::error_code ec;
    std::filesystem::create_directories(root_ + "/" + rel, ec);
    ASSERT_FALSE(ec) << rel;
  }
  // Replaces the file under root_ and sets its mode explicitly, so the umask does not decide
  // whether it is executable.
  void write(const std::string& rel, const std::string& content, mode_t mode = 0644) {
    const std::string path = root_ + "/" + rel;
    {
      std::ofstream out(path, std::ios::trunc);
      out << content;
    }
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  // symlink stores target as written, so a relative target is resolved from the link's own
  // directory.
  void link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(symlink(target.c_str(), (root_ + "/" + rel).c_str()), 0) << rel;
  }

  // root_ is the resolved temporary directory; home_ is root_/inst, the installation.
  std::string root_, home_, saved_cwd_;
  char cwd_buf_[PATH_MAX];
  std::optional<std::string> saved_tarvelhome_, saved_path_;
};

// ---- Table reader ----

TEST_F(Home, DefaultsWithoutFiles) {
  int flags[8];
  // Every byte is 0x55, so each 0 afterwards shows that its flag was written.
  std::memset(flags, 0x55, sizeof flags);
  short start = 99, nmport = 0, syslog = 0, carry = 0, shortidlen = 0;
  int jmjobtablesize = 0, bmcheckdeadline = 7;
  char company[kOptValueSize] = "junk";
  // Eight options of different destination kinds, none set in any file; each receives its default.
  ASSERT_EQ(m_get_opts(flags, OPT_START, &start, OPT_NMPORT, &nmport, OPT_SYSLOGLOCAL, &syslog,
                       OPT_CARRYFORWARD, &carry, OPT_SHORTIDLEN, &shortidlen, OPT_JMJOBTABLESIZE,
                       &jmjobtablesize, OPT_BMCHECKDEADLINE, &bmcheckdeadline, OPT_COMPANY, company, 0),
            0);
  EXPECT_EQ(start, 0);
  EXPECT_EQ(nmport, 31111);
  EXPECT_EQ(syslog, -1);
  EXPECT_EQ(carry, 1);
  EXPECT_EQ(shortidlen, 8);
  EXPECT_EQ(jmjobtablesize, 160);
  EXPECT_EQ(bmcheckdeadline, 0);
  EXPECT_STREQ(company, "");
  // Eight options were requested, so all eight flags are written, each 0.
  for (int f : flags) EXPECT_EQ(f, 0);
}

struct OptCase {
  const char* global;  // kovrin/globalopts content, or null for no file
  const char* local;   // localopts content, or null
  int code;
  long want;            // number, yes/no byte or mode
  // Expected source flag: 1 only when a line set the option to a value it accepts.
  int want_flag;
};

// Fetches one option into a destination of its kind (short, int, text or char) and returns it
// widened to long. Text options return 0, with the text in text when one is given. Only the codes
// OptionKinds uses are listed; every other code is treated as a char destination.
long fetch(int code, int* flag, char* text = nullptr) {
  short s = 0;
  int l = 0;
  char c = 0;
  char t[kOptValueSize];
  switch (code) {
    case OPT_START: case OPT_NMPORT: case OPT_CARRYFORWARD: case OPT_HISTORY:
      m_get_opts(flag, code, &s, 0);
      return s;
    case OPT_MMUNLINK: case OPT_BMCHECKFILE: case OPT_JMJOBTABLESIZE:
      m_get_opts(flag, code, &l, 0);
      return l;
    case OPT_COMPANY: case OPT_NETWORKNAME: case OPT_VORTALADIRECTORY:
      m_get_opts(flag, code, text ? text : t, 0);
      return 0;
    default:
      m_get_opts(flag, code, &c, 0);
      return c;
  }
}

TEST_F(Home, OptionKinds) {
  // A number is read from its leading digits ("12ab" gives 12) and a 16-bit value wraps: 70000 -
  // 65536 = 4464. A value with no leading digit, a sign or a leading blank keeps the default with
  // flag 0. Yes/no accepts y, yes, t, true and on as 1, and n, false, off and OF as 0, case
  // ignored; anything else keeps 0 with flag 0. Unknown carry-forward and IP-validation words keep
  // their defaults, and each option is read from its own file only.
  const OptCase kCases[] = {
      {"start = 0600\n", nullptr, OPT_START, 600, 1},
      {"start =\n", nullptr, OPT_START, 0, 0},
      {"start = x6\n", nullptr, OPT_START, 0, 0},
      {"start = -5\n", nullptr, OPT_START, 0, 0},
      {"start = 12ab\n", nullptr, OPT_START, 12, 1},
      {"start = 70000\n", nullptr, OPT_START, 4464, 1},
      {nullptr, "start = 600\n", OPT_START, 0, 0},  // start is read from globalopts only
      {"history = 3\n", "history = 4\n", OPT_HISTORY, 3, 1},
      {nullptr, "nmport = 40000\n", OPT_NMPORT, -25536, 1},
      {nullptr, "mmunlink = 40000\n", OPT_MMUNLINK, -25536, 1},
      {nullptr, "mmunlink = 70000\n", OPT_MMUNLINK, 4464, 1},
      {nullptr, "mmunlink = 123456789012345678901234567890\n", OPT_MMUNLINK, 2770, 1},
      {nullptr, "BM Check File=300 # comment\n", OPT_BMCHECKFILE, 300, 1},
      {nullptr, "bmcheckfile = ' 300'\n", OPT_BMCHECKFILE, 120, 0},
      {"bmcheckfile = 5\n", nullptr, OPT_BMCHECKFILE, 120, 0},
      {nullptr, "bmstats = y\n", OPT_BMSTATS, 1, 1},
      {nullptr, "bmstats = Yes\n", OPT_BMSTATS, 1, 1},
      {nullptr, "bmstats = TRUE\n", OPT_BMSTATS, 1, 1},
      {nullptr, "bmstats = t\n", OPT_BMSTATS, 1, 1},
      {nullptr, "bmstats = on\n", OPT_BMSTATS, 1, 1},
      {nullptr, "bmstats = off\n", OPT_BMSTATS, 0, 1},
      {nullptr, "bmstats = OF\n", OPT_BMSTATS, 0, 1},
      {nullptr, "bmstats = n\n", OPT_BMSTATS, 0, 1},
      {nullptr, "bmstats = false\n", OPT_BMSTATS, 0, 1},
      {nullptr, "bmstats = o\n", OPT_BMSTATS, 0, 0},
      {nullptr, "bmstats = maybe\n", OPT_BMSTATS, 0, 0},
      {nullptr, "bmstats = yess\n", OPT_BMSTATS, 0, 0},
      {nullptr, "bmstats =\n", OPT_BMSTATS, 0, 0},
      {nullptr, "bmstats = yesyesyesyesyesyesyes\n", OPT_BMSTATS, 0, 0},
      {"timezoneenable = yes\n", nullptr, OPT_TIMEZONEENABLE, 1, 1},
      {"carryforward = ALL\n", nullptr, OPT_CARRYFORWARD, 2, 1},
      {"carryforward = No\n", nullptr, OPT_CARRYFORWARD, 0, 1},
      {"carryforward = everything\n", nullptr, OPT_CARRYFORWARD, 1, 0},
      {nullptr, "nmipvalidate = Full\n", OPT_NMIPVALIDATE, 1, 1},
      {nullptr, "nmipvalidate = none\n", OPT_NMIPVALIDATE, 0, 1},
      {nullptr, "nmipvalidate = partial\n", OPT_NMIPVALIDATE, 0, 0},
      {nullptr, nullptr, OPT_CONSTANT_YES, 1, 0},
  };
  // Both files are removed first so that each case sees only its own files.
  for (const auto& c : kCases) {
    unlink((home_ + "/kovrin/globalopts").c_str());
    unlink((home_ + "/localopts").c_str());
    if (c.global) write("inst/kovrin/globalopts", c.global);
    if (c.local) write("inst/localopts", c.local);
    // Prefilled with 77 so that a 0 shows the flag was written.
    int flag = 77;
    const long got = fetch(c.code, &flag);
    const std::string what = std::string(c.global ? c.global : "-") + " / " + (c.local ? c.local : "-");
    EXPECT_EQ(got, c.want) << what;
    EXPECT_EQ(flag, c.want_flag) << what;
  }
}

TEST_F(Home, TextOptionsAndFlagOrder) {
  write("inst/kovrin/globalopts", "company = 'Night Shift'\nstart = 0600\n");
  write("inst/localopts", "bm check file = 300\n");
  int flags[4] = {9, 9, 9, 9};
  char company[kOptValueSize] = "";
  char network[kOptValueSize] = "x";
  short start = 0;
  int bmcheckfile = 0;
  char yes = 0;
  // The list ends at the first 0 code, so &start is never read and only flags[0] is written.
  m_get_opts(flags, OPT_COMPANY, company, 0, &start);  // the list ends at code 0
  EXPECT_STREQ(company, "Night Shift");
  EXPECT_EQ(flags[0], 1);
  EXPECT_EQ(flags[1], 9);
  // A code outside 1..77 passes its destination by and takes no flag.
  int unused = 0;
  // Codes 78 and -1 each consume one destination and take no flag. The four valid codes therefore
  // fill flags[0..3] in order: network from an absent key (0), start from globalopts (1),
  // bmcheckfile from localopts (1) and the constant yes (0).
  m_get_opts(flags, OPT_NETWORKNAME, network, 78, &unused, OPT_START, &start, -1, &unused,
             OPT_BMCHECKFILE, &bmcheckfile, OPT_CONSTANT_YES, &yes, 0);
  EXPECT_STREQ(network, "");
  EXPECT_EQ(start, 600);
  EXPECT_EQ(bmcheckfile, 300);
  EXPECT_EQ(yes, 1);
  EXPECT_EQ(flags[0], 0);
  EXPECT_EQ(flags[1], 1);
  EXPECT_EQ(flags[2], 1);
  EXPECT_EQ(flags[3], 0);
  // The skipped destinations are not written.
  EXPECT_EQ(unused, 0);
}

TEST_F(Home, OptionsFileThatIsNotAFile) {
  // A directory in place of localopts and a FIFO in place of globalopts are both refused as not
  // regular files. Every option keeps its default, and the date-format reader fails with its
  // buffer untouched. Opening a FIFO for reading with no writer would wait.
  mkdir_p("inst/localopts");
  ASSERT_EQ(mkfifo((home_ + "/kovrin/globalopts").c_str(), 0644), 0);
  int flags[2] = {5, 5};
  short start = 1;
  int bmcheckfile = 1;
  m_get_opts(flags, OPT_START, &start, OPT_BMCHECKFILE, &bmcheckfile, 0);
  EXPECT_EQ(start, 0);
  EXPECT_EQ(bmcheckfile, 120);
  EXPECT_EQ(flags[0], 0);
  EXPECT_EQ(flags[1], 0);
  char buf[kOptValueSize] = "untouched";
  EXPECT_EQ(u_get_date_format_opt(buf), -1);
  EXPECT_STREQ(buf, "untouched");
}

TEST_F(Home, DateFormatAndSyncLevel) {
  char buf[kOptValueSize] = "untouched";
  // Without localopts both readers fail and leave buf as it was.
  EXPECT_EQ(u_get_date_format_opt(buf), -1);
  EXPECT_EQ(u_get_sync_level(buf), -1);
  EXPECT_STREQ(buf, "untouched");
  // A file without the keys gives the defaults.
  write("inst/localopts", "other = 1\n");
  EXPECT_EQ(u_get_date_format_opt(buf), 0);
  EXPECT_STREQ(buf, "1");
  EXPECT_EQ(u_get_sync_level(buf), 0);
  EXPECT_STREQ(buf, "high");
  // Keys match with blanks and case ignored, and values keep their case ("Low").
  write("inst/localopts", "Date Format = 2\nsync level = Low\n");
  EXPECT_EQ(u_get_date_format_opt(buf), 0);
  EXPECT_STREQ(buf, "2");
  EXPECT_EQ(u_get_sync_level(buf), 0);
  EXPECT_STREQ(buf, "Low");
  // A line with an empty value stores an empty string over the default.
  write("inst/localopts", "dateformat =\n");
  EXPECT_EQ(u_get_date_format_opt(buf), 0);
  EXPECT_STREQ(buf, "");
}

// ---- Home directory ----

TEST_F(Home, HomeFromProgramPath) {
  // With TARVELHOME set, an absolute program path still gives its own home, /x/y from
  // /x/y/bin/vezerira. A bare name or a relative path gives TARVELHOME instead.
  setenv("TARVELHOME", "/other", 1);
  EXPECT_EQ(home_from("/x/y/bin/vezerira"), "/x/y");
  EXPECT_EQ(home_from("vezerira"), "/other");
  EXPECT_EQ(home_from("bin/vezerira"), "/other");
  unsetenv("TARVELHOME");
  ASSERT_EQ(chdir(home_.c_str()), 0);
  // Without it, a relative path is completed from the current directory.
  EXPECT_EQ(home_from("bin/vezerira"), home_);
  ASSERT_EQ(chdir((home_ + "/bin").c_str()), 0);
  EXPECT_EQ(home_from("./vezerira"), home_);
  // The result is not normalised: from home_/bin, "../bin/vezerira" becomes
  // home_/bin/../bin/vezerira, and cutting two components leaves home_/bin/..
  EXPECT_EQ(home_from("../bin/vezerira"), home_ + "/bin/..");
  // "/vezerira" has fewer than two components above the name, so the home is empty.
  EXPECT_EQ(home_from("/vezerira"), "");
  char* none[] = {nullptr};
  qual_file(none);
  EXPECT_STREQ(get_qual_homedir(), "");
  // A null argv is accepted and still returns 0.
  EXPECT_EQ(qual_file(nullptr), 0);
}

TEST_F(Home, HomeAlongPath) {
  unsetenv("TARVELHOME");
  ASSERT_EQ(chdir("/"), 0);
  // Elements are tried in order; /nonexistent and the empty element (here /) lack the program, so
  // home_/bin supplies it.
  setenv("PATH", ("/nonexistent::" + home_ + "/bin:").c_str(), 1);
  EXPECT_EQ(home_from("vezerira"), home_);

  // An empty element is the current directory.
  ASSERT_EQ(chdir((home_ + "/bin").c_str()), 0);
  setenv("PATH", "/nonexistent::/also-not", 1);
  EXPECT_EQ(home_from("vezerira"), home_);
  setenv("PATH", "", 1);
  EXPECT_EQ(home_from("vezerira"), home_);
  ASSERT_EQ(chdir("/"), 0);

  // / has no vezerira, and with PATH unset nothing is found at all.
  setenv("PATH", "/nonexistent:/", 1);
  EXPECT_EQ(home_from("vezerira"), "");
  unsetenv("PATH");
  EXPECT_EQ(home_from("vezerira"), "");

  // A file that is not executable is passed over.
  mkdir_p("noexec");
  write("noexec/vezerira", "x", 0644);
  setenv("PATH", (root_ + "/noexec:" + home_ + "/bin").c_str(), 1);
  EXPECT_EQ(home_from("vezerira"), home_);
  // So is a directory of that name.
  mkdir_p("dir/vezerira");
  setenv("PATH", (root_ + "/dir:" + home_ + "/bin").c_str(), 1);
  EXPECT_EQ(home_from("vezerira"), home_);
}

TEST_F(Home, PathThroughSymbolicLinks) {
  unsetenv("TARVELHOME");
  ASSERT_EQ(chdir("/"), 0);
  // A chain of 9 links ending at the program is followed to its home.
  mkdir_p("nine");
  // l1 points at the program, each later l at the one before, and nine/vezerira at l8: nine links
  // in all.
  std::string target = home_ + "/bin/vezerira";
  for (int i = 1; i < 9; ++i) {
    const std::string rel = "nine/l" + std::to_string(i);
    link(target, rel);
    target = root_ + "/" + rel;
  }
  link(target, "nine/vezerira");
  setenv("PATH", (root_ + "/nine").c_str(), 1);
  EXPECT_EQ(home_from("vezerira"), home_);

  // One more link makes the chain too long: that element is passed over.
  mkdir_p("ten");
  // ten/vezerira points at nine/vezerira, making a chain of ten links.
  link(root_ + "/nine/vezerira", "ten/vezerira");
  setenv("PATH", (root_ + "/ten").c_str(), 1);
  EXPECT_EQ(home_from("vezerira"), "");
  mkdir_p("other/bin");
  // An empty file is enough when it is executable; its home is root_/other.
  write("other/bin/vezerira", "", 0755);
  setenv("PATH", (root_ + "/ten:" + root_ + "/other/bin").c_str(), 1);
  EXPECT_EQ(home_from("vezerira"), root_ + "/other");

  // A loop ends the search of its element.
  mkdir_p("loop");
  // vezerira and b point at each other, so resolving never reaches a file, and the next element
  // supplies the home.
  link(root_ + "/loop/b", "loop/vezerira");
  link(root_ + "/loop/vezerira", "loop/b");
  setenv("PATH", (root_ + "/loop:" + home_ + "/bin").c_str(), 1);
  EXPECT_EQ(home_from("vezerira"), home_);

  // Relative link text is read from the link's own directory.
  mkdir_p("usr/bin");
  // Resolved from root_/usr/bin, this text leads to root_/inst/bin/vezerira.
  link("../../inst/bin/vezerira", "usr/bin/vezerira");
  setenv("PATH", (root_ + "/usr/bin").c_str(), 1);
  EXPECT_EQ(home_from("vezerira"), home_);

  // A dangling or empty-looking link gives nothing.
  mkdir_p("dangling");
  link(root_ + "/nowhere", "dangling/vezerira");
  setenv("PATH", (root_ + "/dangling").c_str(), 1);
  EXPECT_EQ(home_from("vezerira"), "");
}

TEST_F(Home, ResolveAndAbsolute) {
  char path[kQualPathMax];
  std::strcpy(path, (home_ + "/bin/vezerira").c_str());
  // An executable regular file gives 1; a directory gives 0 even with F_OK, and so does a null
  // path.
  EXPECT_EQ(resolve_links(path, X_OK), 1);
  std::strcpy(path, (home_ + "/bin").c_str());
  EXPECT_EQ(resolve_links(path, F_OK), 0);
  EXPECT_EQ(resolve_links(nullptr, F_OK), 0);

  ASSERT_EQ(chdir(home_.c_str()), 0);
  std::strcpy(path, "bin/vezerira");
  // A relative path is joined to the current directory.
  EXPECT_EQ(convert_pathname_to_absolute_pathname(path), 0);
  EXPECT_EQ(std::string(path), home_ + "/bin/vezerira");
  std::strcpy(path, "localopts");
  EXPECT_EQ(convert_pathname_to_absolute_pathname(path), 0);
  EXPECT_EQ(std::string(path), home_ + "/localopts");
  std::strcpy(path, "no/such/dir/file");
  // A directory that cannot be entered gives -1 and empties path.
  EXPECT_EQ(convert_pathname_to_absolute_pathname(path), -1);
  EXPECT_STREQ(path, "");
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(std::string(cwd), home_);  // the current directory is left alone
}

TEST(PathNames, CutAndClassify) {
  // mkhomedir cuts two components: /opt/sched/bin/vezerira becomes /opt/sched, and a/b/c becomes
  // a. /bin/vezerira, a bare name and the empty string all become "".
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"/opt/sched/bin/vezerira", "/opt/sched"},
      {"/bin/vezerira", ""},
      {"a/b/c", "a"},
      {"vezerira", ""},
      {"", ""},
  };
  for (const auto& c : kCases) {
    char buf[64];
    std::strcpy(buf, c.in);
    mkhomedir(buf);
    EXPECT_STREQ(buf, c.want) << c.in;
  }
  EXPECT_EQ(is_absolute_path("/x"), 1);
  EXPECT_EQ(is_absolute_path("x/y"), 0);
  EXPECT_EQ(is_absolute_path(nullptr), 0);
  EXPECT_EQ(is_relative_path("x/y"), 1);
  // Any slash counts, so "/x" is both absolute and relative.
  EXPECT_EQ(is_relative_path("/x"), 1);
  EXPECT_EQ(is_relative_path("x"), 0);
}

TEST_F(Home, QualifyNames) {
  use_home("/x/y");
  // Trailing blanks and tabs are trimmed, then the home and a '/' are put before relative names.
  // Names starting with '/' or '\\', or with a drive letter and colon, stay as they are. max
  // counts characters without the NUL: "/x/y/data" is 9, so max 9 fits, while 8 returns -1 with
  // the name trimmed but unqualified. An empty name gives "/x/y/".
  const struct {
    const char* in;
    int max;
    const char* want;
    int want_len;
  } kCases[] = {
      {"data", 4095, "/x/y/data", 9},
      {"data  \t", 4095, "/x/y/data", 9},
      {"kovrin/globalopts", 4095, "/x/y/kovrin/globalopts", 22},
      {"/etc/x", 4095, "/etc/x", 6},
      {"/etc/x  ", 4095, "/etc/x", 6},
      {"\\x", 4095, "\\x", 2},
      {"D:\\x", 4095, "D:\\x", 4},
      {"d:/x", 4095, "d:/x", 4},
      {"data", 9, "/x/y/data", 9},   // exactly fits
      {"data", 8, "data", -1},       // one short: left as it was
      {"data  ", 8, "data", -1},
      {"", 4095, "/x/y/", 5},
  };
  for (const auto& c : kCases) {
    char buf[kQualPathMax];
    std::strcpy(buf, c.in);
    EXPECT_EQ(qual_filename(buf, c.max), c.want_len) << c.in;
    EXPECT_STREQ(buf, c.want) << c.in;
  }
  // A name measured only up to max_length characters.
  char buf[16];
  std::memcpy(buf, "abcdefgh", 8);
  EXPECT_EQ(qual_bindir_filename(buf, 4), -1);
  EXPECT_STREQ(buf, "abcd");

  // No home directory: names go under the root.
  use_home("");
  std::strcpy(buf, "data");
  EXPECT_EQ(qual_filename(buf, 15), 5);
  EXPECT_STREQ(buf, "/data");
}

// ---- Identity ----

std::string this_cpu() {
  // 17 bytes: a name of at most 16 characters and its NUL.
  char buf[kCpuNameMax + 1];
  return u_get_this_cpu(buf);
}

std::string master_cpu() {
  char buf[kCpuNameMax + 1];
  return m_get_master_cpu(buf);
}

TEST_F(Home, ThisWorkstation) {
  const struct {
    const char* localopts;
    const char* config;
    const char* want;
  } kCases[] = {
      {"thiscpu = ws01\n", nullptr, "WS01"},
      {"thiscpu ws01\n", nullptr, "WS01"},
      {"ThisCPU=ws01 # here\n", nullptr, "WS01"},
      {"cpuid = ws02\n", nullptr, "WS02"},
      {"thiscpu = abcdefghijklmnopqrst\n", nullptr, "ABCDEFGHIJKLMNOP"},
      {"# thiscpu = no\nthiscpu = yes1\n", nullptr, "YES1"},
      {"this cpu = ws01\n", "thiscpu = cfg\n", "CFG"},  // words are not joined here
      {"thiscpu # ws01\nthiscpu = ws03\n", nullptr, "WS03"},
      {nullptr, "cpuid = cfg2\n", "CFG2"},
      {"thiscpu = 'ws 4'\n", nullptr, "WS 4"},
  };
  for (const auto& c : kCases) {
    unlink((home_ + "/localopts").c_str());
    unlink((home_ + "/config").c_str());
    if (c.localopts) write("inst/localopts", c.localopts);
    if (c.config) write("inst/config", c.config);
    // The name is cached once found, so each case starts by forgetting it.
    reset_cpu_names();
    EXPECT_EQ(this_cpu(), c.want) << (c.localopts ? c.localopts : "-");
  }
  // Once found, the name is kept even when the file changes.
  write("inst/localopts", "thiscpu = later\n");
  EXPECT_EQ(this_cpu(), "WS 4");
}

TEST_F(Home, ThisWorkstationFromNodeName) {
  struct utsname u {};
  ASSERT_EQ(tarvel_uname(&u), 0);
  std::string want(u.nodename, strnlen(u.nodename, 8));
  for (char& ch : want) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // An empty thiscpu makes the name come from the uname node name, upper-cased and cut to its
  // first 8 characters.
  write("inst/localopts", "thiscpu =\nmaster = m\n");
  EXPECT_EQ(this_cpu(), want);
  // A null buffer is refused with -1.
  EXPECT_EQ(tarvel_uname(nullptr), -1);
}

TEST_F(Home, MasterWorkstation) {
  const struct {
    const char* localopts;
    const char* globalopts;
    const char* config;
    const char* want;
  } kCases[] = {
      {nullptr, "master = ms01\n", nullptr, "MS01"},
      {"other = 1\n", "mastercpu = ms02\n", nullptr, "MS02"},
      {"master = loc\n", "master = glob\n", "master = cfg\n", "LOC"},
      {nullptr, nullptr, "master = cfg\n", "CFG"},
      {"master = 'ms03   '\n", nullptr, nullptr, "MS03"},
      {"master=ws02\n", nullptr, nullptr, "WS02"},
      {"master = abcdefghijklmnopqrst\n", nullptr, nullptr, "ABCDEFGHIJKLMNOP"},
      {"thiscpu = ws01\n", nullptr, nullptr, ""},
      {nullptr, nullptr, nullptr, ""},
  };
  for (const auto& c : kCases) {
    unlink((home_ + "/localopts").c_str());
    unlink((home_ + "/kovrin/globalopts").c_str());
    unlink((home_ + "/config").c_str());
    if (c.localopts) write("inst/localopts", c.localopts);
    if (c.globalopts) write("inst/kovrin/globalopts", c.globalopts);
    if (c.config) write("inst/config", c.config);
    reset_cpu_names();
    EXPECT_EQ(master_cpu(), c.want) << (c.localopts ? c.localopts : "-");
  }
  // While no name is found every call searches again.
  write("inst/kovrin/globalopts", "master = late\n");
  EXPECT_EQ(master_cpu(), "LATE");
}

TEST_F(Home, DatabaseFileDirectories) {
  const struct {
    const char* localopts;
    int kind;
    const char* name;
    std::string want;
  } kCases[] = {
      {"kovrindirectory = /data/db\n", DBFILE_DATABASE, "mastsked", "/data/db/mastsked"},
      {"kovrindirectory = /data/db/\n", DBFILE_DATABASE, "mastsked", "/data/db/mastsked"},
      {"kovrindirectory = db\n", DBFILE_DATABASE, "mastsked", "db/mastsked"},
      {"kovrindirectory =\n", DBFILE_DATABASE, "mastsked", home_ + "/kovrin/mastsked"},
      {"other = 1\n", DBFILE_DATABASE, "mastsked", home_ + "/kovrin/mastsked"},
      {"other = 1\n", DBFILE_NETWORK, "Security", home_ + "/network/Security"},
      {"tarvelnetworkdirectory = /net\n", DBFILE_NETWORK, "x", "/net/x"},
      {"parametersdirectory = parms\n", DBFILE_PARAMETERS, "parameters", "parms/parameters"},
      {"kovrindirectory = /d\n", DBFILE_PARAMETERS, "parameters", home_ + "/parameters"},
      {"kovrindirectory = /d\n", 7, "x", home_ + "/x"},
  };
  for (const auto& c : kCases) {
    write("inst/localopts", c.localopts);
    char name[kQualPathMax];
    std::strcpy(name, c.name);
    EXPECT_EQ(qualify_database_filename(c.kind, name), 0) << c.localopts;
    EXPECT_EQ(std::string(name), c.want) << c.localopts;
  }
  // Without localopts the call fails and name is left unchanged, even though every kind has a
  // default.
  unlink((home_ + "/localopts").c_str());
  char name[kQualPathMax] = "mastsked";
  EXPECT_EQ(qualify_database_filename(DBFILE_DATABASE, name), -1);
  EXPECT_STREQ(name, "mastsked");
}

}  // namespace
