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
//
// The sort holds a bounded amount of the file in memory, whatever the file's
// size: records are gathered in runs of at most run_bytes, each run sorted
// and written to a scratch file, and the runs merged. The scratch file is
// created as PATH.sort and unlinked at once, so that it takes disk space only
// while the rebuild's descriptor is open and a kill leaves nothing of it but,
// at most, that name, which the next rebuild removes. A file that fits in one
// run is sorted in memory and needs no scratch file. The records leave the
// merge grouped by primary key, and every decision about a record (whether
// its master's chain reaches it, whether it is a second master of its key,
// its new position and links) depends on its group alone, so each group is
// settled as it comes and written out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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
// Reads of the data file, and writes of PATH.new and of the runs.
constexpr size_t kIoBlock = 1 << 20;
// Memory for one run: its records and their places. A few tens of
// megabytes keep a file of gigabytes to a few dozen runs, each merged
// through a read block of a megabyte or more.
constexpr long kRunBytes = 32L << 20;
// The smallest read block of a run in the merge.
constexpr size_t kMinMergeBlock = 64 * 1024;
// Masters kept in memory for the index before they go to the scratch file
// (less where the runs are made smaller than a quarter of it).
constexpr size_t kMastersBlock = 1 << 20;

long g_run_bytes = kRunBytes;

// In the scratch file each record of a run is its position in the old file
// and its kind, then its text; the kind gives the text's length.
struct RunHeader {
  int64_t from;
  int32_t k;
};
constexpr size_t kRunHeaderLen = sizeof(int64_t) + sizeof(int32_t);

// Byte range [col, col + len) of a record's text, cut at its end.
std::string_view field(const char* text, int size, int col, int len) {
  if (col >= size) return {};
  return std::string_view(text + col, static_cast<size_t>(std::min(len, size - col)));
}

// A record between the reading and the writing: its text, kind and position
// in the old file.
struct Rec {
  const char* text;
  int size;
  int k;
  long from;
};

// The order of the new file: first character; primary key ascending; the
// second marker character descending (the master before its details, key-2
// details before key-1 details); each alternate key field with a length
// ascending; then the position in the old file, so that equal records keep
// their order in the file.
class Order {
 public:
  explicit Order(const tarv_ca* ca) : ll_(link_len(ca)), keys_(ca->keys), nalt_(ca->nalt) {}

  bool less(const Rec& a, const Rec& b) const {
    if (a.text[0] != b.text[0]) return a.text[0] < b.text[0];
    int c = key(a).compare(key(b));
    if (c != 0) return c < 0;
    if (a.text[1] != b.text[1]) return a.text[1] > b.text[1];
    for (int j = 1; j <= nalt_; ++j) {
      if (keys_[j].keylen == 0) continue;
      c = field(a.text, a.size, ll_ + keys_[j].keyoff, keys_[j].keylen)
              .compare(field(b.text, b.size, ll_ + keys_[j].keyoff, keys_[j].keylen));
      if (c != 0) return c < 0;
    }
    return a.from < b.from;
  }

  // The primary key field.
  std::string_view key(const Rec& r) const { return key(r.text, r.size); }
  std::string_view key(const char* text, int size) const {
    return field(text, size, ll_ + keys_[0].keyoff, keys_[0].keylen);
  }

 private:
  int ll_;
  const tarv_keydesc* keys_;
  int nalt_;
};

class Rebuild {
 public:
  explicit Rebuild(tarv_ca* c)
      : ca(c), order(c), path(c->path), newpath(path + kNewSuffix), keypath(path + kIndexSuffix),
        keynewpath(keypath + kNewSuffix), oldpath(path + kOldSuffix), oldnewpath(oldpath + kNewSuffix),
        sortpath(path + kSortSuffix) {}

  // Before the commit a failure removes what was written, index first. The
  // scratch file has no name by now; closing it frees its space.
  ~Rebuild() {
    if (newindex != nullptr) bt_close(newindex);
    if (newfd >= 0) close(newfd);
    if (sortfd >= 0) close(sortfd);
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
    if (int rc = create_new()) return rc;
    if (int rc = merge()) return rc;
    report_dropped();
    if (int rc = finish_new()) return rc;
    if (int rc = write_index()) return rc;
    if (int rc = keep_old()) return rc;
    return commit();
  }

 private:
  // What an earlier rebuild that failed or was killed left, index first:
  // the new index and data file, the second name of the data file that was
  // to become PATH.old, the scratch file's name. None of them is the only
  // name of anything the files in place need.
  int remove_leftovers() {
    for (const std::string* p : {&keynewpath, &newpath, &oldnewpath, &sortpath}) {
      if (unlink(p->c_str()) != 0 && errno != ENOENT) return set_err(ca, TARV_ERBNEWREMOVE, errno);
    }
    return 0;
  }

  // Every line after the header, cut at its line ends, to take_line. Of a
  // line longer than any record only its start and its last bytes matter
  // (resync looks for a whole record at its end), so only those are kept.
  int scan() {
    int maxrec = 0;
    for (int k = 0; k <= ca->nalt; ++k) maxrec = std::max(maxrec, rec_size(ca, k));
    const size_t keep = static_cast<size_t>(maxrec);
    start_runs(maxrec);
    std::vector<char> block(kIoBlock);
    std::string pending;   // the end of a line that goes on in the next block
    long pending_len = 0;  // the whole length of that line so far
    char pending_first = 0;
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
        const char* stop = nl == nullptr ? e : nl + 1;
        if (pending_len == 0 && nl != nullptr) {
          if (int rc = take_line(*p, stop - p, std::string_view(p, stop - p))) return rc;
        } else {
          if (pending_len == 0) pending_first = *p;
          pending.append(p, stop);
          pending_len += stop - p;
          if (pending.size() > 2 * keep) pending.erase(0, pending.size() - keep);
          if (nl != nullptr) {
            if (int rc = take_line(pending_first, pending_len, pending)) return rc;
            pending.clear();
            pending_len = 0;
          }
        }
        p = stop;
      }
    }
    if (pending_len > 0) {
      if (int rc = take_line(pending_first, pending_len, pending)) return rc;
    }
    return end_runs();
  }

  // The kind of record a text of exactly its length would be, or -1.
  int kind_of(std::string_view text) const {
    int k = marker_kind(text.data(), text.size(), ca->nalt);
    if (k < 0 || static_cast<int>(text.size()) != rec_size(ca, k) || text.back() != '\n') return -1;
    return k;
  }

  // A line of `len` bytes starting with `first`, whose last tail.size()
  // bytes are in tail (all of it, unless it is longer than any record).
  // Lines of a known kind and length are kept; lines starting with a blank
  // are deleted or half-written records; anything else is reported, and
  // what can be saved of it is kept by resync.
  int take_line(char first, long len, std::string_view tail) {
    long at = line_start;
    line_start += len;
    if (first == ' ') return 0;
    if (static_cast<long>(tail.size()) == len) {
      int k = kind_of(tail);
      if (k >= 0) return add(Rec{tail.data(), static_cast<int>(tail.size()), k, at});
    }
    msg::issue(MSG_STDOUT, msg::tarvel::kLineNotARecord, ca->path, static_cast<int>(at));
    return resync(at, len, tail);
  }

  // A record whose line end was lost is joined to the record after it; that
  // one, whole, ends the line. Records have fixed lengths, so it is found
  // again from the end of the line that starts at `at`.
  int resync(long at, long len, std::string_view tail) {
    for (int j = 0; j <= ca->nalt; ++j) {
      const long size = rec_size(ca, j);
      if (len <= size) continue;
      std::string_view end = tail.substr(tail.size() - static_cast<size_t>(size));
      if (kind_of(end) != j) continue;
      return add(Rec{end.data(), static_cast<int>(size), j, at + len - size});
    }
    return 0;
  }

  // The run being gathered: the records' texts one after another, and where
  // each one starts. Both are sized once, so that a run never takes more
  // than run_bytes.
  struct Ref {
    long from;
    uint32_t off;
    int k;
  };
  // A file smaller than a run gets room for itself only.
  void start_runs(int maxrec) {
    int minrec = maxrec;
    for (int k = 0; k <= ca->nalt; ++k) minrec = std::min(minrec, rec_size(ca, k));
    run_cap = std::max<long>(g_run_bytes, maxrec + static_cast<long>(sizeof(Ref)));
    struct stat st;
    long room = run_cap;
    if (fstat(ca->fd, &st) == 0) room = std::min<long>(room, static_cast<long>(st.st_size));
    runtext.reserve(static_cast<size_t>(room));
    refs.reserve(static_cast<size_t>(room / (minrec + static_cast<long>(sizeof(Ref)))) + 1);
  }
  Rec rec_of(const Ref& r) const { return Rec{runtext.data() + r.off, rec_size(ca, r.k), r.k, r.from}; }

  int add(const Rec& r) {
    const long used = static_cast<long>(runtext.size() + (refs.size() + 1) * sizeof(Ref));
    if (!refs.empty() && used + r.size > run_cap) {
      if (int rc = spill()) return rc;
    }
    refs.push_back(Ref{r.from, static_cast<uint32_t>(runtext.size()), r.k});
    runtext.append(r.text, static_cast<size_t>(r.size));
    if (r.k > 0) details_at[r.k].push_back(static_cast<int32_t>(r.from));
    return 0;
  }

  // Whether a detail record of kind k lies at pos in the file (asked only
  // once the scan has handed on every line).
  bool detail_at(int k, long pos) {
    std::vector<int32_t>& v = details_at[k];
    if (!details_sorted) {
      for (std::vector<int32_t>& d : details_at) std::sort(d.begin(), d.end());
      details_sorted = true;
    }
    return std::binary_search(v.begin(), v.end(), static_cast<int32_t>(pos));
  }

  void sort_run() {
    std::sort(refs.begin(), refs.end(),
              [&](const Ref& a, const Ref& b) { return order.less(rec_of(a), rec_of(b)); });
  }

  // The run gathered so far, sorted, to the end of the scratch file.
  int spill() {
    sort_run();
    if (sortfd < 0) {
      if (int rc = open_scratch(TARV_ESORTSETUP)) return rc;
    }
    const off_t start = sort_end;
    std::string out;
    out.reserve(kIoBlock + static_cast<size_t>(run_cap / 64));
    for (const Ref& r : refs) {
      RunHeader h{r.from, r.k};
      out.append(reinterpret_cast<const char*>(&h.from), sizeof h.from);
      out.append(reinterpret_cast<const char*>(&h.k), sizeof h.k);
      out.append(runtext, r.off, static_cast<size_t>(rec_size(ca, r.k)));
      if (out.size() >= kIoBlock && !write_scratch(&out)) return set_err(ca, TARV_ESORTIN, errno);
    }
    if (!write_scratch(&out)) return set_err(ca, TARV_ESORTIN, errno);
    runs.emplace_back(start, sort_end);
    runtext.clear();
    refs.clear();
    return 0;
  }

  // After the scan: a file that made more than one run has its last run
  // written out too, and the memory of the runs is given back for the merge.
  int end_runs() {
    if (runs.empty()) return 0;
    if (!refs.empty()) {
      if (int rc = spill()) return rc;
    }
    std::string().swap(runtext);
    std::vector<Ref>().swap(refs);
    return 0;
  }

  // PATH.sort, created where no file of that name is and unlinked at once:
  // from then on only this descriptor holds it.
  int open_scratch(int code) {
    sortfd = open(sortpath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (sortfd < 0) return set_err(ca, code, errno);
    if (unlink(sortpath.c_str()) != 0) return set_err(ca, code, errno);
    return 0;
  }

  bool write_scratch(std::string* out) {
    if (out->empty()) return true;
    if (!pwrite_full(sortfd, out->data(), out->size(), sort_end)) return false;
    sort_end += static_cast<off_t>(out->size());
    out->clear();
    return true;
  }

  // PATH.new: the header of the open file, locked for the whole file, so
  // that nobody uses it between the rename and the end of the rebuild.
  // Created with the data file's owner and mode (a rebuild run by root must
  // leave the files to their owner).
  int create_new() {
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
    woff = kHeaderLen;
    at = kHeaderLen;
    return 0;
  }

  // The records in the new file's order, to take_sorted: from the one run in
  // memory, or merged from the runs of the scratch file, each read through
  // a block of its own.
  int merge() {
    if (runs.empty()) {
      sort_run();
      for (const Ref& r : refs) {
        if (int rc = take_sorted(rec_of(r))) return rc;
      }
      std::string().swap(runtext);
      std::vector<Ref>().swap(refs);
      return end_group();
    }
    masters_at = sort_end;
    size_t block = std::max<size_t>(kMinMergeBlock, static_cast<size_t>(run_cap) / runs.size());
    for (int k = 0; k <= ca->nalt; ++k) {
      block = std::max(block, 2 * (kRunHeaderLen + static_cast<size_t>(rec_size(ca, k))));
    }
    cursors.resize(runs.size());
    std::vector<size_t> heap;
    for (size_t i = 0; i < runs.size(); ++i) {
      Cursor& c = cursors[i];
      c.next = runs[i].first;
      c.end = runs[i].second;
      c.buf.resize(block);
      int got = advance(&c);
      if (got < 0) return ca->code;
      if (got > 0) heap.push_back(i);
    }
    // The smallest record on top.
    auto later = [&](size_t a, size_t b) { return order.less(cursors[b].cur, cursors[a].cur); };
    std::make_heap(heap.begin(), heap.end(), later);
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), later);
      Cursor& c = cursors[heap.back()];
      if (int rc = take_sorted(c.cur)) return rc;
      int got = advance(&c);
      if (got < 0) return ca->code;
      if (got > 0) {
        std::push_heap(heap.begin(), heap.end(), later);
      } else {
        heap.pop_back();
      }
    }
    std::vector<Cursor>().swap(cursors);
    return end_group();
  }

  // A run being merged: the part of it read so far, and its next record.
  struct Cursor {
    off_t next = 0, end = 0;  // the run's bytes not read yet
    std::vector<char> buf;
    size_t pos = 0, len = 0;  // what buf holds of it
    Rec cur{};
  };

  // The cursor's next record into cur: 1, 0 at the end of the run, -1 (code
  // stored) when the scratch file cannot be read or does not hold what was
  // written.
  int advance(Cursor* c) {
    if (!fill(c, kRunHeaderLen)) return -1;
    if (c->len - c->pos == 0) return 0;
    if (c->len - c->pos < kRunHeaderLen) return bad_scratch();
    RunHeader h;
    std::memcpy(&h.from, c->buf.data() + c->pos, sizeof h.from);
    std::memcpy(&h.k, c->buf.data() + c->pos + sizeof h.from, sizeof h.k);
    if (h.k < 0 || h.k > ca->nalt) return bad_scratch();
    const size_t size = static_cast<size_t>(rec_size(ca, h.k));
    if (!fill(c, kRunHeaderLen + size)) return -1;
    if (c->len - c->pos < kRunHeaderLen + size) return bad_scratch();
    c->cur = Rec{c->buf.data() + c->pos + kRunHeaderLen, static_cast<int>(size), h.k, static_cast<long>(h.from)};
    c->pos += kRunHeaderLen + size;
    return 1;
  }
  int bad_scratch() {
    set_err(ca, TARV_ESORTOUT, EIO);
    return -1;
  }

  // At least want bytes of the run in buf from pos on, where the run has them.
  bool fill(Cursor* c, size_t want) {
    if (c->len - c->pos >= want || c->next >= c->end) return true;
    std::memmove(c->buf.data(), c->buf.data() + c->pos, c->len - c->pos);
    c->len -= c->pos;
    c->pos = 0;
    const size_t room = std::min<size_t>(c->buf.size() - c->len, static_cast<size_t>(c->end - c->next));
    ssize_t got = pread_full(sortfd, c->buf.data() + c->len, room, c->next);
    if (got < 0) {
      set_err(ca, TARV_ESORTOUT, errno);
      return false;
    }
    c->len += static_cast<size_t>(got);
    c->next += got;
    return true;
  }

  // The records of one primary key, in order, until a record of another key
  // comes.
  struct Member {
    long from;
    int k;
    size_t off;  // of its text in grouptext
  };
  int take_sorted(const Rec& r) {
    const std::string_view key = order.key(r);
    if (!group.empty() && key != group_key) {
      if (int rc = end_group()) return rc;
    }
    if (group.empty()) group_key.assign(key);
    group.push_back(Member{r.from, r.k, grouptext.size()});
    grouptext.append(r.text, static_cast<size_t>(r.size));
    return 0;
  }

  char* text_of(const Member& m) { return grouptext.data() + m.off; }

  // One key's records settled and written out. Which details belong to the
  // master: those reached by walking its chains in the file as it is, each
  // record of the right kind carrying the master's primary key (a record of
  // another key ends the walk, so the walk never leaves the group). Only the
  // master of the key that comes first in the file counts. A detail on no
  // such chain -- a copy, a record unlinked but not yet blanked, a chain cut
  // off by damage -- is reported and dropped: joined to a master by its key
  // alone, it would change the master's text. Then fresh positions and
  // fresh chains: the first master in the new order is kept, its slot k
  // leads to its first key-k detail, each detail to the next; a second
  // master of the key is reported and dropped.
  int end_group() {
    if (group.empty()) return 0;
    const size_t n = group.size();
    reached.assign(n, 0);
    long first = -1;
    masters_of_key.clear();
    for (size_t i = 0; i < n; ++i) {
      if (group[i].k == 0) masters_of_key.push_back(i);
      if (group[i].k == 0 && (first < 0 || group[i].from < group[first].from)) first = static_cast<long>(i);
    }
    passed.assign(n, 0);
    if (first >= 0 && n > 1) {
      by_pos.resize(n);
      for (size_t i = 0; i < n; ++i) by_pos[i] = {group[i].from, i};
      std::sort(by_pos.begin(), by_pos.end());
      auto find = [&](long pos) -> long {
        auto it = std::lower_bound(by_pos.begin(), by_pos.end(), std::pair<long, size_t>(pos, 0));
        return it != by_pos.end() && it->first == pos ? static_cast<long>(it->second) : -1;
      };
      // A master contradicted by its own chains: one leads straight to a
      // detail of its kind that carries another key (no detail of this key
      // lies there), as when a master's key was overwritten with another
      // master's. The first master of the key that its chains do not
      // contradict counts instead, and those before it are dropped.
      auto contradicted = [&](size_t m) {
        for (int k = 1; k <= ca->nalt; ++k) {
          const long head = extract_recpos(text_of(group[m]) + link_slot_at(k - 1));
          if (head <= 0 || !detail_at(k, head)) continue;
          const long i = find(head);
          if (i < 0 || group[i].k != k) return true;
        }
        return false;
      };
      if (masters_of_key.size() > 1 && contradicted(static_cast<size_t>(first))) {
        std::sort(masters_of_key.begin(), masters_of_key.end(),
                  [&](size_t a, size_t b) { return group[a].from < group[b].from; });
        for (size_t j = 1; j < masters_of_key.size(); ++j) {
          if (contradicted(masters_of_key[j])) continue;
          for (size_t p = 0; p < j; ++p) passed[masters_of_key[p]] = 1;
          first = static_cast<long>(masters_of_key[j]);
          break;
        }
      }
      for (int k = 1; k <= ca->nalt; ++k) {
        long pos = extract_recpos(text_of(group[first]) + link_slot_at(k - 1));
        while (pos > 0) {
          long i = find(pos);
          if (i < 0 || group[i].k != k || reached[i]) break;
          reached[i] = 1;
          pos = extract_recpos(text_of(group[i]) + link_slot_at(0));
        }
      }
    }
    const int ll = link_len(ca);
    long master = -1;
    long last_in_chain[1 + TARV_MAXALT];
    for (long& x : last_in_chain) x = -1;
    kept.clear();
    for (size_t i = 0; i < n; ++i) {
      Member& m = group[i];
      if (m.k != 0 && !reached[i]) {
        unchained.push_back(m.from);
        continue;
      }
      if (passed[i]) {
        passed_over.push_back(m.from);
        continue;
      }
      if (m.k == 0 ? master >= 0 : master < 0) {
        dropped.push_back(m.from);
        continue;
      }
      const long size = rec_size(ca, m.k);
      if (at > INT32_MAX - size) return set_err(ca, TARV_ERBWRITENEW, EFBIG);
      const long newpos = at;
      at += size;
      char* text = text_of(m);
      std::fill(text + kMarkerLen, text + ll, '0');
      if (m.k == 0) {
        master = static_cast<long>(i);
        if (int rc = add_master(newpos)) return rc;
      } else {
        const long prev = last_in_chain[m.k];
        char* slot = prev < 0 ? text_of(group[master]) + link_slot_at(m.k - 1) : text_of(group[prev]) + link_slot_at(0);
        put_hex(slot, kPosDigits, static_cast<unsigned long>(newpos));
        last_in_chain[m.k] = static_cast<long>(i);
      }
      kept.push_back(i);
    }
    for (size_t i : kept) {
      out.append(text_of(group[i]), static_cast<size_t>(rec_size(ca, group[i].k)));
      if (out.size() >= kIoBlock && !flush_new()) return set_err(ca, TARV_ERBWRITENEW, errno);
    }
    group.clear();
    grouptext.clear();
    return 0;
  }

  // The records dropped, as the order of the steps found them: the details
  // no chain reaches in file order, then the second masters in key order.
  void report_dropped() {
    // The details no chain reaches and the masters passed over for another of
    // their key, together in file order.
    std::vector<std::pair<long, bool>> lost;
    for (long from : unchained) lost.emplace_back(from, true);
    for (long from : passed_over) lost.emplace_back(from, false);
    std::sort(lost.begin(), lost.end());
    for (const auto& [from, detail] : lost) {
      if (detail) {
        msg::issue(MSG_STDOUT, msg::tarvel::kDetailRecordUnchained, ca->path, static_cast<int>(from));
      } else {
        msg::issue(MSG_STDOUT, msg::tarvel::kLineNotARecord, ca->path, static_cast<int>(from));
      }
    }
    for (long from : dropped) {
      msg::issue(MSG_STDOUT, msg::tarvel::kLineNotARecord, ca->path, static_cast<int>(from));
    }
  }

  bool flush_new() {
    bool ok = pwrite_full(newfd, out.data(), out.size(), woff);
    woff += static_cast<off_t>(out.size());
    out.clear();
    return ok;
  }

  // The rest of PATH.new, forced to disk.
  int finish_new() {
    if (!flush_new()) return set_err(ca, TARV_ERBWRITENEW, errno);
    if (fsync(newfd) != 0) return set_err(ca, TARV_ERBWRITENEW, errno);
    std::string().swap(out);
    return 0;
  }

  // A master's key and new position for the index: fixed-width entries
  // (the key padded, its length, the position), in key order, kept in
  // memory up to a block and then appended to the scratch file.
  size_t entry_len() const { return static_cast<size_t>(ca->keys[0].keylen) + 2 * sizeof(int32_t); }
  size_t masters_block() const {
    return std::max(entry_len(), std::min(kMastersBlock, static_cast<size_t>(run_cap / 4)));
  }
  int add_master(long newpos) {
    const size_t klen = static_cast<size_t>(ca->keys[0].keylen);
    const int32_t len = static_cast<int32_t>(group_key.size());
    const int32_t pos = static_cast<int32_t>(newpos);
    const size_t e = masters.size();
    masters.resize(e + entry_len(), ' ');
    std::memcpy(&masters[e], group_key.data(), std::min(group_key.size(), klen));
    std::memcpy(&masters[e + klen], &len, sizeof len);
    std::memcpy(&masters[e + klen + sizeof len], &pos, sizeof pos);
    if (masters.size() >= masters_block()) {
      if (sortfd < 0) {
        masters_at = 0;
        if (int rc = open_scratch(TARV_ERBTEMP)) return rc;
      }
      if (!write_scratch(&masters)) return set_err(ca, TARV_ERBWRITETEMP, errno);
    }
    return 0;
  }

  // PATH.KEY.new: the masters loaded from the last so that keys arrive
  // descending, forced to disk. The last ones are still in memory, the
  // others are read back from the scratch file a block at a time.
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
    if (int rc = load_entries(masters)) return rc;
    const size_t e = entry_len();
    const size_t per_block = std::max<size_t>(1, masters_block() / e) * e;
    std::string block;
    for (off_t end = sort_end; end > masters_at && sortfd >= 0;) {
      const size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(per_block), end - masters_at));
      block.resize(want);
      ssize_t got = pread_full(sortfd, block.data(), want, end - static_cast<off_t>(want));
      if (got < 0) return set_err(ca, TARV_ERBREADTEMP, errno);
      if (static_cast<size_t>(got) != want || want % e != 0) return set_err(ca, TARV_ERBREADTEMP, EIO);
      if (int rc = load_entries(block)) return rc;
      end -= static_cast<off_t>(want);
    }
    if (bt_load(newindex, nullptr, 0, 0, BT_LOAD_END) != 0) return set_err(ca, TARV_EBTLOAD, errno);
    if (bt_sync(newindex) != 0) return set_err(ca, TARV_EBTSYNC, errno);
    return 0;
  }

  // The entries of one block to the index, last first.
  int load_entries(const std::string& block) {
    const size_t e = entry_len();
    const size_t klen = static_cast<size_t>(ca->keys[0].keylen);
    for (size_t i = block.size() / e; i-- > 0;) {
      const char* p = block.data() + i * e;
      int32_t len, pos;
      std::memcpy(&len, p + klen, sizeof len);
      std::memcpy(&pos, p + klen + sizeof len, sizeof pos);
      if (len < 0 || static_cast<size_t>(len) > klen) return set_err(ca, TARV_ERBREADTEMP, EIO);
      if (bt_load(newindex, p, len, pos, BT_LOAD_ADD) != 0) return set_err(ca, TARV_EBTLOAD, errno);
    }
    return 0;
  }

  // PATH.old: the data file as it is now, complete. A link costs nothing and
  // cannot be half written; where links are refused, a copy forced to disk.
  // It is made under a name of its own and takes the name PATH.old only in
  // the commit, so that a rebuild that fails keeps the PATH.old of before.
  // A rebuild killed between its two renames leaves PATH.old as a second
  // name of the data file in place; then there is nothing to make (and a
  // rename between two names of one file would leave both).
  int keep_old() {
    struct stat now, old;
    if (fstat(ca->fd, &now) == 0 && stat(oldpath.c_str(), &old) == 0 && now.st_dev == old.st_dev &&
        now.st_ino == old.st_ino) {
      return 0;
    }
    oldtmp = oldnewpath;
    if (unlink(oldtmp.c_str()) != 0 && errno != ENOENT) return set_err(ca, TARV_ERBOLD, errno);
    if (link(path.c_str(), oldtmp.c_str()) == 0) return 0;
    int fd = open(oldtmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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
    if (!oldtmp.empty() && rename(oldtmp.c_str(), oldpath.c_str()) != 0) return set_err(ca, TARV_ERBOLD, errno);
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
  Order order;
  std::string path, newpath, keypath, keynewpath, oldpath, oldnewpath, sortpath;
  std::string oldtmp;            // the future PATH.old until the commit
  int newfd = -1;
  bt_handle* newindex = nullptr;
  bool committed = false;        // the new data file is in place
  long line_start = 0;           // where the line scan() hands on next starts
  // The runs: the one being gathered, and those in the scratch file.
  long run_cap = 0;
  std::string runtext;
  std::vector<Ref> refs;
  int sortfd = -1;
  off_t sort_end = 0;                            // the scratch file's length
  std::vector<std::pair<off_t, off_t>> runs;     // [start, end) of each run in it
  std::vector<Cursor> cursors;
  // The group of one primary key, and what settling it needs.
  std::string group_key;
  std::vector<Member> group;
  std::string grouptext;
  std::vector<char> reached;
  std::vector<std::pair<long, size_t>> by_pos;
  std::vector<size_t> kept;
  // Positions of the lines dropped after the scan, reported once all are known.
  std::vector<long> unchained, dropped, passed_over;
  // Positions of every detail record of each kind, in file order: whether a
  // master's chain leads to a detail of another key.
  std::vector<int32_t> details_at[1 + TARV_MAXALT];
  bool details_sorted = false;
  std::vector<size_t> masters_of_key;
  std::vector<char> passed;
  // PATH.new: its next position for a record, and the bytes not written yet.
  long at = 0;
  off_t woff = 0;
  std::string out;
  // The index entries not yet in the scratch file, and where its first
  // entry there is.
  std::string masters;
  off_t masters_at = 0;
};

}  // namespace

long set_rebuild_run_bytes(long bytes) {
  const long before = g_run_bytes;
  g_run_bytes = bytes;
  return before;
}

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

