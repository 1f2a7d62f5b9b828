// The overlay's stateful filter: every IP packet between the TUN device and
// the overlay passes ovlyc_pkt_filter. The filter binds the ip-acl lists
// "mirvak.input" (packets from the overlay) and "mirvak.output" (packets
// from the host) of context 0, keeps a table of flows so that only a flow's
// first packet is matched, and matches a flow once more after the ACL
// configuration changed.
//
// Sessions come from a fixed pool of 7168 records; one mutex guards the
// table, the pool and every record, and each find and each update takes it
// once. The binding's flag and ids are read without a lock: the enable
// stores the ids before it sets the flag, the disable clears the flag before
// it releases the lists, and every match runs inside a read section of the
// deferred-free engine that frees removed lists and rules.
#pragma once

#include "framework/cmd_exp.h"

#include <cstdint>

enum : uint32_t {
    OVLYC_SESS_POOL = 7168,
    OVLYC_SESS_BUCKETS = 1024,
    OVLYC_SESS_SLOTS = 8,
};

#define OVLYC_ACL_INPUT "mirvak.input"
#define OVLYC_ACL_OUTPUT "mirvak.output"

struct OvlycSessInfo {
    uint8_t direction;  // OVLYC_DIR_INPUT or OVLYC_DIR_OUTPUT of the creating packet
    uint64_t last;      // last-packet time, seconds since the epoch
};

extern "C" {
// Module step: the flow statistics window (nothing in the overlay reads it)
// and the link layer's filter hook. 0.
int OVLYC_ACL_Init(void);
// "acl enable": takes one reference on each list; an enable while enabled
// releases the two it holds first. 0, or -1 with "IPACL %s not exist.\r\n"
// when a list is missing (no reference left held, binding off).
int OVLYC_ACL_Enable(void);
// "no acl enable": clears the flag, then releases both lists. 0.
int OVLYC_ACL_Disable(void);
int OVLYC_ACL_IsEnabled(void);
// Handler of "[no] acl enable".
int OVLYC_CMD_AclEnable(int argc, char **argv, CmdCtx *ctx);

// The session table and pool, and the one-second tick. 0, or -10 (recorded)
// without memory for the pool, or the table's error.
int OVLYC_SESS_Init(void);
// One line per session; the caller holds a read section of the module's
// domain. 0, or -34 before OVLYC_SESS_Init.
int OVLYC_SESS_PrintAll(void);
}

// AclResult of the bound list for the tuple (network order): 2 when the
// binding is off; no decision counts as deny for input, permit for output.
uint32_t _ovlyc_acl_match_input(uint8_t protocol, uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport);
uint32_t _ovlyc_acl_match_output(uint8_t protocol, uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport);

// 0 passes the IPv4 packet, -14 drops it. Overrides are network order, 0
// for none; direction OVLYC_DIR_INPUT or OVLYC_DIR_OUTPUT. A TCP or UDP
// packet whose header cannot be located is dropped.
int ovlyc_pkt_filter(uint8_t *pkt, uint32_t len, uint32_t src_override, uint16_t sport_override, int direction);

// Sessions (addresses and ports in network order). Find: 0 with the
// session's direction and last-packet time, -1 when there is none.
int OVLYC_SESS_Find(uint8_t protocol, uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, OvlycSessInfo *out);
// Records a passed packet: 0, or -15 when no session is kept (a TCP packet
// other than SYN without ACK and no session, the pool or the table full).
int OVLYC_SESS_Update(uint8_t protocol, uint32_t src, uint32_t dst, uint32_t src_override, uint16_t sport,
                      uint16_t dport, uint16_t sport_override, uint8_t tcp_flags, int direction);
// One second of the table's time-outs (the module's 1 s timer).
int OVLYC_SESS_Tick(void);
// Sessions held now.
uint32_t OVLYC_SESS_Count(void);
// Forgets every session (tests).
void OVLYC_SESS_Clear(void);
// The clock of the last-packet times (null: TM_GetUtc), for tests.
void OVLYC_SESS_SetClock(int64_t (*clock)(void));
