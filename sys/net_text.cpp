/*
 * Converts TCP flag bytes and MAC addresses to text and back, and names TCP state numbers. The
 * functions share only constant tables and write into buffers the caller supplies, so no call
 * depends on an earlier one.
 */
#include "sys/net_text.h"

#include "base/err_utl.h"

#include <cstring>

namespace {

// The index of a letter is its bit number, in both directions: 0x12 has bits 1 and 4 set and gives
// "SA".
const char kFlagLetters[] = "FSRPAUEC";

int _net_hex(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Needs room for 9 bytes: eight letters and the terminator.
char *TCP_FlagsToText(uint8_t flags, char *buf)
{
    int n = 0;
    for (int bit = 0; bit < 8; bit++) {
        if (flags & (1u << bit)) buf[n++] = kFlagLetters[bit];
    }
    buf[n] = '\0';
    return buf;
}

uint8_t TCP_FlagsFromText(const char *text)
{
    unsigned flags = 0;
    for (const char *p = text; p && *p; p++) {
        // The loop condition stops at the terminator, which strchr would otherwise find as a ninth
        // letter.
        const char *hit = std::strchr(kFlagLetters, *p);
        if (hit)
            flags |= 1u << (hit - kFlagLetters);
        else if (*p == '1')
            flags |= TCP_FLAG_CWR;
        else if (*p == '2')
            flags |= TCP_FLAG_ECE;
    }
    return static_cast<uint8_t>(flags);
}

const char *TCP_StateName(int state)
{
    static const char *const kNames[] = {"closed",     "listen",  "syn_send", "syn_recved", "established", "close_wait",
                                         "fin_wait_1", "closing", "last_ack", "fin_wait_2", "time_wait"};
    if (state < 0 || state >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) return "unknown";
    return kNames[state];
}

// Writes exactly 17 characters and no terminator; the caller adds one if needed.
void MAC_ToText(const uint8_t mac[6], char sep, char *buf)
{
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 6; i++) {
        buf[i * 3] = kHex[mac[i] >> 4];
        buf[i * 3 + 1] = kHex[mac[i] & 0xF];
        if (i < 5) buf[i * 3 + 2] = sep;
    }
}

int MAC_FromText(const char *text, uint8_t mac[6])
{
    if (!text || strnlen(text, 17) < 17) {
        ERR_SET(RC_BAD_PARAMS, "mac text");
        return RC_BAD_PARAMS;
    }
    for (int i = 0; i < 6; i++) {
        int hi = _net_hex(text[i * 3]);
        // A bad high digit skips the low one, so the single test below covers both.
        int lo = hi < 0 ? -1 : _net_hex(text[i * 3 + 1]);
        if (lo < 0) return -1;
        mac[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return 0;
}
