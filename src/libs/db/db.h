// The master database: seven keyed data files reached through one access handle
// per user, the schedule records of "mastsked" and the calendar records of
// "calendars". Every operation returns a small code (table below) that it also
// keeps in the handle; m_access_err_msg turns the kept code into a text.
// The handle and its files live in db.cpp, schedule records in sched.cpp,
// calendar records in cal.cpp, what both kinds of record share in records.cpp,
// the undo journal of a change (its format, begin, commit and undo) in
// journal.cpp (db_int.h is the layer's own header).
#ifndef VZ_DB_DB_H
#define VZ_DB_DB_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/libs/opts/opts.h"

// The access handle. Opaque: created by m_open_data_access, released by
// m_close_data_access, handed to every m_ operation.
struct m_dbhandle;

// Handle result codes; texts are catalog set 2076, number = code.
enum : int {
  M_OK = 0,
  M_NOMEM = 1,        // no memory for a new handle
  M_NOTHANDLE = 2,    // the record given is not a handle
  M_NOTOPEN = 3,      // unlock or update of a file that is not open
  M_NOHANDLE = 4,     // no handle given
  M_NEWERREV = 5,     // "parameters" or "prompts" of a newer application revision
  M_END = 6,          // nothing more: end of a walk over records, lines or dates
  M_NOTFOUND = 7,     // no such schedule or calendar, or the date is not in it
  M_TMPFILE = 8,      // temporary file cannot be created (with errno)
  M_TEXTFILE = 9,     // writing a schedule's text file failed (with errno)
  M_PARM10 = 10,      // parameter access refused
  M_PARM11 = 11,
  M_PARM12 = 12,
  M_INCOMPLETE = 13,  // a schedule or calendar marked half-stored (the handle
                      // keeps its name for the text, which names the rebuild)
  M_KEYED = 14,       // keyed-file failure; the text is in the handle
  M_NOFILE = 15,      // the database file does not exist
  M_PENDING = 16,     // an interrupted change left its undo journal (the
                      // handle keeps the journal's name for the text)
  M_JOURNAL = 17,     // an undo journal cannot be written, read or removed;
                      // the text is in the handle
  M_OLDJOURNAL = 18,  // the undo journal is of an earlier release and is not
                      // applied (the handle keeps its name for the text)
  M_BADJOURNAL = 19,  // the undo journal is not complete and is not applied
                      // (the handle keeps its name for the text)
};

// Database files: index (0..6) for get_db_filename, 1-based file number for
// m_check_db_version, m_fill_access_err and m_open_file.
enum : int {
  M_IDX_MASTSKED = 0, M_IDX_JOBS = 1, M_IDX_JOBSCHED = 2, M_IDX_RESOURCES = 3,
  M_IDX_PROMPTS = 4, M_IDX_PARMS = 5, M_IDX_CALENDARS = 6,
};
enum : int {
  M_FILE_MASTSKED = 1, M_FILE_JOBS = 2, M_FILE_JOBSCHED = 3, M_FILE_RESOURCES = 4,
  M_FILE_CALENDARS = 5, M_FILE_PARMS = 6, M_FILE_PROMPTS = 7,
};

constexpr int M_MSG_SIZE = 1024;     // error text buffers handed to m_ functions
constexpr int M_PATH_SIZE = 4096;    // full file names
constexpr int M_SHORTNAME_SIZE = 17; // bare file names
constexpr int M_LINE_SIZE = 129;     // one stored definition line and its NUL
constexpr int M_LINE_WIDTH = 128;    // text field of a stored definition line
constexpr char M_KEY_SEP = 0x1F;     // between the two parts of a remembered key or pattern
constexpr int M_REMEMBERED_SIZE = 34;

// Workstation and schedule names hold at most kCpuNameMax characters (the
// options layer's, where workstation names are first read), 8 in a database
// of version 0: the width of each of the two names in a schedule's key.
constexpr int m_name_width(short version) { return version == 0 ? 8 : kCpuNameMax; }

// A schedule, in memory (the same offsets for every database version).
struct m_sched_rec {
  char cpu[16];       // workstation name, blank-padded
  char sched[16];     // schedule name, blank-padded
  char text[47];      // carried unchanged for the programs that maintain schedules
  char flag;          // one character; a blank for version 0
  char field_a[8];    // carried unchanged
  char field_b[8];    // carried unchanged
  std::int32_t date;  // date epoch, 0 for none
};
static_assert(sizeof(m_sched_rec) == 100);

// A calendar's master record, in memory.
struct m_cal_rec {
  char name[8];       // blank-padded
  char text[64];      // carried unchanged
};
static_assert(sizeof(m_cal_rec) == 72);

// Stored record lengths.
constexpr int M_SCHED_LEN_V0 = 82, M_SCHED_LEN = 138;
constexpr int M_LINE_LEN_V0 = 182, M_LINE_LEN = 198;
constexpr int M_CAL_LEN = 104, M_CALDATE_LEN = 50;
// Stored fields that keys are made of: a schedule's key is its workstation and
// name (m_name_width each), a definition line's the schedule's key and the
// line's number; a calendar's key is its name, a date's the name and the date.
constexpr int M_LINE_NO_WIDTH = 6;
constexpr int M_CAL_NAME_WIDTH = sizeof(m_cal_rec::name);
constexpr int M_DATE_WIDTH = 10;

// A structured error: a catalog message reference with its arguments.
struct m_err_record {
  char catalog[32];   // "VortalaCat" or "UtilsCat"
  int set;            // 2076 or 1110
  int number;
  int category;       // 17 no memory, 15 file/system, 14 parameter access, 2 other
  int errnum;         // operating-system error argument, 0 for none
  int nargs;          // number of text arguments in args
  char args[5][258];
};

// ---- Files, handle, locks, version ----------------------------------------

// Full name (buffer of M_PATH_SIZE) and bare name (M_SHORTNAME_SIZE) of the
// file of that index; returns full_name, or nullptr for an index outside 0..6.
char* get_db_filename(int index, char* full_name, char* short_name);

int m_open_data_access(m_dbhandle** handle, short caller, char* msgbuf, short version);
int m_close_data_access(m_dbhandle** handle);
// The application revision of the file of that number, through a handle of its
// own that opens and closes the file: call it only while this process holds no
// lock on that file, since closing any descriptor of a file drops them all.
int m_check_db_version(int file_number, short caller, char* msgbuf, short* version);
int m_get_db_version(m_dbhandle* handle, short* version);
int m_da_check(m_dbhandle* handle, int* code, int* detail);

int m_lock_schedules(m_dbhandle* handle);
int m_unlock_schedules(m_dbhandle* handle);
int m_lock_calendars(m_dbhandle* handle);
int m_unlock_calendars(m_dbhandle* handle);
int m_lock_jobs(m_dbhandle* handle);
int m_unlock_jobs(m_dbhandle* handle);
int m_lock_resources(m_dbhandle* handle);
int m_unlock_resources(m_dbhandle* handle);
int m_lock_parms(m_dbhandle* handle);
int m_unlock_parms(m_dbhandle* handle);
int m_lock_prompts(m_dbhandle* handle);
int m_unlock_prompts(m_dbhandle* handle);

// Text for the handle's code into buffer (at least M_MSG_SIZE bytes); *length
// receives its length (0 and an empty text for M_OK). Returns the code.
int m_access_err_msg(m_dbhandle* handle, char* buffer, unsigned short* length);
int m_fill_access_err(m_dbhandle* handle, int file_number, m_err_record* record);

// Creates a new temporary file exclusively, with an unpredictable name, in the
// first usable of $TMPDIR, /usr/tmp, /tmp; its name goes to path (M_PATH_SIZE).
// Returns the stream open for writing, or nullptr with M_TMPFILE in the handle.
std::FILE* make_tmp_file(m_dbhandle* handle, char* path);

// Lock requests wait for a lock held by another process (the default), or,
// with nowait set, fail at once with M_KEYED and the keyed-file text.
int m_set_nowait(m_dbhandle* handle, int nowait);

// The undo journal of a change to "mastsked" or "calendars": a command that
// changes schedules or calendars writes it whole beside the data file, under
// the file's lock, before its first change, and removes it after its last; its
// removal is the moment the change takes effect. A journal found under the
// lock therefore belongs to a command that died, and only a rebuild may finish
// it (it puts back the state before that command).
//
// Full name of the journal (path holds M_PATH_SIZE bytes) for M_FILE_MASTSKED
// or M_FILE_CALENDARS; returns M_OK, or M_NOFILE for another file number.
int m_journal_path(int file_number, char* path);
// M_OK when the file has no journal; M_PENDING when it has one (or when that
// cannot be told: anything at the journal's name counts), the name kept for
// the text.
int m_change_pending(m_dbhandle* handle, int file_number);
// m_lock_schedules and m_lock_calendars, and the writers that take those locks
// themselves, refuse with M_PENDING (the lock released again) while the file has a
// journal: nothing reads or changes a database that an interrupted command
// left half changed. Only the commands that check a database or finish such
// a change set pending_ok.
int m_set_pending_ok(m_dbhandle* handle, int pending_ok);

// A change of schedules or calendars as one unit: under the file's lock the
// caller begins it (the journal of the state before is written whole), makes
// its changes, forces the file to disk (m_sync_file) and commits it (the
// journal goes). A change that stops in between keeps its journal, and the
// rebuild undoes it (m_undo_change). journal.cpp describes the format.
//
// Begins a change of these schedules (workstation, name) or calendars, each
// key once: journals whether each is stored and what. M_OK; M_JOURNAL when a
// name cannot be journaled or the journal cannot be written whole (there is
// then no journal), or the code of the read that failed.
int m_begin_change_schedules(m_dbhandle* handle,
                             std::span<const std::pair<std::string, std::string>> keys);
int m_begin_change_calendars(m_dbhandle* handle, std::span<const std::string> names);
// Commits the change: removes the journal of M_FILE_MASTSKED or
// M_FILE_CALENDARS (also one that nothing was changed under). M_OK once it is
// removed, and then the change counts for every reader; *unsynced (may be
// null) receives errno when the removal could not be forced to disk, so that
// a crash of the system could still bring the journal back. M_JOURNAL when it
// is still there, M_NOFILE for another file.
int m_commit_change(m_dbhandle* handle, int file_number, int* unsynced);
// What m_undo_change did: keys put back, the key it stopped at ("WS#NAME" or
// the calendar's name; empty when it did not stop at a key), and errno when
// the journal's removal could not be forced to disk.
struct m_undo_result {
  int entries = 0;
  std::string failed;
  int unsynced = 0;
};
// Puts every key of the journal back as it was before the change: removes
// what is stored under it now (complete or half-stored), stores the saved
// version if there was one, forces the file to disk and removes the journal.
// The caller holds the file's lock. Undoing again after an interrupted undo
// gives the same result. M_OK; M_JOURNAL (unreadable), M_OLDJOURNAL or
// M_BADJOURNAL when the journal cannot be used, or the code of the write or
// sync that failed: the journal then stays for the next rebuild.
int m_undo_change(m_dbhandle* handle, int file_number, m_undo_result* result);
// Removes the new files of journals whose writing was interrupted (never
// renamed into place, so never in force); returns how many.
int m_remove_unfinished_journals(int file_number);
// The number of entries of the file's journal, -1 when it cannot be used.
int m_journal_entries(int file_number);

// Forces the data file of that number and its index to disk while the caller
// keeps its lock: what a command changed must be on disk before its undo
// journal goes. The file must be open (M_NOTOPEN otherwise); M_KEYED on failure.
int m_sync_file(m_dbhandle* handle, int file_number);

// The whole data file of that number as it lies on disk, read through the
// descriptor that the handle already holds. A second descriptor of the same
// file must never be opened and closed while the file is locked: closing any
// descriptor of a file drops every lock the process holds on it. The file
// must be open (M_NOTOPEN otherwise).
int m_read_raw(m_dbhandle* handle, int file_number, std::string* data);

// The key table this layer writes into the file of that index (0..6) for the
// database version: record length, key field offset and key field length of
// key 0 and then of each alternate key. Returns the number of alternate keys,
// or -1 for an index outside 0..6.
int m_key_layout(int index, short version, short keys[3][3]);

// Checks the database file of that number and its index with the keyed
// layer's check (tarvcheck in keyed.h: every finding with its record
// position, in the order given there). data is the whole file as it lies:
// read under the file's lock through m_read_raw, or by its name when this
// layer cannot open it (this process then holds no lock on it to lose). For
// "mastsked" and "calendars" a master that carries the half-stored mark adds
// a finding M_CK_INCOMPLETE (pos: the master's, text: its key) after the keyed
// layer's own finding about that master. 0 when the check ran, whatever it
// found; 15 for another file number, 14 with the text when it could not run.
struct tarv_finding;
constexpr int M_CK_INCOMPLETE = 100;   // above every kind of the keyed layer
using m_checkfn = std::function<void(const tarv_finding&)>;
int m_check_file(m_dbhandle* handle, int file_number, std::string_view data,
                 const m_checkfn& fn);

// Whether this process may make a missing database file (empty, on the master
// workstation) when it first opens it, as a handle of any kind would do it.
// Off until turned on: a lost database is never replaced by an empty one in
// silence. Only the laying out of a new database turns it on; every other
// program gets M_NOFILE (M_KEYED for "calendars", "prompts" and "parameters") for a
// missing file.
void m_set_create_missing(int allow);

// Opens the file of that number if it is not open yet (creating it empty on the
// master workstation when m_set_create_missing allows it). Returns the code.
int m_open_file(m_dbhandle* handle, int file_number);
// Compacts the data file of that number and rebuilds its index; needs the file
// to be in use by no other process.
int m_rebuild_file(m_dbhandle* handle, int file_number);

// A master record whose filler begins with this character is still being
// written: its detail records may be incomplete. The writers set it before the
// first detail and clear it after the last; m_remove_incomplete, run after a
// rebuild, deletes what a killed writer left behind. The readers never hand
// out such a record: m_find_schedules, m_read_schedule, m_read_sched_info,
// m_find_calendar, m_read_cal_info, m_read_cal_dates and m_date_in_calendar give
// M_INCOMPLETE for it. A writer keeps the file's lock from setting the mark to
// clearing it, and a read without that lock waits for a writer at work to
// finish (the keyed layer takes a shared lock around each such read), so a
// mark that a reader meets is always one that a killed writer left.
constexpr char M_INCOMPLETE_MARK = '*';
constexpr int M_SCHED_FILLER_V0 = 50, M_SCHED_FILLER = 106, M_CAL_FILLER = 72;
// Deletes every master record (with its details) of "mastsked" or "calendars"
// that carries the mark; *removed (may be null) receives how many.
int m_remove_incomplete(m_dbhandle* handle, int file_number, int* removed);

// ---- Schedule records ------------------------------------------------------

// Stored (version-dependent) to in-memory form and back.
void sched_i_2_sched_e(const char* stored, m_sched_rec* rec, short version);
void sched_e_2_sched_i(const m_sched_rec* rec, char* stored, short version);

// text1 cut or blank-padded to width1, then text2 likewise to width2 when text2
// is given; NUL-terminated, in one buffer that every call reuses.
char* make_2_key(int width1, const char* text1, int width2, const char* text2);
// field1 without trailing white space and, when field2 is given, 0x1F and field2
// without trailing white space. dest holds M_REMEMBERED_SIZE bytes.
void remember_key(char* dest, int width1, const char* field1, int width2, const char* field2);
int same_key(const char* cpu, const char* sched, const char* remembered);

// Pattern matchers for the schedule key (two fields of 8 or of 16 characters);
// pattern = workstation pattern, 0x1F, schedule pattern.
int match_2_fields(const char* key, const char* pattern, int key_len, int pattern_len);
int match_exp_cpu_sched(const char* key, const char* pattern, int key_len, int pattern_len);

// cursor 0 starts a walk, 1 continues it, 2 re-positions at the schedule named
// in rec. M_OK found, M_END no further match, M_INCOMPLETE the next match is
// half-stored (the walk can go on after it).
int m_find_schedules(m_dbhandle* handle, const char* cpu_pattern, const char* sched_pattern,
                     int* cursor, m_sched_rec* rec);
// The named schedule's master record by its exact key (no patterns), which
// becomes the remembered one. M_OK, M_NOTFOUND no such schedule, M_INCOMPLETE
// half-stored.
int m_read_sched_info(m_dbhandle* handle, const char* cpu, const char* sched, m_sched_rec* rec);
// cursor 0 reads the first stored line of the schedule, other values the next
// one. line holds M_LINE_SIZE bytes. M_OK a line, M_END after the last,
// M_NOTFOUND no schedule, M_INCOMPLETE the schedule is half-stored.
int m_read_schedule(m_dbhandle* handle, const char* cpu, const char* sched, char* line,
                    int* cursor);

// The continuation convention of stored definition lines: a stored line of
// exactly 127 characters whose last is a backslash continues on the next stored
// line; the backslash is not part of the text. m_write_schedule cuts every line
// that would not come back as it is into such pieces; every reader of the text
// goes through m_read_schedule_piece or m_read_schedule_text.
constexpr int M_PIECE_LEN = 127;
constexpr bool m_line_continues(std::string_view stored) {
  return stored.size() == static_cast<std::size_t>(M_PIECE_LEN) && stored.back() == '\\';
}

// The next stored line of the schedule as m_read_schedule reads it (same cursor,
// same codes), with a continuation backslash removed: *line_ends is false when
// the logical line goes on in the next piece. A joined line of any length is
// read one stored line at a time, so it costs no more than piece (M_LINE_SIZE).
// Inline so that it applies the convention to whatever m_read_schedule a
// program links.
inline int m_read_schedule_piece(m_dbhandle* handle, const char* cpu, const char* sched,
                                 char* piece, int* cursor, bool* line_ends) {
  const int rc = m_read_schedule(handle, cpu, sched, piece, cursor);
  *line_ends = true;
  if (rc != 0) return rc;
  const std::size_t len = strnlen(piece, M_LINE_SIZE);
  if (m_line_continues(std::string_view(piece, len))) {
    piece[len - 1] = '\0';
    *line_ends = false;
  }
  return rc;
}

// The schedule's whole text, one string per logical line (continuations
// joined), appended to lines. M_OK when all of it was read, else the code of
// m_read_schedule (M_NOTFOUND no schedule, M_INCOMPLETE half-stored, ...).
int m_read_schedule_text(m_dbhandle* handle, const char* cpu, const char* sched,
                         std::vector<std::string>* lines);

// Stores a schedule with its definition lines under the schedules lock,
// replacing a stored schedule of the same workstation and name. Trailing white
// space is dropped; a line that would not be read back as it is (longer than
// 128 characters, or one piece that m_line_continues would take as continued)
// is stored as pieces of 126 characters and a backslash, then the rest.
int m_write_schedule(m_dbhandle* handle, const m_sched_rec* rec,
                     std::span<const std::string> lines);
// Removes the schedule and its lines; M_NOTFOUND when it does not exist.
int m_delete_schedule(m_dbhandle* handle, const char* cpu, const char* sched);

// ---- Every schedule once: the nightly walk -------------------------------

// The selection visits every schedule; following the index to each master
// and its chain costs a read per schedule in an order that strides the file.
// These two walks read it in file order and the index in key order, in a few
// large reads, under the schedules lock (M_KEYED with the keyed layer's text
// otherwise). A non-zero result of fn stops a walk, which returns it.

// A master record met in file order, with its text when its chain leads on
// through the file (as the writers leave it): text_whole, and text as the
// pieces m_read_schedule_piece gives, logical lines joined by "\n", no "\n"
// after the last (has_lines: at least one stored line). Without text_whole
// the text must be read along the chain (m_read_schedule), which reports
// what stopped the walk here. Nothing here is checked against the index:
// a master that the index does not lead to is no schedule of the database.
struct m_scanned_sched {
  long pos = 0;                   // position of the master record
  const char* key = nullptr;      // the stored key: two names of the version's width
  int key_len = 0;
  bool marked = false;            // half-stored (M_INCOMPLETE_MARK)
  bool text_whole = false;
  bool has_lines = false;
  std::string_view text;          // valid during the call only
  // Where text lies: the callee may take it (std::move) instead of copying,
  // for a text it keeps past the call.
  std::string* text_buffer = nullptr;
};
using m_sched_scanfn = std::function<int(const m_scanned_sched&)>;
int m_scan_schedules(m_dbhandle* handle, const m_sched_scanfn& fn);
// Every key of the schedules' index in key order with the position of the
// master it leads to, without reading the masters.
using m_sched_keyfn = std::function<int(const char* key, int key_len, long pos)>;
int m_index_schedules(m_dbhandle* handle, const m_sched_keyfn& fn);

// ---- Calendar records ------------------------------------------------------

void cal_i_2_cal_e(const char* stored, m_cal_rec* rec);
void cal_e_2_cal_i(const m_cal_rec* rec, char* stored);

int m_find_calendar(m_dbhandle* handle, const char* pattern, int* cursor, m_cal_rec* rec);
int m_read_cal_info(m_dbhandle* handle, const char* name, m_cal_rec* rec);
// Dates not before *from, at most *count (the capacity of dates), ascending.
// M_OK: *count returned and *from = the day after the last; M_END none left. After
// the last day of the 32-bit epoch *from is a value that gives M_END next time.
int m_read_cal_dates(m_dbhandle* handle, const char* name, std::int32_t* from,
                     std::int32_t* dates, int* count);
int m_date_in_calendar(m_dbhandle* handle, const char* name, std::int32_t date);
// Every date of the calendar in the order m_read_cal_dates gives them,
// appended to dates: 0, or the code that stopped the walk (7 no such
// calendar, 13 half-stored, ...) with what was read before it appended.
int m_read_all_cal_dates(m_dbhandle* handle, const char* name, std::vector<std::int32_t>* dates);
// The dates as the walk above gives them back after m_store_calendar of
// these: "no date" values left out, each once, in the order of their stored
// form for a database of that version (from the calendars file's header).
void m_cal_dates_as_stored(short version, std::vector<std::int32_t>* dates);

// Writers. Each works under the calendars lock: the caller's when it holds it,
// else one taken and released around the change. m_write_cal_dates gives
// M_NOTOPEN when "calendars" is not open yet (after m_write_cal_info or a read
// it is).
int m_write_cal_info(m_dbhandle* handle, const m_cal_rec* rec);
int m_write_cal_dates(m_dbhandle* handle, const char* name, const std::int32_t* dates,
                      int count);
int m_delete_cal_date(m_dbhandle* handle, const char* name, std::int32_t date);
int m_delete_calendar(m_dbhandle* handle, const char* name);
// Stores a calendar with exactly these dates, replacing one of the same name.
int m_store_calendar(m_dbhandle* handle, const m_cal_rec* rec,
                     std::span<const std::int32_t> dates);
int m_erase_calendars(m_dbhandle* handle);
int m_rebuild_calendars(m_dbhandle* handle);

#endif
