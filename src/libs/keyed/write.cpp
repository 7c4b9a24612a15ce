// Changes to a keyed data file: appending a master or a detail and linking
// it (tarvwrite), overwriting a body in place (tarvrewrite), unlinking and
// blanking (tarvdelete), and emptying the file (tarverase). Every change
// needs the update lock, holds SIGINT and SIGQUIT back, and writes through
// the read-ahead block (which so stays what the file holds). Appended
// records and the links into them wait in the pending tail (pending.cpp)
// until something else needs the file. A record reaches the file before
// anything leads to it, so a change cut short leaves at worst a record that
// no chain or index reaches, which a rebuild drops.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "src/libs/keyed/keyed_int.h"
#include "utils/src/libs/io/interrupts.h"
#include "utils/src/libs/io/io.h"
#include "msgnames/tarvel.h"
#include "utils/src/libs/msg/msg.h"

namespace keyed {
namespace {

[[noreturn]] void link_internal_error(long pos) {
  msg::issue(MSG_STDERR, msg::tarvel::kChainPositionBelowOne, static_cast<int>(pos));
  msg::issue(MSG_STDERR, msg::tarvel::kChainsWouldBeDamaged);
  msg::issue(MSG_STDERR, msg::tarvel::kStoppedToProtectFile);
  std::abort();
}

// Writes len bytes at pos through the read-ahead block (write_through),
// after anything pending, so that this write lands after it.
bool put(tarv_ca* ca, const char* data, long len, long pos) {
  if (flush_pending(ca) != 0) {
    errno = ca->saved_errno != 0 ? ca->saved_errno : EIO;
    return false;
  }
  return write_through(ca, data, len, pos);
}

// Writes link slot `slot` of the record at pos (write_hdr).
int write_hdr(tarv_ca* ca, long pos, int slot, long value) {
  if (pos < 1) link_internal_error(pos);
  char text[kPosDigits];
  put_hex(text, kPosDigits, static_cast<unsigned long>(value));
  if (!put(ca, text, kPosDigits, pos + link_slot_at(slot))) {
    return set_err(ca, TARV_ELINKWRITE, errno, pos);
  }
  return 0;
}

int blank_link(tarv_ca* ca, long pos) {
  std::string spaces(link_len(ca), ' ');
  if (!put(ca, spaces.data(), static_cast<long>(spaces.size()), pos)) {
    return set_err(ca, TARV_ELINKWRITE, errno, pos);
  }
  return 0;
}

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
    *next = next_of(r);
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
    *next = next_of(r);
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
    long pos = extract_recpos(mlink.data() + link_slot_at(k - 1));
    for (long steps = 0; pos > 0; ++steps) {
      if (past_bound(ca, steps)) return set_err(ca, TARV_EMARKER, 0, pos);
      if (int rc = read_record(ca, k, pos, &r)) return rc;
      if (!of_current_master(ca, r)) return set_err(ca, TARV_EMARKER, 0, pos);
      doomed.push_back(pos);
      pos = next_of(r);
    }
    if (pos < 0) return set_err(ca, TARV_EMARKER, 0, master);
  }
  for (long pos : doomed) {
    if (int rc = blank_link(ca, pos)) return rc;
  }
  return 0;
}

// Appends one record line at the end of the file and gives its position. The
// line joins the pending tail (pending.cpp) and reaches the file later.
// Under the lock nobody else appends, so after this control area's first
// append the end is where that append left it.
int append_line(tarv_ca* ca, const std::string& line, long* pos) {
  off_t end = ca->append_end >= 0 ? ca->append_end : lseek(ca->fd, 0, SEEK_END);
  if (end < 0) return set_err(ca, TARV_EWRSEEK, errno);
  // A writer killed half-way through an append leaves a piece of a line at
  // the end. Appended to, it would swallow the new record into one line that
  // no reader or rebuild takes for a record; ended with a line end first, it
  // is one line that a rebuild drops and reports. Looked at once per lock.
  if (end != ca->append_end && end > kHeaderLen) {
    char last = '\n';
    if (pread_full(ca->fd, &last, 1, end - 1) != 1) return set_err(ca, TARV_EWRSEEK, errno, end);
    if (last != '\n') {
      if (!put(ca, "\n", 1, end)) return set_err(ca, TARV_EWRWRITE, errno, end);
      ++end;
    }
  }
  if (end > INT32_MAX - static_cast<off_t>(line.size())) return set_err(ca, TARV_EWRWRITE, EFBIG);
  pend_append(ca, line, static_cast<long>(end));
  ca->append_end = end + static_cast<off_t>(line.size());
  *pos = static_cast<long>(end);
  if (pend_full(ca)) return flush_pending(ca);
  return 0;
}

// Checks of rewrite and delete: those of every update, then a current record
// of key k, read under the lock.
int current_checks(tarv_ca* ca, int k) {
  if (int rc = update_checks(ca, k)) return rc;
  const tarv_keyslot& s = ca->slots[k];
  if (s.state & TARV_S_PRELOCK) return set_err(ca, k == 0 ? TARV_ENOTUNDERLOCK : TARV_EDETNOTUNDERLOCK);
  if ((s.state & TARV_S_NOCUR) || s.curpos == 0) return set_err(ca, TARV_ENOCURRENT);
  return 0;
}

}  // namespace
}  // namespace keyed

using keyed::append_line;
using keyed::blank_chains;
using keyed::blank_link;
using keyed::check_ca;
using keyed::current_checks;
using keyed::extract_recpos;
using keyed::find_insert;
using keyed::flush_pending;
using keyed::pend_link;
using keyed::kBlankMarker;
using keyed::kHeaderLen;
using keyed::kLockFrom;
using keyed::kMarkerLen;
using keyed::kPosDigits;
using keyed::link_len;
using keyed::link_slot_at;
using keyed::locked;
using keyed::make_key;
using keyed::marker_kind;
using keyed::put;
using keyed::put_hex;
using keyed::put_marker;
using keyed::read_hdr;
using keyed::ReadaheadGuard;
using keyed::reset_all;
using keyed::reset_details;
using keyed::restore_open_lock;
using keyed::set_err;
using keyed::take_exclusive;
using keyed::update_checks;
using keyed::write_hdr;

int tarvwrite(tarv_ca* ca, const char* rec, int keyno) {
  if (int rc = check_ca(ca)) return rc;
  ca->whole_ok = false;
  keyed::forget_seen(ca);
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
  put_marker(&link[0], k);
  long pred = 0;
  long next = 0;
  if (k > 0) {
    if (int rc = find_insert(ca, k, key, &pred, &next)) return rc;
    put_hex(&link[link_slot_at(0)], kPosDigits, static_cast<unsigned long>(next));
  }
  std::string line = link;
  line.append(rec, ca->keys[k].reclen);
  line.push_back('\n');

  InterruptsHeld held;
  long pos = 0;
  if (int rc = append_line(ca, line, &pos)) return rc;
  int rc = 0;
  if (k == 0) {
    // The index may lead only to a record in the file.
    rc = flush_pending(ca);
    if (rc == 0 && bt_insert(ca->index, key.data(), ca->keys[0].keylen, static_cast<int32_t>(pos), 0) != 0) {
      rc = set_err(ca, TARV_EBTINSERT, errno, pos);
    }
    reset_details(ca);
  } else {
    const long owner = pred != 0 ? pred : master.curpos;
    const int slot = pred != 0 ? 0 : k - 1;
    char text[kPosDigits];
    put_hex(text, kPosDigits, static_cast<unsigned long>(pos));
    if (!pend_link(ca, owner, slot, text)) rc = write_hdr(ca, owner, slot, pos);
  }
  if (rc != 0) {
    // Unless a failed write of the pending records cut the file back before
    // it, the new record must not read as one.
    if (ca->append_end > pos) put(ca, kBlankMarker, kMarkerLen, pos);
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

int tarvrewrite(tarv_ca* ca, const char* rec, int keyno) {
  if (int rc = check_ca(ca)) return rc;
  ca->whole_ok = false;
  keyed::forget_seen(ca);
  const int k = keyno;
  if (int rc = current_checks(ca, k)) return rc;
  tarv_keyslot& s = ca->slots[k];
  std::vector<char> key;
  make_key(ca, k, rec, &key);
  size_t cmp_len = k == 0 ? static_cast<size_t>(ca->keys[0].keylen) : key.size();
  if (std::memcmp(key.data(), s.key.data(), cmp_len) != 0) return set_err(ca, TARV_EKEYCHANGED, 0, k);
  std::string body(rec, ca->keys[k].reclen);
  body.push_back('\n');
  InterruptsHeld held;
  if (!put(ca, body.data(), static_cast<long>(body.size()), s.curpos + link_len(ca))) {
    return set_err(ca, TARV_EREWWRITE, errno, s.curpos);
  }
  return set_err(ca, 0);
}

int tarvdelete(tarv_ca* ca, int keyno) {
  if (int rc = check_ca(ca)) return rc;
  ca->whole_ok = false;
  keyed::forget_seen(ca);
  if (int rc = flush_pending(ca)) return rc;
  const int k = keyno;
  if (int rc = current_checks(ca, k)) return rc;
  tarv_keyslot& s = ca->slots[k];
  InterruptsHeld held;
  if (k > 0) {
    std::vector<char> link(link_len(ca));
    if (int rc = read_hdr(ca, s.curpos, link.data())) return rc;
    long next = extract_recpos(link.data() + link_slot_at(0));
    if (next < 0 || marker_kind(link.data(), link.size(), ca->nalt) != k) return set_err(ca, TARV_EMARKER, 0, s.curpos);
    // The predecessor must still lead to this record; otherwise the chain
    // was changed behind this control area and relinking would cut it.
    long owner = s.prevpos != 0 ? s.prevpos : ca->slots[0].curpos;
    int slot = s.prevpos != 0 ? 0 : k - 1;
    std::vector<char> olink(link_len(ca));
    if (int rc = read_hdr(ca, owner, olink.data())) return rc;
    if (extract_recpos(olink.data() + link_slot_at(slot)) != s.curpos) {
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

int tarverase(tarv_ca* ca) {
  if (int rc = check_ca(ca)) return rc;
  if (int rc = flush_pending(ca)) return rc;
  ReadaheadGuard guard(ca);
  if (!(ca->flags & TARV_F_OPEN)) return set_err(ca, TARV_ENOTOPEN);
  if (ca->flags & TARV_F_STANDIN) return set_err(ca, TARV_ENEWINDEX);
  bool had_lock = locked(ca);
  if (!had_lock) {
    if (int rc = take_exclusive(ca, kLockFrom)) return rc;
  }
  int rc = 0;
  {
    // The records go first and reach the disk before the index is emptied:
    // an index left full beside an empty file fails every read, an empty
    // index beside records would read as a valid empty file.
    InterruptsHeld held;
    ca->append_end = -1;
    if (ftruncate(ca->fd, kHeaderLen) != 0 || fsync(ca->fd) != 0) rc = set_err(ca, TARV_ETRUNC, errno);
    else if (bt_zap(ca->index) != 0) rc = set_err(ca, TARV_EBTZAP, errno);
  }
  if (!had_lock) restore_open_lock(ca, false);
  reset_all(ca);
  return rc != 0 ? rc : set_err(ca, 0);
}

int tarvflush(tarv_ca* ca) {
  if (int rc = check_ca(ca)) return rc;
  if (int rc = flush_pending(ca)) return rc;
  return set_err(ca, 0);
}
