// Text forms of TCP flags, TCP states and MAC addresses (the TCP and Ethernet
// header helpers print and read them).
#pragma once

#include <cstdint>

// Bits of the TCP flags byte.
enum {
    TCP_FLAG_FIN = 0x01,
    TCP_FLAG_SYN = 0x02,
    TCP_FLAG_RST = 0x04,
    TCP_FLAG_PSH = 0x08,
    TCP_FLAG_ACK = 0x10,
    TCP_FLAG_URG = 0x20,
    TCP_FLAG_ECE = 0x40,
    TCP_FLAG_CWR = 0x80,
};

// Letters of the set bits in the order F S R P A U E C, NUL-terminated (buf
// of at least 9 bytes); returns buf.
char *TCP_FlagsToText(uint8_t flags, char *buf);
// F S R P A U E C set their bits, '1' also sets C and '2' also sets E; other
// characters are ignored.
uint8_t TCP_FlagsFromText(const char *text);
// "closed", "listen", "syn_send", ..., "time_wait" by the classic numbering; "unknown" otherwise.
const char *TCP_StateName(int state);

// 17 characters: six lower-case hex pairs joined by sep; no NUL is written.
void MAC_ToText(const uint8_t mac[6], char sep, char *buf);
// Reads the hex pairs at positions 0, 3, ..., 15 (the characters between are
// not examined): 0; -13 when shorter than 17 characters; -1 at the first
// non-hex digit (the bytes before it are stored).
int MAC_FromText(const char *text, uint8_t mac[6]);
