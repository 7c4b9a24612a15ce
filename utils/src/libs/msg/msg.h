// Numbered messages: catalog lookup, argument insertion, line breaking, framing
// and the fatal end. Callers never print wording of their own; they name a
// catalog set and a message number and pass up to five typed arguments.
#ifndef VZ_MSG_MSG_H
#define VZ_MSG_MSG_H

#include <cstdarg>
#include <cstdio>

// Argument type codes of a message call; each is followed by one value.
enum : int {
  MSG_STR = 0,        // NUL-terminated string, trimmed
  MSG_INT = 1,        // int, "%d"
  MSG_PINT = 2,       // address of int, "%li"
  MSG_EMPTY = 3,      // value ignored, empty text
  MSG_ERRNO = 4,      // system error number, its description
  MSG_ERRNO2 = 5,
  MSG_SKIP = 6,       // takes no place among !1..!5
  MSG_SKIP_NL = 7,    // as 6; first argument: an empty line after the message
  MSG_DATE = 8,       // date epoch in the installation's date format
  MSG_INT6 = 9,       // "%6d"
  MSG_PINT11 = 10,    // address of int, "%11li"
  MSG_JOBNUM = 11,    // job number, #J.. or #S..
  MSG_HHMM = 12,      // hours*100+minutes, "%d:%02d"
  MSG_IPADDR = 13,    // IPv4 address, most significant byte first
  MSG_HEX8 = 14,      // "%08X"
  MSG_END = 32767,    // ends the argument list
};
// A negative code -N passes the address of a blank-padded field of N characters.
// Codes 3, 6 and 7 still take a value (an int), which is ignored. At most five
// code/value pairs are read; MSG_END (or any code not listed) ends the list.

// Severity bits.
enum : int {
  MSG_STDOUT = 0x0000,
  MSG_STDERR = 0x0001,
  MSG_FATAL = 0x0006,    // either bit ends the process with status 1
  MSG_TIME = 0x0010,
  MSG_BELL = 0x0020,
  MSG_FRAME = 0x0040,    // '+' rule
  MSG_FRAME_STAR = 0x00C0,
};

void issuemsg(int severity, int set, int number, ...);
void VAissuemsg(int severity, int set, int number, va_list args);

// Formats into buffer (at least 256 bytes; *length 0xFFFF on entry means 4200)
// in the local code page; *length receives the text length. Returns buffer.
char* issuemsgtobuf(char* buffer, unsigned short* length, int set, int number, ...);
// The same, but the text is left in UTF-8.
char* nc_issuemsgtobuf(char* buffer, unsigned short* length, int set, int number, ...);
char* VAissuemsgtobuf(char* buffer, unsigned short* length, int set, int number, va_list args);

// Writes an already formatted text (local code page) as a message; a non-zero
// length cuts the text there first.
void issuebuf(int severity, const char* text, int length);
short im_dateformat();
[[noreturn]] void exit_cleanly(int severity);
void do_syslog(int severity, const char* text);
void im_fmt_jobnum(char* out, int size, int jobnum);
void im_fmt_ip_addr(char* out, int size, unsigned int addr);

// The message logger of the installation's logging toolkit; this program never
// opens one, so messages always go to the standard streams.
int IsVXLOGAvail();
void WriteToQVDVXLOG(int severity, const char* prefix, const char* text);

// The banner record: what the start-up announcement found on the command line
// and in the environment, carried on to the security layer.
enum : unsigned char {
  BANNER_DEBUG = 0x01,           // "-debug" among the arguments
  BANNER_SUPERUSER_TEST = 0x02,  // CCCTEST holds 357
  BANNER_DSTEST = 0x04,          // DSTEST holds 1
  BANNER_HAS_ARGS = 0x08,        // at least one argument
  BANNER_VERSION = 0x10,         // the first argument asks for the version
  BANNER_FUSION = 0x40,          // the first argument is "FUSION", any case
};
enum : unsigned char { BANNER_SHOW_VERSION = 0x08 };  // display flag, always set
// Announce flags handed to MAnnounce; check_info returns the first two.
enum : unsigned short {
  ANNOUNCE_VERSION = 0x01,
  ANNOUNCE_FUSION = 0x04,
  ANNOUNCE_HAS_ARGS = 0x10,
};

struct banner_rec {
  char title[32];          // blank-padded, not NUL-terminated
  char program[8];         // blank-padded, not NUL-terminated
  char release[8];         // blank-padded, not NUL-terminated
  char version[32];        // at most 31 characters, NUL-terminated
  unsigned char flags;     // BANNER_*
  unsigned char display_flags;
  short screen_lines;      // terminal lines minus 1
  short screen_columns;    // terminal columns minus 1
  int parm;                // the number after "-parm", 0 if none
  char install_user[36];   // at most 35 characters, NUL-terminated
};

// Announces the program and fills rec; returns the "-parm" number. Does not
// return (exit status 0) when the first argument asks for the version.
short c_mannounce(const char* name, const char* version_text, banner_rec* rec, int patch_level,
                  int argc, char** argv);
int check_info(const char* arg);
void MAnnounce(const char* name, const char* version_text, banner_rec* rec, unsigned short flags);
void mbannerto(const banner_rec* rec, FILE* stream);
void m_rcs_banner_to(const banner_rec* rec, FILE* stream);
// The owner of the installation (owner of bin/perrax), "UNKNOWN" if not found.
void get_qvd_user_installation(char* buffer, int size);
// Reads an environment variable as a decimal number; *status 0 when it is set,
// 3 when it is not (then *value is left alone).
void findjcw(const char* name, short* value, short* status);

// Codeset layer. A code set of nullptr or "" means the process's own local code
// page. src_len -1 means src is NUL-terminated. The result is NUL-terminated
// and cut to fit dst_size; returns its length, or -1 when nothing could be
// written (dst_size < 1) or the conversion is not available.
int nlq_from_utf8(const char* codeset, const char* src, int src_len, char* dst, int dst_size);
int nlq_to_utf8(const char* codeset, const char* src, int src_len, char* dst, int dst_size);
// The process language ("C", "de_DE", ...), in the local code page, and the
// local code page's name ("UTF-8", "ANSI_X3.4-1968", "ISO-8859-1" ...).
const char* nlq_get_language();
const char* nlq_get_codeset();
// The language without code page and modifier ("de_DE.ISO-8859-1@euro" gives
// "de_DE"): the form used in catalog directory names.
const char* nlq_canonical_language();

// Catalog files. Handles are small integers; -1 means no catalog.
enum : int {
  NLQ_CAT_LOCALE_ENV = 1,   // take the locale from LC_ALL / LC_MESSAGES
  NLQ_CAT_NO_SHORT = 2,     // do not try the first two characters of the locale
  NLQ_CAT_NO_LANG = 4,      // do not try the process language
  NLQ_CAT_NO_C = 8,         // do not try "C"
};
int open_catalog(int catalog_number);
int tmf_catopen(const char* name, int flags);
const char* tmf_catgets(int handle, int set, int message, const char* default_text);
int tmf_catclose(int handle);
int nlq_catopen(const char* name, int flags, const char* locale);
// codeset nullptr or "": local code page; "UTF-8": the stored text; else a
// conversion into that code set.
const char* nlq_catgets(int handle, int set, int message, const char* default_text,
                        const char* codeset);
int nlq_catclose(int handle);
// Really closes every cached catalog file.
void nlq_catclose_all();

// Drops the message context and closes every catalog, so that the next message
// builds them anew (after the home directory or the language changed).
void im_release_context();

// Compiles a plain-text message source into a catalog file. On a malformed
// source nothing is written and err receives "file:line: reason"; returns 0 on
// success, 1 on a malformed source, 2 when a file cannot be read or written.
int catalog_compile(const char* src_path, const char* out_path, char* err, int err_size);

#endif
