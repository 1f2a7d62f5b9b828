#include "ovlyc/ovlyc_link_codec.h"

#include "base/err_utl.h"
#include "sys/ip46_utl.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

// ---- Codec --------------------------------------------------------------

int OVLYC_LINK_ReadHeader(const uint8_t *data, uint32_t len, OvlycLinkHeader *out)
{
    if (!data || len < OVLYC_LINK_HDR_LEN) return RC_BAD_PARAMS;
    out->type = data[0];
    out->hlen = data[1];
    out->salt = IP46_GetLe32(data + 2);
    out->checksum = static_cast<uint16_t>(data[6] | data[7] << 8);
    out->token = IP46_GetLe32(data + 8);
    out->vid = IP46_GetRaw32(data + 12);
    out->dst = IP46_GetRaw32(data + 16);
    out->src = IP46_GetRaw32(data + 20);
    return 0;
}

void OVLYC_LINK_WriteHeader(uint8_t *data, const OvlycLinkHeader *h)
{
    data[0] = h->type;
    data[1] = h->hlen;
    IP46_PutLe32(data + 2, h->salt);
    data[6] = static_cast<uint8_t>(h->checksum);
    data[7] = static_cast<uint8_t>(h->checksum >> 8);
    IP46_PutLe32(data + 8, h->token);
    std::memcpy(data + 12, &h->vid, 4);
    std::memcpy(data + 16, &h->dst, 4);
    std::memcpy(data + 20, &h->src, 4);
}

OvlycLinkOption OVLYC_LINK_ReadOption(const uint8_t *data, uint32_t hdr_len)
{
    OvlycLinkOption o{};
    // Only a header that holds the option's address reads it; its length
    // byte is not trusted (a length of 0 reads the same).
    if (hdr_len < OVLYC_LINK_OPT_HDR_LEN || data[24] != 0) return o;
    o.port = IP46_GetRaw16(data + 26);
    o.addr = IP46_GetRaw32(data + 28);
    o.present = 1;
    return o;
}

// Sums native 32-bit loads and folds: one's complement addition does not
// care about the width of the pieces, and on a big-endian host the folded
// sum of native words is the byte swap of the little-endian one.
uint16_t OVLYC_LINK_Checksum(const uint8_t *data, uint32_t hdr_len)
{
    uint64_t sum = 0;
    uint32_t i = 8;
    for (; i + 4 <= hdr_len; i += 4) {
        uint32_t w;
        std::memcpy(&w, data + i, 4);
        sum += w;
    }
    for (; i + 2 <= hdr_len; i += 2) {
        uint16_t w;
        std::memcpy(&w, data + i, 2);
        sum += w;
    }
    // A lone last byte is the low byte of its little-endian word.
    if (i < hdr_len) sum += std::endian::native == std::endian::little ? data[i] : uint32_t{data[i]} << 8;
    sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
    sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    uint16_t folded = static_cast<uint16_t>(sum);
    if constexpr (std::endian::native == std::endian::big) folded = static_cast<uint16_t>(folded << 8 | folded >> 8);
    return static_cast<uint16_t>(~folded);
}

void OVLYC_LINK_SetChecksum(uint8_t *data, uint32_t hdr_len)
{
    const uint16_t c = OVLYC_LINK_Checksum(data, hdr_len);
    data[6] = static_cast<uint8_t>(c);
    data[7] = static_cast<uint8_t>(c >> 8);
}

int OVLYC_LINK_CheckChecksum(const uint8_t *data, uint32_t hdr_len)
{
    if (hdr_len < 8) return 0;
    return (data[6] | data[7] << 8) == OVLYC_LINK_Checksum(data, hdr_len) ? 1 : 0;
}

void OVLYC_LINK_ScrambleBytes(uint8_t *p, uint32_t n, uint32_t salt, const uint8_t *key)
{
    uint8_t r = 0;
    for (uint32_t k = n; k-- > 0;) {
        p[k] = static_cast<uint8_t>(p[k] ^ static_cast<uint8_t>(salt >> (k & 3)) ^ r);
        r = p[k];
    }
    r = 0;
    for (uint32_t i = 0, j = 0; i < n; i++) {
        p[i] = static_cast<uint8_t>(p[i] ^ r ^ key[j]);
        r = p[i];
        if (++j == OVLYC_SCRAMBLE_KEY_LEN) j = 0;
    }
}

namespace {

// The general inverse: the forward pass is undone from the end, so each byte
// still sees the received byte before it; then the backward pass from the
// start, each byte still seeing the forward-undone byte after it.
void _unscramble_bytewise(uint8_t *p, uint32_t n, uint32_t salt, const uint8_t *key)
{
    uint32_t j = (n - 1) % OVLYC_SCRAMBLE_KEY_LEN;
    for (uint32_t i = n - 1; i > 0; i--) {
        p[i] = static_cast<uint8_t>(p[i] ^ p[i - 1] ^ key[j]);
        j = j ? j - 1 : OVLYC_SCRAMBLE_KEY_LEN - 1;
    }
    p[0] = static_cast<uint8_t>(p[0] ^ key[0]);
    for (uint32_t k = 0; k + 1 < n; k++)
        p[k] = static_cast<uint8_t>(p[k] ^ static_cast<uint8_t>(salt >> (k & 3)) ^ p[k + 1]);
    p[n - 1] = static_cast<uint8_t>(p[n - 1] ^ static_cast<uint8_t>(salt >> ((n - 1) & 3)));
}

constexpr uint32_t kWordMax = 64;  // longest run the word-wise inverse takes (a header is at most 54)

// The key's two streams for the word-wise inverse, K[k] ^ K[k+1] and K[k],
// made once per thread for the key in use: the key is an installation
// setting and hardly ever changes.
struct KeyStreams {
    uint8_t key[OVLYC_SCRAMBLE_KEY_LEN];
    uint8_t pair[kWordMax + 8];
    uint8_t single[kWordMax + 8];
    uint8_t header_pair[kWordMax + 8];  // pair moved to header offsets: [6 + k] = pair[k]
    bool made;
};

thread_local KeyStreams t_streams;

const KeyStreams &_streams(const uint8_t *key)
{
    KeyStreams &t = t_streams;
    // Compared as two overlapping words rather than through a call.
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, t.key, 8);
    std::memcpy(&a1, t.key + OVLYC_SCRAMBLE_KEY_LEN - 8, 8);
    std::memcpy(&b0, key, 8);
    std::memcpy(&b1, key + OVLYC_SCRAMBLE_KEY_LEN - 8, 8);
    if (!t.made || a0 != b0 || a1 != b1) {
        std::memcpy(t.key, key, OVLYC_SCRAMBLE_KEY_LEN);
        for (uint32_t k = 0; k < kWordMax + 8; k++) {
            t.single[k] = key[k % OVLYC_SCRAMBLE_KEY_LEN];
            t.pair[k] = static_cast<uint8_t>(t.single[k] ^ key[(k + 1) % OVLYC_SCRAMBLE_KEY_LEN]);
        }
        for (uint32_t d = 0; d < kWordMax + 8; d++) t.header_pair[d] = d >= 6 ? t.pair[d - 6] : 0;
        t.made = true;
    }
    return t;
}

// The shift that puts a byte at position i (memory order) of a word.
constexpr uint32_t _lane(uint32_t i) { return std::endian::native == std::endian::little ? 8 * i : 8 * (7 - i); }

// Up to eight bytes from p in memory order, zero beyond count. A short run
// is put together in a register: a load through a buffer just filled byte
// by byte would wait for those stores.
uint64_t _load_word(const uint8_t *p, uint32_t count)
{
    uint64_t w = 0;
    if (count >= 8) {
        std::memcpy(&w, p, 8);
        return w;
    }
    for (uint32_t i = 0; i < count; i++) w |= uint64_t{p[i]} << _lane(i);
    return w;
}

void _store_word(uint8_t *p, uint64_t w, uint32_t count)
{
    if (count >= 8) {
        std::memcpy(p, &w, 8);
        return;
    }
    for (uint32_t i = 0; i < count; i++) p[i] = static_cast<uint8_t>(w >> _lane(i));
}

// Words whose bytes in memory order are those of w moved one place later
// (the first taken from the last of prev) or one place earlier (the last
// taken from the first of next).
uint64_t _shift_later(uint64_t w, uint64_t prev)
{
    if constexpr (std::endian::native == std::endian::little) return w << 8 | prev >> 56;
    return w >> 8 | prev << 56;
}

uint64_t _shift_earlier(uint64_t w, uint64_t next)
{
    if constexpr (std::endian::native == std::endian::little) return w >> 8 | next << 56;
    return w << 8 | next >> 56;
}

// A word whose last byte in memory order is b.
uint64_t _as_last_byte(uint8_t b)
{
    if constexpr (std::endian::native == std::endian::little) return uint64_t{b} << 56;
    return b;
}

// The same for a header, eight bytes at a time. Put together, the two
// inverses give plain[k] = c[k-1] ^ c[k+1] ^ K[k] ^ K[k+1] ^ s(k) over the
// received bytes c (c[-1] = c[n] = 0), except that the last byte has c[n-1]
// in place of c[n] and no K[n]. The words are stored at 8-byte aligned
// addresses, so the header fields read afterwards sit inside one store each;
// the bytes before the first aligned address are done one by one, after the
// words, from received bytes saved beforehand.
void _unscramble_words(uint8_t *p, uint32_t n, uint32_t salt, const uint8_t *key)
{
    const KeyStreams &ks = _streams(key);
    uint8_t s8[8];
    for (uint32_t j = 0; j < 8; j++) s8[j] = static_cast<uint8_t>(salt >> (j & 3));
    const uint32_t misalign = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) & 7);
    const uint32_t head = std::min(n, (8 - misalign) & 7);
    const uint8_t last = p[n - 1];
    const uint8_t after_head = head < n ? p[head] : 0;
    uint64_t sw;  // s(k) for k = head .. head + 7
    {
        uint8_t b[8];
        for (uint32_t j = 0; j < 8; j++) b[j] = s8[(head + j) & 3];
        std::memcpy(&sw, b, 8);
    }
    // The last byte's own correction, XORed in wherever it is stored.
    const uint8_t fix = static_cast<uint8_t>(last ^ ks.pair[n - 1] ^ ks.single[n - 1]);
    uint64_t prev = head ? _as_last_byte(p[head - 1]) : 0;
    uint64_t cur = head < n ? _load_word(p + head, n - head) : 0;
    for (uint32_t k = head; k < n; k += 8) {
        const uint64_t next = k + 8 < n ? _load_word(p + k + 8, n - k - 8) : 0;
        uint64_t kp;
        std::memcpy(&kp, ks.pair + k, 8);
        uint64_t x = _shift_later(cur, prev) ^ _shift_earlier(cur, next) ^ kp ^ sw;
        if (n - k <= 8) x ^= uint64_t{fix} << _lane(n - 1 - k);
        _store_word(p + k, x, n - k);
        prev = cur;
        cur = next;
    }
    // The head is put together in a register and goes back in as few stores
    // as its size allows, so that a later read of its bytes together (the
    // checksum field) is served by one store.
    uint64_t hw = 0;
    for (uint32_t k = 0; k < head; k++) {
        const uint8_t c_prev = k ? p[k - 1] : 0;
        const uint8_t c_next = k + 1 < head ? p[k + 1] : after_head;
        uint8_t x = static_cast<uint8_t>(c_prev ^ c_next ^ ks.pair[k] ^ s8[k & 3]);
        if (k == n - 1) x ^= fix;
        hw |= uint64_t{x} << _lane(k);
    }
    switch (head) {
    case 0: break;
    case 1: std::memcpy(p, &hw, 1); break;
    case 2: std::memcpy(p, &hw, 2); break;
    case 3: std::memcpy(p, &hw, 3); break;
    case 4: std::memcpy(p, &hw, 4); break;
    case 5: std::memcpy(p, &hw, 5); break;
    case 6: std::memcpy(p, &hw, 6); break;
    default: std::memcpy(p, &hw, 7); break;
    }
}

// One's complement sum of a native word, carries folded back in.
uint64_t _add_oc(uint64_t sum, uint64_t w)
{
    sum += w;
    return sum + (sum < w ? 1 : 0);
}

// Unscrambles a whole header (when scrambled) and tests its checksum in one
// pass over its words at datagram offsets 0, 8, 16, ...: the bytes before
// offset 6 are masked out and put back, the checksum is summed from the
// unscrambled words in registers, and each word is stored once. 1 when the
// checksum holds. hdr_len is 24 to 60, a multiple of 4.
int _open_header(uint8_t *d, uint32_t hl, const uint8_t *key, bool scrambled)
{
    constexpr bool kLittle = std::endian::native == std::endian::little;
    constexpr uint64_t kLow6 = kLittle ? 0x0000FFFFFFFFFFFFull : 0xFFFFFFFFFFFF0000ull;  // offsets 0-5
    const uint32_t words = (hl + 7) / 8;
    const uint32_t tail = hl - (words - 1) * 8;  // 4 or 8 bytes in the last word
    const uint64_t tail_mask = tail == 8 ? ~0ull : (kLittle ? 0xFFFFFFFFull : 0xFFFFFFFF00000000ull);
    uint64_t w[8];
    for (uint32_t i = 0; i + 1 < words; i++) std::memcpy(&w[i], d + 8 * i, 8);
    w[words - 1] = 0;
    std::memcpy(&w[words - 1], d + 8 * (words - 1), tail);
    if (scrambled) {
        const KeyStreams &ks = _streams(key);
        const uint32_t salt = IP46_GetLe32(d + 2);
        uint64_t sw = 0;  // lane j of a word is header offset 8i + j, scramble position 8i + j - 6
        for (uint32_t j = 0; j < 8; j++) sw |= uint64_t{static_cast<uint8_t>(salt >> ((j + 2) & 3))} << _lane(j);
        const uint32_t last_lane = (hl - 1) % 8;
        const uint8_t last = static_cast<uint8_t>(w[words - 1] >> _lane(last_lane));
        const uint64_t fix = uint64_t{static_cast<uint8_t>(last ^ ks.single[hl - 6])} << _lane(last_lane);
        const uint64_t keep = w[0] & kLow6;
        uint64_t prev = 0;
        uint64_t cur = w[0] & ~kLow6;
        for (uint32_t i = 0; i < words; i++) {
            const uint64_t next = i + 1 < words ? w[i + 1] : 0;
            uint64_t kp;
            std::memcpy(&kp, ks.header_pair + 8 * i, 8);
            w[i] = _shift_later(cur, prev) ^ _shift_earlier(cur, next) ^ kp ^ sw;
            prev = cur;
            cur = next;
        }
        w[words - 1] = (w[words - 1] ^ fix) & tail_mask;
        w[0] = (w[0] & ~kLow6) | keep;
        for (uint32_t i = 0; i + 1 < words; i++) std::memcpy(d + 8 * i, &w[i], 8);
        std::memcpy(d + 8 * (words - 1), &w[words - 1], tail);
    }
    uint64_t sum = 0;
    for (uint32_t i = 1; i < words; i++) sum = _add_oc(sum, w[i]);
    sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
    sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    uint16_t folded = static_cast<uint16_t>(sum);
    if constexpr (!kLittle) folded = static_cast<uint16_t>(folded << 8 | folded >> 8);
    const uint8_t b6 = static_cast<uint8_t>(w[0] >> _lane(6));
    const uint8_t b7 = static_cast<uint8_t>(w[0] >> _lane(7));
    return static_cast<uint16_t>(~folded) == (b6 | b7 << 8) ? 1 : 0;
}

}  // namespace

void OVLYC_LINK_UnscrambleBytes(uint8_t *p, uint32_t n, uint32_t salt, const uint8_t *key)
{
    if (n == 0) return;
    if (n <= kWordMax)
        _unscramble_words(p, n, salt, key);
    else
        _unscramble_bytewise(p, n, salt, key);
}

void OVLYC_LINK_ScrambleHeader(uint8_t *data, uint32_t hdr_len, const uint8_t *key)
{
    if (hdr_len > 6) OVLYC_LINK_ScrambleBytes(data + 6, hdr_len - 6, IP46_GetLe32(data + 2), key);
    data[1] = static_cast<uint8_t>(data[1] & ~OVLYC_LINK_F_PLAIN_HDR);
}

void OVLYC_LINK_UnscrambleHeader(uint8_t *data, uint32_t hdr_len, const uint8_t *key)
{
    if (hdr_len >= OVLYC_LINK_HDR_LEN && hdr_len <= 60 && hdr_len % 4 == 0)
        _open_header(data, hdr_len, key, true);
    else if (hdr_len > 6)
        OVLYC_LINK_UnscrambleBytes(data + 6, hdr_len - 6, IP46_GetLe32(data + 2), key);
    data[1] = static_cast<uint8_t>(data[1] | OVLYC_LINK_F_PLAIN_HDR);
}

int OVLYC_LINK_OpenHeader(uint8_t *data, uint32_t hdr_len, const uint8_t *key)
{
    if (hdr_len < OVLYC_LINK_HDR_LEN || hdr_len > 60 || hdr_len % 4) return 0;
    const bool scrambled = !(data[1] & OVLYC_LINK_F_PLAIN_HDR);
    const int ok = _open_header(data, hdr_len, key, scrambled);
    data[1] = static_cast<uint8_t>(data[1] | OVLYC_LINK_F_PLAIN_HDR);
    return ok;
}

int OVLYC_LINK_ScramblePayload(uint8_t *data, uint32_t len, const uint8_t *key)
{
    if (!data || len < OVLYC_LINK_HDR_LEN) return RC_BAD_PARAMS;
    const uint32_t hl = OVLYC_LINK_HeaderBytes(data);
    if (hl < OVLYC_LINK_HDR_LEN || hl > len) return RC_BAD_PARAMS;
    OVLYC_LINK_ScrambleBytes(data + hl, len - hl, IP46_GetLe32(data + 2), key);
    return 0;
}

int OVLYC_LINK_UnscramblePayload(uint8_t *data, uint32_t len, const uint8_t *key)
{
    if (!data || len < OVLYC_LINK_HDR_LEN) return RC_BAD_PARAMS;
    const uint32_t hl = OVLYC_LINK_HeaderBytes(data);
    if (hl < OVLYC_LINK_HDR_LEN || hl > len) return RC_BAD_PARAMS;
    OVLYC_LINK_UnscrambleBytes(data + hl, len - hl, IP46_GetLe32(data + 2), key);
    data[1] = static_cast<uint8_t>(data[1] | OVLYC_LINK_F_PLAIN_PAYLOAD);
    return 0;
}
