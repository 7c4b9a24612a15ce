// The message layer's own declarations, shared by its files and its tests but
// by no other layer.
#ifndef VZ_MSG_MSG_INT_H
#define VZ_MSG_MSG_INT_H

#include <cstdarg>
#include <cstdio>

#include "utils/src/libs/msg/msg.h"

// Catalog numbers run from 0 to 15.
constexpr int kCatalogCount = 16;

// The catalog of a catalog number (the thousands of a set as issued): "tarvel"
// for 1, "vortala" for 2, "" for a number with no catalog in this installation.
const char* catalog_name(int catalog_number);

// The untyped forms: after the number come code/value pairs ended by MSG_END.
// Other layers use the typed forms of namespace msg (msg.h).
void issuemsg(int severity, int set, int number, ...);
void VAissuemsg(int severity, int set, int number, va_list args);

// Formats into buffer (at least 256 bytes; *length msg::kLongForm on entry
// means msg::kLongText)
// in the local code page; *length receives the text length. Returns buffer.
char* issuemsgtobuf(char* buffer, unsigned short* length, int set, int number, ...);
// The same, but the text is left in UTF-8.
char* nc_issuemsgtobuf(char* buffer, unsigned short* length, int set, int number, ...);
char* VAissuemsgtobuf(char* buffer, unsigned short* length, int set, int number, va_list args);

[[noreturn]] void exit_cleanly(int severity);
void do_syslog(int severity, const char* text);
void im_fmt_jobnum(char* out, int size, int jobnum);
void im_fmt_ip_addr(char* out, int size, unsigned int addr);

// The message logger of the installation's logging toolkit; this program never
// opens one, so messages always go to the standard streams.
int IsVXLOGAvail();
void WriteToQVDVXLOG(int severity, const char* prefix, const char* text);

// Announce flags handed to MAnnounce; check_info returns the first two.
enum : unsigned short {
  ANNOUNCE_VERSION = 0x01,
  ANNOUNCE_FUSION = 0x04,
  ANNOUNCE_HAS_ARGS = 0x10,
};

int check_info(const char* arg);
void MAnnounce(const char* name, const char* version_text, banner_rec* rec, unsigned short flags);
void mbannerto(const banner_rec* rec, FILE* stream);
void m_rcs_banner_to(const banner_rec* rec, FILE* stream);
// The owner of the installation (owner of bin/perrax), "UNKNOWN" if not found.
void get_qvd_user_installation(char* buffer, int size);
// Reads an environment variable as a decimal number; *status 0 when it is set,
// 3 when it is not (then *value is left alone).
void findjcw(const char* name, short* value, short* status);

// The process language ("C", "de_DE", ...), in the local code page, and the
// local code page's name ("UTF-8", "ANSI_X3.4-1968", "ISO-8859-1" ...).
const char* nlq_get_language();
const char* nlq_get_codeset();
// The language without code page and modifier ("de_DE.ISO-8859-1@euro" gives
// "de_DE"): the form used in catalog directory names.
const char* nlq_canonical_language();

// Opens catalog catalog_number (0..15) into the message context; 1 when it is
// open afterwards, else 0.
int open_catalog(int catalog_number);

// The "dateformat" option through the registered function ("1" and -1
// without a registration).
int msg_date_format_option(char* buffer);

#endif
