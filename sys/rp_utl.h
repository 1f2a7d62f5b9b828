// Template expansion: names between two delimiter characters are replaced
// by the values of a parameter list.
#pragma once

#include <cstdint>

struct MimeList;

// Copies tmpl into out (size bytes, always NUL-terminated when size > 0),
// replacing each "<name>" (delimiters[0], delimiters[1]) by the value of that
// parameter (case-sensitive; a missing name or "<>" writes nothing). The
// number of characters written, 0 for an empty template, or (recorded):
// -1 a name without its closing delimiter, -7 a name of 64 characters or
// more, -8 the output is full. What was written before an error stays.
int RP_Do(const char *delimiters, const MimeList *list, const char *tmpl, char *out, uint32_t size);
