// Shared between the scanner, the grammar and the driver of this folder only.
#ifndef VZ_SCHEDLANG_SCHEDLANG_INT_H
#define VZ_SCHEDLANG_SCHEDLANG_INT_H

#include <cstddef>
#include <cstdio>

#include "src/libs/schedlang/schedlang.h"

// Where the scanner's characters come from: the caller's character function
// on a stream, or a text in memory. A newline can be queued in front of either,
// as the driver does so that the first line passes through the line rule.
void sch_source_rules(sch_text_source* source);
void sch_source_memory(const char* text, std::size_t len);
void sch_source_push_newline();
int sch_source_getc();

// Whether the scanner reads text (len bytes) as one name and nothing else,
// where a word names something (after SCHEDULE or '#'). Restarts the scanner
// of this thread on the text: not during a parse.
bool sch_scans_as_name(const char* text, std::size_t len);

// Debug switches of the scanner (set by the driver from SCHDEBUG).
extern int sch_lexdebug;
extern int sch_listing;
extern thread_local int linenum;

// Thrown inside this library only, to leave a parse or a scan; never out of it.
struct sch_parse_abort {
  int code;   // 2209 message number, or negative for the failures of sch_validate
};

// The rules being built by the parse in progress; null in full validation.
sch_rules* sch_building();
// Drops the items of a clause left unfinished by an earlier parse.
void sch_clear_pending();

// True while sch_validate runs: errors come back instead of ending the process.
bool sch_validating();

// A scanner failure: its text into the state (s_err_msg), and out of the
// scan by sch_parse_abort{-3}: into the rules or back to sch_validate during
// a parse, an end of input for a scan alone (sch_lex_begin, sch_yylex).
[[noreturn]] void sch_scanner_fatal(const char* message);

#endif
