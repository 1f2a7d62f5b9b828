// Regular expressions over PCRE (the 8.x interface) with the system's own
// option bits.
#pragma once

#include <pcre.h>

#include <cstdint>

// Own option bits of REGEX_Compile.
enum RegexOption : uint32_t {
    REGEX_CASELESS = 0x1,
    REGEX_MULTILINE = 0x2,
    REGEX_DOTALL = 0x4,
    REGEX_UTF8 = 0x8,
    REGEX_UCP = 0x10,
    REGEX_EXTENDED = 0x20,
    REGEX_NO_AUTO_CAPTURE = 0x40,
    REGEX_ANCHORED = 0x80,
    REGEX_NOTBOL = 0x100,   // a match-time option in PCRE: the compile refuses it
    REGEX_PARTIAL = 0x800,  // likewise (0x1000 too)
    REGEX_PARTIAL2 = 0x1000,
    REGEX_NEWLINE_ANY = 0x2000,  // 0x4000 too
    REGEX_NEWLINE_ANY2 = 0x4000,
};

// One match pair: start and one past the end; -1 in both for an unset group.
struct RegexPair {
    int32_t start;
    int32_t end;
};

enum { REGEX_PAIR_MAX = 10 };

// null when the pattern does not compile.
pcre *REGEX_Compile(const char *pattern, uint32_t bits);
// PCRE's result: pairs set (> 0), 0 when more than REGEX_PAIR_MAX were
// needed, or PCRE's negative error (-1 no match). With out not null and a
// result above 0, that many pairs are copied to out.
int REGEX_Exec(const pcre *re, const char *subject, int length, RegexPair *out);
void REGEX_Free(pcre *re);
