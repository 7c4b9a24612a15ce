// The changes: insertion, which splits full pages upwards and grows a new root
// when the root splits; deletion, which frees a page left without keys and
// unlinks it from its level, without rebalancing; and the bulk load of keys
// arriving in descending order. Every new version of a page is built in a
// scratch buffer, so a failure leaves the cached pages as they were on disk.
#include <cstring>
#include <vector>

#include "src/libs/keyed/btree/btree.h"
#include "src/libs/keyed/btree/btree_int.h"

using namespace btree_detail;

namespace {

// Reads the page at off, unpacked, into h->work. 0, or -1 with the handle's
// code set.
int read_entries(bt_handle* h, int32_t off) {
  int b = bt_rpage(h, off);
  if (b < 0) return -1;
  load_entries(h->bufs[b].page.data(), &h->work);
  return 0;
}

// The root at old_root split (or, in a bulk load, filled up): a new root above
// it holds the one key that separates old_root from left, the new page on its
// left, and has old_root as its high pointer. The tree grows by one level.
int grow_root(bt_handle* h, int32_t old_root, const unsigned char* key, int len, int32_t left) {
  int32_t root;
  if (bt_newpage(h, &root) != 0) return -1;
  Entries& r = h->work2;
  r.left = r.right = -1;
  r.high = old_root;
  r.bytes.assign(key, key + len);
  r.ends.assign(1, len);
  r.ptrs.assign(1, left);
  if (write_entries(h, r, root) != 0) return -1;
  h->sb.root = root;
  h->sb.levels += 1;
  h->dirty = true;
  return bt_wsuper(h);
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
      // A page takes the key while, with it, it stays below the page size
      // (24 + 8(n + 1) + K + length); a key that would fill it to the last
      // byte splits it.
      int len = static_cast<int>(carry.size());
      if (page_used(n + 1, get32(p, kKeyBytes) + len) < h->sb.pagesize) {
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
    while (j < m - 1 && page_used(j, e.ends[j]) <= h->sb.pagesize / 2) ++j;
    // With keys near the size limit the right part could still overflow by
    // a few bytes; move the split point right while the left part fits.
    auto right_fits = [&](int jj) {
      return page_used(m - jj - 1, e.keybytes() - e.ends[jj]) <= h->sb.pagesize;
    };
    auto left_fits = [&](int jj) {
      int nleft = leaf ? jj + 1 : jj;
      int kleft = leaf ? e.ends[jj] : e.start(jj);
      return page_used(nleft, kleft) <= h->sb.pagesize;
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
    if (level == 0)
      return grow_root(h, off, carry.data(), static_cast<int>(carry.size()), carry_ptr);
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
    if (read_entries(h, off) != 0) {
      rc = -1;
      break;
    }
    Entries& e = h->work;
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
    if (read_entries(h, off) != 0) {
      rc = -1;
      break;
    }
    Entries& e = h->work;
    bool leaf = e.high == kLeafHigh;
    if (page_used(e.count() + 1, e.keybytes() + len) < h->sb.pagesize) {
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
      rc = grow_root(h, off, k, len, newoff);
      break;
    }
  }
  release_scratch(h);
  if (rc == 0) h->err = BT_OK;
  return rc;
}
