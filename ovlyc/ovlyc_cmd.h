// The overlay client's commands ("ovlyc-view", entered from "config-view")
// and its saved configuration "conf_dft/save/ovlyc/config.cfg".
//
// The whole command set registers at start-up; handlers that belong to
// parts of the client not built yet answer through CMD_StandIn. The save
// callback writes the settings in a fixed order, "start" always last, so
// that a replay sets everything before the client starts.
#pragma once

#include "framework/cmd_exp.h"

#define OVLYC_SAVE_DIR "conf_dft/save/ovlyc"

extern "C" {
// Registers the handler table, then the command text (save directory
// "conf_dft/save/ovlyc", module "ovlyc"): 0.
int OVLYC_CMD_Init(void);

// Save callback of "ovlyc-view".
int OVLYC_Save(CmdSaveCtx *writer);

// Handlers of the module core. Each returns 0, or a negative code recorded
// under its name (-1 for a missing or bad word, -8 for an over-long
// password, -13 for a value that could not be saved, or the setter's code).
int OVLYC_CMD_SetTunIP(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_NoTunIP(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_SetLocalPort(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_SetLocalVPort(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_SetVID(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_SetRoute(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_DelRoute(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_EipNetwork(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_NoEipNetwork(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_EipBaseIP(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_AddEip(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_DelEip(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_SetHostname(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_SetRegUser(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_SetPNAuthToken(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_SetUserName(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_SetPassword(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_SetHPasswd(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_PasswordRandom(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_NoPassword(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_ForwardEnable(int argc, char **argv, CmdCtx *ctx);
// "start" sets the started setting, then makes the socket and starts the
// login; "no start" stops the socket, closes the TUN device, then clears the
// setting (whose reset then finds nothing to send).
int OVLYC_CMD_Start(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_ShowPNAuthToken(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_ShowStatus(int argc, char **argv, CmdCtx *ctx);
// "show session": one line per session of the filter, then the published
// connections.
int OVLYC_SESS_Show(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_ShowEipNetwork(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_ShowEipRule(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_ShowRnt(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_ShowPassword(int argc, char **argv, CmdCtx *ctx);
// The server hosts and port, which only "config.ini" sets otherwise; the
// "no" forms put the defaults back.
int OVLYC_CMD_SetRegServer(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_SetFreeServer(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_SetServerPort(int argc, char **argv, CmdCtx *ctx);
}
