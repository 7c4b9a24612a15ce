// Shared between the options files, the word splitter and the home directory
// code of this folder (and its test) only; other folders use opts.h.
#ifndef VZ_OPTS_OPTS_INT_H
#define VZ_OPTS_OPTS_INT_H

#include <cstdarg>
#include <cstdio>

#include "src/libs/opts/opts.h"

struct utsname;

// m_get_opts with its codes and destinations in args.
int VA_get_opts(int* source_flags, va_list args);

// The getters behind m_get_opts's table. file is the open stream of the
// option's file, or null when that file is absent (the default is stored with
// flag 0).
void get_char_gopt(FILE* file, const char* key, char* dest, int* flag);
void get_char_lopt(FILE* file, const char* key, char* dest, int* flag);
void get_short_gopt(FILE* file, const char* key, short* dest, short dflt, int* flag);
void get_short_lopt(FILE* file, const char* key, short* dest, short dflt, int* flag);
void get_long_lopt(FILE* file, const char* key, int* dest, int dflt, int* flag);
void get_carryf(FILE* file, short* dest, int* flag);
void get_ipvalidate(FILE* file, char* dest, int* flag);
void get_yes_opt(char* dest, int* flag);

// qual_filename's work; qual_filename is the name other folders call.
int qual_bindir_filename(char* name, int max_length);

// The steps of qual_file's search for the home directory.
int is_absolute_path(const char* path);   // 1 if it starts with '/'
int is_relative_path(const char* path);   // 1 if it contains a '/'
// Follows symbolic links in place (path: buffer of kQualPathMax bytes), at most
// 10 of them; 1 if the final file is a regular file accessible in mode
// (access() mode bits, e.g. X_OK), else 0.
int resolve_links(char* path, int mode);
// Replaces path (buffer of kQualPathMax bytes) by the absolute path of the same
// file. Returns 0, or -1 with path emptied when its directory cannot be entered.
int convert_pathname_to_absolute_pathname(char* path);
// Cuts the last two components off path.
void mkhomedir(char* path);

// Fills buf as uname() does. Returns 0, or -1 on failure.
int tarvel_uname(struct utsname* buf);

#endif
