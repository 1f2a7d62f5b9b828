// Public nodes of the overlay, and the relay server that the registration
// server names in its keepalive replies.
//
// The public node table holds up to 128 nodes: those the registration server
// lists ("GetPnReply"), each described by its own "UpdataPn", and the user's
// own nodes (self nodes). It ages the nodes, chooses the main node (the one
// that receives the port-mapping requests), and protects every datagram of
// link types 5, 6 and 7 exchanged with a node by that node's payload method.
//
// The table is written on "ovlyc_main"; every access holds the table mutex
// and readers get copies, so a command or the web API never sees half an
// entry. Commands that add or remove self nodes post the change to
// "ovlyc_main" (OVLYC_PNT_PostAdd, OVLYC_PNT_PostDelSelf). Addresses and
// ports are in network order.
#pragma once

#include "base/vbuf_utl.h"
#include "framework/cmd_exp.h"
#include "ovlyc/ovlyc_ctrl.h"

#include <cstddef>
#include <cstdint>

// The relay server: where datagrams go for a peer without a direct path.
struct OvlycRelayServer {
    uint32_t ip_net;
    uint16_t port_net;
    uint8_t flags;  // OVLYC_RELAY_SERVER_USABLE
};

enum : uint8_t { OVLYC_RELAY_SERVER_USABLE = 1 };

enum : uint32_t {
    OVLYC_PNT_SIZE = 128,
    OVLYC_PNT_ALIVE_SEC = 60,      // an UpdataPn keeps a node alive this long
    OVLYC_PNT_MAIN_NAME_MAX = 31,  // characters of "pn main"
    OVLYC_PNT_TIES_MAX = 256,      // equal best scores drawn among
    OVLYC_PNT_SELF_PORT = 16200,   // host order: the UDP port of a self node
};

// Entry flags.
enum : uint8_t {
    OVLYC_PN_F_ALIVE = 1,
    // OVLYC_PN_F_CCFG (2, ovlyc_ctrl.h), the UpdataPn handler's bit, is kept
    // per slot beside the table (on "ovlyc_main" only), never in the entry
    OVLYC_PN_F_SELF = 4,
};

// Node flags of the description.
enum : uint8_t { OVLYC_PN_NF_CN = 1, OVLYC_PN_NF_DATA_LIMIT = 2 };

// Payload methods of the description.
enum : uint8_t { OVLYC_PN_METHOD_AES = 1, OVLYC_PN_METHOD_SCRAMBLE = 2 };

struct OvlycPnEntry {
    uint32_t addr;  // 0: unused
    uint16_t port;
    uint8_t flags;
    uint8_t pad;
    uint64_t last;     // raw monotonic ns of the last add or UpdataPn; 0 never
    OvlycPnDesc desc;  // replaced whole by OVLYC_PNT_Update
    uint32_t reserved;
};
static_assert(sizeof(OvlycPnEntry) == 176, "an entry is 176 bytes");
static_assert(offsetof(OvlycPnEntry, desc) == 16, "the description starts at byte 16");

// A walk callback gets a copy of each used entry; a negative result stops
// the walk and is its result.
typedef int (*OvlycPntWalkFunc)(const OvlycPnEntry *entry, void *user);

// Where OVLYC_PNT_SendTo hands the protected datagram (tests and the
// benchmark stand a recorder in; null: OVLYC_UDPPHY_SendTo).
typedef int (*OvlycPntSendFunc)(uint32_t addr, uint16_t port, const uint8_t *data, uint32_t len);
void OVLYC_PNT_SetSendFunc(OvlycPntSendFunc fn);

// The block scramble of payload method 2, over n bytes cut into blocks of
// 1024, 512, ... 1 bytes (the binary digits of n; bytes past the first 2047
// stay as they are). salt is header bytes 2-5 read least significant byte
// first, key 32 bytes.
void ovlyc_pnt_block_scramble(uint8_t *p, uint32_t n, uint32_t salt, const uint8_t *key);
void ovlyc_pnt_block_unscramble(uint8_t *p, uint32_t n, uint32_t salt, const uint8_t *key);

extern "C" {
// Registers the ageing (10 s) and the posted changes (10 ms) once, and installs
// the table as the link layer's and the control protocols' public nodes: 0.
int OVLYC_PNT_Init(void);

// A node of the server's list (self 0) or a self node (self 1): an entry of
// that address gets the port, the self bit as given and the time of now;
// else the first free slot is filled likewise. 0, or -1 when all 128 are
// used.
int OVLYC_PNT_Add(uint32_t addr, uint16_t port, int self);
int OVLYC_PNT_AddNode(uint32_t addr, uint16_t port);
// Removes the entry of that address when it is a self node: 0 always.
int OVLYC_PNT_DelSelf(uint32_t addr);
// The same two changes from a thread other than "ovlyc_main": queued and
// applied there within a tick. 0, or -15 when 16 changes are waiting.
int OVLYC_PNT_PostAdd(uint32_t addr, uint16_t port);
int OVLYC_PNT_PostDelSelf(uint32_t addr);
// Applies the posted changes (the 10 ms step; tests call it): the count.
int OVLYC_PNT_RunPosted(void);
// Removes every entry that is neither self nor alive.
void OVLYC_PNT_DropStale(void);
// Removes every entry that is not self (a reset of the client).
void OVLYC_PNT_Clear(void);
// Removes everything, self nodes, posted changes and the main-node name too (tests).
void OVLYC_PNT_ClearAll(void);
// The description of a known node: copied in, time and port set, alive; a
// node that turns alive makes the main node be chosen again. 0 with the
// entry copied to out (may be null), or -20 for an unknown address.
int OVLYC_PNT_Update(uint32_t addr, uint16_t port, const OvlycPnDesc *desc, OvlycPnEntry *out);
// Every used entry in index order (copies).
int OVLYC_PNT_Walk(OvlycPntWalkFunc fn, void *user);
int OVLYC_PNT_CountAlive(void);
// 1 when an alive entry has that address and port.
int OVLYC_PNT_IsAlive(uint32_t addr, uint16_t port);
// The main node: the cached choice while it is alive, else a new choice,
// cached (and saved in the state file when its address is new). 0 with a
// copy in out (may be null), or -20 when no node qualifies.
int OVLYC_PNT_GetMain(OvlycPnEntry *out);
// The entry of index when it is alive and its level is not above the user
// level: 0 with a copy, else -20.
int OVLYC_PNT_GetByIndex(int index, OvlycPnEntry *out);
// Ageing step: an alive entry not updated for 60 s loses its alive bit.
int OVLYC_PNT_Age(void);
// The configured main-node name ("" for none, at most 31 characters); both
// forget the cached choice.
int OVLYC_PNT_SetMainName(const char *name);
const char *OVLYC_PNT_GetMainName(char *buf, uint32_t size);

// Protects the payload of a datagram (scrambled header of type 5, 6 or 7 in
// front) with the method of the alive node at addr:port and sends it. The
// send result; -20 when no alive entry has that address and port; -14 when
// its level is above the user level; -8 (recorded, nothing sent) when the
// buffer has no room for the cipher's padding; -13 for a malformed datagram.
// key_word is header bytes 12-15 as they were before scrambling.
int OVLYC_PNT_SendTo(uint32_t addr, uint16_t port, uint32_t key_word, VBuf *dgram);
// Undoes the node's method in place on a received datagram (header open):
// 0, -20 when no alive entry has that address and port, or the cipher's
// error.
int OVLYC_PNT_DecryptFrom(uint32_t addr, uint16_t port, VBuf *dgram);

// Stores the reported relay server: an address of 0, or one that differs
// from the stored address or port, is stored not usable; the same non-zero
// address and port reported again makes it usable.
void OVLYC_PNT_SetRelayServer(uint32_t ip_net, uint16_t port_net);
// A consistent copy of the record (written on "ovlyc_main", read anywhere).
OvlycRelayServer OVLYC_PNT_GetRelayServer(void);

// Commands: "pn main %STRING<1-31>" and "no pn main", "show pnt",
// "show pnt all", "show pnt with-domain".
int OVLYC_CMD_SetMainPn(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_ShowPnt(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_ShowPntAll(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_ShowPntWithDomain(int argc, char **argv, CmdCtx *ctx);
// The saved line "pn main %s" when a name is set.
void OVLYC_PNT_Save(CmdSaveCtx *writer);
}

// The table as the control messages see it.
//
// Calls fn for every used entry: the walk's result.
int OVLYC_PNT_WalkNodes(OvlycPnWalkFunc fn, void *user);
// The main node's address and port: 0, or -20 without a main node.
int OVLYC_PNT_GetMainNode(uint32_t *addr, uint16_t *port);
// 1 when addr:port is an entry of the table, else 0.
int OVLYC_PNT_IsNode(uint32_t addr, uint16_t port);
// Updates the entry from a node description and points out at the entry's
// configuration flags: 0, or -20 when there is no such entry.
int OVLYC_PNT_UpdateRef(uint32_t addr, uint16_t port, const OvlycPnDesc *desc, OvlycPnRef *out);
