// The door, the knock table and host forwarding.
//
// The door is an optional password that closes published services to every
// caller that has not knocked: a caller who presents it (the web API's
// open_door) gets its address entered in the knock table "ovlyc.knock" and
// may use the services the door acts on for an hour after its last
// opening. Host forwarding lets public nodes forward any TCP port to one
// host of the local network, and announces under a token whether
// forwarding by address is allowed and which addresses may use it.
#pragma once

#include "framework/cmd_exp.h"

#include <cstdint>

enum : uint32_t {
    OVLYC_DOOR_PASSWORD = 32,      // bytes with the NUL
    OVLYC_KNOCK_MAX = 8192,        // addresses the knock table holds
    OVLYC_KNOCK_SEC = 3600,        // an opening lasts this long
    OVLYC_HOSTFWD_TOKEN = 32,      // bytes with the NUL
    OVLYC_HOSTFWD_STATIC_MAX = 8,  // addresses of the static list
    OVLYC_HOSTFWD_TEXT = 256,      // bytes of a list text
};

// Door-on flags.
enum : uint32_t { OVLYC_DOOR_P = 1, OVLYC_DOOR_W = 2, OVLYC_DOOR_M = 4 };
// Host-forwarding flags.
enum : uint8_t { OVLYC_HOSTFWD_IP = 1, OVLYC_HOSTFWD_STATIC = 2 };

extern "C" {
// The knock table, the one-minute steps (knock expiry, the host-forwarding
// target's lookup) and the host-forwarding texts for the control
// protocols: 0, or -1 (recorded) when the table cannot be made.
int OVLYC_KnockDoor_Init(void);

// A copy of the door password into buf (32 bytes): buf.
const char *OVLYC_DOOR_GetPassword(char *buf);
uint32_t OVLYC_DOOR_GetFlags(void);
// "" clears. A changed password or set of flags raises the configuration
// version and sends KeepaliveC. 0, or -13 for a password that cannot be saved.
int OVLYC_DOOR_SetPassword(const char *password);
void OVLYC_DOOR_SetFlags(uint32_t flags);
// The flags of the letters P, W and M anywhere in text; others are ignored.
uint32_t OVLYC_DOOR_ParseFlags(const char *text);

// 1 when no door password is set or the address has an opening, else 0.
int OVLYC_KnockDoor_Check(uint32_t addr);
// 0; -14 when a password is set and token differs from it; -15 (recorded)
// when the table is full, nothing stored. Without a password nothing is
// stored.
int OVLYC_KnockDoor_Open(uint32_t addr, const char *token);
int OVLYC_KnockDoor_Close(uint32_t addr, const char *token);
// Removes openings older than an hour (the one-minute step): the count.
int OVLYC_KnockDoor_Expire(void);
// Every opening removed (tests).
void OVLYC_KnockDoor_Clear(void);

// Host forwarding.
uint32_t OVLYC_HOSTFWD_GetTarget(void);  // network order, 0 when not private
// The target host ("localhost" for null or ""), a literal address applied at
// once, a name looked up off the calling thread (ovlyc_target_set). 0, or -13.
int OVLYC_HOSTFWD_SetTargetHost(const char *host);
const char *OVLYC_HOSTFWD_GetTargetHost(char *buf);  // 64 bytes
// Asks for the target's address again off the loop (the one-minute step).
int OVLYC_HOSTFWD_Refresh(void);
const char *OVLYC_HOSTFWD_GetToken(char *buf);  // 32 bytes
int OVLYC_HOSTFWD_SetToken(const char *token);  // 0 or -13
uint8_t OVLYC_HOSTFWD_GetFlags(void);
void OVLYC_HOSTFWD_SetFlag(uint8_t flag, int on);
// Up to 8 comma-separated dotted quads; later duplicates are cleared and
// places beyond the list emptied. 0, or -13 (nothing changed) for an item
// that is not a dotted quad.
int OVLYC_HOSTFWD_SetStatic(const char *list);
// "I" when the account may forward by address and it is on, else "".
const char *OVLYC_HOSTFWD_ServiceText(char *buf);  // 2 bytes
// "a,b,c" of the static list when the account allows it and it is on.
const char *OVLYC_HOSTFWD_StaticText(char *buf, uint32_t size);
void OVLYC_HOSTFWD_Reset(void);  // the settings at start (tests)

// Commands.
int OVLYC_CMD_SetDevDoor(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_DoorOn(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_ShowDevDoor(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_DevmapTarget(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_HostFwdToken(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_HostFwdIPEnable(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_HostFwdIPStaticEnable(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_HostFwdIPStatic(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_ShowHostFwd(int argc, char **argv, CmdCtx *ctx);
// The door lines, then the host-forwarding lines.
void OVLYC_DOOR_Save(CmdSaveCtx *writer);
void OVLYC_HOSTFWD_Save(CmdSaveCtx *writer);
}

// The host-forwarding texts of the keepalive and the client configuration,
// never null; each stays valid on this thread until the next call.
const char *OVLYC_HOSTFWD_StaticView();
const char *OVLYC_HOSTFWD_ServiceView();
const char *OVLYC_HOSTFWD_TokenView();
