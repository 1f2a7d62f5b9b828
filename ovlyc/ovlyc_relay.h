// Published connections: the glue from link types 5 (reliable UDP) and 6
// (inner TCP) to the module's reliable-UDP context and user-space TCP
// stack, and the relay "ovlyc" that ends the forwarded streams at local
// servers after admitting each one: by the web rule its Host header or TLS
// server name selects, the door, the black and white lists, the input ACL
// and, for web rules, HTTP Basic authentication. Refusals are answered in
// band with a short HTTP reply. Everything runs on "ovlyc_main" but the
// password checks of group members, which a thread of their own runs while
// the session waits.
#pragma once

#include "base/vbuf_utl.h"
#include "framework/cmd_exp.h"

#include <cstdint>

struct KcpCtx;
struct UtcpStack;
struct NerelaySession;
struct OvlycWebRule;
struct RsTarget;
struct sockaddr_in;

enum : uint32_t {
    OVLYC_KCP_SEG_MAX = 1792,     // longest reliable-UDP segment sent
    OVLYC_KCP_HEADROOM = 256,     // room for the link header in front of it
    OVLYC_RELAY_SSL_PORT = 8889,  // local TLS termination of web rules
    OVLYC_RELAY_REPLY_MAX = 512,  // a refusal reply
};

extern "C" {
// The reliable-UDP context and its output: 0 or the context's error. It
// ticks and takes input once OVLYC_RELAY_Start hands it to the loop.
int OVLYC_KCP_Init(void);
KcpCtx *OVLYC_KCP_GetCtx(void);
// Link type 5 input: the payload behind the link header, from the public
// node addr:port on behalf of first (network order, 0 when not given); -1
// before OVLYC_RELAY_Start.
int OVLYC_KCP_Input(uint32_t addr, uint16_t port, uint32_t first_addr, uint16_t first_port, VBuf *payload);

// The user-space TCP stack (resets for closed ports on, wildcard port 1):
// 0 or the stack's error. It ticks and takes input once OVLYC_RELAY_Start
// hands it to the loop.
int OVLYC_UTCP_Init(void);
UtcpStack *OVLYC_UTCP_GetStack(void);
// Link type 6 input carrying TCP: the inner IPv4 packet; -1 before
// OVLYC_RELAY_Start.
int OVLYC_UTCP_Input(uint32_t addr, uint16_t port, uint8_t selector, VBuf *pkt);

// The relay "ovlyc" and its services "khttp", "kssl", "ssl_service" and
// "utp": 0, or -1 (recorded) when one cannot be made.
int OVLYC_RELAY_Init(void);
// Hands the context and the stack made above to "ovlyc_main": their 10 ms
// ticks, and the link inputs reach them from now on. Every listener is opened before it, on the
// start-up thread; after it only the loop touches them. 0, or -15 (recorded)
// when the loop's 10 ms class is full.
int OVLYC_RELAY_Start(void);
// The relay session whose server side runs from local_ip:local_port to
// server_ip:server_port (network order); null when none. Call inside
// OVLYC_MAIN_ReadLock or on "ovlyc_main".
NerelaySession *OVLYC_RELAY_FindSession(uint32_t local_ip, uint32_t server_ip, uint16_t local_port,
                                        uint16_t server_port);
// The web center's relay look-up (WebCenterRelayLookup): 1 when a session
// of the relay runs its server side from peer_ip:peer_port (to
// local_ip:local_port when known; all in network order), with its outside
// client in *client when not null. Any thread.
int OVLYC_RELAY_IsRelayed(uint32_t peer_ip, uint16_t peer_port, uint32_t local_ip, uint16_t local_port,
                          sockaddr_in *client);
// One line per relay session that has a server (the local TLS hop left
// out); ShowAll expects the caller to be in a read section. Both 0.
int OVLYC_RELAY_ShowAll(void);
int OVLYC_RELAY_Show(int argc, char **argv, CmdCtx *ctx);
}

// 1 while host forwarding is announced to the public nodes (forwarding by
// address with the account's feature 0x20, or the static list with feature
// 4); only then may a node forward to the host-forwarding target.
int ovlyc_hostfwd_announced(void);

// Pieces of the admission, apart for tests and the fuzz target.
//
// The key a generated host name carries: the host must have 3 labels or
// more; its first label split at '-' (at most 4 parts) gives the second
// part, or "DEFAULT" when there is none. 0 with the key, -1 otherwise.
int ovlyc_relay_host_key(const char *host, uint32_t len, char *key, uint32_t size);
// The in-band refusal reply for msg: its length, or -1 when it does not fit.
int ovlyc_relay_refusal(const char *msg, char *buf, uint32_t size);
// A web rule's own Basic credential against an Authorization value (length
// len, null for none), compared in constant time: 1 when it is the rule's
// credential, else 0. A rule with neither credential nor group admits
// everything. The admission counts every check against the client's
// address and the account (web/ws_guess), and checks group members off the
// loop.
int ovlyc_relay_basic_check(const OvlycWebRule *rule, const char *authz, uint32_t len);
// Where group members' passwords are checked: submit queues work(arg) and
// later calls done(arg, result, dropped) on "ovlyc_main" (null when it
// cannot; the request is then refused as busy); drop is for a check whose
// session ended first; resume runs the session's choice again once its
// check is done (null: the caller selects again itself). Null restores the
// relay's own check thread. For tests.
struct OvlycRelayOffload {
    void *(*submit)(int (*work)(void *), void (*done)(void *, int, int), void *arg);
    void (*drop)(void *job);
    void (*resume)(NerelaySession *s);
};
void ovlyc_relay_set_offload(const OvlycRelayOffload *ops);
// The rule and target a head selects through "khttp" (host from the Host
// field): 0 with the rule, -1 when the host selects none.
int ovlyc_relay_find_rule(const char *host, uint32_t len, OvlycWebRule *out);
// The pre-select hooks of "khttp", "kssl" and "ssl_service" (the relay's
// answers: 1 more data, 0 target filled, > 0 answered in band, < 0 refused).
enum : int { OVLYC_RELAY_KHTTP = 0, OVLYC_RELAY_KSSL = 1, OVLYC_RELAY_SSL = 2 };
int ovlyc_relay_select(int service, NerelaySession *s, const void *data, int len, RsTarget *target);
// The relay event callback of every service.
int ovlyc_relay_event(NerelaySession *s, int event);
