// Whole-file walks for a reader that visits every record once: the records
// in the order they lie in the data file, read in large blocks, and the keys
// of the index in key order without reading the records they lead to. A
// reader that would otherwise follow the index to each master pays one read
// per master, in an order that strides the file as it was written; these two
// walks cost a few large reads each.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "src/libs/keyed/keyed_int.h"
#include "utils/src/libs/io/io.h"

namespace keyed {
namespace {

// Large enough that a walk of a big file costs few calls, small enough to
// stay a small part of a reader's memory.
constexpr long kScanBlock = 1024 * 1024;

}  // namespace
}  // namespace keyed

using keyed::kHeaderLen;
using keyed::marker_kind;
using keyed::rec_size;
using keyed::set_err;

int tarvscan(tarv_ca* ca, const tarv_scanfn& fn) {
  if (int rc = keyed::check_ca(ca)) return rc;
  if (!(ca->flags & TARV_F_OPEN)) return set_err(ca, TARV_ENOTOPEN);
  // Only the lock keeps the file as one state from the first block to the
  // last.
  if (!keyed::locked(ca)) return set_err(ca, TARV_ENOTLOCKED);
  if (keyed::flush_pending(ca) != 0) return ca->code;
  struct stat st;
  if (fstat(ca->fd, &st) != 0) return set_err(ca, TARV_EREAD, errno, kHeaderLen);
  const long end = static_cast<long>(st.st_size);
  // buf holds the file's bytes from pos - used on: what a block left of a
  // record cut at its end, then the next block.
  std::vector<char> buf;
  long pos = kHeaderLen;
  long read_to = kHeaderLen;
  std::size_t used = 0;  // bytes of buf before pos
  while (pos < end) {
    const std::size_t have = buf.size() - used;
    const char* p = buf.data() + used;
    // The record's kind from its marker; a line that is not a record of a
    // known kind (blanked, half written, damaged) is passed over to its "\n".
    long len = -1;
    int kind = -1;
    if (have >= static_cast<std::size_t>(keyed::kMarkerLen)) {
      kind = marker_kind(p, have, ca->nalt);
      if (kind >= 0) {
        const long size = rec_size(ca, kind);
        if (static_cast<long>(have) >= size) {
          if (p[size - 1] == '\n') len = size;
          else kind = -1;
        } else if (read_to < end) {
          len = -2;  // the record goes on in the next block
        } else {
          kind = -1;
        }
      }
    } else if (read_to < end) {
      len = -2;
    }
    if (len == -1 && kind < 0) {
      const void* nl = std::memchr(p, '\n', have);
      if (nl == nullptr && read_to < end) {
        len = -2;
      } else {
        len = nl != nullptr ? static_cast<const char*>(nl) - p + 1 : static_cast<long>(have);
      }
    }
    if (len == -2) {
      // Keep the unfinished bytes and read the next block behind them.
      buf.erase(buf.begin(), buf.begin() + static_cast<long>(used));
      used = 0;
      const long want = std::min(keyed::kScanBlock, end - read_to);
      const std::size_t old = buf.size();
      buf.resize(old + static_cast<std::size_t>(want));
      const ssize_t got = pread_full(ca->fd, buf.data() + old, static_cast<std::size_t>(want), read_to);
      if (got < 0) return set_err(ca, TARV_EREAD, errno, read_to);
      if (got != want) return set_err(ca, TARV_EREAD, 0, read_to);
      read_to += want;
      continue;
    }
    if (kind >= 0) {
      if (int rc = fn(pos, kind, p, static_cast<int>(len)); rc != 0) return rc;
    }
    pos += len;
    used += static_cast<std::size_t>(len);
  }
  return set_err(ca, 0);
}

int tarvkeys(tarv_ca* ca, const tarv_keyfn& fn) {
  if (int rc = keyed::check_ca(ca)) return rc;
  if (!(ca->flags & TARV_F_OPEN)) return set_err(ca, TARV_ENOTOPEN);
  if (ca->flags & TARV_F_STANDIN) return set_err(ca, TARV_ENEWINDEX);
  if (!keyed::locked(ca)) return set_err(ca, TARV_ENOTLOCKED);
  if (keyed::flush_pending(ca) != 0) return ca->code;
  // The walk moves the index's position: no read may go on from the record
  // it was at.
  ca->index_lags = false;
  ca->slots[0].state |= TARV_S_NOCUR | TARV_S_LOST;
  ca->slots[0].curpos = 0;
  keyed::reset_details(ca);
  if (bt_goto(ca->index, BT_BOF) != 0) return set_err(ca, TARV_EBTGOTO, errno);
  std::vector<char> key(static_cast<std::size_t>(std::max(255, static_cast<int>(ca->keys[0].keylen))));
  for (;;) {
    int len = 0;
    int32_t p = 0;
    const int rc = bt_traverse(ca->index, BT_FORWARD, key.data(), static_cast<int>(key.size()), &len, &p);
    if (rc == BT_FORWARD) break;
    if (rc != 0) return set_err(ca, TARV_EBTTRAVERSE, errno);
    if (int stop = fn(key.data(), len, p); stop != 0) return stop;
  }
  return set_err(ca, 0);
}
