// Opening and closing a keyed data file and its index, checking or creating
// the header, and the record locks: the open-time read lock, the update lock
// of tarvlock, and the exclusive use that erase and rebuild need. Also the
// control area's accessors for other layers.
//
// Locks are fcntl record locks, which belong to the process: closing any
// descriptor of the file drops them all. An open therefore checks, once it
// holds its lock, that the name still leads to the file it opened (a rebuild
// may have renamed a new one over it), and finishes a rebuild that was killed
// after putting its data file in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "src/libs/keyed/keyed_int.h"
#include "utils/src/libs/io/io.h"
#include "utils/src/libs/msg/msg.h"
#include "utils/src/libs/text/text.h"

namespace keyed {

namespace {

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

// Reads the header in its two pieces; checks magic and version. The caller

// Reads the header in its two pieces; checks magic and version. The caller
// checks the rest.
int read_header(tarv_ca* ca, char* hdr) {
  ssize_t got = pread_full(ca->fd, hdr, kOffKeys, 0);
  if (got != kOffKeys) return set_err(ca, TARV_EHDRREAD, got < 0 ? errno : 0);
  got = pread_full(ca->fd, hdr + kOffKeys, kKeysLen, kOffKeys);
  if (got != kKeysLen) return set_err(ca, TARV_EHDRREAD2, got < 0 ? errno : 0);
  if (std::memcmp(hdr, kMagic, kMagicLen) != 0) return set_err(ca, TARV_EHDRMAGIC);
  return 0;
}

// The version text must not compare greater than "0001"; a revision that is
// not hexadecimal is refused the same way.
int check_version(tarv_ca* ca, const char* hdr) {
  if (std::memcmp(hdr + kOffVersion, kVersion, kNumberLen) > 0) return set_err(ca, TARV_EHDRVERSION);
  long rev;
  if (!get_hex(hdr + kOffApprev, kNumberLen, &rev)) return set_err(ca, TARV_EHDRVERSION);
  return 0;
}

bool parse_keytable(const char* hdr, int nalt, tarv_keydesc* keys, int* bad_key, int* bad_field) {
  for (int k = 0; k <= nalt; ++k) {
    long v[3];
    for (int f = 0; f < 3; ++f) {
      if (!get_hex(hdr + key_field_at(k, f), kNumberLen, &v[f]) || v[f] > 0x7FFF) {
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
  std::memcpy(ca->apprev, hdr + kOffApprev, kNumberLen);
  ca->apprev[kNumberLen] = '\0';
  ca->nalt = nalt;
  for (int k = 0; k <= TARV_MAXALT; ++k) ca->keys[k] = k <= nalt ? keys[k] : tarv_keydesc{};
  init_slots(ca);
}

int validate_header(tarv_ca* ca, tarv_desc* desc) {
  if (desc == nullptr) return set_err(ca, TARV_ENODESC);
  char hdr[kHeaderLen];
  if (int rc = read_header(ca, hdr)) return rc;
  const char* want = desc->ident != nullptr ? desc->ident : "";
  size_t wlen = std::min<size_t>(std::strlen(want), kIdentLen);
  if (std::memcmp(hdr + kOffIdent, want, wlen) != 0) return set_err(ca, TARV_EHDRIDENT);
  if (int rc = check_version(ca, hdr)) return rc;
  long nalt;
  if (!get_hex(hdr + kOffNalt, kNumberLen, &nalt) || nalt != desc->nalt) return set_err(ca, TARV_EHDRNALT);
  if (nalt < 0 || nalt > TARV_MAXALT) return set_err(ca, TARV_EHDRNALT);
  long rev = 0;
  get_hex(hdr + kOffApprev, kNumberLen, &rev);
  desc->apprev = static_cast<short>(rev);
  for (int k = 0; k <= nalt; ++k) {
    long v[3];
    for (int f = 0; f < 3; ++f) {
      if (!get_hex(hdr + key_field_at(k, f), kNumberLen, &v[f])) v[f] = -1;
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
  char hdr[kHeaderLen];
  if (int rc = read_header(ca, hdr)) return rc;
  if (int rc = check_version(ca, hdr)) return rc;
  long nalt;
  if (!get_hex(hdr + kOffNalt, kNumberLen, &nalt) || nalt < 0 || nalt > TARV_MAXALT) {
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
  return fstat(ca->fd, &st) != 0 || st.st_size > kHeaderLen;
}

// The directory of a path, for the fsync that makes a rename durable.
std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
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

}  // namespace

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

void reset_details(tarv_ca* ca) {
  for (int k = 1; k <= ca->nalt; ++k) {
    ca->slots[k].curpos = 0;
    ca->slots[k].prevpos = 0;
    ca->slots[k].state = 0;
    ca->slots[k].steps = 0;
  }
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
      {const_cast<char*>(header), kOffKeys},
      {const_cast<char*>(header + kOffKeys), kKeysLen},
      {const_cast<char*>(header + kOffKeys + kKeysLen), 1},
  };
  ssize_t w = writev(fd, parts, 3);
  if (w != kHeaderLen) {
    if (w >= 0) errno = EIO;
    return fail(TARV_ECREATEWRITE);
  }
  if (lock_range(fd, F_UNLCK, 0, 0, false) != 0) return fail(TARV_ECREATEUNLOCK);
  return fd;
}

std::string index_path(const tarv_ca* ca) { return std::string(ca->path) + kIndexSuffix; }

int sync_dir(const std::string& path) {
  int fd = open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = fsync(fd);
  int e = errno;
  close(fd);
  errno = e;
  return rc;
}

// Re-reads the index after another process may have changed it; 0, or the
// code stored.
int refresh_index(tarv_ca* ca) {
  if (bt_refresh(ca->index) != 0) return set_err(ca, TARV_EBTREFRESH, errno);
  if (!index_layout_ok(ca->index)) return set_err(ca, TARV_EKEYOPEN, 0, 0);
  return 0;
}

// A rebuild that died after putting its new data file in place left the
// matching index, complete and on disk, as PATH.KEY.new; renaming it is all
// that is left of the rebuild. While PATH.new still exists the rebuild had not
// reached that point and the old data file and old index stand. Called only
// under a lock on the data file that a live rebuild's lock excludes.
int finish_rebuild(tarv_ca* ca) {
  const std::string keynew = index_path(ca) + kNewSuffix;
  if (!path_exists(keynew) || path_exists(std::string(ca->path) + kNewSuffix)) return 0;
  if (rename(keynew.c_str(), index_path(ca).c_str()) != 0 && errno != ENOENT) {
    return set_err(ca, TARV_EKEYOPEN, errno);
  }
  sync_dir(ca->path);
  return 0;
}

bool locked(const tarv_ca* ca) { return (ca->flags & (TARV_F_LOCKED | TARV_F_EXCL)) != 0; }

// Gives up the exclusive lock taken for erase or rebuild and sets the
// open-time read lock again.
void restore_open_lock(tarv_ca* ca, bool keep_update_lock) {
  if (keep_update_lock) {
    lock_range(ca->fd, F_RDLCK, 0, kOpenLockLen, false);
  } else {
    lock_range(ca->fd, F_UNLCK, kLockFrom, 0, false);
    lock_range(ca->fd, F_RDLCK, 0, kOpenLockLen, false);
  }
}

// Exclusive use for erase (from byte 2) or rebuild (whole file).
int take_exclusive(tarv_ca* ca, off_t start) {
  if (lock_range(ca->fd, F_UNLCK, start, 0, false) != 0) return set_err(ca, TARV_EUNLOCKEXCL, errno);
  if (lock_range(ca->fd, F_WRLCK, start, 0, false) != 0) {
    int e = errno;
    if (lock_range(ca->fd, F_RDLCK, 0, kOpenLockLen, false) != 0) return set_err(ca, TARV_EEXCLRELOCK, errno);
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

}  // namespace keyed

using keyed::build_datafile;
using keyed::check_ca;
using keyed::check_keytable;
using keyed::extract_header;
using keyed::format_code;
using keyed::format_header;
using keyed::format_message;
using keyed::get_hex;
using keyed::init_slots;
using keyed::kHeaderLen;
using keyed::kLockFrom;
using keyed::kNumberLen;
using keyed::kOpenLockLen;
using keyed::lock_range;
using keyed::open_keyfile;
using keyed::ReadaheadGuard;
using keyed::refresh_index;
using keyed::release_ca;
using keyed::set_err;
using keyed::validate_header;

int tarvopen(tarv_ca** out, const char* path, tarv_desc* desc, int mode, int options, char* msgbuf) {
  if (msgbuf != nullptr) msgbuf[0] = '\0';
  if (out == nullptr || path == nullptr) {
    if (msgbuf != nullptr) format_code(msgbuf, TARV_ENULLCA);
    return TARV_ENULLCA;
  }
  *out = nullptr;
  auto* ca = new (std::nothrow) tarv_ca;
  if (ca == nullptr) {
    int e = errno;
    if (msgbuf != nullptr) {
      unsigned short len = TARV_MSGSIZE;
      msg::to_buffer(std::span<char>(msgbuf, TARV_MSGSIZE), &len, msg::Id{TARV_MSGSET, TARV_ENOMEM},
                     path, 0, msg::Errno{e != 0 ? e : ENOMEM});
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
      char hdr[kHeaderLen];
      format_header(hdr, desc->ident, desc->apprev, desc->nalt, desc->keys);
      ca->fd = build_datafile(ca, ca->path, hdr);
      if (ca->fd < 0) return fail(ca->code);
      created = true;
    }
    ca->flags |= TARV_F_OPEN;
    rc = desc != nullptr ? validate_header(ca, desc) : extract_header(ca);
    if (rc != 0) return fail(rc);

    if (exclusive) {
      if (lock_range(ca->fd, F_WRLCK, kLockFrom, 0, false) != 0) return fail(set_err(ca, TARV_EOPENLOCK, errno));
      ca->flags |= TARV_F_LOCKED | TARV_F_EXCL;
    } else {
      if (lock_range(ca->fd, F_RDLCK, 0, kOpenLockLen, false) != 0) return fail(set_err(ca, TARV_EOPENLOCK, errno));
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
    if (msgbuf != nullptr) format_code(msgbuf, rc);
    return rc;
  }
  int rc = keyed::flush_pending(ca);
  if (rc == 0) set_err(ca, 0);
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

int tarvlock(tarv_ca* ca, int flags) {
  if (int rc = check_ca(ca)) return rc;
  ReadaheadGuard guard(ca);
  if (!(ca->flags & TARV_F_OPEN)) return set_err(ca, TARV_ENOTOPEN);
  if (ca->flags & TARV_F_EXCL) return set_err(ca, 0);
  if (ca->flags & TARV_F_LOCKED) return set_err(ca, TARV_EALREADY);
  if (lock_range(ca->fd, F_WRLCK, kLockFrom, 0, !(flags & TARV_NOWAIT)) != 0) {
    return set_err(ca, TARV_ELOCK, errno);
  }
  ca->append_end = -1;
  for (int k = 0; k <= ca->nalt; ++k) ca->slots[k].state |= TARV_S_PRELOCK;
  if (int rc = refresh_index(ca)) {
    lock_range(ca->fd, F_UNLCK, kLockFrom, 0, false);
    return rc;
  }
  ca->flags |= TARV_F_LOCKED;
  ca->whole_ok = true;
  return set_err(ca, 0);
}

int tarvunlock(tarv_ca* ca) {
  if (int rc = check_ca(ca)) return rc;
  ReadaheadGuard guard(ca);
  if (!(ca->flags & TARV_F_OPEN)) return set_err(ca, TARV_ENOTOPEN);
  if (int rc = keyed::flush_pending(ca)) return rc;
  if (ca->flags & TARV_F_EXCL) return set_err(ca, 0);
  if (!(ca->flags & TARV_F_LOCKED)) return set_err(ca, TARV_ENOTLOCKED);
  if (fsync(ca->fd) != 0) return set_err(ca, TARV_EFLUSH, errno);
  if (bt_sync(ca->index) != 0) return set_err(ca, TARV_EBTSYNC, errno);
  if (lock_range(ca->fd, F_UNLCK, kLockFrom, 0, false) != 0) return set_err(ca, TARV_EUNLOCK, errno);
  ca->flags &= ~TARV_F_LOCKED;
  return set_err(ca, 0);
}


int tarvapprev(tarv_ca* ca) {
  if (check_ca(ca) != 0) return -1;
  long v = 0;
  if (!get_hex(ca->apprev, kNumberLen, &v)) return -1;
  return static_cast<int>(v);
}

int tarv_nalt(const tarv_ca* ca) { return ca->nalt; }

const tarv_keydesc* tarv_key(const tarv_ca* ca, int keyno) {
  return keyno >= 0 && keyno <= ca->nalt ? &ca->keys[keyno] : nullptr;
}

const char* tarv_ident(const tarv_ca* ca) { return ca->ident; }

const char* tarv_path(const tarv_ca* ca) { return ca->path != nullptr ? ca->path : ""; }

int tarv_fd(const tarv_ca* ca) { return ca->fd; }

bt_handle* tarv_index(const tarv_ca* ca) { return ca->index; }
