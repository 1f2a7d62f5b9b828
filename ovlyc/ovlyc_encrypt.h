// Payload encryption between clients: AES-256-CBC with PKCS#7 padding under
// the session key that the registration server hands out at login, in place
// behind the link header. The IV is taken from the plain header itself
// (bytes 2-5, 12-15, 20-23, 16-19), so nothing but the padding travels.
#pragma once

#include "base/vbuf_utl.h"

#include <cstdint>

enum : uint32_t { OVLYC_SESSION_KEY_LEN = 32 };

// Zeroes the key and copies min(len, 32) bytes into it.
void OVLYC_ENCRYPT_SetKey(const uint8_t *key, uint32_t len);
// Copies the current key into out (32 bytes).
void OVLYC_ENCRYPT_GetKey(uint8_t *out);
// The IV of the datagram's header (at least 24 bytes) into iv (16 bytes).
void OVLYC_ENCRYPT_MakeIv(const uint8_t *hdr, uint8_t *iv);

// Encrypts the payload of a built, not yet scrambled datagram in place: the
// length grows by the padding and bit 0x40 of byte 1 is cleared. 0; -13 for
// a header length under 6 words or past the data; -8 when the buffer cannot
// hold the padded payload (checked before anything is written); -1 or -10
// from the cipher. On failure the buffer is unchanged.
int OVLYC_ENCRYPT_Encrypt(VBuf *vb);
// Decrypts the payload of an unscrambled datagram in place: the length
// shrinks by the padding and bit 0x40 is set. 0, -13 as above, or -1 / -10
// from the cipher (also for a payload that is not whole blocks or whose
// padding is wrong).
int OVLYC_ENCRYPT_Decrypt(VBuf *vb);
