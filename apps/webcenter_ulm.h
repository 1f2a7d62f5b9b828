// The web center: the browser front end of the management. It claims one or
// two web services by name and serves there, besides the static pages of
// the "webcenter" plug's "web/" directory, the CGIs "/login.cgi" (against
// the local users, as a web runner), "/logout.cgi", "/checkonline.cgi",
// "/checkserviceon.cgi" (a JSONP probe) and "/request.cgi", which runs
// command-language lines through the JSON command interface as a web runner.
//
// With "need login" every command request must carry the cookie "userid" of
// a live login session (at most 10 at a time). Without it, only clients on
// loopback are served, and a loopback connection that a relay (port mapping,
// the overlay's published services) opened for an outside client does not
// count as one: each relay registers a look-up that says so.
//
// Logins are checked with bcrypt on the password-check thread while the
// transaction waits; the handlers themselves run on "WsWorker".
#pragma once

#include <cstdint>

struct CmdCtx;
struct CmdSaveCtx;
struct WsDeliverList;
struct WsTrans;
struct sockaddr_in;

#define WEBCENTER_PLUG_NAME "webcenter"
#define WEBCENTER_SAVE_DIR "conf_dft/save/webcenter"

enum { WEBCENTER_SESSIONS = 10, WEBCENTER_LOOKUPS = 4 };

extern "C" {
// Registers the handler table and the command text, builds the deliver list
// and the session table: 0 (a deliver list that cannot be built leaves the
// CGIs unanswered, as the module still starts).
int WebCenter_Init(void);
int WebCenter_Save(CmdSaveCtx *writer);
// "bind ws-service %STRING<1-63>" and "bind inner-ws-service %STRING<1-63>":
// claims the named service (releasing the one held before); the same name
// again changes nothing. "bind ws service failed.\r\n" and -1 when it cannot
// be claimed; the old binding then stays.
int WebCenter_Cmd_BindWsService(int argc, char **argv, CmdCtx *ctx);
int WebCenter_Cmd_BindInnerWsService(int argc, char **argv, CmdCtx *ctx);
// "[no] need login".
int WebCenter_Cmd_NeedLogin(int argc, char **argv, CmdCtx *ctx);
// "show status": "WsService:%s\r\n" while bound, then "NeedLogin:true"
// (without a line end) while login is needed.
int WebCenter_Cmd_ShowStatus(int argc, char **argv, CmdCtx *ctx);
}

// 1 when the request may run commands: with "need login", when its cookie
// "userid" names a live session; without, when the client is on loopback
// and not relayed. Else 0.
int WebCenter_IsAllowed(WsTrans *trans);
// The session named by the request's cookie "userid", 0 when none.
uint32_t WebCenter_GetSession(WsTrans *trans);
WsDeliverList *WebCenter_GetDeliverList();

// A relay that connects to local servers from loopback on behalf of outside
// clients says whether a connection is one of its own: addresses and ports
// in network order, as the web server sees them (peer: the relay's side;
// local: the web gateway's side, 0 when unknown). 1 when it is, with the
// outside client's address and port in *client (when not null).
typedef int (*WebCenterRelayLookup)(uint32_t peer_ip, uint16_t peer_port, uint32_t local_ip, uint16_t local_port,
                                    sockaddr_in *client);
// 0, -3 when registered already, -15 when WEBCENTER_LOOKUPS are.
int WebCenter_RegRelayLookup(WebCenterRelayLookup fn);
void WebCenter_UnregRelayLookup(WebCenterRelayLookup fn);
// A relay tells that a session whose server side ran from a loopback
// ip:port to server_ip:server_port on behalf of client (all network order)
// has ended. Only sessions whose server is a web gateway's listener are
// kept: other services never reach the web center. Its request may still
// wait in the web server when the session is gone (an outside user who
// sends and leaves at once), so a connection between those two ends keeps
// counting as relayed, and as that client's, for WEBCENTER_RELAY_HOLD_MS
// and then until that gateway has found its queue of new connections empty
// (WSAPP_ListenDrainedAt): one accepted late is still judged relayed, and a
// gateway marks it so for its whole life. Where the web server cannot tell
// its own end, any connection from that loopback ip:port counts. Sessions
// are kept by their loopback port (WEBCENTER_RELAY_ENDED places, one per
// port), so however many end, none is forgotten for another port's: when a
// session from the same port to another server (or from another loopback
// address) takes the place of one still held, or there is no memory for
// the place, only connections from that port count as relayed, their
// client unknown, until the one forgotten would have expired, measured
// against every gateway. Every other loopback client stays local.
void WebCenter_RelayEnded(uint32_t ip, uint16_t port, uint32_t server_ip, uint16_t server_port, uint32_t client_ip,
                          uint16_t client_port);
enum { WEBCENTER_RELAY_ENDED = 65536, WEBCENTER_RELAY_HOLD_MS = 120000 };
// The outside client a relay opened the connection from peer to local for
// (network order; local zeroed when unknown), from the relays' look-ups
// and the sessions ended lately: 1 with *client filled, else 0; also 1,
// with *client untouched, for a port whose session was forgotten before its
// time. The web gateways count connections by it (WsappRelayedFn).
int WebCenter_RelayClient(const sockaddr_in *peer, const sockaddr_in *local, sockaddr_in *client);
// Ended sessions forgotten before their time (tests, diagnosis).
uint32_t WebCenter_RelayEndedOverflows();

// Where login checks run: submit queues work(arg) and later calls done(arg,
// work's result, dropped) on the web worker: a handle, or null when it
// cannot (done is then never called). drop is for a job whose transaction
// ended first: done still runs, with dropped 1.
struct WebCenterOffloadOps {
    void *(*submit)(int (*work)(void *), void (*done)(void *, int, int), void *arg);
    void (*drop)(void *job);
};
// Null restores the web worker's password-check thread.
void WebCenter_SetOffload(const WebCenterOffloadOps *ops);

// For tests: what tells a web gateway's listener (null: WSAPP_IsListenAddr),
// when it last found its queue empty (null: WSAPP_ListenDrainedAt), and the
// monotonic clock in ms the hold is measured by (null: TM_GetMonoMs).
void WebCenter_SetListenCheck(int (*is_listener)(uint32_t ip, uint16_t port));
void WebCenter_SetDrainCheck(uint64_t (*drained_at)(uint32_t ip, uint16_t port));
void WebCenter_SetClock(uint64_t (*now_ms)());

// For tests: both bindings forgotten (nothing is released), login not
// needed, every session ended, ended relay sessions forgotten.
void WebCenter_Reset();
