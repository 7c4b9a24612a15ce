// The contents of one page: unpacking a page into plain arrays and packing it
// again, adding and removing a key, the key comparison of each key type, and
// the binary search of a page.
#include <cstring>
#include <vector>

#include "src/libs/keyed/btree/btree.h"
#include "src/libs/keyed/btree/btree_int.h"

namespace btree_detail {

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

}  // namespace btree_detail
