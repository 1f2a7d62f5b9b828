#include "sys/ip46_utl.h"

#include "base/err_utl.h"
#include "base/sprintf_utl.h"
#include "base/str_slice.h"
#include "base/txt_lib.h"
#include "base/txt_utl.h"
#include "sys/socket_utl.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

const char kBlanks[] = " \t\r\n";

// The 256 protocol names: five by name, the rest as their decimal text.
struct ProtoTable {
    char text[256][4];
    const char *name[256];
};

constexpr ProtoTable _ip46_make_protos()
{
    ProtoTable t{};
    for (int i = 0; i < 256; i++) {
        int k = 0;
        if (i >= 100) t.text[i][k++] = static_cast<char>('0' + i / 100);
        if (i >= 10) t.text[i][k++] = static_cast<char>('0' + i / 10 % 10);
        t.text[i][k++] = static_cast<char>('0' + i % 10);
        t.text[i][k] = '\0';
    }
    return t;
}

struct ProtoNames {
    ProtoTable t = _ip46_make_protos();
    ProtoNames()
    {
        for (int i = 0; i < 256; i++) t.name[i] = t.text[i];
        t.name[0] = "IP";
        t.name[1] = "ICMP";
        t.name[2] = "IGMP";
        t.name[6] = "TCP";
        t.name[17] = "UDP";
    }
};

const ProtoNames &_ip46_protos()
{
    static const ProtoNames names;
    return names;
}

// Splits at the first ch and trims both parts into NUL-terminated copies;
// false when a part is longer than its buffer allows.
bool _ip46_split(const char *text, char ch, char *a, size_t asize, char *b, size_t bsize, bool *has_b)
{
    StrSlice head{}, rest{}, th{}, tr{};
    TXT_SplitByChar(text, ch, &head, &rest);
    SLICE_Trim(head, kBlanks, &th);
    SLICE_Trim(rest, kBlanks, &tr);
    if (th.len >= asize || tr.len >= bsize) return false;
    if (th.len) std::memcpy(a, th.ptr, th.len);
    a[th.len] = '\0';
    if (tr.len) std::memcpy(b, tr.ptr, tr.len);
    b[tr.len] = '\0';
    if (has_b) *has_b = tr.len > 0;
    return true;
}

uint32_t _ip46_mask_of(uint32_t len) { return len == 0 ? 0 : (len >= 32 ? 0xFFFFFFFFu : ~0u << (32 - len)); }

int _ip46_bad(const char *what)
{
    ERR_SET(RC_BAD_PARAMS, what);
    return RC_BAD_PARAMS;
}

}  // namespace

int IP46_ParseIpPrefix(const char *text, IpPrefix *out)
{
    if (!text || !out) return _ip46_bad("null");
    char addr[16], len[3];
    bool has_len = false;
    if (!_ip46_split(text, '/', addr, sizeof(addr), len, sizeof(len), &has_len)) return _ip46_bad(text);
    if (!IPv4_IsDottedQuad(addr)) return _ip46_bad(text);
    uint32_t ip = IPv4_TextToHost(addr);
    int n = has_len ? std::atoi(len) : 32;
    if (n < 0 || n > 32) n = 32;
    out->prefix_len = static_cast<uint32_t>(n);
    out->address = ip & _ip46_mask_of(static_cast<uint32_t>(n));
    return 0;
}

int IP46_ParseIpMask(const char *text, IpMask *out)
{
    IpPrefix p{};
    int r = IP46_ParseIpPrefix(text, &p);
    if (r != 0) return r;
    out->address = p.address;
    out->mask = _ip46_mask_of(p.prefix_len);
    return 0;
}

int IP46_ParseIpDotMask(const char *text, IpMask *out)
{
    if (!text || !out) return _ip46_bad("null");
    char addr[16], mask[16];
    if (!_ip46_split(text, '/', addr, sizeof(addr), mask, sizeof(mask), nullptr)) return _ip46_bad(text);
    out->address = IPv4_TextToHost(addr);
    out->mask = IPv4_TextToHost(mask);
    return 0;
}

int IP46_ParseIpPort(const char *text, IpPort *out)
{
    if (!text || !out) return _ip46_bad("null");
    char addr[16], port[6];
    if (!_ip46_split(text, ':', addr, sizeof(addr), port, sizeof(port), nullptr)) return _ip46_bad(text);
    uint32_t ip = 0;
    if (addr[0]) {
        if (!IPv4_IsDottedQuad(addr)) return _ip46_bad(text);
        ip = IPv4_TextToHost(addr);
    }
    out->address = ip;
    out->port = static_cast<uint16_t>(port[0] ? TXT_AtouiValue(port) : 0);
    return 0;
}

namespace {

// Walks the items of a list without touching the caller's text; an item too
// long to be an address is handed on as "", which parses as invalid.
template <class F>
int _ip46_walk_list(const char *text, char sep, int max, F store)
{
    if (!text || max <= 0) return 0;
    int n = 0;
    const char *p = text;
    while (*p && n < max) {
        const char *q = p;
        while (*q && *q != sep) q++;
        size_t len = static_cast<size_t>(q - p);
        if (len > 0) {
            char item[64];
            if (len >= sizeof(item)) len = 0;
            std::memcpy(item, p, len);
            item[len] = '\0';
            store(n++, item);
        }
        p = *q ? q + 1 : q;
    }
    return n;
}

}  // namespace

int IP46_ParseIpList(const char *text, char sep, int max, uint32_t *out)
{
    return _ip46_walk_list(text, sep, max, [out](int i, const char *item) {
        IpPrefix p{};
        (void)IP46_ParseIpPrefix(item, &p);
        out[i] = p.address;
    });
}

int IP46_ParseIpDotMaskList(const char *text, char sep, int max, IpMask *out)
{
    return _ip46_walk_list(text, sep, max, [out](int i, const char *item) {
        IpMask m{};
        (void)IP46_ParseIpDotMask(item, &m);
        out[i] = m;
    });
}

char *IP46_FormatIp(uint32_t ip_net, char buf[16])
{
    uint8_t b[4];
    std::memcpy(b, &ip_net, 4);
    BS_Snprintf(buf, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
}

int IP46_FormatIpPrefix(const IpMask *m, uint32_t size, char *buf)
{
    uint32_t a = m->address;
    auto len = static_cast<unsigned char>(std::countl_one(m->mask));
    int n = BS_Snprintf(buf, size, "%u.%u.%u.%u/%hhu", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF, len);
    if (n < 0) return n;
    return static_cast<uint32_t>(n) < size ? n : -1;
}

int IP46_IsPrivateIP(uint32_t ip_net)
{
    uint8_t b[4];
    std::memcpy(b, &ip_net, 4);
    if (b[0] == 10 || b[0] == 127) return 1;
    if (b[0] == 172 && (b[1] & 0xF0) == 16) return 1;
    if (b[0] == 192 && b[1] == 168) return 1;
    if (b[0] == 169 && b[1] == 254) return 1;
    return 0;
}

int IP46_HasIpPair(const IpPair *pairs, uint32_t count, uint32_t first, uint32_t second)
{
    for (uint32_t i = 0; pairs && i < count; i++) {
        if (pairs[i].first == first && pairs[i].second == second) return 1;
    }
    return 0;
}

const char *IP46_GetProtoName(uint8_t proto) { return _ip46_protos().t.name[proto]; }

int IP46_GetProtoByName(const char *text)
{
    if (!text) return -1;
    if (TXT_IsInteger(text, std::strlen(text))) return static_cast<int>(TXT_AtouiValue(text));
    const ProtoNames &p = _ip46_protos();
    for (int i = 0; i < 256; i++) {
        if (strcasecmp(p.t.name[i], text) == 0) return i;
    }
    return -1;
}

int IP46_ReplaceProtoNames(char *text)
{
    if (!text) return 0;
    TXT_Upper(text);
    const ProtoNames &p = _ip46_protos();
    for (int i = 0; i < 256; i++) {
        const char *name = p.t.name[i];
        if (name == p.t.text[i]) continue;  // a number already
        // Every number is shorter than its name, so the text only shrinks.
        TXT_Replace(text, name, p.t.text[i], text, std::strlen(text) + 1);
    }
    return 0;
}
