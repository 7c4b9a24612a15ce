// Numbered messages: catalog lookup, argument insertion, line breaking, framing
// and the fatal end. Callers never print wording of their own; they name a
// catalog set and a message number and pass up to five typed arguments.
#ifndef VZ_MSG_MSG_H
#define VZ_MSG_MSG_H

#include <cstdarg>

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

#endif
