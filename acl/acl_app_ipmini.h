// The IP flow statistics window: which IPv4 flows an ip-acl list permitted
// in the last one to two minutes, as two bitmaps of 2^21 bits indexed by a
// hash of the flow and rotated every 60 seconds on the VTimer thread. A UDP
// flow permitted in the previous window passes the check without a list
// match. Flows whose hashes share the low 21 bits share a bit.
#pragma once

#include "base/mutex_utl.h"

#include <cstdint>

enum : uint32_t {
    IPACL_MINI_BITS = 1u << 21,
    IPACL_MINI_WORDS = IPACL_MINI_BITS / 32,
    IPACL_MINI_PERIOD_MS = 60000,
    IPACL_MINI_LOCKED = 0x1,
    IPACL_MINI_ROTATION_DUE = 0x2,  // initialised, its rotation not started yet
};

// Owned by its user (a static record: 512 KiB); the bitmaps start zeroed.
// Bit n is bit (n mod 32) of word n / 32.
struct IPAclMini {
    uint8_t flags;  // IPACL_MINI_*; read and changed atomically once the window is in use
    Mutex mutex;    // initialised only when locked
    uint32_t previous[IPACL_MINI_WORDS];
    uint32_t current[IPACL_MINI_WORDS];
};

// Sets the lock flag (and the mutex) and the 60 s periodic rotation with the
// window as its user data, which starts when a flow is first written into
// the window: rotating empty bitmaps changes nothing, and an owner that
// never checks a packet (the overlay) then runs no timer threads for it and
// keeps its 512 KiB untouched. 0.
int AclAppIPMini_Init(IPAclMini *window, int locked);
// The timer callback: the current window becomes the previous one and is
// cleared. user_data holds the window's address.
void AclAppIPMini_Rotate(uint32_t timer_id, void *user_data);
// The flow's bit: the lookup3 final mix of {sip ^ dip, (sport ^ dport) &
// 0xFFFF} with initial value 0, low 21 bits. Host order.
uint32_t AclAppIPMini_FlowBit(uint32_t sip, uint32_t dip, uint16_t sport, uint16_t dport);
// Matches an IPv4 packet against an ip-acl list of context 0 (AclResult).
// Overrides are in network order, 0 for none. TCP other than a pure SYN and
// ICMP other than an echo request pass (2) at once; a TCP, UDP or ICMP
// packet too short for its header is denied (1).
uint32_t AclAppIPMini_Check(IPAclMini *window, const uint8_t *packet, uint32_t length, uint32_t list_id,
                            uint32_t src_override, uint16_t sport_override);
// 1 when the flow's bit is set in the window (tests).
int AclAppIPMini_TestBit(const IPAclMini *window, int previous, uint32_t bit);
