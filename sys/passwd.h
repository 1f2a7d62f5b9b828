// Password transforms under the installation's password key: reversible
// encryption into Base64 or hex text, and the one-way password digest
// (MD5, then AES-256-CBC, then MD5, as 32 lower-case hex digits).
//
// The key and IV are process settings (see sys/secrets.h). Until they are
// set every transform fails with -34 ("Not init"): there is no built-in key.
#pragma once

#include <cstdint>

enum : uint32_t {
    PW_KEY_BYTES = 32,
    PW_IV_BYTES = 16,
    PW_DIGEST_BYTES = 16,
    PW_DIGEST_HEX_SIZE = 33,  // 32 digits and the NUL
};

// Installs the key and IV; called once by start-up (and by tests). Both
// must be given: 0, or -11.
int PW_SetKey(const uint8_t key[PW_KEY_BYTES], const uint8_t iv[PW_IV_BYTES]);
// Forgets them again (tests).
void PW_ClearKey();
// The 32-byte key and the 16-byte IV, or null before PW_SetKey.
const uint8_t *PW_GetKey();
const uint8_t *PW_GetIv();

// Encrypts the password with its NUL and writes the cipher text as Base64
// (or lower-case hex) with a NUL: 0; -13 when size is not larger than the
// text; -10 no memory; -34 no key; or the AES result.
int PW_Base64Encrypt(const char *password, char *out, uint32_t size);
int PW_HexEncrypt(const char *password, char *out, uint32_t size);
// Decodes and decrypts into out, which must hold as many bytes as the
// decoded cipher text; the result is always NUL-terminated. 0; -1 for text
// that does not decode; -10; -34; or the AES result.
int PW_Base64Decrypt(const char *text, char *out);
int PW_HexDecrypt(const char *text, char *out);

// The digest of len password bytes into raw (16 bytes) and/or hex (33
// bytes), either may be null: 0, -34, or the AES result.
int PW_Digest(const void *password, uint32_t len, uint8_t *raw, char *hex);
int PW_DigestHex(const char *password, char out[PW_DIGEST_HEX_SIZE]);
// 1 when PW_DigestHex of the password equals stored exactly (case matters).
int PW_CheckDigest(const char *password, const char *stored);
