// Text utilities: blank-padded fixed-width fields and wildcard patterns.
#ifndef VZ_TEXT_TEXT_H
#define VZ_TEXT_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

// Copies a blank-padded field of width characters into out (capacity out_size,
// at least 1), without trailing white space, NUL-terminated. Never writes past
// out_size; a field longer than the buffer is cut. Returns out.
char* pac_to_str(char* out, std::size_t out_size, const char* field, std::size_t width);
std::string pac_to_string(const char* field, std::size_t width);

// Writes text into a field of width characters, blank-padded, not NUL-terminated.
// Text longer than the field is cut at width.
void str_to_pac(char* field, std::size_t width, std::string_view text);

// Copies at most out_size-1 bytes and always NUL-terminates (out_size > 0).
// Returns the number of bytes copied.
std::size_t bounded_copy(char* out, std::size_t out_size, std::string_view text);

// Wildcard patterns: "@" any run, "?" any character, "#$%" a digit, "^" or a
// blank any white space, "~" a letter. Lengths are upper bounds; strings also end
// at their first NUL. Returns 1 on a match, else 0.
int c_patternmatch(const char* subject, const char* pattern, int subject_len, int pattern_len);
int c_patternmatch2(const char* subject, const char* pattern, int subject_len, int pattern_len,
                    int ignore_case);

#endif
