// The database access handle and the files behind it: the file table and key
// layouts, opening (and creating on the master), locks, undo journals' names
// and their refusal (the journals themselves are in journal.cpp), forcing to disk, error texts, rebuilds and the removal of
// what a killed writer left. Schedule records are in sched.cpp, calendar
// records in cal.cpp, what both share in records.cpp.
#include "src/libs/db/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "msgnames/vortala.h"
#include "src/libs/db/db_int.h"
#include "src/libs/keyed/btree/btree.h"
#include "src/libs/keyed/keyed.h"
#include "src/libs/opts/opts.h"
#include "utils/src/libs/io/io.h"
#include "utils/src/libs/msg/msg.h"
#include "utils/src/libs/text/text.h"

namespace db {
namespace {

// File table by file index (get_db_filename's numbering).
struct FileInfo {
  // The file's bare name: get_db_filename copies it as the short name and qualifies it into the
  // full path, and open_db_file passes that short name as the identifier the header must carry.
  const char* name;
  int number;   // 1-based file number
  int slot;     // handle slot
  int kind;     // qualify_database_filename kind
};
// The table's order is the file index, not the file number: "calendars" is index 6 with number 5,
// and "parameters" (number 6) uses slot 4, so a number must go through index_of_number and a slot
// through this table.
constexpr FileInfo kFiles[kNumFiles] = {
    {"mastsked", 1, 0, 0},  {"jobs", 2, 1, 0},       {"job.sched", 3, 2, 0},
    {"resources", 4, 3, 0}, {"prompts", 7, 6, 0},    {"parameters", 6, 4, 2},
    {"calendars", 5, 5, 0},
};

// Linear search of the table; a number no entry carries, such as 0 or 8, gives -1, which callers
// either test with index < 0 or exclude by comparing against the few indices they accept.
int index_of_number(int number) {
  for (int i = 0; i < kNumFiles; ++i)
    if (kFiles[i].number == number) return i;
  return -1;
}

// Key tables: version 0 first, then every other version. The layouts of "jobs"
// and "resources" belong to the programs that maintain them; these are the ones
// this installation creates.
struct Layout {
  // Count of alternate keys; key 0 is the primary, so keys 0..nalt are in use and the rest stay
  // zero.
  short nalt;
  // Row 0 is the layout of version 0 and row 1 that of every other version; each row holds the
  // primary and up to TARV_MAXALT alternates, with unused entries value-initialized by {}.
  tarv_keydesc keys[2][1 + TARV_MAXALT];
};
// The schedule master key is two names wide, and the alternate key starts right where it ends, so
// its offset equals this width in each version.
constexpr int kSchedKeyV0 = 2 * m_name_width(0);
constexpr int kSchedKey = 2 * m_name_width(1);
// Must stay in kFiles order. For calendars both rows are the same: the alternate (date) key begins
// at M_CAL_NAME_WIDTH, right after the name, so a date record sorts under its calendar's name.
constexpr Layout kLayouts[kNumFiles] = {
    {1, {{{M_SCHED_LEN_V0, 0, kSchedKeyV0}, {M_LINE_LEN_V0, kSchedKeyV0, M_LINE_NO_WIDTH}, {}},
         {{M_SCHED_LEN, 0, kSchedKey}, {M_LINE_LEN, kSchedKey, M_LINE_NO_WIDTH}, {}}}},  // mastsked
    {1, {{{128, 0, 16}, {150, 16, 6}, {}}, {{160, 0, 32}, {166, 32, 6}, {}}}},  // jobs
    {1, {{{16, 0, 16}, {24, 16, 8}, {}}, {{32, 0, 32}, {72, 32, 40}, {}}}},     // job.sched
    {0, {{{64, 0, 16}, {}, {}}, {{80, 0, 32}, {}, {}}}},                        // resources
    {0, {{{240, 0, 8}, {}, {}}, {{240, 0, 8}, {}, {}}}},                        // prompts
    {0, {{{112, 0, 8}, {}, {}}, {{112, 0, 8}, {}, {}}}},                        // parameters
    {1, {{{M_CAL_LEN, 0, M_CAL_NAME_WIDTH}, {M_CALDATE_LEN, M_CAL_NAME_WIDTH, M_DATE_WIDTH}, {}},
         {{M_CAL_LEN, 0, M_CAL_NAME_WIDTH}, {M_CALDATE_LEN, M_CAL_NAME_WIDTH, M_DATE_WIDTH}, {}}}},  // calendars
};

// Any non-zero version selects row 1; e.g. version 3 gives v = 1. All 1 + TARV_MAXALT descriptors
// are copied, so keys beyond nalt come across as zeros.
void build_desc(int index, short version, const char* ident, tarv_desc* d) {
  const Layout& l = kLayouts[index];
  d->ident = ident;
  d->apprev = version;
  d->nalt = l.nalt;
  const int v = version == 0 ? 0 : 1;
  for (int k = 0; k <= TARV_MAXALT; ++k) d->keys[k] = l.keys[v][k];
}

// Checks the alternate count, then the keys 0..nalt field by field, then the identifier. The
// identifier is compared only over the length of the expected name, so a header identifier that
// merely begins with it also passes.
bool layout_matches(const tarv_ca* ca, const tarv_desc& d) {
  if (tarv_nalt(ca) != d.nalt) return false;
  for (int k = 0; k <= d.nalt; ++k) {
    if (tarv_key(ca, k)->reclen != d.keys[k].reclen || tarv_key(ca, k)->keyoff != d.keys[k].keyoff ||
        tarv_key(ca, k)->keylen != d.keys[k].keylen)
      return false;
  }
  return std::strncmp(tarv_ident(ca), d.ident, std::strlen(d.ident)) == 0;
}

// Whether a missing file may be made; see m_set_create_missing.
bool create_missing = false;

// False when no master is configured (empty name), so an unset master never lets a file be
// created.
bool is_master_workstation() {
  char this_cpu[kCpuNameMax + 1] = {};
  char master[kCpuNameMax + 1] = {};
  u_get_this_cpu(this_cpu);
  m_get_master_cpu(master);
  return master[0] != '\0' && std::strcmp(this_cpu, master) == 0;
}

}  // namespace

// m_close_data_access zeroes magic before deleting, and every public entry starts here so a null
// or foreign pointer is refused before any field is used.
int handle_code(const m_dbhandle* h) {
  if (h == nullptr) return M_NOHANDLE;
  if (h->magic != kHandleMagic) return M_NOTHANDLE;
  return M_OK;
}

// Returns the code unchanged so callers can write return set_code(...); only a 16-bit copy is
// stored.
int set_code(m_dbhandle* h, int code) {
  h->code = static_cast<std::int16_t>(code);
  return code;
}

// The keyed layer's own code goes to result and its text to msg; m_da_check reports that result as
// the detail, and m_access_err_msg prints msg for M_KEYED.
int keyed_fail(m_dbhandle* h, tarv_ca* ca, int rc) {
  h->result = rc;
  msg_tarverr(ca, h->msg);
  return set_code(h, M_KEYED);
}

// Run at the start of an operation so an earlier error cannot be reported after a later success.
void clear(m_dbhandle* h) {
  h->code = 0;
  h->result = 0;
  h->msg[0] = '\0';
  h->text[0] = '\0';
}

// Returns a reference so open_db_file can place the new control area straight into the file's
// slot.
tarv_ca*& ca_of(m_dbhandle* h, int index) { return h->ca[kFiles[index].slot]; }
char* remembered_of(m_dbhandle* h, int index) { return h->remembered[kFiles[index].slot]; }

namespace {

// Whether anything lies at the journal's name of the file of that index. What
// cannot be looked at counts as a journal: a leftover change must never be
// overlooked. The name is kept in the handle for the text of M_PENDING.
bool journal_pending(m_dbhandle* h, int index) {
  char path[M_PATH_SIZE];
  // Only the schedule master and calendars have a journal name; for any other file this finds no
  // journal.
  if (m_journal_path(kFiles[index].number, path) != 0) return false;
  struct stat st;
  // Only ENOENT counts as absent; any other failure (e.g. EACCES) counts as a journal. lstat also
  // counts a dangling link as present.
  if (lstat(path, &st) != 0 && errno == ENOENT) return false;
  // msg now holds the journal's path, which m_access_err_msg and m_fill_access_err put into the
  // text of M_PENDING.
  h->result = 0;
  bounded_copy(h->msg, sizeof(h->msg), path);
  return true;
}

// mode is shared unless a caller asks otherwise; m_rebuild_file passes TARV_NEWINDEX to accept a
// fresh index.
int open_db_file(m_dbhandle* h, int index, int mode = TARV_SHARED) {
  clear(h);
  char full[M_PATH_SIZE];
  char shortname[M_SHORTNAME_SIZE];
  get_db_filename(index, full, shortname);
  const bool self_described = index == M_IDX_PROMPTS || index == M_IDX_PARMS;
  // "prompts" and "parameters" carry their own format revision, which this
  // layer knows up to 0, not the database version.
  tarv_desc desc{};
  // Self-described files are always described as version 0; the others use the handle's current
  // version, which matters only when a file is created.
  build_desc(index, self_described ? 0 : h->version, shortname, &desc);

  tarv_ca* ca = nullptr;
  int rc;
  // The keyed layer gives one code for every failed open. Only a file that is
  // really missing is made anew or reported as missing: a refused open (no
  // permission) keeps its own text, which a create would replace by "file exists".
  bool missing = false;
  // "parameters" is opened with a description and may be created on any workstation when creation
  // is allowed; missing stays false, so a failure here is always M_KEYED.
  if (index == M_IDX_PARMS) {
    rc = tarvopen(&ca, full, &desc, mode, create_missing ? TARV_OPT_CREATE : 0, h->msg);
  } else {
    // The others are opened without a description (header taken as found), except "prompts", which
    // gets version 0.
    rc = tarvopen(&ca, full, self_described ? &desc : nullptr, mode, 0, h->msg);
    struct stat st;
    // Missing only when the open failed with TARV_EOPEN and the path itself does not exist.
    missing = rc == TARV_EOPEN && lstat(full, &st) != 0 && errno == ENOENT;
    // Creation is retried with the full description, and only on the master with creation allowed.
    if (missing && create_missing && is_master_workstation())
      rc = tarvopen(&ca, full, &desc, mode, TARV_OPT_CREATE, h->msg);
  }
  if (rc == 0 && !self_described) {
    // The header was taken as found; its key table must still be the one of its
    // revision, or records would be read with lengths of another layout. A
    // checking open reports exactly which part differs.
    tarv_desc found{};
    // Described by the revision in the header, so a version 0 file opened through a handle of
    // another version is checked against row 0.
    build_desc(index, static_cast<short>(tarvapprev(ca)), shortname, &found);
    if (!layout_matches(ca, found)) {
      char ignored[TARV_MSGSIZE];
      tarvclose(ca, ignored);
      ca = nullptr;
      // The reopen with the expected description lets the keyed layer write into msg which part
      // differs.
      rc = tarvopen(&ca, full, &found, mode, 0, h->msg);
      // The keyed layer accepted the file yet the table still differs; the code is forced to
      // TARV_EHDRIDENT, with a text naming the full path.
      if (rc == 0 && !layout_matches(ca, found)) {
        tarvclose(ca, ignored);
        ca = nullptr;
        rc = TARV_EHDRIDENT;
        h->msg[0] = '\0';
        char text[M_MSG_SIZE];
        unsigned short len = sizeof(text);
        msg::to_buffer_utf8(text, &len, msg::Id{TARV_MSGSET, TARV_EHDRIDENT}, full);
        bounded_copy(h->msg, sizeof(h->msg), text);
      }
    }
  }
  if (rc != 0) {
    h->result = rc;
    // M_NOFILE only for a really missing file whose index is at most M_IDX_RESOURCES; a missing
    // calendars file, for instance, is reported as M_KEYED.
    const bool core = index <= M_IDX_RESOURCES;
    return set_code(h, rc == TARV_EOPEN && missing && core ? M_NOFILE : M_KEYED);
  }
  const int apprev = tarvapprev(ca);
  // This layer reads prompts and parameters only at revision 0; a newer one is closed and never
  // stored in its slot.
  if (self_described && apprev > 0) {
    char ignored[TARV_MSGSIZE];
    tarvclose(ca, ignored);
    return set_code(h, M_NEWERREV);
  }
  // The handle's version follows the header of the last non-self-described file opened, and
  // m_get_db_version reports it.
  if (!self_described) h->version = static_cast<std::int16_t>(apprev);
  remembered_of(h, index)[0] = '\0';
  if (index == M_IDX_MASTSKED || index == M_IDX_JOBSCHED) {
    // The comparison used for keys differs by revision: match_2_fields for revision 0,
    // match_exp_cpu_sched otherwise.
    const int mrc = tarvsetmatch(ca, apprev == 0 ? match_2_fields : match_exp_cpu_sched);
    if (mrc != 0) {
      // keyed_fail runs before the close because it takes its text from the control area.
      keyed_fail(h, ca, mrc);
      char ignored[TARV_MSGSIZE];
      tarvclose(ca, ignored);
      return M_KEYED;
    }
  }
  // The slot is filled only on success, so after a failure it stays null and the next need_file
  // tries the open again.
  ca_of(h, index) = ca;
  return M_OK;
}

}  // namespace

// Opens the file on first use; an already-open file is returned with M_OK and the handle's error
// left as it was.
tarv_ca* need_file(m_dbhandle* h, int index, int* rc) {
  *rc = M_OK;
  if (ca_of(h, index) == nullptr) *rc = open_db_file(h, index);
  return ca_of(h, index);
}

int lock_one(m_dbhandle* h, int index) {
  int rc;
  tarv_ca* ca = need_file(h, index, &rc);
  if (ca == nullptr) return rc;
  clear(h);
  // With nowait set, a held lock fails at once instead of blocking.
  rc = tarvlock(ca, h->nowait ? TARV_NOWAIT : 0);
  if (rc != 0) return keyed_fail(h, ca, rc);
  // Looked at under the lock: a live command holds the lock for as long as
  // its journal exists, so a journal seen now is one that a dead command left.
  if ((index == M_IDX_MASTSKED || index == M_IDX_CALENDARS) && !h->pending_ok &&
      journal_pending(h, index)) {
    // Released before refusing, so an M_PENDING answer never leaves the file locked or flagged as
    // locked.
    tarvunlock(ca);
    return set_code(h, M_PENDING);
  }
  // Set only once both the lock and the journal check have passed.
  h->locked[kFiles[index].slot] = true;
  return M_OK;
}

int unlock_one(m_dbhandle* h, int index) {
  tarv_ca* ca = ca_of(h, index);
  if (ca == nullptr) return set_code(h, M_NOTOPEN);
  clear(h);
  // Cleared before the unlock, so a failed unlock still leaves the file counted as unlocked.
  h->locked[kFiles[index].slot] = false;
  const int rc = tarvunlock(ca);
  if (rc != 0) return keyed_fail(h, ca, rc);
  return M_OK;
}

bool is_locked(const m_dbhandle* h, int index) { return h->locked[kFiles[index].slot]; }

}  // namespace db

using namespace db;

char* get_db_filename(int index, char* full_name, char* short_name) {
  // Returns null for an index outside the table or a null buffer; short_name is optional.
  if (index < 0 || index >= kNumFiles || full_name == nullptr) return nullptr;
  const FileInfo& f = kFiles[index];
  if (short_name != nullptr) bounded_copy(short_name, M_SHORTNAME_SIZE, f.name);
  bounded_copy(full_name, M_PATH_SIZE, f.name);
  if (qualify_database_filename(f.kind, full_name) != 0) {
    // Without a readable localopts the files still belong in their default
    // place under the home directory, never in the current directory.
    std::string name = f.kind == DBFILE_PARAMETERS ? std::string(f.name)
                                                   : std::string("kovrin/") + f.name;
    // E.g. "calendars" becomes "kovrin/calendars" before qualification; "parameters" keeps its
    // bare name.
    bounded_copy(full_name, M_PATH_SIZE, name);
    qual_filename(full_name, M_PATH_SIZE - 1);
  }
  return full_name;
}

// Only allocates: no file is opened until first use. version is the starting one, replaced by a
// file's header revision once a file is opened.
int m_open_data_access(m_dbhandle** handle, short caller, char* msgbuf, short version) {
  if (handle == nullptr) return M_NOHANDLE;
  *handle = new (std::nothrow) m_dbhandle;
  if (*handle == nullptr) {
    if (msgbuf != nullptr) {
      unsigned short len = M_MSG_SIZE;
      msg::to_buffer_utf8(std::span<char>(msgbuf, M_MSG_SIZE), &len, msg::vortala::kDbNoMemory);
    }
    return M_NOMEM;
  }
  (*handle)->caller = caller;
  (*handle)->version = version;
  if (msgbuf != nullptr) msgbuf[0] = '\0';
  return M_OK;
}

int m_close_data_access(m_dbhandle** handle) {
  // Always M_OK, even for a null or invalid handle; a valid one has every open file closed before
  // it is freed and the caller's pointer nulled.
  if (handle == nullptr || handle_code(*handle) != M_OK) return M_OK;
  m_dbhandle* h = *handle;
  for (tarv_ca*& ca : h->ca) {
    if (ca != nullptr) {
      char ignored[TARV_MSGSIZE];
      tarvclose(ca, ignored);
      ca = nullptr;
    }
  }
  h->magic = 0;
  delete h;
  *handle = nullptr;
  return M_OK;
}

int m_check_db_version(int file_number, short caller, char* msgbuf, short* version) {
  m_dbhandle* h = nullptr;
  // The caller's *version is the starting version and, on success, is replaced by the revision in
  // the file's header.
  const short start = version != nullptr ? *version : 0;
  int rc = m_open_data_access(&h, caller, msgbuf, start);
  if (rc != 0) return rc;
  rc = m_open_file(h, file_number);
  if (rc == M_OK) {
    const int index = index_of_number(file_number);
    if (version != nullptr) *version = static_cast<short>(tarvapprev(ca_of(h, index)));
  } else if (msgbuf != nullptr) {
    unsigned short len = 0;
    // The error is turned into text before the temporary handle is freed, since the text lives in
    // the handle.
    m_access_err_msg(h, msgbuf, &len);
  }
  m_close_data_access(&h);
  return rc;
}

int m_get_db_version(m_dbhandle* handle, short* version) {
  if (const int rc = handle_code(handle); rc != 0) return rc;
  if (version != nullptr) *version = handle->version;
  return set_code(handle, M_OK);
}

int m_da_check(m_dbhandle* handle, int* code, int* detail) {
  const int hc = handle_code(handle);
  int c = hc;
  int d = 0;
  if (hc == 0) {
    c = handle->code;
    // The detail is the stored result only when a code is set, so a success never reports a stale
    // detail.
    d = c != 0 ? handle->result : 0;
  }
  if (code != nullptr) *code = c;
  if (detail != nullptr) *detail = d;
  return c;
}

int m_set_nowait(m_dbhandle* handle, int nowait) {
  if (const int rc = handle_code(handle); rc != 0) return rc;
  handle->nowait = nowait != 0;
  return M_OK;
}

int m_set_pending_ok(m_dbhandle* handle, int pending_ok) {
  if (const int rc = handle_code(handle); rc != 0) return rc;
  handle->pending_ok = pending_ok != 0;
  return M_OK;
}

// Only the schedule master and calendars have journals: the full file path plus ".undo". path is
// emptied first, so every failure leaves an empty string; a name that would not fit M_PATH_SIZE
// with its terminator is refused.
int m_journal_path(int file_number, char* path) {
  if (path == nullptr) return M_NOFILE;
  path[0] = '\0';
  const int index = index_of_number(file_number);
  if (index != M_IDX_MASTSKED && index != M_IDX_CALENDARS) return M_NOFILE;
  char full[M_PATH_SIZE];
  get_db_filename(index, full, nullptr);
  const std::string name = std::string(full) + ".undo";
  if (name.size() >= static_cast<std::size_t>(M_PATH_SIZE)) return M_NOFILE;
  bounded_copy(path, M_PATH_SIZE, name);
  return M_OK;
}

// Only looks at the journal's name; it takes no lock, so a journal seen here may still belong to a
// live writer.
int m_change_pending(m_dbhandle* handle, int file_number) {
  if (const int rc = handle_code(handle); rc != 0) return rc;
  clear(handle);
  const int index = index_of_number(file_number);
  if (index != M_IDX_MASTSKED && index != M_IDX_CALENDARS) return set_code(handle, M_NOFILE);
  return set_code(handle, journal_pending(handle, index) ? M_PENDING : M_OK);
}

int m_sync_file(m_dbhandle* handle, int file_number) {
  if (const int rc = handle_code(handle); rc != 0) return rc;
  const int index = index_of_number(file_number);
  if (index < 0) return set_code(handle, M_NOFILE);
  tarv_ca* ca = ca_of(handle, index);
  if (ca == nullptr) return set_code(handle, M_NOTOPEN);
  clear(handle);
  // Steps in order: keyed buffers, then the data descriptor, then the index; the first failure
  // stops the rest, and errno is saved at once before message building can change it.
  if (const int r = tarvflush(ca); r != 0) return keyed_fail(handle, ca, r);
  int code = 0;
  int err = 0;
  if (fsync(tarv_fd(ca)) != 0) {
    code = TARV_EFLUSH;
    err = errno;
  } else if (bt_sync(tarv_index(ca)) != 0) {
    code = TARV_EBTSYNC;
    err = errno;
  }
  if (code == 0) return M_OK;
  handle->result = code;
  unsigned short len = sizeof(handle->msg);
  const char* path = tarv_path(ca);
  if (code == TARV_EFLUSH)
    msg::to_buffer_utf8(handle->msg, &len, msg::Id{TARV_MSGSET, TARV_EFLUSH}, path, 0,
                        msg::Errno{err});
  else
    msg::to_buffer_utf8(handle->msg, &len, msg::Id{TARV_MSGSET, TARV_EBTSYNC}, path,
                        std::strerror(err));
  return set_code(handle, M_KEYED);
}

int m_read_raw(m_dbhandle* handle, int file_number, std::string* data) {
  if (const int rc = handle_code(handle); rc != 0) return rc;
  const int index = index_of_number(file_number);
  if (index < 0 || data == nullptr) return set_code(handle, M_NOFILE);
  tarv_ca* ca = ca_of(handle, index);
  if (ca == nullptr) return set_code(handle, M_NOTOPEN);
  clear(handle);
  data->clear();
  // Flushed first so the bytes read include writes still held in the keyed layer's buffers.
  if (const int r = tarvflush(ca); r != 0) return keyed_fail(handle, ca, r);
  struct stat st;
  int err = 0;
  if (fstat(tarv_fd(ca), &st) != 0) {
    err = errno;
  } else {
    data->resize(static_cast<std::size_t>(st.st_size));
    const ssize_t got = pread_full(tarv_fd(ca), data->data(), data->size(), 0);
    if (got < 0) err = errno;
    else data->resize(static_cast<std::size_t>(got));
  }
  if (err == 0) return M_OK;
  data->clear();
  handle->result = TARV_EREAD;
  unsigned short len = sizeof(handle->msg);
  msg::to_buffer_utf8(handle->msg, &len, msg::Id{TARV_MSGSET, TARV_EREAD}, tarv_path(ca), 0,
                      msg::Errno{err});
  return set_code(handle, M_KEYED);
}

int m_lock_schedules(m_dbhandle* h) {
  if (const int rc = handle_code(h); rc != 0) return rc;
  int rc;
  // Both files are opened before either is locked, so an open failure takes no lock.
  if (need_file(h, M_IDX_MASTSKED, &rc) == nullptr) return rc;
  if (need_file(h, M_IDX_JOBSCHED, &rc) == nullptr) return rc;
  if ((rc = lock_one(h, M_IDX_MASTSKED)) != 0) return rc;
  if ((rc = lock_one(h, M_IDX_JOBSCHED)) != 0) {
    // The job.sched failure is saved across the master's unlock, which clears the handle's error,
    // and then restored so the caller sees why the second lock failed.
    const SavedError saved(h);
    unlock_one(h, M_IDX_MASTSKED);
    saved.restore(h);
    return set_code(h, M_KEYED);
  }
  return M_OK;
}

int m_unlock_schedules(m_dbhandle* h) {
  if (const int rc = handle_code(h); rc != 0) return rc;
  if (ca_of(h, M_IDX_MASTSKED) == nullptr || ca_of(h, M_IDX_JOBSCHED) == nullptr)
    return set_code(h, M_NOTOPEN);
  // Released in reverse order of locking; both unlocks are tried even if the first fails.
  const int rc2 = unlock_one(h, M_IDX_JOBSCHED);
  const std::int32_t result2 = h->result;
  const int rc1 = unlock_one(h, M_IDX_MASTSKED);
  // The master's unlock cleared result, so job.sched's detail is put back when only it failed; if
  // both failed, the master's stays.
  if (rc1 == 0 && rc2 != 0) h->result = result2;
  return set_code(h, rc1 != 0 || rc2 != 0 ? M_KEYED : M_OK);
}

// Each generated pair checks the handle and then locks or unlocks one file through lock_one or
// unlock_one, so journal refusal applies to calendars here too.
#define VZ_DB_LOCK_PAIR(lock_fn, unlock_fn, index)                      \
  int lock_fn(m_dbhandle* h) {                                          \
    if (const int rc = handle_code(h); rc != 0) return rc;              \
    return lock_one(h, index);                                          \
  }                                                                     \
  int unlock_fn(m_dbhandle* h) {                                        \
    if (const int rc = handle_code(h); rc != 0) return rc;              \
    return unlock_one(h, index);                                        \
  }
VZ_DB_LOCK_PAIR(m_lock_calendars, m_unlock_calendars, M_IDX_CALENDARS)
VZ_DB_LOCK_PAIR(m_lock_jobs, m_unlock_jobs, M_IDX_JOBS)
VZ_DB_LOCK_PAIR(m_lock_resources, m_unlock_resources, M_IDX_RESOURCES)
VZ_DB_LOCK_PAIR(m_lock_parms, m_unlock_parms, M_IDX_PARMS)
VZ_DB_LOCK_PAIR(m_lock_prompts, m_unlock_prompts, M_IDX_PROMPTS)
#undef VZ_DB_LOCK_PAIR

int m_access_err_msg(m_dbhandle* handle, char* buffer, unsigned short* length) {
  // Without a buffer only the code is returned.
  if (buffer == nullptr) return handle_code(handle);
  int code = handle_code(handle);
  if (code == 0) code = handle->code;
  buffer[0] = '\0';
  // The long form, bounded by the caller's M_MSG_SIZE: the short one stops at
  // 256 bytes, which cut the name of a journal or file in a deep directory.
  unsigned short len = msg::kLongForm;
  const std::span<char> text(buffer, M_MSG_SIZE);
  // The code is the message's number in the layer's set.
  const msg::Id id{kMsgSet, code};
  // M_KEYED copies the keyed layer's own text; the other codes are formatted from the layer's
  // message set with the argument that code keeps (msg, text or an errno in result).
  if (code == M_KEYED) {
    bounded_copy(buffer, M_MSG_SIZE, handle->msg);
  } else if (code == M_JOURNAL) {
    // Said where it happened, with the journal's name and the reason.
    bounded_copy(buffer, M_MSG_SIZE, handle->text);
  } else if (code == M_INCOMPLETE || code == M_PENDING) {
    msg::to_buffer_utf8(text, &len, id, handle->msg);
  } else if (code == M_OLDJOURNAL || code == M_BADJOURNAL) {
    msg::to_buffer_utf8(text, &len, id, handle->text);
  } else if (code == M_TMPFILE || code == M_TEXTFILE) {
    msg::to_buffer_utf8(text, &len, id, msg::Errno{handle->result});
  } else if (code != 0) {
    msg::to_buffer_utf8(text, &len, id);
  }
  // Forced termination in case a copied text filled the buffer.
  buffer[M_MSG_SIZE - 1] = '\0';
  if (length != nullptr) *length = static_cast<unsigned short>(std::strlen(buffer));
  return code;
}

int m_fill_access_err(m_dbhandle* handle, int file_number, m_err_record* record) {
  if (record == nullptr) return handle_code(handle);
  int code = handle_code(handle);
  if (code == 0) code = handle->code;
  // A zero code returns without touching the record.
  if (code == 0) return 0;
  *record = m_err_record{};
  bounded_copy(record->catalog, sizeof(record->catalog), "VortalaCat");
  record->set = kMsgSet;
  record->number = code;
  record->category = 2;
  // End of data and keyed failures take the keyed layer's own record; the control area is passed
  // only when the file number is known and the handle valid. At most five arguments are copied.
  if (code == M_END || code == M_KEYED) {
    const int index = index_of_number(file_number);
    tarv_errrec t{};
    fill_tarverr(index >= 0 && handle_code(handle) == 0 ? ca_of(handle, index) : nullptr, &t);
    bounded_copy(record->catalog, sizeof(record->catalog), t.catalog);
    record->set = t.set;
    record->number = t.number;
    record->nargs = std::clamp(t.nargs, 0, 5);
    for (int i = 0; i < record->nargs; ++i)
      bounded_copy(record->args[i], sizeof(record->args[i]), t.args[i]);
  } else if (code == M_INCOMPLETE || code == M_PENDING) {
    record->nargs = 1;
    bounded_copy(record->args[0], sizeof(record->args[0]), handle->msg);
  } else if (code == M_JOURNAL || code == M_OLDJOURNAL || code == M_BADJOURNAL) {
    record->nargs = 1;
    bounded_copy(record->args[0], sizeof(record->args[0]), handle->text);
  } else if (code == M_TMPFILE || code == M_TEXTFILE) {
    record->errnum = handle->result;
    record->category = 15;
  } else if (code == M_NOMEM) {
    record->category = 17;
  } else if (code == M_PARM10 || code == M_PARM11) {
    record->category = 14;
  }
  return code;
}

std::FILE* make_tmp_file(m_dbhandle* handle, char* path) {
  // Tries TMPDIR, then /usr/tmp, then /tmp, and returns the first file made; path receives its
  // name, and the caller owns both the stream and the file.
  if (handle_code(handle) != 0 || path == nullptr) return nullptr;
  std::vector<std::string> dirs;
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr) dirs.emplace_back(tmpdir);
  dirs.emplace_back("/usr/tmp");
  dirs.emplace_back("/tmp");
  int err = ENOENT;
  for (const std::string& dir : dirs) {
    std::string name = dir + "/sched.XXXXXX";
    if (name.size() >= static_cast<std::size_t>(M_PATH_SIZE)) {
      err = ENAMETOOLONG;
      continue;
    }
    // mkstemp rewrites the template in place, so it needs a writable, terminated copy.
    std::vector<char> templ(name.begin(), name.end());
    templ.push_back('\0');
    const int fd = mkstemp(templ.data());
    if (fd < 0) {
      err = errno;
      continue;
    }
    std::FILE* fp = fdopen(fd, "w");
    if (fp == nullptr) {
      err = errno;
      close(fd);
      // The created name is removed when no stream can be made on it, so a failed directory leaves
      // nothing behind.
      unlink(templ.data());
      continue;
    }
    bounded_copy(path, M_PATH_SIZE, templ.data());
    clear(handle);
    return fp;
  }
  // result holds the errno of the last directory tried; e.g. a TMPDIR too long for M_PATH_SIZE
  // followed by two failing mkstemp calls reports the last mkstemp error.
  handle->result = err;
  set_code(handle, M_TMPFILE);
  return nullptr;
}

// Fills all key rows from the same table the files are opened with and returns the alternate
// count; -1 for an index outside the table.
int m_key_layout(int index, short version, short keys[3][3]) {
  if (index < 0 || index >= kNumFiles || keys == nullptr) return -1;
  tarv_desc d{};
  build_desc(index, version, "", &d);
  for (int k = 0; k <= TARV_MAXALT; ++k) {
    keys[k][0] = d.keys[k].reclen;
    keys[k][1] = d.keys[k].keyoff;
    keys[k][2] = d.keys[k].keylen;
  }
  return d.nalt;
}

// Finding kinds of this layer are numbered after the keyed layer's, so a single callback can tell
// the two apart.
static_assert(M_CK_INCOMPLETE > TARV_CK_LAST, "the database layer's findings come after the keyed layer's");

int m_check_file(m_dbhandle* handle, int file_number, std::string_view data,
                 const m_checkfn& fn) {
  if (const int rc = handle_code(handle); rc != 0) return rc;
  const int index = index_of_number(file_number);
  if (index < 0 || !fn) return set_code(handle, M_NOFILE);
  clear(handle);
  char full[M_PATH_SIZE];
  char shortname[M_SHORTNAME_SIZE];
  get_db_filename(index, full, shortname);
  tarv_expected expected;
  expected.ident = shortname;
  expected.layout = [index](int apprev, tarv_keydesc* keys) {
    tarv_desc d{};
    build_desc(index, static_cast<short>(apprev), "", &d);
    for (int k = 0; k <= d.nalt; ++k) keys[k] = d.keys[k];
    return static_cast<int>(d.nalt);
  };
  if (index == M_IDX_MASTSKED || index == M_IDX_CALENDARS) {
    // Master records of the schedule master and calendars whose filler carries the incomplete mark
    // are reported with their key; a body too short to reach the filler is skipped. fn is captured
    // by reference and used only during tarvcheck.
    expected.master = [index, &fn](long pos, int apprev, std::string_view key,
                                   std::string_view body) {
      const short version = static_cast<short>(apprev);
      if (body.size() <= static_cast<std::size_t>(filler_of(index, version)) ||
          !is_marked(body.data(), index, version))
        return;
      tarv_finding f;
      f.kind = M_CK_INCOMPLETE;
      f.pos = pos;
      f.text = key;
      fn(f);
    };
  }
  const int rc = tarvcheck(full, data, expected, fn);
  if (rc == 0) return M_OK;
  handle->result = rc;
  unsigned short len = sizeof(handle->msg);
  msg::to_buffer_utf8(handle->msg, &len, msg::Id{TARV_MSGSET, rc}, full, 0, msg::Errno{0});
  return set_code(handle, M_KEYED);
}

void m_set_create_missing(int allow) { create_missing = allow != 0; }

int m_open_file(m_dbhandle* handle, int file_number) {
  if (const int rc = handle_code(handle); rc != 0) return rc;
  const int index = index_of_number(file_number);
  // An unknown file number gives M_NOFILE with a zero detail.
  if (index < 0) {
    handle->result = 0;
    return set_code(handle, M_NOFILE);
  }
  int rc;
  need_file(handle, index, &rc);
  return rc;
}

int m_rebuild_file(m_dbhandle* handle, int file_number) {
  if (const int rc = handle_code(handle); rc != 0) return rc;
  const int index = index_of_number(file_number);
  if (index < 0) return set_code(handle, M_NOFILE);
  if (ca_of(handle, index) == nullptr) {
    // An index that is missing or unreadable is exactly what a rebuild mends,
    // so a fresh one is accepted here.
    int rc = open_db_file(handle, index);
    // A missing or unreadable index is accepted by a second open in TARV_NEWINDEX mode; any other
    // failure is returned.
    if (rc == M_KEYED && (handle->result == TARV_ENEWINDEX || handle->result == TARV_EKEYOPEN))
      rc = open_db_file(handle, index, TARV_NEWINDEX);
    if (rc != 0) return rc;
  }
  tarv_ca* ca = ca_of(handle, index);
  clear(handle);
  // Every slot's remembered record is forgotten, not only this file's, before record positions
  // change.
  for (char(&r)[M_REMEMBERED_SIZE] : handle->remembered) r[0] = '\0';
  const int rc = tarvrebuild(ca);
  if (rc != 0) return keyed_fail(handle, ca, rc);
  return M_OK;
}

int m_remove_incomplete(m_dbhandle* handle, int file_number, int* removed) {
  // Zeroed first so the count is meaningful on every return path.
  if (removed != nullptr) *removed = 0;
  if (const int rc = handle_code(handle); rc != 0) return rc;
  const int index = index_of_number(file_number);
  if (index != M_IDX_MASTSKED && index != M_IDX_CALENDARS) return set_code(handle, M_NOFILE);
  int rc;
  tarv_ca* ca = need_file(handle, index, &rc);
  if (ca == nullptr) return rc;
  return under_lock(handle, index, [&]() -> int {
    const short version = static_cast<short>(tarvapprev(ca));
    const int filler = filler_of(index, version);
    const int keylen = tarv_key(ca, 0)->keylen;
    std::vector<std::string> marked;
    char rec[kMaxRecord];
    remembered_of(handle, index)[0] = '\0';
    int r = tarvread(ca, rec, TARV_FIRST, nullptr, 0, nullptr);
    while (r == 0) {
      // Keys of marked records are collected during the walk and deleted afterwards, so deleting
      // never moves the walk's position.
      if (rec[filler] == M_INCOMPLETE_MARK) marked.emplace_back(rec, static_cast<std::size_t>(keylen));
      r = tarvread(ca, rec, TARV_NEXT, nullptr, 0, nullptr);
    }
    // The walk must end at TARV_ENOTFOUND; any other code is a read failure and nothing is
    // deleted.
    if (r != TARV_ENOTFOUND) return keyed_fail(handle, ca, r);
    for (const std::string& key : marked) {
      // Each marked record is found again by its primary key before deletion; e.g. one half-stored
      // calendar gives removed = 1.
      r = tarvread(ca, rec, TARV_EQUAL, key.c_str(), 0, nullptr);
      if (r == 0) r = tarvdelete(ca, 0);
      if (r != 0) return keyed_fail(handle, ca, r);
      if (removed != nullptr) ++*removed;
    }
    return set_code(handle, M_OK);
  });
}

