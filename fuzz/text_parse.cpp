// Text from outside (command lines, configuration, header fields) through the
// text helpers, slices and range parsers: nothing may read past its buffer,
// loop for ever or disagree with a plain model of the decimal reader.
#include "base/err_utl.h"
#include "base/num_list.h"
#include "base/str_slice.h"
#include "base/txt_utl.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The 32-bit strtoul result for "-?[0-9]+", or -7 for any other text.
int _model_atoui(const std::string &s, uint32_t *out)
{
    size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
    if (i == s.size()) return -7;
    for (size_t k = i; k < s.size(); k++)
        if (s[k] < '0' || s[k] > '9') return -7;
    errno = 0;
    unsigned long long mag = std::strtoull(s.c_str() + i, nullptr, 10);
    if (errno == ERANGE || mag > UINT32_MAX)
        *out = UINT32_MAX;
    else
        *out = i ? 0u - static_cast<uint32_t>(mag) : static_cast<uint32_t>(mag);
    return 0;
}

void _walk(StrSlice, StrSlice, void *user) { ++*static_cast<int *>(user); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096) return 0;
    // An exact-size copy without a NUL, for the length-bounded helpers.
    std::vector<char> raw(data, data + size);
    const StrSlice slice = SLICE_Make(raw.data(), static_cast<uint32_t>(size));
    std::string s(reinterpret_cast<const char *>(data), size);
    s = s.c_str();  // text callers hand over stops at a NUL

    if (!s.empty()) {
        uint32_t a = 0, b = 0;
        int rc = TXT_Atoui(s.c_str(), &a);
        if (rc != _model_atoui(s, &b) || (rc == 0 && a != b)) abort();
    }
    uint32_t u;
    int64_t ll;
    TXT_XAtoui(s.c_str(), &u);
    TXT_Atoll(s.c_str(), &ll);

    StrSlice parts[16], out;
    SLICE_SplitAll(slice, ',', parts, 16);
    SLICE_Trim(slice, " \t", &out);
    SLICE_Atoui(slice, &u);
    SLICE_ToUint64(slice, 16);
    int calls = 0;
    SLICE_WalkKV(slice, '&', '=', _walk, &calls);
    std::vector<char> list(raw);
    StrSlice l = SLICE_Make(list.data(), static_cast<uint32_t>(list.size()));
    SLICE_DelToken(&l, ',', SLICE_Make("a", 1));
    if (l.len > size) abort();

    NumList nl;
    NumList_Init(&nl);
    NumList_ParseSlice(&nl, slice);
    NumList_Merge(&nl);
    int64_t prev_high = INT64_MIN;
    bool first = true;
    LIST_FOREACH(&nl.ranges, n)
    {
        const NumRange *r = LIST_ENTRY(n, const NumRange, node);
        if (r->low > r->high || (!first && r->low <= prev_high + 1)) abort();
        prev_high = r->high;
        first = false;
    }
    NumList_Clear(&nl);
    uint64_t v;
    uint8_t bits;
    NumList_ParseHexPrefix(slice, &v, &bits);

    char *open, *close;
    TXT_FindBracket(raw.data(), size, "{}", &open, &close);
    size_t len;
    int found;
    char *next;
    TXT_GetLineN(raw.data(), size, &len, &found, &next);
    TXT_StrnPbrk(raw.data(), size, ";,");

    // Pattern and replacement from the first bytes, applied to the rest.
    if (s.size() >= 3) {
        std::string pat = s.substr(0, 1 + (s[0] & 1));
        std::string rep = s.substr(1, static_cast<unsigned char>(s[2]) % 4);
        std::string src = s.substr(3);
        size_t cap = src.size() * 2 + 8;
        std::vector<char> dst(cap);
        TXT_Replace(src.c_str(), pat.c_str(), rep.c_str(), dst.data(), cap);
        if (std::strlen(dst.data()) >= cap) abort();
        std::vector<char> inplace(src.c_str(), src.c_str() + src.size() + 1);
        TXT_Replace(inplace.data(), pat.c_str(), rep.c_str(), inplace.data(), inplace.size());
        char esc[64];
        TXT_Escape(src.c_str(), pat.c_str(), esc, sizeof(esc));
        if (std::strlen(esc) >= sizeof(esc)) abort();
    }

    std::vector<char> work(s.c_str(), s.c_str() + s.size() + 1);
    char *tokens[8];
    TXT_Split(work.data(), " \t", tokens, 8);
    work.assign(s.c_str(), s.c_str() + s.size() + 1);
    TXT_Trim(work.data());
    ERR_Clear();
    return 0;
}
