// Calendar records: dates in batches and at the end of the epoch, the date
// test, the writers, version 0 dates, half-stored calendars and a writer at
// work met by a reader.
#include "src/libs/db/db_test_util.h"

namespace dbtest {
namespace {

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

// A what-if holds calendars in memory as a load would store them: the dates
// m_cal_dates_as_stored promises must be those the database gives back,
// across batches, repeats, "no date" values and the last day of the epoch.
TEST_P(DbTest, AllDatesOfACalendarAreTheDatesItsStoringPromises) {
  std::vector<std::int32_t> given;
  for (int d = 250; d >= 1; --d) given.push_back(epoch(20260000 + 100 * (d / 28 + 1) + d % 28 + 1));
  given.push_back(given.front());
  given.push_back(0);  // no date: never stored
  given.push_back(epoch(20380119));
  const m_cal_rec c = cal("MANY");
  ASSERT_EQ(m_store_calendar(h_, &c, given), 0) << err_text(h_);
  std::vector<std::int32_t> got = {42};  // appended to
  ASSERT_EQ(m_read_all_cal_dates(h_, "MANY", &got), 0) << err_text(h_);
  std::vector<std::int32_t> promised = given;
  m_cal_dates_as_stored(version(), &promised);
  promised.insert(promised.begin(), 42);
  EXPECT_EQ(got, promised);
  EXPECT_EQ(got.size(), 1u + 250u + 1u);
  EXPECT_EQ(m_read_all_cal_dates(h_, "NOSUCH", &got), M_NOTFOUND);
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

// A reader without the lock must never meet the mark of a writer that is
// still at work: each of its reads waits for the writer's lock, so only a
// dead writer's mark is refused. The writer here (another process) holds the
// lock with its calendar marked, then makes it whole and lets go.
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
    char stored[M_CAL_LEN];
    const m_cal_rec live = cal("LIVE", "whole");
    cal_e_2_cal_i(&live, stored);
    std::string date_rec(M_CALDATE_LEN, ' ');
    date_rec.replace(0, 4, "LIVE");
    char field[16];
    std::snprintf(field, sizeof(field), "%10ld",
                  version() == 0 ? 20260105L : static_cast<long>(epoch(20260105)));
    date_rec.replace(8, 10, field);
    EXPECT_EQ(read_beside_writer(inst_->db("calendars"), std::string(stored, sizeof(stored)),
                                 M_CAL_FILLER, {date_rec}, [&] { return c.call(h_, day); }),
              0)
        << err_text(h_);
    ASSERT_EQ(m_delete_calendar(h_, "LIVE"), 0);
    m_close_data_access(&h_);
  }
  char msg[M_MSG_SIZE];
  ASSERT_EQ(m_open_data_access(&h_, 0, msg, version()), 0);
}

}  // namespace
}  // namespace dbtest
