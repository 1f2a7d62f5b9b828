// Port mapping: each rule forwards a local listening port to one real
// server. A rule is a virtual service named by its rule text ("tcp:80"),
// listening on any address, with its server in the "default" group, opened
// on the relay instance "port_mapping", whose connections run on the thread
// of that name. Rules are commands of "port-mapping-view", saved as command
// text.
//
// Giving a rule's server again replaces it in one step under the service's
// lock, so a connection being relayed meanwhile goes to the old server or
// to the new one. The connections the relay opens towards local servers
// come from loopback; the web center asks this module about them so that
// they do not pass for local clients.
#pragma once

#include <cstdint>

struct CmdCtx;
struct CmdSaveCtx;
struct VsTable;
struct Nerelay;
struct sockaddr_in;

#define PORT_MAPPING_SAVE_DIR "conf_dft/save/port_mapping"
#define PORT_MAPPING_PLUG_NAME "port_mapping"

enum { PORT_MAPPING_RULES = 1024, PORT_MAPPING_TICK_MS = 1000 };

extern "C" {
// Registers the handler table and the command text, the table of 1024
// services and the web center's look-up: the results ORed, 0 or negative.
// The loop, its thread and the relay wait for the first enabled rule.
int PortMapping_Init(void);
// The loop (1000 ms tick), the thread "port_mapping" and the relay, once
// (later calls return 0 at once): 0, or -1 recorded for
// "PortMapping_ServiceInit".
int PortMapping_ServiceInit(void);

int PortMapping_Save(CmdSaveCtx *writer);
// "rule NAME rs ADDRESS PORT": 0; -1 after "Rule parse failed\r\n" or
// "Rule add failed\r\n" (also for an address that does not resolve).
int PortMapping_CMD_Rule(int argc, char **argv, CmdCtx *ctx);
// "no rule NAME": closes the listener (waiting for the relay's thread) and
// removes the rule. 0, also for a missing rule.
int PortMapping_CMD_NoRule(int argc, char **argv, CmdCtx *ctx);
// "[no] rule NAME enable": 0; "VS not exist \r\n" or "VS service can not
// open \r\n" are printed.
int PortMapping_CMD_RuleEnable(int argc, char **argv, CmdCtx *ctx);
int PortMapping_CMD_ShowRule(int argc, char **argv, CmdCtx *ctx);
}

// 1 when the relay has a session whose server side is these addresses
// (network order; peer: the relay's end, local: the server's end), with
// that session's outside client in *client when not null.
int PortMapping_IsRelayed(uint32_t peer_ip, uint16_t peer_port, uint32_t local_ip, uint16_t local_port,
                          sockaddr_in *client);

// For tests.
VsTable *PortMapping_GetTable(void);
Nerelay *PortMapping_GetRelay(void);
