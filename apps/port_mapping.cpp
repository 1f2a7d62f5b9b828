#include "apps/port_mapping.h"

#include "apps/webcenter_ulm.h"
#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "base/mutex_utl.h"
#include "base/rcu_utl.h"
#include "base/txt_utl.h"
#include "framework/cmd_cfg.h"
#include "framework/cmd_exp_run.h"
#include "framework/cmd_mng.h"
#include "framework/exec_utl.h"
#include "sys/mypoll_utl.h"
#include "sys/socket_utl.h"
#include "sys/thread_named.h"
#include "transport/netend_relay.h"
#include "transport/vs_utl.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char *kCmdFile = "port_mapping_cmd.c";
constexpr const char *kServiceFile = "port_mapping_service.c";
// The rule commands' records keep the names of the rule and service steps they are known by.
constexpr const char *kRuleOp = "_port_mapping_cmd_rule";
constexpr const char *kEnableOp = "_port_mapping_cmd_service_enable";
constexpr const char *kDefaultGroup = "default";

// The table is changed by commands on their runners' threads; the relay's
// thread reaches services only through the references its listeners and
// sessions hold.
constinit Mutex g_lock = MUTEX_INITIALIZER;
VsTable g_table;
Nerelay g_relay;
RcuCtx g_rcu;
std::atomic<MyPoll *> g_loop{nullptr};
bool g_table_ready;

void _loop_thread(void *)
{
    for (;;) MyPoll_Run(g_loop.load(std::memory_order_acquire));
}

// The word after "rule" (or "no rule").
const char *_rule_name(int argc, char **argv)
{
    for (int i = 0; argv && i + 1 < argc; i++)
        if (argv[i] && std::strcmp(argv[i], "rule") == 0) return argv[i + 1];
    return nullptr;
}

// The first server of the default group, under the service's lock.
bool _first_rs(Vs *vs, uint32_t *ip, uint16_t *port)
{
    VS_Lock(vs);
    RsGroup *g = RSGROUP_Find(&vs->groups, kDefaultGroup);
    Rs *rs = g ? RSGROUP_NextRs(g, nullptr) : nullptr;
    if (rs) {
        *ip = rs->ip;
        *port = rs->port;
    }
    VS_Unlock(vs);
    return rs != nullptr;
}

// A mapped connection's request may still wait in the web server when its
// session is gone: the web center keeps counting that endpoint as relayed.
int _session_event(NerelaySession *s, int event, void *)
{
    if (event == VS_EV_CLOSED && s->server_local_port)
        WebCenter_RelayEnded(s->server_local_ip, s->server_local_port, s->server_ip, s->server_port, s->client_ip,
                             s->client_port);
    return 0;
}

constexpr const char *kParseFailed = "Rule parse failed\r\n";
constexpr const char *kAddFailed = "Rule add failed\r\n";

// A numeric listening port must fit 16 bits; the parse keeps only the low
// ones, so tcp:99999 would listen on 34463. Names after the colon are left
// to the parse.
bool _port_in_range(const char *name)
{
    const char *p = std::strchr(name, ':');
    if (!p || !p[1]) return true;
    ++p;
    for (const char *q = p; *q; ++q)
        if (*q < '0' || *q > '9') return true;
    uint32_t v = 0;
    if (TXT_AtouiWithCheck(p, &v) == 0 && v >= 1 && v <= 65535) return true;
    EXEC_Print(kParseFailed);
    EXEC_SayOutOfRange("Port", p, 1, 65535);
    ERR_FAIL_AS(RC_OUT_OF_RANGE, name, kCmdFile, kRuleOp);
    return false;
}

// What a rule must look like, after the parse's refusal: the type before
// the colon, or the colon itself, is what was wrong.
void _say_rule_form(const char *name)
{
    const char *colon = std::strchr(name, ':');
    if (!colon || colon == name || !colon[1]) {
        EXEC_Printf(" Rule %s is not TYPE:PORT, such as tcp:8080.\r\n", name);
        return;
    }
    char types[64] = "";
    for (uint8_t t = 0; const char *n = VS_TypeName(t); ++t)
        std::snprintf(types + std::strlen(types), sizeof(types) - std::strlen(types), "%s%s", t ? ", " : "", n);
    EXEC_Printf(" Type %.*s is not one of %s.\r\n", static_cast<int>(colon - name), name, types);
}

const CmdFuncEntry kFuncs[] = {
    {"PortMapping_Save", CMD_FUNC(PortMapping_Save)},
    {"PortMapping_CMD_Rule", CMD_FUNC(PortMapping_CMD_Rule)},
    {"PortMapping_CMD_NoRule", CMD_FUNC(PortMapping_CMD_NoRule)},
    {"PortMapping_CMD_RuleEnable", CMD_FUNC(PortMapping_CMD_RuleEnable)},
    {"PortMapping_CMD_ShowRule", CMD_FUNC(PortMapping_CMD_ShowRule)},
    {nullptr, nullptr},
};

#define PM "cmd, port-mapping-view, "
constexpr const char kText[] =
    "# Port mapping\r\n"
    "view, config-view, port-mapping-view(Enter the port mapping view), port-mapping-view, NULL\r\n"
    "save, port-mapping-view, PortMapping_Save\r\n" PM
    "rule(Forward a local port to a server) %STRING<1-31>(eg:tcp:80 or tcp:name) rs %STRING<1-31>(rs address) "
    "%INT<1-65535>(rs port), "
    "PortMapping_CMD_Rule\r\n" PM "no rule %STRING<1-31>(rule), PortMapping_CMD_NoRule\r\n" PM
    "[no] rule %STRING<1-31>(rule) enable, PortMapping_CMD_RuleEnable\r\n" PM
    "show rule(The port mapping rules), PortMapping_CMD_ShowRule\r\n";
#undef PM

}  // namespace

extern "C" int PortMapping_ServiceInit(void)
{
    if (g_loop.load(std::memory_order_acquire)) return 0;
    MyPoll *loop = MyPoll_Create();
    if (!loop) {
        return ERR_FAIL(RC_ERROR, "MyPoll_Create", kServiceFile);
    }
    if (MyPoll_SetTimeoutInterval(loop, PORT_MAPPING_TICK_MS) != 0) {
        MyPoll_Destroy(loop);
        return ERR_FAIL(RC_ERROR, "MyPoll_SetTimeoutInterval", kServiceFile);
    }
    // Closed sessions are freed after a grace period of the loop, so that
    // the web center's look-up may walk them from its own thread.
    RCU_Init(&g_rcu);
    MyPoll_SetRcuState(loop, &g_rcu);
    NERELAY_Init(&g_relay, loop, PORT_MAPPING_PLUG_NAME);
    NERELAY_SetRcu(&g_relay, &g_rcu);
    g_loop.store(loop, std::memory_order_release);
    if (ThreadNamed_Create(PORT_MAPPING_PLUG_NAME, nullptr, _loop_thread, nullptr) == 0) {
        g_loop.store(nullptr, std::memory_order_release);
        MyPoll_Destroy(loop);
        return ERR_FAIL(RC_ERROR, PORT_MAPPING_PLUG_NAME, kServiceFile);
    }
    return 0;
}

extern "C" int PortMapping_Init(void)
{
    int rc = 0;
    CMD_CFG_RegFuncTable(kFuncs);
    auto *copy = static_cast<char *>(MEM_Malloc(sizeof(kText), kCmdFile, __LINE__));
    if (copy) {
        std::memcpy(copy, kText, sizeof(kText));
        CMD_CFG_RegCmdText(copy, nullptr, PORT_MAPPING_SAVE_DIR, PORT_MAPPING_PLUG_NAME);
        MEM_Free(copy, kCmdFile, __LINE__);
    } else {
        ERR_FAIL(RC_NO_MEMORY, nullptr, kCmdFile);
    }
    {
        MutexGuard guard(&g_lock, kCmdFile, __LINE__);
        if (!g_table_ready) VS_InitTable(&g_table, PORT_MAPPING_RULES);
        g_table_ready = true;
    }
    // The loop and its thread start with the first rule that is enabled:
    // a router without port mapping never pays for them.
    (void)WebCenter_RegRelayLookup(PortMapping_IsRelayed);
    return rc;
}

extern "C" int PortMapping_Save(CmdSaveCtx *writer)
{
    MutexGuard guard(&g_lock, kCmdFile, __LINE__);
    // The table keeps the newest rule first; the replay adds each line's rule
    // in front, so saving oldest first keeps the order across save and replay.
    for (ListNode *n = LIST_Last(&g_table.list); n != nullptr; n = LIST_Prev(n)) {
        Vs *vs = LIST_ENTRY(n, Vs, link);
        uint32_t ip = 0;
        uint16_t port = 0;
        (void)_first_rs(vs, &ip, &port);
        char text[16];
        CmdExp_SavePrint(writer, "rule %s rs %s %u", vs->name, Socket_IPv4ToTextBuf(ip, text, sizeof(text)),
                         static_cast<unsigned>(ntohs(port)));
        if (vs->flags & VS_F_OPEN_REQ) CmdExp_SavePrint(writer, "rule %s enable", vs->name);
    }
    return 0;
}

extern "C" int PortMapping_CMD_Rule(int argc, char **argv, CmdCtx *)
{
    if (argc < 5 || !argv || !argv[1] || !argv[3] || !argv[4]) {
        EXEC_Print(kParseFailed);
        return ERR_FAIL_AS(RC_ERROR, nullptr, kCmdFile, kRuleOp);
    }
    const char *name = argv[1];
    uint8_t type = 0;
    uint16_t listen_port = 0;
    if (VS_ParseVsString(name, &type, &listen_port) != 0) {
        EXEC_Print(kParseFailed);
        _say_rule_form(name);
        return ERR_FAIL_AS(RC_ERROR, nullptr, kCmdFile, kRuleOp);
    }
    if (!_port_in_range(name)) return RC_OUT_OF_RANGE;
    // A name that does not resolve would leave the rule pointing nowhere.
    const uint32_t ip = Socket_GetHostAddr(argv[3]);
    uint32_t rs_port = 0;
    if (ip == 0 || ip == INADDR_NONE || TXT_AtouiWithCheck(argv[4], &rs_port) != 0 || rs_port == 0 || rs_port > 65535) {
        EXEC_Print(kAddFailed);
        return ERR_FAIL_AS(RC_ERROR, nullptr, kCmdFile, kRuleOp);
    }

    MutexGuard guard(&g_lock, kCmdFile, __LINE__);
    Vs *vs = VS_Find(&g_table, name);
    if (vs && (vs->type != type || vs->port != htons(listen_port))) vs = nullptr;
    if (!vs && !VS_Find(&g_table, name)) {
        vs = VS_Add(&g_table, name, type);
        if (vs) {
            VS_SetListenAddr(vs, 0, htons(listen_port));
            VS_SetRelayCallback(vs, _session_event);
        }
    }
    if (!vs) {
        EXEC_Print(kAddFailed);
        return ERR_FAIL_AS(RC_ERROR, nullptr, kCmdFile, kRuleOp);
    }
    // One step under the service's lock: the relay's choice sees the old
    // server or the new one, never an empty group.
    VS_Lock(vs);
    RsGroup *g = RSGROUP_Find(&vs->groups, kDefaultGroup);
    Rs *rs = nullptr;
    if (g) {
        // A rule has one server: whatever name a TLS client asks for, it is
        // that one (a name-based choice finds no group without a pattern).
        if (type == VS_TYPE_SSL) std::snprintf(g->pattern, sizeof(g->pattern), "*");
        RSGROUP_ClearRs(g);
        rs = RSGROUP_AddRs(g, RS_TYPE_TCP, ip, htons(static_cast<uint16_t>(rs_port)));
        if (rs) RSGROUP_EnableRs(rs, 1);
    }
    VS_Unlock(vs);
    if (!rs) {
        EXEC_Print(kAddFailed);
        return ERR_FAIL_AS(RC_ERROR, nullptr, kCmdFile, kRuleOp);
    }
    return 0;
}

extern "C" int PortMapping_CMD_NoRule(int argc, char **argv, CmdCtx *)
{
    const char *name = _rule_name(argc, argv);
    if (!name) return 0;
    MutexGuard guard(&g_lock, kCmdFile, __LINE__);
    Vs *vs = VS_Find(&g_table, name);
    // A mistyped name must not pass for a removal.
    if (!vs) return EXEC_SayNoSuch("rule %s", name);
    if (vs->flags & VS_F_OPEN_REQ) NERELAY_CloseService(&g_relay, vs, 1);
    VS_Del(&g_table, vs);
    return 0;
}

extern "C" int PortMapping_CMD_RuleEnable(int argc, char **argv, CmdCtx *)
{
    const char *name = _rule_name(argc, argv);
    MutexGuard guard(&g_lock, kCmdFile, __LINE__);
    Vs *vs = name ? VS_Find(&g_table, name) : nullptr;
    if (!vs) {
        EXEC_Print("VS not exist \r\n");
        ERR_FAIL_AS(RC_NO_SUCH, nullptr, kCmdFile, kEnableOp);
        return 0;
    }
    if (CmdExp_IsNoForm(argc, argv)) {
        NERELAY_CloseService(&g_relay, vs, 1);
        return 0;
    }
    if (PortMapping_ServiceInit() < 0 || NERELAY_OpenService(&g_relay, vs) < 0)
        EXEC_Print("VS service can not open \r\n");
    return 0;
}

extern "C" int PortMapping_CMD_ShowRule(int, char **, CmdCtx *)
{
    EXEC_Printf(" %-31s %-6s %-21s %-6s %-6s\r\n", "VS", "Port", "RS", "Enable", "Status");
    EXEC_Print("-\r\n");
    MutexGuard guard(&g_lock, kCmdFile, __LINE__);
    LIST_FOREACH(&g_table.list, n)
    {
        Vs *vs = LIST_ENTRY(n, Vs, link);
        uint32_t ip = 0;
        uint16_t port = 0;
        char rs[32] = "";
        if (_first_rs(vs, &ip, &port)) {
            char text[16];
            std::snprintf(rs, sizeof(rs), "%s:%u", Socket_IPv4ToTextBuf(ip, text, sizeof(text)),
                          static_cast<unsigned>(ntohs(port)));
        }
        const uint8_t flags = vs->flags;
        EXEC_Printf(" %-31s %-6u %-21s %-6u %-6u\r\n", vs->name, static_cast<unsigned>(ntohs(vs->port)), rs,
                    static_cast<unsigned>(flags & VS_F_OPEN_REQ), static_cast<unsigned>((flags & VS_F_LISTENING) >> 1));
    }
    return 0;
}

int PortMapping_IsRelayed(uint32_t peer_ip, uint16_t peer_port, uint32_t local_ip, uint16_t local_port,
                          sockaddr_in *client)
{
    if (!g_loop.load(std::memory_order_acquire)) return 0;
    // Sessions come and go on the relay's thread while this runs on the web
    // worker; one unlinked during a walk would end it early and hide the
    // ones behind it, so the walk holds the relay's lock.
    MutexGuard guard(&g_relay.lock, kServiceFile, __LINE__);
    const NerelaySession *found = nullptr;
    if (local_ip != 0 || local_port != 0) {
        found = NERELAY_FindSession(&g_relay, peer_ip, local_ip, peer_port, local_port);
    } else {
        // The server's end unknown: any session from that relay address.
        LIST_FOREACH(&g_relay.sessions, n)
        {
            const NerelaySession *s = LIST_ENTRY(n, NerelaySession, link);
            if (s->server_local_ip == peer_ip && s->server_local_port == peer_port) found = s;
            if (found) break;
        }
    }
    if (found && client) {
        *client = sockaddr_in{};
        client->sin_family = AF_INET;
        client->sin_addr.s_addr = found->client_ip;
        client->sin_port = found->client_port;
    }
    return found ? 1 : 0;
}

VsTable *PortMapping_GetTable(void) { return &g_table; }
Nerelay *PortMapping_GetRelay(void) { return &g_relay; }
