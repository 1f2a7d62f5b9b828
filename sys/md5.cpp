#include "sys/md5.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {

// Per-step shift amounts and the sine-derived constants of RFC 1321, in the
// order of its 64 steps.
constexpr uint8_t kShift[64] = {
    7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
    14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
    4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21,
};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

inline uint32_t _rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t _load_le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline void _store_le32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

void _md5_block(uint32_t state[4], const uint8_t block[64])
{
    uint32_t x[16];
    for (int i = 0; i < 16; i++) x[i] = _load_le32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        switch (i >> 4) {
        case 0:
            f = (b & c) | (~b & d);
            g = i;
            break;
        case 1:
            f = (d & b) | (~d & c);
            g = (5 * i + 1) & 15;
            break;
        case 2:
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
            break;
        default:
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
            break;
        }
        uint32_t t = d;
        d = c;
        c = b;
        b = b + _rotl(a + f + kSine[i] + x[g], kShift[i]);
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    OPENSSL_cleanse(x, sizeof(x));
}

}  // namespace

void MD5_CtxInit(Md5Ctx *ctx)
{
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->count[0] = ctx->count[1] = 0;
    std::memset(ctx->buffer, 0, sizeof(ctx->buffer));
}

void MD5_CtxUpdate(Md5Ctx *ctx, const void *data, size_t len)
{
    if (len == 0) return;
    const auto *in = static_cast<const uint8_t *>(data);
    size_t used = (ctx->count[0] >> 3) & 63;
    // The bit count is 64 bits kept as two words; add len * 8 with carry.
    uint64_t bits = (static_cast<uint64_t>(ctx->count[1]) << 32 | ctx->count[0]) + (static_cast<uint64_t>(len) << 3);
    ctx->count[0] = static_cast<uint32_t>(bits);
    ctx->count[1] = static_cast<uint32_t>(bits >> 32);

    if (used != 0) {
        size_t take = 64 - used;
        if (len < take) {
            std::memcpy(ctx->buffer + used, in, len);
            return;
        }
        std::memcpy(ctx->buffer + used, in, take);
        _md5_block(ctx->state, ctx->buffer);
        in += take;
        len -= take;
    }
    for (; len >= 64; in += 64, len -= 64) _md5_block(ctx->state, in);
    if (len) std::memcpy(ctx->buffer, in, len);
}

void MD5_CtxFinal(uint8_t out[MD5_DIGEST_BYTES], Md5Ctx *ctx)
{
    uint8_t length[8];
    _store_le32(length, ctx->count[0]);
    _store_le32(length + 4, ctx->count[1]);
    size_t used = (ctx->count[0] >> 3) & 63;
    static const uint8_t kPad[64] = {0x80};
    MD5_CtxUpdate(ctx, kPad, used < 56 ? 56 - used : 120 - used);
    MD5_CtxUpdate(ctx, length, 8);
    for (int i = 0; i < 4; i++) _store_le32(out + 4 * i, ctx->state[i]);
    OPENSSL_cleanse(ctx, sizeof(*ctx));
}

int MD5_Compute(const void *data, size_t len, uint8_t out[MD5_DIGEST_BYTES])
{
    Md5Ctx ctx;
    MD5_CtxInit(&ctx);
    MD5_CtxUpdate(&ctx, data, len);
    MD5_CtxFinal(out, &ctx);
    return 0;
}
