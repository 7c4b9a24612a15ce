// Rebuilding a keyed data file (tarvrebuild): the live records are read
// back, the ones no chain reaches are dropped, the rest are sorted and
// written with fresh chain positions to a new file and a new index, and
// both are put in place by rename. Each step is one member of Rebuild, in
// the order run() calls them.
//
// A rebuild never changes the data file or its index in place. The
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
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/libs/keyed/keyed_int.h"
#include "utils/src/libs/io/interrupts.h"
#include "utils/src/libs/io/io.h"
#include "msgnames/tarvel.h"
#include "utils/src/libs/msg/msg.h"
#include "utils/src/libs/text/text.h"

namespace keyed {
namespace {

// Blocks in which the data file is copied to PATH.old where it cannot be linked.
constexpr int kCopyBlock = 64 * 1024;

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

class Rebuild {
 public:
  explicit Rebuild(tarv_ca* c)
      : ca(c), path(c->path), newpath(path + kNewSuffix), keypath(path + kIndexSuffix),
        keynewpath(keypath + kNewSuffix), oldpath(path + kOldSuffix) {}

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

  // The steps in their order; the first failure ends the rebuild, and the
  // destructor removes what it wrote.
  int run() {
    if (int rc = finish_rebuild(ca)) return rc;
    if (int rc = remove_leftovers()) return rc;
    if (int rc = scan()) return rc;
    keep_chained();
    sort_lines();
    if (int rc = relink()) return rc;
    if (int rc = write_data()) return rc;
    if (int rc = write_index()) return rc;
    if (int rc = keep_old()) return rc;
    return commit();
  }

 private:
  // What an earlier rebuild that failed or was killed left, index first.
  int remove_leftovers() {
    for (const std::string* p : {&keynewpath, &newpath}) {
      if (unlink(p->c_str()) != 0 && errno != ENOENT) return set_err(ca, TARV_ERBNEWREMOVE, errno);
    }
    return 0;
  }

  // Every line after the header, cut at its line ends, to take_line.
  int scan() {
    std::string pending;
    std::vector<char> block(1 << 16);
    off_t off = kHeaderLen;
    line_start = kHeaderLen;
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

  // The kind of record a text of exactly its length would be, or -1.
  int kind_of(std::string_view text) const {
    int k = marker_kind(text.data(), text.size(), ca->nalt);
    if (k < 0 || static_cast<int>(text.size()) != rec_size(ca, k) || text.back() != '\n') return -1;
    return k;
  }

  // Lines of a known kind and length are kept; lines starting with a blank
  // are deleted or half-written records; anything else is reported, and
  // what can be saved of it is kept by resync.
  void take_line(std::string&& text) {
    long at = line_start;
    line_start += static_cast<long>(text.size());
    if (text.empty() || text[0] == ' ') return;
    int k = kind_of(text);
    if (k >= 0) {
      lines.push_back(Line{at, k, std::move(text)});
      return;
    }
    msg::issue(MSG_STDOUT, msg::tarvel::kLineNotARecord, ca->path, static_cast<int>(at));
    resync(at, text);
  }

  // A record whose line end was lost is joined to the record after it; that
  // one, whole, ends the line. Records have fixed lengths, so it is found
  // again from the end of the line that starts at `at`.
  void resync(long at, const std::string& text) {
    for (int j = 0; j <= ca->nalt; ++j) {
      const size_t size = static_cast<size_t>(rec_size(ca, j));
      if (text.size() <= size) continue;
      std::string tail = text.substr(text.size() - size);
      if (kind_of(tail) != j) continue;
      lines.push_back(Line{at + static_cast<long>(text.size() - size), j, std::move(tail)});
      return;
    }
  }

  // Which detail records belong to a master: those reached by walking its
  // chains in the file as it is, each record of the right kind carrying the
  // master's primary key. Only one master of a key counts, the first (a
  // second one is dropped by relink) unless the first is contradicted by its
  // own chains: one of them leads straight to a detail of that chain's kind
  // that carries another primary key, as when a master's key was overwritten
  // with another master's. Then the first master of that key that its chains
  // do not contradict counts, and the masters before it are reported and
  // dropped; without one, the first counts as before. A detail on no such
  // chain -- a copy, a record unlinked but not yet blanked, a chain cut off
  // by damage -- is reported and dropped: joined to a master by its key
  // alone, it would change the master's text.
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
    auto contradicted = [&](size_t m) {
      const std::string_view mkey = key_of(lines[m]);
      for (int k = 1; k <= ca->nalt; ++k) {
        const long i = find(extract_recpos(lines[m].text.data() + link_slot_at(k - 1)));
        if (i >= 0 && lines[i].k == k && key_of(lines[i]) != mkey) return true;
      }
      return false;
    };
    std::vector<char> reached(lines.size(), 0);
    std::vector<char> passed_over(lines.size(), 0);
    std::vector<size_t> firsts;
    {
      std::vector<std::pair<std::string_view, size_t>> by_key;
      for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].k == 0) by_key.emplace_back(key_of(lines[i]), i);
      }
      std::stable_sort(by_key.begin(), by_key.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (size_t g = 0; g < by_key.size();) {
        size_t end = g + 1;
        while (end < by_key.size() && by_key[end].first == by_key[g].first) ++end;
        size_t chosen = g;
        if (end - g > 1 && contradicted(by_key[g].second)) {
          for (size_t j = g + 1; j < end; ++j) {
            if (!contradicted(by_key[j].second)) {
              chosen = j;
              break;
            }
          }
          for (size_t j = g; j < chosen; ++j) passed_over[by_key[j].second] = 1;
        }
        firsts.push_back(by_key[chosen].second);
        g = end;
      }
    }
    for (size_t m : firsts) {
      const std::string_view mkey = key_of(lines[m]);
      for (int k = 1; k <= ca->nalt; ++k) {
        long pos = extract_recpos(lines[m].text.data() + link_slot_at(k - 1));
        for (size_t steps = 0; pos > 0 && steps <= lines.size(); ++steps) {
          long i = find(pos);
          if (i < 0 || lines[i].k != k || reached[i] || key_of(lines[i]) != mkey) break;
          reached[i] = 1;
          pos = extract_recpos(lines[i].text.data() + link_slot_at(0));
        }
      }
    }
    size_t out = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].k != 0 && !reached[i]) {
        msg::issue(MSG_STDOUT, msg::tarvel::kDetailRecordUnchained, ca->path, static_cast<int>(lines[i].from));
        continue;
      }
      if (passed_over[i]) {
        msg::issue(MSG_STDOUT, msg::tarvel::kLineNotARecord, ca->path, static_cast<int>(lines[i].from));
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
    long at = kHeaderLen;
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
        msg::issue(MSG_STDOUT, msg::tarvel::kLineNotARecord, ca->path, static_cast<int>(l.from));
        continue;
      }
      if (at > INT32_MAX - static_cast<long>(l.text.size())) return set_err(ca, TARV_ERBWRITENEW, EFBIG);
      keep[i] = 1;
      const long newpos = at;
      at += static_cast<long>(l.text.size());
      std::fill(l.text.begin() + kMarkerLen, l.text.begin() + ll, '0');
      if (l.k == 0) {
        masters.emplace_back(pkey, newpos);
      } else {
        long prev = last_in_chain[l.k];
        char* slot = prev < 0 ? &lines[master_line].text[link_slot_at(l.k - 1)] : &lines[prev].text[link_slot_at(0)];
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
    char hdr[kHeaderLen];
    format_header(hdr, pac_to_string(ca->ident, kIdentLen).c_str(), tarvapprev(ca), ca->nalt, ca->keys);
    newfd = build_datafile(ca, newpath.c_str(), hdr);
    if (newfd < 0) return set_err(ca, TARV_ERBNEWCREATE, ca->saved_errno);
    if (lock_range(newfd, F_WRLCK, 0, 0, false) != 0) return set_err(ca, TARV_ERBNEWCREATE, errno);
    if (fchmod(newfd, st.st_mode & 07777) != 0) return set_err(ca, TARV_ERBNEWCREATE, errno);
    if (fchown(newfd, st.st_uid, st.st_gid) != 0 && errno != EPERM) {
      return set_err(ca, TARV_ERBNEWCREATE, errno);
    }
    std::string out;
    off_t woff = kHeaderLen;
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
    oldtmp = oldpath + kNewSuffix;
    if (unlink(oldtmp.c_str()) != 0 && errno != ENOENT) return set_err(ca, TARV_ERBOLD, errno);
    if (link(path.c_str(), oldtmp.c_str()) == 0) return 0;
    oldtmp = oldpath + ".XXXXXX";
    int fd = mkostemp(oldtmp.data(), O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      oldtmp.clear();
      return set_err(ca, TARV_ERBOLD, e);
    }
    char buf[kCopyBlock];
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
    InterruptsHeld held;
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

  tarv_ca* ca;
  std::string path, newpath, keypath, keynewpath, oldpath;
  std::string oldtmp;            // the future PATH.old until the commit
  int newfd = -1;
  bt_handle* newindex = nullptr;
  bool committed = false;        // the new data file is in place
  long line_start = 0;           // where the line scan() hands on next starts
  std::vector<Line> lines;
  std::vector<char> keep;
  std::vector<std::pair<std::string, long>> masters;
};

}  // namespace
}  // namespace keyed

using keyed::check_ca;
using keyed::kLockFrom;
using keyed::kOpenLockLen;
using keyed::lock_range;
using keyed::ReadaheadGuard;
using keyed::Rebuild;
using keyed::refresh_index;
using keyed::reset_all;
using keyed::restore_open_lock;
using keyed::set_err;
using keyed::take_exclusive;

int tarvrebuild(tarv_ca* ca) {
  if (int rc = check_ca(ca)) return rc;
  ReadaheadGuard guard(ca);
  if (!(ca->flags & TARV_F_OPEN)) return set_err(ca, TARV_ENOTOPEN);
  if (int rc = keyed::flush_pending(ca)) return rc;
  const bool exclusive = (ca->flags & TARV_F_EXCL) != 0;
  const bool had_update_lock = (ca->flags & TARV_F_LOCKED) != 0;
  if (!exclusive) {
    if (int rc = take_exclusive(ca, 0)) {
      // The whole-file unlock also dropped an update lock held before.
      if (had_update_lock && lock_range(ca->fd, F_WRLCK, kLockFrom, 0, false) != 0) ca->flags &= ~TARV_F_LOCKED;
      return rc;
    }
  } else if (lock_range(ca->fd, F_WRLCK, 0, kOpenLockLen, false) != 0) {
    // An exclusive open leaves the first two bytes to the shared opens of
    // others; the file they hold open must not be replaced under them.
    return set_err(ca, TARV_EEXCL, errno);
  }
  reset_all(ca);
  ca->append_end = -1;  // the file is replaced
  int rc = 0;
  try {
    Rebuild rb(ca);
    rc = rb.run();
  } catch (const std::bad_alloc&) {
    rc = set_err(ca, TARV_ERBNOMEM, ENOMEM);
  }
  // The locks this control area held before, now on whichever file it has:
  // the whole-file lock of the rebuild gives way to the open-time lock and,
  // where it was held, the update lock.
  if (exclusive) {
    lock_range(ca->fd, F_WRLCK, kLockFrom, 0, false);
    lock_range(ca->fd, F_UNLCK, 0, kOpenLockLen, false);
  } else {
    restore_open_lock(ca, had_update_lock);
  }
  if (refresh_index(ca) != 0 && rc == 0) rc = ca->code;
  return rc != 0 ? rc : set_err(ca, 0);
}

