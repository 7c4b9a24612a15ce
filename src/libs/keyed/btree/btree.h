// Disk B-tree index files: fixed-size big-endian pages mapping a byte-string
// key to a 32-bit record position, with sibling links on every level so that
// sequential reading walks a level without climbing back up.
//
// Results: 0 success, -1 failure with the handle's error code set (an
// operating-system failure leaves the code as it was and errno tells), and the
// other values named at each function. The layer has no locking of its own: the
// keyed-file layer serialises processes with a lock on its data file, calls
// bt_refresh after taking it and bt_sync before releasing it.
#ifndef VZ_KEYED_BTREE_BTREE_H
#define VZ_KEYED_BTREE_BTREE_H

#include <cstdint>

// Every index this system creates has 8192-byte pages and key type 0.
constexpr int BT_PAGESIZE = 8192;
constexpr int32_t BT_MAGIC = 72251;
constexpr int BT_NBUFFERS = 5;
// Longest key of an index with the given page size: two keys and their
// header, key-end and pointer words always fit in a page.
constexpr int bt_max_key(int pagesize) { return ((pagesize - 36) / 2) - 4; }
constexpr int BT_MAXKEY = bt_max_key(BT_PAGESIZE);

// Key types of the super block.
enum : int {
  BT_KEY_BYTES = 0,   // unsigned bytes, a proper prefix sorts first
  BT_KEY_INT = 1,     // first four bytes, 32-bit signed, host order
  BT_KEY_INT2 = 2,
  BT_KEY_FLOAT = 3,   // first four bytes, 32-bit float
  BT_KEY_USER = 4,    // the handle's comparison function
};

// Directions of bt_traverse and positions of bt_goto.
enum : int {
  BT_FORWARD = 2,
  BT_BACKWARD = 3,
  BT_EOF = 2,      // bt_goto: after the last key
  BT_BOF = 3,      // bt_goto: before the first key
};

// Operations of bt_load.
enum : int {
  BT_LOAD_ADD = 0,
  BT_LOAD_END = 2,
  BT_LOAD_ZAP = 3,
};

// Error codes kept in the handle; texts are catalog set 1128, number = code.
enum : int {
  BT_OK = 0,
  BT_EKEYLONG = 1,     // key longer than BT_MAXKEY
  BT_EKEYSHORT = 2,    // key length 0 or less
  BT_EDUP = 3,         // key present, insert without replace
  BT_EPAGEOFF = 4,     // page offset 0, past the high-water mark, below -1 or unaligned
  BT_ENOBUF = 5,       // all five buffers in scratch use
  BT_EPAGE = 8,        // page breaks the invariant 24 + 8n + K <= page size
  BT_ECOMPARE = 9,     // unknown key type, or type 4 without a function
  BT_ELOADOP = 10,     // bt_load with an operation other than 0, 2, 3
  BT_EREOPEN = 11,     // returned (not stored) by a failed reload
};
constexpr int BT_MSGSET = 1128;

// Comparison for key type 4: (search key, length, page key, length), <0, 0, >0.
using bt_cmpfn = int (*)(const char*, int, const char*, int);

// The super block, 28 bytes at offset 0, in host order.
struct bt_super {
  int32_t magic;
  int32_t pagesize;
  int32_t levels;
  int32_t keytype;
  int32_t root;
  int32_t freelist;
  int32_t highwater;
};

struct bt_handle;  // one per open index, from bt_open to bt_close

// Opens (flags | O_RDWR, mode for a created file). An empty file gets a super
// block and an empty root leaf. Null on failure (errno tells).
bt_handle* bt_open(const char* path, int flags, int mode);
// Syncs and closes; frees the handle whatever happens.
int bt_close(bt_handle* h);
// 0 found (position set, key becomes current), 1 absent (current position just
// before the first greater key), -1 error.
int bt_find(bt_handle* h, const char* key, int len, int32_t* position);
// BT_BOF: before the first key; BT_EOF: after the last key.
int bt_goto(bt_handle* h, int where);
// 0 with the key (not NUL-terminated), its length and position; BT_FORWARD or
// BT_BACKWARD (the direction given) when no further key exists; -1 on error.
int bt_traverse(bt_handle* h, int direction, char* key, int bufsize, int* len,
                int32_t* position);
int bt_insert(bt_handle* h, const char* key, int len, int32_t position, int replace);
// 0 removed, 1 not present, -1 error.
int bt_delete(bt_handle* h, const char* key, int len);
// Bulk load of keys in descending order: BT_LOAD_ZAP empties, BT_LOAD_ADD adds
// one key, BT_LOAD_END ends.
int bt_load(bt_handle* h, const char* key, int len, int32_t position, int op);
int bt_zap(bt_handle* h);
int bt_sync(bt_handle* h);
// Drops everything cached and reads the super block again: 0, BT_EREOPEN when
// the reload fails, -1 when the file's status cannot be read.
int bt_refresh(bt_handle* h);

// Text for the handle's error code (errno's text for code 0 with errno set).
const char* str_bterror(bt_handle* h);
void bt_perror(bt_handle* h, const char* prefix);

// The comparison function used for key type 4.
void bt_setcompare(bt_handle* h, bt_cmpfn fn);
// The handle's error code, 0 for a null handle.
int bt_errcode(const bt_handle* h);
// The offset of the leaf page that holds the current key (where the last
// bt_find, bt_goto or bt_traverse left the handle); -1 for none.
int32_t bt_current_page(const bt_handle* h);
// A copy of the super block in host order (levels, root ...); -1 for a null handle.
int bt_getsuper(const bt_handle* h, bt_super* out);

#endif
