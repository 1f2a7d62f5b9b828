// MD5 message digest (RFC 1321), in one call or in pieces.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t { MD5_DIGEST_BYTES = 16 };

struct Md5Ctx {
    uint32_t state[4];   // chaining words A, B, C, D
    uint32_t count[2];   // message length in bits, low word first
    uint8_t buffer[64];  // the block being filled
};

int MD5_Compute(const void *data, size_t len, uint8_t out[MD5_DIGEST_BYTES]);  // always 0
void MD5_CtxInit(Md5Ctx *ctx);
void MD5_CtxUpdate(Md5Ctx *ctx, const void *data, size_t len);
// Pads, writes the digest and clears the whole context.
void MD5_CtxFinal(uint8_t out[MD5_DIGEST_BYTES], Md5Ctx *ctx);
