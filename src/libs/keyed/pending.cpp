// The pending tail: records appended under the lock, kept in memory until
// something needs the file, then written together.
//
// A load appends a master and then its details, each detail linked from the
// one before (or from the master). Written one by one that is an append and
// a link write per record; kept here, a schedule's records and links reach
// the file in a few writes.
//
// Invariant kept by flush_pending, the only writer of pending bytes: a link
// in the file never leads to a record that is not whole in the file. The
// bytes go out in file order, in pieces that never cross a 4096-byte
// boundary (the page a write copies whole); a link whose record ends past the
// piece that holds it goes out with the value it was appended with, and gets
// its new value once every piece is written; links of records already in the
// file that lead into the pending bytes (held links) go last. A writer
// stopped at any point leaves what a writer stopped between two of the
// one-by-one writes left: records that no link or index entry reaches yet.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "src/libs/keyed/keyed_int.h"
#include "utils/src/libs/io/interrupts.h"
#include "utils/src/libs/io/io.h"

namespace keyed {
namespace {

constexpr long kPiece = 4096;
// Pending bytes beyond this are written out at the next append: a long
// chain of details costs a few large writes, not one long wait.
constexpr std::size_t kPendMax = 256 * 1024;

long pend_end(const tarv_ca* ca) { return ca->pend_at + static_cast<long>(ca->pend.size()); }

tarv_ca::Link* find_link(std::vector<tarv_ca::Link>* links, long field) {
  for (tarv_ca::Link& l : *links)
    if (l.field == field) return &l;
  return nullptr;
}

void clear(tarv_ca* ca) {
  ca->pend.clear();
  ca->pend_links.clear();
  ca->held_links.clear();
}

}  // namespace

// Writes len bytes at pos, and the same bytes into the read-ahead block
// where it holds them, so that the block stays what the file holds (a failed
// write leaves the file unknown there: the block is forgotten).
bool write_through(tarv_ca* ca, const char* data, long len, long pos) {
  if (!pwrite_full(ca->fd, data, static_cast<size_t>(len), pos)) {
    const int e = errno;
    drop_readahead(ca);
    errno = e;
    return false;
  }
  const long from = std::max(pos, ca->ra_start);
  const long to = std::min(pos + len, ca->ra_start + ca->ra_len);
  if (ca->ra_len > 0 && from < to) {
    std::memcpy(ca->readahead.data() + (from - ca->ra_start), data + (from - pos), to - from);
  }
  return true;
}

void pend_append(tarv_ca* ca, const std::string& line, long pos) {
  if (ca->pend.empty()) ca->pend_at = pos;
  ca->pend += line;
}

bool pend_link(tarv_ca* ca, long rec, int slot, const char* text) {
  if (ca->pend.empty()) return false;
  const long field = rec + link_slot_at(slot);
  const long end = pend_end(ca);
  std::vector<tarv_ca::Link>* links = &ca->held_links;
  if (field >= ca->pend_at) {
    if (field + kPosDigits > end) return false;
    links = &ca->pend_links;
  } else if (field + kPosDigits > ca->pend_at) {
    return false;
  }
  tarv_ca::Link* l = find_link(links, field);
  if (l == nullptr) {
    links->emplace_back();
    l = &links->back();
    l->field = field;
    l->rec = rec;
    if (links == &ca->pend_links) std::memcpy(l->old_text, ca->pend.data() + (field - ca->pend_at), kPosDigits);
  }
  std::memcpy(l->text, text, kPosDigits);
  l->target_end = end;  // the record just appended ends the pending bytes
  if (links == &ca->pend_links) std::memcpy(ca->pend.data() + (field - ca->pend_at), text, kPosDigits);
  return true;
}

int pend_read(tarv_ca* ca, long pos, long len, char* out) {
  if (ca->pend.empty() || pos + len <= ca->pend_at) return 0;
  if (pos >= ca->pend_at && pos + len <= pend_end(ca)) {
    std::memcpy(out, ca->pend.data() + (pos - ca->pend_at), len);
    return 1;
  }
  // A position no record of this file has (damage): the file answers it.
  return flush_pending(ca) == 0 ? 0 : -1;
}

void overlay_held(const tarv_ca* ca, long pos, char* buf, long len) {
  for (const tarv_ca::Link& l : ca->held_links) {
    if (l.field >= pos && l.field + kPosDigits <= pos + len) std::memcpy(buf + (l.field - pos), l.text, kPosDigits);
  }
}

int flush_pending(tarv_ca* ca) {
  if (ca->pend.empty()) return 0;
  InterruptsHeld held;
  std::string out = ca->pend;
  std::vector<const tarv_ca::Link*> later;
  for (const tarv_ca::Link& l : ca->pend_links) {
    const long piece_end = (l.field / kPiece + 1) * kPiece;
    if (l.field + kPosDigits > piece_end || l.target_end > piece_end) {
      std::memcpy(out.data() + (l.field - ca->pend_at), l.old_text, kPosDigits);
      later.push_back(&l);
    }
  }
  const long end = pend_end(ca);
  for (long at = ca->pend_at; at < end;) {
    const long next = std::min(end, (at / kPiece + 1) * kPiece);
    if (!write_through(ca, out.data() + (at - ca->pend_at), next - at, at)) {
      const int e = errno;
      // Nothing leads to these records yet: the file is cut back to where
      // it ended, as after a failed append.
      if (ftruncate(ca->fd, ca->pend_at) != 0) pwrite_full(ca->fd, kBlankMarker, kMarkerLen, ca->pend_at);
      ca->append_end = -1;
      const long failed_at = ca->pend_at;
      clear(ca);
      reset_all(ca);
      return set_err(ca, TARV_EWRWRITE, e, failed_at);
    }
    at = next;
  }
  for (const tarv_ca::Link* l : later) {
    if (!write_through(ca, l->text, kPosDigits, l->field)) {
      const int e = errno;
      const long failed_at = l->rec;
      clear(ca);
      reset_all(ca);
      return set_err(ca, TARV_ELINKWRITE, e, failed_at);
    }
  }
  for (const tarv_ca::Link& l : ca->held_links) {
    if (!write_through(ca, l.text, kPosDigits, l.field)) {
      const int e = errno;
      const long failed_at = l.rec;
      clear(ca);
      reset_all(ca);
      return set_err(ca, TARV_ELINKWRITE, e, failed_at);
    }
  }
  // The records just written are the likeliest to be read next (the master
  // whose first detail comes next).
  if (static_cast<long>(ca->pend.size()) <= kReadAhead) {
    if (ca->readahead.size() < ca->pend.size()) ca->readahead.resize(ca->pend.size());
    std::memcpy(ca->readahead.data(), ca->pend.data(), ca->pend.size());
    ca->ra_start = ca->pend_at;
    ca->ra_len = static_cast<long>(ca->pend.size());
  }
  clear(ca);
  return 0;
}

bool pend_full(const tarv_ca* ca) { return ca->pend.size() > kPendMax; }

}  // namespace keyed
