// The telnet server: up to 32 services, each listening on a TCP port and
// turning every accepted connection into a command runner of the telnet
// type whose input is the socket (telnet commands stripped) and whose
// output goes back to it. Interactive services announce that the server
// echoes and suppresses go-ahead; the login itself is the local users'
// prompt on entering "config-view". Listeners and sessions run on the base
// poller's thread.
//
// A session's output is queued and sent as the socket takes it, so that a
// client that reads slowly still gets every byte; a session whose queue
// passes TELSVR_OUT_MAX (a client that stopped reading) is ended.
#pragma once

#include "sys/auto_port.h"

#include <cstddef>
#include <cstdint>

struct CmdCtx;
struct CmdSaveCtx;
struct CmdExp;

#define TELSVR_SAVE_DIR "conf_dft/save/telnetserver"
#define TELSVR_PLUG_NAME "telnetserver"

enum {
    TELSVR_SERVICES = 32,
    TELSVR_READ_MAX = 128,                      // bytes taken per read event
    TELSVR_OUT_MAX = 1024 * 1024,               // queued output before a session ends
    TELSVR_PROCESS_INDEX_BASE_DEFAULT = 10000,  // "port process-index" without "base"
    // Bounds on what clients can hold, over every service: sessions in all
    // (and never more than a quarter of the descriptor limit) and from one
    // address; a connection over either is closed at once and counted.
    // Sessions from outside this machine that have not logged in take at
    // most three quarters of the places: over that, or when all are taken,
    // the oldest of them from the address that holds the most gives its
    // place up, so that loopback and a user with few sessions are served.
    TELSVR_SESSIONS_MAX = 64,
    TELSVR_SESSIONS_PER_ADDRESS = 8,
    // Seconds a session has to log in (entering "config-view"), counted
    // from the connection; and the idle seconds after a login before a
    // session is closed ("timeout idle 0" never closes).
    TELSVR_LOGIN_TIMEOUT_DEFAULT = 60,
    TELSVR_IDLE_TIMEOUT_DEFAULT = 600,
};

enum : uint8_t {
    TELSVR_F_ENABLED = 1,
    TELSVR_F_LISTENING = 2,
    TELSVR_F_STOP = 4,
    TELSVR_F_INTERACTIVE = 8,
    TELSVR_F_PAUSED = 16,  // accepting stopped for want of descriptors (not saved)
};

// IAC filter states.
enum : uint32_t {
    TELSVR_ST_DATA = 0,
    TELSVR_ST_IAC = 1,
    TELSVR_ST_OPTION = 2,
    TELSVR_ST_SB = 3,
    TELSVR_ST_SB_IAC = 4,
};

// One service. The first four fields are the port choice (AutoPortParam):
// mode, port (the fixed one, or the one chosen when a listener opened), and
// the mode's two values.
struct TelsvrEntry {
    AutoPortParam port;
    uint32_t ip;  // host order; 0 any
    int32_t fd;   // listener, -1 none
    uint8_t flags;
    int32_t muc;             // 0 none, else 1..4095
    uint32_t login_timeout;  // seconds from the connection to log in
    uint32_t idle_timeout;   // idle seconds after a login, 0 never
};

// The part of a session the filter needs; the server's sessions embed it.
struct TelsvrFilter {
    uint32_t state;
    CmdExp *runner;
};

extern "C" {
// Registers the handler table and the command text (save directory
// "conf_dft/save/telnetserver", plug "telnetserver"). 0.
int TELSVR_Init(void);

int _telsvr_SaveCmd(CmdSaveCtx *writer);
int TELSVR_CmdService(int argc, char **argv, CmdCtx *ctx);
int TELSVR_CmdInteractive(int argc, char **argv, CmdCtx *ctx);
int TELSVR_CmdMuc(int argc, char **argv, CmdCtx *ctx);
int TELSVR_CmdSetIp(int argc, char **argv, CmdCtx *ctx);
int TELSVR_CmdSetPort(int argc, char **argv, CmdCtx *ctx);
int TELSVR_CmdSetPortProcessIndex(int argc, char **argv, CmdCtx *ctx);
int TELSVR_CmdSetPortPID(int argc, char **argv, CmdCtx *ctx);
int TELSVR_CmdSetPortRange(int argc, char **argv, CmdCtx *ctx);
int TELSVR_CmdSetPortAny(int argc, char **argv, CmdCtx *ctx);
// "server enable": 0 when listening; -1 after " Can not create server
// socket.\r\n" or " Can not add socket to poll.\r\n" (the service stays
// enabled and the next "server enable" tries again).
int TELSVR_CmdEnable(int argc, char **argv, CmdCtx *ctx);
// "no server enable": the poller's thread closes the listener; open
// sessions go on. 0.
int TELSVR_CmdDisable(int argc, char **argv, CmdCtx *ctx);
// "timeout login N" and "timeout idle N": the service's idle time-outs,
// for sessions accepted from then on. 0.
int TELSVR_CmdTimeout(int argc, char **argv, CmdCtx *ctx);
// "show limit": the session bounds, the sessions open, the connections
// refused over each bound and the sessions closed to make room. 0.
int TELSVR_CmdShowLimit(int argc, char **argv, CmdCtx *ctx);
}

// The listener's open function for AutoPort_Open: the port bound (the
// system's choice for port 0), or -1 (-5 recorded when no socket).
int _svr_OpenPort(uint16_t port, void *entry);
// Passes telnet input through the filter into the runner: 0, or -40 when
// the runner asked to quit (-40 or -41). Data bytes go to the runner, the
// telnet commands, options and subnegotiations do not.
int _telsvr_Filter(TelsvrFilter *session, const uint8_t *bytes, int count);

// For tests: a copy of a service (index 0..31), 0 or -8.
int TELSVR_GetEntry(int index, TelsvrEntry *out);
// For tests: sessions now open.
int TELSVR_SessionCount(void);
// The session bound in all for a descriptor limit: TELSVR_SESSIONS_MAX, or
// a quarter of the limit when that is less (at least 1).
uint32_t TELSVR_SessionLimit(uint64_t nofile);
