// Neighbours of this client and the networks behind them.
//
// The registration server lists the clients of the network ("NeighborReply");
// each neighbour with a usable name is written into a marked section of the
// hosts file as "<overlay address> <name>.v". Networks behind other clients
// (binary opcode 13) are kept as neighbour networks, each mirrored as a
// learned overlay route.
//
// The hosts file is the hosts-path setting (HOSTS_SetPath), read at start-up
// from "config.ini" (section "ovlyc", key "hosts_path"), "/etc/hosts" unless
// set. Addresses are in network order.
#pragma once

#include "framework/cmd_exp.h"

#include <cstdint>

enum : uint32_t {
    OVLYC_NEIGHBOR_MAX = 2048,
    OVLYC_NEIGHBOR_NAME = 24,  // bytes of a name with its NUL
    OVLYC_NEIP_MAX = 2048,
    OVLYC_NEIP_ENTRY_BYTES = 12,  // network, prefix length and 3 pad bytes, next hop
};

struct OvlycNeighbor {
    uint32_t public_ip;
    uint32_t overlay_ip;
    char name[OVLYC_NEIGHBOR_NAME];  // "" when the server gave none or an unusable one
};
static_assert(sizeof(OvlycNeighbor) == 32, "a neighbour is 32 bytes");

struct OvlycNeighborEip {
    uint32_t network;  // 0: unused
    uint8_t prefix;
    uint8_t pad[3];
    uint32_t next_hop;
};
static_assert(sizeof(OvlycNeighborEip) == 12, "a neighbour network is 12 bytes");

// 1 when a name may stand in the hosts file and in lists: 1 to 23 letters,
// digits, '-', '_' or '.', not starting with '-' or '.'.
int ovlyc_neighbor_name_ok(const char *name);

extern "C" {
// The hosts path from "config.ini", the neighbour-network mutex, and the
// module as the control protocols' neighbours: 0.
int OVLYC_NEIGHBOR_Init(void);

void OVLYC_NEIGHBOR_Clear(void);  // count 0
void OVLYC_NEIGHBOR_Reset(void);  // count 0 and version 0
// Appends a neighbour; ignored when 2048 exist. A name that is not usable
// (ovlyc_neighbor_name_ok) is stored empty; a name already used is stored
// as "%s-%u" with a random number, cut to 23 characters. 0, or -15 when full.
int OVLYC_NEIGHBOR_Add(uint32_t public_ip, uint32_t overlay_ip, const char *name);
void OVLYC_NEIGHBOR_SetInfoVer(uint32_t v);
uint32_t OVLYC_NEIGHBOR_GetInfoVer(void);
// A copy of the entry of index: 0, or -20 past the count.
int OVLYC_NEIGHBOR_Get(uint32_t index, OvlycNeighbor *out);
uint32_t OVLYC_NEIGHBOR_Count(void);
// Rewrites the hosts file's section: lines ending in ".v" go, the current
// section is appended. 0; -10 (recorded) without memory; -1 when the file
// cannot be read (nothing written); else the write's result.
int _ovlyc_neighbor_update_hosts(void);
// "show neighbor".
int OVLYC_CMD_ShowNeighbor(int argc, char **argv, CmdCtx *ctx);

int OVLYC_NEIP_Init(void);
// Applies one update of count 12-byte entries (at most 2048 are taken):
// entries no longer listed lose their learned route, new ones get one; then
// the version is stored. A count of 0 changes only the version. 0.
int OVLYC_NEIP_Update(uint32_t version, const uint8_t *entries, uint32_t count);
// Version 0, every entry's learned route removed and the entry cleared.
void OVLYC_NEIP_Clear(void);
uint32_t OVLYC_NEIP_GetVersion(void);
// The learned route of the entry for network/mask put back (after a static
// route for it went).
void OVLYC_NEIP_Relearn(uint32_t network, uint32_t mask);
// Used entries (tests).
uint32_t OVLYC_NEIP_Count(void);
// 1 when a neighbour network whose next hop is member holds addr (both
// network order), else 0.
int OVLYC_NEIP_Covers(uint32_t member, uint32_t addr);
}

// Writes the neighbours into the hosts file; a failure stays recorded.
void OVLYC_NEIGHBOR_UpdateHosts();
