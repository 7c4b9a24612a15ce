// The bytes of a keyed data file: where each header field lies, how numbers
// and positions are written, how a record starts and how long it is. The
// layer's open, read, write, rebuild and check code all take these facts from
// here, so that the format is written down once.
//
// A 94-byte header line:
//   0 "AH", 2 format version "0001", 6 application revision (4 hex digits),
//   10 file identifier (16, blank-padded), 26 number of alternate keys A (4 hex),
//   30 key table: 12 characters per key (record length, key offset, key length,
//   4 hex digits each), blanks up to 93, 93 "\n".
// Then records, each one line at the position where it was appended:
//   marker "DM" (master) or "D1"/"D2" (detail of alternate key 1/2), A link slots
//   of 8 hex digits, the body (record length of its key), "\n".
// A master's slot k holds its first key-k detail; a detail's first slot holds
// the next detail of the same chain. A deleted record has its link area
// blanked, a record whose writing failed half-way its marker; both stay until
// a rebuild. The index of PATH is PATH.KEY.
#ifndef VZ_KEYED_FORMAT_H
#define VZ_KEYED_FORMAT_H

#include <cstddef>

#include "src/libs/keyed/keyed.h"

namespace keyed {

constexpr int kHeaderLen = 94;          // header line, "\n" included
constexpr char kMagic[] = "AH";
constexpr int kMagicLen = 2;
constexpr char kVersion[] = "0001";     // the newest format this layer reads
constexpr int kNumberLen = 4;           // version, revision, key count, key table fields
constexpr int kOffVersion = 2;
constexpr int kOffApprev = 6;
constexpr int kOffIdent = 10;
constexpr int kIdentLen = 16;
constexpr int kOffNalt = 26;
constexpr int kOffKeys = 30;            // also the length of the header's first piece
constexpr int kKeyEntryLen = 12;        // record length, key offset, key length
constexpr int kKeysLen = 63;            // key table and its padding
constexpr int kOffHeaderEnd = kHeaderLen - 1;
static_assert(kOffKeys + kKeysLen + 1 == kHeaderLen, "the header pieces make one line");
static_assert(kKeyEntryLen * (1 + TARV_MAXALT) <= kKeysLen, "every key fits the key table");

constexpr int kMarkerLen = 2;
constexpr char kRecordMark = 'D';       // first marker character of every live record
constexpr char kMasterMark = 'M';       // second one of a master; a detail's is its key digit
constexpr char kBlankMarker[] = "  ";   // a record no longer valid: deleted, or half written
constexpr int kPosDigits = 8;           // one link slot
constexpr int kMaxRecLen = 30000;       // largest record length a key table may give
constexpr char kIndexSuffix[] = ".KEY";

// Where field f (0 record length, 1 key offset, 2 key length) of key k's
// entry in the key table starts.
constexpr int key_field_at(int k, int f) { return kOffKeys + kKeyEntryLen * k + kNumberLen * f; }
// Where link slot s (0-based) of a record starts.
constexpr int link_slot_at(int s) { return kMarkerLen + kPosDigits * s; }
// Marker and link slots of a file with nalt alternate keys.
constexpr int link_len(int nalt) { return link_slot_at(nalt); }
// A whole record line: link area, body of reclen bytes, "\n".
constexpr int record_size(int nalt, int reclen) { return link_len(nalt) + reclen + 1; }

// The kind of record whose line starts at p (len bytes available): 0 for a
// master, k for a detail of alternate key k (1..nalt), -1 for anything else
// (a blanked or unknown marker).
int marker_kind(const char* p, std::size_t len, int nalt);
// The marker of a record of kind k into out[0..1].
void put_marker(char* out, int k);

// Hexadecimal text fields: written with upper-case digits, right-aligned and
// "0"-padded; read in either case.
void put_hex(char* out, int width, unsigned long v);
bool get_hex(const char* in, int width, long* v);
// Whether the field holds only the digits put_hex writes (no lower case).
bool is_written_hex(const char* in, int width);
// A link slot's 8 hex digits to a position; -1 when the text is not a position.
long extract_recpos(const char* in);

// The whole header line of a new file into out (kHeaderLen bytes).
void format_header(char* out, const char* ident, int apprev, int nalt, const tarv_keydesc* keys);

}  // namespace keyed

#endif
