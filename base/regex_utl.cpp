/*
 * Translates the system's option bits to PCRE's, compiles patterns without studying them, and runs
 * matches whose offsets are copied out as start and end pairs.
 */
#include "base/regex_utl.h"

#include <cstring>

namespace {

struct OptionMap {
    uint32_t bits;
    int pcre;
};

constexpr OptionMap kOptions[] = {
    {REGEX_CASELESS, PCRE_CASELESS},
    {REGEX_MULTILINE, PCRE_MULTILINE},
    {REGEX_DOTALL, PCRE_DOTALL},
    {REGEX_UTF8, PCRE_UTF8},
    {REGEX_UCP, PCRE_UCP},
    {REGEX_EXTENDED, PCRE_EXTENDED},
    {REGEX_NO_AUTO_CAPTURE, PCRE_NO_AUTO_CAPTURE},
    {REGEX_ANCHORED, PCRE_ANCHORED},
    {REGEX_NOTBOL, PCRE_NOTBOL},
    {REGEX_PARTIAL | REGEX_PARTIAL2, PCRE_PARTIAL},
    {REGEX_NEWLINE_ANY | REGEX_NEWLINE_ANY2, PCRE_NEWLINE_ANY},
};

constexpr int kVectorInts = 32;  // PCRE keeps a third as work space: 10 pairs

}  // namespace

pcre *REGEX_Compile(const char *pattern, uint32_t bits)
{
    if (!pattern) return nullptr;
    int options = 0;
    // A row matches when any of its bits is set, so either of two paired bits is enough; bits
    // found in no row are ignored.
    for (const OptionMap &m : kOptions)
        if (bits & m.bits) options |= m.pcre;
    const char *error = nullptr;
    int offset = 0;
    // PCRE requires the error pointers, but their contents are dropped: the caller learns only
    // that compiling failed.
    return pcre_compile(pattern, options, &error, &offset, nullptr);
}

int REGEX_Exec(const pcre *re, const char *subject, int length, RegexPair *out)
{
    int vector[kVectorInts];
    const int rc = pcre_exec(re, nullptr, subject, length, 0, 0, vector, kVectorInts);
    // rc counts the whole match as pair 0, so out needs room for up to REGEX_PAIR_MAX pairs.
    if (rc > 0 && out) {
        for (int i = 0; i < rc; ++i) {
            out[i].start = vector[2 * i];
            out[i].end = vector[2 * i + 1];
        }
    }
    return rc;
}

void REGEX_Free(pcre *re)
{
    if (re) pcre_free(re);
}
