// The undo journal of a change: begin, commit and undo, and the journals that
// cannot be used.
#include "src/libs/db/db_test_util.h"

namespace dbtest {
namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> text_of(m_dbhandle* h, const char* cpu, const char* name, int* rc) {
  std::vector<std::string> lines;
  *rc = m_read_schedule_text(h, cpu, name, &lines);
  return lines;
}

// A change that stops in between is taken back whole: the replaced schedule
// comes back as it was, the added one goes; a committed one stays.
TEST_P(DbTest, UndoGivesBackTheSchedulesBeforeTheChangeAndCommitKeepsIt) {
  const m_sched_rec a = sched("W", "A");
  const std::vector<std::string> before = {"SCHEDULE W#A ON MO", ":", "J1", "END"};
  ASSERT_EQ(m_write_schedule(h_, &a, before), 0) << err_text(h_);
  const fs::path journal = inst_->db("mastsked.undo");
  const std::vector<std::pair<std::string, std::string>> keys = {{"W", "A"}, {"W", "B"}, {"W", "A"}};

  ASSERT_EQ(m_lock_schedules(h_), 0);
  ASSERT_EQ(m_begin_change_schedules(h_, keys), 0) << err_text(h_);
  ASSERT_TRUE(fs::exists(journal));
  EXPECT_EQ(fs::status(journal).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(m_journal_entries(M_FILE_MASTSKED), 2);  // each key once
  EXPECT_EQ(slurp(journal).substr(0, 14), "VZUNDO2 1 2\nS ");
  const m_sched_rec b = sched("W", "B");
  ASSERT_EQ(m_write_schedule(h_, &a, std::vector<std::string>{"SCHEDULE W#A", "END"}), 0);
  ASSERT_EQ(m_write_schedule(h_, &b, std::vector<std::string>{"SCHEDULE W#B", "END"}), 0);
  m_undo_result undone;
  ASSERT_EQ(m_undo_change(h_, M_FILE_MASTSKED, &undone), 0) << err_text(h_);
  EXPECT_EQ(undone.entries, 2);
  EXPECT_EQ(undone.failed, "");
  EXPECT_FALSE(fs::exists(journal));
  int rc = 0;
  EXPECT_EQ(text_of(h_, "W", "A", &rc), before);
  EXPECT_EQ(rc, 0);
  text_of(h_, "W", "B", &rc);
  EXPECT_EQ(rc, M_NOTFOUND);

  ASSERT_EQ(m_begin_change_schedules(h_, keys), 0) << err_text(h_);
  ASSERT_EQ(m_write_schedule(h_, &b, std::vector<std::string>{"SCHEDULE W#B", "END"}), 0);
  int unsynced = -1;
  ASSERT_EQ(m_commit_change(h_, M_FILE_MASTSKED, &unsynced), 0) << err_text(h_);
  EXPECT_EQ(unsynced, 0);
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(m_unlock_schedules(h_), 0);
  text_of(h_, "W", "B", &rc);
  EXPECT_EQ(rc, 0);
}

TEST_P(DbTest, UndoGivesBackTheCalendarsBeforeTheChange) {
  const m_cal_rec c = cal("HOLS", "kept text");
  const std::vector<std::int32_t> dates = {epoch(20261225), epoch(20270101)};
  ASSERT_EQ(m_store_calendar(h_, &c, dates), 0) << err_text(h_);
  ASSERT_EQ(m_lock_calendars(h_), 0);
  const std::vector<std::string> names = {"HOLS", "NEW"};
  ASSERT_EQ(m_begin_change_calendars(h_, names), 0) << err_text(h_);
  ASSERT_EQ(m_delete_calendar(h_, "HOLS"), 0);
  const m_cal_rec added = cal("NEW");
  ASSERT_EQ(m_store_calendar(h_, &added, std::vector<std::int32_t>{epoch(20260101)}), 0);
  m_undo_result undone;
  ASSERT_EQ(m_undo_change(h_, M_FILE_CALENDARS, &undone), 0) << err_text(h_);
  EXPECT_EQ(undone.entries, 2);
  EXPECT_EQ(m_unlock_calendars(h_), 0);
  m_cal_rec back{};
  ASSERT_EQ(m_read_cal_info(h_, "HOLS", &back), 0);
  EXPECT_EQ(std::string(back.text, sizeof(back.text)), std::string(c.text, sizeof(c.text)));
  std::int32_t from = 1;
  std::int32_t got[8];
  int n = 8;
  ASSERT_EQ(m_read_cal_dates(h_, "HOLS", &from, got, &n), 0);
  EXPECT_EQ(std::vector<std::int32_t>(got, got + n), dates);
  EXPECT_EQ(m_read_cal_info(h_, "NEW", &back), M_NOTFOUND);
  EXPECT_FALSE(fs::exists(inst_->db("calendars.undo")));
}

// A journal that cannot give back the state before is never applied and
// stays; the texts name it (those of the catalog are checked whole, through
// the tool, in admin_test: this installation has no catalog).
TEST_P(DbTest, UnusableJournalsAreRefusedWithTheirTexts) {
  const fs::path journal = inst_->db("mastsked.undo");
  const std::string path = journal.string();
  struct Case {
    const char* what;
    std::string text;  // at the journal's name; empty: a link to nowhere
    int want;
    std::string want_text;  // a catalog message: the journal's name is in it
  };
  const Case kCases[] = {
      {"an earlier release's", "VZUNDO 1 0\n", M_OLDJOURNAL, ""},
      {"cut short", "VZUNDO2 1 1\nS W A 9 0 ", M_BADJOURNAL, ""},
      {"a link", "", M_JOURNAL,
       path + " cannot be read (" + std::strerror(ELOOP) + "); it is left in place"},
  };
  ASSERT_EQ(m_set_pending_ok(h_, 1), 0);
  for (const Case& c : kCases) {
    fs::remove(journal);
    if (c.text.empty()) fs::create_symlink("/nonexistent", journal);
    else write_file(journal, c.text);
    ASSERT_EQ(m_lock_schedules(h_), 0) << c.what;
    m_undo_result undone;
    EXPECT_EQ(m_undo_change(h_, M_FILE_MASTSKED, &undone), c.want) << c.what;
    if (c.want_text.empty())
      EXPECT_NE(err_text(h_).find(path), std::string::npos) << c.what << ": " << err_text(h_);
    else
      EXPECT_EQ(err_text(h_), c.want_text) << c.what;
    m_err_record rec{};
    EXPECT_EQ(m_fill_access_err(h_, M_FILE_MASTSKED, &rec), c.want) << c.what;
    EXPECT_EQ(rec.number, c.want);
    EXPECT_EQ(m_journal_entries(M_FILE_MASTSKED), -1) << c.what;
    EXPECT_EQ(m_unlock_schedules(h_), 0);
    EXPECT_TRUE(fs::exists(fs::symlink_status(journal))) << c.what;
  }
}

// A name that is not one word cannot be written in the journal: nothing is
// begun. The new files of journals never put in force are recognised by
// name and removed; nothing else is.
TEST_P(DbTest, ABeginThatCannotBeJournaledLeavesNoJournal) {
  ASSERT_EQ(m_lock_schedules(h_), 0);
  const std::vector<std::pair<std::string, std::string>> keys = {{"W", "A B"}};
  EXPECT_EQ(m_begin_change_schedules(h_, keys), M_JOURNAL);
  EXPECT_EQ(err_text(h_), "the schedule name W#A B cannot be saved in the undo journal");
  EXPECT_EQ(m_unlock_schedules(h_), 0);
  EXPECT_FALSE(fs::exists(inst_->db("mastsked.undo")));

  write_file(inst_->db("mastsked.undo.Ab12Cd"), "VZUNDO2 1 0\n");
  write_file(inst_->db("mastsked.undo.new"), "not ours");
  write_file(inst_->db("calendars.undo.Xy34Zw"), "VZUNDO2 5 0\n");
  EXPECT_EQ(m_remove_unfinished_journals(M_FILE_MASTSKED), 1);
  EXPECT_FALSE(fs::exists(inst_->db("mastsked.undo.Ab12Cd")));
  EXPECT_TRUE(fs::exists(inst_->db("mastsked.undo.new")));
  EXPECT_TRUE(fs::exists(inst_->db("calendars.undo.Xy34Zw")));
}

}  // namespace
}  // namespace dbtest
