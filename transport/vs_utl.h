// Virtual services: a published listening point (name, type, port, address)
// with groups of real servers that its relayed connections go to. When a
// connection needs a server, an owner hook may decide first; otherwise the
// service's selector picks a group (by the HTTP Host field, by the TLS
// server name, or the newest group) and a round robin picks a server.
//
// The owner changes services on its command thread while a relay reads
// them on its loop: the reference count is atomic, and each service's
// groups and slots are guarded by its mutex, taken by the VS_ operations
// that change or choose and by VS_Lock around the RSGROUP_ forms.
#pragma once

#include "base/list_utl.h"
#include "base/mutex_utl.h"

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>

struct Vs;
struct RsGroup;
struct NerelaySession;

enum : uint8_t {
    VS_TYPE_TCP = 0,
    VS_TYPE_UDP = 1,
    VS_TYPE_HTTP = 2,
    VS_TYPE_HTTPS = 3,
    VS_TYPE_SSL = 4,
    VS_TYPE_KCP = 5,
    VS_TYPE_UTCP = 6,  // no name
};

enum : uint8_t {
    VS_F_OPEN_REQ = 1,
    VS_F_LISTENING = 2,
    VS_F_PROXY = 16,     // clients send a PROXY v2 header
    VS_F_ANY_PORT = 32,  // listen on an ephemeral port when the port cannot be bound
};

enum : uint8_t { RS_F_USED = 1, RS_F_ENABLED = 2, RS_F_PROXY = 4 };
enum : uint8_t { RS_TYPE_TCP = 0, RS_TYPE_TLS = 3, RS_TYPE_TLS2 = 4, RS_TYPE_KCP = 5 };
enum : uint8_t { RS_TARGET_F_PROXY = 1 };

enum : uint32_t {
    VS_NAME_SIZE = 32,
    RSGROUP_NAME_SIZE = 64,
    RSGROUP_PATTERN_SIZE = 256,
    RSGROUP_SLOTS = 8,
    VS_FILE_SIZE = 256,
    VS_STRING_MAX = 255,
};

// Relay events a service owner sees.
enum : int {
    VS_EV_ACCEPTED = 0,
    VS_EV_CLIENT_DATA = 1,
    VS_EV_BEFORE_CONNECT = 2,
    VS_EV_CONNECTED = 3,
    VS_EV_SERVER_DATA = 4,
    VS_EV_SERVER_WRITABLE = 5,
    VS_EV_CLOSED = 6,
};

struct Rs {
    uint8_t flags;  // RS_F_*
    uint8_t spare0;
    uint8_t type;  // RS_TYPE_*
    uint8_t spare1;
    uint16_t kcp_conv;  // the listener id on the server side
    uint16_t port;      // network order
    uint32_t ip;        // network order
    uint32_t user;
};
static_assert(sizeof(Rs) == 16);

struct RsGroup {
    ListNode link;
    char name[RSGROUP_NAME_SIZE];
    char pattern[RSGROUP_PATTERN_SIZE];  // Host or server-name pattern; empty: none
    uint32_t cursor;
    Rs rs[RSGROUP_SLOTS];
};

// The result of a choice.
struct RsTarget {
    uint32_t session_user;  // replaces the session's first user word when not 0
    uint32_t server_user;
    uint32_t ip;  // network order
    uint16_t port;
    uint16_t kcp_conv;
    uint8_t type;
    uint8_t flags;  // RS_TARGET_F_PROXY
};

// (session, event, data): event 0 data is the reliable-UDP accept entry or
// null. At 0 a negative result refuses the connection and a positive one
// makes the relay skip the server choice; at 1 before a choice a non-zero
// result stops the choice and is returned.
using VsRelayFn = int (*)(NerelaySession *session, int event, void *data);
// < 0 refuse, 0 the target is filled, 1 more client data, 2 go on with the
// groups; anything else refuses.
using VsPreSelectFn = int (*)(Vs *vs, NerelaySession *session, const void *data, int len, RsTarget *target);
// 0 chosen, 1 more data needed, < 0 none. Called with the service locked.
using VsSelectorFn = int (*)(Vs *vs, const void *data, int len, RsGroup **out);

struct Vs {
    ListNode link;
    char name[VS_NAME_SIZE];
    // VS_F_*: the owner's thread opens and closes the service while the
    // relay's loop clears the listening bit when it closes the listener.
    std::atomic<uint8_t> flags;
    uint8_t type;
    uint16_t port;        // network order
    uint16_t bound_port;  // network order
    uint32_t listen_ip;   // network order
    uint32_t user;
    std::atomic<intptr_t> listener;  // descriptor, reliable-UDP id or UtcpHandle*; -1 none
    std::atomic<int32_t> refs;
    char ca_file[VS_FILE_SIZE];
    char cert_file[VS_FILE_SIZE];  // empty: the self-signed certificate
    char key_file[VS_FILE_SIZE];
    SSL_CTX *tls;
    VsRelayFn relay;
    VsPreSelectFn pre_select;
    VsSelectorFn selector;
    ListHead groups;  // RsGroup, newest first
    Mutex lock;       // groups and slots
};

struct VsTable {
    uint32_t max;  // 0: unlimited
    uint32_t count;
    ListHead list;  // Vs, newest first
};

void VS_InitTable(VsTable *table, uint32_t max);
// Null when the table is full or memory ran out; else a service with one
// reference, the default selector and a group "default", at the table's head.
Vs *VS_Add(VsTable *table, const char *name, uint8_t type);
Vs *VS_Find(VsTable *table, const char *name);  // exact name
// Unlinks and drops the table's reference.
void VS_Del(VsTable *table, Vs *vs);
void VS_Get(Vs *vs);
void VS_Put(Vs *vs);  // the last one frees the groups and the service

// The setters below are for a service that is not open: relay threads read
// these fields without the service's lock once it listens.
void VS_SetListenAddr(Vs *vs, uint32_t ip, uint16_t port);  // network order
void VS_SetAnyPortFallback(Vs *vs, int on);
void VS_SetUser(Vs *vs, uint32_t user);
uint32_t VS_GetUser(const Vs *vs);
void VS_SetRelayCallback(Vs *vs, VsRelayFn fn);
void VS_SetPreSelectHook(Vs *vs, VsPreSelectFn fn);
void VS_SetSelector(Vs *vs, VsSelectorFn fn);                                      // null restores the default
int VS_CallRelayCallback(Vs *vs, NerelaySession *session, int event, void *data);  // 0 without one
void VS_Lock(Vs *vs);
void VS_Unlock(Vs *vs);

// "type:port": 0 with the type and the port (host order); -1 (recorded)
// without ":", -13 (recorded) for an unknown type name (any case).
int VS_ParseVsString(const char *text, uint8_t *type, uint16_t *port);
const char *VS_TypeName(uint8_t type);  // null when unnamed
int VS_TypeByName(const char *name);    // -1 when unknown

// Real servers; a null group name means "default". Each takes the lock.
// The slot holding this type, ip and port, else the lowest free one
// (cleared, used, not enabled); null without the group or a free slot.
Rs *VS_AddRs(Vs *vs, const char *group, uint8_t type, uint32_t ip, uint16_t port);
Rs *VS_FindRs(Vs *vs, const char *group, uint8_t type, uint32_t ip, uint16_t port);
Rs *VS_NextRs(Vs *vs, const char *group, Rs *after);
void VS_DelRs(Vs *vs, const char *group, Rs *rs);
void VS_ClearRs(Vs *vs, const char *group);
// Sets a group's Host or server-name pattern (null or empty: none): 0, -2
// without the group, -24 when too long.
int VS_SetGroupPattern(Vs *vs, const char *group, const char *pattern);

// Groups of a list, without locking (hold VS_Lock for a service's list).
RsGroup *RSGROUP_Add(ListHead *list, const char *name);  // finds or creates; null for 64+ characters
RsGroup *RSGROUP_Find(ListHead *list, const char *name);
RsGroup *RSGROUP_Next(ListHead *list, RsGroup *after);
void RSGROUP_FreeAll(ListHead *list);
void RSGROUP_EnableRs(Rs *rs, int on);
void RSGROUP_SetKcpConv(Rs *rs, uint16_t conv);
Rs *RSGROUP_AddRs(RsGroup *g, uint8_t type, uint32_t ip, uint16_t port);
Rs *RSGROUP_FindRs(RsGroup *g, uint8_t type, uint32_t ip, uint16_t port);
Rs *RSGROUP_NextRs(RsGroup *g, Rs *after);
void RSGROUP_DelRs(RsGroup *g, Rs *rs);
void RSGROUP_ClearRs(RsGroup *g);
// Round robin from the slot after the cursor, wrapping to the cursor itself:
// the first used and enabled slot, which becomes the cursor; null when none.
Rs *RSGROUP_PickRs(RsGroup *g);
// The default selector.
int RSGROUP_Select(Vs *vs, const void *data, int len, RsGroup **out);

// 0 target filled, 1 more client data needed, -1 refused or no group, -16
// when the chosen group has no usable server.
int VS_SelectRs(Vs *vs, NerelaySession *session, const void *data, int len, RsTarget *target);
// The same for a TLS client whose TLS this side ends: the pre-select hook
// sees the decrypted client data, the selector the first record the client
// sent (its ClientHello), which is all it will ever get, so a selector that
// wants more refuses the client (-1).
int VS_SelectRsHello(Vs *vs, NerelaySession *session, const void *data, int len, const void *hello, int hello_len,
                     RsTarget *target);
