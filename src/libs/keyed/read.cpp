// Reading a keyed data file: masters through the index (by key, in key
// order, by pattern), details along their master's chains, and the
// read-ahead block that serves reads made under the lock from memory.
// Every record read is checked against its position: the marker of its
// kind, the length of its kind, the key the index or the master holds for
// it. A read that fails leaves its key with no current record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "src/libs/keyed/keyed_int.h"
#include "utils/src/libs/io/io.h"
#include "utils/src/libs/text/text.h"

namespace keyed {
namespace {

// Whether [pos, pos + len) lies inside the read-ahead block.
bool in_readahead(const tarv_ca* ca, long pos, long len) {
  return ca->ra_len > 0 && pos >= ca->ra_start && pos + len <= ca->ra_start + ca->ra_len;
}

int detail_cmp(const std::vector<char>& a, const std::vector<char>& b) {
  return std::strcmp(a.data(), b.data());
}

}  // namespace

void drop_readahead(tarv_ca* ca) {
  ca->ra_len = 0;
  ca->ra_next = 0;
  ca->ra_want = kReadAheadFirst;
  ca->ra_run_from = 0;
  ca->ra_run_long = 0;
  ca->size_seen = -1;
}

// Puts the index's position where a search of it would have left it: on the
// key of the last master found without it.
int settle_index(tarv_ca* ca) {
  if (!ca->index_lags) return 0;
  ca->index_lags = false;
  int32_t p = 0;
  const std::vector<char> at = ca->index_key;
  if (bt_find(ca->index, at.data(), static_cast<int>(at.size()), &p) < 0) return set_err(ca, TARV_EBTFIND, errno);
  return 0;
}

void forget_seen(tarv_ca* ca) {
  // A change or a lock moves or clears the index's position as it would
  // have done after a search: it must be where the search left it first.
  settle_index(ca);
  ca->seen_keys.clear();
  ca->seen_pos.clear();
}

namespace {

// The masters whose positions are kept for one lock: enough for every master
// of a large database, few enough to bound the memory.
constexpr std::size_t kSeenMax = 1 << 20;

// Keeps a master read under the lock when it comes after every one kept (a
// walk in key order); others are found through the index as before.
void remember_seen(tarv_ca* ca, const char* key, int len, long pos) {
  const std::size_t n = ca->seen_pos.size();
  if (n >= kSeenMax) return;
  if (n > 0 && std::memcmp(ca->seen_keys.data() + (n - 1) * len, key, len) >= 0) return;
  ca->seen_keys.append(key, len);
  ca->seen_pos.push_back(pos);
}

// Whether the whole file fits the block for a small file; if so, the block
// to read is the whole file (*from 0, *want its size).
bool whole_file(tarv_ca* ca, long* from, long* want) {
  struct stat st;
  if (fstat(ca->fd, &st) != 0 || st.st_size > kWholeFileMax) return false;
  ca->size_seen = static_cast<long>(st.st_size);
  *from = 0;
  *want = std::max<long>(static_cast<long>(st.st_size), *want);
  return true;
}

}  // namespace

// Reads the record of key k at pos: link area, body and "\n" in one call.
// The marker must match the key and the record must end where its length
// says, so a position that is not on a record is refused (247).
//
// While the lock is held nobody else changes the file, so a record already
// in the read-ahead block is taken from there and any other record is read
// with the bytes after it, kept as the block:
// - a file small enough (a calendar file) is read whole on the first read
//   after the lock was taken, when nothing has been written since;
// - a record right after the last one read (a schedule's lines, a scan of a
//   file loaded in key order) starts a block that doubles while reads go on
//   in order;
// - any other record (the next master in key order) starts a block twice as
//   long as the longest recent run of records read in order from such a
//   record, so that a master and its details usually cost one read.
// Without the lock every record is read from the file.
int read_record(tarv_ca* ca, int k, long pos, std::vector<char>* out) {
  if (pos < kHeaderLen || pos > INT32_MAX) return set_err(ca, TARV_EMARKER, 0, pos);
  const int size = rec_size(ca, k);
  out->resize(size);
  const bool held = locked(ca);
  const bool sequential = pos == ca->ra_next;
  const long last_end = ca->ra_next;
  ca->ra_next = pos + size;
  const int pending = pend_read(ca, pos, size, out->data());
  if (pending < 0) return ca->code;
  if (pending > 0) {
  } else if (held && in_readahead(ca, pos, size)) {
    std::memcpy(out->data(), ca->readahead.data() + (pos - ca->ra_start), size);
  } else if (held) {
    long want = size;
    long from = pos;
    const bool whole = ca->whole_ok && whole_file(ca, &from, &want);
    ca->whole_ok = false;
    if (whole) {
    } else if (sequential) {
      want = std::max<long>(ca->ra_want, size);
      ca->ra_want = std::min(ca->ra_want * 2, kReadAhead);
    } else {
      const long run = ca->ra_run_from > 0 && last_end > ca->ra_run_from ? last_end - ca->ra_run_from : 0;
      // The longest recent run, slowly forgotten: after a schedule read only
      // in part, the next one read whole must still come in one read.
      ca->ra_run_long = std::max(run, ca->ra_run_long - ca->ra_run_long / 8);
      want = std::max<long>(size, std::min(kReadAhead, 2 * ca->ra_run_long));
      ca->ra_run_from = pos;
      ca->ra_want = kReadAheadFirst;
    }
    if (static_cast<long>(ca->readahead.size()) < want) ca->readahead.resize(want);
    ca->ra_len = 0;
    ssize_t got = pread_full(ca->fd, ca->readahead.data(), want, from);
    if (got < 0) return set_err(ca, TARV_EREAD, errno, pos);
    if (got < pos - from + size) return set_err(ca, TARV_EREAD, 0, pos);
    ca->ra_start = from;
    ca->ra_len = got;
    std::memcpy(out->data(), ca->readahead.data() + (pos - from), size);
  } else {
    ssize_t got = pread_full(ca->fd, out->data(), size, pos);
    if (got < 0) return set_err(ca, TARV_EREAD, errno, pos);
    if (got != size) return set_err(ca, TARV_EREAD, 0, pos);
  }
  if (pending == 0) overlay_held(ca, pos, out->data(), size);
  const char* r = out->data();
  if (marker_kind(r, size, ca->nalt) != k || r[size - 1] != '\n') return set_err(ca, TARV_EMARKER, 0, pos);
  return 0;
}

// Reads the link area of any record at pos (read_hdr); under the lock from
// the read-ahead block when it holds it.
int read_hdr(tarv_ca* ca, long pos, char* link) {
  if (pos < kHeaderLen || pos > INT32_MAX) return set_err(ca, TARV_EMARKER, 0, pos);
  const int pending = pend_read(ca, pos, link_len(ca), link);
  if (pending < 0) return ca->code;
  if (pending > 0) return 0;
  if (locked(ca) && in_readahead(ca, pos, link_len(ca))) {
    std::memcpy(link, ca->readahead.data() + (pos - ca->ra_start), link_len(ca));
  } else {
    ssize_t got = pread_full(ca->fd, link, link_len(ca), pos);
    if (got < 0) return set_err(ca, TARV_ELINKREAD, errno, pos);
    if (got != link_len(ca)) return set_err(ca, TARV_ELINKREAD, 0, pos);
  }
  overlay_held(ca, pos, link, link_len(ca));
  return 0;
}

// Whether a walk of `steps` records is longer than the file has room for
// records (a chain that comes back on itself). The file size is looked at
// again only when the size last seen would stop the walk, so that a file
// grown since is not taken for a loop.
bool past_bound(tarv_ca* ca, long steps) {
  long smallest = rec_size(ca, 0);
  for (int k = 1; k <= ca->nalt; ++k) smallest = std::min<long>(smallest, rec_size(ca, k));
  auto room = [&](long size) { return (size - kHeaderLen) / smallest + 1; };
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

// Whether a detail record (link area, body) carries the primary key of the
// current master: a chain linked into another master's records is damage.
bool of_current_master(const tarv_ca* ca, const std::vector<char>& rec) {
  const tarv_keydesc& d0 = ca->keys[0];
  return std::memcmp(rec.data() + link_len(ca) + d0.keyoff, ca->slots[0].key.data(), d0.keylen) == 0;
}

// Master position of the current key-0 record and its link slot k.
int chain_head(tarv_ca* ca, int k, long* head) {
  char link[link_len(TARV_MAXALT)];
  if (int rc = read_hdr(ca, ca->slots[0].curpos, link)) return rc;
  if (marker_kind(link, kMarkerLen, ca->nalt) != 0) return set_err(ca, TARV_EMARKER, 0, ca->slots[0].curpos);
  *head = extract_recpos(link + link_slot_at(k - 1));
  if (*head < 0) return set_err(ca, TARV_EMARKER, 0, ca->slots[0].curpos);
  return 0;
}

// The next position in a detail chain, from the first slot of a detail.
long next_of(const std::vector<char>& rec) {
  return extract_recpos(rec.data() + link_slot_at(0));
}

namespace {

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
  // The last master may have been found without the index: the walk goes on
  // from it.
  if (int rc = settle_index(ca)) return rc;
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
  if (locked(ca) && !after) {
    const std::size_t len = f.size();
    std::size_t lo = 0;
    std::size_t hi = ca->seen_pos.size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      const int c = std::memcmp(ca->seen_keys.data() + mid * len, f.data(), len);
      if (c == 0) {
        *pos = ca->seen_pos[mid];
        ca->index_key = f;
        ca->index_lags = true;
        return 0;
      }
      if (c < 0) lo = mid + 1;
      else hi = mid;
    }
  }
  ca->index_lags = false;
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
  // The index leads only to records in the file.
  if (flush_pending(ca) != 0) return ca->code;
  tarv_keyslot& s = ca->slots[0];
  if ((mode == TARV_NEXT || mode == TARV_CURRENT) && (s.state & TARV_S_LOST)) {
    return set_err(ca, TARV_ENOTFOUND);
  }
  if (mode == TARV_PATTERN || mode == TARV_PATTERN_FROM) {
    if (int rc = set_pattern(ca, key)) return rc;
  }
  bool positioning = mode == TARV_FIRST || mode == TARV_EQUAL || mode == TARV_GE ||
                     mode == TARV_PATTERN || mode == TARV_PATTERN_FROM;
  if (positioning && !locked(ca)) {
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
      ca->index_lags = false;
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
  if (locked(ca)) remember_seen(ca, body + ca->keys[0].keyoff, keylen, pos);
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
          pos = next_of(r);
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
        pos = next_of(r);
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

}  // namespace
}  // namespace keyed

using keyed::check_ca;
using keyed::kLockFrom;
using keyed::lock_range;
using keyed::locked;
using keyed::read_detail;
using keyed::read_master;
using keyed::set_err;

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
  if (shared && lock_range(ca->fd, F_RDLCK, kLockFrom, 0, true) != 0) return set_err(ca, TARV_ELOCK, errno);
  int rc = keyno == 0 ? read_master(ca, rec, mode, key, start) : read_detail(ca, rec, mode, key, keyno);
  if (shared) lock_range(ca->fd, F_UNLCK, kLockFrom, 0, false);
  return rc;
}


int tarvsetmatch(tarv_ca* ca, tarv_matchfn fn) {
  if (int rc = check_ca(ca)) return rc;
  ca->match = fn != nullptr ? fn : c_patternmatch;
  return set_err(ca, 0);
}
