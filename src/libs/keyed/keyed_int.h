// Shared by the files of the keyed-file layer only: the control area that
// keyed.h declares opaque, and the helpers that more than one of open.cpp,
// read.cpp, write.cpp, rebuild.cpp and errors.cpp call. Other folders read an
// open file through the accessors of keyed.h.
//
// Nothing read from the file is trusted: positions are checked against the
// header and the file, markers and the closing "\n" are checked on every
// record read, and every walk along a chain stops after as many steps as the
// file has room for records.
#ifndef VZ_KEYED_KEYED_INT_H
#define VZ_KEYED_KEYED_INT_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "src/libs/keyed/format.h"
#include "src/libs/keyed/keyed.h"

constexpr int TARV_MAGIC = 18771;

namespace keyed {
// A block read for records read in file order starts small (a schedule's
// definition is a few kilobytes) and doubles while the reads go on in order;
// no block is longer than kReadAhead.
constexpr long kReadAheadFirst = 4 * 1024;
constexpr long kReadAhead = 64 * 1024;
// A file up to this size is read whole on its first read under the lock.
constexpr long kWholeFileMax = 1024 * 1024;
}  // namespace keyed

// Control-area flags.
enum : int {
  TARV_F_OPEN = 1,
  TARV_F_LOCKED = 2,
  TARV_F_INDEX = 4,
  TARV_F_CALLERPATH = 8,
  TARV_F_PATTERN = 16,
  TARV_F_EXCL = 32,
  TARV_F_GROUP = 64,
  TARV_F_STANDIN = 128,    // the index is an empty stand-in: only a rebuild may use the file
};

// Key-slot state flags.
enum : int {
  TARV_S_NOCUR = 1,      // no current record
  TARV_S_PRELOCK = 2,    // the current record was read before the lock
  TARV_S_LOST = 4,       // the position is lost
};

struct tarv_keyslot {
  int state = TARV_S_NOCUR | TARV_S_LOST;
  long curpos = 0;
  long prevpos = 0;              // details only: predecessor in the chain
  std::vector<char> key;         // primary key length + key-k field length + 1
  std::vector<char> link;        // 2 + 8A + 1, the "0" digits preset
  const tarv_keydesc* desc = nullptr;
  long steps = 0;                // details: links followed since the chain head
};

// One per open file, from tarvopen to tarvclose.
struct tarv_ca {
  int magic = TARV_MAGIC;
  int saved_errno = 0;
  long extra = 0;                // key index or file offset for the message
  short code = 0;
  bt_handle* index = nullptr;
  int fd = -1;
  int flags = 0;                 // TARV_F_*
  int nalt = 0;
  std::vector<char> pattern;     // key-0 field length + 64
  int patlen = 0;
  const char* path = nullptr;    // the caller's, or own_path.c_str()
  std::string own_path;
  char ident[keyed::kIdentLen + 1] = {};
  char apprev[keyed::kNumberLen + 1] = {};
  tarv_matchfn match = nullptr;
  tarv_keydesc keys[1 + TARV_MAXALT] = {};
  tarv_keyslot slots[1 + TARV_MAXALT];
  // Work buffers, and a read-ahead block used only while the lock is held,
  // forgotten on every lock, unlock and change.
  std::vector<char> recbuf;
  std::vector<char> keybuf;
  std::vector<char> index_key;   // the key the index gave for the last position found
  std::vector<char> readahead;
  long ra_start = 0;
  long ra_len = 0;
  long ra_next = 0;              // where the record after the last one read starts
  long ra_want = keyed::kReadAheadFirst;  // size of the next block read in file order
  long ra_run_from = 0;          // the last record read out of order; 0 none
  long ra_run_long = 0;          // the longest recent run read in order from such a record
  bool whole_ok = false;         // locked and nothing written since: a small file may be read whole
  long size_seen = -1;           // file size last looked at; -1 none
  long append_end = -1;          // where this control area's last append ended, under the lock
  // Records appended under the lock and not written yet, and the links that
  // lead into them (pending.cpp). Empty whenever the lock is not held.
  std::string pend;              // the file's bytes from pend_at on
  long pend_at = 0;
  struct Link {
    long field = 0;              // file offset of the link field
    long rec = 0;                // the record it belongs to
    char text[keyed::kPosDigits] = {};      // its new value
    char old_text[keyed::kPosDigits] = {};  // in the pending bytes: the value as appended
    long target_end = 0;         // end of the record the new value leads to
  };
  std::vector<Link> pend_links;  // fields inside the pending bytes
  std::vector<Link> held_links;  // fields of records already in the file
  // Where the masters read under the lock in key order were (read.cpp): a
  // later search for one of them needs no walk down the index. seen_keys
  // holds their keys one after another (key-0 length each, ascending),
  // seen_pos their positions. Forgotten on every lock, unlock and change.
  // After such a search the index's own position lags behind (index_lags)
  // until settle_index puts it where the search would have left it.
  std::string seen_keys;
  std::vector<long> seen_pos;
  bool index_lags = false;
};

namespace keyed {

// Errors (errors.cpp). set_err stores a code, errno and extra number and
// returns the code; check_ca gives 1 for a null control area, 2 for a bad
// magic, else 0.
int set_err(tarv_ca* ca, int code, int err = 0, long extra = 0);
int check_ca(const tarv_ca* ca);
// The text of code for ca into buf (TARV_MSGSIZE bytes).
void format_message(tarv_ca* ca, char* buf, int code);
// The text of a code given without a usable control area (null, bad magic,
// or none made yet) into buf (TARV_MSGSIZE bytes).
void format_code(char* buf, int code);

// The layout of an open file.
inline int link_len(const tarv_ca* ca) { return link_len(ca->nalt); }
inline int rec_size(const tarv_ca* ca, int k) { return record_size(ca->nalt, ca->keys[k].reclen); }

// The byte ranges of the record locks on a data file: every open holds a
// read lock on the first two bytes; updates, and an exclusive open, lock from
// byte 2 to the end; erase and rebuild need a lock no other open allows.
constexpr off_t kOpenLockLen = 2;
constexpr off_t kLockFrom = 2;

// Names a rebuild gives its files beside PATH (and PATH.KEY).
constexpr char kNewSuffix[] = ".new";
constexpr char kOldSuffix[] = ".old";
// The scratch file of a rebuild's sort, unlinked as soon as it is created.
constexpr char kSortSuffix[] = ".sort";

// The memory a rebuild's sort fills with records before it writes them out
// as one sorted run (rebuild.cpp); returns the value before. Tests make it
// small, so that a small file makes many runs.
long set_rebuild_run_bytes(long bytes);

// Locks and the control area's state (open.cpp).
int lock_range(int fd, short type, off_t start, off_t len, bool wait);
// Whether updates are allowed: the update lock or an exclusive open.
bool locked(const tarv_ca* ca);
// No current detail on any chain.
void reset_details(tarv_ca* ca);
// No current record at all and no pattern selection.
void reset_all(tarv_ca* ca);
// Exclusive use for erase (from byte 2) or rebuild (whole file), and giving
// it up again for the open-time read lock.
int take_exclusive(tarv_ca* ca, off_t start);
void restore_open_lock(tarv_ca* ca, bool keep_update_lock);

// Files (open.cpp).
mode_t file_perms(int group);
// Creates a data file that must not exist yet, with its header written
// under a write lock. Any failure removes the file. Returns the descriptor
// or -1 with the code stored.
int build_datafile(tarv_ca* ca, const char* path, const char* header);
std::string index_path(const tarv_ca* ca);
// fsync of the directory of path, for the rename that made path.
int sync_dir(const std::string& path);
// Re-reads the index after another process may have changed it; 0, or the
// code stored.
int refresh_index(tarv_ca* ca);
// Puts in place the index that a rebuild killed at its last step left.
int finish_rebuild(tarv_ca* ca);

// Records (read.cpp).
// Forgets the read-ahead block: on taking or giving up the lock and before
// any change to the file.
void drop_readahead(tarv_ca* ca);
// Forgets where the masters read were: on taking or giving up the lock and on
// every change. The index's position is put right first.
void forget_seen(tarv_ca* ca);
int settle_index(tarv_ca* ca);

// Around every change to the file: records read on the way (a detail chain
// walked to find an insertion point) must not be served after the change.
class ReadaheadGuard {
 public:
  explicit ReadaheadGuard(tarv_ca* ca) : ca_(ca) {
    drop_readahead(ca_);
    forget_seen(ca_);
    ca_->whole_ok = false;
  }
  ~ReadaheadGuard() { drop_readahead(ca_); }
  ReadaheadGuard(const ReadaheadGuard&) = delete;
  ReadaheadGuard& operator=(const ReadaheadGuard&) = delete;

 private:
  tarv_ca* ca_;
};

// The pending tail (pending.cpp). Under the lock, records appended one after
// another are kept in memory and written together, with the links between
// them, when something else needs the file (a read through the index, a
// rewrite, a delete, the unlock, a sync). What reaches the file keeps the
// order a reader and a rebuild rely on: a link is written only once the
// record it leads to is whole in the file.
//
// Appends line (at the file's end, pos) to the pending bytes.
void pend_append(tarv_ca* ca, const std::string& line, long pos);
// Whether the pending bytes are long enough to be written out.
bool pend_full(const tarv_ca* ca);
// Link slot `slot` of the record at rec, set by an append to lead to the
// record just appended: kept with the pending bytes when that record is
// pending. False: not kept, the caller writes it.
bool pend_link(tarv_ca* ca, long rec, int slot, const char* text);
// Copies [pos, pos + len) from the pending bytes: 1 served, 0 the range lies
// before them (the caller reads the file, then overlay_held), -1 (code
// stored) when the range reaches into them only in part and writing them out
// failed.
int pend_read(tarv_ca* ca, long pos, long len, char* out);
// Puts the held links' new values into bytes read from the file at pos.
void overlay_held(const tarv_ca* ca, long pos, char* buf, long len);
// Writes everything pending out; 0 or the code stored.
int flush_pending(tarv_ca* ca);
// Writes len bytes at pos and the same bytes into the read-ahead block where
// it holds them; a failed write forgets the block (errno kept).
bool write_through(tarv_ca* ca, const char* data, long len, long pos);

// The record of key k at pos, link area, body and "\n", checked (247).
int read_record(tarv_ca* ca, int k, long pos, std::vector<char>* out);
// The link area of any record at pos into link (link_len bytes).
int read_hdr(tarv_ca* ca, long pos, char* link);
// Whether a walk of `steps` records is longer than the file has room for.
bool past_bound(tarv_ca* ca, long steps);
// The key of a key-k body: the primary key, for a detail followed by its
// key-k field; NUL-terminated.
void make_key(const tarv_ca* ca, int k, const char* body, std::vector<char>* key);
// Whether a detail record carries the primary key of the current master.
bool of_current_master(const tarv_ca* ca, const std::vector<char>& rec);
// The first key-k detail of the current master (0 for none).
int chain_head(tarv_ca* ca, int k, long* head);
// The next position in a detail chain, from the first slot of a detail.
long next_of(const std::vector<char>& rec);

}  // namespace keyed

#endif
