// Calendar records of "calendars": a master record per calendar (name and
// text) and one detail record per date below it, in the stored date form of
// the database version.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "src/libs/db/db_int.h"
#include "utils/src/libs/dates/dates.h"
#include "utils/src/libs/text/text.h"

using namespace db;

// Copies the stored layout's name (bytes 0 to 7) and text (bytes 8 to 71) into rec as fixed-width
// fields, adding no terminator; a null pointer on either side leaves rec untouched.
void cal_i_2_cal_e(const char* stored, m_cal_rec* rec) {
  if (stored == nullptr || rec == nullptr) return;
  std::memcpy(rec->name, stored, 8);
  std::memcpy(rec->text, stored + 8, 64);
}

// Lays rec out in stored form: name at 0, text at 8, then 32 spaces over bytes 72 to 103, so the
// filler that m_store_calendar later marks starts blank rather than holding whatever the caller's
// buffer held.
void cal_e_2_cal_i(const m_cal_rec* rec, char* stored) {
  if (stored == nullptr || rec == nullptr) return;
  std::memcpy(stored, rec->name, 8);
  std::memcpy(stored + 8, rec->text, 64);
  std::memset(stored + 72, ' ', 32);
}

namespace {

// Makes the calendar's master record current:
// it is read again unless it is the remembered one.
int cal_master_check(m_dbhandle* h, const char* name, tarv_ca** out, short* version) {
  int rc;
  tarv_ca* ca = need_file(h, M_IDX_CALENDARS, &rc);
  if (ca == nullptr) return rc;
  clear(h);
  *out = ca;
  *version = static_cast<short>(tarvapprev(ca));
  char* remembered = remembered_of(h, M_IDX_CALENDARS);
  if (!same_key(name, "", remembered)) {
    // Cleared before the read, so a missing or failed lookup leaves no remembered key that a later
    // call could take for the current master.
    remembered[0] = '\0';
    char buf[kMaxRecord];
    const std::string key = make_2_key(M_CAL_NAME_WIDTH, name, 0, nullptr);
    const int r = tarvread(ca, buf, TARV_EQUAL, key.c_str(), 0, nullptr);
    if (r == TARV_ENOTFOUND) return set_code(h, M_NOTFOUND);
    if (r != 0) return keyed_fail(h, ca, r);
    // A master still carrying M_INCOMPLETE_MARK, which m_store_calendar leaves in place until all
    // its dates are written, is reported as incomplete under its 8-byte name instead of being
    // used.
    if (is_marked(buf, M_IDX_CALENDARS, *version))
      return incomplete(h, std::string(field_view(buf, 8)));
  }
  return M_OK;
}

// Key of a date record on key 1: the name's master key followed by the date in the version's
// stored form, so each calendar's dates sit together in stored-field order.
std::string cal_date_key(const char* name, std::int32_t date, short version) {
  std::string key = make_2_key(M_CAL_NAME_WIDTH, name, 0, nullptr);
  char field[M_DATE_WIDTH];
  date_to_stored(date, version, field);
  key.append(field, M_DATE_WIDTH);
  return key;
}

// A from that lies past every date a calendar can hold. It is not the start
// of a day, so no caller means a date by it.
constexpr std::int32_t kPastLastDay = INT32_MIN;

// The from of the next batch: the day after the last date returned, in the
// order of the stored date fields. Other versions store the seconds as an
// unsigned number, so the day after is counted that way and held at the
// largest such number; version 0 stores century dates of the 32-bit epoch,
// and the day after its last day is kPastLastDay. Either way a walk that
// reaches the end of the epoch ends instead of starting over.
std::int32_t day_after(std::int32_t last, short version) {
  if (version != 0) {
    // Example: last = -86400 is 4294880896 as unsigned; adding 86400 gives 4294967296, which is
    // held at 4294967295 and comes back as -1.
    const std::uint64_t next = std::uint64_t{static_cast<std::uint32_t>(last)} + 86400;
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(std::min<std::uint64_t>(next, UINT32_MAX)));
  }
  const std::int32_t next = daynum_to_epoch(epoch_to_daynum(last) + 1);
  // If the next day did not move forward, the walk has reached the end of the epoch, and
  // kPastLastDay makes m_read_cal_dates answer M_END.
  return next > last ? next : kPastLastDay;
}

// Writes the dates (sorted, without repeats) below the current master.
int write_dates(m_dbhandle* h, tarv_ca* ca, const char* name, short version,
                std::vector<std::int32_t> dates) {
  // Sorting and dropping repeats works on the moved-in copy, never on the caller's dates; a
  // no-date entry is skipped rather than written.
  std::sort(dates.begin(), dates.end());
  dates.erase(std::unique(dates.begin(), dates.end()), dates.end());
  char rec[M_CALDATE_LEN];
  for (std::int32_t d : dates) {
    if (is_no_date(d)) continue;
    std::memset(rec, ' ', sizeof(rec));
    str_to_pac(rec, 8, field_view(name, 8));
    date_to_stored(d, version, rec + 8);
    // The first failing write stops the loop; records already written stay in the file.
    const int r = tarvwrite(ca, rec, 1);
    if (r != 0) return keyed_fail(h, ca, r);
  }
  return M_OK;
}

}  // namespace

int m_find_calendar(m_dbhandle* h, const char* pattern, int* cursor, m_cal_rec* rec) {
  if (const int rc = handle_code(h); rc != 0) return rc;
  if (cursor == nullptr || rec == nullptr) return set_code(h, M_NOTFOUND);
  int rc;
  tarv_ca* ca = need_file(h, M_IDX_CALENDARS, &rc);
  if (ca == nullptr) return rc;
  clear(h);
  char* remembered = remembered_of(h, M_IDX_CALENDARS);
  // The remembered key is dropped before the walk, so a failed step never leaves one behind.
  remembered[0] = '\0';
  const char* pat = pattern != nullptr ? pattern : "";
  char buf[kMaxRecord];
  // rec->name is input as well as output: it gives the key the walk starts from.
  const std::string start = make_2_key(M_CAL_NAME_WIDTH, rec->name, 0, nullptr);
  if (const int r = walk_step(h, ca, pat, start.c_str(), cursor, buf); r != 0) return r;
  // rec is filled before the mark check, so an incomplete calendar still hands back its name.
  cal_i_2_cal_e(buf, rec);
  if (is_marked(buf, M_IDX_CALENDARS, 0)) return incomplete(h, std::string(field_view(buf, 8)));
  // The found name is remembered, so a following call for the same name can use the record the
  // file now stands on.
  remember_key(remembered, 8, buf, 0, nullptr);
  return M_OK;
}

int m_read_cal_info(m_dbhandle* h, const char* name, m_cal_rec* rec) {
  if (const int rc = handle_code(h); rc != 0) return rc;
  if (rec == nullptr) return set_code(h, M_NOTFOUND);
  int rc;
  tarv_ca* ca = need_file(h, M_IDX_CALENDARS, &rc);
  if (ca == nullptr) return rc;
  clear(h);
  char* remembered = remembered_of(h, M_IDX_CALENDARS);
  char buf[kMaxRecord];
  int r;
  // For the remembered name the current record is read back without a keyed lookup.
  if (same_key(name, "", remembered)) {
    r = tarvread(ca, buf, TARV_CURRENT, nullptr, 0, nullptr);
  } else {
    remembered[0] = '\0';
    r = tarvread(ca, buf, TARV_EQUAL, make_2_key(M_CAL_NAME_WIDTH, name, 0, nullptr), 0, nullptr);
  }
  if (r == TARV_ENOTFOUND) return set_code(h, M_NOTFOUND);
  if (r != 0) return keyed_fail(h, ca, r);
  if (is_marked(buf, M_IDX_CALENDARS, 0)) {
    // An incomplete master is forgotten, so the next call reads it again by key.
    remembered[0] = '\0';
    return incomplete(h, std::string(field_view(buf, 8)));
  }
  cal_i_2_cal_e(buf, rec);
  return M_OK;
}

int m_read_cal_dates(m_dbhandle* h, const char* name, std::int32_t* from, std::int32_t* dates,
                     int* count) {
  if (const int rc = handle_code(h); rc != 0) return rc;
  if (from == nullptr || dates == nullptr || count == nullptr) return set_code(h, M_NOTFOUND);
  tarv_ca* ca = nullptr;
  short version = 0;
  if (const int rc = cal_master_check(h, name, &ca, &version); rc != 0) return rc;
  // For version 0 kPastLastDay would turn into a real stored date and start the walk over, so it
  // ends here before any read.
  if (version == 0 && *from == kPastLastDay) return set_code(h, M_END);
  const std::string key = cal_date_key(name, *from, version);
  char buf[kMaxRecord];
  int n = 0;
  int r = 0;
  // The first read positions at or after the key; each later one takes the following record.
  // Example: *count = 100 with 250 dates stops after 100 reads, returns 100 and moves *from past
  // the 100th.
  for (int mode = TARV_GE; n < *count; mode = TARV_NEXT) {
    r = tarvread(ca, buf, mode, key.c_str(), 1, nullptr);
    if (r != 0) break;
    dates[n++] = stored_to_date(buf + 8, version);
  }
  // Not-found only means the records ran out; any other error discards the batch.
  if (r != 0 && r != TARV_ENOTFOUND) return keyed_fail(h, ca, r);
  if (n == 0) return set_code(h, M_END);
  *count = n;
  *from = day_after(dates[n - 1], version);
  return M_OK;
}

int m_read_all_cal_dates(m_dbhandle* h, const char* name, std::vector<std::int32_t>* dates) {
  if (dates == nullptr) return set_code(h, M_NOTFOUND);
  // Dates are appended to whatever *dates already holds.
  std::int32_t from = 0;
  std::int32_t batch[100];
  for (;;) {
    // n is reset each time because m_read_cal_dates overwrites it with the number it read.
    int n = 100;
    const std::int32_t asked = from;
    const int rc = m_read_cal_dates(h, name, &from, batch, &n);
    // M_END is the normal end of the walk, not an error.
    if (rc == M_END) return M_OK;
    if (rc != 0) return rc;
    // Example: in a version other than 0, a batch ending on the last storable day makes day_after
    // return -1, which is at or below any non-negative asked, so the loop stops instead of
    // starting over.
    dates->insert(dates->end(), batch, batch + std::min(n, 100));
    // A walk that does not advance would never end.
    if (from <= asked) return M_OK;
  }
}

// Reorders dates into the byte order of their stored fields for the given version, dropping
// no-date entries and any dates whose stored fields are equal; each survivor is rebuilt from its
// stored field.
void m_cal_dates_as_stored(short version, std::vector<std::int32_t>* dates) {
  struct Stored {
    char field[10];
  };
  std::vector<Stored> stored;
  for (std::int32_t d : *dates) {
    if (is_no_date(d)) continue;
    stored.emplace_back();
    date_to_stored(d, version, stored.back().field);
  }
  const auto before = [](const Stored& a, const Stored& b) {
    return std::memcmp(a.field, b.field, sizeof a.field) < 0;
  };
  std::sort(stored.begin(), stored.end(), before);
  dates->clear();
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // Equal neighbours after the sort share one stored field and are kept once.
    if (i > 0 && !before(stored[i - 1], stored[i])) continue;
    dates->push_back(stored_to_date(stored[i].field, version));
  }
}

int m_date_in_calendar(m_dbhandle* h, const char* name, std::int32_t date) {
  if (const int rc = handle_code(h); rc != 0) return rc;
  tarv_ca* ca = nullptr;
  short version = 0;
  // The master is checked first, so a missing calendar and an incomplete master are reported
  // before any date lookup.
  if (const int rc = cal_master_check(h, name, &ca, &version); rc != 0) return rc;
  char buf[kMaxRecord];
  const int r = tarvread(ca, buf, TARV_EQUAL, cal_date_key(name, date, version).c_str(), 1,
                         nullptr);
  if (r == TARV_ENOTFOUND) return set_code(h, M_NOTFOUND);
  if (r != 0) return keyed_fail(h, ca, r);
  return M_OK;
}

int m_write_cal_info(m_dbhandle* h, const m_cal_rec* rec) {
  if (const int rc = handle_code(h); rc != 0) return rc;
  if (rec == nullptr) return set_code(h, M_NOTFOUND);
  return change_file(h, M_IDX_CALENDARS, [&](tarv_ca* ca) -> int {
    char stored[M_CAL_LEN];
    cal_e_2_cal_i(rec, stored);
    char buf[kMaxRecord];
    // The read decides the write: an existing master is rewritten, a missing one written new; date
    // records are not touched.
    int r = tarvread(ca, buf, TARV_EQUAL, make_2_key(M_CAL_NAME_WIDTH, rec->name, 0, nullptr), 0, nullptr);
    if (r == 0) r = tarvrewrite(ca, stored, 0);
    else if (r == TARV_ENOTFOUND) r = tarvwrite(ca, stored, 0);
    if (r != 0) return keyed_fail(h, ca, r);
    return M_OK;
  });
}

int m_write_cal_dates(m_dbhandle* h, const char* name, const std::int32_t* dates, int count) {
  if (const int rc = handle_code(h); rc != 0) return rc;
  // Needs the calendars file already open on the handle and answers M_NOTOPEN otherwise.
  if (ca_of(h, M_IDX_CALENDARS) == nullptr) return set_code(h, M_NOTOPEN);
  return change_file(h, M_IDX_CALENDARS, [&](tarv_ca* ca) -> int {
    const short version = static_cast<short>(tarvapprev(ca));
    char buf[kMaxRecord];
    int r = tarvread(ca, buf, TARV_EQUAL, make_2_key(M_CAL_NAME_WIDTH, name, 0, nullptr), 0, nullptr);
    // Dates are added only below an existing master.
    if (r == TARV_ENOTFOUND) return set_code(h, M_NOTFOUND);
    if (r != 0) return keyed_fail(h, ca, r);
    std::vector<std::int32_t> missing;
    // A null dates array counts as empty; only dates not already stored are gathered, and
    // write_dates then sorts them and drops repeats.
    for (int i = 0; dates != nullptr && i < count; ++i) {
      r = tarvread(ca, buf, TARV_EQUAL, cal_date_key(name, dates[i], version).c_str(), 1, nullptr);
      if (r == TARV_ENOTFOUND) missing.push_back(dates[i]);
      else if (r != 0) return keyed_fail(h, ca, r);
    }
    return write_dates(h, ca, name, version, std::move(missing));
  });
}

int m_delete_cal_date(m_dbhandle* h, const char* name, std::int32_t date) {
  return change_file(h, M_IDX_CALENDARS, [&](tarv_ca* ca) -> int {
    const short version = static_cast<short>(tarvapprev(ca));
    char buf[kMaxRecord];
    int r = tarvread(ca, buf, TARV_EQUAL, make_2_key(M_CAL_NAME_WIDTH, name, 0, nullptr), 0, nullptr);
    // The date is looked up only when the master was found, so a missing calendar and a missing
    // date both give M_NOTFOUND.
    if (r == 0) r = tarvread(ca, buf, TARV_EQUAL, cal_date_key(name, date, version).c_str(), 1, nullptr);
    if (r == TARV_ENOTFOUND) return set_code(h, M_NOTFOUND);
    if (r == 0) r = tarvdelete(ca, 1);
    if (r != 0) return keyed_fail(h, ca, r);
    return M_OK;
  });
}

int m_delete_calendar(m_dbhandle* h, const char* name) {
  return change_file(h, M_IDX_CALENDARS, [&](tarv_ca* ca) -> int {
    const std::string key = make_2_key(M_CAL_NAME_WIDTH, name, 0, nullptr);
    char buf[kMaxRecord];
    int r = tarvread(ca, buf, TARV_EQUAL, key.c_str(), 0, nullptr);
    if (r == TARV_ENOTFOUND) return set_code(h, M_NOTFOUND);
    // Hands the name's key to replace_prepare, the step m_store_calendar also takes before writing
    // a calendar anew.
    if (r == 0) r = replace_prepare(ca, key, M_CAL_FILLER, buf);
    if (r != 0) return keyed_fail(h, ca, r);
    return M_OK;
  });
}

int m_store_calendar(m_dbhandle* h, const m_cal_rec* rec, std::span<const std::int32_t> dates) {
  if (const int rc = handle_code(h); rc != 0) return rc;
  if (rec == nullptr) return set_code(h, M_NOTFOUND);
  return change_file(h, M_IDX_CALENDARS, [&](tarv_ca* ca) -> int {
    const short version = static_cast<short>(tarvapprev(ca));
    const std::string key = make_2_key(M_CAL_NAME_WIDTH, rec->name, 0, nullptr);
    char buf[kMaxRecord];
    // Whatever is stored under this name goes through replace_prepare before the new master is
    // written.
    int r = replace_prepare(ca, key, M_CAL_FILLER, buf);
    if (r != 0) return keyed_fail(h, ca, r);
    char stored[M_CAL_LEN];
    cal_e_2_cal_i(rec, stored);
    // The master is written marked incomplete, so if a date write fails the readers in this file
    // report it as incomplete instead of a calendar with part of its dates.
    stored[M_CAL_FILLER] = M_INCOMPLETE_MARK;
    r = tarvwrite(ca, stored, 0);
    // The master is read back before the dates are written, because write_dates writes below the
    // current master.
    if (r == 0) r = tarvread(ca, buf, TARV_EQUAL, key.c_str(), 0, nullptr);
    if (r != 0) return keyed_fail(h, ca, r);
    r = write_dates(h, ca, rec->name, version,
                    std::vector<std::int32_t>(dates.begin(), dates.end()));
    if (r != 0) return r;
    stored[M_CAL_FILLER] = ' ';
    r = tarvread(ca, buf, TARV_EQUAL, key.c_str(), 0, nullptr);
    // The mark is cleared only after every date is written, by reading the master again and
    // rewriting it.
    if (r == 0) r = tarvrewrite(ca, stored, 0);
    if (r != 0) return keyed_fail(h, ca, r);
    return M_OK;
  });
}

int m_erase_calendars(m_dbhandle* h) {
  if (const int rc = handle_code(h); rc != 0) return rc;
  int rc;
  tarv_ca* ca = need_file(h, M_IDX_CALENDARS, &rc);
  if (ca == nullptr) return rc;
  clear(h);
  // All records go away, so the remembered key must not survive them.
  remembered_of(h, M_IDX_CALENDARS)[0] = '\0';
  const int r = tarverase(ca);
  if (r != 0) return keyed_fail(h, ca, r);
  return M_OK;
}

int m_rebuild_calendars(m_dbhandle* h) { return m_rebuild_file(h, M_FILE_CALENDARS); }

