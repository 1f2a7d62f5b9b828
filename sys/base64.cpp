/*
 * Converts bytes to Base64 text and back, and swaps the two characters that differ in the URL-safe
 * alphabet. Both directions move 24 bits at a time, as three bytes or four 6-bit values, and treat
 * padded groups separately from full ones. Decoding looks characters up in a table built at
 * compile time from the encoder's alphabet, so the two cannot drift apart.
 */
#include "sys/base64.h"

#include <array>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

enum : int8_t { B64_BAD = -1, B64_PAD = -2 };

// Each byte value gets an entry, so any character can index the table once cast to unsigned. Both
// markers are negative, which lets the decoder test four values with a single OR.
constexpr std::array<int8_t, 256> _make_values()
{
    std::array<int8_t, 256> v{};
    for (auto &x : v) x = B64_BAD;
    for (int i = 0; i < 64; i++) v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    v['='] = B64_PAD;
    return v;
}

constexpr std::array<int8_t, 256> kValues = _make_values();

}  // namespace

int BASE64_Encode(const uint8_t *data, int len, char *out)
{
    // The character count must fit the int result.
    if (len > 0x7FFFFFFF / 4 * 3 - 2) {
        // The largest accepted length is 536870911 * 3 - 2 = 1610612731 bytes, which gives
        // 2147483644 characters.
        out[0] = '\0';
        return -1;
    }
    int n = 0;
    int i = 0;
    // Whole groups of three first, without the checks the last one needs.
    for (; len - i >= 3; i += 3) {
        // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
        const uint32_t w = static_cast<uint32_t>(data[i]) << 16 | static_cast<uint32_t>(data[i + 1]) << 8 | data[i + 2];
        out[n] = kAlphabet[(w >> 18) & 63];
        out[n + 1] = kAlphabet[(w >> 12) & 63];
        out[n + 2] = kAlphabet[(w >> 6) & 63];
        out[n + 3] = kAlphabet[w & 63];
        n += 4;
    }
    // Runs at most once, for one or two leftover bytes: "M" alone gives 19 and 16, then padding,
    // "TQ==". A length of 0 or less skips both loops and leaves an empty text.
    for (; i < len; i += 3) {
        uint32_t left = static_cast<uint32_t>(len - i);
        uint32_t w = static_cast<uint32_t>(data[i]) << 16;
        if (left > 1) w |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (left > 2) w |= data[i + 2];
        out[n++] = kAlphabet[(w >> 18) & 63];
        out[n++] = kAlphabet[(w >> 12) & 63];
        out[n++] = left > 1 ? kAlphabet[(w >> 6) & 63] : '=';
        out[n++] = left > 2 ? kAlphabet[w & 63] : '=';
    }
    out[n] = '\0';
    return n;
}

int BASE64_Decode(const char *text, int len, uint8_t *out)
{
    if (len <= 0) return 0;
    if (len % 4 != 0) return -1;
    int n = 0;
    for (int i = 0; i < len; i += 4) {
        int v[4];
        // All four characters are read before any byte of the group is written, and writing never
        // gets ahead of reading, so out may be the text's own buffer.
        for (int k = 0; k < 4; k++) v[k] = kValues[static_cast<uint8_t>(text[i + k])];
        // A group of four alphabet characters, by far the common one: padding
        // and bad characters are the only negative values.
        if ((v[0] | v[1] | v[2] | v[3]) >= 0) {
            const uint32_t w = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12 |
                               static_cast<uint32_t>(v[2]) << 6 | static_cast<uint32_t>(v[3]);
            out[n] = static_cast<uint8_t>(w >> 16);
            out[n + 1] = static_cast<uint8_t>(w >> 8);
            out[n + 2] = static_cast<uint8_t>(w);
            n += 3;
            continue;
        }
        // The first byte needs the first two characters, so padding may stand only in the last two
        // places, and in the third only together with the fourth.
        if (v[0] < 0 || v[1] < 0) return -1;
        if (v[2] == B64_BAD || v[3] == B64_BAD) return -1;
        if (v[2] == B64_PAD && v[3] != B64_PAD) return -1;
        uint32_t w = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12;
        // "TQ==" gives 0x4D0000 and one byte, 0x4D. The unused low bits of the last character are
        // not checked, so "TR==" decodes to the same byte.
        out[n++] = static_cast<uint8_t>(w >> 16);
        if (v[2] == B64_PAD) continue;
        w |= static_cast<uint32_t>(v[2]) << 6;
        out[n++] = static_cast<uint8_t>(w >> 8);
        if (v[3] == B64_PAD) continue;
        w |= static_cast<uint32_t>(v[3]);
        out[n++] = static_cast<uint8_t>(w);
    }
    return n;
}

void BASE64_ToUrlSafe(const char *text, char *out)
{
    for (; *text; text++, out++) *out = *text == '+' ? '-' : *text == '/' ? '_' : *text;
}

// Padding is not restored: text that came without '=' must be filled up to a multiple of 4 before
// BASE64_Decode accepts it.
void BASE64_FromUrlSafe(const char *text, char *out)
{
    for (; *text; text++, out++) *out = *text == '-' ? '+' : *text == '_' ? '/' : *text;
}
