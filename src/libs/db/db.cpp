// The database access handle, the file table, locks, error texts, and the
// schedule and calendar records kept in "mastsked" and "calendars".
#include "src/libs/db/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "src/libs/keyed/btree/btree.h"
#include "src/libs/keyed/keyed.h"
#include "src/libs/opts/opts.h"
#include "utils/src/libs/dates/dates.h"
#include "utils/src/libs/io/io.h"
#include "utils/src/libs/msg/msg.h"
#include "utils/src/libs/text/text.h"

namespace {

constexpr std::int16_t kHandleMagic = 17474;
constexpr int kMsgSet = 2076;
constexpr int kNumFiles = 7;
// Room for the longest record of any file this layer opens (checked at open).
constexpr int kMaxRecord = 256;

}  // namespace

struct m_dbhandle {
  std::int16_t magic = kHandleMagic;
  std::int16_t code = 0;
  std::int32_t result = 0;
  char msg[TARV_MSGSIZE] = {};
  // Control areas in handle-slot order: mastsked, jobs, job.sched, resources,
  // parameters, calendars, prompts; null while the file is not open.
  tarv_ca* ca[kNumFiles] = {};
  char remembered[kNumFiles][M_REMEMBERED_SIZE] = {};
  std::int16_t version = 0;
  std::int16_t caller = 0;
  bool locked[kNumFiles] = {};
  bool nowait = false;
  bool pending_ok = false;  // m_set_pending_ok
};

namespace {

// File table by file index (get_db_filename's numbering).
struct FileInfo {
  const char* name;
  int number;   // 1-based file number
  int slot;     // handle slot
  int kind;     // qualify_database_filename kind
};
constexpr FileInfo kFiles[kNumFiles] = {
    {"mastsked", 1, 0, 0},  {"jobs", 2, 1, 0},       {"job.sched", 3, 2, 0},
    {"resources", 4, 3, 0}, {"prompts", 7, 6, 0},    {"parameters", 6, 4, 2},
    {"calendars", 5, 5, 0},
};

int index_of_number(int number) {
  for (int i = 0; i < kNumFiles; ++i)
    if (kFiles[i].number == number) return i;
  return -1;
}

// Key tables: version 0 first, then every other version. The layouts of "jobs"
// and "resources" belong to the programs that maintain them; these are the ones
// this installation creates.
struct Layout {
  short nalt;
  tarv_keydesc keys[2][1 + TARV_MAXALT];
};
constexpr Layout kLayouts[kNumFiles] = {
    {1, {{{82, 0, 16}, {182, 16, 6}, {}}, {{138, 0, 32}, {198, 32, 6}, {}}}},   // mastsked
    {1, {{{128, 0, 16}, {150, 16, 6}, {}}, {{160, 0, 32}, {166, 32, 6}, {}}}},  // jobs
    {1, {{{16, 0, 16}, {24, 16, 8}, {}}, {{32, 0, 32}, {72, 32, 40}, {}}}},     // job.sched
    {0, {{{64, 0, 16}, {}, {}}, {{80, 0, 32}, {}, {}}}},                        // resources
    {0, {{{240, 0, 8}, {}, {}}, {{240, 0, 8}, {}, {}}}},                        // prompts
    {0, {{{112, 0, 8}, {}, {}}, {{112, 0, 8}, {}, {}}}},                        // parameters
    {1, {{{104, 0, 8}, {50, 8, 10}, {}}, {{104, 0, 8}, {50, 8, 10}, {}}}},      // calendars
};

void build_desc(int index, short version, const char* ident, tarv_desc* d) {
  const Layout& l = kLayouts[index];
  d->ident = ident;
  d->apprev = version;
  d->nalt = l.nalt;
  const int v = version == 0 ? 0 : 1;
  for (int k = 0; k <= TARV_MAXALT; ++k) d->keys[k] = l.keys[v][k];
}

bool layout_matches(const tarv_ca* ca, const tarv_desc& d) {
  if (tarv_nalt(ca) != d.nalt) return false;
  for (int k = 0; k <= d.nalt; ++k) {
    if (tarv_key(ca, k)->reclen != d.keys[k].reclen || tarv_key(ca, k)->keyoff != d.keys[k].keyoff ||
        tarv_key(ca, k)->keylen != d.keys[k].keylen)
      return false;
  }
  return std::strncmp(tarv_ident(ca), d.ident, std::strlen(d.ident)) == 0;
}

bool is_master_workstation() {
  char this_cpu[kCpuNameMax + 1] = {};
  char master[kCpuNameMax + 1] = {};
  u_get_this_cpu(this_cpu);
  m_get_master_cpu(master);
  return master[0] != '\0' && std::strcmp(this_cpu, master) == 0;
}

int handle_code(const m_dbhandle* h) {
  if (h == nullptr) return M_NOHANDLE;
  if (h->magic != kHandleMagic) return M_NOTHANDLE;
  return M_OK;
}

int set_code(m_dbhandle* h, int code) {
  h->code = static_cast<std::int16_t>(code);
  return code;
}

// A keyed-file failure: its code and text are kept in the handle.
int keyed_fail(m_dbhandle* h, tarv_ca* ca, int rc) {
  h->result = rc;
  msg_tarverr(ca, h->msg);
  return set_code(h, M_KEYED);
}

void clear(m_dbhandle* h) {
  h->code = 0;
  h->result = 0;
  h->msg[0] = '\0';
}

// A reader's refusal of a record marked half-stored; the name (WS#NAME or the
// calendar's) goes into the text.
int incomplete(m_dbhandle* h, const std::string& name) {
  h->result = 0;
  bounded_copy(h->msg, sizeof(h->msg), name);
  return set_code(h, M_INCOMPLETE);
}

// Whether a stored master record of "mastsked" (index 0) or "calendars" carries
// the half-stored mark.
bool is_marked(const char* stored, int index, short version) {
  const int filler = index == M_IDX_CALENDARS ? M_CAL_FILLER
                     : version == 0           ? M_SCHED_FILLER_V0
                                              : M_SCHED_FILLER;
  return stored[filler] == M_INCOMPLETE_MARK;
}

// Whether anything lies at the journal's name of the file of that index. What
// cannot be looked at counts as a journal: a leftover change must never be
// overlooked. The name is kept in the handle for the text of code 16.
bool journal_pending(m_dbhandle* h, int index) {
  char path[M_PATH_SIZE];
  if (m_journal_path(kFiles[index].number, path) != 0) return false;
  struct stat st;
  if (lstat(path, &st) != 0 && errno == ENOENT) return false;
  h->result = 0;
  bounded_copy(h->msg, sizeof(h->msg), path);
  return true;
}

tarv_ca*& ca_of(m_dbhandle* h, int index) { return h->ca[kFiles[index].slot]; }
char* remembered_of(m_dbhandle* h, int index) { return h->remembered[kFiles[index].slot]; }

int open_db_file(m_dbhandle* h, int index, int mode = TARV_SHARED) {
  clear(h);
  char full[M_PATH_SIZE];
  char shortname[M_SHORTNAME_SIZE];
  get_db_filename(index, full, shortname);
  const bool self_described = index == M_IDX_PROMPTS || index == M_IDX_PARMS;
  // "prompts" and "parameters" carry their own format revision, which this
  // layer knows up to 0, not the database version.
  tarv_desc desc{};
  build_desc(index, self_described ? 0 : h->version, shortname, &desc);

  tarv_ca* ca = nullptr;
  int rc;
  // The keyed layer gives one code for every failed open. Only a file that is
  // really missing is made anew or reported as missing: a refused open (no
  // permission) keeps its own text, which a create would replace by "file exists".
  bool missing = false;
  if (index == M_IDX_PARMS) {
    rc = tarvopen(&ca, full, &desc, mode, TARV_OPT_CREATE, h->msg);
  } else {
    rc = tarvopen(&ca, full, self_described ? &desc : nullptr, mode, 0, h->msg);
    struct stat st;
    missing = rc == TARV_EOPEN && lstat(full, &st) != 0 && errno == ENOENT;
    if (missing && is_master_workstation())
      rc = tarvopen(&ca, full, &desc, mode, TARV_OPT_CREATE, h->msg);
  }
  if (rc == 0 && !self_described) {
    // The header was taken as found; its key table must still be the one of its
    // revision, or records would be read with lengths of another layout. A
    // checking open reports exactly which part differs.
    tarv_desc found{};
    build_desc(index, static_cast<short>(tarvapprev(ca)), shortname, &found);
    if (!layout_matches(ca, found)) {
      char ignored[TARV_MSGSIZE];
      tarvclose(ca, ignored);
      ca = nullptr;
      rc = tarvopen(&ca, full, &found, mode, 0, h->msg);
      if (rc == 0 && !layout_matches(ca, found)) {
        tarvclose(ca, ignored);
        ca = nullptr;
        rc = TARV_EHDRIDENT;
        h->msg[0] = '\0';
        char text[M_MSG_SIZE];
        unsigned short len = sizeof(text);
        nc_issuemsgtobuf(text, &len, TARV_MSGSET, rc, MSG_STR, full, MSG_END);
        bounded_copy(h->msg, sizeof(h->msg), text);
      }
    }
  }
  if (rc != 0) {
    h->result = rc;
    const bool core = index <= M_IDX_RESOURCES;
    return set_code(h, rc == TARV_EOPEN && missing && core ? M_NOFILE : M_KEYED);
  }
  const int apprev = tarvapprev(ca);
  if (self_described && apprev > 0) {
    char ignored[TARV_MSGSIZE];
    tarvclose(ca, ignored);
    return set_code(h, M_NEWERREV);
  }
  if (!self_described) h->version = static_cast<std::int16_t>(apprev);
  remembered_of(h, index)[0] = '\0';
  if (index == M_IDX_MASTSKED || index == M_IDX_JOBSCHED) {
    const int mrc = tarvsetmatch(ca, apprev == 0 ? match_2_fields : match_exp_cpu_sched);
    if (mrc != 0) {
      keyed_fail(h, ca, mrc);
      char ignored[TARV_MSGSIZE];
      tarvclose(ca, ignored);
      return M_KEYED;
    }
  }
  ca_of(h, index) = ca;
  return M_OK;
}

// Opens the file if needed; returns its control area or null with the code set.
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
  rc = tarvlock(ca, h->nowait ? TARV_NOWAIT : 0);
  if (rc != 0) return keyed_fail(h, ca, rc);
  // Looked at under the lock: a live command holds the lock for as long as
  // its journal exists, so a journal seen now is one that a dead command left.
  if ((index == M_IDX_MASTSKED || index == M_IDX_CALENDARS) && !h->pending_ok &&
      journal_pending(h, index)) {
    tarvunlock(ca);
    return set_code(h, M_PENDING);
  }
  h->locked[kFiles[index].slot] = true;
  return M_OK;
}

int unlock_one(m_dbhandle* h, int index) {
  tarv_ca* ca = ca_of(h, index);
  if (ca == nullptr) return set_code(h, M_NOTOPEN);
  clear(h);
  h->locked[kFiles[index].slot] = false;
  const int rc = tarvunlock(ca);
  if (rc != 0) return keyed_fail(h, ca, rc);
  return M_OK;
}

bool is_locked(const m_dbhandle* h, int index) { return h->locked[kFiles[index].slot]; }

// A reader that does not hold the file's lock may meet the half-stored mark of
// a writer that is still at work. Such a mark says nothing yet: the record is
// read again under the lock (waiting for the writer as the handle's lock
// requests wait), and only a mark seen under the lock is a dead writer's.
// reread() reads into the caller's buffer and returns the keyed-file result;
// gone is the code for a record that is no longer there (6 or 7). Returns 0
// with the record read again, or the handle code (16 when a journal waits).
template <typename Reread>
int reread_under_lock(m_dbhandle* h, int index, tarv_ca* ca, int gone, Reread reread) {
  if (const int rc = lock_one(h, index); rc != 0) return rc;
  const int r = reread();
  int rc = M_OK;
  if (r == TARV_ENOTFOUND) rc = set_code(h, gone);
  else if (r != 0) rc = keyed_fail(h, ca, r);
  const std::int16_t code = h->code;
  const std::int32_t result = h->result;
  char msg[TARV_MSGSIZE];
  std::memcpy(msg, h->msg, sizeof(msg));
  const int urc = unlock_one(h, index);
  if (rc == M_OK) return urc;
  h->code = code;
  h->result = result;
  std::memcpy(h->msg, msg, sizeof(msg));
  return rc;
}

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
    const std::int16_t code = h->code;
    const std::int32_t result = h->result;
    char msg[TARV_MSGSIZE];
    std::memcpy(msg, h->msg, sizeof(msg));
    const int urc = index == M_IDX_MASTSKED ? m_unlock_schedules(h) : unlock_one(h, index);
    if (rc != 0) {
      h->code = code;
      h->result = result;
      std::memcpy(h->msg, msg, sizeof(msg));
    } else {
      rc = urc;
    }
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
std::string_view field_view(const char* field, int width) {
  if (field == nullptr || width <= 0) return {};
  const void* nul = std::memchr(field, '\0', static_cast<std::size_t>(width));
  std::size_t n = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field)
                      : static_cast<std::size_t>(width);
  while (n > 0 && (field[n - 1] == ' ' || field[n - 1] == '\t' || field[n - 1] == '\n' ||
                   field[n - 1] == '\r' || field[n - 1] == '\f' || field[n - 1] == '\v'))
    --n;
  return {field, n};
}

// A decimal number of a fixed-width stored field.
long stored_number(const char* field, int width, bool is_unsigned) {
  char text[24];
  const int n = std::min(width, static_cast<int>(sizeof(text)) - 1);
  std::memcpy(text, field, static_cast<std::size_t>(n));
  text[n] = '\0';
  if (is_unsigned) return static_cast<long>(std::strtoul(text, nullptr, 10) & 0xFFFFFFFFUL);
  return std::strtol(text, nullptr, 10);
}

// Memory date from a stored date field of the given version.
std::int32_t stored_to_date(const char* field, short version) {
  if (version == 0) {
    const long n = stored_number(field, 10, false);
    if (n == 0) return 0;
    if (n < 0 || n > 99999999) return 0;
    return yymmdd_to_epoch(static_cast<int>(n), 0);
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(stored_number(field, 10, true)));
}

// The 10-character stored form of a date.
void date_to_stored(std::int32_t date, short version, char* field) {
  char text[24];
  if (version == 0)
    std::snprintf(text, sizeof(text), "%10ld", date == 0 ? 0L : static_cast<long>(ccyymmdd(date)));
  else
    std::snprintf(text, sizeof(text), "%10lu",
                  static_cast<unsigned long>(static_cast<std::uint32_t>(date)));
  std::memcpy(field, text, 10);
}

int name_width(short version) { return version == 0 ? 8 : 16; }

// WS#NAME of a stored schedule master record with names of width w.
std::string sched_display(const char* stored, int w) {
  std::string name(field_view(stored, w));
  name += '#';
  name += field_view(stored + w, w);
  return name;
}

// Removes the master of that key, if there is one (before a new version is
// written, or for good). The master is marked first: a writer killed while its details are
// being blanked leaves a marked record, never a silently shortened one.
int replace_prepare(tarv_ca* ca, const std::string& key, int filler, char* buf) {
  int r = tarvread(ca, buf, TARV_EQUAL, key.c_str(), 0, nullptr);
  if (r == TARV_ENOTFOUND) return 0;
  if (r != 0) return r;
  buf[filler] = M_INCOMPLETE_MARK;
  r = tarvrewrite(ca, buf, 0);
  if (r == 0) r = tarvdelete(ca, 0);
  return r;
}

}  // namespace

// ---- Files, handle, locks, version ----------------------------------------

char* get_db_filename(int index, char* full_name, char* short_name) {
  if (index < 0 || index >= kNumFiles || full_name == nullptr) return nullptr;
  const FileInfo& f = kFiles[index];
  if (short_name != nullptr) bounded_copy(short_name, M_SHORTNAME_SIZE, f.name);
  bounded_copy(full_name, M_PATH_SIZE, f.name);
  if (qualify_database_filename(f.kind, full_name) != 0) {
    // Without a readable localopts the files still belong in their default
    // place under the home directory, never in the current directory.
    std::string name = f.kind == DBFILE_PARAMETERS ? std::string(f.name)
                                                   : std::string("kovrin/") + f.name;
    bounded_copy(full_name, M_PATH_SIZE, name);
    qual_filename(full_name, M_PATH_SIZE - 1);
  }
  return full_name;
}

int m_open_data_access(m_dbhandle** handle, short caller, char* msgbuf, short version) {
  if (handle == nullptr) return M_NOHANDLE;
  *handle = new (std::nothrow) m_dbhandle;
  if (*handle == nullptr) {
    if (msgbuf != nullptr) {
      unsigned short len = M_MSG_SIZE;
      nc_issuemsgtobuf(msgbuf, &len, kMsgSet, M_NOMEM, MSG_END);
    }
    return M_NOMEM;
  }
  (*handle)->caller = caller;
  (*handle)->version = version;
  if (msgbuf != nullptr) msgbuf[0] = '\0';
  return M_OK;
}

int m_close_data_access(m_dbhandle** handle) {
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
  const short start = version != nullptr ? *version : 0;
  int rc = m_open_data_access(&h, caller, msgbuf, start);
  if (rc != 0) return rc;
  rc = m_open_file(h, file_number);
  if (rc == M_OK) {
    const int index = index_of_number(file_number);
    if (version != nullptr) *version = static_cast<short>(tarvapprev(ca_of(h, index)));
  } else if (msgbuf != nullptr) {
    unsigned short len = 0;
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
    nc_issuemsgtobuf(handle->msg, &len, TARV_MSGSET, code, MSG_STR, path, MSG_INT, 0, MSG_ERRNO,
                     err, MSG_END);
  else
    nc_issuemsgtobuf(handle->msg, &len, TARV_MSGSET, code, MSG_STR, path, MSG_STR,
                     std::strerror(err), MSG_END);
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
  nc_issuemsgtobuf(handle->msg, &len, TARV_MSGSET, TARV_EREAD, MSG_STR,
                   tarv_path(ca), MSG_INT, 0, MSG_ERRNO, err, MSG_END);
  return set_code(handle, M_KEYED);
}

int m_lock_schedules(m_dbhandle* h) {
  if (const int rc = handle_code(h); rc != 0) return rc;
  int rc;
  if (need_file(h, M_IDX_MASTSKED, &rc) == nullptr) return rc;
  if (need_file(h, M_IDX_JOBSCHED, &rc) == nullptr) return rc;
  if ((rc = lock_one(h, M_IDX_MASTSKED)) != 0) return rc;
  if ((rc = lock_one(h, M_IDX_JOBSCHED)) != 0) {
    const std::int32_t result = h->result;
    char msg[TARV_MSGSIZE];
    std::memcpy(msg, h->msg, sizeof(msg));
    unlock_one(h, M_IDX_MASTSKED);
    h->result = result;
    std::memcpy(h->msg, msg, sizeof(msg));
    return set_code(h, M_KEYED);
  }
  return M_OK;
}

int m_unlock_schedules(m_dbhandle* h) {
  if (const int rc = handle_code(h); rc != 0) return rc;
  if (ca_of(h, M_IDX_MASTSKED) == nullptr || ca_of(h, M_IDX_JOBSCHED) == nullptr)
    return set_code(h, M_NOTOPEN);
  const int rc2 = unlock_one(h, M_IDX_JOBSCHED);
  const std::int32_t result2 = h->result;
  const int rc1 = unlock_one(h, M_IDX_MASTSKED);
  if (rc1 == 0 && rc2 != 0) h->result = result2;
  return set_code(h, rc1 != 0 || rc2 != 0 ? M_KEYED : M_OK);
}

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
  if (buffer == nullptr) return handle_code(handle);
  int code = handle_code(handle);
  if (code == 0) code = handle->code;
  buffer[0] = '\0';
  unsigned short len = M_MSG_SIZE;
  if (code == M_KEYED) {
    bounded_copy(buffer, M_MSG_SIZE, handle->msg);
  } else if (code == M_INCOMPLETE || code == M_PENDING) {
    nc_issuemsgtobuf(buffer, &len, kMsgSet, code, MSG_STR, handle->msg, MSG_END);
  } else if (code == M_TMPFILE || code == M_TEXTFILE) {
    nc_issuemsgtobuf(buffer, &len, kMsgSet, code, MSG_ERRNO, static_cast<int>(handle->result),
                     MSG_END);
  } else if (code != 0) {
    nc_issuemsgtobuf(buffer, &len, kMsgSet, code, MSG_END);
  }
  buffer[M_MSG_SIZE - 1] = '\0';
  if (length != nullptr) *length = static_cast<unsigned short>(std::strlen(buffer));
  return code;
}

int m_fill_access_err(m_dbhandle* handle, int file_number, m_err_record* record) {
  if (record == nullptr) return handle_code(handle);
  int code = handle_code(handle);
  if (code == 0) code = handle->code;
  if (code == 0) return 0;
  *record = m_err_record{};
  bounded_copy(record->catalog, sizeof(record->catalog), "VortalaCat");
  record->set = kMsgSet;
  record->number = code;
  record->category = 2;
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
      unlink(templ.data());
      continue;
    }
    bounded_copy(path, M_PATH_SIZE, templ.data());
    clear(handle);
    return fp;
  }
  handle->result = err;
  set_code(handle, M_TMPFILE);
  return nullptr;
}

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

int m_open_file(m_dbhandle* handle, int file_number) {
  if (const int rc = handle_code(handle); rc != 0) return rc;
  const int index = index_of_number(file_number);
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
    if (rc == M_KEYED && (handle->result == TARV_ENEWINDEX || handle->result == TARV_EKEYOPEN))
      rc = open_db_file(handle, index, TARV_NEWINDEX);
    if (rc != 0) return rc;
  }
  tarv_ca* ca = ca_of(handle, index);
  clear(handle);
  for (char(&r)[M_REMEMBERED_SIZE] : handle->remembered) r[0] = '\0';
  const int rc = tarvrebuild(ca);
  if (rc != 0) return keyed_fail(handle, ca, rc);
  return M_OK;
}

int m_remove_incomplete(m_dbhandle* handle, int file_number, int* removed) {
  if (removed != nullptr) *removed = 0;
  if (const int rc = handle_code(handle); rc != 0) return rc;
  const int index = index_of_number(file_number);
  if (index != M_IDX_MASTSKED && index != M_IDX_CALENDARS) return set_code(handle, M_NOFILE);
  int rc;
  tarv_ca* ca = need_file(handle, index, &rc);
  if (ca == nullptr) return rc;
  return under_lock(handle, index, [&]() -> int {
    const short version = static_cast<short>(tarvapprev(ca));
    const int filler = index == M_IDX_CALENDARS ? M_CAL_FILLER
                       : version == 0           ? M_SCHED_FILLER_V0
                                                : M_SCHED_FILLER;
    const int keylen = tarv_key(ca, 0)->keylen;
    std::vector<std::string> marked;
    char rec[kMaxRecord];
    remembered_of(handle, index)[0] = '\0';
    int r = tarvread(ca, rec, TARV_FIRST, nullptr, 0, nullptr);
    while (r == 0) {
      if (rec[filler] == M_INCOMPLETE_MARK) marked.emplace_back(rec, static_cast<std::size_t>(keylen));
      r = tarvread(ca, rec, TARV_NEXT, nullptr, 0, nullptr);
    }
    if (r != TARV_ENOTFOUND) return keyed_fail(handle, ca, r);
    for (const std::string& key : marked) {
      r = tarvread(ca, rec, TARV_EQUAL, key.c_str(), 0, nullptr);
      if (r == 0) r = tarvdelete(ca, 0);
      if (r != 0) return keyed_fail(handle, ca, r);
      if (removed != nullptr) ++*removed;
    }
    return set_code(handle, M_OK);
  });
}

// ---- Schedule records ------------------------------------------------------

void sched_i_2_sched_e(const char* stored, m_sched_rec* rec, short version) {
  if (stored == nullptr || rec == nullptr) return;
  if (version == 0) {
    std::memset(rec, ' ', offsetof(m_sched_rec, date));
    std::memcpy(rec->cpu, stored + 0, 8);
    std::memcpy(rec->sched, stored + 8, 8);
    std::memcpy(rec->text, stored + 16, 8);
    std::memcpy(rec->field_a, stored + 24, 8);
    std::memcpy(rec->field_b, stored + 32, 8);
    rec->date = stored_to_date(stored + 40, 0);
    return;
  }
  std::memcpy(rec->cpu, stored + 0, 16);
  std::memcpy(rec->sched, stored + 16, 16);
  std::memcpy(rec->text, stored + 32, 47);
  rec->flag = version == 1 ? stored[79] : ' ';
  std::memcpy(rec->field_a, stored + 80, 8);
  std::memcpy(rec->field_b, stored + 88, 8);
  rec->date = stored_to_date(stored + 96, version);
}

void sched_e_2_sched_i(const m_sched_rec* rec, char* stored, short version) {
  if (stored == nullptr || rec == nullptr) return;
  if (version == 0) {
    std::memset(stored, ' ', M_SCHED_LEN_V0);
    std::memcpy(stored + 0, rec->cpu, 8);
    std::memcpy(stored + 8, rec->sched, 8);
    std::memcpy(stored + 16, rec->text, 8);
    std::memcpy(stored + 24, rec->field_a, 8);
    std::memcpy(stored + 32, rec->field_b, 8);
    date_to_stored(rec->date, 0, stored + 40);
    return;
  }
  std::memset(stored, ' ', M_SCHED_LEN);
  std::memcpy(stored + 0, rec->cpu, 16);
  std::memcpy(stored + 16, rec->sched, 16);
  std::memcpy(stored + 32, rec->text, 47);
  stored[79] = rec->flag;
  std::memcpy(stored + 80, rec->field_a, 8);
  std::memcpy(stored + 88, rec->field_b, 8);
  date_to_stored(rec->date, version, stored + 96);
}

namespace {
// The one buffer that make_2_key hands back.
std::array<char, 2 * 64 + 1> g_key_buffer{};
}  // namespace

char* make_2_key(int width1, const char* text1, int width2, const char* text2) {
  const int w1 = std::clamp(width1, 0, 64);
  const int w2 = std::clamp(width2, 0, 64);
  char* out = g_key_buffer.data();
  auto put = [](char* dst, int width, const char* text) {
    int n = 0;
    if (text != nullptr)
      while (n < width && text[n] != '\0') ++n;
    std::memcpy(dst, text, static_cast<std::size_t>(n));
    std::memset(dst + n, ' ', static_cast<std::size_t>(width - n));
  };
  put(out, w1, text1);
  int len = w1;
  if (text2 != nullptr) {
    put(out + w1, w2, text2);
    len += w2;
  }
  out[len] = '\0';
  return out;
}

void remember_key(char* dest, int width1, const char* field1, int width2, const char* field2) {
  if (dest == nullptr) return;
  std::string key(field_view(field1, width1));
  if (field2 != nullptr) {
    key += M_KEY_SEP;
    key += field_view(field2, width2);
  }
  bounded_copy(dest, M_REMEMBERED_SIZE, key);
}

int same_key(const char* cpu, const char* sched, const char* remembered) {
  if (remembered == nullptr || remembered[0] == '\0') return 0;
  std::string key(field_view(cpu, 64));
  const std::string_view s = field_view(sched, 64);
  if (!s.empty()) {
    key += M_KEY_SEP;
    key += s;
  }
  return key == remembered ? 1 : 0;
}

namespace {
// One step of a pattern walk over the master records of a file: cursor 0
// starts at the first key (pattern selection from the start), 2 re-positions
// at start_key (that record again if it exists, else the first match after
// its place), anything else continues; the cursor is 1 afterwards. The record
// goes to buf. Returns 0, 6 at the end of the walk, or 14 with the text.
int walk_step(m_dbhandle* h, tarv_ca* ca, const char* pattern, const char* start_key,
              int* cursor, char* buf) {
  int r;
  if (*cursor == 0)
    r = tarvread(ca, buf, TARV_PATTERN, pattern, 0, nullptr);
  else if (*cursor == 2)
    r = tarvread(ca, buf, TARV_PATTERN_FROM, pattern, 0, start_key);
  else
    r = tarvread(ca, buf, TARV_NEXT, nullptr, 0, nullptr);
  *cursor = 1;
  if (r == TARV_ENOTFOUND) return set_code(h, M_END);
  if (r != 0) return keyed_fail(h, ca, r);
  return M_OK;
}

int match_fields(const char* key, const char* pattern, int key_len, int width) {
  if (key == nullptr || pattern == nullptr) return 0;
  if (key_len > 0 && key_len < 2 * width) return 0;
  const char* sep = std::strchr(pattern, M_KEY_SEP);
  const int cpu_len = sep ? static_cast<int>(sep - pattern) : static_cast<int>(std::strlen(pattern));
  const char* sched = sep ? sep + 1 : "";
  return c_patternmatch(key, pattern, width, cpu_len) &&
         c_patternmatch(key + width, sched, width, static_cast<int>(std::strlen(sched)));
}
}  // namespace

int match_2_fields(const char* key, const char* pattern, int key_len, int) {
  return match_fields(key, pattern, key_len, 8);
}

int match_exp_cpu_sched(const char* key, const char* pattern, int key_len, int) {
  return match_fields(key, pattern, key_len, 16);
}

int m_find_schedules(m_dbhandle* h, const char* cpu_pattern, const char* sched_pattern,
                     int* cursor, m_sched_rec* rec) {
  if (const int rc = handle_code(h); rc != 0) return rc;
  if (cursor == nullptr || rec == nullptr) return set_code(h, M_NOTFOUND);
  int rc;
  tarv_ca* ca = need_file(h, M_IDX_MASTSKED, &rc);
  if (ca == nullptr) return rc;
  clear(h);
  const short version = static_cast<short>(tarvapprev(ca));
  const int w = name_width(version);
  char* remembered = remembered_of(h, M_IDX_MASTSKED);
  remembered[0] = '\0';
  std::string pattern = cpu_pattern != nullptr ? cpu_pattern : "";
  pattern += M_KEY_SEP;
  pattern += sched_pattern != nullptr ? sched_pattern : "";

  char buf[kMaxRecord];
  const std::string start = make_2_key(w, rec->cpu, w, rec->sched);
  if (const int r = walk_step(h, ca, pattern.c_str(), start.c_str(), cursor, buf); r != 0)
    return r;
  if (is_marked(buf, M_IDX_MASTSKED, version) && !is_locked(h, M_IDX_MASTSKED)) {
    const std::string key(buf, static_cast<std::size_t>(2 * w));
    if (const int rc2 = reread_under_lock(h, M_IDX_MASTSKED, ca, M_END, [&] {
          return tarvread(ca, buf, TARV_PATTERN_FROM, pattern.c_str(), 0, key.c_str());
        });
        rc2 != 0)
      return rc2;
  }
  sched_i_2_sched_e(buf, rec, version);
  if (is_marked(buf, M_IDX_MASTSKED, version)) return incomplete(h, sched_display(buf, w));
  remember_key(remembered, w, buf, w, buf + w);
  return M_OK;
}

int m_read_sched_info(m_dbhandle* h, const char* cpu, const char* sched, m_sched_rec* rec) {
  if (const int rc = handle_code(h); rc != 0) return rc;
  if (rec == nullptr) return set_code(h, M_NOTFOUND);
  int rc;
  tarv_ca* ca = need_file(h, M_IDX_MASTSKED, &rc);
  if (ca == nullptr) return rc;
  clear(h);
  const short version = static_cast<short>(tarvapprev(ca));
  const int w = name_width(version);
  char* remembered = remembered_of(h, M_IDX_MASTSKED);
  remembered[0] = '\0';
  char buf[kMaxRecord];
  const std::string key = make_2_key(w, cpu, w, sched);
  const int r = tarvread(ca, buf, TARV_EQUAL, key.c_str(), 0, nullptr);
  if (r == TARV_ENOTFOUND) return set_code(h, M_NOTFOUND);
  if (r != 0) return keyed_fail(h, ca, r);
  if (is_marked(buf, M_IDX_MASTSKED, version) && !is_locked(h, M_IDX_MASTSKED)) {
    if (const int rc2 = reread_under_lock(h, M_IDX_MASTSKED, ca, M_NOTFOUND, [&] {
          return tarvread(ca, buf, TARV_EQUAL, key.c_str(), 0, nullptr);
        });
        rc2 != 0)
      return rc2;
  }
  if (is_marked(buf, M_IDX_MASTSKED, version)) return incomplete(h, sched_display(buf, w));
  sched_i_2_sched_e(buf, rec, version);
  remember_key(remembered, w, buf, w, buf + w);
  return M_OK;
}

int m_read_schedule(m_dbhandle* h, const char* cpu, const char* sched, char* line,
                    int* cursor) {
  if (const int rc = handle_code(h); rc != 0) return rc;
  if (cursor == nullptr || line == nullptr) return set_code(h, M_NOTFOUND);
  line[0] = '\0';
  int rc;
  tarv_ca* ca = need_file(h, M_IDX_MASTSKED, &rc);
  if (ca == nullptr) return rc;
  clear(h);
  const short version = static_cast<short>(tarvapprev(ca));
  const int w = name_width(version);
  char buf[kMaxRecord];
  int mode = TARV_NEXT;
  if (*cursor == 0) {
    *cursor = 1;
    mode = TARV_FIRST;
    char* remembered = remembered_of(h, M_IDX_MASTSKED);
    if (!same_key(cpu, sched, remembered)) {
      remembered[0] = '\0';
      const std::string key = make_2_key(w, cpu, w, sched);
      const int r = tarvread(ca, buf, TARV_EQUAL, key.c_str(), 0, nullptr);
      if (r == TARV_ENOTFOUND) return set_code(h, M_NOTFOUND);
      if (r != 0) return keyed_fail(h, ca, r);
      if (is_marked(buf, M_IDX_MASTSKED, version) && !is_locked(h, M_IDX_MASTSKED)) {
        if (const int rc2 = reread_under_lock(h, M_IDX_MASTSKED, ca, M_NOTFOUND, [&] {
              return tarvread(ca, buf, TARV_EQUAL, key.c_str(), 0, nullptr);
            });
            rc2 != 0) {
          *cursor = 0;
          return rc2;
        }
      }
      if (is_marked(buf, M_IDX_MASTSKED, version)) {
        // The cursor stays at the start: every later call refuses as well.
        *cursor = 0;
        return incomplete(h, sched_display(buf, w));
      }
    }
  }
  const int r = tarvread(ca, buf, mode, nullptr, 1, nullptr);
  if (r == TARV_ENOTFOUND) return set_code(h, M_END);
  if (r != 0) return keyed_fail(h, ca, r);
  pac_to_str(line, M_LINE_SIZE, buf + 2 * w + 6, M_LINE_WIDTH);
  return M_OK;
}

namespace {

// The writer's side of the continuation convention (m_line_continues): while
// the rest of a definition line would not be read back as it is (longer than
// a stored line, or a piece that reads as continued), store its next
// M_PIECE_LEN - 1 characters and a backslash. Trailing white space never
// comes back from a stored line, so it is dropped first: "...\\ " must not be
// read back as a continuation.
void split_line(std::string_view text, std::vector<std::string>* out) {
  constexpr std::size_t kText = M_PIECE_LEN - 1;
  text = field_view(text.data(), static_cast<int>(text.size()));
  while (text.size() > static_cast<std::size_t>(M_LINE_WIDTH) || m_line_continues(text)) {
    std::string piece(text.substr(0, kText));
    piece += '\\';
    out->push_back(std::move(piece));
    text.remove_prefix(kText);
  }
  out->emplace_back(text);
}

}  // namespace

int m_read_schedule_text(m_dbhandle* h, const char* cpu, const char* sched,
                         std::vector<std::string>* lines) {
  if (const int rc = handle_code(h); rc != 0) return rc;
  if (lines == nullptr) return set_code(h, M_NOTFOUND);
  char piece[M_LINE_SIZE];
  int cursor = 0;
  bool ends = true;
  std::string joined;
  int rc;
  while ((rc = m_read_schedule_piece(h, cpu, sched, piece, &cursor, &ends)) == 0) {
    joined += piece;
    if (!ends) continue;
    lines->push_back(std::move(joined));
    joined.clear();
  }
  // A last piece that says it continues still ends the text.
  if (!joined.empty()) lines->push_back(std::move(joined));
  return rc == M_END ? set_code(h, M_OK) : rc;
}

int m_write_schedule(m_dbhandle* h, const m_sched_rec* rec, std::span<const std::string> lines) {
  if (const int rc = handle_code(h); rc != 0) return rc;
  if (rec == nullptr) return set_code(h, M_NOTFOUND);
  std::vector<std::string> pieces;
  for (const std::string& l : lines) split_line(l, &pieces);
  if (pieces.size() > 32767) {
    h->result = EFBIG;
    return set_code(h, M_TEXTFILE);
  }
  return change_file(h, M_IDX_MASTSKED, [&](tarv_ca* ca) -> int {
    const short version = static_cast<short>(tarvapprev(ca));
    const int w = name_width(version);
    const int filler = version == 0 ? M_SCHED_FILLER_V0 : M_SCHED_FILLER;
    const std::string key = make_2_key(w, rec->cpu, w, rec->sched);
    char buf[kMaxRecord];
    int r = replace_prepare(ca, key, filler, buf);
    if (r != 0) return keyed_fail(h, ca, r);

    char master[kMaxRecord];
    sched_e_2_sched_i(rec, master, version);
    master[filler] = M_INCOMPLETE_MARK;
    r = tarvwrite(ca, master, 0);
    if (r == 0) r = tarvread(ca, buf, TARV_EQUAL, key.c_str(), 0, nullptr);
    if (r != 0) return keyed_fail(h, ca, r);

    const int linelen = version == 0 ? M_LINE_LEN_V0 : M_LINE_LEN;
    char detail[kMaxRecord];
    for (std::size_t n = 0; n < pieces.size(); ++n) {
      std::memset(detail, ' ', static_cast<std::size_t>(linelen));
      std::memcpy(detail, key.data(), static_cast<std::size_t>(2 * w));
      char number[16];
      std::snprintf(number, sizeof(number), "%6hd", static_cast<short>(n));
      std::memcpy(detail + 2 * w, number, 6);
      str_to_pac(detail + 2 * w + 6, M_LINE_WIDTH, pieces[n]);
      r = tarvwrite(ca, detail, 1);
      if (r != 0) return keyed_fail(h, ca, r);
    }
    // The master is made whole last, so a writer killed before this point
    // leaves a mark that check reports and a rebuild clears.
    master[filler] = ' ';
    r = tarvread(ca, buf, TARV_EQUAL, key.c_str(), 0, nullptr);
    if (r == 0) r = tarvrewrite(ca, master, 0);
    if (r != 0) return keyed_fail(h, ca, r);
    return M_OK;
  });
}

int m_delete_schedule(m_dbhandle* h, const char* cpu, const char* sched) {
  return change_file(h, M_IDX_MASTSKED, [&](tarv_ca* ca) -> int {
    const short version = static_cast<short>(tarvapprev(ca));
    const int w = name_width(version);
    const std::string key = make_2_key(w, cpu, w, sched);
    char buf[kMaxRecord];
    int r = tarvread(ca, buf, TARV_EQUAL, key.c_str(), 0, nullptr);
    if (r == TARV_ENOTFOUND) return set_code(h, M_NOTFOUND);
    if (r == 0) r = replace_prepare(ca, key, version == 0 ? M_SCHED_FILLER_V0 : M_SCHED_FILLER, buf);
    if (r != 0) return keyed_fail(h, ca, r);
    return M_OK;
  });
}

// ---- Calendar records ------------------------------------------------------

void cal_i_2_cal_e(const char* stored, m_cal_rec* rec) {
  if (stored == nullptr || rec == nullptr) return;
  std::memcpy(rec->name, stored, 8);
  std::memcpy(rec->text, stored + 8, 64);
}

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
    remembered[0] = '\0';
    char buf[kMaxRecord];
    const std::string key = make_2_key(8, name, 0, nullptr);
    const int r = tarvread(ca, buf, TARV_EQUAL, key.c_str(), 0, nullptr);
    if (r == TARV_ENOTFOUND) return set_code(h, M_NOTFOUND);
    if (r != 0) return keyed_fail(h, ca, r);
    if (is_marked(buf, M_IDX_CALENDARS, *version) && !is_locked(h, M_IDX_CALENDARS)) {
      if (const int rc2 = reread_under_lock(h, M_IDX_CALENDARS, ca, M_NOTFOUND, [&] {
            return tarvread(ca, buf, TARV_EQUAL, key.c_str(), 0, nullptr);
          });
          rc2 != 0)
        return rc2;
    }
    if (is_marked(buf, M_IDX_CALENDARS, *version))
      return incomplete(h, std::string(field_view(buf, 8)));
  }
  return M_OK;
}

std::string cal_date_key(const char* name, std::int32_t date, short version) {
  std::string key = make_2_key(8, name, 0, nullptr);
  char field[10];
  date_to_stored(date, version, field);
  key.append(field, 10);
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
    const std::uint64_t next = std::uint64_t{static_cast<std::uint32_t>(last)} + 86400;
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(std::min<std::uint64_t>(next, UINT32_MAX)));
  }
  const std::int32_t next = daynum_to_epoch(epoch_to_daynum(last) + 1);
  return next > last ? next : kPastLastDay;
}

// Writes the dates (sorted, without repeats) below the current master.
int write_dates(m_dbhandle* h, tarv_ca* ca, const char* name, short version,
                std::vector<std::int32_t> dates) {
  std::sort(dates.begin(), dates.end());
  dates.erase(std::unique(dates.begin(), dates.end()), dates.end());
  char rec[M_CALDATE_LEN];
  for (std::int32_t d : dates) {
    if (is_no_date(d)) continue;
    std::memset(rec, ' ', sizeof(rec));
    str_to_pac(rec, 8, field_view(name, 8));
    date_to_stored(d, version, rec + 8);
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
  remembered[0] = '\0';
  const char* pat = pattern != nullptr ? pattern : "";
  char buf[kMaxRecord];
  const std::string start = make_2_key(8, rec->name, 0, nullptr);
  if (const int r = walk_step(h, ca, pat, start.c_str(), cursor, buf); r != 0) return r;
  if (is_marked(buf, M_IDX_CALENDARS, 0) && !is_locked(h, M_IDX_CALENDARS)) {
    const std::string key(buf, 8);
    if (const int rc2 = reread_under_lock(h, M_IDX_CALENDARS, ca, M_END, [&] {
          return tarvread(ca, buf, TARV_PATTERN_FROM, pat, 0, key.c_str());
        });
        rc2 != 0)
      return rc2;
  }
  cal_i_2_cal_e(buf, rec);
  if (is_marked(buf, M_IDX_CALENDARS, 0)) return incomplete(h, std::string(field_view(buf, 8)));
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
  if (same_key(name, "", remembered)) {
    r = tarvread(ca, buf, TARV_CURRENT, nullptr, 0, nullptr);
  } else {
    remembered[0] = '\0';
    r = tarvread(ca, buf, TARV_EQUAL, make_2_key(8, name, 0, nullptr), 0, nullptr);
  }
  if (r == TARV_ENOTFOUND) return set_code(h, M_NOTFOUND);
  if (r != 0) return keyed_fail(h, ca, r);
  if (is_marked(buf, M_IDX_CALENDARS, 0) && !is_locked(h, M_IDX_CALENDARS)) {
    remembered[0] = '\0';
    const std::string key = make_2_key(8, name, 0, nullptr);
    if (const int rc2 = reread_under_lock(h, M_IDX_CALENDARS, ca, M_NOTFOUND, [&] {
          return tarvread(ca, buf, TARV_EQUAL, key.c_str(), 0, nullptr);
        });
        rc2 != 0)
      return rc2;
  }
  if (is_marked(buf, M_IDX_CALENDARS, 0)) {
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
  if (version == 0 && *from == kPastLastDay) return set_code(h, M_END);
  const std::string key = cal_date_key(name, *from, version);
  char buf[kMaxRecord];
  int n = 0;
  int r = 0;
  for (int mode = TARV_GE; n < *count; mode = TARV_NEXT) {
    r = tarvread(ca, buf, mode, key.c_str(), 1, nullptr);
    if (r != 0) break;
    dates[n++] = stored_to_date(buf + 8, version);
  }
  if (r != 0 && r != TARV_ENOTFOUND) return keyed_fail(h, ca, r);
  if (n == 0) return set_code(h, M_END);
  *count = n;
  *from = day_after(dates[n - 1], version);
  return M_OK;
}

int m_date_in_calendar(m_dbhandle* h, const char* name, std::int32_t date) {
  if (const int rc = handle_code(h); rc != 0) return rc;
  tarv_ca* ca = nullptr;
  short version = 0;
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
    int r = tarvread(ca, buf, TARV_EQUAL, make_2_key(8, rec->name, 0, nullptr), 0, nullptr);
    if (r == 0) r = tarvrewrite(ca, stored, 0);
    else if (r == TARV_ENOTFOUND) r = tarvwrite(ca, stored, 0);
    if (r != 0) return keyed_fail(h, ca, r);
    return M_OK;
  });
}

int m_write_cal_dates(m_dbhandle* h, const char* name, const std::int32_t* dates, int count) {
  if (const int rc = handle_code(h); rc != 0) return rc;
  if (ca_of(h, M_IDX_CALENDARS) == nullptr) return set_code(h, M_NOTOPEN);
  return change_file(h, M_IDX_CALENDARS, [&](tarv_ca* ca) -> int {
    const short version = static_cast<short>(tarvapprev(ca));
    char buf[kMaxRecord];
    int r = tarvread(ca, buf, TARV_EQUAL, make_2_key(8, name, 0, nullptr), 0, nullptr);
    if (r == TARV_ENOTFOUND) return set_code(h, M_NOTFOUND);
    if (r != 0) return keyed_fail(h, ca, r);
    std::vector<std::int32_t> missing;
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
    int r = tarvread(ca, buf, TARV_EQUAL, make_2_key(8, name, 0, nullptr), 0, nullptr);
    if (r == 0) r = tarvread(ca, buf, TARV_EQUAL, cal_date_key(name, date, version).c_str(), 1, nullptr);
    if (r == TARV_ENOTFOUND) return set_code(h, M_NOTFOUND);
    if (r == 0) r = tarvdelete(ca, 1);
    if (r != 0) return keyed_fail(h, ca, r);
    return M_OK;
  });
}

int m_delete_calendar(m_dbhandle* h, const char* name) {
  return change_file(h, M_IDX_CALENDARS, [&](tarv_ca* ca) -> int {
    const std::string key = make_2_key(8, name, 0, nullptr);
    char buf[kMaxRecord];
    int r = tarvread(ca, buf, TARV_EQUAL, key.c_str(), 0, nullptr);
    if (r == TARV_ENOTFOUND) return set_code(h, M_NOTFOUND);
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
    const std::string key = make_2_key(8, rec->name, 0, nullptr);
    char buf[kMaxRecord];
    int r = replace_prepare(ca, key, M_CAL_FILLER, buf);
    if (r != 0) return keyed_fail(h, ca, r);
    char stored[M_CAL_LEN];
    cal_e_2_cal_i(rec, stored);
    stored[M_CAL_FILLER] = M_INCOMPLETE_MARK;
    r = tarvwrite(ca, stored, 0);
    if (r == 0) r = tarvread(ca, buf, TARV_EQUAL, key.c_str(), 0, nullptr);
    if (r != 0) return keyed_fail(h, ca, r);
    r = write_dates(h, ca, rec->name, version,
                    std::vector<std::int32_t>(dates.begin(), dates.end()));
    if (r != 0) return r;
    stored[M_CAL_FILLER] = ' ';
    r = tarvread(ca, buf, TARV_EQUAL, key.c_str(), 0, nullptr);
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
  remembered_of(h, M_IDX_CALENDARS)[0] = '\0';
  const int r = tarverase(ca);
  if (r != 0) return keyed_fail(h, ca, r);
  return M_OK;
}

int m_rebuild_calendars(m_dbhandle* h) { return m_rebuild_file(h, M_FILE_CALENDARS); }
