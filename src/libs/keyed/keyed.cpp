// Keyed data files: header, master and detail records, record locks between
// processes, and the companion index.
//
// Data file layout. A 94-byte header line:
//   0 "AH", 2 format version "0001", 6 application revision (4 hex digits),
//   10 file identifier (16, blank-padded), 26 number of alternate keys A (4 hex),
//   30 key table: 12 characters per key (record length, key offset, key length,
//   4 hex digits each), blanks up to 93, 93 "\n".
// Then records, each one line at the position where it was appended:
//   marker "DM" (master) or "D1"/"D2" (detail of alternate key 1/2), A link slots
//   of 8 hex digits, the body (record length of its key), "\n".
// A master's slot k holds its first key-k detail; a detail's first slot holds
// the next detail of the same chain. A deleted record has its link area
// blanked, a record whose writing failed half-way its marker; both stay until
// a rebuild.
//
// Nothing read from the file is trusted: positions are checked against the
// header and the file, markers and the closing "\n" are checked on every
// record read, and every walk along a chain stops after as many steps as the
// file has room for records.
#include "src/libs/keyed/keyed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "utils/src/libs/io/io.h"
#include "utils/src/libs/msg/msg.h"
#include "utils/src/libs/text/text.h"

namespace {

constexpr char kMagic[] = "AH";
constexpr char kVersion[] = "0001";
constexpr int kOffVersion = 2;
constexpr int kOffApprev = 6;
constexpr int kOffIdent = 10;
constexpr int kIdentLen = 16;
constexpr int kOffNalt = 26;
constexpr int kOffKeys = 30;
constexpr int kKeysLen = 63;
constexpr int kFirstPart = 30;
constexpr int kPosDigits = 8;
constexpr int kMaxRecLen = 30000;
constexpr int kCopyBlock = 1024;
// A block read for records read in file order starts small (a schedule's
// definition is a few kilobytes) and doubles while the reads go on in order.
constexpr long kReadAheadFirst = 4 * 1024;
constexpr long kReadAhead = 64 * 1024;
// A record read out of order with the records after it: a schedule's master
// and the lines of its header.
constexpr long kReadAheadOutOfOrder = 2 * 1024;

// Forgets the read-ahead block: on taking or giving up the lock and before
// any change to the file.
void drop_readahead(tarv_ca* ca) {
  ca->ra_len = 0;
  ca->ra_next = 0;
  ca->ra_want = kReadAheadFirst;
  ca->ra_random = false;
  ca->size_seen = -1;
}

// Around every change to the file: records read on the way (a detail chain
// walked to find an insertion point) must not be served after the change.
class ReadaheadGuard {
 public:
  explicit ReadaheadGuard(tarv_ca* ca) : ca_(ca) { drop_readahead(ca_); }
  ~ReadaheadGuard() { drop_readahead(ca_); }
  ReadaheadGuard(const ReadaheadGuard&) = delete;
  ReadaheadGuard& operator=(const ReadaheadGuard&) = delete;

 private:
  tarv_ca* ca_;
};

int set_err(tarv_ca* ca, int code, int err = 0, long extra = 0) {
  ca->code = static_cast<short>(code);
  ca->saved_errno = err;
  ca->extra = extra;
  return code;
}

int check_ca(const tarv_ca* ca) {
  if (ca == nullptr) return TARV_ENULLCA;
  if (ca->magic != TARV_MAGIC) return TARV_EBADCA;
  return 0;
}

// Hexadecimal text fields: upper-case digits, right-aligned, "0"-padded.
void put_hex(char* out, int width, unsigned long v) {
  static const char digits[] = "0123456789ABCDEF";
  for (int i = width - 1; i >= 0; --i) {
    out[i] = digits[v & 0xF];
    v >>= 4;
  }
}

bool get_hex(const char* in, int width, long* v) {
  long r = 0;
  for (int i = 0; i < width; ++i) {
    char c = in[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return false;
    r = r * 16 + d;
  }
  *v = r;
  return true;
}

// 8 hex digits to a position; -1 when the text is not a position.
long extract_recpos(const char* in) {
  long v;
  if (!get_hex(in, kPosDigits, &v)) return -1;
  return v;
}

int link_len(const tarv_ca* ca) { return 2 + kPosDigits * ca->nalt; }
int rec_size(const tarv_ca* ca, int k) { return link_len(ca) + ca->keys[k].reclen + 1; }

// Key tables that the code relies on: every field inside its record, the key
// of a master indexable, and every detail holding the primary key where the
// master has it. A fault gives the code of the number that is wrong.
int check_keytable(tarv_ca* ca, int nalt, const tarv_keydesc* keys) {
  for (int k = 0; k <= nalt; ++k) {
    const tarv_keydesc& d = keys[k];
    if (d.reclen <= 0 || d.reclen > kMaxRecLen) return set_err(ca, TARV_ERECLEN, 0, k);
    if (d.keyoff < 0 || d.keyoff > d.reclen) return set_err(ca, TARV_EKEYOFF, 0, k);
    if (d.keylen < 0 || d.keyoff + d.keylen > d.reclen) return set_err(ca, TARV_EKEYLEN, 0, k);
    if (k == 0 && (d.keylen < 1 || d.keylen > BT_MAXKEY)) return set_err(ca, TARV_EKEYLEN, 0, k);
    if (k > 0 && keys[0].keyoff + keys[0].keylen > d.reclen) return set_err(ca, TARV_ERECLEN, 0, k);
  }
  return 0;
}

void format_header(char* out, const char* ident, int apprev, int nalt, const tarv_keydesc* keys) {
  std::memset(out, ' ', TARV_HDRLEN);
  std::memcpy(out, kMagic, 2);
  std::memcpy(out + kOffVersion, kVersion, 4);
  put_hex(out + kOffApprev, 4, static_cast<unsigned>(apprev) & 0xFFFF);
  str_to_pac(out + kOffIdent, kIdentLen, ident != nullptr ? ident : "");
  put_hex(out + kOffNalt, 4, static_cast<unsigned>(nalt));
  for (int k = 0; k <= nalt; ++k) {
    char* t = out + kOffKeys + 12 * k;
    put_hex(t, 4, static_cast<unsigned>(keys[k].reclen));
    put_hex(t + 4, 4, static_cast<unsigned>(keys[k].keyoff));
    put_hex(t + 8, 4, static_cast<unsigned>(keys[k].keylen));
  }
  out[TARV_HDRLEN - 1] = '\n';
}


int lock_range(int fd, short type, off_t start, off_t len, bool wait) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  int rc;
  do {
    rc = fcntl(fd, wait ? F_SETLKW : F_SETLK, &fl);
  } while (rc != 0 && wait && errno == EINTR);
  return rc;
}

// SIGINT and SIGQUIT stay blocked while records and links are written, so
// that an interrupt never leaves a record appended but not linked.
class SignalBlock {
 public:
  explicit SignalBlock(tarv_ca* ca) : ca_(ca) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigprocmask(SIG_BLOCK, &set, &ca_->saved_mask);
  }
  ~SignalBlock() { sigprocmask(SIG_SETMASK, &ca_->saved_mask, nullptr); }
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  tarv_ca* ca_;
};

void init_slots(tarv_ca* ca) {
  int keylen0 = ca->keys[0].keylen;
  for (int k = 0; k <= TARV_MAXALT; ++k) {
    tarv_keyslot& s = ca->slots[k];
    s.state = TARV_S_NOCUR | TARV_S_LOST;
    s.curpos = s.prevpos = 0;
    s.steps = 0;
    if (k > ca->nalt) {
      s.desc = nullptr;
      s.key.clear();
      s.link.clear();
      continue;
    }
    s.desc = &ca->keys[k];
    s.key.assign(keylen0 + (k > 0 ? ca->keys[k].keylen : 0) + 1, '\0');
    s.link.assign(link_len(ca) + 1, '0');
    s.link[link_len(ca)] = '\0';
  }
  ca->pattern.assign(keylen0 + TARV_PATEXTRA, '\0');
  ca->patlen = 0;
}

void reset_details(tarv_ca* ca) {
  for (int k = 1; k <= ca->nalt; ++k) {
    ca->slots[k].curpos = 0;
    ca->slots[k].prevpos = 0;
    ca->slots[k].state = 0;
    ca->slots[k].steps = 0;
  }
}

// Reads the 30 + 63 header bytes; checks magic and version. The caller
// checks the rest.
int read_header(tarv_ca* ca, char* hdr) {
  ssize_t got = pread_full(ca->fd, hdr, kFirstPart, 0);
  if (got != kFirstPart) return set_err(ca, TARV_EHDRREAD, got < 0 ? errno : 0);
  got = pread_full(ca->fd, hdr + kFirstPart, kKeysLen, kFirstPart);
  if (got != kKeysLen) return set_err(ca, TARV_EHDRREAD2, got < 0 ? errno : 0);
  if (std::memcmp(hdr, kMagic, 2) != 0) return set_err(ca, TARV_EHDRMAGIC);
  return 0;
}

// The version text must not compare greater than "0001"; a revision that is
// not hexadecimal is refused the same way.
int check_version(tarv_ca* ca, const char* hdr) {
  if (std::memcmp(hdr + kOffVersion, kVersion, 4) > 0) return set_err(ca, TARV_EHDRVERSION);
  long rev;
  if (!get_hex(hdr + kOffApprev, 4, &rev)) return set_err(ca, TARV_EHDRVERSION);
  return 0;
}

bool parse_keytable(const char* hdr, int nalt, tarv_keydesc* keys, int* bad_key, int* bad_field) {
  for (int k = 0; k <= nalt; ++k) {
    long v[3];
    for (int f = 0; f < 3; ++f) {
      if (!get_hex(hdr + kOffKeys + 12 * k + 4 * f, 4, &v[f]) || v[f] > 0x7FFF) {
        *bad_key = k;
        *bad_field = f;
        return false;
      }
    }
    keys[k] = tarv_keydesc{static_cast<short>(v[0]), static_cast<short>(v[1]), static_cast<short>(v[2])};
  }
  return true;
}

void take_header(tarv_ca* ca, const char* hdr, int nalt, const tarv_keydesc* keys) {
  std::memcpy(ca->ident, hdr + kOffIdent, kIdentLen);
  ca->ident[kIdentLen] = '\0';
  std::memcpy(ca->apprev, hdr + kOffApprev, 4);
  ca->apprev[4] = '\0';
  ca->nalt = nalt;
  for (int k = 0; k <= TARV_MAXALT; ++k) ca->keys[k] = k <= nalt ? keys[k] : tarv_keydesc{};
  init_slots(ca);
}

int validate_header(tarv_ca* ca, tarv_desc* desc) {
  if (desc == nullptr) return set_err(ca, TARV_ENODESC);
  char hdr[TARV_HDRLEN];
  if (int rc = read_header(ca, hdr)) return rc;
  const char* want = desc->ident != nullptr ? desc->ident : "";
  size_t wlen = std::min<size_t>(std::strlen(want), kIdentLen);
  if (std::memcmp(hdr + kOffIdent, want, wlen) != 0) return set_err(ca, TARV_EHDRIDENT);
  if (int rc = check_version(ca, hdr)) return rc;
  long nalt;
  if (!get_hex(hdr + kOffNalt, 4, &nalt) || nalt != desc->nalt) return set_err(ca, TARV_EHDRNALT);
  if (nalt < 0 || nalt > TARV_MAXALT) return set_err(ca, TARV_EHDRNALT);
  long rev = 0;
  get_hex(hdr + kOffApprev, 4, &rev);
  desc->apprev = static_cast<short>(rev);
  for (int k = 0; k <= nalt; ++k) {
    long v[3];
    for (int f = 0; f < 3; ++f) {
      if (!get_hex(hdr + kOffKeys + 12 * k + 4 * f, 4, &v[f])) v[f] = -1;
    }
    if (v[0] != desc->keys[k].reclen) return set_err(ca, TARV_ERECLEN, 0, k);
    if (v[1] != desc->keys[k].keyoff) return set_err(ca, TARV_EKEYOFF, 0, k);
    if (v[2] != desc->keys[k].keylen) return set_err(ca, TARV_EKEYLEN, 0, k);
  }
  if (int rc = check_keytable(ca, static_cast<int>(nalt), desc->keys)) return rc;
  take_header(ca, hdr, static_cast<int>(nalt), desc->keys);
  return 0;
}

// Without a description the key table is taken from the file. A count of
// alternate keys outside 0..2 is refused as 28, a table entry that is not a
// number by the code of that number (353 to 355).
int extract_header(tarv_ca* ca) {
  char hdr[TARV_HDRLEN];
  if (int rc = read_header(ca, hdr)) return rc;
  if (int rc = check_version(ca, hdr)) return rc;
  long nalt;
  if (!get_hex(hdr + kOffNalt, 4, &nalt) || nalt < 0 || nalt > TARV_MAXALT) {
    return set_err(ca, TARV_EHDRNALT);
  }
  tarv_keydesc keys[1 + TARV_MAXALT] = {};
  int bad_key, bad_field;
  if (!parse_keytable(hdr, static_cast<int>(nalt), keys, &bad_key, &bad_field)) {
    return set_err(ca, TARV_ERECLEN + bad_field, 0, bad_key);
  }
  if (int rc = check_keytable(ca, static_cast<int>(nalt), keys)) return rc;
  take_header(ca, hdr, static_cast<int>(nalt), keys);
  return 0;
}

mode_t file_perms(int group) { return group ? 0660 : 0600; }

// Creates a data file that must not exist yet, with its header written
// under a write lock. Any failure removes the file. Returns the descriptor
// or -1 with the code stored.
int build_datafile(tarv_ca* ca, const char* path, const char* header) {
  int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                file_perms(ca->flags & TARV_F_GROUP));
  if (fd < 0) {
    set_err(ca, TARV_ECREATE, errno);
    return -1;
  }
  auto fail = [&](int code) {
    int e = errno;
    close(fd);
    unlink(path);
    set_err(ca, code, e);
    return -1;
  };
  if (lock_range(fd, F_WRLCK, 0, 0, false) != 0) return fail(TARV_ECREATELOCK);
  struct iovec parts[3] = {
      {const_cast<char*>(header), kFirstPart},
      {const_cast<char*>(header + kFirstPart), kKeysLen},
      {const_cast<char*>(header + kFirstPart + kKeysLen), 1},
  };
  ssize_t w = writev(fd, parts, 3);
  if (w != TARV_HDRLEN) {
    if (w >= 0) errno = EIO;
    return fail(TARV_ECREATEWRITE);
  }
  if (lock_range(fd, F_UNLCK, 0, 0, false) != 0) return fail(TARV_ECREATEUNLOCK);
  return fd;
}

std::string index_path(const tarv_ca* ca) { return std::string(ca->path) + ".KEY"; }

void release_ca(tarv_ca* ca) {
  if (ca == nullptr) return;
  if (ca->index != nullptr) bt_close(ca->index);
  if (ca->fd >= 0) close(ca->fd);
  ca->magic = 0;
  delete ca;
}

// Whether the data file holds anything after its header: an index that is
// missing or damaged beside such a file must never be replaced by an empty
// one that reads as valid.
bool has_records(const tarv_ca* ca) {
  struct stat st;
  return fstat(ca->fd, &st) != 0 || st.st_size > TARV_HDRLEN;
}

// The directory of a path, for the fsync that makes a rename durable.
std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int sync_dir(const std::string& path) {
  int fd = open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = fsync(fd);
  int e = errno;
  close(fd);
  errno = e;
  return rc;
}

bool path_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Every index this layer writes has 8192-byte pages and byte-string keys. A
// super block that says otherwise is damage: read with integer or float keys
// the index would take different schedules for one.
bool index_layout_ok(const bt_handle* h) {
  bt_super sb{};
  return bt_getsuper(h, &sb) == 0 && sb.keytype == BT_KEY_BYTES && sb.pagesize == BT_PAGESIZE;
}

// Re-reads the index after another process may have changed it; 0, or the
// code stored.
int refresh_index(tarv_ca* ca) {
  if (bt_refresh(ca->index) != 0) return set_err(ca, TARV_EBTREFRESH, errno);
  if (!index_layout_ok(ca->index)) return set_err(ca, TARV_EKEYOPEN, 0, 0);
  return 0;
}

// A new, empty index in a file of its own made with mkstemp beside the data
// file (never through a planted link), with the mode of a created file.
// Returns the handle and the file's name, or null with errno set.
bt_handle* new_index_file(const tarv_ca* ca, std::string* name) {
  std::string tmpl = index_path(ca) + ".XXXXXX";
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (fchmod(fd, file_perms(ca->flags & TARV_F_GROUP)) != 0) {
    int e = errno;
    close(fd);
    unlink(tmpl.c_str());
    errno = e;
    return nullptr;
  }
  close(fd);
  bt_handle* h = bt_open(tmpl.c_str(), O_NOFOLLOW, 0);
  if (h == nullptr || bt_sync(h) != 0) {
    int e = errno;
    if (h != nullptr) bt_close(h);
    unlink(tmpl.c_str());
    errno = e;
    return nullptr;
  }
  *name = tmpl;
  return h;
}

// A rebuild that died after putting its new data file in place left the
// matching index, complete and on disk, as PATH.KEY.new; renaming it is all
// that is left of the rebuild. While PATH.new still exists the rebuild had not
// reached that point and the old data file and old index stand. Called only
// under a lock on the data file that a live rebuild's lock excludes.
int finish_rebuild(tarv_ca* ca) {
  const std::string keynew = index_path(ca) + ".new";
  if (!path_exists(keynew) || path_exists(std::string(ca->path) + ".new")) return 0;
  if (rename(keynew.c_str(), index_path(ca).c_str()) != 0 && errno != ENOENT) {
    return set_err(ca, TARV_EKEYOPEN, errno);
  }
  sync_dir(ca->path);
  return 0;
}

// Opens the index. A missing, empty or damaged index is never emptied in
// place: beside a data file without records a fresh empty index is made and
// put in place by rename; beside records the open fails (34 without leave to
// create, 466 with it), except in mode 7, which a rebuild uses: the control
// area then gets a stand-in index of its own that only the rebuild may use.
int open_keyfile(tarv_ca* ca, bool created, int mode, int options) {
  const std::string ipath = index_path(ca);
  int open_errno = 0;
  if (!created) {
    if (int rc = finish_rebuild(ca)) return rc;
    struct stat st;
    if (stat(ipath.c_str(), &st) != 0) {
      open_errno = errno;
    } else if (!S_ISREG(st.st_mode)) {
      open_errno = EINVAL;
    } else if (st.st_size > 0) {
      // An empty file is what a creation killed before its first write
      // leaves: it would open as a valid empty index, so it is not opened.
      bt_handle* h = bt_open(ipath.c_str(), 0, 0);
      if (h != nullptr && index_layout_ok(h)) {
        ca->index = h;
        ca->flags |= TARV_F_INDEX;
        return 0;
      }
      open_errno = h == nullptr ? errno : 0;
      if (h != nullptr) bt_close(h);
    }
    const bool may_create = (options & TARV_OPT_CREATE) || (mode & 7) == TARV_NEWINDEX;
    if (!may_create) return set_err(ca, TARV_EKEYOPEN, open_errno);
    if (has_records(ca)) {
      if ((mode & 7) != TARV_NEWINDEX) return set_err(ca, TARV_ENEWINDEX);
      std::string name;
      bt_handle* h = new_index_file(ca, &name);
      if (h == nullptr) return set_err(ca, TARV_EKEYCREATE, errno);
      unlink(name.c_str());
      ca->index = h;
      ca->flags |= TARV_F_INDEX | TARV_F_STANDIN;
      return 0;
    }
  }
  std::string name;
  bt_handle* h = new_index_file(ca, &name);
  if (h == nullptr) return set_err(ca, TARV_EKEYCREATE, errno);
  if (rename(name.c_str(), ipath.c_str()) != 0) {
    int e = errno;
    bt_close(h);
    unlink(name.c_str());
    return set_err(ca, TARV_EKEYCREATE, e);
  }
  sync_dir(ipath);
  ca->index = h;
  ca->flags |= TARV_F_INDEX;
  if (!created && (mode & 7) != TARV_NEWINDEX) return set_err(ca, TARV_ENEWINDEX);
  return 0;
}

void format_message(tarv_ca* ca, char* buf, int code) {
  unsigned short len = TARV_MSGSIZE;
  const char* path = ca->path != nullptr ? ca->path : "";
  if (code > 400) {
    errno = ca->saved_errno;
    const char* bt = str_bterror(ca->index);
    std::string bttext = bt != nullptr ? bt : "";
    issuemsgtobuf(buf, &len, TARV_MSGSET, code, MSG_STR, path, MSG_STR, bttext.c_str(), MSG_END);
  } else if (ca->saved_errno != 0) {
    issuemsgtobuf(buf, &len, TARV_MSGSET, code, MSG_STR, path, MSG_INT, static_cast<int>(ca->extra),
                  MSG_ERRNO, ca->saved_errno, MSG_END);
  } else {
    issuemsgtobuf(buf, &len, TARV_MSGSET, code, MSG_STR, path, MSG_INT, static_cast<int>(ca->extra),
                  MSG_END);
  }
  buf[TARV_MSGSIZE - 1] = '\0';
}

// ---- records --------------------------------------------------------------

bool holds_lock(const tarv_ca* ca) { return (ca->flags & (TARV_F_LOCKED | TARV_F_EXCL)) != 0; }

// Whether [pos, pos + len) lies inside the read-ahead block.
bool in_readahead(const tarv_ca* ca, long pos, long len) {
  return ca->ra_len > 0 && pos >= ca->ra_start && pos + len <= ca->ra_start + ca->ra_len;
}

// Reads the record of key k at pos: link area, body and "\n" in one call.
// The marker must match the key and the record must end where its length
// says, so a position that is not on a record is refused (247).
//
// While the lock is held nobody else changes the file, so a record already
// in the read-ahead block is taken from there, a record right after the last
// one read (a schedule's lines, a scan of a file loaded in key order) starts
// a new block, and any other record is read alone (with the records after
// it while reads out of order have been followed by reads in order) and kept
// as the block, so that its link area needs no read of its own.
// Without the lock every record is read from the file.
int read_record(tarv_ca* ca, int k, long pos, std::vector<char>* out) {
  if (pos < TARV_HDRLEN || pos > INT32_MAX) return set_err(ca, TARV_EMARKER, 0, pos);
  const int size = rec_size(ca, k);
  out->resize(size);
  const bool held = holds_lock(ca);
  const bool sequential = pos == ca->ra_next;
  ca->ra_next = pos + size;
  if (held && in_readahead(ca, pos, size)) {
    if (ca->ra_random && pos > ca->ra_start) ca->ra_follow = true;
    std::memcpy(out->data(), ca->readahead.data() + (pos - ca->ra_start), size);
  } else if (held) {
    long want = size;
    if (sequential) {
      if (ca->ra_random) ca->ra_follow = true;
      want = std::max<long>(ca->ra_want, size);
      ca->ra_want = std::min(ca->ra_want * 2, kReadAhead);
    } else {
      // Where records read out of order were followed by the records after
      // them (a master and its details), the next one is read with a block.
      if (ca->ra_follow) want = std::max<long>(kReadAheadOutOfOrder, size);
      ca->ra_follow = false;
      ca->ra_want = kReadAheadFirst;
    }
    ca->ra_random = !sequential;
    if (static_cast<long>(ca->readahead.size()) < want) ca->readahead.resize(want);
    ca->ra_len = 0;
    ssize_t got = pread_full(ca->fd, ca->readahead.data(), want, pos);
    if (got < 0) return set_err(ca, TARV_EREAD, errno, pos);
    if (got < size) return set_err(ca, TARV_EREAD, 0, pos);
    ca->ra_start = pos;
    ca->ra_len = got;
    std::memcpy(out->data(), ca->readahead.data(), size);
  } else {
    ssize_t got = pread_full(ca->fd, out->data(), size, pos);
    if (got < 0) return set_err(ca, TARV_EREAD, errno, pos);
    if (got != size) return set_err(ca, TARV_EREAD, 0, pos);
  }
  const char* r = out->data();
  bool marker_ok = k == 0 ? (r[0] == 'D' && r[1] == 'M') : (r[0] == 'D' && r[1] == '0' + k);
  if (!marker_ok || r[size - 1] != '\n') return set_err(ca, TARV_EMARKER, 0, pos);
  return 0;
}

// Reads the link area of any record at pos (read_hdr); under the lock from
// the read-ahead block when it holds it.
int read_hdr(tarv_ca* ca, long pos, char* link) {
  if (pos < TARV_HDRLEN || pos > INT32_MAX) return set_err(ca, TARV_EMARKER, 0, pos);
  if (holds_lock(ca) && in_readahead(ca, pos, link_len(ca))) {
    std::memcpy(link, ca->readahead.data() + (pos - ca->ra_start), link_len(ca));
    return 0;
  }
  ssize_t got = pread_full(ca->fd, link, link_len(ca), pos);
  if (got < 0) return set_err(ca, TARV_ELINKREAD, errno, pos);
  if (got != link_len(ca)) return set_err(ca, TARV_ELINKREAD, 0, pos);
  return 0;
}

[[noreturn]] void link_internal_error(long pos) {
  issuemsg(MSG_STDERR, TARV_MSGSET, TARV_MSG_BADLINK1, MSG_INT, static_cast<int>(pos), MSG_END);
  issuemsg(MSG_STDERR, TARV_MSGSET, TARV_MSG_BADLINK2, MSG_END);
  issuemsg(MSG_STDERR, TARV_MSGSET, TARV_MSG_BADLINK3, MSG_END);
  std::abort();
}

// Writes link slot `slot` of the record at pos (write_hdr).
int write_hdr(tarv_ca* ca, long pos, int slot, long value) {
  if (pos < 1) link_internal_error(pos);
  drop_readahead(ca);
  char text[kPosDigits];
  put_hex(text, kPosDigits, static_cast<unsigned long>(value));
  if (!pwrite_full(ca->fd, text, kPosDigits, pos + 2 + kPosDigits * slot)) {
    return set_err(ca, TARV_ELINKWRITE, errno, pos);
  }
  return 0;
}

int blank_link(tarv_ca* ca, long pos) {
  drop_readahead(ca);
  std::string spaces(link_len(ca), ' ');
  if (!pwrite_full(ca->fd, spaces.data(), spaces.size(), pos)) {
    return set_err(ca, TARV_ELINKWRITE, errno, pos);
  }
  return 0;
}

// Whether a walk of `steps` records is longer than the file has room for
// records (a chain that comes back on itself). The file size is looked at
// again only when the size last seen would stop the walk, so that a file
// grown since is not taken for a loop.
bool past_bound(tarv_ca* ca, long steps) {
  long smallest = rec_size(ca, 0);
  for (int k = 1; k <= ca->nalt; ++k) smallest = std::min<long>(smallest, rec_size(ca, k));
  auto room = [&](long size) { return (size - TARV_HDRLEN) / smallest + 1; };
  if (ca->size_seen >= 0 && steps <= room(ca->size_seen)) return false;
  struct stat st;
  if (fstat(ca->fd, &st) != 0) return steps > INT32_MAX;
  ca->size_seen = static_cast<long>(st.st_size);
  return steps > room(ca->size_seen);
}

// Detail key: the master's primary key followed by the body's key-k field,
// NUL-terminated; detail keys compare as C strings.
void make_key(const tarv_ca* ca, int k, const char* body, std::vector<char>* key) {
  const tarv_keydesc& d0 = ca->keys[0];
  if (k == 0) {
    key->assign(body + d0.keyoff, body + d0.keyoff + d0.keylen);
  } else {
    const tarv_keydesc& dk = ca->keys[k];
    key->assign(body + d0.keyoff, body + d0.keyoff + d0.keylen);
    key->insert(key->end(), body + dk.keyoff, body + dk.keyoff + dk.keylen);
  }
  key->push_back('\0');
}

int detail_cmp(const std::vector<char>& a, const std::vector<char>& b) {
  return std::strcmp(a.data(), b.data());
}

// Whether a detail record (link area, body) carries the primary key of the
// current master: a chain linked into another master's records is damage.
bool of_current_master(const tarv_ca* ca, const std::vector<char>& rec) {
  const tarv_keydesc& d0 = ca->keys[0];
  return std::memcmp(rec.data() + link_len(ca) + d0.keyoff, ca->slots[0].key.data(), d0.keylen) == 0;
}

// Master position of the current key-0 record and its link slot k.
int chain_head(tarv_ca* ca, int k, long* head) {
  char link[2 + kPosDigits * TARV_MAXALT];
  if (int rc = read_hdr(ca, ca->slots[0].curpos, link)) return rc;
  if (link[0] != 'D' || link[1] != 'M') return set_err(ca, TARV_EMARKER, 0, ca->slots[0].curpos);
  *head = extract_recpos(link + 2 + kPosDigits * (k - 1));
  if (*head < 0) return set_err(ca, TARV_EMARKER, 0, ca->slots[0].curpos);
  return 0;
}

// The next position in a detail chain, from the first slot of a detail.
long next_of(const tarv_ca* ca, const std::vector<char>& rec) {
  (void)ca;
  return extract_recpos(rec.data() + 2);
}

void set_index_key(tarv_ca* ca, const char* key, int len) {
  tarv_keyslot& s = ca->slots[0];
  std::memcpy(s.key.data(), key, len);
  s.key[len] = '\0';
}

// Copies a caller's key text into a field of the key-0 length: the text is
// read up to its NUL or the field length, the rest is NUL.
std::vector<char> key_field(const tarv_ca* ca, const char* text) {
  std::vector<char> f(ca->keys[0].keylen, '\0');
  if (text != nullptr) {
    for (size_t i = 0; i < f.size() && text[i] != '\0'; ++i) f[i] = text[i];
  }
  return f;
}

// Next key of the index; with pattern selection, the next one that matches.
// The index stops any walk that would loop, so this loop ends.
int traverse(tarv_ca* ca, long* pos) {
  std::vector<char>& buf = ca->keybuf;
  buf.resize(std::max<int>(255, ca->keys[0].keylen));
  for (;;) {
    int len = 0;
    int32_t p = 0;
    int rc = bt_traverse(ca->index, BT_FORWARD, buf.data(), static_cast<int>(buf.size()), &len, &p);
    if (rc == BT_FORWARD) return set_err(ca, TARV_ENOTFOUND);
    if (rc != 0) return set_err(ca, TARV_EBTTRAVERSE, errno);
    if ((ca->flags & TARV_F_PATTERN) &&
        ca->match(buf.data(), ca->pattern.data(), len, ca->patlen) == 0) {
      continue;
    }
    *pos = p;
    ca->index_key.assign(buf.data(), buf.data() + len);
    return 0;
  }
}

// Searches the index for a key text (read up to the key-0 field length).
// Present: its position. Absent: code 8, or with `after` the next key the
// traversal accepts (the next matching one while pattern selection is on).
int find_key(tarv_ca* ca, const char* text, bool after, long* pos) {
  std::vector<char> f = key_field(ca, text);
  int32_t p = 0;
  int found = bt_find(ca->index, f.data(), ca->keys[0].keylen, &p);
  if (found < 0) return set_err(ca, TARV_EBTFIND, errno);
  if (found == 0) {
    *pos = p;
    ca->index_key = f;
    return 0;
  }
  if (!after) return set_err(ca, TARV_ENOTFOUND);
  return traverse(ca, pos);
}

int set_pattern(tarv_ca* ca, const char* text) {
  size_t len = text != nullptr ? std::strlen(text) : 0;
  if (len > static_cast<size_t>(ca->keys[0].keylen + TARV_PATEXTRA - 1)) {
    return set_err(ca, TARV_EPATLONG);
  }
  while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '\t' || text[len - 1] == '\n')) --len;
  std::memcpy(ca->pattern.data(), text != nullptr ? text : "", len);
  ca->pattern[len] = '\0';
  ca->patlen = static_cast<int>(len);
  return 0;
}

int read_master(tarv_ca* ca, char* rec, int mode, const char* key, const char* start) {
  if (mode < TARV_FIRST || mode > TARV_PATTERN_FROM) return set_err(ca, TARV_EMODE);
  tarv_keyslot& s = ca->slots[0];
  if ((mode == TARV_NEXT || mode == TARV_CURRENT) && (s.state & TARV_S_LOST)) {
    return set_err(ca, TARV_ENOTFOUND);
  }
  if (mode == TARV_PATTERN || mode == TARV_PATTERN_FROM) {
    if (int rc = set_pattern(ca, key)) return rc;
  }
  bool positioning = mode == TARV_FIRST || mode == TARV_EQUAL || mode == TARV_GE ||
                     mode == TARV_PATTERN || mode == TARV_PATTERN_FROM;
  if (positioning && !(ca->flags & (TARV_F_LOCKED | TARV_F_EXCL))) {
    if (int rc = refresh_index(ca)) return rc;
  }
  if (mode == TARV_FIRST || mode == TARV_EQUAL || mode == TARV_GE) ca->flags &= ~TARV_F_PATTERN;
  if (mode == TARV_PATTERN || mode == TARV_PATTERN_FROM) ca->flags |= TARV_F_PATTERN;

  long pos = 0;
  int rc = 0;
  int keylen = ca->keys[0].keylen;
  switch (mode) {
    case TARV_FIRST:
    case TARV_PATTERN:
      if (bt_goto(ca->index, BT_BOF) != 0) {
        rc = set_err(ca, TARV_EBTGOTO, errno);
        break;
      }
      rc = traverse(ca, &pos);
      break;
    case TARV_NEXT:
      rc = traverse(ca, &pos);
      break;
    case TARV_CURRENT:
      pos = s.curpos;
      break;
    case TARV_EQUAL:
      rc = find_key(ca, key, false, &pos);
      break;
    case TARV_GE:
      rc = find_key(ca, key, true, &pos);
      break;
    case TARV_PATTERN_FROM:
      if (start == nullptr) {
        if (s.state & TARV_S_LOST) {
          rc = set_err(ca, TARV_ENOTFOUND);
        } else {
          pos = s.curpos;
        }
        break;
      }
      rc = find_key(ca, start, true, &pos);
      break;
  }
  std::vector<char>& r = ca->recbuf;
  if (rc == 0 && pos == 0) rc = set_err(ca, TARV_ENOTFOUND);
  if (rc == 0) rc = read_record(ca, 0, pos, &r);
  // The record the index leads to must carry the key the index holds for it
  // (the current record, the key it had when it was read): a position that
  // leads to another master is damage, never an answer.
  if (rc == 0) {
    const char* got = r.data() + link_len(ca) + ca->keys[0].keyoff;
    const char* want = mode == TARV_CURRENT || (mode == TARV_PATTERN_FROM && start == nullptr)
                           ? s.key.data()
                           : ca->index_key.data();
    const bool have = mode == TARV_CURRENT || (mode == TARV_PATTERN_FROM && start == nullptr) ||
                      static_cast<int>(ca->index_key.size()) == keylen;
    if (!have || std::memcmp(got, want, keylen) != 0) rc = set_err(ca, TARV_EMARKER, 0, pos);
  }
  reset_details(ca);
  if (rc != 0) {
    s.curpos = 0;
    s.state |= TARV_S_NOCUR | TARV_S_LOST;
    return rc;
  }
  const char* body = r.data() + link_len(ca);
  if (rec != nullptr) std::memcpy(rec, body, ca->keys[0].reclen);
  std::memcpy(s.link.data(), r.data(), link_len(ca));
  set_index_key(ca, body + ca->keys[0].keyoff, keylen);
  s.curpos = pos;
  s.state &= ~(TARV_S_NOCUR | TARV_S_PRELOCK | TARV_S_LOST);
  return set_err(ca, 0);
}

int read_detail(tarv_ca* ca, char* rec, int mode, const char* key, int k) {
  if ((ca->slots[0].state & TARV_S_NOCUR) || ca->slots[0].curpos == 0) {
    return set_err(ca, TARV_ENOMASTER);
  }
  if (mode < TARV_FIRST || mode > TARV_GE) return set_err(ca, TARV_EMODE);
  tarv_keyslot& s = ca->slots[k];
  long pos = 0;
  long prev = 0;
  long steps = 0;
  int rc = 0;
  // The control area's work buffers: one record and one key at a time.
  std::vector<char>& r = ca->recbuf;
  std::vector<char>& rkey = ca->keybuf;
  switch (mode) {
    case TARV_FIRST:
      rc = chain_head(ca, k, &pos);
      break;
    case TARV_NEXT:
      if (s.curpos == 0) {
        rc = chain_head(ca, k, &pos);
      } else {
        rc = read_record(ca, k, s.curpos, &r);
        if (rc == 0) {
          prev = s.curpos;
          pos = next_of(ca, r);
          steps = s.steps + 1;
          if (pos < 0) rc = set_err(ca, TARV_EMARKER, 0, s.curpos);
        }
      }
      break;
    case TARV_CURRENT:
      if ((s.state & TARV_S_LOST) || s.curpos == 0) {
        rc = set_err(ca, TARV_ENOTFOUND);
      } else {
        pos = s.curpos;
        prev = s.prevpos;
        steps = s.steps;
      }
      break;
    case TARV_EQUAL:
    case TARV_GE: {
      rc = chain_head(ca, k, &pos);
      std::vector<char> want;
      const char* text = key != nullptr ? key : "";
      want.assign(text, text + std::strlen(text) + 1);
      while (rc == 0 && pos != 0) {
        if (past_bound(ca, ++steps)) {
          rc = set_err(ca, TARV_EMARKER, 0, pos);
          break;
        }
        rc = read_record(ca, k, pos, &r);
        if (rc != 0) break;
        make_key(ca, k, r.data() + link_len(ca), &rkey);
        int c = detail_cmp(rkey, want);
        if (c == 0) break;
        if (c > 0) {
          if (mode == TARV_EQUAL) rc = set_err(ca, TARV_ENOTFOUND);
          break;
        }
        prev = pos;
        pos = next_of(ca, r);
        if (pos < 0) rc = set_err(ca, TARV_EMARKER, 0, prev);
      }
      break;
    }
  }
  // A chain that comes back on itself is reported like a link that does not
  // lead to a record of the chain (247).
  if (rc == 0 && past_bound(ca, steps)) rc = set_err(ca, TARV_EMARKER, 0, pos);
  if (rc == 0 && pos == 0) rc = set_err(ca, TARV_ENOTFOUND);
  if (rc == 0) rc = read_record(ca, k, pos, &r);
  if (rc == 0 && !of_current_master(ca, r)) rc = set_err(ca, TARV_EMARKER, 0, pos);
  if (rc != 0) {
    s.curpos = 0;
    s.state |= TARV_S_NOCUR | TARV_S_LOST;
    return rc;
  }
  const char* body = r.data() + link_len(ca);
  if (rec != nullptr) std::memcpy(rec, body, ca->keys[k].reclen);
  std::memcpy(s.link.data(), r.data(), link_len(ca));
  make_key(ca, k, body, &rkey);
  std::memcpy(s.key.data(), rkey.data(), std::min(s.key.size(), rkey.size()));
  s.curpos = pos;
  s.prevpos = prev;
  s.steps = steps;
  s.state &= ~(TARV_S_NOCUR | TARV_S_PRELOCK | TARV_S_LOST);
  return set_err(ca, 0);
}

bool locked(const tarv_ca* ca) { return (ca->flags & (TARV_F_LOCKED | TARV_F_EXCL)) != 0; }

// Checks shared by the updates of key k: open, key index, lock.
int update_checks(tarv_ca* ca, int k) {
  if (!(ca->flags & TARV_F_OPEN)) return set_err(ca, TARV_ENOTOPEN);
  if (k < 0 || k > ca->nalt) return set_err(ca, TARV_EKEYNO, 0, k);
  if (ca->flags & TARV_F_STANDIN) return set_err(ca, TARV_ENEWINDEX);
  if (!locked(ca)) return set_err(ca, TARV_ENOTLOCKED);
  return 0;
}

// Where a new detail goes in chain k: after the last record whose key is not
// above the new key (so equal keys keep the order they were written in).
// Chains without a key field take it after the current detail, else at the
// head. Returns the predecessor (0: the master) and the successor.
int find_insert(tarv_ca* ca, int k, const std::vector<char>& newkey, long* pred, long* next) {
  tarv_keyslot& s = ca->slots[k];
  std::vector<char> r;
  *pred = 0;
  bool from_current = s.curpos != 0 && !(s.state & TARV_S_NOCUR);
  if (ca->keys[k].keylen > 0 && from_current) {
    std::vector<char> curkey(s.key.begin(), s.key.end());
    if (std::strcmp(newkey.data(), curkey.data()) < 0) from_current = false;
  }
  if (from_current) {
    if (int rc = read_record(ca, k, s.curpos, &r)) return rc;
    if (!of_current_master(ca, r)) return set_err(ca, TARV_EMARKER, 0, s.curpos);
    *pred = s.curpos;
    *next = next_of(ca, r);
  } else {
    if (int rc = chain_head(ca, k, next)) return rc;
  }
  if (*next < 0) return set_err(ca, TARV_EMARKER, 0, *pred);
  if (ca->keys[k].keylen == 0) return 0;
  std::vector<char> rkey;
  for (long steps = 0; *next != 0; ++steps) {
    if (past_bound(ca, steps)) return set_err(ca, TARV_EMARKER, 0, *next);
    if (int rc = read_record(ca, k, *next, &r)) return rc;
    if (!of_current_master(ca, r)) return set_err(ca, TARV_EMARKER, 0, *next);
    make_key(ca, k, r.data() + link_len(ca), &rkey);
    if (std::strcmp(newkey.data(), rkey.data()) < 0) break;
    *pred = *next;
    *next = next_of(ca, r);
    if (*next < 0) return set_err(ca, TARV_EMARKER, 0, *pred);
  }
  return 0;
}

// Every record of each chain of the current master (at pos) gets its link
// area blanked. The chains are walked and checked whole before the first
// record is blanked: a chain that leads into another master's records, or
// anywhere else than to details of its own key, is damage, and deleting
// through it would destroy what belongs to another master.
int blank_chains(tarv_ca* ca, long master) {
  std::vector<char> link(link_len(ca));
  if (int rc = read_hdr(ca, master, link.data())) return rc;
  std::vector<char> mlink = link;
  std::vector<long> doomed;
  std::vector<char> r;
  for (int k = 1; k <= ca->nalt; ++k) {
    long pos = extract_recpos(mlink.data() + 2 + kPosDigits * (k - 1));
    for (long steps = 0; pos > 0; ++steps) {
      if (past_bound(ca, steps)) return set_err(ca, TARV_EMARKER, 0, pos);
      if (int rc = read_record(ca, k, pos, &r)) return rc;
      if (!of_current_master(ca, r)) return set_err(ca, TARV_EMARKER, 0, pos);
      doomed.push_back(pos);
      pos = next_of(ca, r);
    }
    if (pos < 0) return set_err(ca, TARV_EMARKER, 0, master);
  }
  for (long pos : doomed) {
    if (int rc = blank_link(ca, pos)) return rc;
  }
  return 0;
}

}  // namespace

int tarvopen(tarv_ca** out, const char* path, tarv_desc* desc, int mode, int options, char* msgbuf) {
  if (msgbuf != nullptr) msgbuf[0] = '\0';
  if (out == nullptr || path == nullptr) {
    if (msgbuf != nullptr) {
      unsigned short len = TARV_MSGSIZE;
      issuemsgtobuf(msgbuf, &len, TARV_MSGSET, TARV_ENULLCA, MSG_END);
    }
    return TARV_ENULLCA;
  }
  *out = nullptr;
  auto* ca = new (std::nothrow) tarv_ca;
  if (ca == nullptr) {
    int e = errno;
    if (msgbuf != nullptr) {
      unsigned short len = TARV_MSGSIZE;
      issuemsgtobuf(msgbuf, &len, TARV_MSGSET, TARV_ENOMEM, MSG_STR, path, MSG_INT, 0, MSG_ERRNO,
                    e != 0 ? e : ENOMEM, MSG_END);
    }
    return TARV_ENOMEM;
  }
  if (options & TARV_OPT_KEEPPATH) {
    ca->path = path;
    ca->flags |= TARV_F_CALLERPATH;
  } else {
    ca->own_path = path;
    ca->path = ca->own_path.c_str();
  }
  if (options & TARV_OPT_GROUP) ca->flags |= TARV_F_GROUP;
  ca->match = c_patternmatch;

  auto fail = [&](int code) {
    if (msgbuf != nullptr) format_message(ca, msgbuf, code);
    release_ca(ca);
    return code;
  };

  bool created = false;
  const bool exclusive = (mode & 3) == TARV_EXCLUSIVE;
  int rc = 0;
  // A rebuild puts its new data file in place by rename. A file opened just
  // before that and locked once the rebuild let go of it is the old one,
  // whose records do not match the new index: it is closed and the name
  // opened again.
  for (int attempt = 0;; ++attempt) {
    ca->fd = open(ca->path, O_RDWR | O_CLOEXEC);
    if (ca->fd < 0) {
      if (!((options & TARV_OPT_CREATE) && desc != nullptr)) return fail(set_err(ca, TARV_EOPEN, errno));
      if (desc->nalt < 0 || desc->nalt > TARV_MAXALT) return fail(set_err(ca, TARV_EHDRNALT));
      if (int bad = check_keytable(ca, desc->nalt, desc->keys)) return fail(bad);
      char hdr[TARV_HDRLEN];
      format_header(hdr, desc->ident, desc->apprev, desc->nalt, desc->keys);
      ca->fd = build_datafile(ca, ca->path, hdr);
      if (ca->fd < 0) return fail(ca->code);
      created = true;
    }
    ca->flags |= TARV_F_OPEN;
    rc = desc != nullptr ? validate_header(ca, desc) : extract_header(ca);
    if (rc != 0) return fail(rc);

    if (exclusive) {
      if (lock_range(ca->fd, F_WRLCK, 2, 0, false) != 0) return fail(set_err(ca, TARV_EOPENLOCK, errno));
      ca->flags |= TARV_F_LOCKED | TARV_F_EXCL;
    } else {
      if (lock_range(ca->fd, F_RDLCK, 0, 2, false) != 0) return fail(set_err(ca, TARV_EOPENLOCK, errno));
    }
    struct stat here, there;
    if (fstat(ca->fd, &here) != 0) return fail(set_err(ca, TARV_EOPENLOCK, errno));
    if (stat(ca->path, &there) == 0 && here.st_dev == there.st_dev && here.st_ino == there.st_ino) break;
    if (attempt == 2) return fail(set_err(ca, TARV_EOPENLOCK, EAGAIN));
    close(ca->fd);
    ca->fd = -1;
    ca->flags &= ~(TARV_F_OPEN | TARV_F_LOCKED | TARV_F_EXCL);
  }
  rc = open_keyfile(ca, created, mode, options);
  if (rc != 0) return fail(rc);
  set_err(ca, 0);
  *out = ca;
  return 0;
}

int tarvclose(tarv_ca* ca, char* msgbuf) {
  if (msgbuf != nullptr) msgbuf[0] = '\0';
  if (int rc = check_ca(ca)) {
    if (msgbuf != nullptr) {
      unsigned short len = TARV_MSGSIZE;
      issuemsgtobuf(msgbuf, &len, TARV_MSGSET, rc, MSG_END);
    }
    return rc;
  }
  int rc = 0;
  set_err(ca, 0);
  if (ca->index != nullptr) {
    if (bt_close(ca->index) != 0) rc = set_err(ca, TARV_EBTCLOSE, errno);
    ca->index = nullptr;
  }
  if (ca->fd >= 0) {
    if (close(ca->fd) != 0 && rc == 0) rc = set_err(ca, TARV_ECLOSE, errno);
    ca->fd = -1;
  }
  if (rc != 0 && msgbuf != nullptr) format_message(ca, msgbuf, rc);
  release_ca(ca);
  return rc;
}

int tarvread(tarv_ca* ca, char* rec, int mode, const char* key, int keyno, const char* start) {
  if (int rc = check_ca(ca)) return rc;
  if (!(ca->flags & TARV_F_OPEN)) return set_err(ca, TARV_ENOTOPEN);
  if (keyno < 0 || keyno > ca->nalt) return set_err(ca, TARV_EKEYNO, 0, keyno);
  if (ca->flags & TARV_F_STANDIN) return set_err(ca, TARV_ENEWINDEX);
  // Without the update lock a read could meet a writer half-way through a
  // change (a replaced record blanked, its new version not yet indexed). A
  // shared lock on the range that writers lock, held for this one call,
  // waits for the writer to finish, so that each read sees the file as it
  // is between two writers' updates.
  const bool shared = !locked(ca);
  if (shared && lock_range(ca->fd, F_RDLCK, 2, 0, true) != 0) return set_err(ca, TARV_ELOCK, errno);
  int rc = keyno == 0 ? read_master(ca, rec, mode, key, start) : read_detail(ca, rec, mode, key, keyno);
  if (shared) lock_range(ca->fd, F_UNLCK, 2, 0, false);
  return rc;
}

int tarvlock(tarv_ca* ca, int flags) {
  if (int rc = check_ca(ca)) return rc;
  ReadaheadGuard guard(ca);
  if (!(ca->flags & TARV_F_OPEN)) return set_err(ca, TARV_ENOTOPEN);
  if (ca->flags & TARV_F_EXCL) return set_err(ca, 0);
  if (ca->flags & TARV_F_LOCKED) return set_err(ca, TARV_EALREADY);
  if (lock_range(ca->fd, F_WRLCK, 2, 0, !(flags & TARV_NOWAIT)) != 0) {
    return set_err(ca, TARV_ELOCK, errno);
  }
  ca->append_end = -1;
  for (int k = 0; k <= ca->nalt; ++k) ca->slots[k].state |= TARV_S_PRELOCK;
  if (int rc = refresh_index(ca)) {
    lock_range(ca->fd, F_UNLCK, 2, 0, false);
    return rc;
  }
  ca->flags |= TARV_F_LOCKED;
  return set_err(ca, 0);
}

int tarvunlock(tarv_ca* ca) {
  if (int rc = check_ca(ca)) return rc;
  ReadaheadGuard guard(ca);
  if (!(ca->flags & TARV_F_OPEN)) return set_err(ca, TARV_ENOTOPEN);
  if (ca->flags & TARV_F_EXCL) return set_err(ca, 0);
  if (!(ca->flags & TARV_F_LOCKED)) return set_err(ca, TARV_ENOTLOCKED);
  if (fsync(ca->fd) != 0) return set_err(ca, TARV_EFLUSH, errno);
  if (bt_sync(ca->index) != 0) return set_err(ca, TARV_EBTSYNC, errno);
  if (lock_range(ca->fd, F_UNLCK, 2, 0, false) != 0) return set_err(ca, TARV_EUNLOCK, errno);
  ca->flags &= ~TARV_F_LOCKED;
  return set_err(ca, 0);
}

int tarvwrite(tarv_ca* ca, const char* rec, int keyno) {
  if (int rc = check_ca(ca)) return rc;
  ReadaheadGuard guard(ca);
  if (int rc = update_checks(ca, keyno)) return rc;
  const int k = keyno;
  tarv_keyslot& master = ca->slots[0];
  if (k > 0) {
    if (master.state & TARV_S_PRELOCK) return set_err(ca, TARV_ENOTUNDERLOCK);
    if (master.state & TARV_S_NOCUR) return set_err(ca, TARV_ENOCURRENT);
    const tarv_keydesc& d0 = ca->keys[0];
    if (std::memcmp(rec + d0.keyoff, master.key.data(), d0.keylen) != 0) {
      return set_err(ca, TARV_EKEYCHANGED, 0, k);
    }
  }
  std::vector<char> key;
  make_key(ca, k, rec, &key);

  std::string link(link_len(ca), '0');
  link[0] = 'D';
  link[1] = k == 0 ? 'M' : static_cast<char>('0' + k);
  long pred = 0;
  long next = 0;
  if (k > 0) {
    if (int rc = find_insert(ca, k, key, &pred, &next)) return rc;
    put_hex(&link[2], kPosDigits, static_cast<unsigned long>(next));
  }
  std::string line = link;
  line.append(rec, ca->keys[k].reclen);
  line.push_back('\n');

  SignalBlock block(ca);
  off_t end = lseek(ca->fd, 0, SEEK_END);
  if (end < 0) return set_err(ca, TARV_EWRSEEK, errno);
  // A writer killed half-way through an append leaves a piece of a line at
  // the end. Appended to, it would swallow the new record into one line that
  // no reader or rebuild takes for a record; ended with a line end first, it
  // is one line that a rebuild drops and reports. Looked at once per lock.
  if (end != ca->append_end && end > TARV_HDRLEN) {
    char last = '\n';
    if (pread_full(ca->fd, &last, 1, end - 1) != 1) return set_err(ca, TARV_EWRSEEK, errno, end);
    if (last != '\n') {
      if (!pwrite_full(ca->fd, "\n", 1, end)) return set_err(ca, TARV_EWRWRITE, errno, end);
      ++end;
    }
  }
  if (end > INT32_MAX - static_cast<off_t>(line.size())) return set_err(ca, TARV_EWRWRITE, EFBIG);
  if (!pwrite_full(ca->fd, line.data(), line.size(), end)) {
    int e = errno;
    // Whatever part reached the file must not read as a record, nor be
    // joined to the next record appended: the file is cut back to where
    // it ended (which needs no room on a full disk), or else the marker
    // of the piece is blanked.
    if (ftruncate(ca->fd, end) != 0) pwrite_full(ca->fd, "  ", 2, end);
    ca->append_end = -1;
    ca->slots[k].state |= TARV_S_NOCUR;
    return set_err(ca, TARV_EWRWRITE, e, end);
  }
  ca->append_end = end + static_cast<off_t>(line.size());
  const long pos = static_cast<long>(end);
  int rc = 0;
  if (k == 0) {
    if (bt_insert(ca->index, key.data(), ca->keys[0].keylen, static_cast<int32_t>(pos), 0) != 0) {
      rc = set_err(ca, TARV_EBTINSERT, errno, pos);
    }
    reset_details(ca);
  } else {
    rc = pred != 0 ? write_hdr(ca, pred, 0, pos) : write_hdr(ca, master.curpos, k - 1, pos);
  }
  if (rc != 0) {
    pwrite_full(ca->fd, "  ", 2, pos);
    ca->slots[k].state |= TARV_S_NOCUR;
    return rc;
  }
  if (k > 0) {
    // The new detail becomes the current one, so details written one after
    // another go in after each other.
    tarv_keyslot& s = ca->slots[k];
    s.curpos = pos;
    s.prevpos = pred;
    s.state = 0;
    std::memcpy(s.key.data(), key.data(), std::min(s.key.size(), key.size()));
  }
  return set_err(ca, 0);
}

// Checks of rewrite and delete: a current record of key k, read under the lock.
static int current_checks(tarv_ca* ca, int k) {
  const tarv_keyslot& s = ca->slots[k];
  if (s.state & TARV_S_PRELOCK) return set_err(ca, k == 0 ? TARV_ENOTUNDERLOCK : TARV_EDETNOTUNDERLOCK);
  if ((s.state & TARV_S_NOCUR) || s.curpos == 0) return set_err(ca, TARV_ENOCURRENT);
  return 0;
}

int tarvrewrite(tarv_ca* ca, const char* rec, int keyno) {
  if (int rc = check_ca(ca)) return rc;
  ReadaheadGuard guard(ca);
  if (int rc = update_checks(ca, keyno)) return rc;
  const int k = keyno;
  if (int rc = current_checks(ca, k)) return rc;
  tarv_keyslot& s = ca->slots[k];
  std::vector<char> key;
  make_key(ca, k, rec, &key);
  size_t cmp_len = k == 0 ? static_cast<size_t>(ca->keys[0].keylen) : key.size();
  if (std::memcmp(key.data(), s.key.data(), cmp_len) != 0) return set_err(ca, TARV_EKEYCHANGED, 0, k);
  std::string body(rec, ca->keys[k].reclen);
  body.push_back('\n');
  SignalBlock block(ca);
  if (!pwrite_full(ca->fd, body.data(), body.size(), s.curpos + link_len(ca))) {
    return set_err(ca, TARV_EREWWRITE, errno, s.curpos);
  }
  return set_err(ca, 0);
}

int tarvdelete(tarv_ca* ca, int keyno) {
  if (int rc = check_ca(ca)) return rc;
  ReadaheadGuard guard(ca);
  if (int rc = update_checks(ca, keyno)) return rc;
  const int k = keyno;
  if (int rc = current_checks(ca, k)) return rc;
  tarv_keyslot& s = ca->slots[k];
  SignalBlock block(ca);
  if (k > 0) {
    std::vector<char> link(link_len(ca));
    if (int rc = read_hdr(ca, s.curpos, link.data())) return rc;
    long next = extract_recpos(link.data() + 2);
    if (next < 0 || link[0] != 'D' || link[1] != '0' + k) return set_err(ca, TARV_EMARKER, 0, s.curpos);
    // The predecessor must still lead to this record; otherwise the chain
    // was changed behind this control area and relinking would cut it.
    long owner = s.prevpos != 0 ? s.prevpos : ca->slots[0].curpos;
    int slot = s.prevpos != 0 ? 0 : k - 1;
    std::vector<char> olink(link_len(ca));
    if (int rc = read_hdr(ca, owner, olink.data())) return rc;
    if (extract_recpos(olink.data() + 2 + kPosDigits * slot) != s.curpos) {
      return set_err(ca, TARV_EMARKER, 0, owner);
    }
    if (int rc = write_hdr(ca, owner, slot, next)) return rc;
    if (int rc = blank_link(ca, s.curpos)) return rc;
  } else {
    if (int rc = blank_chains(ca, s.curpos)) return rc;
    if (bt_delete(ca->index, s.key.data(), ca->keys[0].keylen) < 0) {
      return set_err(ca, TARV_EBTDELETE, errno, s.curpos);
    }
    if (int rc = blank_link(ca, s.curpos)) return rc;
    reset_details(ca);
  }
  s.curpos = 0;
  s.prevpos = 0;
  s.state |= TARV_S_NOCUR | TARV_S_LOST;
  return set_err(ca, 0);
}

namespace {

// Gives up the exclusive lock taken for erase or rebuild and sets the
// open-time read lock again.
void restore_open_lock(tarv_ca* ca, bool keep_update_lock) {
  if (keep_update_lock) {
    lock_range(ca->fd, F_RDLCK, 0, 2, false);
  } else {
    lock_range(ca->fd, F_UNLCK, 2, 0, false);
    lock_range(ca->fd, F_RDLCK, 0, 2, false);
  }
}

// Exclusive use for erase (from byte 2) or rebuild (whole file).
int take_exclusive(tarv_ca* ca, off_t start) {
  if (lock_range(ca->fd, F_UNLCK, start, 0, false) != 0) return set_err(ca, TARV_EUNLOCKEXCL, errno);
  if (lock_range(ca->fd, F_WRLCK, start, 0, false) != 0) {
    int e = errno;
    if (lock_range(ca->fd, F_RDLCK, 0, 2, false) != 0) return set_err(ca, TARV_EEXCLRELOCK, errno);
    return set_err(ca, TARV_EEXCL, e);
  }
  return 0;
}

void reset_all(tarv_ca* ca) {
  tarv_keyslot& s = ca->slots[0];
  s.curpos = 0;
  s.state |= TARV_S_NOCUR | TARV_S_LOST;
  ca->flags &= ~TARV_F_PATTERN;
  reset_details(ca);
}

struct Line {
  long from;        // position in the old file
  int k;            // 0 master, else alternate key
  std::string text; // whole record line, "\n" included
};

// Byte range [col, col + len) of a line, cut at its end.
std::string_view field(const std::string& s, int col, int len) {
  if (col >= static_cast<int>(s.size())) return {};
  return std::string_view(s).substr(col, len);
}

// Rebuilding never changes the data file or its index in place. The
// compacted file is written whole to PATH.new and its index to PATH.KEY.new,
// both forced to disk; PATH.old becomes a second name of the data file as it
// is (a copy where the file system has no links); then PATH.new is renamed
// over the data file and the directory forced to disk -- the instant the
// rebuild happens -- and PATH.KEY.new over the index. Killed at any instant,
// the rebuild leaves either the old data file with its old index (PATH.new
// still there; the next rebuild removes the leftovers) or the new data file
// with its complete index waiting as PATH.KEY.new, which the next open puts
// in place (finish_rebuild). Leftovers are removed index first, so that a
// PATH.KEY.new never stands alone beside a data file it does not belong to.
struct Rebuild {
  tarv_ca* ca;
  std::string path, newpath, keypath, keynewpath, oldpath;
  std::string oldtmp;            // the future PATH.old until the commit
  int newfd = -1;
  bt_handle* newindex = nullptr;
  bool committed = false;        // the new data file is in place
  std::vector<Line> lines;
  std::vector<char> keep;
  std::vector<std::pair<std::string, long>> masters;

  explicit Rebuild(tarv_ca* c)
      : ca(c), path(c->path), newpath(path + ".new"), keypath(path + ".KEY"),
        keynewpath(keypath + ".new"), oldpath(path + ".old") {}

  // Before the commit a failure removes what was written, index first.
  ~Rebuild() {
    if (newindex != nullptr) bt_close(newindex);
    if (newfd >= 0) close(newfd);
    if (!oldtmp.empty()) unlink(oldtmp.c_str());
    if (!committed) {
      unlink(keynewpath.c_str());
      unlink(newpath.c_str());
    }
  }
  Rebuild(const Rebuild&) = delete;
  Rebuild& operator=(const Rebuild&) = delete;

  int remove_leftovers() {
    for (const std::string* p : {&keynewpath, &newpath}) {
      if (unlink(p->c_str()) != 0 && errno != ENOENT) return set_err(ca, TARV_ERBNEWREMOVE, errno);
    }
    return 0;
  }

  // Every line after the header. Lines of a known kind and length are kept;
  // lines starting with a blank are deleted or half-written records; anything
  // else is reported and skipped.
  int read_lines() {
    std::string pending;
    std::vector<char> block(1 << 16);
    off_t off = TARV_HDRLEN;
    long line_start = TARV_HDRLEN;
    // The kind of record a text of exactly its length would be, or -1.
    auto kind_of = [&](std::string_view text) {
      int k = -1;
      if (text.size() >= 2 && text[0] == 'D') {
        if (text[1] == 'M') k = 0;
        else if (text[1] >= '1' && text[1] <= '0' + ca->nalt) k = text[1] - '0';
      }
      if (k < 0 || static_cast<int>(text.size()) != rec_size(ca, k) || text.back() != '\n') return -1;
      return k;
    };
    auto take_line = [&](std::string&& text) {
      long at = line_start;
      line_start += static_cast<long>(text.size());
      if (text.empty() || text[0] == ' ') return;
      int k = kind_of(text);
      if (k >= 0) {
        lines.push_back(Line{at, k, std::move(text)});
        return;
      }
      issuemsg(MSG_STDOUT, TARV_MSGSET, TARV_MSG_BADLINE, MSG_STR, ca->path, MSG_INT,
               static_cast<int>(at), MSG_END);
      // A record whose line end was lost is joined to the record after it;
      // that one, whole, ends the line. Records have fixed lengths, so it is
      // found again from the end.
      for (int j = 0; j <= ca->nalt; ++j) {
        const size_t size = static_cast<size_t>(rec_size(ca, j));
        if (text.size() <= size) continue;
        std::string tail = text.substr(text.size() - size);
        if (kind_of(tail) != j) continue;
        lines.push_back(Line{at + static_cast<long>(text.size() - size), j, std::move(tail)});
        return;
      }
    };
    for (;;) {
      ssize_t got = pread(ca->fd, block.data(), block.size(), off);
      if (got < 0) {
        if (errno == EINTR) continue;
        return set_err(ca, TARV_ERBREAD, errno);
      }
      if (got == 0) break;
      off += got;
      const char* p = block.data();
      const char* e = p + got;
      while (p < e) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', e - p));
        if (nl == nullptr) {
          pending.append(p, e);
          break;
        }
        pending.append(p, nl + 1);
        take_line(std::move(pending));
        pending.clear();
        p = nl + 1;
      }
    }
    if (!pending.empty()) take_line(std::move(pending));
    return 0;
  }

  // Which detail records belong to a master: those reached by walking its
  // chains in the file as it is, each record of the right kind carrying the
  // master's primary key. Only the first master of a key counts (a second
  // one is dropped by relink). A detail on no such chain -- a copy, a record
  // unlinked but not yet blanked, a chain cut off by damage -- is reported
  // and dropped: joined to a master by its key alone, it would change the
  // master's text.
  void keep_chained() {
    const int ll = link_len(ca);
    const tarv_keydesc& d0 = ca->keys[0];
    auto key_of = [&](const Line& l) { return field(l.text, ll + d0.keyoff, d0.keylen); };
    // Lines are in file order, so a position is found by a binary search.
    auto find = [&](long pos) -> long {
      auto it = std::lower_bound(lines.begin(), lines.end(), pos,
                                 [](const Line& l, long p) { return l.from < p; });
      return it != lines.end() && it->from == pos ? static_cast<long>(it - lines.begin()) : -1;
    };
    std::vector<char> reached(lines.size(), 0);
    std::vector<size_t> firsts;
    {
      std::vector<std::pair<std::string_view, size_t>> by_key;
      for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].k == 0) by_key.emplace_back(key_of(lines[i]), i);
      }
      std::stable_sort(by_key.begin(), by_key.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (size_t i = 0; i < by_key.size(); ++i) {
        if (i == 0 || by_key[i].first != by_key[i - 1].first) firsts.push_back(by_key[i].second);
      }
    }
    for (size_t m : firsts) {
      const std::string_view mkey = key_of(lines[m]);
      for (int k = 1; k <= ca->nalt; ++k) {
        long pos = extract_recpos(lines[m].text.data() + 2 + kPosDigits * (k - 1));
        for (size_t steps = 0; pos > 0 && steps <= lines.size(); ++steps) {
          long i = find(pos);
          if (i < 0 || lines[i].k != k || reached[i] || key_of(lines[i]) != mkey) break;
          reached[i] = 1;
          pos = extract_recpos(lines[i].text.data() + 2);
        }
      }
    }
    size_t out = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].k != 0 && !reached[i]) {
        issuemsg(MSG_STDOUT, TARV_MSGSET, TARV_MSG_UNCHAINED, MSG_STR, ca->path, MSG_INT,
                 static_cast<int>(lines[i].from), MSG_END);
        continue;
      }
      if (out != i) lines[out] = std::move(lines[i]);
      ++out;
    }
    lines.resize(out);
  }

  // The order: first character; primary key ascending; the second marker
  // character descending (the master before its details, key-2 details
  // before key-1 details); each alternate key field with a length ascending.
  // Equal lines keep their order in the file.
  void sort_lines() {
    const int ll = link_len(ca);
    const tarv_keydesc* keys = ca->keys;
    const int nalt = ca->nalt;
    std::stable_sort(lines.begin(), lines.end(), [&](const Line& a, const Line& b) {
      if (a.text[0] != b.text[0]) return a.text[0] < b.text[0];
      int c = field(a.text, ll + keys[0].keyoff, keys[0].keylen)
                  .compare(field(b.text, ll + keys[0].keyoff, keys[0].keylen));
      if (c != 0) return c < 0;
      if (a.text[1] != b.text[1]) return a.text[1] > b.text[1];
      for (int j = 1; j <= nalt; ++j) {
        if (keys[j].keylen == 0) continue;
        c = field(a.text, ll + keys[j].keyoff, keys[j].keylen)
                .compare(field(b.text, ll + keys[j].keyoff, keys[j].keylen));
        if (c != 0) return c < 0;
      }
      return false;
    });
  }

  // Fresh positions, then fresh chains: each master's slot k leads to its
  // first key-k detail, each detail to the next. A detail goes with the
  // master whose primary key it carries, whatever chain it was on; a detail
  // without such a master, and a second master of the same key, cannot be
  // reached and are reported and dropped.
  int relink() {
    const int ll = link_len(ca);
    const tarv_keydesc* keys = ca->keys;
    keep.assign(lines.size(), 0);
    long at = TARV_HDRLEN;
    long master_line = -1;
    std::string master_key;
    long last_in_chain[1 + TARV_MAXALT] = {};
    for (size_t i = 0; i < lines.size(); ++i) {
      Line& l = lines[i];
      std::string pkey(field(l.text, ll + keys[0].keyoff, keys[0].keylen));
      bool ok;
      if (l.k == 0) {
        ok = master_line < 0 || pkey != master_key;
        if (ok) {
          master_line = static_cast<long>(i);
          master_key = pkey;
          for (long& x : last_in_chain) x = -1;
        }
      } else {
        ok = master_line >= 0 && pkey == master_key;
      }
      if (!ok) {
        issuemsg(MSG_STDOUT, TARV_MSGSET, TARV_MSG_BADLINE, MSG_STR, ca->path, MSG_INT,
                 static_cast<int>(l.from), MSG_END);
        continue;
      }
      if (at > INT32_MAX - static_cast<long>(l.text.size())) return set_err(ca, TARV_ERBWRITENEW, EFBIG);
      keep[i] = 1;
      const long newpos = at;
      at += static_cast<long>(l.text.size());
      std::fill(l.text.begin() + 2, l.text.begin() + ll, '0');
      if (l.k == 0) {
        masters.emplace_back(pkey, newpos);
      } else {
        long prev = last_in_chain[l.k];
        char* slot = prev < 0 ? &lines[master_line].text[2 + kPosDigits * (l.k - 1)] : &lines[prev].text[2];
        put_hex(slot, kPosDigits, static_cast<unsigned long>(newpos));
        last_in_chain[l.k] = static_cast<long>(i);
      }
    }
    return 0;
  }

  // PATH.new: the header of the open file, the kept lines, forced to disk
  // and locked for the whole file, so that nobody uses it between the
  // rename and the end of the rebuild. Created with the data file's owner
  // and mode (a rebuild run by root must leave the files to their owner).
  int write_data() {
    struct stat st;
    if (fstat(ca->fd, &st) != 0) return set_err(ca, TARV_ERBREAD, errno);
    char hdr[TARV_HDRLEN];
    format_header(hdr, pac_to_string(ca->ident, kIdentLen).c_str(), tarvapprev(ca), ca->nalt, ca->keys);
    newfd = build_datafile(ca, newpath.c_str(), hdr);
    if (newfd < 0) return set_err(ca, TARV_ERBNEWCREATE, ca->saved_errno);
    if (lock_range(newfd, F_WRLCK, 0, 0, false) != 0) return set_err(ca, TARV_ERBNEWCREATE, errno);
    if (fchmod(newfd, st.st_mode & 07777) != 0) return set_err(ca, TARV_ERBNEWCREATE, errno);
    if (fchown(newfd, st.st_uid, st.st_gid) != 0 && errno != EPERM) {
      return set_err(ca, TARV_ERBNEWCREATE, errno);
    }
    std::string out;
    off_t woff = TARV_HDRLEN;
    auto flush = [&]() {
      bool ok = pwrite_full(newfd, out.data(), out.size(), woff);
      woff += static_cast<off_t>(out.size());
      out.clear();
      return ok;
    };
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!keep[i]) continue;
      out += lines[i].text;
      if (out.size() >= (1u << 20) && !flush()) return set_err(ca, TARV_ERBWRITENEW, errno);
    }
    if (!flush()) return set_err(ca, TARV_ERBWRITENEW, errno);
    if (fsync(newfd) != 0) return set_err(ca, TARV_ERBWRITENEW, errno);
    lines.clear();
    lines.shrink_to_fit();
    return 0;
  }

  // PATH.KEY.new: the masters loaded from the last so that keys arrive
  // descending, forced to disk.
  int write_index() {
    struct stat st;
    const bool have_old = stat(keypath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    newindex = bt_open(keynewpath.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW,
                       have_old ? (st.st_mode & 0777) : file_perms(ca->flags & TARV_F_GROUP));
    if (newindex == nullptr) return set_err(ca, TARV_EKEYCREATE, errno);
    if (have_old && chown(keynewpath.c_str(), st.st_uid, st.st_gid) != 0 && errno != EPERM) {
      return set_err(ca, TARV_EKEYCREATE, errno);
    }
    if (bt_load(newindex, nullptr, 0, 0, BT_LOAD_ZAP) != 0) return set_err(ca, TARV_EBTLOAD, errno);
    for (auto it = masters.rbegin(); it != masters.rend(); ++it) {
      if (bt_load(newindex, it->first.data(), static_cast<int>(it->first.size()),
                  static_cast<int32_t>(it->second), BT_LOAD_ADD) != 0) {
        return set_err(ca, TARV_EBTLOAD, errno);
      }
    }
    if (bt_load(newindex, nullptr, 0, 0, BT_LOAD_END) != 0) return set_err(ca, TARV_EBTLOAD, errno);
    if (bt_sync(newindex) != 0) return set_err(ca, TARV_EBTSYNC, errno);
    return 0;
  }

  // PATH.old: the data file as it is now, complete. A link costs nothing and
  // cannot be half written; where links are refused, a copy forced to disk.
  // It is made under a name of its own and takes the name PATH.old only in
  // the commit, so that a rebuild that fails keeps the PATH.old of before.
  int keep_old() {
    oldtmp = oldpath + ".new";
    if (unlink(oldtmp.c_str()) != 0 && errno != ENOENT) return set_err(ca, TARV_ERBOLD, errno);
    if (link(path.c_str(), oldtmp.c_str()) == 0) return 0;
    oldtmp = oldpath + ".XXXXXX";
    int fd = mkostemp(oldtmp.data(), O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      oldtmp.clear();
      return set_err(ca, TARV_ERBOLD, e);
    }
    char buf[kCopyBlock * 64];
    for (off_t off = 0;;) {
      ssize_t got = pread(ca->fd, buf, sizeof buf, off);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 || (got > 0 && !pwrite_full(fd, buf, got, off))) {
        int e = errno;
        close(fd);
        return set_err(ca, TARV_ERBOLD, e);
      }
      if (got == 0) break;
      off += got;
    }
    if (fsync(fd) != 0) {
      int e = errno;
      close(fd);
      return set_err(ca, TARV_ERBOLD, e);
    }
    if (close(fd) != 0) return set_err(ca, TARV_ERBOLD, errno);
    return 0;
  }

  // The two renames, each made durable before the next step.
  int commit() {
    SignalBlock block(ca);
    if (rename(oldtmp.c_str(), oldpath.c_str()) != 0) return set_err(ca, TARV_ERBOLD, errno);
    oldtmp.clear();
    if (rename(newpath.c_str(), path.c_str()) != 0) return set_err(ca, TARV_ERBCOPY, errno);
    committed = true;
    // From here the control area works on the new file; the old descriptor
    // (and its locks on the old file, now PATH.old) goes.
    close(ca->fd);
    ca->fd = newfd;
    newfd = -1;
    // The old index does not describe the new file: until the new one is in
    // place this control area may only be rebuilt again.
    ca->flags |= TARV_F_STANDIN;
    if (sync_dir(path) != 0) return set_err(ca, TARV_ERBCOPY, errno);
    if (rename(keynewpath.c_str(), keypath.c_str()) != 0) return set_err(ca, TARV_ERBREMOVE, errno);
    if (sync_dir(keypath) != 0) return set_err(ca, TARV_ERBREMOVE, errno);
    bt_close(ca->index);
    ca->index = newindex;
    newindex = nullptr;
    ca->flags &= ~TARV_F_STANDIN;
    return 0;
  }
};

}  // namespace

int tarverase(tarv_ca* ca) {
  if (int rc = check_ca(ca)) return rc;
  ReadaheadGuard guard(ca);
  if (!(ca->flags & TARV_F_OPEN)) return set_err(ca, TARV_ENOTOPEN);
  if (ca->flags & TARV_F_STANDIN) return set_err(ca, TARV_ENEWINDEX);
  bool had_lock = locked(ca);
  if (!had_lock) {
    if (int rc = take_exclusive(ca, 2)) return rc;
  }
  int rc = 0;
  {
    // The records go first and reach the disk before the index is emptied:
    // an index left full beside an empty file fails every read, an empty
    // index beside records would read as a valid empty file.
    SignalBlock block(ca);
    if (ftruncate(ca->fd, TARV_HDRLEN) != 0 || fsync(ca->fd) != 0) rc = set_err(ca, TARV_ETRUNC, errno);
    else if (bt_zap(ca->index) != 0) rc = set_err(ca, TARV_EBTZAP, errno);
  }
  if (!had_lock) restore_open_lock(ca, false);
  reset_all(ca);
  return rc != 0 ? rc : set_err(ca, 0);
}

int tarvrebuild(tarv_ca* ca) {
  if (int rc = check_ca(ca)) return rc;
  ReadaheadGuard guard(ca);
  if (!(ca->flags & TARV_F_OPEN)) return set_err(ca, TARV_ENOTOPEN);
  const bool exclusive = (ca->flags & TARV_F_EXCL) != 0;
  const bool had_update_lock = (ca->flags & TARV_F_LOCKED) != 0;
  if (!exclusive) {
    if (int rc = take_exclusive(ca, 0)) {
      // The whole-file unlock also dropped an update lock held before.
      if (had_update_lock && lock_range(ca->fd, F_WRLCK, 2, 0, false) != 0) ca->flags &= ~TARV_F_LOCKED;
      return rc;
    }
  } else if (lock_range(ca->fd, F_WRLCK, 0, 2, false) != 0) {
    // An exclusive open leaves the first two bytes to the shared opens of
    // others; the file they hold open must not be replaced under them.
    return set_err(ca, TARV_EEXCL, errno);
  }
  reset_all(ca);
  int rc = 0;
  {
    Rebuild rb(ca);
    try {
      if ((rc = finish_rebuild(ca)) == 0 && (rc = rb.remove_leftovers()) == 0 &&
          (rc = rb.read_lines()) == 0) {
        rb.keep_chained();
        rb.sort_lines();
        if ((rc = rb.relink()) == 0 && (rc = rb.write_data()) == 0 && (rc = rb.write_index()) == 0 &&
            (rc = rb.keep_old()) == 0) {
          rc = rb.commit();
        }
      }
    } catch (const std::bad_alloc&) {
      rc = set_err(ca, TARV_ERBNOMEM, ENOMEM);
    }
  }
  // The locks this control area held before, now on whichever file it has:
  // the whole-file lock of the rebuild gives way to the open-time lock and,
  // where it was held, the update lock.
  if (exclusive) {
    lock_range(ca->fd, F_WRLCK, 2, 0, false);
    lock_range(ca->fd, F_UNLCK, 0, 2, false);
  } else {
    restore_open_lock(ca, had_update_lock);
  }
  if (refresh_index(ca) != 0 && rc == 0) rc = ca->code;
  return rc != 0 ? rc : set_err(ca, 0);
}

int tarvsetmatch(tarv_ca* ca, tarv_matchfn fn) {
  if (int rc = check_ca(ca)) return rc;
  ca->match = fn != nullptr ? fn : c_patternmatch;
  return set_err(ca, 0);
}

int tarvapprev(tarv_ca* ca) {
  if (check_ca(ca) != 0) return -1;
  long v = 0;
  if (!get_hex(ca->apprev, 4, &v)) return -1;
  return static_cast<int>(v);
}

int tarverrcheck(tarv_ca* ca, int* code, int* saved_errno) {
  int rc = check_ca(ca);
  int c = rc != 0 ? rc : ca->code;
  int e = rc != 0 ? 0 : ca->saved_errno;
  if (code != nullptr) *code = c;
  if (saved_errno != nullptr) *saved_errno = e;
  return c;
}

int msg_tarverr(tarv_ca* ca, char* buf) {
  if (buf == nullptr) return -1;
  buf[0] = '\0';
  if (int rc = check_ca(ca)) {
    unsigned short len = TARV_MSGSIZE;
    issuemsgtobuf(buf, &len, TARV_MSGSET, rc, MSG_END);
    return rc;
  }
  if (ca->code == 0) return 0;
  int saved = errno;
  format_message(ca, buf, ca->code);
  errno = saved;
  return ca->code;
}

int fill_tarverr(tarv_ca* ca, tarv_errrec* rec) {
  if (rec == nullptr) return -1;
  std::memset(rec, 0, sizeof *rec);
  bounded_copy(rec->catalog, sizeof rec->catalog, "UtilsCat");
  rec->set = TARV_MSGSET;
  if (int rc = check_ca(ca)) {
    rec->number = rc;
    return rc;
  }
  rec->number = ca->code;
  if (ca->code == 0) return 0;
  bounded_copy(rec->args[0], sizeof rec->args[0], ca->path != nullptr ? ca->path : "");
  if (ca->code > 400) {
    int saved = errno;
    errno = ca->saved_errno;
    const char* bt = str_bterror(ca->index);
    bounded_copy(rec->args[1], sizeof rec->args[1], bt != nullptr ? bt : "");
    errno = saved;
    rec->nargs = 2;
  } else {
    bounded_copy(rec->args[1], sizeof rec->args[1], std::to_string(ca->extra));
    rec->nargs = 2;
    if (ca->saved_errno != 0) {
      bounded_copy(rec->args[2], sizeof rec->args[2], std::strerror(ca->saved_errno));
      rec->nargs = 3;
    }
  }
  return ca->code;
}

int tarv_nalt(const tarv_ca* ca) { return ca->nalt; }

const tarv_keydesc* tarv_key(const tarv_ca* ca, int keyno) {
  return keyno >= 0 && keyno <= ca->nalt ? &ca->keys[keyno] : nullptr;
}

const char* tarv_ident(const tarv_ca* ca) { return ca->ident; }

const char* tarv_path(const tarv_ca* ca) { return ca->path != nullptr ? ca->path : ""; }

int tarv_fd(const tarv_ca* ca) { return ca->fd; }

bt_handle* tarv_index(const tarv_ca* ca) { return ca->index; }
