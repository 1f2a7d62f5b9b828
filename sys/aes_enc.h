// AES in CBC mode through OpenSSL's generic cipher interface.
//
// Every call returns the number of output bytes, -10 when no cipher context
// could be had, -1 when the cipher library fails (a wrong key size, a length
// that is not whole blocks without padding, bad padding on decryption). The
// input and output may be the same buffer (in place), but must not overlap
// otherwise. With padding, encrypting n bytes writes (n / 16 + 1) * 16 bytes;
// decrypting writes at most the input length. Calls are reentrant: nothing
// one call does is seen by the next.
#pragma once

#include <cstdint>

enum : uint32_t { AES_BLOCK_BYTES = 16 };

// encrypt: bit 0 set encrypts, clear decrypts. Keys are 16 or 32 bytes, the
// IV 16 bytes.
int AesEnc_Cbc128(const uint8_t *key, const uint8_t *iv, const uint8_t *in, uint32_t len, uint8_t *out, int encrypt);
int AesEnc_Cbc256(const uint8_t *key, const uint8_t *iv, const uint8_t *in, uint32_t len, uint8_t *out, int encrypt);
int AesEnc_Cbc128NoPad(const uint8_t *key, const uint8_t *iv, const uint8_t *in, uint32_t len, uint8_t *out,
                       int encrypt);
int AesEnc_Cbc256NoPad(const uint8_t *key, const uint8_t *iv, const uint8_t *in, uint32_t len, uint8_t *out,
                       int encrypt);
