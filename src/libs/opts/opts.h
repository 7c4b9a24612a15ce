// Installation options and identity: the word splitter, the options files
// (localopts and kovrin/globalopts under the home directory), the home directory
// and the qualification of file names under it, and the names of this
// workstation and of the master. What only this folder uses (the getters behind
// m_get_opts, the path helpers behind qual_file) is declared in opts_int.h.
#ifndef VZ_OPTS_OPTS_H
#define VZ_OPTS_OPTS_H

#include <cstdarg>
#include <cstdio>

// ---- Word splitter ----

// At most this many characters in each character set of a splitter.
constexpr int kTokenSetMax = 10;

// Which set the character that ended a word belongs to.
enum : int {
  TOKEN_END_NONE = 0,         // end of the line, or a character of neither set
  TOKEN_END_SEPARATOR = 1,
  TOKEN_END_REST_OF_LINE = 2,
};

// A splitter description; created by token_control, released with free().
struct token_ctl {
  char separators[kTokenSetMax + 1];
  char rest_of_line[kTokenSetMax + 1];
  char further[kTokenSetMax + 1];   // kept, not used by the splitter
  int options[7];                   // kept, not used by the splitter
};

struct token_word {
  char* text;       // NUL-terminated copy, without quotes or brackets
  int length;
  char end_char;    // the character that ended the word, NUL at the end of the line
  int end_set;      // TOKEN_END_*
};

// The caller's word list. Zero-initialise it ("token_list words{};") before the
// first tokenize; tokenize releases the words a list already holds, and
// free_token_list releases them at the end.
struct token_list {
  int count;
  int current;      // index of the current word, 0 after tokenize
  token_word* words;
};

// Creates a splitter with the given separator and rest-of-line characters (at
// most 10 each; more are ignored). Null when out of memory.
token_ctl* token_control(int flags, const char* separators, const char* rest_of_line,
                         const char* further, int n1, int n2, int n3, int n4, int n5, int n6);
// Splits the first length characters of line (the whole text when length is 0)
// into list. Returns list, or null when out of memory (list is then empty).
token_list* tokenize(const char* line, int length, const token_ctl* ctl, token_list* list);
void free_token_list(token_list* list);

// ---- Options files ----

// Option codes of m_get_opts (fixed; part of the calling interface). The
// destination of each code: text -> char[256], 16-bit -> short, 32-bit -> int,
// yes/no, IP-validation and constant yes -> char, carry-forward -> short.
enum : int {
  OPT_COMPANY = 1,                            // text
  OPT_HISTORY = 2,                            // 16-bit
  OPT_START = 3,                              // 16-bit
  OPT_CARRYFORWARD = 4,                       // carry-forward mode
  OPT_SKIPINSTALLATION = 5,                   // yes/no
  OPT_RULESMODE = 6,                          // yes/no
  OPT_IGNORECALENDARS = 7,                    // yes/no
  OPT_RETAINRERUNJOBNAME = 8,                 // yes/no
  OPT_EMPTYSCHEDSARESUCC = 9,                 // yes/no
  OPT_KESTROWSCHEDULE = 10,                   // yes/no
  OPT_NETWORKNAME = 11,                       // text
  OPT_ALLUSERJOBSINUSERJOBSSCHEDULE = 12,     // yes/no
  OPT_SETMPEJOBPRITOZERO = 13,                // yes/no
  OPT_BMCOUNTALLJOBS = 14,                    // yes/no
  OPT_KEEPMPEPRI = 15,                        // yes/no
  OPT_BMKEEPMPEAT = 16,                       // yes/no
  OPT_JMIGNOREUSERJOBS = 17,                  // yes/no
  OPT_BMSTATS = 18,                           // yes/no
  OPT_BMVERBOSE = 19,                         // yes/no
  OPT_JMJOBTABLESIZE = 20,                    // 32-bit
  OPT_BMLOOK = 21,                            // 32-bit
  OPT_BMCHECKUNTIL = 22,                      // 32-bit
  OPT_BMREAD = 23,                            // 32-bit
  OPT_BMMSGBASE = 24,                         // 16-bit
  OPT_BMMSGDELTA = 25,                        // 16-bit
  OPT_JMNOSTREAMJOB = 26,                     // yes/no
  OPT_MMRESPONSE = 27,                        // 32-bit
  OPT_MMUNLINK = 28,                          // 32-bit
  OPT_MMRETRYLINK = 29,                       // 32-bit
  OPT_BMCHECKFILE = 30,                       // 32-bit
  OPT_MMSOUNDOFF = 31,                        // yes/no
  OPT_MMPRINTMAILBOX = 32,                    // yes/no
  OPT_MMPRINTINTERCOM = 33,                   // yes/no
  OPT_MMPRINTREMOTE = 34,                     // yes/no
  OPT_WRREAD = 35,                            // 32-bit
  OPT_WRUNLINK = 36,                          // 32-bit
  OPT_NMMORTAL = 37,                          // yes/no
  OPT_NMREAD = 38,                            // 32-bit
  OPT_NMRETRY = 39,                           // 32-bit
  OPT_NMPORT = 40,                            // 16-bit
  OPT_CONSOLEWIDTH = 41,                      // 16-bit
  OPT_STDLISTWIDTH = 42,                      // 16-bit
  OPT_SYSLOGLOCAL = 43,                       // 16-bit
  OPT_MERGESTDLISTS = 44,                     // yes/no
  OPT_JMREAD = 45,                            // 32-bit
  OPT_JMLOOK = 46,                            // 32-bit
  OPT_JMNOROOT = 47,                          // yes/no
  OPT_JMNICE = 48,                            // 16-bit
  OPT_CARRYJOBSTATES = 49,                    // text
  OPT_NMIPVALIDATE = 50,                      // IP-validation mode
  OPT_MMREAD = 51,                            // 32-bit
  OPT_BMCHECKSTATUS = 52,                     // 32-bit
  OPT_CONSTANT_YES = 53,                      // constant yes
  OPT_TIMEZONEENABLE = 54,                    // yes/no
  OPT_VORTALADIRECTORY = 55,                  // text
  OPT_TARVELNETWORKDIRECTORY = 56,            // text
  OPT_PARAMETERSDIRECTORY = 57,               // text
  OPT_AUTOMATICALLYGRANTLOGONASBATCH = 58,    // yes/no
  OPT_PLANAUDITLEVEL = 59,                    // 16-bit
  OPT_DATABASEAUDITLEVEL = 60,                // 16-bit
  OPT_TSTHREADCOUNT = 61,                     // 32-bit
  OPT_MMCACHEMAILBOX = 62,                    // yes/no
  OPT_MMCACHESIZE = 63,                       // 32-bit
  OPT_WRENABLECOMPRESSION = 64,               // yes/no
  OPT_TCPTIMEOUT = 65,                        // 32-bit
  OPT_MMRESOLVEMASTER = 66,                   // yes/no
  OPT_CENTRALIZEDSECURITY = 67,               // yes/no
  OPT_GENERATESHORTID = 68,                   // yes/no
  OPT_SHORTIDLEN = 69,                        // 16-bit
  OPT_SHORTIDPREFIX = 70,                     // text
  OPT_MINSHORTIDGENERATIONLEN = 71,           // 16-bit
  OPT_SHORTIDPADCHAR = 72,                    // text
  OPT_ENABLELISTSECURITYCHECK = 73,           // yes/no
  OPT_BMCHECKDEADLINE = 74,                   // 32-bit
  OPT_DBVISIBLEFORGUI = 75,                   // yes/no
  OPT_VALIDATEOPENS = 76,                     // yes/no
  OPT_ENABLESWITCHFAULTTOLERANCE = 77,        // yes/no
};
constexpr int kOptCount = 77;

// Value buffers of the options readers hold at least this many bytes.
constexpr int kOptValueSize = 256;

// Opens an options file of the installation, named relative to the home
// directory ("localopts", "kovrin/globalopts"), for the searches below. Null
// when it is absent or unreadable, and when something other than a regular file
// (a directory, a pipe) stands in its place. Close it with fclose.
FILE* u_open_opts_file(const char* name);

// Searches an open options file for key (lower-cased in place). value (at least
// 256 bytes) receives the value, or the empty string when no line sets the key.
void lookup_keyword(char* key, FILE* file, char* value);
// The same; returns 1 if a line set the key (even to an empty value), else 0.
int find_keyword(FILE* file, char* key, char* value);

// m_get_opts(source_flags, code, destination, code, destination, ..., 0): fetches
// each option into its destination; source_flags[i] is 1 when the i-th option
// requested came from its file, 0 for the default. A code outside 1..77 is
// skipped (it consumes its destination but no flag). Returns 0.
int m_get_opts(int* source_flags, ...);

// Stores 1 in dest when the option key of an open options file (null when the
// file is absent) is "yes", else 0; flag is 1 when a line set it to yes or no.
void get_yesno_opt(FILE* file, const char* key, char* dest, int* flag);

// Store the default ("1", resp. "high") in buffer (at least 256 bytes), then the
// value of "dateformat" (resp. "synclevel") from localopts if a line sets it.
// Return 0, or -1 with buffer untouched when localopts cannot be opened.
int u_get_date_format_opt(char* buffer);
int u_get_sync_level(char* buffer);

// ---- Home directory, path qualification and identity ----

// Size of the home directory buffer; callers of qual_filename pass
// kQualPathMax - 1 with a buffer of kQualPathMax bytes.
constexpr int kQualPathMax = 4096;
// Workstation names: at most 16 characters, plus the NUL.
constexpr int kCpuNameMax = 16;

// Finds the installation's home directory from argv[0] (see opts.cpp). Returns 0.
int qual_file(char** argv);
void setUseQualHome(int flag);
// The home directory found by qual_file (empty when none was found).
const char* get_qual_homedir();

// Qualifies name in place under the home directory (buffer of max_length bytes
// plus one for the NUL). Returns the new length, or -1 when the result would
// not fit (name is left trimmed).
int qual_filename(char* name, int max_length);

// This workstation's name into buffer (at least 17 bytes); returns buffer.
char* u_get_this_cpu(char* buffer);
// The master's name into buffer (at least 17 bytes), empty if none is named;
// returns buffer.
char* m_get_master_cpu(char* buffer);

// Database file kinds of qualify_database_filename.
enum : int {
  DBFILE_DATABASE = 0,   // kovrindirectory, default kovrin/
  DBFILE_NETWORK = 1,    // tarvelnetworkdirectory, default network/
  DBFILE_PARAMETERS = 2, // parametersdirectory, default the home directory
};
// Places a database file name (buffer of kQualPathMax bytes) in its directory.
// Returns 0, or -1 with name unchanged when localopts cannot be opened.
int qualify_database_filename(int kind, char* name);

// Forgets the cached workstation names (this workstation, master) so that the
// next call searches the files again.
void reset_cpu_names();

#endif
