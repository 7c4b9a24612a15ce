// Shared between the files of the B-tree layer only (other folders use
// btree.h): the page layout, the handle's fields and the steps one file calls
// in another.
//   btree.cpp          opening, closing, syncing, emptying, error texts
//   btree_buffers.cpp  the super block, reading and checking pages, the buffer
//                      cache, new pages and the free list
//   btree_page.cpp     the contents of one page: keys, pointers, search in it
//   btree_search.cpp   the descent from the root, find and traversal
//   btree_update.cpp   insertion with splits, deletion, bulk load
//
// Page layout (32-bit words, big-endian on disk, host order in the cache):
//   0 left sibling, 4 right sibling (-1 at either end of a level),
//   8 high pointer: the child for keys above the last key of an inner page,
//     -1 on a leaf, -2 on a page of the free list (whose left word links on),
//   12 n, the number of keys, 16 K, the bytes of all keys,
//   20 the keys, packed; then, from ends_at(K), n key ends (each the end of
//   key i within the K bytes) and n pointers (record positions on a leaf,
//   child pages inside).
// Invariant of every page the layer reads or writes: 24 + 8n + K <= page size,
// n and K not negative, key ends ascending within K.
//
// Everything read from the file is checked before use: page offsets against the
// high-water mark, every page against the invariant and its key-end table, each
// descent against the number of levels and each sibling walk against the number
// of pages in the file.
#ifndef VZ_KEYED_BTREE_BTREE_INT_H
#define VZ_KEYED_BTREE_BTREE_INT_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "src/libs/keyed/btree/btree.h"

namespace btree_detail {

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

// The bytes a page of n keys holding K key bytes fills, padding included.
inline int64_t page_used(int64_t n, int64_t k) { return 24 + 8 * n + k; }

// Start of the key-end table: 20 + K rounded down to 4, plus 4.
inline int ends_at(int keybytes) { return ((kKeys + keybytes) & ~3) + 4; }

}  // namespace btree_detail

struct bt_handle {
  int fd = -1;
  int err = 0;
  bool dirty = false;
  int curidx = -1;
  int32_t curpage = -1;
  bt_cmpfn cmp = nullptr;
  bt_super sb{};
  btree_detail::Buf bufs[BT_NBUFFERS];
  int head = -1;
  int tail = -1;
  struct Step {
    int32_t page;
    int index;
  };
  std::vector<Step> stack;
  std::vector<unsigned char> io;      // byte-swapped copy for writes
  btree_detail::Entries work;                       // page being rebuilt
  btree_detail::Entries work2;
  // Keys handed out by consecutive traversals in one direction must move
  // strictly in that direction; a sibling chain that loops breaks this.
  std::vector<char> lastkey;
  int lastdir = 0;
};

namespace btree_detail {

// Key i of a host-order page; the page passed the page check, so it lies within K.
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

// The super block, pages and buffers (btree_buffers.cpp).
bool valid_offset(const bt_handle* h, int32_t off);
int32_t page_count(const bt_handle* h);
int write_page_at(bt_handle* h, const unsigned char* page, int32_t off);
int bt_wsuper(bt_handle* h);
void bt_requeue(bt_handle* h, int i);
int bt_rpage(bt_handle* h, int32_t off);
int bt_wpage(bt_handle* h, int i);
void release_scratch(bt_handle* h);
int adopt_and_write(bt_handle* h, int s, int32_t off);
int set_word(bt_handle* h, int32_t off, int word, int32_t value);
int write_entries(bt_handle* h, const Entries& e, int32_t off);
int bt_newpage(bt_handle* h, int32_t* out);
int bt_freepage(bt_handle* h, int32_t off);
int write_empty(bt_handle* h);
int bt_reopen(bt_handle* h);

// The contents of one page (btree_page.cpp).
void load_entries(const unsigned char* p, Entries* e);
void store_entries(const Entries& e, unsigned char* p, int pagesize);
void bt_inspg(Entries* e, int idx, const unsigned char* key, int len, int32_t ptr);
void bt_delpg(Entries* e, int idx);
void inspg_into(const unsigned char* src, unsigned char* dst, int pagesize, int idx,
                const unsigned char* key, int len, int32_t ptr);
bool compare(bt_handle* h, const unsigned char* a, int alen, const unsigned char* b, int blen,
             int* res);
int bt_srchpg(bt_handle* h, const unsigned char* p, const unsigned char* key, int len, int* idx,
              int32_t* ptr);

// The descent (btree_search.cpp).
int bt_seekdown(bt_handle* h, const unsigned char* key, int len, bool towards_start);
int check_len(bt_handle* h, int len);
void clear_position(bt_handle* h);

}  // namespace btree_detail

#endif
