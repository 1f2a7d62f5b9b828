// Base64 of RFC 4648 (standard alphabet, '=' padding) and the URL-safe swap.
#pragma once

#include <cstdint>

// Encoded size of len bytes without the NUL: 4 * ceil(len / 3).
constexpr int BASE64_EncodedLen(int len) { return len <= 0 ? 0 : (len / 3 + (len % 3 != 0)) * 4; }

// Writes 4 characters per started group of 3 bytes and a NUL (out needs
// BASE64_EncodedLen(len) + 1 bytes); returns the number of characters, or -1
// (and an empty text) for a length whose text would not fit an int.
int BASE64_Encode(const uint8_t *data, int len, char *out);
// Decodes len characters (a multiple of 4, no blanks) into out, which needs
// 3 bytes per 4 characters; returns the byte count, 0 for len <= 0, -1 at the
// first invalid group (bytes before it stay written). A padded group does not
// end the text: later groups are decoded too.
int BASE64_Decode(const char *text, int len, uint8_t *out);
// Copies the text with '+' -> '-' and '/' -> '_' (ToUrlSafe) or back
// (FromUrlSafe). The NUL is not copied: meant to run in place.
void BASE64_ToUrlSafe(const char *text, char *out);
void BASE64_FromUrlSafe(const char *text, char *out);
