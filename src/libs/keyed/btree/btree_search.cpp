// The descent from the root to a leaf, and the reading operations built on it:
// find, goto and traversal along the leaves' sibling links.
#include <cstring>
#include <vector>

#include "src/libs/keyed/btree/btree.h"
#include "src/libs/keyed/btree/btree_int.h"

using namespace btree_detail;

namespace {

// Keeps the descent stack at least three entries beyond a given level, so that stack[level + 1] is
// always valid; when it grows, it grows by three more, e.g. level 2 on a stack of 4 resizes to 8.
void ensure_stack(bt_handle* h, int level) {
  if (static_cast<int>(h->stack.size()) < level + 3) h->stack.resize(level + 3 + 3);
}

}  // namespace

namespace btree_detail {

// Descends from the root to the leaf, by key (key != null) or along the
// first or last pointers (towards_start). The leaf must sit at level
// levels - 1; an inner page that is a leaf too early, or a free page, is
// reported as a broken page. Returns the leaf's buffer or -1.
int bt_seekdown(bt_handle* h, const unsigned char* key, int len, bool towards_start) {
  // The descent is bounded by the level count, so an inner page that points back at itself ends in
  // BT_EPAGE instead of looping.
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
    // A pointer of zero or below is rejected before anything is read through it.
    if (ptr <= 0) {
      h->err = BT_EPAGEOFF;
      return -1;
    }
    ensure_stack(h, level + 1);
    // Records which child was taken at each level; insert and delete climb back up through these
    // indexes.
    h->stack[level].index = idx;
    h->stack[level + 1].page = ptr;
  }
}

// A length of 0 or less gives BT_EKEYSHORT, and more than bt_max_key of the page size gives
// BT_EKEYLONG.
int check_len(bt_handle* h, int len) {
  if (len <= 0) {
    h->err = BT_EKEYSHORT;
    return -1;
  }
  if (len > bt_max_key(h->sb.pagesize)) {
    h->err = BT_EKEYLONG;
    return -1;
  }
  return 0;
}

// With curpage at -1, the next bt_traverse starts again from the first or last key.
void clear_position(bt_handle* h) {
  h->curpage = -1;
  h->curidx = -1;
  h->lastdir = 0;
}

}  // namespace btree_detail

// Returns 0 and *position if the key is present. Returns 1 if it is absent, leaving curidx one
// before the insertion point so that a forward traverse yields the next greater key.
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

// BOF leaves curidx at -1 so the first forward step reads index 0. EOF leaves it at count so the
// first backward step reads count - 1.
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
  // After a change of direction the order check below is skipped for one step, since the key
  // repeats.
  if (h->lastdir != direction) {
    h->lastdir = 0;
  }
  int32_t n = get32(p, kCount);
  int idx = h->curidx + (fwd ? 1 : -1);
  if (fwd && idx < 0) idx = 0;
  // Clamps a stale index, for example after the page shrank, to the page's last key.
  if (!fwd && idx > n - 1) idx = n - 1;
  int32_t hops = 0;
  // Caps the sibling hops at the file's page count, so a cycle of empty leaves cannot spin
  // forever.
  int32_t limit = page_count(h);
  while (fwd ? idx >= n : idx < 0) {
    int32_t next = get32(p, fwd ? kRight : kLeft);
    if (next == -1) {
      // At the end, the position stays just past the edge, so a step in the other direction
      // returns the last key read. The direction itself is returned as the end marker.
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
  // Along one direction each key must be strictly beyond the previous one. A sibling chain that
  // loops back therefore ends in BT_EPAGE.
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
