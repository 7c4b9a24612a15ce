// Keyed data files: fixed-length text records behind a 94-byte header, master
// records indexed by their primary key in a companion B-tree file (path +
// ".KEY"), detail records of up to two alternate keys chained from their master
// through positions kept in the records. Every operation returns 0 or an error
// code that it also stores in the control area; texts come from catalog set 1110.
//
// Locks are fcntl record locks on the data file, and such locks belong to the
// process, not to the descriptor: closing any descriptor of the file drops
// them all, and a lock taken through one control area changes the locks of
// another. A process therefore opens a data file through one control area at
// a time while it holds, or may take, a lock on it.
//
// A rebuild replaces the data file and its index by rename and never changes
// either in place; an open finishes the rename of an index that a rebuild
// killed at the last step left as PATH.KEY.new. An index that is missing,
// empty or damaged is never replaced by an empty one beside a data file that
// holds records.
#ifndef VZ_KEYED_KEYED_H
#define VZ_KEYED_KEYED_H

#include <functional>
#include <string_view>

#include "src/libs/keyed/btree/btree.h"

constexpr int TARV_MSGSET = 1110;
constexpr int TARV_MAXALT = 2;          // alternate keys per file
constexpr int TARV_MSGSIZE = 258;       // message buffers given to tarvopen, tarvclose, msg_tarverr
constexpr int TARV_PATEXTRA = 64;       // pattern buffer = key-0 field length + this

// tarvopen modes (mode & 3 == 3 exclusive; mode & 7 == 7 also accepts an index
// created afresh).
enum : int {
  TARV_SHARED = 1,
  TARV_EXCLUSIVE = 3,
  TARV_NEWINDEX = 7,
};

// tarvopen options.
enum : int {
  TARV_OPT_KEEPPATH = 1,   // the path stays owned by the caller
  TARV_OPT_CREATE = 2,     // create the data file if missing (needs a description)
  TARV_OPT_GROUP = 8,      // created files get group read and write (0660, else 0600)
};

// tarvlock flags.
enum : int { TARV_NOWAIT = 1 };

// tarvread modes.
enum : int {
  TARV_FIRST = 0,
  TARV_NEXT = 1,
  TARV_CURRENT = 2,
  TARV_EQUAL = 3,
  TARV_GE = 4,
  TARV_PATTERN = 5,
  TARV_PATTERN_FROM = 6,
};

// Error codes (catalog set 1110, number = code).
enum : int {
  TARV_OK = 0,
  TARV_ENULLCA = 1,        // null control area (not stored)
  TARV_EBADCA = 2,         // bad magic (not stored)
  TARV_ENOTOPEN = 4,
  TARV_ENOTLOCKED = 5,
  TARV_ENOTUNDERLOCK = 6,  // master not read under the lock
  TARV_EMODE = 7,
  TARV_ENOTFOUND = 8,      // not found, end of index or chain, no current record
  TARV_ENOMASTER = 9,
  TARV_ESEEK = 10,
  TARV_EREAD = 11,
  TARV_ECLOSE = 14,
  TARV_ELOCK = 15,
  TARV_EALREADY = 16,
  TARV_EUNLOCK = 17,
  TARV_ENOMEM = 18,
  TARV_EOPEN = 19,
  TARV_EFLUSH = 20,
  TARV_EOPENLOCK = 22,
  TARV_EHDRSEEK = 23,
  TARV_EHDRREAD = 24,
  TARV_EHDRMAGIC = 25,
  TARV_EHDRIDENT = 26,
  TARV_EHDRVERSION = 27,
  TARV_EHDRNALT = 28,
  TARV_EHDRREAD2 = 29,
  TARV_ECREATE = 30,
  TARV_ECREATELOCK = 31,
  TARV_ECREATEWRITE = 32,
  TARV_ECREATEUNLOCK = 33,
  TARV_EKEYOPEN = 34,
  TARV_EKEYCREATE = 35,
  TARV_ENODESC = 38,
  TARV_EVALMEM = 39,
  TARV_EEXTMEM = 40,
  TARV_EPATLONG = 41,
  TARV_ETRUNC = 42,
  TARV_EKEYNO = 239,
  TARV_EREWSEEK = 240,
  TARV_EREWWRITE = 241,
  TARV_EWRSEEK = 242,
  TARV_EWRWRITE = 243,
  TARV_EKEYCHANGED = 244,
  TARV_EDETNOTUNDERLOCK = 245,
  TARV_ENOCURRENT = 246,
  TARV_EMARKER = 247,
  TARV_ELINKSEEK = 349,
  TARV_ELINKWRITE = 350,
  TARV_ELINKRSEEK = 351,
  TARV_ELINKREAD = 352,
  TARV_ERECLEN = 353,
  TARV_EKEYOFF = 354,
  TARV_EKEYLEN = 355,
  TARV_EBTREFRESH = 453,
  TARV_EBTGOTO = 454,
  TARV_EBTFIND = 455,
  TARV_EBTTRAVERSE = 456,
  TARV_EBTDELETE = 457,
  TARV_EBTSYNC = 458,
  TARV_EBTCLOSE = 459,
  TARV_EBTZAP = 460,
  TARV_EBTINSERT = 461,
  TARV_EBTLOAD = 462,
  TARV_ESORTSETUP = 463,
  TARV_ESORTIN = 464,
  TARV_ESORTOUT = 465,
  TARV_ENEWINDEX = 466,    // the index had to be created: rebuild it
  TARV_ERBNEWREMOVE = 467, // leftover ".new" cannot be removed
  TARV_ERBSEEK = 468,
  TARV_ERBTEMP = 469,      // temporary key file cannot be created
  TARV_ERBNOMEM = 470,
  TARV_ERBNEWCREATE = 471,
  TARV_ERBREAD = 472,
  TARV_ERBWRITENEW = 473,
  TARV_ERBOLD = 474,       // copying to ".old" failed
  TARV_ERBCOPY = 475,      // copying ".new" over the data file failed
  TARV_ERBREMOVE = 476,
  TARV_ERBTRUNC = 477,
  TARV_ERBWRITETEMP = 478,
  TARV_ERBREADTEMP = 479,
  TARV_EUNLOCKEXCL = 480,
  TARV_EEXCL = 481,        // exclusive use for erase or rebuild refused
  TARV_EEXCLRELOCK = 482,  // ... and the read lock could not be set again
};

// Messages the layer issues itself, of catalog set 1110: an internal fault of
// a link update gives kChainPositionBelowOne, kChainsWouldBeDamaged and
// kStoppedToProtectFile on standard error, then the process aborts; a rebuild
// reports on standard output each line it skips (kLineNotARecord) and each
// detail record it drops because no chain of its master leads to it
// (kDetailRecordUnchained).

// One key's layout: record length, key field offset, key field length.
struct tarv_keydesc {
  short reclen;
  short keyoff;
  short keylen;
};

// File layout description, given to create or check a file. The application
// revision found in the file is handed back in apprev by a checking open.
struct tarv_desc {
  const char* ident;             // at most 16 characters
  short apprev;
  short nalt;                    // 0 to 2
  tarv_keydesc keys[1 + TARV_MAXALT];
};

// Pattern selection: (key bytes, pattern, key length, pattern length), non-zero
// on a match. Initially c_patternmatch.
using tarv_matchfn = int (*)(const char*, const char*, int, int);

// One per open file, from tarvopen to tarvclose; this layer's own, read by
// other layers only through the accessors below.
struct tarv_ca;

// Structured error record: a message reference and its arguments as texts.
struct tarv_errrec {
  char catalog[16];
  int set;
  int number;
  int category;                  // left for the caller to set
  int nargs;
  char args[5][256];
};

// Opens a data file and its index. *ca is null on failure and msgbuf (at least
// TARV_MSGSIZE bytes) holds the message; empty on success.
int tarvopen(tarv_ca** ca, const char* path, tarv_desc* desc, int mode, int options,
             char* msgbuf);
// Closes both files, frees the control area, writes any failure's text to msgbuf.
int tarvclose(tarv_ca* ca, char* msgbuf);
// Reads one record (the record length of key keyno) into rec.
int tarvread(tarv_ca* ca, char* rec, int mode, const char* key, int keyno,
             const char* start);
int tarvlock(tarv_ca* ca, int flags);
int tarvunlock(tarv_ca* ca);
int tarvwrite(tarv_ca* ca, const char* rec, int keyno);
int tarvrewrite(tarv_ca* ca, const char* rec, int keyno);
int tarvdelete(tarv_ca* ca, int keyno);
int tarverase(tarv_ca* ca);
int tarvrebuild(tarv_ca* ca);
// Records appended under the lock may be held in memory and written
// together (in an order that never lets a link or the index lead to a record
// not whole in the file); every read, the unlock and the close see them.
// tarvflush writes them out now: for a caller that reads or syncs the file
// through its descriptor. 0 or the code of the failed write.
int tarvflush(tarv_ca* ca);
int tarvsetmatch(tarv_ca* ca, tarv_matchfn fn);

// Whole-file walks, under the lock (5 otherwise), for a reader that visits
// every record: they leave no current record behind them. A non-zero result
// of fn stops the walk, which returns it.
//
// tarvscan: every record in file order, read in large blocks, with its
// position, kind (0 master, k detail of key k) and its whole line (link
// area, body, "\n"). Only lines whose marker and closing "\n" make a record of
// their kind are handed out; anything else (a deleted record, one written
// half-way, damage) is passed over up to its "\n", as a rebuild does. Nothing
// here follows a link or checks a key: the caller trusts no record it meets
// here that the index or a chain would not lead it to.
using tarv_scanfn = std::function<int(long pos, int kind, const char* rec, int size)>;
int tarvscan(tarv_ca* ca, const tarv_scanfn& fn);
// tarvkeys: every key of the index in key order with the position it leads
// to, without reading the records.
using tarv_keyfn = std::function<int(const char* key, int len, long pos)>;
int tarvkeys(tarv_ca* ca, const tarv_keyfn& fn);
// tarvcheck: everything wrong in a data file and its index, read without a
// control area, so that a file that cannot be opened is still examined. data
// is the whole data file as it lies (read by the caller under the file's lock,
// through the descriptor it holds); the index is opened at path + ".KEY" and
// changed in nothing. expected gives what the header must say: the identifier it
// begins with, and the key layout for the application revision the header
// holds (layout returns the number of alternate keys and fills keys[0..A]); a
// file whose header gives no such layout is checked no further. Each finding
// is handed to fn, in this order: the header, records in file order, masters
// in file order (expected.master, when given, is called for each live master after
// the layer's own finding about it, for the caller's rules about a master's
// body), chains master by master, then the index. Returns 0 when the check
// ran, whatever it found; TARV_ENODESC for a null path or fn, TARV_ENOMEM.
//
// A finding's pos is the position (offset in the data file) of the record it
// is about, -1 for the header and for the index file as a whole; page, for a
// finding about a key of the index, the offset in the index file of the leaf
// page that holds it (-1 otherwise); text is what
// was found (the header field, the marker, the master key of a chain or of an
// index key, the index's path for a missing or unreadable index, the index
// layer's text), valid during the call only.
enum : int {
  TARV_CK_SHORT = 1,           // shorter than a header (size found, want the header length)
  TARV_CK_MAGIC,               // header: no magic (text: the two bytes found)
  TARV_CK_VERSION,             // header: a format version this layer does not read
  TARV_CK_APPREV,              // header: application revision not hexadecimal
  TARV_CK_IDENT,               // header: another file identifier (text: all 16 bytes)
  TARV_CK_NALT,                // header: alternate key count; nothing after it is checked
  TARV_CK_KEYTABLE,            // header: key table entry keyno (text: the entry); the same
  TARV_CK_HEADER_END,          // header: no "\n" at its end
  TARV_CK_PARTIAL,             // record at pos without a line end (size: the bytes left)
  TARV_CK_BLANK_LENGTH,        // blanked record at pos of no record length (size)
  TARV_CK_MARKER,              // record at pos: unknown marker (text)
  TARV_CK_LENGTH,              // record at pos: length size, want
  TARV_CK_LINKS,               // record at pos: link area not hexadecimal
  TARV_CK_DUP_MASTER,          // master text at pos stored before, at other
  TARV_CK_CHAIN_NOWHERE,       // chain keyno of master text (at other) links to pos, no record
  TARV_CK_CHAIN_NOT_DETAIL,    // ... links to pos, not a live detail of key keyno
  TARV_CK_CHAIN_LOOP,          // ... comes back to pos
  TARV_CK_CHAIN_SHARED,        // ... reaches pos, which another chain holds
  TARV_CK_CHAIN_OTHER_MASTER,  // ... the detail at pos carries another master key
  TARV_CK_CHAIN_ORDER,         // ... the detail at pos is out of key order
  TARV_CK_UNCHAINED,           // detail at pos (of key keyno) that no chain reaches
  TARV_CK_INDEX_MISSING,       // no index file (text: its path)
  TARV_CK_INDEX_SHORT,         // index shorter than an empty one (text: its path; size, want)
  TARV_CK_INDEX_UNREADABLE,    // not an index file (text: its path)
  TARV_CK_INDEX_ENDLESS,       // the walk of the keys does not end
  TARV_CK_INDEX_ORDER,         // index key text (leading to pos) out of order
  TARV_CK_INDEX_NO_MASTER,     // index key text leads to pos, no live master has it
  TARV_CK_INDEX_WRONG_POS,     // index key text leads to pos, its master is at other
  TARV_CK_INDEX_ERROR,         // the walk of the index failed (text: the index's message)
  TARV_CK_NOT_INDEXED,         // master text at pos is not in the index
  TARV_CK_LAST = TARV_CK_NOT_INDEXED,  // callers number their own kinds above it
};
struct tarv_finding {
  int kind = 0;
  long pos = -1;
  long other = -1;
  long size = 0;
  long want = 0;
  int keyno = 0;
  long page = -1;
  std::string_view text;
};
using tarv_findfn = std::function<void(const tarv_finding&)>;
struct tarv_expected {
  const char* ident = nullptr;
  std::function<int(int apprev, tarv_keydesc* keys)> layout;
  std::function<void(long pos, int apprev, std::string_view key, std::string_view body)> master;
};
int tarvcheck(const char* path, std::string_view data, const tarv_expected& expected,
              const tarv_findfn& fn);

// The header's application revision as a number.
int tarvapprev(tarv_ca* ca);
// The stored code and errno (1 for a null control area, 2 for a bad magic).
int tarverrcheck(tarv_ca* ca, int* code, int* saved_errno);
// Text for the stored code into buf (at least TARV_MSGSIZE bytes), empty for 0.
int msg_tarverr(tarv_ca* ca, char* buf);
// The same message reference ("UtilsCat", set 1110, number = code) and arguments.
int fill_tarverr(tarv_ca* ca, tarv_errrec* rec);

// What other layers may read of an open file. tarv_key gives null outside 0..tarv_nalt(ca); tarv_path never
// gives null.
int tarv_nalt(const tarv_ca* ca);
const tarv_keydesc* tarv_key(const tarv_ca* ca, int keyno);
const char* tarv_ident(const tarv_ca* ca);
const char* tarv_path(const tarv_ca* ca);
int tarv_fd(const tarv_ca* ca);
bt_handle* tarv_index(const tarv_ca* ca);

#endif
