// What the files of the database layer share and no other layer sees: the
// handle's layout, the file table, the handle's code helpers, the locks that
// every change runs under (db.cpp), and the stored fields, keys, pattern walks
// and half-stored mark that schedule and calendar records have in common
// (records.cpp). sched.cpp and cal.cpp hold the two kinds of record.
#ifndef VZ_DB_DB_INT_H
#define VZ_DB_DB_INT_H

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "src/libs/db/db.h"
#include "src/libs/keyed/keyed.h"

namespace db {

constexpr std::int16_t kHandleMagic = 17474;
constexpr int kMsgSet = 2076;
constexpr int kNumFiles = 7;
// Room for the longest record of any file this layer opens (checked at open).
constexpr int kMaxRecord = 256;

}  // namespace db

struct m_dbhandle {
  std::int16_t magic = db::kHandleMagic;
  std::int16_t code = 0;
  std::int32_t result = 0;
  char msg[TARV_MSGSIZE] = {};
  // Control areas in handle-slot order: mastsked, jobs, job.sched, resources,
  // parameters, calendars, prompts; null while the file is not open.
  tarv_ca* ca[db::kNumFiles] = {};
  char remembered[db::kNumFiles][M_REMEMBERED_SIZE] = {};
  std::int16_t version = 0;
  std::int16_t caller = 0;
  bool locked[db::kNumFiles] = {};
  bool nowait = false;
  bool pending_ok = false;  // m_set_pending_ok
  // The text of M_JOURNAL, M_OLDJOURNAL and M_BADJOURNAL (what went wrong
  // with an undo journal, or its name); longer than msg, since it holds a full
  // path and a reason.
  char text[M_MSG_SIZE] = {};
};

namespace db {

// The handle's code: M_OK, or M_NOHANDLE / M_NOTHANDLE for a missing or
// foreign handle.
int handle_code(const m_dbhandle* h);
// Keeps code in the handle and returns it.
int set_code(m_dbhandle* h, int code);
// A keyed-file failure: its code and text are kept in the handle (M_KEYED).
int keyed_fail(m_dbhandle* h, tarv_ca* ca, int rc);
// Forgets the last code and its text.
void clear(m_dbhandle* h);

// The control area (null while closed) and remembered key of the file of that
// index (get_db_filename's numbering).
tarv_ca*& ca_of(m_dbhandle* h, int index);
char* remembered_of(m_dbhandle* h, int index);
// Opens the file if needed; returns its control area, or null with the code
// in *rc and in the handle.
tarv_ca* need_file(m_dbhandle* h, int index, int* rc);
// The lock of one file, and whether this handle holds it.
int lock_one(m_dbhandle* h, int index);
int unlock_one(m_dbhandle* h, int index);
bool is_locked(const m_dbhandle* h, int index);

// The handle's code, keyed-file result and text, kept across a call (an
// unlock) that would overwrite them, so that the first failure is reported.
class SavedError {
 public:
  explicit SavedError(const m_dbhandle* h) : code_(h->code), result_(h->result) {
    std::memcpy(msg_, h->msg, sizeof(msg_));
  }
  void restore(m_dbhandle* h) const {
    h->code = code_;
    h->result = result_;
    std::memcpy(h->msg, msg_, sizeof(msg_));
  }

 private:
  std::int16_t code_;
  std::int32_t result_;
  char msg_[TARV_MSGSIZE];
};

// Runs body under the lock of the file (the schedules lock for "mastsked"),
// taking and releasing it when the caller does not hold it. The body's code
// and text survive the unlock.
template <typename Body>
int under_lock(m_dbhandle* h, int index, Body body) {
  const bool take = !is_locked(h, index);
  if (take) {
    const int rc = index == M_IDX_MASTSKED ? m_lock_schedules(h) : lock_one(h, index);
    if (rc != 0) return rc;
  }
  int rc = body();
  if (take) {
    const SavedError saved(h);
    const int urc = index == M_IDX_MASTSKED ? m_unlock_schedules(h) : unlock_one(h, index);
    if (rc != 0) saved.restore(h);
    else rc = urc;
  }
  return rc;
}

// A change of the file of that index: the handle checked, the file opened if
// needed, its lock held around the body (taken here when the caller does not
// hold it), the handle's code cleared and the remembered key forgotten, since
// a change moves the current record. body(ca) returns the code.
template <typename Body>
int change_file(m_dbhandle* h, int index, Body body) {
  if (const int rc = handle_code(h); rc != 0) return rc;
  int rc;
  tarv_ca* ca = need_file(h, index, &rc);
  if (ca == nullptr) return rc;
  return under_lock(h, index, [&]() -> int {
    clear(h);
    remembered_of(h, index)[0] = '\0';
    return body(ca);
  });
}

// Field text up to width characters or a NUL, without trailing white space.
std::string_view field_view(const char* field, int width);
// Memory date from a stored 10-character date field of the given version, and
// back.
std::int32_t stored_to_date(const char* field, short version);
void date_to_stored(std::int32_t date, short version, char* field);

// The position of the half-stored mark in a master record of "mastsked"
// (index 0) or "calendars", and whether the stored record carries it.
int filler_of(int index, short version);
bool is_marked(const char* stored, int index, short version);
// A reader's refusal of a record marked half-stored; the name (WS#NAME or the
// calendar's) goes into the text. Returns M_INCOMPLETE.
int incomplete(m_dbhandle* h, const std::string& name);
// Removes the master of that key, if there is one, marking it first.
int replace_prepare(tarv_ca* ca, const std::string& key, int filler, char* buf);

// One step of a pattern walk over the master records of a file (m_find_schedules
// and m_find_calendar describe the cursor). The record goes to buf. Returns
// M_OK, M_END at the end of the walk, or M_KEYED with the text.
int walk_step(m_dbhandle* h, tarv_ca* ca, const char* pattern, const char* start_key,
              int* cursor, char* buf);

}  // namespace db

#endif
