// The black list and the white list of overlay senders: the ip groups
// "mirvak.blist" and "mirvak.wlist" of context 0, bound by commands and
// asked by the receive path and the admission of forwarded connections. A
// sender is refused when it is in the black list, or else when a white
// list is bound and it is not in it.
#pragma once

#include "framework/cmd_exp.h"

#include <cstdint>

#define OVLYC_BLIST_GROUP "mirvak.blist"
#define OVLYC_WLIST_GROUP "mirvak.wlist"

extern "C" {
// Module step: the link layer's list hooks. 0.
int OVLYC_BWLIST_Init(void);
// "blacklist enable": 0, or -2 with "Can't find ip pool\r\n" when the group
// is missing (the list stays as it was). A reference already held is
// released first.
int OVLYC_CMD_SetBlacklist(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_NoBlacklist(int argc, char **argv, CmdCtx *ctx);  // 0
int OVLYC_CMD_SetWhitelist(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_NoWhitelist(int argc, char **argv, CmdCtx *ctx);
int OVLYC_BLIST_IsEnabled(void);
int OVLYC_WLIST_IsEnabled(void);
// Address in host order. Black: 1 when bound and the address is in the
// group. White: 1 when not bound or the address is in the group.
int OVLYC_BLIST_Match(uint32_t address);
int OVLYC_WLIST_Match(uint32_t address);
}
