// The super block, pages and buffers: the byte order of the super block and
// of pages, the page check every page read or written passes, the five-buffer
// cache with its scratch buffers, new pages (from the free list first) and
// freed pages, and the re-reading of the super block.
#include <endian.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "src/libs/keyed/btree/btree.h"
#include "src/libs/keyed/btree/btree_int.h"
#include "utils/src/libs/io/io.h"

namespace btree_detail {

bool valid_offset(const bt_handle* h, int32_t off) {
  return off > 0 && off < h->sb.highwater && off % h->sb.pagesize == 0;
}

int32_t page_count(const bt_handle* h) { return h->sb.highwater / h->sb.pagesize; }

}  // namespace btree_detail

using namespace btree_detail;

namespace {

bool super_sane(const bt_super& s) {
  if (s.magic != BT_MAGIC) return false;
  if (s.pagesize < kMinPageSize || s.pagesize > kMaxPageSize || s.pagesize % 4 != 0) return false;
  if (s.levels < 1 || s.levels > kMaxLevels) return false;
  if (s.highwater < 2 * s.pagesize || s.highwater % s.pagesize != 0) return false;
  auto ok = [&](int32_t off) { return off > 0 && off < s.highwater && off % s.pagesize == 0; };
  if (!ok(s.root)) return false;
  if (s.freelist != -1 && !ok(s.freelist)) return false;
  return true;
}

void hton_bt_super(const bt_super& s, unsigned char* out) {
  const int32_t w[7] = {s.magic, s.pagesize, s.levels, s.keytype, s.root, s.freelist, s.highwater};
  for (int i = 0; i < 7; ++i) {
    uint32_t v = htobe32(static_cast<uint32_t>(w[i]));
    std::memcpy(out + 4 * i, &v, 4);
  }
}

void ntoh_bt_super(const unsigned char* in, bt_super* s) {
  int32_t w[7];
  for (int i = 0; i < 7; ++i) {
    uint32_t v;
    std::memcpy(&v, in + 4 * i, 4);
    w[i] = static_cast<int32_t>(be32toh(v));
  }
  *s = bt_super{w[0], w[1], w[2], w[3], w[4], w[5], w[6]};
}

inline int32_t swap32(int32_t v) {
  return static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(v)));
}

// Page invariant: 24 + 8n + K <= page size, n and K not negative, and the
// key ends ascending within K, so that every key lies inside the page.
bool page_ok(const unsigned char* p, int pagesize) {
  int32_t n = get32(p, kCount);
  int32_t k = get32(p, kKeyBytes);
  if (n < 0 || k < 0) return false;
  if (page_used(n, k) > pagesize) return false;
  int a = ends_at(k);
  int32_t prev = 0;
  for (int32_t i = 0; i < n; ++i) {
    int32_t e = get32(p, a + 4 * i);
    if (e < prev || e > k) return false;
    prev = e;
  }
  return true;
}

// Converts a page as read from disk to host order. The header words come
// first so that the arrays are only touched once n and K are known to fit.
bool ntoh_page(unsigned char* p, int pagesize) {
  for (int off = 0; off < kKeys; off += 4) set32(p, off, static_cast<int32_t>(be32toh(static_cast<uint32_t>(get32(p, off)))));
  int32_t n = get32(p, kCount);
  int32_t k = get32(p, kKeyBytes);
  if (n < 0 || k < 0 || page_used(n, k) > pagesize) return false;
  int a = ends_at(k);
  for (int32_t i = 0; i < 2 * n; ++i) set32(p, a + 4 * i, swap32(get32(p, a + 4 * i)));
  return page_ok(p, pagesize);
}

// Writes the byte-swapped copy of a host-order page into out.
void hton_page(const unsigned char* p, unsigned char* out, int pagesize) {
  std::memcpy(out, p, pagesize);
  for (int off = 0; off < kKeys; off += 4) set32(out, off, swap32(get32(p, off)));
  int32_t n = get32(p, kCount);
  int a = ends_at(get32(p, kKeyBytes));
  for (int32_t i = 0; i < 2 * n; ++i) set32(out, a + 4 * i, swap32(get32(p, a + 4 * i)));
}

void unlink_buf(bt_handle* h, int i) {
  Buf& b = h->bufs[i];
  if (b.prev >= 0) h->bufs[b.prev].next = b.next; else h->head = b.next;
  if (b.next >= 0) h->bufs[b.next].prev = b.prev; else h->tail = b.prev;
  b.next = b.prev = -1;
}

void init_cache(bt_handle* h) {
  h->head = h->tail = -1;
  for (int i = 0; i < BT_NBUFFERS; ++i) {
    Buf& b = h->bufs[i];
    b.state = kClean;
    b.off = -1;
    b.page.assign(h->sb.pagesize, 0);
    b.prev = i - 1;
    b.next = i + 1 < BT_NBUFFERS ? i + 1 : -1;
  }
  h->head = 0;
  h->tail = BT_NBUFFERS - 1;
  h->io.assign(h->sb.pagesize, 0);
}

}  // namespace

namespace btree_detail {

// A buffer holding a page goes to the tail (most recently used), one holding
// none to the head, where it is taken first.
void bt_requeue(bt_handle* h, int i) {
  Buf& b = h->bufs[i];
  if (b.off != -1) {
    if (h->tail == i) return;
    unlink_buf(h, i);
    b.prev = h->tail;
    if (h->tail >= 0) h->bufs[h->tail].next = i;
    h->tail = i;
    if (h->head < 0) h->head = i;
  } else {
    if (h->head == i) return;
    unlink_buf(h, i);
    b.next = h->head;
    if (h->head >= 0) h->bufs[h->head].prev = i;
    h->head = i;
    if (h->tail < 0) h->tail = i;
  }
}

int write_page_at(bt_handle* h, const unsigned char* page, int32_t off) {
  hton_page(page, h->io.data(), h->sb.pagesize);
  return pwrite_full(h->fd, h->io.data(), h->sb.pagesize, off) ? 0 : -1;
}

int bt_wsuper(bt_handle* h) {
  if (!h->dirty) return 0;
  unsigned char raw[kSuperLen];
  hton_bt_super(h->sb, raw);
  if (!pwrite_full(h->fd, raw, kSuperLen, 0)) return -1;
  h->dirty = false;
  return 0;
}

// Returns the buffer index holding the page at off (or a scratch buffer for
// off -1), or -1 with the handle's code set.
int bt_rpage(bt_handle* h, int32_t off) {
  if (off != -1 && !valid_offset(h, off)) {
    h->err = BT_EPAGEOFF;
    return -1;
  }
  for (int i = h->tail; i >= 0; i = h->bufs[i].prev) {
    Buf& b = h->bufs[i];
    if (b.state != kScratch && b.off == off) {
      if (off == -1) b.state = kScratch;
      bt_requeue(h, i);
      return i;
    }
  }
  int pick = -1;
  for (int i = h->head; i >= 0; i = h->bufs[i].next) {
    if (h->bufs[i].state != kScratch) {
      pick = i;
      break;
    }
  }
  if (pick < 0) {
    h->err = BT_ENOBUF;
    return -1;
  }
  Buf& b = h->bufs[pick];
  if (b.state == kDirty && b.off != -1) {
    if (write_page_at(h, b.page.data(), b.off) != 0) return -1;
    b.state = kClean;
  }
  if (off == -1) {
    b.state = kScratch;
    b.off = -1;
    bt_requeue(h, pick);
    return pick;
  }
  b.off = -1;
  b.state = kClean;
  ssize_t got = pread_full(h->fd, b.page.data(), h->sb.pagesize, off);
  if (got != h->sb.pagesize) {
    // A page inside the high-water mark but past the end of the file: the
    // file was cut short, which is reported as an offset outside the file.
    if (got >= 0) h->err = BT_EPAGEOFF;
    bt_requeue(h, pick);
    return -1;
  }
  if (!ntoh_page(b.page.data(), h->sb.pagesize)) {
    h->err = BT_EPAGE;
    bt_requeue(h, pick);
    return -1;
  }
  b.off = off;
  bt_requeue(h, pick);
  return pick;
}

// Hands a buffer back: a page is checked and, when dirty, written at once.
int bt_wpage(bt_handle* h, int i) {
  Buf& b = h->bufs[i];
  if (b.off == -1) {
    b.state = kClean;
    bt_requeue(h, i);
    return 0;
  }
  if (!page_ok(b.page.data(), h->sb.pagesize)) {
    h->err = BT_EPAGE;
    b.off = -1;
    b.state = kClean;
    bt_requeue(h, i);
    return -1;
  }
  if (b.state == kDirty) {
    if (write_page_at(h, b.page.data(), b.off) != 0) {
      b.off = -1;
      b.state = kClean;
      bt_requeue(h, i);
      return -1;
    }
  }
  b.state = kClean;
  bt_requeue(h, i);
  return 0;
}

// Releases every scratch buffer still held (after a failure half-way).
void release_scratch(bt_handle* h) {
  for (int i = 0; i < BT_NBUFFERS; ++i) {
    if (h->bufs[i].state == kScratch) {
      h->bufs[i].state = kClean;
      h->bufs[i].off = -1;
      bt_requeue(h, i);
    }
  }
}

// The scratch buffer s becomes the page at off, replacing any cached copy.
int adopt_and_write(bt_handle* h, int s, int32_t off) {
  for (int i = 0; i < BT_NBUFFERS; ++i) {
    if (i != s && h->bufs[i].state != kScratch && h->bufs[i].off == off) {
      h->bufs[i].off = -1;
      h->bufs[i].state = kClean;
      bt_requeue(h, i);
    }
  }
  h->bufs[s].off = off;
  h->bufs[s].state = kDirty;
  return bt_wpage(h, s);
}

// Writes the page at off with one header word changed; the new version is
// built in a scratch buffer so the cached page never changes in place.
int set_word(bt_handle* h, int32_t off, int word, int32_t value) {
  int b = bt_rpage(h, off);
  if (b < 0) return -1;
  int s = bt_rpage(h, -1);
  if (s < 0) return -1;
  std::memcpy(h->bufs[s].page.data(), h->bufs[b].page.data(), h->sb.pagesize);
  set32(h->bufs[s].page.data(), word, value);
  return adopt_and_write(h, s, off);
}

int write_entries(bt_handle* h, const Entries& e, int32_t off) {
  int s = bt_rpage(h, -1);
  if (s < 0) return -1;
  store_entries(e, h->bufs[s].page.data(), h->sb.pagesize);
  return adopt_and_write(h, s, off);
}

int bt_newpage(bt_handle* h, int32_t* out) {
  if (h->sb.freelist != -1) {
    int32_t off = h->sb.freelist;
    int b = bt_rpage(h, off);
    if (b < 0) return -1;
    const unsigned char* p = h->bufs[b].page.data();
    int32_t next = get32(p, kLeft);
    // A page taken from the free list must be marked free, and the list must
    // go on to another page: a list that loops is refused here.
    if (get32(p, kHigh) != kFreeHigh || next == off || (next != -1 && !valid_offset(h, next))) {
      h->err = BT_EPAGE;
      return -1;
    }
    h->sb.freelist = next;
    *out = off;
  } else {
    if (h->sb.highwater > INT32_MAX - h->sb.pagesize) {
      errno = EFBIG;
      return -1;
    }
    *out = h->sb.highwater;
    h->sb.highwater += h->sb.pagesize;
  }
  h->dirty = true;
  return bt_wsuper(h);
}

int bt_freepage(bt_handle* h, int32_t off) {
  int b = bt_rpage(h, off);
  if (b < 0) return -1;
  int s = bt_rpage(h, -1);
  if (s < 0) return -1;
  unsigned char* p = h->bufs[s].page.data();
  std::memcpy(p, h->bufs[b].page.data(), h->sb.pagesize);
  set32(p, kLeft, h->sb.freelist);
  set32(p, kHigh, kFreeHigh);
  if (adopt_and_write(h, s, off) != 0) return -1;
  h->sb.freelist = off;
  h->dirty = true;
  return bt_wsuper(h);
}

// Writes the super block and an empty root leaf at one page size, and cuts the
// file to two pages.
int write_empty(bt_handle* h) {
  h->sb.levels = 1;
  h->sb.root = h->sb.pagesize;
  h->sb.freelist = -1;
  h->sb.highwater = 2 * h->sb.pagesize;
  h->dirty = true;
  if (bt_wsuper(h) != 0) return -1;
  std::vector<unsigned char> page(h->sb.pagesize, 0);
  set32(page.data(), kLeft, -1);
  set32(page.data(), kRight, -1);
  set32(page.data(), kHigh, kLeafHigh);
  if (h->io.size() != static_cast<size_t>(h->sb.pagesize)) h->io.assign(h->sb.pagesize, 0);
  if (write_page_at(h, page.data(), h->sb.pagesize) != 0) return -1;
  if (ftruncate(h->fd, h->sb.highwater) != 0) return -1;
  return 0;
}

// Re-reads the super block and resets the cache. 0 or BT_EREOPEN.
int bt_reopen(bt_handle* h) {
  // Nothing cached survives, even when the reload fails: the file may have
  // been changed by another process.
  for (Buf& b : h->bufs) {
    b.off = -1;
    b.state = kClean;
  }
  clear_position(h);
  unsigned char raw[kSuperLen];
  ssize_t got = pread_full(h->fd, raw, kSuperLen, 0);
  if (got == 0) {
    h->sb = bt_super{BT_MAGIC, BT_PAGESIZE, 1, BT_KEY_BYTES, BT_PAGESIZE, -1, 2 * BT_PAGESIZE};
    if (write_empty(h) != 0) return BT_EREOPEN;
  } else {
    if (got != kSuperLen) return BT_EREOPEN;
    bt_super s;
    ntoh_bt_super(raw, &s);
    if (!super_sane(s)) return BT_EREOPEN;
    h->sb = s;
  }
  h->dirty = false;
  h->stack.assign(h->sb.levels + 2, bt_handle::Step{-1, 0});
  init_cache(h);
  clear_position(h);
  return 0;
}

}  // namespace btree_detail
