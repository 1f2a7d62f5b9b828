/*
 * Computes MD5 over input that may arrive in pieces of any size. MD5_CtxInit sets the chaining
 * words, MD5_CtxUpdate feeds full 64-byte blocks to _md5_block and keeps the remainder in the
 * context, and MD5_CtxFinal pads through MD5_CtxUpdate and writes the digest. The bit count does
 * double duty: it goes into the padding and also tells how full the buffer is. MD5_CtxFinal wipes
 * the context, so it needs MD5_CtxInit before another message.
 */
#include "sys/md5.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {

// n must be 1 to 31, since a shift by 32 is undefined. The steps below use 4 to 23.
inline uint32_t _rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// Assembled byte by byte, so it gives the same value on any host byte order and needs no alignment
// of p.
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

// The four auxiliary functions of RFC 1321 in forms with one operation
// fewer: F is (x & y) | (~x & z), G is (x & z) | (y & ~z).
inline uint32_t _md5_f(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t _md5_g(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t _md5_h(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t _md5_i(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// One step with its function and shift fixed at compile time: the 64 steps
// are written out, so no step chooses its function, word or shift at run
// time.
template <uint32_t (*F)(uint32_t, uint32_t, uint32_t), unsigned S>
inline void _step(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t)
{
    a = b + _rotl(a + F(b, c, d) + x + t, S);
}

// Mixes one block into state. Each round uses every message word once, in its own order, and the
// additions of the rounds wrap modulo 2^32.
void _md5_block(uint32_t state[4], const uint8_t block[64])
{
    uint32_t x[16];
    for (int i = 0; i < 16; i++) x[i] = _load_le32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    // Round 1.
    _step<_md5_f, 7>(a, b, c, d, x[0], 0xd76aa478);
    _step<_md5_f, 12>(d, a, b, c, x[1], 0xe8c7b756);
    _step<_md5_f, 17>(c, d, a, b, x[2], 0x242070db);
    _step<_md5_f, 22>(b, c, d, a, x[3], 0xc1bdceee);
    _step<_md5_f, 7>(a, b, c, d, x[4], 0xf57c0faf);
    _step<_md5_f, 12>(d, a, b, c, x[5], 0x4787c62a);
    _step<_md5_f, 17>(c, d, a, b, x[6], 0xa8304613);
    _step<_md5_f, 22>(b, c, d, a, x[7], 0xfd469501);
    _step<_md5_f, 7>(a, b, c, d, x[8], 0x698098d8);
    _step<_md5_f, 12>(d, a, b, c, x[9], 0x8b44f7af);
    _step<_md5_f, 17>(c, d, a, b, x[10], 0xffff5bb1);
    _step<_md5_f, 22>(b, c, d, a, x[11], 0x895cd7be);
    _step<_md5_f, 7>(a, b, c, d, x[12], 0x6b901122);
    _step<_md5_f, 12>(d, a, b, c, x[13], 0xfd987193);
    _step<_md5_f, 17>(c, d, a, b, x[14], 0xa679438e);
    _step<_md5_f, 22>(b, c, d, a, x[15], 0x49b40821);
    // Round 2.
    _step<_md5_g, 5>(a, b, c, d, x[1], 0xf61e2562);
    _step<_md5_g, 9>(d, a, b, c, x[6], 0xc040b340);
    _step<_md5_g, 14>(c, d, a, b, x[11], 0x265e5a51);
    _step<_md5_g, 20>(b, c, d, a, x[0], 0xe9b6c7aa);
    _step<_md5_g, 5>(a, b, c, d, x[5], 0xd62f105d);
    _step<_md5_g, 9>(d, a, b, c, x[10], 0x02441453);
    _step<_md5_g, 14>(c, d, a, b, x[15], 0xd8a1e681);
    _step<_md5_g, 20>(b, c, d, a, x[4], 0xe7d3fbc8);
    _step<_md5_g, 5>(a, b, c, d, x[9], 0x21e1cde6);
    _step<_md5_g, 9>(d, a, b, c, x[14], 0xc33707d6);
    _step<_md5_g, 14>(c, d, a, b, x[3], 0xf4d50d87);
    _step<_md5_g, 20>(b, c, d, a, x[8], 0x455a14ed);
    _step<_md5_g, 5>(a, b, c, d, x[13], 0xa9e3e905);
    _step<_md5_g, 9>(d, a, b, c, x[2], 0xfcefa3f8);
    _step<_md5_g, 14>(c, d, a, b, x[7], 0x676f02d9);
    _step<_md5_g, 20>(b, c, d, a, x[12], 0x8d2a4c8a);
    // Round 3.
    _step<_md5_h, 4>(a, b, c, d, x[5], 0xfffa3942);
    _step<_md5_h, 11>(d, a, b, c, x[8], 0x8771f681);
    _step<_md5_h, 16>(c, d, a, b, x[11], 0x6d9d6122);
    _step<_md5_h, 23>(b, c, d, a, x[14], 0xfde5380c);
    _step<_md5_h, 4>(a, b, c, d, x[1], 0xa4beea44);
    _step<_md5_h, 11>(d, a, b, c, x[4], 0x4bdecfa9);
    _step<_md5_h, 16>(c, d, a, b, x[7], 0xf6bb4b60);
    _step<_md5_h, 23>(b, c, d, a, x[10], 0xbebfbc70);
    _step<_md5_h, 4>(a, b, c, d, x[13], 0x289b7ec6);
    _step<_md5_h, 11>(d, a, b, c, x[0], 0xeaa127fa);
    _step<_md5_h, 16>(c, d, a, b, x[3], 0xd4ef3085);
    _step<_md5_h, 23>(b, c, d, a, x[6], 0x04881d05);
    _step<_md5_h, 4>(a, b, c, d, x[9], 0xd9d4d039);
    _step<_md5_h, 11>(d, a, b, c, x[12], 0xe6db99e5);
    _step<_md5_h, 16>(c, d, a, b, x[15], 0x1fa27cf8);
    _step<_md5_h, 23>(b, c, d, a, x[2], 0xc4ac5665);
    // Round 4.
    _step<_md5_i, 6>(a, b, c, d, x[0], 0xf4292244);
    _step<_md5_i, 10>(d, a, b, c, x[7], 0x432aff97);
    _step<_md5_i, 15>(c, d, a, b, x[14], 0xab9423a7);
    _step<_md5_i, 21>(b, c, d, a, x[5], 0xfc93a039);
    _step<_md5_i, 6>(a, b, c, d, x[12], 0x655b59c3);
    _step<_md5_i, 10>(d, a, b, c, x[3], 0x8f0ccc92);
    _step<_md5_i, 15>(c, d, a, b, x[10], 0xffeff47d);
    _step<_md5_i, 21>(b, c, d, a, x[1], 0x85845dd1);
    _step<_md5_i, 6>(a, b, c, d, x[8], 0x6fa87e4f);
    _step<_md5_i, 10>(d, a, b, c, x[15], 0xfe2ce6e0);
    _step<_md5_i, 15>(c, d, a, b, x[6], 0xa3014314);
    _step<_md5_i, 21>(b, c, d, a, x[13], 0x4e0811a1);
    _step<_md5_i, 6>(a, b, c, d, x[4], 0xf7537e82);
    _step<_md5_i, 10>(d, a, b, c, x[11], 0xbd3af235);
    _step<_md5_i, 15>(c, d, a, b, x[2], 0x2ad7d2bb);
    _step<_md5_i, 21>(b, c, d, a, x[9], 0xeb86d391);
    // The incoming state is added back to the result. Without this the steps could be run
    // backwards from the output for a known block.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    // A plain memset of a local about to die may be optimised away; this call is not, so the
    // message words don't stay on the stack.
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
    // Returns before data is touched, so a null pointer is fine with a zero length.
    if (len == 0) return;
    const auto *in = static_cast<const uint8_t *>(data);
    // Bits to bytes, modulo 64: after 70 bytes the count is 560, and 560 >> 3 is 70, which leaves
    // 6 in the buffer. It must be read before the count is advanced.
    size_t used = (ctx->count[0] >> 3) & 63;
    // The bit count is 64 bits kept as two words; add len * 8 with carry.
    uint64_t bits = (static_cast<uint64_t>(ctx->count[1]) << 32 | ctx->count[0]) + (static_cast<uint64_t>(len) << 3);
    ctx->count[0] = static_cast<uint32_t>(bits);
    ctx->count[1] = static_cast<uint32_t>(bits >> 32);

    // A started block is completed first to keep the bytes in order. Input too short to fill it is
    // only stored, with no block processed.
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
    // Whole blocks are hashed straight from the caller's memory. The buffer is empty by now, so
    // the tail below goes to its start.
    for (; len >= 64; in += 64, len -= 64) _md5_block(ctx->state, in);
    if (len) std::memcpy(ctx->buffer, in, len);
}

void MD5_CtxFinal(uint8_t out[MD5_DIGEST_BYTES], Md5Ctx *ctx)
{
    // The length is saved before padding, because the padding calls advance the count as well.
    uint8_t length[8];
    _store_le32(length, ctx->count[0]);
    _store_le32(length + 4, ctx->count[1]);
    size_t used = (ctx->count[0] >> 3) & 63;
    static const uint8_t kPad[64] = {0x80};
    // Pads to 56 bytes modulo 64, leaving 8 for the length. After 3 bytes it adds 53, and 3 + 53 +
    // 8 = 64. After 60 bytes too little room is left, so it adds 60: 4 finish this block and 56
    // start the next. At least one byte is added, the 0x80 mark, and at most 64, the size of kPad.
    MD5_CtxUpdate(ctx, kPad, used < 56 ? 56 - used : 120 - used);
    MD5_CtxUpdate(ctx, length, 8);
    for (int i = 0; i < 4; i++) _store_le32(out + 4 * i, ctx->state[i]);
    // The context held message bytes and chaining words, so it is cleared in a way the compiler
    // keeps.
    OPENSSL_cleanse(ctx, sizeof(*ctx));
}

// The context lives on the stack and MD5_CtxFinal wipes it, so nothing has to be released.
int MD5_Compute(const void *data, size_t len, uint8_t out[MD5_DIGEST_BYTES])
{
    Md5Ctx ctx;
    MD5_CtxInit(&ctx);
    MD5_CtxUpdate(&ctx, data, len);
    MD5_CtxFinal(out, &ctx);
    return 0;
}
