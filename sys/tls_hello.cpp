/*
 * Picks a ClientHello apart in place, without allocating. TLSHello_Parse checks the record and
 * walks its variable-length fields up to the extensions block; that block's pointer and length
 * then feed the TLSExt_Next cursor, on which the server name search is built. The parsed results
 * point into the input, so the buffer must outlive them. The remaining helpers turn extension
 * types and values into stable fingerprint text.
 */
#include "sys/tls_hello.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

enum : int32_t {
    TLS_RECORD_HEAD = 5,
    TLS_CONTENT_HANDSHAKE = 22,
    TLS_HS_CLIENT_HELLO = 1,
    // 5 + 4 + 2 + 32 + 1 = 44.
    TLS_SESSION_ID_AT = 44,  // record head, handshake head, version, random, session id length
    TLS_EXT_SERVER_NAME = 0,
    TLS_SNI_HOST_NAME = 0,
};

inline uint32_t _be16(const uint8_t *p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
inline uint32_t _be24(const uint8_t *p) { return static_cast<uint32_t>(p[0]) << 16 | _be16(p + 1); }
inline uint32_t _be32(const uint8_t *p) { return _be16(p) << 16 | _be16(p + 2); }

// Searched from front to back, so the order has no effect on the result.
constexpr uint16_t kListedExt[] = {1, 5, 7, 8, 9, 10, 11, 13, 15, 16, 17, 19, 20, 24, 27, 28, 43, 45, 50, 21760};

// Appends a formatted piece when it fits together with the closing ")" and
// the NUL; returns the new length.
__attribute__((format(printf, 4, 5))) int _append(char *buf, uint32_t size, int n, const char *fmt, ...)
{
    char piece[8];
    va_list ap;
    va_start(ap, fmt);
    int k = std::vsnprintf(piece, sizeof(piece), fmt, ap);
    va_end(ap);
    // The 2 reserves room for the closing bracket and the NUL. With size 8 and n 4, a
    // two-character piece fits exactly (4 + 2 + 2 = 8) and a four-character one is dropped.
    if (k <= 0 || static_cast<uint32_t>(n + k) + 2 > size) return n;
    std::memcpy(buf + n, piece, static_cast<size_t>(k));
    return n + k;
}

}  // namespace

int TLSHello_IsRecordComplete(const uint8_t *buf, int32_t len)
{
    // Five bytes are needed before the length at offsets 3 and 4 can be read. Bytes after the
    // record are allowed.
    if (!buf || len <= 4) return 0;
    return len >= TLS_RECORD_HEAD + static_cast<int32_t>(_be16(buf + 3)) ? 1 : 0;
}

// Once the header checks pass, info is cleared and filled step by step, so after a later -1 it may
// hold partial values. A hello that ends without an extensions length field is refused.
int TLSHello_Parse(const uint8_t *buf, int32_t len, TLSHelloInfo *info)
{
    if (!info || !TLSHello_IsRecordComplete(buf, len)) return -1;
    if (buf[0] != TLS_CONTENT_HANDSHAKE || len < TLS_SESSION_ID_AT || buf[5] != TLS_HS_CLIENT_HELLO) return -1;
    std::memset(info, 0, sizeof(*info));
    const uint32_t hs_len = _be24(buf + 6);
    // 35 is the version (2), the random (32) and the session id length byte (1); 9 is the two
    // headers in front of them.
    if (hs_len < 35 || static_cast<int64_t>(hs_len) > static_cast<int64_t>(len) - 9) return -1;
    info->hs_len = hs_len;
    info->hs_type = buf[5];
    info->version = static_cast<uint16_t>(_be16(buf + 9));
    info->random_head = _be32(buf + 11);
    info->session_id_len = buf[43];
    info->session_id = buf + TLS_SESSION_ID_AT;

    // Every remaining count is signed: a length field larger than what is
    // left makes it negative and fails instead of wrapping.
    int32_t remaining = len - TLS_SESSION_ID_AT - info->session_id_len;
    const uint8_t *p = buf + TLS_SESSION_ID_AT;
    if (remaining < 2) return -1;
    p += info->session_id_len;
    const int32_t cs_len = static_cast<int32_t>(_be16(p));
    if (remaining - 2 < cs_len) return -1;
    info->cipher_suites_len = static_cast<uint16_t>(cs_len);
    info->cipher_suites = p + 2;

    // The compression count byte must itself be inside the buffer.
    if (remaining - 2 - cs_len < 1) return -1;
    p += 2 + cs_len;
    const int32_t count = p[0];
    // Takes off the suites, their two length bytes and the count byte. With len 60, no session id
    // and 2 suite bytes, remaining goes from 16 to 11; one compression method and the extensions
    // length then leave room for 8 extension bytes.
    remaining -= 3 + cs_len;
    if (remaining < count || remaining - count < 2) return -1;
    info->compression_count = static_cast<uint8_t>(count);
    p += 1 + count;

    const int32_t ext_len = static_cast<int32_t>(_be16(p));
    if (remaining - count - 2 < ext_len) return -1;
    info->extensions_len = static_cast<uint16_t>(ext_len);
    info->extensions = p + 2;
    return 0;
}

void TLSExt_IterInit(TLSExtIter *it) { std::memset(it, 0, sizeof(*it)); }

TLSExtIter *TLSExt_Next(const uint8_t *ext, int32_t ext_len, TLSExtIter *it)
{
    if (!ext || !it || ext_len < 0) return nullptr;
    int64_t offset = 0;
    // The position is derived from the previous value pointer, so the cursor must be used with the
    // same block throughout. Each step moves at least 4 bytes on, which ends the walk even when
    // values are empty.
    if (it->data) {
        const int64_t start = it->data - ext;
        if (start < 4 || start > ext_len) return nullptr;  // not a cursor over this block
        offset = start + it->len;
    }
    const int64_t remaining = ext_len - offset;
    if (remaining < 4) return nullptr;
    const uint8_t *p = ext + offset;
    const uint32_t len = _be16(p + 2);
    if (remaining - 4 < static_cast<int64_t>(len)) return nullptr;
    it->type = static_cast<uint16_t>(_be16(p));
    it->len = static_cast<uint16_t>(len);
    it->data = p + 4;
    return it;
}

TLSHelloSni *TLSHello_FindSni(const uint8_t *ext, int32_t ext_len, TLSHelloSni *out)
{
    if (!out) return nullptr;
    TLSExtIter it;
    TLSExt_IterInit(&it);
    while (TLSExt_Next(ext, ext_len, &it)) {
        // 5 bytes are the list length (2), the name type (1) and the name length (2).
        if (it.type != TLS_EXT_SERVER_NAME || it.len < 5) continue;
        const uint8_t *v = it.data;
        if (v[2] != TLS_SNI_HOST_NAME) continue;
        const int32_t list_len = static_cast<int32_t>(_be16(v));
        const int32_t name_len = static_cast<int32_t>(_be16(v + 3));
        // For "a.com" the name length is 5, the list length 8 and the extension length 10, so both
        // tests hold exactly. An inconsistent extension is skipped and the search goes on.
        if (it.len < list_len + 2 || it.len < name_len + 5) continue;
        out->name = v + 5;
        out->len = static_cast<uint16_t>(name_len);
        return out;
    }
    return nullptr;
}

int TLSHello_CopySni(const uint8_t *ext, int32_t ext_len, char *buf, uint32_t size)
{
    TLSHelloSni sni;
    if (!buf || size == 0 || !TLSHello_FindSni(ext, ext_len, &sni)) return -1;
    // One byte is kept for the NUL: a 300-byte name in a 256-byte buffer is cut to 255.
    const uint32_t n = sni.len < size - 1 ? sni.len : size - 1;
    std::memcpy(buf, sni.name, n);
    buf[n] = '\0';
    return static_cast<int>(n);
}

// 0x1a1a passes both tests; 0x1a2a passes the mask but its bytes differ, so it is refused.
int TLSHello_IsGrease(uint16_t v) { return ((v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff)) ? 1 : 0; }

int TLSHello_IsListedExt(uint32_t v)
{
    for (uint16_t x : kListedExt)
        if (x == v) return 1;
    return 0;
}

int TLSHello_IsGreaseOrListed(uint32_t v)
{
    // The range test comes before the cast, which would otherwise turn 0x10a0a into 0x0a0a.
    return ((v <= 0xffff && TLSHello_IsGrease(static_cast<uint16_t>(v))) || TLSHello_IsListedExt(v)) ? 1 : 0;
}

// Clients pick GREASE values at random, so folding them into one keeps a client's fingerprint the
// same between connections.
uint16_t TLSHello_NormGrease(uint16_t v) { return TLSHello_IsGrease(v) ? 0x0a0a : v; }

// The type argument, not it->type, selects the layout. Length prefixes are printed as part of the
// value: type 43 with bytes 02 03 04 gives "020304)". A null cursor gives just the bracket.
int TLSHello_FormatExtValue(uint16_t type, const TLSExtIter *it, char *buf, uint32_t size)
{
    if (!buf || size == 0) return 0;
    int n = 0;
    const uint8_t *v = it ? it->data : nullptr;
    const int32_t len = v ? it->len : 0;
    int32_t i = 0;
    if (type == 10 || type == 43) {
        if (type == 43 && len > 0) n = _append(buf, size, n, "%02x", v[i++]);
        // An odd last byte is left out, since a word needs both of its bytes.
        for (; i + 1 < len; i += 2)
            n = _append(buf, size, n, "%04x", TLSHello_NormGrease(static_cast<uint16_t>(_be16(v + i))));
    } else {
        for (; i < len; i++) n = _append(buf, size, n, "%02x", v[i]);
    }
    if (static_cast<uint32_t>(n) + 2 <= size) buf[n++] = ')';
    buf[n] = '\0';
    return n;
}
