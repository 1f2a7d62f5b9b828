// bcrypt password hashes ("$2a$" and "$2b$") on the module's own Blowfish.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
    BCRYPT_HASH_SIZE = 61,     // 60 characters and the NUL
    BCRYPT_SETTING_SIZE = 30,  // "$2b$NN$" + 22 salt characters + NUL
    BCRYPT_DEFAULT_COST = 12,
};

// A new "$2b$" hash at cost 12 with a fresh random salt: 0, or -1.
int BCRYPT_HashPassword(const char *password, char out[BCRYPT_HASH_SIZE]);
// As above at a given cost: 0 means 12, otherwise its low 8 bits, clamped to
// 4..31.
int BCRYPT_HashPasswordCost(const char *password, uint32_t cost, char out[BCRYPT_HASH_SIZE]);
// 1 when the password matches the stored hash (either minor form), else 0,
// also for a stored text that is not a bcrypt hash. Constant-time compare.
int BCRYPT_CheckPassword(const char *password, const char *stored);

// A setting "$2b$NN$" + 22 salt characters from 16 random bytes, with the
// cost rules of BCRYPT_HashPasswordCost: 0, or -1.
int BCRYPT_MakeSetting(uint32_t cost, char out[BCRYPT_SETTING_SIZE]);
// The hash of password under a setting (or a whole stored hash, of which
// the minor letter, cost and salt are used): 0, or -1 for a setting that is
// not "$2a$"/"$2b$", a cost outside 4..31 or a bad salt (errno EINVAL).
int BCRYPT_Crypt(const char *password, const char *setting, char out[BCRYPT_HASH_SIZE]);

// Compares n bytes, looking at every byte whatever differs: 0 when equal.
int BCRYPT_TimingSafeCmp(const void *a, const void *b, size_t n);
// Clears a buffer in a way the compiler keeps.
void BCRYPT_Clear(void *p, size_t n);

// Blowfish as bcrypt uses it: the four S-boxes, then the P-array.
struct BlowfishCtx {
    uint32_t S[4][256];
    uint32_t P[18];
};

void Blowfish_InitState(BlowfishCtx *c);  // the standard state from pi
// Key setup from a key alone (a fresh state, then one expansion). Key bytes
// are taken cyclically; only the first 72 matter.
void Blowfish_SetKey(BlowfishCtx *c, const uint8_t *key, uint32_t keylen);
// One expansion with the key alone, and one with a salt and the key.
void Blowfish_Expand0State(BlowfishCtx *c, const uint8_t *key, uint32_t keylen);
void Blowfish_ExpandState(BlowfishCtx *c, const uint8_t *data, uint32_t datalen, const uint8_t *key, uint32_t keylen);
void Blowfish_Encipher(const BlowfishCtx *c, uint32_t *xl, uint32_t *xr);
void Blowfish_Decipher(const BlowfishCtx *c, uint32_t *xl, uint32_t *xr);
// ECB and CBC in place over whole 8-byte blocks of big-endian word pairs:
// 0, or -1 when len is not a multiple of 8 (nothing is changed then).
int Blowfish_EcbEncrypt(const BlowfishCtx *c, uint8_t *data, uint32_t len);
int Blowfish_EcbDecrypt(const BlowfishCtx *c, uint8_t *data, uint32_t len);
int Blowfish_CbcEncrypt(const BlowfishCtx *c, const uint8_t iv[8], uint8_t *data, uint32_t len);
int Blowfish_CbcDecrypt(const BlowfishCtx *c, const uint8_t iv[8], uint8_t *data, uint32_t len);
