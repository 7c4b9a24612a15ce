#include "src/libs/db/db.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/libs/keyed/keyed.h"
#include "src/libs/opts/opts.h"
#include "utils/src/libs/dates/dates.h"
#include "utils/src/libs/text/text.h"

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A small installation in a fresh temporary directory: localopts names this
// workstation, kovrin/globalopts the master.
class Installation {
 public:
  Installation(const std::string& this_cpu, const std::string& master) {
    char templ[] = "/tmp/vzdbXXXXXX";
    root_ = mkdtemp(templ);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "kovrin");
    write_file(root_ / "localopts", "thiscpu = " + this_cpu + "\n");
    write_file(root_ / "kovrin" / "globalopts", "master = " + master + "\n");
    std::string arg0 = (root_ / "bin" / "prog").string();
    std::vector<char> a(arg0.begin(), arg0.end());
    a.push_back('\0');
    char* argv[] = {a.data(), nullptr};
    qual_file(argv);
    setUseQualHome(1);
    reset_cpu_names();
  }
  ~Installation() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path db(const char* name) const { return root_ / "kovrin" / name; }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

int epoch(int ccyymmdd) { return yymmdd_to_epoch(ccyymmdd, 0); }

m_sched_rec sched(const std::string& cpu, const std::string& name) {
  m_sched_rec r;
  std::memset(&r, ' ', sizeof(r));
  r.date = 0;
  str_to_pac(r.cpu, sizeof(r.cpu), cpu);
  str_to_pac(r.sched, sizeof(r.sched), name);
  return r;
}

m_cal_rec cal(const std::string& name, const std::string& text = "") {
  m_cal_rec r;
  str_to_pac(r.name, sizeof(r.name), name);
  str_to_pac(r.text, sizeof(r.text), text);
  return r;
}

std::string err_text(m_dbhandle* h) {
  char buf[M_MSG_SIZE];
  unsigned short len = 0;
  m_access_err_msg(h, buf, &len);
  EXPECT_EQ(len, std::strlen(buf));
  return buf;
}

class DbTest : public ::testing::TestWithParam<short> {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    inst_ = std::make_unique<Installation>("MASTER", "MASTER");
    char msg[M_MSG_SIZE];
    ASSERT_EQ(m_open_data_access(&h_, 0, msg, GetParam()), 0);
  }
  void TearDown() override { m_close_data_access(&h_); }

  short version() const { return GetParam(); }
  int width() const { return GetParam() == 0 ? 8 : 16; }

  std::vector<std::string> read_lines(const char* cpu, const char* name, int* rc_out) {
    std::vector<std::string> lines;
    char line[M_LINE_SIZE];
    int cursor = 0;
    int rc;
    while ((rc = m_read_schedule(h_, cpu, name, line, &cursor)) == 0) lines.emplace_back(line);
    *rc_out = rc;
    return lines;
  }

  std::vector<std::string> walk(const char* cpu_pat, const char* sched_pat) {
    std::vector<std::string> out;
    m_sched_rec r{};
    int cursor = 0;
    int rc;
    while ((rc = m_find_schedules(h_, cpu_pat, sched_pat, &cursor, &r)) == 0) {
      EXPECT_EQ(cursor, 1);
      out.push_back(pac_to_string(r.cpu, 16) + "#" + pac_to_string(r.sched, 16));
    }
    EXPECT_EQ(rc, M_END);
    return out;
  }

  std::unique_ptr<Installation> inst_;
  m_dbhandle* h_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Versions, DbTest, ::testing::Values(short{0}, short{1}));

TEST_P(DbTest, MasterCreatesMissingFilesWithTheHandleVersion) {
  ASSERT_EQ(m_open_file(h_, M_FILE_MASTSKED), 0);
  // A new "mastsked" is a header only, with both key layouts.
  EXPECT_EQ(fs::file_size(inst_->db("mastsked")), 94u);
  std::ifstream in(inst_->db("mastsked"));
  std::string header;
  std::getline(in, header);
  EXPECT_EQ(header.substr(0, 6), "AH0001");
  EXPECT_EQ(header.substr(6, 4), version() == 0 ? "0000" : "0001");
  EXPECT_EQ(header.substr(26, 4), "0001");
  EXPECT_EQ(header.substr(30, 12), version() == 0 ? "005200000010" : "008A00000020");
  short v = -1;
  char msg[M_MSG_SIZE];
  EXPECT_EQ(m_check_db_version(M_FILE_MASTSKED, 0, msg, &v), 0);
  EXPECT_EQ(v, version());
  EXPECT_EQ(m_get_db_version(h_, &v), 0);
  EXPECT_EQ(v, version());
  // Every file of the database is made, whatever the version.
  for (int number = M_FILE_MASTSKED; number <= M_FILE_PROMPTS; ++number)
    EXPECT_EQ(m_open_file(h_, number), 0) << number << ": " << err_text(h_);
  EXPECT_TRUE(fs::exists(inst_->root() / "parameters"));
  EXPECT_TRUE(fs::exists(inst_->db("prompts")));
}

TEST(DbVersion, MissingFileOffTheMasterIsCode15) {
  setenv("TZ", "UTC", 1);
  Installation inst("AGENT", "MASTER");
  short v = 0;
  char msg[M_MSG_SIZE] = {};
  EXPECT_EQ(m_check_db_version(M_FILE_MASTSKED, 0, msg, &v), M_NOFILE);
  EXPECT_NE(std::string(msg), "");
  EXPECT_FALSE(fs::exists(inst.db("mastsked")));
  {
    m_dbhandle* h = nullptr;
    ASSERT_EQ(m_open_data_access(&h, 0, msg, 1), 0);
    EXPECT_EQ(m_open_file(h, M_FILE_MASTSKED), M_NOFILE);
    m_err_record rec{};
    EXPECT_EQ(m_fill_access_err(h, M_FILE_MASTSKED, &rec), M_NOFILE);
    EXPECT_STREQ(rec.catalog, "VortalaCat");
    EXPECT_EQ(rec.set, 2076);
    EXPECT_EQ(rec.number, M_NOFILE);
    EXPECT_EQ(rec.category, 2);
    m_close_data_access(&h);
  }
  // Files other than the four core ones report the keyed-file failure.
  m_dbhandle* h = nullptr;
  ASSERT_EQ(m_open_data_access(&h, 0, msg, 1), 0);
  EXPECT_EQ(m_open_file(h, M_FILE_CALENDARS), M_KEYED);
  int code = 0, detail = 0;
  m_da_check(h, &code, &detail);
  EXPECT_EQ(code, M_KEYED);
  EXPECT_EQ(detail, TARV_EOPEN);
  m_close_data_access(&h);
  EXPECT_EQ(h, nullptr);
}

// A file that exists but may not be read is not "missing": the master must not
// try to create it again, which would replace the real cause with "file exists".
TEST(DbVersion, UnreadableFileOnTheMasterKeepsItsOwnCause) {
  setenv("TZ", "UTC", 1);
  Installation inst("MASTER", "MASTER");
  char msg[M_MSG_SIZE] = {};
  short v = 0;
  ASSERT_EQ(m_check_db_version(M_FILE_MASTSKED, 0, msg, &v), 0);  // made here
  ASSERT_TRUE(fs::exists(inst.db("mastsked")));
  fs::permissions(inst.root(), fs::perms::owner_all | fs::perms::group_exec |
                                   fs::perms::others_exec);
  fs::permissions(inst.root() / "kovrin", fs::perms::owner_all | fs::perms::group_exec |
                                              fs::perms::others_exec);
  chmod(inst.db("mastsked").c_str(), 0600);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    // Root reads anything; the check needs a user the permissions apply to.
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    char cmsg[M_MSG_SIZE] = {};
    short cv = 0;
    const int rc = m_check_db_version(M_FILE_MASTSKED, 0, cmsg, &cv);
    const std::string out = std::to_string(rc) + "|" + cmsg;
    (void)!write(pipefd[1], out.data(), out.size());
    _exit(0);
  }
  close(pipefd[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(got.substr(0, 2), "0|");
  EXPECT_EQ(got.find("exists"), std::string::npos) << got;
  EXPECT_NE(got.find("ermission"), std::string::npos) << got;
}

TEST(DbHandle, NullAndForeignHandles) {
  int code = -1, detail = -1;
  EXPECT_EQ(m_da_check(nullptr, &code, &detail), M_NOHANDLE);
  EXPECT_EQ(code, M_NOHANDLE);
  EXPECT_EQ(detail, 0);
  alignas(16) char foreign[4096] = {};
  auto* f = reinterpret_cast<m_dbhandle*>(foreign);
  EXPECT_EQ(m_da_check(f, &code, &detail), M_NOTHANDLE);
  EXPECT_EQ(m_lock_schedules(f), M_NOTHANDLE);
  EXPECT_EQ(m_lock_schedules(nullptr), M_NOHANDLE);
  m_close_data_access(&f);  // left alone
  EXPECT_EQ(f, reinterpret_cast<m_dbhandle*>(foreign));
}

TEST_P(DbTest, UnlockBeforeOpenAndEmptyTextAfterSuccess) {
  EXPECT_EQ(m_unlock_schedules(h_), M_NOTOPEN);
  EXPECT_EQ(m_unlock_calendars(h_), M_NOTOPEN);
  EXPECT_EQ(m_lock_schedules(h_), 0);
  char buf[M_MSG_SIZE] = "junk";
  unsigned short len = 99;
  EXPECT_EQ(m_access_err_msg(h_, buf, &len), 0);
  EXPECT_EQ(len, 0);
  EXPECT_STREQ(buf, "");
  // A second lock is refused by the keyed layer: code 14 with its text.
  EXPECT_EQ(m_lock_schedules(h_), M_KEYED);
  EXPECT_NE(err_text(h_), "");
  EXPECT_EQ(m_unlock_schedules(h_), 0);
}

TEST_P(DbTest, WalksEverySchedulePatternsAndCursors) {
  const std::vector<std::pair<std::string, std::string>> stored = {
      {"WSB", "ZETA"}, {"WSA", "BETA"}, {"WSB", "ALPHA"}, {"WSA", "ALPHA"}, {"XY", "ALPHA"}};
  for (const auto& [c, n] : stored) {
    const std::vector<std::string> lines = {"SCHEDULE " + c + "#" + n, "END"};
    const m_sched_rec r = sched(c, n);
    ASSERT_EQ(m_write_schedule(h_, &r, lines), 0) << err_text(h_);
  }
  EXPECT_EQ(walk("@", "@"), (std::vector<std::string>{"WSA#ALPHA", "WSA#BETA", "WSB#ALPHA",
                                                      "WSB#ZETA", "XY#ALPHA"}));
  EXPECT_EQ(walk("WSB", "@"), (std::vector<std::string>{"WSB#ALPHA", "WSB#ZETA"}));
  EXPECT_EQ(walk("@", "ALPHA"), (std::vector<std::string>{"WSA#ALPHA", "WSB#ALPHA", "XY#ALPHA"}));
  EXPECT_EQ(walk("NONE", "@"), std::vector<std::string>{});

  // Cursor 2 returns the named schedule again, or the first match after its place.
  m_sched_rec r = sched("WSA", "BETA");
  int cursor = 2;
  ASSERT_EQ(m_find_schedules(h_, "@", "@", &cursor, &r), 0);
  EXPECT_EQ(cursor, 1);
  EXPECT_EQ(pac_to_string(r.sched, 16), "BETA");
  ASSERT_EQ(m_find_schedules(h_, "@", "@", &cursor, &r), 0);
  EXPECT_EQ(pac_to_string(r.cpu, 16) + "#" + pac_to_string(r.sched, 16), "WSB#ALPHA");
  r = sched("WSA", "CHARLIE");
  cursor = 2;
  ASSERT_EQ(m_find_schedules(h_, "@", "@", &cursor, &r), 0);
  EXPECT_EQ(pac_to_string(r.cpu, 16) + "#" + pac_to_string(r.sched, 16), "WSB#ALPHA");
  r = sched("XY", "ZZZ");
  cursor = 2;
  EXPECT_EQ(m_find_schedules(h_, "@", "@", &cursor, &r), M_END);
}

TEST_P(DbTest, ReadsTextOfTheRememberedScheduleWithoutEndingTheWalk) {
  for (const char* c : {"AA", "AB", "BA"}) {
    const std::vector<std::string> lines = {std::string("SCHEDULE ") + c + "#S", "ON EVERYDAY",
                                            "END"};
    const m_sched_rec r = sched(c, "S");
    ASSERT_EQ(m_write_schedule(h_, &r, lines), 0);
  }
  const m_sched_rec empty = sched("AC", "EMPTY");
  ASSERT_EQ(m_write_schedule(h_, &empty, std::vector<std::string>{}), 0);

  // Walking "A@": reading the text of the schedule just found keeps the
  // pattern selection of the walk, so "BA" never comes back.
  m_sched_rec r{};
  int cursor = 0;
  std::vector<std::string> seen;
  int rc;
  while ((rc = m_find_schedules(h_, "A@", "@", &cursor, &r)) == 0) {
    const std::string c = pac_to_string(r.cpu, 16);
    const std::string n = pac_to_string(r.sched, 16);
    int lrc = 0;
    const auto lines = read_lines(c.c_str(), n.c_str(), &lrc);
    EXPECT_EQ(lrc, M_END);
    seen.push_back(c + ":" + std::to_string(lines.size()));
  }
  EXPECT_EQ(rc, M_END);
  EXPECT_EQ(seen, (std::vector<std::string>{"AA:3", "AB:3", "AC:0"}));

  // A schedule that is not the remembered one is read by its key first.
  int lrc = 0;
  EXPECT_EQ(read_lines("BA", "S", &lrc),
            (std::vector<std::string>{"SCHEDULE BA#S", "ON EVERYDAY", "END"}));
  EXPECT_EQ(lrc, M_END);
  read_lines("NO", "SUCH", &lrc);
  EXPECT_EQ(lrc, M_NOTFOUND);
}

TEST(DbKeys, SameKeyRememberKeyAndMakeKey) {
  char rem[M_REMEMBERED_SIZE];
  remember_key(rem, 8, "WS1     ", 8, "SCHED   ");
  EXPECT_STREQ(rem, "WS1\x1fSCHED");
  EXPECT_TRUE(same_key("WS1", "SCHED", rem));
  EXPECT_FALSE(same_key("WS1", "SCHEDX", rem));
  EXPECT_FALSE(same_key("WS1", "", rem));
  remember_key(rem, 8, "CAL1    ", 0, nullptr);
  EXPECT_STREQ(rem, "CAL1");
  EXPECT_TRUE(same_key("CAL1", "", rem));
  EXPECT_FALSE(same_key("", "", ""));
  EXPECT_STREQ(make_2_key(8, "AB", 8, "CDEFGHIJKL"), "AB      CDEFGHIJ");
  EXPECT_STREQ(make_2_key(8, "NAME", 0, nullptr), "NAME    ");
}

TEST(DbKeys, MatchFunctionsSplitTheKeyInTwoFields) {
  struct Case {
    int width;
    const char* key;
    const char* pattern;
    int want;
  };
  const Case cases[] = {
      {8, "WS01    SCHED1  ", "WS01\x1f@", 1},  // trailing blanks are disregarded
      {8, "WS01    SCHED1  ", "WS0?\x1fSCHED1", 1},
      {8, "WS01    SCHED1  ", "WS02\x1f@", 0},
      {8, "WS01    SCHED1  ", "@\x1fSCHED2", 0},
      {16, "WS01            SCHED1          ", "@\x1fSCH@", 1},
      {16, "WS01            SCHED1          ", "WS01\x1fOTHER", 0},
  };
  for (const Case& c : cases) {
    const int got = c.width == 8 ? match_2_fields(c.key, c.pattern, 0, 0)
                                 : match_exp_cpu_sched(c.key, c.pattern, 0, 0);
    EXPECT_EQ(got != 0, c.want != 0) << c.key << " / " << c.pattern;
  }
}

TEST_P(DbTest, LongLinesAreStoredAsContinuationsAndComeBackWhole) {
  const std::string l300(300, 'x');
  const std::string l127bs = std::string(126, 'a') + "\\";
  const std::string l128(128, 'b');
  const std::string l253 = std::string(252, 'c') + "\\";
  // 127 characters ending in a backslash once the trailing blanks are gone.
  const std::string l127bs_blanks = std::string(126, 'd') + "\\ ";
  const std::vector<std::string> lines = {"SCHEDULE W#S", l300, l127bs, l128, l253,
                                          l127bs_blanks, "trailing   ", "END"};
  const m_sched_rec r = sched("W", "S");
  ASSERT_EQ(m_write_schedule(h_, &r, lines), 0) << err_text(h_);
  int rc = 0;
  const auto stored = read_lines("W", "S", &rc);
  ASSERT_EQ(rc, M_END);
  for (const std::string& s : stored) EXPECT_LE(s.size(), 128u);
  EXPECT_EQ(stored[1].size(), 127u);
  EXPECT_EQ(stored[3].size(), 48u);  // 300 = 126 + 126 + 48
  const std::vector<std::string> want = {"SCHEDULE W#S", l300, l127bs, l128, l253,
                                         std::string(126, 'd') + "\\", "trailing", "END"};

  // Piece by piece: every piece but the last of a line says it goes on, and
  // none keeps the continuation backslash.
  std::vector<std::string> joined;
  std::string acc;
  char piece[M_LINE_SIZE];
  int cursor = 0;
  bool ends = false;
  std::size_t pieces = 0;
  while ((rc = m_read_schedule_piece(h_, "W", "S", piece, &cursor, &ends)) == 0) {
    ASSERT_LT(pieces, stored.size());
    const std::string& s = stored[pieces++];
    EXPECT_EQ(std::strlen(piece), ends ? s.size() : 126u) << s;
    acc += piece;
    if (!ends) continue;
    joined.push_back(acc);
    acc.clear();
  }
  EXPECT_EQ(rc, M_END);
  EXPECT_EQ(pieces, stored.size());
  EXPECT_EQ(joined, want);

  std::vector<std::string> text;
  EXPECT_EQ(m_read_schedule_text(h_, "W", "S", &text), 0) << err_text(h_);
  EXPECT_EQ(text, want);
  text.clear();
  EXPECT_EQ(m_read_schedule_text(h_, "W", "NONE", &text), M_NOTFOUND);
  EXPECT_TRUE(text.empty());
}

TEST_P(DbTest, ReplaceAndDeleteSchedules) {
  const m_sched_rec r = sched("W", "S");
  ASSERT_EQ(m_write_schedule(h_, &r, std::vector<std::string>{"SCHEDULE W#S", "OLD", "END"}), 0);
  ASSERT_EQ(m_write_schedule(h_, &r, std::vector<std::string>{"SCHEDULE W#S", "END"}), 0);
  int rc = 0;
  EXPECT_EQ(read_lines("W", "S", &rc), (std::vector<std::string>{"SCHEDULE W#S", "END"}));
  EXPECT_EQ(walk("@", "@"), std::vector<std::string>{"W#S"});
  EXPECT_EQ(m_delete_schedule(h_, "W", "S"), 0);
  EXPECT_EQ(m_delete_schedule(h_, "W", "S"), M_NOTFOUND);
  EXPECT_EQ(walk("@", "@"), std::vector<std::string>{});
}

TEST(DbRecords, ScheduleConversionsOfBothLayouts) {
  setenv("TZ", "UTC", 1);
  tzset();
  char v0[M_SCHED_LEN_V0];
  std::memset(v0, ' ', sizeof(v0));
  std::memcpy(v0, "WS1     SCHED1  TEXT8CHRAAAAAAAABBBBBBBB  20240315", 50);
  m_sched_rec r;
  sched_i_2_sched_e(v0, &r, 0);
  EXPECT_EQ(std::string(r.cpu, 16), "WS1             ");
  EXPECT_EQ(std::string(r.text, 47), "TEXT8CHR" + std::string(39, ' '));
  EXPECT_EQ(r.flag, ' ');
  EXPECT_EQ(std::string(r.field_a, 8), "AAAAAAAA");
  EXPECT_EQ(r.date, epoch(20240315));
  char back[M_SCHED_LEN_V0];
  sched_e_2_sched_i(&r, back, 0);
  EXPECT_EQ(std::string(back, sizeof(back)), std::string(v0, sizeof(v0)));

  std::memcpy(v0 + 40, "         0", 10);
  sched_i_2_sched_e(v0, &r, 0);
  EXPECT_EQ(r.date, 0);

  char v1[M_SCHED_LEN];
  std::memset(v1, ' ', sizeof(v1));
  std::memcpy(v1, "WORKSTATION-LONGSCHEDULE-NAME-16", 32);
  v1[79] = 'F';
  std::memcpy(v1 + 96, "1710460800", 10);
  sched_i_2_sched_e(v1, &r, 1);
  EXPECT_EQ(r.flag, 'F');
  EXPECT_EQ(r.date, 1710460800);
  sched_i_2_sched_e(v1, &r, 2);
  EXPECT_EQ(r.flag, ' ');  // the flag is taken for version 1 only
  r.flag = 'F';
  char back1[M_SCHED_LEN];
  sched_e_2_sched_i(&r, back1, 1);
  EXPECT_EQ(std::string(back1, sizeof(back1)), std::string(v1, sizeof(v1)));
}

TEST_P(DbTest, CalendarDatesInBatchesAcrossTheirEnds) {
  std::vector<std::int32_t> dates;
  for (int d = 1; d <= 25; ++d) dates.push_back(epoch(20260300 + d));
  dates.push_back(epoch(20260301));  // repeated: held once
  const m_cal_rec c = cal("HOLIDAYS", "days off");
  ASSERT_EQ(m_store_calendar(h_, &c, dates), 0) << err_text(h_);

  std::int32_t from = epoch(20260101);
  std::vector<int> batch_sizes;
  std::vector<std::int32_t> got;
  std::int32_t buf[10];
  int count = 10;
  int rc;
  while ((rc = m_read_cal_dates(h_, "HOLIDAYS", &from, buf, &count)) == 0) {
    batch_sizes.push_back(count);
    got.insert(got.end(), buf, buf + count);
    EXPECT_EQ(from, buf[count - 1] + 86400);
    count = 10;
  }
  EXPECT_EQ(rc, M_END);
  EXPECT_EQ(batch_sizes, (std::vector<int>{10, 10, 5}));
  dates.pop_back();
  EXPECT_EQ(got, dates);

  // From a date in the middle, one per call.
  from = epoch(20260324);
  count = 1;
  ASSERT_EQ(m_read_cal_dates(h_, "HOLIDAYS", &from, buf, &count), 0);
  EXPECT_EQ(buf[0], epoch(20260324));
  ASSERT_EQ(m_read_cal_dates(h_, "HOLIDAYS", &from, buf, &count), 0);
  EXPECT_EQ(buf[0], epoch(20260325));
  EXPECT_EQ(m_read_cal_dates(h_, "HOLIDAYS", &from, buf, &count), M_END);
  EXPECT_EQ(m_read_cal_dates(h_, "NOSUCH", &from, buf, &count), M_NOTFOUND);
}

// The day after the last date of the 32-bit epoch cannot be counted in
// seconds: a walk that reaches it must still end, and end with 6.
TEST_P(DbTest, CalendarWalkEndsAfterTheLastRepresentableDay) {
  const std::vector<std::int32_t> dates = {epoch(20380118), epoch(20380119)};
  const m_cal_rec c = cal("LAST");
  ASSERT_EQ(m_store_calendar(h_, &c, dates), 0) << err_text(h_);
  struct Case {
    int capacity;
    std::vector<int> batches;
  };
  const Case cases[] = {{1, {1, 1}}, {10, {2}}};
  for (const Case& k : cases) {
    std::int32_t from = epoch(20380101);
    std::vector<int> batches;
    std::vector<std::int32_t> got;
    std::int32_t buf[10];
    int count = k.capacity;
    int rc;
    while ((rc = m_read_cal_dates(h_, "LAST", &from, buf, &count)) == 0 && batches.size() < 5) {
      batches.push_back(count);
      got.insert(got.end(), buf, buf + count);
      count = k.capacity;
    }
    EXPECT_EQ(rc, M_END) << k.capacity;
    EXPECT_EQ(batches, k.batches) << k.capacity;
    EXPECT_EQ(got, dates) << k.capacity;
  }
}

TEST_P(DbTest, DateInCalendarAndTheRememberedName) {
  const m_cal_rec a = cal("A");
  const m_cal_rec b = cal("B");
  const std::vector<std::int32_t> da = {epoch(20261225)};
  const std::vector<std::int32_t> db = {epoch(20260101), epoch(20261231)};
  ASSERT_EQ(m_store_calendar(h_, &a, da), 0);
  ASSERT_EQ(m_store_calendar(h_, &b, db), 0);
  EXPECT_EQ(m_date_in_calendar(h_, "A", epoch(20261225)), 0);
  EXPECT_EQ(m_date_in_calendar(h_, "A", epoch(20261224)), M_NOTFOUND);
  EXPECT_EQ(m_date_in_calendar(h_, "NOSUCH", epoch(20261225)), M_NOTFOUND);
  // After reading A's dates, a date of B is looked up below B's master.
  std::int32_t from = 1, buf[4];
  int count = 4;
  ASSERT_EQ(m_read_cal_dates(h_, "A", &from, buf, &count), 0);
  EXPECT_EQ(m_date_in_calendar(h_, "B", epoch(20261231)), 0);
  EXPECT_EQ(m_date_in_calendar(h_, "B", epoch(20261225)), M_NOTFOUND);

  m_cal_rec r{};
  int cursor = 0;
  std::vector<std::string> names;
  while (m_find_calendar(h_, "@", &cursor, &r) == 0) names.push_back(pac_to_string(r.name, 8));
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
  r = cal("AA");
  cursor = 2;
  ASSERT_EQ(m_find_calendar(h_, "@", &cursor, &r), 0);
  EXPECT_EQ(pac_to_string(r.name, 8), "B");
  cursor = 0;
  ASSERT_EQ(m_find_calendar(h_, "A", &cursor, &r), 0);
  ASSERT_EQ(m_read_cal_info(h_, "A", &r), 0);  // the remembered one, read again
  EXPECT_EQ(pac_to_string(r.name, 8), "A");
  EXPECT_EQ(m_read_cal_info(h_, "C", &r), M_NOTFOUND);
}

TEST_P(DbTest, CalendarWriters) {
  std::int32_t d = epoch(20260505);
  EXPECT_EQ(m_write_cal_dates(h_, "C", &d, 1), M_NOTOPEN);
  const m_cal_rec c = cal("C", "first");
  ASSERT_EQ(m_write_cal_info(h_, &c), 0);
  const std::int32_t add[] = {epoch(20260505), epoch(20260101), epoch(20260505)};
  ASSERT_EQ(m_write_cal_dates(h_, "C", add, 3), 0);
  ASSERT_EQ(m_write_cal_dates(h_, "C", add, 2), 0);  // already present: nothing added
  std::int32_t from = 1, buf[8];
  int count = 8;
  ASSERT_EQ(m_read_cal_dates(h_, "C", &from, buf, &count), 0);
  EXPECT_EQ(count, 2);
  const m_cal_rec c2 = cal("C", "second");
  ASSERT_EQ(m_write_cal_info(h_, &c2), 0);  // keeps the dates
  m_cal_rec r{};
  ASSERT_EQ(m_read_cal_info(h_, "C", &r), 0);
  EXPECT_EQ(pac_to_string(r.text, 64), "second");
  EXPECT_EQ(m_date_in_calendar(h_, "C", epoch(20260505)), 0);
  EXPECT_EQ(m_delete_cal_date(h_, "C", epoch(20260505)), 0);
  EXPECT_EQ(m_delete_cal_date(h_, "C", epoch(20260505)), M_NOTFOUND);
  EXPECT_EQ(m_date_in_calendar(h_, "C", epoch(20260505)), M_NOTFOUND);
  EXPECT_EQ(m_date_in_calendar(h_, "C", epoch(20260101)), 0);
  EXPECT_EQ(m_delete_calendar(h_, "C"), 0);
  EXPECT_EQ(m_delete_calendar(h_, "C"), M_NOTFOUND);
  ASSERT_EQ(m_write_cal_info(h_, &c), 0);
  EXPECT_EQ(m_erase_calendars(h_), 0);
  EXPECT_EQ(m_read_cal_info(h_, "C", &r), M_NOTFOUND);
}

TEST(DbRecords, VersionZeroCalendarDatesAreCenturyDateNumbers) {
  setenv("TZ", "UTC", 1);
  tzset();
  Installation inst("MASTER", "MASTER");
  m_dbhandle* h = nullptr;
  char msg[M_MSG_SIZE];
  ASSERT_EQ(m_open_data_access(&h, 0, msg, 0), 0);
  const m_cal_rec c = cal("V0");
  const std::vector<std::int32_t> d = {epoch(20240315)};
  ASSERT_EQ(m_store_calendar(h, &c, d), 0);
  m_close_data_access(&h);
  std::ifstream in(inst.db("calendars"));
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("V0        20240315"), std::string::npos);
}

// What a writer killed half-way leaves: a master record carrying the mark,
// with the details written so far. Stored through the keyed layer directly,
// as the database writers never leave one behind when they finish.
void store_marked(const fs::path& file, const char* master, const std::vector<std::string>& details) {
  tarv_ca* ca = nullptr;
  char msg[TARV_MSGSIZE];
  ASSERT_EQ(tarvopen(&ca, file.c_str(), nullptr, TARV_SHARED, 0, msg), 0) << msg;
  ASSERT_EQ(tarvlock(ca, 0), 0);
  ASSERT_EQ(tarvwrite(ca, master, 0), 0);
  char buf[512];
  const std::string key(master, static_cast<std::size_t>(tarv_key(ca, 0)->keylen));
  ASSERT_EQ(tarvread(ca, buf, TARV_EQUAL, key.c_str(), 0, nullptr), 0);
  for (const std::string& d : details) ASSERT_EQ(tarvwrite(ca, d.data(), 1), 0);
  ASSERT_EQ(tarvunlock(ca), 0);
  tarvclose(ca, msg);
}

// A half-stored schedule is never handed out as valid data: the walk reports
// it by name (and can go on past it), and its text is refused, whether it is
// asked for by name or after the walk met it.
TEST_P(DbTest, HalfStoredSchedulesAreReportedNeverRead) {
  const m_sched_rec keep = sched("W", "KEEP");
  ASSERT_EQ(m_write_schedule(h_, &keep, std::vector<std::string>{"SCHEDULE W#KEEP", "END"}), 0);
  m_close_data_access(&h_);
  char stored[M_SCHED_LEN];
  const m_sched_rec half = sched("W", "HALF");
  sched_e_2_sched_i(&half, stored, version());
  stored[version() == 0 ? M_SCHED_FILLER_V0 : M_SCHED_FILLER] = M_INCOMPLETE_MARK;
  const int w = width();
  std::string line(version() == 0 ? M_LINE_LEN_V0 : M_LINE_LEN, ' ');
  line.replace(0, static_cast<std::size_t>(2 * w), std::string(make_2_key(w, "W", w, "HALF")));
  line.replace(static_cast<std::size_t>(2 * w), 6, "     0");
  line.replace(static_cast<std::size_t>(2 * w + 6), 15, "SCHEDULE W#HALF");
  store_marked(inst_->db("mastsked"), stored, {line});
  char msg[M_MSG_SIZE];
  ASSERT_EQ(m_open_data_access(&h_, 0, msg, version()), 0);

  m_sched_rec r{};
  int cursor = 0;
  EXPECT_EQ(m_find_schedules(h_, "@", "@", &cursor, &r), M_INCOMPLETE);
  EXPECT_NE(err_text(h_).find("W#HALF"), std::string::npos) << err_text(h_);
  m_err_record er{};
  EXPECT_EQ(m_fill_access_err(h_, M_FILE_MASTSKED, &er), M_INCOMPLETE);
  EXPECT_EQ(er.set, 2076);
  EXPECT_EQ(er.nargs, 1);
  EXPECT_STREQ(er.args[0], "W#HALF");
  // The record met by the walk is not the remembered one: reading its text
  // looks at the master again and refuses, on every call.
  int rc = 0;
  EXPECT_TRUE(read_lines("W", "HALF", &rc).empty());
  EXPECT_EQ(rc, M_INCOMPLETE);
  EXPECT_EQ(m_find_schedules(h_, "@", "@", &cursor, &r), 0);
  EXPECT_EQ(pac_to_string(r.sched, 16), "KEEP");
  EXPECT_EQ(m_find_schedules(h_, "@", "@", &cursor, &r), M_END);
  EXPECT_EQ(m_read_sched_info(h_, "W", "HALF", &r), M_INCOMPLETE);
  char text[M_LINE_SIZE];
  cursor = 0;
  EXPECT_EQ(m_read_schedule(h_, "W", "HALF", text, &cursor), M_INCOMPLETE);
  EXPECT_EQ(m_read_schedule(h_, "W", "HALF", text, &cursor), M_INCOMPLETE);
  EXPECT_EQ(m_read_sched_info(h_, "W", "NONE", &r), M_NOTFOUND);
  ASSERT_EQ(m_read_sched_info(h_, "W", "KEEP", &r), 0);
  EXPECT_EQ(pac_to_string(r.sched, 16), "KEEP");

  int removed = -1;
  ASSERT_EQ(m_remove_incomplete(h_, M_FILE_MASTSKED, &removed), 0);
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(walk("@", "@"), std::vector<std::string>{"W#KEEP"});
  EXPECT_EQ(read_lines("W", "KEEP", &rc), (std::vector<std::string>{"SCHEDULE W#KEEP", "END"}));
}

// Every reader of calendars refuses a half-stored one; before, the date test
// answered from the dates written so far ("not in it" for the others).
TEST_P(DbTest, HalfStoredCalendarsAreReportedNeverRead) {
  const m_cal_rec whole = cal("WHOLE");
  const std::int32_t d1 = epoch(20260105), d2 = epoch(20260106);
  ASSERT_EQ(m_store_calendar(h_, &whole, std::vector<std::int32_t>{d1, d2}), 0);
  m_close_data_access(&h_);
  char stored[M_CAL_LEN];
  const m_cal_rec half = cal("HALF");
  cal_e_2_cal_i(&half, stored);
  stored[M_CAL_FILLER] = M_INCOMPLETE_MARK;
  std::string date_rec(M_CALDATE_LEN, ' ');
  date_rec.replace(0, 4, "HALF");
  char field[16];
  std::snprintf(field, sizeof(field), "%10ld",
                version() == 0 ? 20260105L : static_cast<long>(d1));
  date_rec.replace(8, 10, field);
  store_marked(inst_->db("calendars"), stored, {date_rec});
  char msg[M_MSG_SIZE];
  ASSERT_EQ(m_open_data_access(&h_, 0, msg, version()), 0);

  struct ReaderCase {
    const char* what;
    int (*call)(m_dbhandle*);
  };
  const ReaderCase cases[] = {
      {"walk", [](m_dbhandle* h) {
         m_cal_rec r{};
         int cursor = 0;
         return m_find_calendar(h, "@", &cursor, &r);
       }},
      {"walk by its name", [](m_dbhandle* h) {
         m_cal_rec r{};
         int cursor = 0;
         return m_find_calendar(h, "HALF", &cursor, &r);
       }},
      {"master", [](m_dbhandle* h) {
         m_cal_rec r{};
         return m_read_cal_info(h, "HALF", &r);
       }},
      {"dates", [](m_dbhandle* h) {
         std::int32_t from = 1, dates[4];
         int count = 4;
         return m_read_cal_dates(h, "HALF", &from, dates, &count);
       }},
      {"a date it holds", [](m_dbhandle* h) {
         return m_date_in_calendar(h, "HALF", epoch(20260105));
       }},
      {"a date it lacks", [](m_dbhandle* h) {
         return m_date_in_calendar(h, "HALF", epoch(20260106));
       }},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(h_), M_INCOMPLETE);
    EXPECT_NE(err_text(h_).find("HALF"), std::string::npos) << err_text(h_);
  }
  // The whole one next to it is read as before.
  EXPECT_EQ(m_date_in_calendar(h_, "WHOLE", d2), 0);
  int removed = -1;
  ASSERT_EQ(m_remove_incomplete(h_, M_FILE_CALENDARS, &removed), 0);
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(m_date_in_calendar(h_, "HALF", d1), M_NOTFOUND);
}

// A reader without the lock may meet the mark of a writer that is still at
// work: it waits for the writer's lock and reads the record again, and only a
// mark seen under the lock is refused. The writer here (another process)
// holds the lock with its calendar marked, then makes it whole and lets go.
TEST_P(DbTest, AMarkOfAWriterAtWorkIsWaitedFor) {
  m_close_data_access(&h_);
  const std::int32_t day = epoch(20260105);
  struct ReaderCase {
    const char* what;
    int (*call)(m_dbhandle*, std::int32_t);
  };
  const ReaderCase cases[] = {
      {"date test", [](m_dbhandle* h, std::int32_t d) { return m_date_in_calendar(h, "LIVE", d); }},
      {"walk", [](m_dbhandle* h, std::int32_t) {
         m_cal_rec r{};
         int cursor = 0;
         const int rc = m_find_calendar(h, "LIVE", &cursor, &r);
         return rc != 0 ? rc : (pac_to_string(r.text, 64) == "whole" ? 0 : -1);
       }},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.what);
    char msg[M_MSG_SIZE];
    ASSERT_EQ(m_open_data_access(&h_, 0, msg, version()), 0);
    ASSERT_EQ(m_open_file(h_, M_FILE_CALENDARS), 0);
    int marked[2];
    ASSERT_EQ(pipe(marked), 0);
    const pid_t writer = fork();
    if (writer == 0) {
      tarv_ca* ca = nullptr;
      char wmsg[TARV_MSGSIZE];
      if (tarvopen(&ca, inst_->db("calendars").c_str(), nullptr, TARV_SHARED, 0, wmsg) != 0 ||
          tarvlock(ca, 0) != 0)
        _exit(1);
      char stored[M_CAL_LEN];
      const m_cal_rec live = cal("LIVE", "whole");
      cal_e_2_cal_i(&live, stored);
      stored[M_CAL_FILLER] = M_INCOMPLETE_MARK;
      char buf[512];
      const std::string key = make_2_key(8, "LIVE", 0, nullptr);
      std::string date_rec(M_CALDATE_LEN, ' ');
      date_rec.replace(0, 4, "LIVE");
      char field[16];
      std::snprintf(field, sizeof(field), "%10ld",
                    version() == 0 ? 20260105L : static_cast<long>(epoch(20260105)));
      date_rec.replace(8, 10, field);
      if (tarvwrite(ca, stored, 0) != 0 || tarvread(ca, buf, TARV_EQUAL, key.c_str(), 0, nullptr) != 0 ||
          tarvwrite(ca, date_rec.data(), 1) != 0)
        _exit(1);
      (void)!write(marked[1], "m", 1);
      usleep(300000);
      stored[M_CAL_FILLER] = ' ';
      if (tarvread(ca, buf, TARV_EQUAL, key.c_str(), 0, nullptr) != 0 || tarvrewrite(ca, stored, 0) != 0 ||
          tarvunlock(ca) != 0)
        _exit(1);
      tarvclose(ca, wmsg);
      _exit(0);
    }
    char m = 0;
    ASSERT_EQ(read(marked[0], &m, 1), 1);
    EXPECT_EQ(c.call(h_, day), 0) << err_text(h_);
    int status = -1;
    waitpid(writer, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(marked[0]);
    close(marked[1]);
    ASSERT_EQ(m_delete_calendar(h_, "LIVE"), 0);
    m_close_data_access(&h_);
  }
  char msg[M_MSG_SIZE];
  ASSERT_EQ(m_open_data_access(&h_, 0, msg, version()), 0);
}

// A journal found under the lock belongs to a command that died: the locks
// (and the writers that take them) refuse until something that finishes
// journals says so, and the lock is not kept.
TEST_P(DbTest, LocksRefuseWhileAnUndoJournalWaits) {
  char path[M_PATH_SIZE];
  ASSERT_EQ(m_journal_path(M_FILE_MASTSKED, path), 0);
  EXPECT_EQ(fs::path(path), inst_->db("mastsked.undo"));
  ASSERT_EQ(m_journal_path(M_FILE_CALENDARS, path), 0);
  EXPECT_EQ(fs::path(path), inst_->db("calendars.undo"));
  EXPECT_EQ(m_journal_path(M_FILE_JOBS, path), M_NOFILE);

  EXPECT_EQ(m_change_pending(h_, M_FILE_MASTSKED), 0);
  // Anything at the name counts, a dangling link as much as a file.
  fs::create_symlink("/nonexistent", inst_->db("mastsked.undo"));
  EXPECT_EQ(m_change_pending(h_, M_FILE_MASTSKED), M_PENDING);
  EXPECT_NE(err_text(h_).find("mastsked.undo"), std::string::npos) << err_text(h_);
  EXPECT_EQ(m_change_pending(h_, M_FILE_CALENDARS), 0);

  EXPECT_EQ(m_lock_schedules(h_), M_PENDING);
  EXPECT_NE(err_text(h_).find("mastsked.undo"), std::string::npos) << err_text(h_);
  const m_sched_rec s = sched("W", "S");
  EXPECT_EQ(m_write_schedule(h_, &s, std::vector<std::string>{"SCHEDULE W#S", "END"}), M_PENDING);
  EXPECT_EQ(m_lock_calendars(h_), 0);
  EXPECT_EQ(m_unlock_calendars(h_), 0);
  // The refused lock was released: another process takes it at once.
  const pid_t pid = fork();
  if (pid == 0) {
    m_dbhandle* ch = nullptr;
    char cmsg[M_MSG_SIZE];
    m_open_data_access(&ch, 0, cmsg, version());
    m_set_nowait(ch, 1);
    m_set_pending_ok(ch, 1);
    _exit(m_lock_schedules(ch) == 0 ? 0 : 1);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  ASSERT_EQ(m_set_pending_ok(h_, 1), 0);
  ASSERT_EQ(m_lock_schedules(h_), 0);
  EXPECT_EQ(m_write_schedule(h_, &s, std::vector<std::string>{"SCHEDULE W#S", "END"}), 0);
  EXPECT_EQ(m_unlock_schedules(h_), 0);
}

TEST(DbDamage, DamagedHeadersAreRefusedWithAKeyedFileText) {
  setenv("TZ", "UTC", 1);
  struct Case {
    const char* what;
    std::size_t offset;
    const char* bytes;
  };
  const Case cases[] = {
      {"magic", 0, "XH"},
      {"format version", 2, "0002"},
      {"identifier", 10, "jobs    "},
      {"alternate key count", 26, "0002"},
      {"record length of key 0", 30, "0099"},
      {"key length of key 1", 50, "0007"},
  };
  for (const Case& c : cases) {
    Installation inst("MASTER", "MASTER");
    char msg[M_MSG_SIZE] = {};
    short v = 1;
    ASSERT_EQ(m_check_db_version(M_FILE_MASTSKED, 0, msg, &v), 0);
    {
      std::fstream f(inst.db("mastsked"), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(c.offset));
      f.write(c.bytes, static_cast<std::streamsize>(std::strlen(c.bytes)));
    }
    msg[0] = '\0';
    EXPECT_EQ(m_check_db_version(M_FILE_MASTSKED, 0, msg, &v), M_KEYED) << c.what;
    EXPECT_NE(std::string(msg), "") << c.what;
  }
}

// Random damage to the records of "mastsked" and "calendars": every operation
// ends with a code, never a crash or an endless walk.
TEST(DbDamage, DamagedRecordsNeverCrash) {
  setenv("TZ", "UTC", 1);
  tzset();
  Installation inst("MASTER", "MASTER");
  char msg[M_MSG_SIZE];
  m_dbhandle* h = nullptr;
  ASSERT_EQ(m_open_data_access(&h, 0, msg, 1), 0);
  for (int i = 0; i < 6; ++i) {
    const std::string name = "S" + std::to_string(i);
    const m_sched_rec r = sched("W", name);
    std::vector<std::string> lines = {"SCHEDULE W#" + name, std::string(200, 'x'), "END"};
    ASSERT_EQ(m_write_schedule(h, &r, lines), 0);
    const m_cal_rec c = cal("C" + std::to_string(i));
    const std::vector<std::int32_t> d = {epoch(20260101 + i), epoch(20260201 + i)};
    ASSERT_EQ(m_store_calendar(h, &c, d), 0);
  }
  m_close_data_access(&h);
  const std::string m0 = [&] {
    std::ifstream in(inst.db("mastsked"), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  const std::string c0 = [&] {
    std::ifstream in(inst.db("calendars"), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  unsigned seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) & 0xFFFFFF;
  };
  const char alphabet[] = "0123456789ABCDEF DM1\n";
  for (int round = 0; round < 150; ++round) {
    std::string m = m0;
    std::string c = c0;
    for (int k = 0; k < 4; ++k) {
      m[94 + next() % (m.size() - 94)] = alphabet[next() % (sizeof(alphabet) - 1)];
      c[94 + next() % (c.size() - 94)] = alphabet[next() % (sizeof(alphabet) - 1)];
    }
    write_file(inst.db("mastsked"), m);
    write_file(inst.db("calendars"), c);
    ASSERT_EQ(m_open_data_access(&h, 0, msg, 1), 0);
    m_sched_rec r{};
    int cursor = 0;
    int found = 0;
    while (m_find_schedules(h, "@", "@", &cursor, &r) == 0 && found < 100) {
      ++found;
      char line[M_LINE_SIZE];
      int lc = 0;
      const std::string cpu = pac_to_string(r.cpu, 16);
      const std::string nm = pac_to_string(r.sched, 16);
      for (int n = 0; n < 50 && m_read_schedule(h, cpu.c_str(), nm.c_str(), line, &lc) == 0; ++n) {
        EXPECT_LT(std::strlen(line), static_cast<std::size_t>(M_LINE_SIZE));
      }
    }
    EXPECT_LT(found, 100);
    m_cal_rec cr{};
    cursor = 0;
    int cals = 0;
    while (m_find_calendar(h, "@", &cursor, &cr) == 0 && cals < 100) {
      ++cals;
      const std::string nm = pac_to_string(cr.name, 8);
      std::int32_t from = 1, buf[4];
      int count = 4;
      for (int n = 0; n < 50 && m_read_cal_dates(h, nm.c_str(), &from, buf, &count) == 0; ++n)
        count = 4;
      m_date_in_calendar(h, nm.c_str(), epoch(20260101));
    }
    EXPECT_LT(cals, 100);
    m_close_data_access(&h);
  }
}

TEST(DbLocks, LockHeldByAnotherProcessFailsAtOnceWithNowait) {
  setenv("TZ", "UTC", 1);
  Installation inst("MASTER", "MASTER");
  char msg[M_MSG_SIZE];
  m_dbhandle* h = nullptr;
  ASSERT_EQ(m_open_data_access(&h, 0, msg, 1), 0);
  ASSERT_EQ(m_open_file(h, M_FILE_CALENDARS), 0);
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    m_dbhandle* ch = nullptr;
    char cmsg[M_MSG_SIZE];
    m_open_data_access(&ch, 0, cmsg, 1);
    const char ok = m_lock_calendars(ch) == 0 ? 'L' : 'F';
    (void)!write(to_parent[1], &ok, 1);
    char c;
    (void)!read(to_child[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  m_set_nowait(h, 1);
  EXPECT_EQ(m_lock_calendars(h), M_KEYED);
  EXPECT_NE(err_text(h), "");
  int code = 0, detail = 0;
  m_da_check(h, &code, &detail);
  EXPECT_EQ(detail, TARV_ELOCK);
  m_err_record rec{};
  EXPECT_EQ(m_fill_access_err(h, M_FILE_CALENDARS, &rec), M_KEYED);
  EXPECT_EQ(rec.set, 1110);
  EXPECT_EQ(rec.number, TARV_ELOCK);
  (void)!write(to_child[1], "x", 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(m_lock_calendars(h), 0);
  EXPECT_EQ(m_unlock_calendars(h), 0);
  m_close_data_access(&h);
}

// Whether another process sees the calendars lock held (F_GETLK).
bool lock_seen_from_outside(const fs::path& file) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(file.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 2;
    fl.l_len = 0;
    if (fd < 0 || fcntl(fd, F_GETLK, &fl) != 0) _exit(2);
    _exit(fl.l_type == F_UNLCK ? 1 : 0);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Closing any descriptor of a file drops every lock the process holds on it,
// so a reader of a locked file must use the handle's own descriptor; the
// second case is the way check read files before, and shows the lock lost.
TEST(DbLocks, RawReadKeepsTheLockASecondDescriptorDropsIt) {
  setenv("TZ", "UTC", 1);
  Installation inst("MASTER", "MASTER");
  char msg[M_MSG_SIZE];
  m_dbhandle* h = nullptr;
  ASSERT_EQ(m_open_data_access(&h, 0, msg, 1), 0);
  const m_cal_rec c = cal("HOLIDAYS");
  ASSERT_EQ(m_store_calendar(h, &c, std::vector<std::int32_t>{epoch(20261225)}), 0);
  // Read while no lock is held, since this read closes its descriptor too.
  std::string whole;
  {
    std::ifstream in(inst.db("calendars"), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    whole = ss.str();
  }
  ASSERT_FALSE(whole.empty());
  struct ReadCase {
    const char* how;
    bool (*read)(m_dbhandle*, const fs::path&, std::string*);
    bool lock_kept;
  };
  const ReadCase cases[] = {
      {"through the handle",
       [](m_dbhandle* hh, const fs::path&, std::string* out) {
         return m_read_raw(hh, M_FILE_CALENDARS, out) == 0;
       },
       true},
      {"through a second descriptor",
       [](m_dbhandle*, const fs::path& file, std::string* out) {
         std::ifstream in(file, std::ios::binary);
         std::ostringstream ss;
         ss << in.rdbuf();
         *out = ss.str();
         return static_cast<bool>(in);
       },
       false},
  };
  for (const ReadCase& rc : cases) {
    SCOPED_TRACE(rc.how);
    ASSERT_EQ(m_lock_calendars(h), 0);
    ASSERT_TRUE(lock_seen_from_outside(inst.db("calendars")));
    std::string data;
    ASSERT_TRUE(rc.read(h, inst.db("calendars"), &data));
    EXPECT_EQ(lock_seen_from_outside(inst.db("calendars")), rc.lock_kept);
    EXPECT_EQ(data, whole);
    m_unlock_calendars(h);
  }
  m_close_data_access(&h);
}

TEST(DbTmpFile, CreatesAFreshFileInTheFirstUsableDirectory) {
  char dir_templ[] = "/tmp/vztmpXXXXXX";
  const std::string dir = mkdtemp(dir_templ);
  setenv("TMPDIR", dir.c_str(), 1);
  m_dbhandle* h = nullptr;
  char msg[M_MSG_SIZE];
  ASSERT_EQ(m_open_data_access(&h, 0, msg, 1), 0);
  char p1[M_PATH_SIZE], p2[M_PATH_SIZE];
  std::FILE* f1 = make_tmp_file(h, p1);
  std::FILE* f2 = make_tmp_file(h, p2);
  ASSERT_NE(f1, nullptr);
  ASSERT_NE(f2, nullptr);
  EXPECT_EQ(std::string(p1).rfind(dir + "/sched.", 0), 0u);
  EXPECT_STRNE(p1, p2);
  struct stat st {};
  ASSERT_EQ(stat(p1, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::fclose(f1);
  std::fclose(f2);
  // A TMPDIR that does not exist is passed over.
  setenv("TMPDIR", (dir + "/missing").c_str(), 1);
  std::FILE* f3 = make_tmp_file(h, p1);
  ASSERT_NE(f3, nullptr);
  EXPECT_EQ(std::string(p1).find(dir), std::string::npos);
  std::fclose(f3);
  unlink(p1);
  unsetenv("TMPDIR");
  m_close_data_access(&h);
  fs::remove_all(dir);
}

}  // namespace
