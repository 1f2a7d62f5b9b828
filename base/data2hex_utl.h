// Bytes to lower-case hex digits and back.
#pragma once

#include <cstdint>

// Two digits, high nibble first; no NUL.
void DH_Byte2Hex(uint8_t byte, char *out);
// 2 * len digits, no NUL. 0, or -11 for a null argument.
int DH_Data2Hex(const void *data, uint32_t len, char *out);
// As DH_Data2Hex plus a NUL (out holds 2 * len + 1); out, or null on failure.
char *DH_Data2HexStr(const void *data, uint32_t len, char *out);
// len / 2 bytes from digits of either case (an odd last digit is ignored).
// -1 at the first bad digit (the bytes before it are written), -11 for null.
int DH_Hex2Data(const char *hex, uint32_t len, void *out);
int DH_HexString2Data(const char *hex, void *out);
// Unchecked conversion of the first len characters, for trusted text only.
int DH_HexToBytesLoose(const char *hex, void *out, uint32_t len);
