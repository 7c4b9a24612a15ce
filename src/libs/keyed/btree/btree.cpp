// Disk B-tree index: page cache, descent, search, insertion with splits,
// deletion without rebalancing, bulk load and the super block.
//
// Everything read from the file is checked before use: page offsets against the
// high-water mark, every page against 24 + 8n + K <= page size and its key-end
// table, each descent against the number of levels and each sibling walk
// against the number of pages in the file.
#include "src/libs/keyed/btree/btree.h"

#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "utils/src/libs/io/io.h"
#include "utils/src/libs/msg/msg.h"

namespace {

constexpr int kSuperLen = 28;
constexpr int kMaxLevels = 64;          // far above what any 32-bit file can hold
constexpr int kMinPageSize = 128;
constexpr int kMaxPageSize = 1 << 20;

// Page header words, 32-bit each.
constexpr int kLeft = 0;
constexpr int kRight = 4;
constexpr int kHigh = 8;
constexpr int kCount = 12;
constexpr int kKeyBytes = 16;
constexpr int kKeys = 20;

constexpr int32_t kLeafHigh = -1;
constexpr int32_t kFreeHigh = -2;

enum BufState { kClean = 0, kDirty = 1, kScratch = 2 };

struct Buf {
  int state = kClean;
  int32_t off = -1;
  std::vector<unsigned char> page;
  int next = -1;
  int prev = -1;
};

// A page unpacked into plain arrays, used to build the new version of a page.
struct Entries {
  int32_t left = -1;
  int32_t right = -1;
  int32_t high = -1;
  std::vector<unsigned char> bytes;
  std::vector<int> ends;      // end of key i within bytes
  std::vector<int32_t> ptrs;

  int count() const { return static_cast<int>(ends.size()); }
  int start(int i) const { return i == 0 ? 0 : ends[i - 1]; }
  int len(int i) const { return ends[i] - start(i); }
  int keybytes() const { return ends.empty() ? 0 : ends.back(); }
};

inline int32_t get32(const unsigned char* p, int off) {
  int32_t v;
  std::memcpy(&v, p + off, 4);
  return v;
}
inline void set32(unsigned char* p, int off, int32_t v) { std::memcpy(p + off, &v, 4); }

// Start of the key-end table: 20 + K rounded down to 4, plus 4.
inline int ends_at(int keybytes) { return ((kKeys + keybytes) & ~3) + 4; }

}  // namespace

struct bt_handle {
  int fd = -1;
  int err = 0;
  bool dirty = false;
  int curidx = -1;
  int32_t curpage = -1;
  bt_cmpfn cmp = nullptr;
  bt_super sb{};
  Buf bufs[BT_NBUFFERS];
  int head = -1;
  int tail = -1;
  struct Step {
    int32_t page;
    int index;
  };
  std::vector<Step> stack;
  std::vector<unsigned char> io;      // byte-swapped copy for writes
  Entries work;                       // page being rebuilt
  Entries work2;
  // Keys handed out by consecutive traversals in one direction must move
  // strictly in that direction; a sibling chain that loops breaks this.
  std::vector<char> lastkey;
  int lastdir = 0;
};

namespace {

bool valid_offset(const bt_handle* h, int32_t off) {
  return off > 0 && off < h->sb.highwater && off % h->sb.pagesize == 0;
}

int32_t page_count(const bt_handle* h) { return h->sb.highwater / h->sb.pagesize; }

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
  if (static_cast<int64_t>(24) + 8LL * n + k > pagesize) return false;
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
  if (n < 0 || k < 0 || 24LL + 8LL * n + k > pagesize) return false;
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

// ---- cache list ---------------------------------------------------------

void unlink_buf(bt_handle* h, int i) {
  Buf& b = h->bufs[i];
  if (b.prev >= 0) h->bufs[b.prev].next = b.next; else h->head = b.next;
  if (b.next >= 0) h->bufs[b.next].prev = b.prev; else h->tail = b.prev;
  b.next = b.prev = -1;
}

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

// ---- page contents ------------------------------------------------------

void load_entries(const unsigned char* p, Entries* e) {
  e->left = get32(p, kLeft);
  e->right = get32(p, kRight);
  e->high = get32(p, kHigh);
  int32_t n = get32(p, kCount);
  int32_t k = get32(p, kKeyBytes);
  int a = ends_at(k);
  e->bytes.assign(p + kKeys, p + kKeys + k);
  e->ends.resize(n);
  e->ptrs.resize(n);
  for (int32_t i = 0; i < n; ++i) {
    e->ends[i] = get32(p, a + 4 * i);
    e->ptrs[i] = get32(p, a + 4 * n + 4 * i);
  }
}

void store_entries(const Entries& e, unsigned char* p, int pagesize) {
  std::memset(p, 0, pagesize);
  int n = e.count();
  int k = e.keybytes();
  set32(p, kLeft, e.left);
  set32(p, kRight, e.right);
  set32(p, kHigh, e.high);
  set32(p, kCount, n);
  set32(p, kKeyBytes, k);
  if (k > 0) std::memcpy(p + kKeys, e.bytes.data(), k);
  int a = ends_at(k);
  for (int i = 0; i < n; ++i) {
    set32(p, a + 4 * i, e.ends[i]);
    set32(p, a + 4 * n + 4 * i, e.ptrs[i]);
  }
}

// bt_inspg: one more key at index idx.
void bt_inspg(Entries* e, int idx, const unsigned char* key, int len, int32_t ptr) {
  int at = e->start(idx);
  e->bytes.insert(e->bytes.begin() + at, key, key + len);
  e->ends.insert(e->ends.begin() + idx, at);
  e->ptrs.insert(e->ptrs.begin() + idx, ptr);
  for (size_t i = idx; i < e->ends.size(); ++i) e->ends[i] += len;
}

// bt_delpg: key idx removed.
void bt_delpg(Entries* e, int idx) {
  int at = e->start(idx);
  int len = e->len(idx);
  e->bytes.erase(e->bytes.begin() + at, e->bytes.begin() + at + len);
  e->ends.erase(e->ends.begin() + idx);
  e->ptrs.erase(e->ptrs.begin() + idx);
  for (size_t i = idx; i < e->ends.size(); ++i) e->ends[i] -= len;
}

// bt_inspg on whole pages: the new version of src with (key, ptr) at index
// idx is built in dst, piece by piece, when it fits (the caller checked).
void inspg_into(const unsigned char* src, unsigned char* dst, int pagesize, int idx,
                const unsigned char* key, int len, int32_t ptr) {
  int32_t n = get32(src, kCount);
  int32_t k = get32(src, kKeyBytes);
  int a = ends_at(k);
  int at = idx == 0 ? 0 : get32(src, a + 4 * (idx - 1));
  int32_t n2 = n + 1;
  int32_t k2 = k + len;
  int a2 = ends_at(k2);
  std::memcpy(dst, src, kCount);
  set32(dst, kCount, n2);
  set32(dst, kKeyBytes, k2);
  std::memcpy(dst + kKeys, src + kKeys, at);
  std::memcpy(dst + kKeys + at, key, len);
  std::memcpy(dst + kKeys + at + len, src + kKeys + at, k - at);
  std::memset(dst + kKeys + k2, 0, a2 - (kKeys + k2));
  const unsigned char* ends = src + a;
  const unsigned char* ptrs = src + a + 4 * n;
  unsigned char* ends2 = dst + a2;
  unsigned char* ptrs2 = dst + a2 + 4 * n2;
  std::memmove(ends2, ends, 4 * idx);
  set32(ends2, 4 * idx, at + len);
  for (int32_t i = idx; i < n; ++i) set32(ends2, 4 * (i + 1), get32(ends, 4 * i) + len);
  std::memcpy(ptrs2, ptrs, 4 * idx);
  set32(ptrs2, 4 * idx, ptr);
  std::memcpy(ptrs2 + 4 * (idx + 1), ptrs + 4 * idx, 4 * (n - idx));
  int used = a2 + 8 * n2;
  std::memset(dst + used, 0, pagesize - used);
}

// Key i of a host-order page; the page passed page_ok, so it lies within K.
inline void bt_keyof(const unsigned char* p, int i, const unsigned char** key, int* len) {
  int32_t n = get32(p, kCount);
  int a = ends_at(get32(p, kKeyBytes));
  int32_t s = i == 0 ? 0 : get32(p, a + 4 * (i - 1));
  int32_t e = get32(p, a + 4 * i);
  (void)n;
  *key = p + kKeys + s;
  *len = e - s;
}

inline int32_t ptr_of(const unsigned char* p, int i) {
  int32_t n = get32(p, kCount);
  return get32(p, ends_at(get32(p, kKeyBytes)) + 4 * n + 4 * i);
}

// Compares a search key with a page key by the key type: <0, 0, >0 in *res.
bool compare(bt_handle* h, const unsigned char* a, int alen, const unsigned char* b, int blen,
             int* res) {
  switch (h->sb.keytype) {
    case BT_KEY_BYTES: {
      int common = alen < blen ? alen : blen;
      int c = common > 0 ? std::memcmp(a, b, common) : 0;
      *res = c != 0 ? c : alen - blen;
      return true;
    }
    case BT_KEY_INT:
    case BT_KEY_INT2: {
      if (alen < 4 || blen < 4) break;
      int32_t x, y;
      std::memcpy(&x, a, 4);
      std::memcpy(&y, b, 4);
      *res = (x > y) - (x < y);
      return true;
    }
    case BT_KEY_FLOAT: {
      if (alen < 4 || blen < 4) break;
      float x, y;
      std::memcpy(&x, a, 4);
      std::memcpy(&y, b, 4);
      *res = (x > y) - (x < y);
      return true;
    }
    case BT_KEY_USER:
      if (h->cmp == nullptr) break;
      *res = h->cmp(reinterpret_cast<const char*>(a), alen, reinterpret_cast<const char*>(b), blen);
      return true;
    default:
      break;
  }
  h->err = BT_ECOMPARE;
  return false;
}

// Binary search of a page: 1 found, 0 not found (idx = insertion point), -1
// comparison impossible. *ptr is the pointer for idx, the high pointer past
// the last key.
int bt_srchpg(bt_handle* h, const unsigned char* p, const unsigned char* key, int len, int* idx,
              int32_t* ptr) {
  int32_t n = get32(p, kCount);
  if (n == 0) {
    *idx = 0;
    *ptr = get32(p, kHigh);
    return 0;
  }
  int lo = 0, hi = n - 1, at = 0;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    const unsigned char* k;
    int klen;
    bt_keyof(p, mid, &k, &klen);
    int c;
    if (!compare(h, key, len, k, klen, &c)) return -1;
    if (c == 0) {
      *idx = mid;
      *ptr = ptr_of(p, mid);
      return 1;
    }
    if (c > 0) {
      lo = mid + 1;
      at = lo;
    } else {
      at = mid;
      hi = mid - 1;
    }
  }
  *idx = at;
  *ptr = at < n ? ptr_of(p, at) : get32(p, kHigh);
  return 0;
}

void ensure_stack(bt_handle* h, int level) {
  if (static_cast<int>(h->stack.size()) < level + 3) h->stack.resize(level + 3 + 3);
}

// Descends from the root to the leaf, by key (key != null) or along the
// first or last pointers (towards_start). The leaf must sit at level
// levels - 1; an inner page that is a leaf too early, or a free page, is
// reported as a broken page. Returns the leaf's buffer or -1.
int bt_seekdown(bt_handle* h, const unsigned char* key, int len, bool towards_start) {
  int levels = h->sb.levels;
  ensure_stack(h, levels);
  h->stack[0].page = h->sb.root;
  for (int level = 0;; ++level) {
    int b = bt_rpage(h, h->stack[level].page);
    if (b < 0) return -1;
    const unsigned char* p = h->bufs[b].page.data();
    int32_t high = get32(p, kHigh);
    if (high == kLeafHigh) {
      if (level != levels - 1) {
        h->err = BT_EPAGE;
        return -1;
      }
      h->stack[level].index = 0;
      return b;
    }
    if (high == kFreeHigh || level >= levels - 1) {
      h->err = BT_EPAGE;
      return -1;
    }
    int idx;
    int32_t ptr;
    int32_t n = get32(p, kCount);
    if (key != nullptr) {
      if (bt_srchpg(h, p, key, len, &idx, &ptr) < 0) return -1;
    } else if (towards_start && n > 0) {
      idx = 0;
      ptr = ptr_of(p, 0);
    } else {
      idx = n;
      ptr = high;
    }
    if (ptr <= 0) {
      h->err = BT_EPAGEOFF;
      return -1;
    }
    ensure_stack(h, level + 1);
    h->stack[level].index = idx;
    h->stack[level + 1].page = ptr;
  }
}

int check_len(bt_handle* h, int len) {
  if (len <= 0) {
    h->err = BT_EKEYSHORT;
    return -1;
  }
  if (len > ((h->sb.pagesize - 36) / 2) - 4) {
    h->err = BT_EKEYLONG;
    return -1;
  }
  return 0;
}

void clear_position(bt_handle* h) {
  h->curpage = -1;
  h->curidx = -1;
  h->lastdir = 0;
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

// Adds (key, ptr) at index idx of the page at level `level` of the last
// descent, splitting pages upwards as needed.
int insert_at(bt_handle* h, int level, int idx, const unsigned char* key, int len, int32_t ptr) {
  std::vector<unsigned char> carry(key, key + len);
  int32_t carry_ptr = ptr;
  for (;;) {
    int32_t off = h->stack[level].page;
    int b = bt_rpage(h, off);
    if (b < 0) return -1;
    {
      const unsigned char* p = h->bufs[b].page.data();
      int32_t n = get32(p, kCount);
      if (idx < 0 || idx > n) {
        h->err = BT_EPAGE;
        return -1;
      }
      // A page takes the key while 24 + 8n + K + length + 8 stays below the
      // page size; a key that would fill it to the last byte splits it.
      int len = static_cast<int>(carry.size());
      if (24LL + 8LL * n + get32(p, kKeyBytes) + len + 8 < h->sb.pagesize) {
        int s = bt_rpage(h, -1);
        if (s < 0) return -1;
        inspg_into(h->bufs[b].page.data(), h->bufs[s].page.data(), h->sb.pagesize, idx,
                   carry.data(), len, carry_ptr);
        return adopt_and_write(h, s, off);
      }
    }
    Entries& e = h->work;
    load_entries(h->bufs[b].page.data(), &e);
    bool leaf = e.high == kLeafHigh;
    bt_inspg(&e, idx, carry.data(), static_cast<int>(carry.size()), carry_ptr);

    // bt_splpg: the first key j at which 24 + 8j + (bytes of keys 0..j)
    // passes half a page is the separator; keys up to it go to a new page on
    // the left, the rest stay at the old offset with the old high pointer.
    int m = e.count();
    int j = 0;
    while (j < m - 1 && 24LL + 8LL * j + e.ends[j] <= h->sb.pagesize / 2) ++j;
    // With keys near the size limit the right part could still overflow by
    // a few bytes; move the split point right while the left part fits.
    auto right_fits = [&](int jj) {
      return 24LL + 8LL * (m - jj - 1) + (e.keybytes() - e.ends[jj]) <= h->sb.pagesize;
    };
    auto left_fits = [&](int jj) {
      int nleft = leaf ? jj + 1 : jj;
      int kleft = leaf ? e.ends[jj] : e.start(jj);
      return 24LL + 8LL * nleft + kleft <= h->sb.pagesize;
    };
    while (!right_fits(j) && j + 1 < m - 1 && left_fits(j + 1)) ++j;
    if (!right_fits(j) || !left_fits(j)) {
      h->err = BT_EPAGE;
      return -1;
    }
    int32_t newoff;
    if (bt_newpage(h, &newoff) != 0) return -1;

    Entries& l = h->work2;
    l.left = e.left;
    l.right = off;
    int nleft = leaf ? j + 1 : j;
    l.high = leaf ? kLeafHigh : e.ptrs[j];
    l.bytes.assign(e.bytes.begin(), e.bytes.begin() + e.start(nleft));
    l.ends.assign(e.ends.begin(), e.ends.begin() + nleft);
    l.ptrs.assign(e.ptrs.begin(), e.ptrs.begin() + nleft);

    std::vector<unsigned char> sep(e.bytes.begin() + e.start(j), e.bytes.begin() + e.ends[j]);
    int32_t old_left = e.left;
    int cut = e.ends[j];
    e.left = newoff;
    e.bytes.erase(e.bytes.begin(), e.bytes.begin() + cut);
    e.ends.erase(e.ends.begin(), e.ends.begin() + j + 1);
    e.ptrs.erase(e.ptrs.begin(), e.ptrs.begin() + j + 1);
    for (int& x : e.ends) x -= cut;

    if (write_entries(h, l, newoff) != 0) return -1;
    if (write_entries(h, e, off) != 0) return -1;
    if (old_left != -1 && set_word(h, old_left, kRight, newoff) != 0) return -1;

    carry = std::move(sep);
    carry_ptr = newoff;
    if (level == 0) {
      // The root split: a new root without keys above the old one.
      int32_t root;
      if (bt_newpage(h, &root) != 0) return -1;
      Entries& r = h->work2;
      r.left = r.right = -1;
      r.high = off;
      r.bytes.assign(carry.begin(), carry.end());
      r.ends.assign(1, static_cast<int>(carry.size()));
      r.ptrs.assign(1, carry_ptr);
      if (write_entries(h, r, root) != 0) return -1;
      h->sb.root = root;
      h->sb.levels += 1;
      h->dirty = true;
      return bt_wsuper(h);
    }
    --level;
    idx = h->stack[level].index;
  }
}

// The start of an insert or delete: the key's length checked, the current
// position cleared (the change moves keys between pages), the descent to the
// leaf, whose buffer goes to *leaf, and the search in it. Returns 1 found
// (*idx = its index), 0 absent (*idx = the insertion point), -1 error.
int seek_leaf(bt_handle* h, const unsigned char* key, int len, int* leaf, int* idx) {
  if (check_len(h, len) != 0) return -1;
  clear_position(h);
  *leaf = bt_seekdown(h, key, len, false);
  if (*leaf < 0) return -1;
  int32_t ptr;
  return bt_srchpg(h, h->bufs[*leaf].page.data(), key, len, idx, &ptr);
}

int unlink_and_free(bt_handle* h, int32_t off, int32_t left, int32_t right) {
  if (left != -1 && set_word(h, left, kRight, right) != 0) return -1;
  if (right != -1 && set_word(h, right, kLeft, left) != 0) return -1;
  return bt_freepage(h, off);
}

}  // namespace

bt_handle* bt_open(const char* path, int flags, int mode) {
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  int fd = open(path, (flags & ~O_ACCMODE) | O_RDWR | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  auto* h = new (std::nothrow) bt_handle;
  if (h == nullptr) {
    close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  h->fd = fd;
  if (bt_reopen(h) != 0) {
    int saved = errno;
    close(fd);
    delete h;
    errno = saved != 0 ? saved : EINVAL;
    return nullptr;
  }
  return h;
}

int bt_close(bt_handle* h) {
  if (h == nullptr) return -1;
  int rc = 0;
  if (h->fd >= 0) {
    if (bt_sync(h) != 0) rc = -1;
    if (close(h->fd) != 0) rc = -1;
    h->fd = -1;
  }
  delete h;
  return rc;
}

int bt_find(bt_handle* h, const char* key, int len, int32_t* position) {
  if (h == nullptr) return -1;
  if (check_len(h, len) != 0) return -1;
  const auto* k = reinterpret_cast<const unsigned char*>(key);
  int b = bt_seekdown(h, k, len, false);
  if (b < 0) {
    release_scratch(h);
    return -1;
  }
  int leaflevel = h->sb.levels - 1;
  int idx;
  int32_t ptr;
  int found = bt_srchpg(h, h->bufs[b].page.data(), k, len, &idx, &ptr);
  if (found < 0) return -1;
  h->stack[leaflevel].index = idx;
  h->curpage = h->stack[leaflevel].page;
  h->lastdir = 0;
  h->err = BT_OK;
  if (found == 1) {
    h->curidx = idx;
    if (position != nullptr) *position = ptr;
    return 0;
  }
  h->curidx = idx - 1;
  return 1;
}

int bt_goto(bt_handle* h, int where) {
  if (h == nullptr) return -1;
  int b = bt_seekdown(h, nullptr, 0, where == BT_BOF);
  if (b < 0) return -1;
  h->curpage = h->stack[h->sb.levels - 1].page;
  h->curidx = where == BT_BOF ? -1 : get32(h->bufs[b].page.data(), kCount);
  h->lastdir = 0;
  return 0;
}

int bt_traverse(bt_handle* h, int direction, char* key, int bufsize, int* len, int32_t* position) {
  if (h == nullptr) return -1;
  bool fwd = direction == BT_FORWARD;
  if (h->curpage == -1 && bt_goto(h, fwd ? BT_BOF : BT_EOF) != 0) return -1;
  int b = bt_rpage(h, h->curpage);
  if (b < 0) return -1;
  const unsigned char* p = h->bufs[b].page.data();
  if (get32(p, kHigh) != kLeafHigh) {
    h->err = BT_EPAGE;
    return -1;
  }
  if (h->lastdir != direction) {
    h->lastdir = 0;
  }
  int32_t n = get32(p, kCount);
  int idx = h->curidx + (fwd ? 1 : -1);
  if (fwd && idx < 0) idx = 0;
  if (!fwd && idx > n - 1) idx = n - 1;
  int32_t hops = 0;
  int32_t limit = page_count(h);
  while (fwd ? idx >= n : idx < 0) {
    int32_t next = get32(p, fwd ? kRight : kLeft);
    if (next == -1) {
      h->curidx = fwd ? n : -1;
      if (len) *len = 0;
      if (position) *position = 0;
      h->err = BT_OK;
      return direction;
    }
    if (++hops > limit) {
      h->err = BT_EPAGEOFF;
      return -1;
    }
    b = bt_rpage(h, next);
    if (b < 0) return -1;
    p = h->bufs[b].page.data();
    if (get32(p, kHigh) != kLeafHigh) {
      h->err = BT_EPAGE;
      return -1;
    }
    h->curpage = next;
    n = get32(p, kCount);
    idx = fwd ? 0 : n - 1;
  }
  h->curidx = idx;
  const unsigned char* k;
  int klen;
  bt_keyof(p, idx, &k, &klen);
  if (klen > bufsize) {
    h->err = BT_EKEYLONG;
    return -1;
  }
  if (h->lastdir == direction) {
    int c;
    if (compare(h, k, klen, reinterpret_cast<const unsigned char*>(h->lastkey.data()),
                static_cast<int>(h->lastkey.size()), &c) &&
        (fwd ? c <= 0 : c >= 0)) {
      h->err = BT_EPAGE;
      return -1;
    }
  }
  h->lastkey.assign(k, k + klen);
  h->lastdir = direction;
  if (klen > 0) std::memcpy(key, k, klen);
  if (len) *len = klen;
  if (position) *position = ptr_of(p, idx);
  h->err = BT_OK;
  return 0;
}

int bt_insert(bt_handle* h, const char* key, int len, int32_t position, int replace) {
  if (h == nullptr) return -1;
  const auto* k = reinterpret_cast<const unsigned char*>(key);
  int b;
  int idx;
  int found = seek_leaf(h, k, len, &b, &idx);
  if (found < 0) return -1;
  int leaflevel = h->sb.levels - 1;
  int rc;
  if (found == 1) {
    if (!replace) {
      h->err = BT_EDUP;
      return -1;
    }
    Entries& e = h->work;
    load_entries(h->bufs[b].page.data(), &e);
    e.ptrs[idx] = position;
    rc = write_entries(h, e, h->stack[leaflevel].page);
  } else {
    rc = insert_at(h, leaflevel, idx, k, len, position);
  }
  release_scratch(h);
  if (rc == 0) h->err = BT_OK;
  return rc;
}

int bt_delete(bt_handle* h, const char* key, int len) {
  if (h == nullptr) return -1;
  const auto* k = reinterpret_cast<const unsigned char*>(key);
  int b;
  int idx;
  int found = seek_leaf(h, k, len, &b, &idx);
  if (found < 0) return -1;
  int level = h->sb.levels - 1;
  if (found == 0) {
    h->err = BT_OK;
    return 1;
  }
  int rc = 0;
  for (;;) {
    int32_t off = h->stack[level].page;
    int pb = bt_rpage(h, off);
    if (pb < 0) {
      rc = -1;
      break;
    }
    Entries& e = h->work;
    load_entries(h->bufs[pb].page.data(), &e);
    bool leaf = e.high == kLeafHigh;
    bool root = level == 0;
    int n = e.count();
    if (idx < 0 || idx > n || (leaf && idx == n)) {
      h->err = BT_EPAGE;
      rc = -1;
      break;
    }
    if (leaf ? (n > 1 || root) : n >= 1) {
      if (idx == n) {
        // The high pointer led to the freed page: the last key's child
        // takes its place.
        e.high = e.ptrs[n - 1];
        bt_delpg(&e, n - 1);
      } else {
        bt_delpg(&e, idx);
      }
      rc = write_entries(h, e, off);
      break;
    }
    if (root) {
      // The last child of a keyless root is gone: the tree is empty.
      e.high = kLeafHigh;
      e.bytes.clear();
      e.ends.clear();
      e.ptrs.clear();
      rc = write_entries(h, e, off);
      if (rc == 0) {
        h->sb.levels = 1;
        h->dirty = true;
        rc = bt_wsuper(h);
      }
      break;
    }
    if (unlink_and_free(h, off, e.left, e.right) != 0) {
      rc = -1;
      break;
    }
    --level;
    idx = h->stack[level].index;
  }
  release_scratch(h);
  if (rc == 0) h->err = BT_OK;
  return rc;
}

int bt_load(bt_handle* h, const char* key, int len, int32_t position, int op) {
  if (h == nullptr) return -1;
  if (op == BT_LOAD_ZAP) return bt_zap(h);
  if (op == BT_LOAD_END) return 0;
  if (op != BT_LOAD_ADD) {
    h->err = BT_ELOADOP;
    return -1;
  }
  if (check_len(h, len) != 0) return -1;
  clear_position(h);
  const auto* k = reinterpret_cast<const unsigned char*>(key);
  int b = bt_seekdown(h, nullptr, 0, true);
  if (b < 0) return -1;
  {
    // Keys must arrive in descending order; anything else would leave an
    // index whose searches miss keys.
    const unsigned char* p = h->bufs[b].page.data();
    if (get32(p, kCount) > 0) {
      const unsigned char* first;
      int flen;
      bt_keyof(p, 0, &first, &flen);
      int c;
      if (!compare(h, k, len, first, flen, &c)) return -1;
      if (c >= 0) {
        h->err = BT_EDUP;
        return -1;
      }
    }
  }
  int32_t carry_ptr = position;
  int32_t child = -1;
  int rc = 0;
  for (int level = h->sb.levels - 1;; --level) {
    int32_t off = h->stack[level].page;
    int pb = bt_rpage(h, off);
    if (pb < 0) {
      rc = -1;
      break;
    }
    Entries& e = h->work;
    load_entries(h->bufs[pb].page.data(), &e);
    bool leaf = e.high == kLeafHigh;
    if (8LL * e.count() + e.keybytes() + len + 32 < h->sb.pagesize) {
      bt_inspg(&e, 0, k, len, carry_ptr);
      rc = write_entries(h, e, off);
      break;
    }
    // Full: a new page to its left takes the key (leaf) or the new page
    // of the level below as its high pointer (inner level).
    int32_t newoff;
    if (bt_newpage(h, &newoff) != 0) {
      rc = -1;
      break;
    }
    Entries& n = h->work2;
    n.left = -1;
    n.right = off;
    n.bytes.clear();
    n.ends.clear();
    n.ptrs.clear();
    if (leaf) {
      n.high = kLeafHigh;
      bt_inspg(&n, 0, k, len, carry_ptr);
    } else {
      n.high = child;
    }
    if (write_entries(h, n, newoff) != 0 || set_word(h, off, kLeft, newoff) != 0) {
      rc = -1;
      break;
    }
    child = newoff;
    carry_ptr = newoff;
    if (level == 0) {
      int32_t root;
      if (bt_newpage(h, &root) != 0) {
        rc = -1;
        break;
      }
      Entries& r = h->work2;
      r.left = r.right = -1;
      r.high = off;
      r.bytes.assign(k, k + len);
      r.ends.assign(1, len);
      r.ptrs.assign(1, newoff);
      if (write_entries(h, r, root) != 0) {
        rc = -1;
        break;
      }
      h->sb.root = root;
      h->sb.levels += 1;
      h->dirty = true;
      rc = bt_wsuper(h);
      break;
    }
  }
  release_scratch(h);
  if (rc == 0) h->err = BT_OK;
  return rc;
}

int bt_zap(bt_handle* h) {
  if (h == nullptr) return -1;
  for (int i = 0; i < BT_NBUFFERS; ++i) {
    h->bufs[i].off = -1;
    h->bufs[i].state = kClean;
    bt_requeue(h, i);
  }
  clear_position(h);
  if (write_empty(h) != 0) return -1;
  h->stack.assign(h->sb.levels + 2, bt_handle::Step{-1, 0});
  h->err = BT_OK;
  return 0;
}

int bt_sync(bt_handle* h) {
  if (h == nullptr) return -1;
  for (int i = h->head; i >= 0; i = h->bufs[i].next) {
    Buf& b = h->bufs[i];
    if (b.state == kDirty && b.off != -1) {
      if (write_page_at(h, b.page.data(), b.off) != 0) return -1;
      b.state = kClean;
    }
  }
  if (bt_wsuper(h) != 0) return -1;
  if (fsync(h->fd) != 0) return -1;
  return 0;
}

int bt_refresh(bt_handle* h) {
  if (h == nullptr) return -1;
  struct stat st;
  if (fstat(h->fd, &st) != 0) return -1;
  return bt_reopen(h);
}

void bt_setcompare(bt_handle* h, bt_cmpfn fn) {
  if (h != nullptr) h->cmp = fn;
}

int bt_errcode(const bt_handle* h) { return h == nullptr ? 0 : h->err; }

int bt_getsuper(const bt_handle* h, bt_super* out) {
  if (h == nullptr || out == nullptr) return -1;
  *out = h->sb;
  return 0;
}

namespace {

// Catalog texts, fetched once per code and kept.
constexpr int kTexts = 15;   // codes 0..12, 13 null handle, 14 null handle for bt_perror
char g_texts[kTexts][256];
bool g_fetched[kTexts];

const char* catalog_text(int number) {
  if (number < 0 || number >= kTexts) number = 13;
  if (!g_fetched[number]) {
    unsigned short len = sizeof g_texts[number];
    issuemsgtobuf(g_texts[number], &len, BT_MSGSET, number, MSG_END);
    g_texts[number][sizeof g_texts[number] - 1] = '\0';
    g_fetched[number] = true;
  }
  return g_texts[number];
}

}  // namespace

const char* str_bterror(bt_handle* h) {
  if (h == nullptr) return catalog_text(13);
  if (h->err == 0 && errno != 0) return std::strerror(errno);
  return catalog_text(h->err >= 0 && h->err <= 12 ? h->err : 13);
}

void bt_perror(bt_handle* h, const char* prefix) {
  const char* text = h == nullptr ? catalog_text(14) : str_bterror(h);
  if (prefix != nullptr && *prefix != '\0') {
    std::fprintf(stderr, "%s: %s\n", prefix, text);
  } else {
    std::fprintf(stderr, "%s\n", text);
  }
}
