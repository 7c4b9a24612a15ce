// Schedule records: walks and the remembered schedule, keys and patterns,
// continuation pieces, replacing, both layouts, and half-stored schedules.
#include <map>

#include "src/libs/db/db_test_util.h"
#include "src/libs/keyed/format.h"

namespace dbtest {
namespace {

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

// The check of "mastsked" reports the half-stored master at its position, with
// its key, at the mark's place in the layout of each version, and nothing in
// a sound file.
TEST_P(DbTest, CheckFindsTheHalfStoredMasterWhereItLies) {
  const m_sched_rec keep = sched("W", "KEEP");
  ASSERT_EQ(m_write_schedule(h_, &keep, std::vector<std::string>{"SCHEDULE W#KEEP", "END"}), 0);
  m_close_data_access(&h_);
  const fs::path file = inst_->db("mastsked");
  const long at = static_cast<long>(fs::file_size(file));
  char stored[M_SCHED_LEN];
  const m_sched_rec half = sched("W", "HALF");
  sched_e_2_sched_i(&half, stored, version());
  stored[version() == 0 ? M_SCHED_FILLER_V0 : M_SCHED_FILLER] = M_INCOMPLETE_MARK;
  store_marked(file, stored, {});
  char msg[M_MSG_SIZE];
  ASSERT_EQ(m_open_data_access(&h_, 0, msg, version()), 0);

  struct Found {
    int kind;
    long pos;
    std::string key;
    bool operator==(const Found&) const = default;
  };
  const auto check = [&](const std::string& data) {
    std::vector<Found> out;
    EXPECT_EQ(m_check_file(h_, M_FILE_MASTSKED, data, [&](const tarv_finding& f) {
      out.push_back({f.kind, f.pos, std::string(f.text)});
    }), M_OK) << err_text(h_);
    return out;
  };
  ASSERT_EQ(m_open_file(h_, M_FILE_MASTSKED), 0) << err_text(h_);
  std::string data;
  ASSERT_EQ(m_read_raw(h_, M_FILE_MASTSKED, &data), 0) << err_text(h_);
  const int w = width();
  EXPECT_EQ(check(data), (std::vector<Found>{{M_CK_INCOMPLETE, at, make_2_key(w, "W", w, "HALF")}}));
  // The same file with the mark cleared.
  const int filler = version() == 0 ? M_SCHED_FILLER_V0 : M_SCHED_FILLER;
  data[static_cast<std::size_t>(at + keyed::link_len(1) + filler)] = ' ';
  EXPECT_EQ(check(data), std::vector<Found>{});
  EXPECT_EQ(m_check_file(h_, 99, data, [](const tarv_finding&) {}), M_NOFILE);
}

// The schedule readers without the lock never meet the mark of a writer that
// is still at work: each read waits for the writer's lock. The writer here
// (another process) holds the lock with W#LIVE marked and one line stored,
// then makes it whole and lets go.
TEST_P(DbTest, ScheduleReadersWaitForAWriterAtWork) {
  m_close_data_access(&h_);
  struct ReaderCase {
    const char* what;
    int (*call)(m_dbhandle*);
  };
  const ReaderCase cases[] = {
      {"by name", [](m_dbhandle* h) {
         m_sched_rec r{};
         return m_read_sched_info(h, "W", "LIVE", &r);
       }},
      {"walk", [](m_dbhandle* h) {
         m_sched_rec r{};
         int cursor = 0;
         const int rc = m_find_schedules(h, "W", "LIVE", &cursor, &r);
         return rc != 0 ? rc : (pac_to_string(r.sched, 16) == "LIVE" ? 0 : -1);
       }},
      {"text", [](m_dbhandle* h) {
         std::vector<std::string> text;
         const int rc = m_read_schedule_text(h, "W", "LIVE", &text);
         return rc != 0 ? rc : (text == std::vector<std::string>{"SCHEDULE W#LIVE"} ? 0 : -1);
       }},
  };
  const int w = width();
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.what);
    char msg[M_MSG_SIZE];
    ASSERT_EQ(m_open_data_access(&h_, 0, msg, version()), 0);
    ASSERT_EQ(m_open_file(h_, M_FILE_MASTSKED), 0);
    char stored[M_SCHED_LEN];
    const m_sched_rec live = sched("W", "LIVE");
    sched_e_2_sched_i(&live, stored, version());
    const std::string key = make_2_key(w, "W", w, "LIVE");
    std::string line(version() == 0 ? M_LINE_LEN_V0 : M_LINE_LEN, ' ');
    line.replace(0, key.size(), key);
    line.replace(static_cast<std::size_t>(2 * w), 6, "     0");
    line.replace(static_cast<std::size_t>(2 * w + 6), 15, "SCHEDULE W#LIVE");
    const std::size_t filler = version() == 0 ? M_SCHED_FILLER_V0 : M_SCHED_FILLER;
    EXPECT_EQ(read_beside_writer(inst_->db("mastsked"),
                                 std::string(stored, version() == 0 ? M_SCHED_LEN_V0 : M_SCHED_LEN),
                                 filler, {line}, [&] { return c.call(h_); }),
              0)
        << err_text(h_);
    ASSERT_EQ(m_delete_schedule(h_, "W", "LIVE"), 0);
    m_close_data_access(&h_);
  }
  char msg[M_MSG_SIZE];
  ASSERT_EQ(m_open_data_access(&h_, 0, msg, version()), 0);
}

// The nightly walks: every live master once in file order with its text as
// the chain gives it (continuations joined, an empty schedule with no lines),
// and the index's keys in key order leading to the same positions.
TEST_P(DbTest, WalksTheFileInItsOrderAndTheIndexInKeyOrder) {
  const std::string long_line = "DESCRIPTION \"" + std::string(300, 'x') + "\"";
  const std::vector<std::pair<std::string, std::vector<std::string>>> writes = {
      {"WB#ONE", {"SCHEDULE WB#ONE", "ON EVERYDAY", "END"}},
      {"WA#LONG", {"SCHEDULE WA#LONG", long_line, "", "END"}},
      {"WA#GONE", {"SCHEDULE WA#GONE", "END"}},
      {"WC#EMPTY", {}},
      {"WB#ONE", {"SCHEDULE WB#ONE", "ON MO", "END"}},  // replaced: its new records come last
  };
  for (const auto& [name, lines] : writes) {
    const std::size_t hash = name.find('#');
    const m_sched_rec r = sched(name.substr(0, hash), name.substr(hash + 1));
    ASSERT_EQ(m_write_schedule(h_, &r, lines), 0) << err_text(h_);
  }
  ASSERT_EQ(m_delete_schedule(h_, "WA", "GONE"), 0);

  auto name_of = [this](const char* key) {
    return pac_to_string(key, static_cast<std::size_t>(width())) + "#" +
           pac_to_string(key + width(), static_cast<std::size_t>(width()));
  };
  // Only under the lock: the file must be one state from the first block on.
  EXPECT_NE(m_scan_schedules(h_, [](const m_scanned_sched&) { return 0; }), 0);
  ASSERT_EQ(m_lock_schedules(h_), 0) << err_text(h_);
  std::vector<std::string> order;
  std::map<std::string, long> scanned_at;
  ASSERT_EQ(m_scan_schedules(h_, [&](const m_scanned_sched& s) {
              const std::string name = name_of(s.key);
              order.push_back(name);
              scanned_at[name] = s.pos;
              EXPECT_TRUE(s.text_whole) << name;
              EXPECT_FALSE(s.marked) << name;
              std::vector<std::string> lines;
              const std::size_t hash = name.find('#');
              EXPECT_EQ(m_read_schedule_text(h_, name.substr(0, hash).c_str(),
                                             name.substr(hash + 1).c_str(), &lines), 0);
              std::string joined;
              for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
              EXPECT_EQ(std::string(s.text), joined) << name;
              EXPECT_EQ(s.has_lines, !lines.empty()) << name;
              return 0;
            }), 0) << err_text(h_);
  EXPECT_EQ(order, (std::vector<std::string>{"WA#LONG", "WC#EMPTY", "WB#ONE"}));

  std::vector<std::string> keys;
  ASSERT_EQ(m_index_schedules(h_, [&](const char* key, int len, long pos) {
              EXPECT_EQ(len, 2 * width());
              keys.push_back(name_of(key));
              EXPECT_EQ(pos, scanned_at[keys.back()]) << keys.back();
              return 0;
            }), 0);
  EXPECT_EQ(keys, (std::vector<std::string>{"WA#LONG", "WB#ONE", "WC#EMPTY"}));
  // A stop of the caller's function ends a walk with its value.
  EXPECT_EQ(m_index_schedules(h_, [](const char*, int, long) { return 42; }), 42);
  EXPECT_EQ(m_scan_schedules(h_, [](const m_scanned_sched&) { return 43; }), 43);
  ASSERT_EQ(m_unlock_schedules(h_), 0);
}

}  // namespace
}  // namespace dbtest
