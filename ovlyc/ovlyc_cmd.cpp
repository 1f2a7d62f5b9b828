/*
 * Gives the command tree the commands of the ovlyc view and turns the words of a typed or replayed
 * line into calls on the module's setters. OVLYC_CMD_Init registers two halves that must agree: a
 * table from handler names to functions, and a command text whose lines name those handlers. A
 * handler checks and converts its argv words and passes them on; the settings live in other
 * modules, so this code holds only constant tables. OVLYC_Save goes the other way and writes the
 * settings back as lines the same handlers can replay, while the show handlers print settings and
 * live state.
 */
#include "ovlyc/ovlyc_cmd.h"

#include "ovlyc/ovlyc_acl.h"
#include "ovlyc/ovlyc_bookmark.h"
#include "ovlyc/ovlyc_webapi.h"
#include "ovlyc/ovlyc_bwlist.h"
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_domain.h"
#include "ovlyc/ovlyc_door.h"
#include "ovlyc/ovlyc_neighbor.h"
#include "ovlyc/ovlyc_eip.h"
#include "ovlyc/ovlyc_link.h"
#include "ovlyc/ovlyc_main.h"
#include "ovlyc/ovlyc_pnt.h"
#include "ovlyc/ovlyc_route.h"
#include "ovlyc/ovlyc_rule.h"
#include "ovlyc/ovlyc_selfpn.h"
#include "ovlyc/ovlyc_tun.h"
#include "ovlyc/ovlyc_relay.h"
#include "ovlyc/ovlyc_protocol.h"
#include "ovlyc/ovlyc_udp_phy.h"
#include "ovlyc/ovlyc_vht.h"
#include "ovlyc/ovlyc_webrule.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "base/txt_lib.h"
#include "framework/cmd_cfg.h"
#include "framework/cmd_mng.h"
#include "framework/exec_utl.h"
#include "sys/ip46_utl.h"
#include "sys/socket_utl.h"
#include "transport/utcp_stack.h"

#include <arpa/inet.h>

#include <bit>
#include <cstdlib>
#include <cstring>

namespace {

// Source name handed to ERR_FAIL, to the allocator and to the warning line. It is a fixed text and
// not __FILE__, so messages carry "ovlyc_cmd.c" whatever the file or its build path is called.
constexpr const char *kFile = "ovlyc_cmd.c";

// The TCP rules, then what their connections hold against the user-TCP
// stack's bounds, how many the bounds refused, and what the stack gave up
// for them: closing connections let go early, places taken back from idle
// connections, idle handshakes reset.
int _show_tcp_rules(int argc, char **argv, CmdCtx *ctx)
{
    OVLYC_CMD_ShowTS(argc, argv, ctx);
    // Without a stack there are no connection figures to give, so the command ends after the rule
    // list and still succeeds.
    UtcpStack *s = OVLYC_UTCP_GetStack();
    if (!s) return 0;
    // The counters are loaded one after another while the stack may be running, so the line is not
    // a single snapshot: two figures that belong together can differ by whatever happened between
    // their loads.
    const UtcpCounters &c = s->counters;
    EXEC_Printf("Connections:%u/%u,PerAddress:%u,HeldBytes:%u/%u,Refused:listener %u,address %u,memory %u,"
                "MemoryCuts:%u,Closing:%u/%u,Recycled:%u,TakenBack:%u,QuietResets:%u\r\n",
                s->conns.load(), s->limits.listener_conns, s->limits.source_conns, s->held.load(), s->limits.bytes,
                c.refused_listener.load(), c.refused_source.load(), c.refused_memory.load(), c.memory_cuts.load(),
                UTCP_ClosingCount(s), s->limits.listener_conns * UTCP_CLOSING_PER_LISTENER, c.recycled.load(),
                c.taken_back.load(), c.quiet_resets.load());
    return 0;
}

// Each text on the left is the name a line of kOvlycText ends with, so a new command needs an
// entry here and a line there, spelled the same. Name and function need not match:
// "OVLYC_CMD_ShowTS" leads to _show_tcp_rules, which calls the real OVLYC_CMD_ShowTS first.
// OVLYC_Save takes a CmdSaveCtx instead of argc and argv, and CMD_FUNC lets it share the table.
// The null pair must stay last, since the table is registered without a length.
const CmdFuncEntry kOvlycFuncs[] = {
    {"OVLYC_Save", CMD_FUNC(OVLYC_Save)},
    {"OVLYC_CMD_SetTunIP", CMD_FUNC(OVLYC_CMD_SetTunIP)},
    {"OVLYC_CMD_NoTunIP", CMD_FUNC(OVLYC_CMD_NoTunIP)},
    {"OVLYC_CMD_SetLocalPort", CMD_FUNC(OVLYC_CMD_SetLocalPort)},
    {"OVLYC_CMD_SetLocalVPort", CMD_FUNC(OVLYC_CMD_SetLocalVPort)},
    {"OVLYC_CMD_SetVID", CMD_FUNC(OVLYC_CMD_SetVID)},
    {"OVLYC_CMD_SetRoute", CMD_FUNC(OVLYC_CMD_SetRoute)},
    {"OVLYC_CMD_DelRoute", CMD_FUNC(OVLYC_CMD_DelRoute)},
    {"OVLYC_CMD_EipNetwork", CMD_FUNC(OVLYC_CMD_EipNetwork)},
    {"OVLYC_CMD_NoEipNetwork", CMD_FUNC(OVLYC_CMD_NoEipNetwork)},
    {"OVLYC_CMD_EipBaseIP", CMD_FUNC(OVLYC_CMD_EipBaseIP)},
    {"OVLYC_CMD_AddEip", CMD_FUNC(OVLYC_CMD_AddEip)},
    {"OVLYC_CMD_DelEip", CMD_FUNC(OVLYC_CMD_DelEip)},
    {"OVLYC_CMD_SetHostname", CMD_FUNC(OVLYC_CMD_SetHostname)},
    {"OVLYC_CMD_SetRegUser", CMD_FUNC(OVLYC_CMD_SetRegUser)},
    {"OVLYC_CMD_SetPNAuthToken", CMD_FUNC(OVLYC_CMD_SetPNAuthToken)},
    {"OVLYC_CMD_SetUserName", CMD_FUNC(OVLYC_CMD_SetUserName)},
    {"OVLYC_CMD_SetPassword", CMD_FUNC(OVLYC_CMD_SetPassword)},
    {"OVLYC_CMD_SetHPasswd", CMD_FUNC(OVLYC_CMD_SetHPasswd)},
    {"OVLYC_CMD_PasswordRandom", CMD_FUNC(OVLYC_CMD_PasswordRandom)},
    {"OVLYC_CMD_NoPassword", CMD_FUNC(OVLYC_CMD_NoPassword)},
    {"OVLYC_CMD_AclEnable", CMD_FUNC(OVLYC_CMD_AclEnable)},
    {"OVLYC_CMD_ForwardEnable", CMD_FUNC(OVLYC_CMD_ForwardEnable)},
    {"OVLYC_CMD_Start", CMD_FUNC(OVLYC_CMD_Start)},
    {"OVLYC_CMD_ShowPNAuthToken", CMD_FUNC(OVLYC_CMD_ShowPNAuthToken)},
    {"OVLYC_CMD_ShowStatus", CMD_FUNC(OVLYC_CMD_ShowStatus)},
    {"OVLYC_CMD_ShowEipNetwork", CMD_FUNC(OVLYC_CMD_ShowEipNetwork)},
    {"OVLYC_CMD_ShowEipRule", CMD_FUNC(OVLYC_CMD_ShowEipRule)},
    {"OVLYC_CMD_ShowNeighbor", CMD_FUNC(OVLYC_CMD_ShowNeighbor)},
    {"OVLYC_CMD_ShowRnt", CMD_FUNC(OVLYC_CMD_ShowRnt)},
    {"OVLYC_CMD_ShowPassword", CMD_FUNC(OVLYC_CMD_ShowPassword)},
    {"OVLYC_CMD_AddWebRule", CMD_FUNC(OVLYC_CMD_AddWebRule)},
    {"OVLYC_CMD_DelWebRule", CMD_FUNC(OVLYC_CMD_DelWebRule)},
    {"OVLYC_CMD_ShowWebRule", CMD_FUNC(OVLYC_CMD_ShowWebRule)},
    {"OVLYC_CMD_SelfPubNode", CMD_FUNC(OVLYC_CMD_SelfPubNode)},
    {"OVLYC_CMD_ShowSelfPubNode", CMD_FUNC(OVLYC_CMD_ShowSelfPubNode)},
    {"OVLYC_CMD_SetMainPn", CMD_FUNC(OVLYC_CMD_SetMainPn)},
    {"OVLYC_CMD_ShowPnt", CMD_FUNC(OVLYC_CMD_ShowPnt)},
    {"OVLYC_CMD_ShowPntAll", CMD_FUNC(OVLYC_CMD_ShowPntAll)},
    {"OVLYC_CMD_ShowPntWithDomain", CMD_FUNC(OVLYC_CMD_ShowPntWithDomain)},
    {"OVLYC_CMD_Domain", CMD_FUNC(OVLYC_CMD_Domain)},
    {"OVLYC_CMD_ShowDomainToken", CMD_FUNC(OVLYC_CMD_ShowDomainToken)},
    {"OVLYC_CMD_ShowDomain", CMD_FUNC(OVLYC_CMD_ShowDomain)},
    {"OVLYC_CMD_ShowVht", CMD_FUNC(OVLYC_CMD_ShowVht)},
    {"OVLYC_SESS_Show", CMD_FUNC(OVLYC_SESS_Show)},
    {"OVLYC_CMD_Bookmark", CMD_FUNC(OVLYC_CMD_Bookmark)},
    {"OVLYC_CMD_ShowBookmark", CMD_FUNC(OVLYC_CMD_ShowBookmark)},
    {"OVLYC_CMD_DevmapTarget", CMD_FUNC(OVLYC_CMD_DevmapTarget)},
    {"OVLYC_CMD_HostFwdToken", CMD_FUNC(OVLYC_CMD_HostFwdToken)},
    {"OVLYC_CMD_HostFwdIPEnable", CMD_FUNC(OVLYC_CMD_HostFwdIPEnable)},
    {"OVLYC_CMD_HostFwdIPStatic", CMD_FUNC(OVLYC_CMD_HostFwdIPStatic)},
    {"OVLYC_CMD_HostFwdIPStaticEnable", CMD_FUNC(OVLYC_CMD_HostFwdIPStaticEnable)},
    {"OVLYC_CMD_ShowHostFwd", CMD_FUNC(OVLYC_CMD_ShowHostFwd)},
    {"OVLYC_CMD_TSRule", CMD_FUNC(OVLYC_CMD_TSRule)},
    {"OVLYC_CMD_NoTSRule", CMD_FUNC(OVLYC_CMD_NoTSRule)},
    {"OVLYC_CMD_ShowTS", CMD_FUNC(_show_tcp_rules)},
    {"OVLYC_CMD_USRule", CMD_FUNC(OVLYC_CMD_USRule)},
    {"OVLYC_CMD_NoUSRule", CMD_FUNC(OVLYC_CMD_NoUSRule)},
    {"OVLYC_CMD_ShowUS", CMD_FUNC(OVLYC_CMD_ShowUS)},
    {"OVLYC_CMD_DoorOn", CMD_FUNC(OVLYC_CMD_DoorOn)},
    {"OVLYC_CMD_SetDevDoor", CMD_FUNC(OVLYC_CMD_SetDevDoor)},
    {"OVLYC_CMD_ShowDevDoor", CMD_FUNC(OVLYC_CMD_ShowDevDoor)},
    {"OVLYC_CMD_SetBlacklist", CMD_FUNC(OVLYC_CMD_SetBlacklist)},
    {"OVLYC_CMD_NoBlacklist", CMD_FUNC(OVLYC_CMD_NoBlacklist)},
    {"OVLYC_CMD_SetWhitelist", CMD_FUNC(OVLYC_CMD_SetWhitelist)},
    {"OVLYC_CMD_NoWhitelist", CMD_FUNC(OVLYC_CMD_NoWhitelist)},
    {"OVLYC_WEBAPI_BindWsService", CMD_FUNC(OVLYC_WEBAPI_BindWsService)},
    {"OVLYC_WEBAPI_UnbindWsService", CMD_FUNC(OVLYC_WEBAPI_UnbindWsService)},
    {"OVLYC_RouteShow", CMD_FUNC(OVLYC_RouteShow)},
    {"OVLYC_RELAY_Show", CMD_FUNC(OVLYC_RELAY_Show)},
    {"OVLYC_CMD_SetRegServer", CMD_FUNC(OVLYC_CMD_SetRegServer)},
    {"OVLYC_CMD_SetFreeServer", CMD_FUNC(OVLYC_CMD_SetFreeServer)},
    {"OVLYC_CMD_SetServerPort", CMD_FUNC(OVLYC_CMD_SetServerPort)},
    {nullptr, nullptr},
};

// Start of a command line in the text below. It stands at the end of a literal because it belongs
// to the line that follows the "\r\n", and adjacent literals join into one string. A line added
// without it would lack its type and its view.
#define OV "cmd, ovlyc-view, "

// Each line holds a type, a view, the command words and the handler's name, separated by commas.
// The place of a word fixes its argv index in the handler: the prefix is argv[1] in "route
// %IPPREFIX" but argv[2] in "no route %IPPREFIX", so rewording a command means changing its
// handler. The lengths and ranges repeat limits of the settings, such as 31 for OVLYC_USER_MAX, 15
// for OVLYC_HOSTNAME_MAX and 47 for OVLYC_RANDOM_PASSWORD_SIZE less its NUL; change both sides
// together.
constexpr const char kOvlycText[] =
    "# The overlay client\r\n"
    "view, config-view, ovlyc-view(Enter the ovlyc view), ovlyc-view, NULL\r\n"
    "save, ovlyc-view, OVLYC_Save\r\n" OV
    "ip(Set the static tunnel address) static %IP(tunnel ip) [%INT<8-30>(ip prefix)], OVLYC_CMD_SetTunIP\r\n" OV
    "no ip static, OVLYC_CMD_NoTunIP\r\n" OV
    "local(Set the local UDP port or vport) port %INT<0-65535>, OVLYC_CMD_SetLocalPort\r\n" OV
    "local vport %INT<0-65535>, OVLYC_CMD_SetLocalVPort\r\n" OV
    "[no] registered-user(Log in as a registered user), OVLYC_CMD_SetRegUser\r\n" OV
    "user(Set the account's user name) %STRING<1-31>(user name), OVLYC_CMD_SetUserName\r\n" OV
    "no user, OVLYC_CMD_SetUserName\r\n" OV
    "password(Set the account's password) simple %STRING<1-47>, OVLYC_CMD_SetPassword\r\n" OV
    "password hcipher %STRING<1-32>, OVLYC_CMD_SetHPasswd\r\n" OV "password random, OVLYC_CMD_PasswordRandom\r\n" OV
    "no password, OVLYC_CMD_NoPassword\r\n" OV
    "hostname(Set this device's name in the network) %STRING<1-15>(hostname), OVLYC_CMD_SetHostname\r\n" OV
    "no hostname, OVLYC_CMD_SetHostname\r\n" OV
    "vid(Set the network id) %INT<1-1048576>(mirvak id), OVLYC_CMD_SetVID\r\n" OV "[no] vid, OVLYC_CMD_SetVID\r\n" OV
    "public-service(Publish services through the public nodes) door(Set the door password) %STRING<1-31>(door "
    "password), OVLYC_CMD_SetDevDoor\r\n" OV "no public-service door, OVLYC_CMD_SetDevDoor\r\n" OV
    "public-service door-on %STRING<1-32>(door act on. T:Tunnel; I:IPFWD; P:PortMapping; W:WebRule; M:Mstsc. "
    "T and I are ignored; TCP and UDP rules and host forwarding are never behind the door), "
    "OVLYC_CMD_DoorOn\r\n" OV "no public-service door-on, OVLYC_CMD_DoorOn\r\n" OV
    "show public-service(Published services) door, OVLYC_CMD_ShowDevDoor\r\n" OV
    "route(Add a route through the overlay) %IPPREFIX(network/prefix length) %IP(next hop), OVLYC_CMD_SetRoute\r\n" OV
    "no route %IPPREFIX, OVLYC_CMD_DelRoute\r\n" OV
    "eip(Map local addresses into an eip network) network %IPPREFIX(eip network. must belong to 10.0.0.0/8), "
    "OVLYC_CMD_EipNetwork\r\n" OV "no eip network, OVLYC_CMD_NoEipNetwork\r\n" OV
    "eip mapping baseip %IP(eip network mapping base ip), OVLYC_CMD_EipBaseIP\r\n" OV
    "no eip baseip, OVLYC_CMD_EipBaseIP\r\n" OV "eip rule %IP(eip) %IP(rip), OVLYC_CMD_AddEip\r\n" OV
    "no eip rule %IP(eip or rip), OVLYC_CMD_DelEip\r\n" OV
    "[no] acl(Filter the overlay's packets with ip-acl lists) enable, OVLYC_CMD_AclEnable\r\n" OV
    "[no] forward(Forward between the tunnel and the host's networks) enable, OVLYC_CMD_ForwardEnable\r\n" OV
    "blacklist(Refuse the addresses of the black list) enable, OVLYC_CMD_SetBlacklist\r\n" OV
    "no blacklist enable, OVLYC_CMD_NoBlacklist\r\n" OV
    "whitelist(Accept only the addresses of the white list) enable, OVLYC_CMD_SetWhitelist\r\n" OV
    "no whitelist enable, OVLYC_CMD_NoWhitelist\r\n" OV
    "webapi(Serve the JSON web API on a ws service) bind ws-service %STRING<1-63>(ws service), "
    "OVLYC_WEBAPI_BindWsService\r\n" OV "no webapi bind ws-service, OVLYC_WEBAPI_UnbindWsService\r\n" OV
    "public-service tcp %STRING<1-15>(name) %STRING<1-63>(hostname:port) [%OPTION], OVLYC_CMD_TSRule\r\n" OV
    "no public-service tcp %STRING<1-15>, OVLYC_CMD_NoTSRule\r\n" OV "show public-service tcp, OVLYC_CMD_ShowTS\r\n" OV
    "public-service udp %STRING<1-15>(name) %STRING<1-63>(hostname:port) [%OPTION], OVLYC_CMD_USRule\r\n" OV
    "no public-service udp %STRING<1-15>, OVLYC_CMD_NoUSRule\r\n" OV "show public-service udp, OVLYC_CMD_ShowUS\r\n" OV
    "public-service hostfwd token %STRING<1-31>(hostfwd check token), OVLYC_CMD_HostFwdToken\r\n" OV
    "no public-service hostfwd token, OVLYC_CMD_HostFwdToken\r\n" OV
    "[no] public-service hostfwd ip enable, OVLYC_CMD_HostFwdIPEnable\r\n" OV
    "[no] public-service hostfwd static enable, OVLYC_CMD_HostFwdIPStaticEnable\r\n" OV
    "public-service hostfwd ip static %STRING<7-127>(ip list), OVLYC_CMD_HostFwdIPStatic\r\n" OV
    "show public-service hostfwd, OVLYC_CMD_ShowHostFwd\r\n" OV
    "public-service hostfwd target %STRING<1-63>(hostname), OVLYC_CMD_DevmapTarget\r\n" OV
    "no public-service hostfwd target, OVLYC_CMD_DevmapTarget\r\n" OV
    "public-service web rule %STRING<1-15>(rule name) [%OPTION], OVLYC_CMD_AddWebRule\r\n" OV
    "no public-service web rule %STRING<1-15>(rule name), OVLYC_CMD_DelWebRule\r\n" OV
    "show public-service web rule, OVLYC_CMD_ShowWebRule\r\n" OV
    "[no] public-service domain name %STRING<1-63>(domain), OVLYC_CMD_Domain\r\n" OV
    "show public-service domain, OVLYC_CMD_ShowDomain\r\n" OV
    "show public-service domain token, OVLYC_CMD_ShowDomainToken\r\n" OV
    "bookmark(Keep a named bookmark) %STRING<1-31>(bookmark name) %STRING<1-127>(bookmark content), "
    "OVLYC_CMD_Bookmark\r\n" OV "no bookmark %STRING<1-31>(bookmark name), OVLYC_CMD_Bookmark\r\n" OV
    "show bookmark(The bookmarks), OVLYC_CMD_ShowBookmark\r\n" OV
    "pn(Public node settings) main(Prefer the public node of this name) %STRING<1-31>(public node name), "
    "OVLYC_CMD_SetMainPn\r\n" OV "no pn main, OVLYC_CMD_SetMainPn\r\n" OV
    "pn auth token %STRING<1-127>(public node auth token), OVLYC_CMD_SetPNAuthToken\r\n" OV
    "no pn auth token, OVLYC_CMD_SetPNAuthToken\r\n" OV
    "show pn(The public node auth token) auth token, OVLYC_CMD_ShowPNAuthToken\r\n" OV
    "[no] self(Use a public node of your own) public node %STRING<1-63>(self server hostname), "
    "OVLYC_CMD_SelfPubNode\r\n" OV "show self(Your own public nodes) public node, OVLYC_CMD_ShowSelfPubNode\r\n" OV
    "[no] start(Start the overlay client), OVLYC_CMD_Start\r\n" OV
    "show eip(The eip network and rules) network, OVLYC_CMD_ShowEipNetwork\r\n" OV
    "show eip rule, OVLYC_CMD_ShowEipRule\r\n" OV
    "show status(The login state and the settings), OVLYC_CMD_ShowStatus\r\n" OV
    "show vht(The peers and their endpoints), OVLYC_CMD_ShowVht\r\n" OV
    "show rnt(The relay server), OVLYC_CMD_ShowRnt\r\n" OV "show pnt(The public nodes), OVLYC_CMD_ShowPnt\r\n" OV
    "show pnt all, OVLYC_CMD_ShowPntAll\r\n" OV "show pnt with-domain, OVLYC_CMD_ShowPntWithDomain\r\n" OV
    "show route(The overlay routes), OVLYC_RouteShow\r\n" OV
    "show neighbor(The other devices of the network), OVLYC_CMD_ShowNeighbor\r\n" OV
    "show password(The password cipher), OVLYC_CMD_ShowPassword\r\n" OV
    "show session(The filter's sessions), OVLYC_SESS_Show\r\n" OV
    "show relay(The relayed connections) connection, OVLYC_RELAY_Show\r\n"
    // The server hosts and port, saved when they differ from config.ini.
    OV "regserver(Set the registration server host) address %STRING<1-255>(registration server host), "
    "OVLYC_CMD_SetRegServer\r\n" OV "no regserver address, OVLYC_CMD_SetRegServer\r\n" OV
    "freeserver(Set the free server host) address %STRING<1-255>(free server host), OVLYC_CMD_SetFreeServer\r\n" OV
    "no freeserver address, OVLYC_CMD_SetFreeServer\r\n" OV
    "server(Set the server port) port %INT<1-65535>(registration server port), OVLYC_CMD_SetServerPort\r\n" OV
    "no server port, OVLYC_CMD_SetServerPort\r\n";

#undef OV

// Tells the "no" form of a command from the plain one by the first letter of the first word alone.
// That is enough because no other command in kOvlycText starts with 'n'; adding one, say "name",
// to a handler that asks here would make it act as a removal.
bool _is_no(int argc, char **argv) { return argc > 0 && argv && argv[0] && argv[0][0] == 'n'; }

// A refused value, told to whoever typed it; the result as it came.
int _tell_refused(int r)
{
    // Only this result gets the extra sentence. Other errors, such as a missing installation key
    // or a host name that is too long, pass through silently, and the caller hands the unchanged
    // number to ERR_FAIL.
    if (r == RC_BAD_PARAMS) EXEC_Print(" The value cannot be used or saved as one word.\r\n");
    return r;
}

// The warning form on the command's output: the source position, the
// message; coloured only where the channel is a terminal.
void _warn(int line, const char *message)
{
    EXEC_Printf("%sWarnning:%s(%d): %s\r\n%s \r\n", EXEC_Colour("\x1b[93m"), kFile, line, EXEC_Colour("\x1b[0m"),
                message);
}

uint32_t _prefix_len(uint32_t mask_net) { return static_cast<uint32_t>(std::popcount(mask_net)); }

// A value for a saved line: plain or quoted so that it reads back whole.
const char *_q(const char *value, char *buf, uint32_t size)
{
    // The result may point into buf, so it is good only until buf is used again. When quoting
    // gives null the value is written as it stands, so the line is still saved.
    const char *q = CmdExp_SaveQuote(value, buf, size);
    return q ? q : value;
}

// The prefix parser takes a length above 32 as 32, so /33 would quietly
// become a host route: a length is refused here unless it is 0 to 32.
bool _prefix_len_ok(const char *text)
{
    const char *slash = std::strchr(text, '/');
    // No slash means no length to judge; whether a bare address is acceptable is left to
    // IP46_ParseIpMask, which the callers run next.
    if (!slash) return true;
    uint32_t n = 0;
    if (TXT_Atoui(slash + 1, &n) == 0 && n <= 32) return true;
    EXEC_SayOutOfRange("Prefix length", slash + 1, 0, 32);
    return false;
}

// A server host: a dotted IPv4 address or a host name. Digits and dots that
// make no address (999.1.1.1, 1.2.3) would only fail at every lookup, so
// they are refused with the part that is wrong.
bool _server_host_ok(const char *host)
{
    // One pass answers two questions: whether the text has nothing but digits and dots, and
    // whether it has nothing but characters a host name may hold. A colon clears both, so
    // "host:16000" is refused here; the port has its own command, "server port".
    bool numeric = true, name_chars = true;
    for (const char *p = host; *p; ++p) {
        const char c = *p;
        if (c != '.' && (c < '0' || c > '9')) numeric = false;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_'))
            name_chars = false;
    }
    // A single letter, '-' or '_' is enough to treat the text as a name, and a name is judged by
    // its characters only. Whether it resolves shows later, in the login wait line of "show
    // status".
    if (!numeric) {
        if (name_chars) return true;
        EXEC_Printf(" %s is not a host name or an IPv4 address.\r\n", host);
        return false;
    }
    int parts = 0;
    // Walks the parts between the dots. After the last part, end is null and so p becomes null,
    // which stops the loop. A trailing dot leaves p on an empty string instead, so "1.2.3." still
    // reaches the length test below with an empty part.
    for (const char *p = host; p;) {
        const char *end = std::strchr(p, '.');
        const size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
        char part[16];
        // An empty part, or one that would not fit in part with its NUL, makes the whole text no
        // address. The -1 can never equal 4, so the general message at the end is printed. An
        // empty host takes this way too: it passes as numeric and fails on its first part.
        if (len == 0 || len >= sizeof(part)) {
            parts = -1;
            break;
        }
        std::memcpy(part, p, len);
        part[len] = '\0';
        uint32_t v = 0;
        if (TXT_Atoui(part, &v) != 0 || v > 255) {
            EXEC_Printf(" %s is not an IPv4 address: %s is out of range 0-255.\r\n", host, part);
            return false;
        }
        ++parts;
        p = end ? end + 1 : nullptr;
    }
    // Too few and too many parts both fail here: 1.2.3 counts 3 and 1.2.3.4.5 counts 5.
    if (parts == 4) return true;
    EXEC_Printf(" %s is not an IPv4 address.\r\n", host);
    return false;
}

// Takes 0 to 65535 and gives the port in network order, the form the settings keep. Zero is let
// through because it has a meaning for the local port (any) and for the server port (the default).
// On failure port_net is not written, so callers must test the result before they read their
// variable.
bool _parse_port(const char *text, uint16_t *port_net)
{
    uint32_t v = 0;
    if (!text || TXT_Atoui(text, &v) != 0 || v > 65535) return false;
    *port_net = htons(static_cast<uint16_t>(v));
    return true;
}

}  // namespace

// Registers the functions before the text that refers to them by name. Returns 0 even when the
// copy cannot be allocated; the error is then reported through ERR_FAIL and the view's commands
// stay unregistered.
extern "C" int OVLYC_CMD_Init(void)
{
    CMD_CFG_RegFuncTable(kOvlycFuncs);
    // The registration gets a writable copy, as kOvlycText itself is constant. The size counts the
    // closing NUL, so the copy is a complete string. It is freed straight after the call, which
    // means the registered commands must not point into it.
    auto *copy = static_cast<char *>(MEM_Malloc(sizeof(kOvlycText), kFile, __LINE__));
    if (!copy) {
        ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
        return 0;
    }
    std::memcpy(copy, kOvlycText, sizeof(kOvlycText));
    CMD_CFG_RegCmdText(copy, nullptr, OVLYC_SAVE_DIR, "ovlyc");
    MEM_Free(copy, kFile, __LINE__);
    return 0;
}

namespace {

int _save_route(const OvlycRoute *r, void *w)
{
    if (r->flags & OVLYC_ROUTE_F_STATIC)
        CmdExp_SavePrint(static_cast<CmdSaveCtx *>(w), "route %pI4/%u %pI4", &r->network, OVLYC_RoutePrefixLen(r->mask),
                         &r->next_hop);
    return 0;
}

// Walk callback for the eip rules. Rows flagged as reverse are left out, so a rule is written once
// and in the order "eip rule" expects, the eip first and the address it maps to second.
int _save_eip_rule(uint32_t key, uint32_t flags, uint32_t mapped, void *w)
{
    if (!(flags & OVLYC_EIP_F_REVERSE))
        CmdExp_SavePrint(static_cast<CmdSaveCtx *>(w), "eip rule %pI4 %pI4", &key, &mapped);
    return 0;
}

}  // namespace

// Writes each setting as the command that would make it. Values equal to their defaults are mostly
// left out, so a later change in config.ini still reaches an installation that never set its own
// server. The order matters to the replay, above all for "start" at the end.
extern "C" int OVLYC_Save(CmdSaveCtx *w)
{
    // Shared by every quoted value below: each SavePrint is finished before the next _q overwrites
    // the buffer. At 2 * 255 + 8 = 518 bytes it holds the longest value, a server host, even with
    // each character doubled, and a few bytes for quotes and the NUL.
    char b[2 * OVLYC_SERVER_HOST_MAX + 8];
    if (std::strcmp(OVLYC_CFG_GetFreeServer(), OVLYC_CFG_GetDefaultFreeServer()) != 0 && OVLYC_CFG_GetFreeServer()[0])
        CmdExp_SavePrint(w, "freeserver address %s", _q(OVLYC_CFG_GetFreeServer(), b, sizeof(b)));
    if (std::strcmp(OVLYC_CFG_GetRegServer(), OVLYC_CFG_GetDefaultRegServer()) != 0 && OVLYC_CFG_GetRegServer()[0])
        CmdExp_SavePrint(w, "regserver address %s", _q(OVLYC_CFG_GetRegServer(), b, sizeof(b)));
    // Both sides are in network order, so the constant is converted rather than the setting. Port
    // 16000 produces no line.
    if (OVLYC_CFG_GetServerPort() != htons(OVLYC_DEFAULT_SERVER_PORT))
        CmdExp_SavePrint(w, "server port %u", static_cast<unsigned>(ntohs(OVLYC_CFG_GetServerPort())));
    const uint32_t sip = OVLYC_CFG_GetStaticIP();
    if (sip) CmdExp_SavePrint(w, "ip static %pI4 %u", &sip, static_cast<unsigned>(OVLYC_CFG_GetStaticPrefix()));
    if (OVLYC_CFG_GetLocalPort())
        CmdExp_SavePrint(w, "local port %u", static_cast<unsigned>(ntohs(OVLYC_CFG_GetLocalPort())));
    if (OVLYC_CFG_GetLocalVPort())
        CmdExp_SavePrint(w, "local vport %u", static_cast<unsigned>(ntohs(OVLYC_CFG_GetLocalVPort())));
    if (OVLYC_CFG_GetVidConfig()) CmdExp_SavePrint(w, "vid %u", OVLYC_CFG_GetVidConfig());
    if (OVLYC_CFG_GetRegUser()) CmdExp_SavePrint(w, "registered-user");
    if (OVLYC_CFG_GetUser()[0]) CmdExp_SavePrint(w, "user %s", _q(OVLYC_CFG_GetUser(), b, sizeof(b)));
    // The first read of the cipher after start-up makes the random password if none was set, so
    // saving also fixes that password for later starts. An empty cipher therefore means the
    // password was removed on purpose.
    if (OVLYC_CFG_GetHCipher()[0]) {
        // The terminal sees that a password is set, not its cipher.
        if (CmdExp_SaveToTerminal(w) && !CmdExp_SaveShowAll(w))
            CmdExp_SavePrint(w, "password *");
        else
            CmdExp_SavePrint(w, "password hcipher %s", _q(OVLYC_CFG_GetHCipher(), b, sizeof(b)));
    } else {
        // Without this line the next start would make a random password.
        CmdExp_SavePrint(w, "no password");
    }
    // A host name made at random is saved like a typed one. The device then keeps its name over a
    // restart instead of appearing in the network under a new one each time.
    if (OVLYC_CFG_GetHostname()[0]) CmdExp_SavePrint(w, "hostname %s", _q(OVLYC_CFG_GetHostname(), b, sizeof(b)));
    if (OVLYC_ACL_IsEnabled()) CmdExp_SavePrint(w, "acl enable");
    if (OVLYC_CFG_GetForward()) CmdExp_SavePrint(w, "forward enable");
    if (OVLYC_BLIST_IsEnabled()) CmdExp_SavePrint(w, "blacklist enable");
    if (OVLYC_WLIST_IsEnabled()) CmdExp_SavePrint(w, "whitelist enable");
    (void)OVLYC_RouteWalk(_save_route, w);
    // The eip module gives its network, mask and base address in host order, whereas %pI4 reads
    // four bytes in network order through a pointer. Hence the conversion into a named variable
    // before each print.
    uint32_t enet = 0, emask = 0;
    OVLYC_EipGetNetwork(&enet, &emask);
    if (enet) {
        const uint32_t n = htonl(enet);
        CmdExp_SavePrint(w, "eip network %pI4/%u", &n, _prefix_len(htonl(emask)));
    }
    if (const uint32_t base = htonl(OVLYC_EipGetBaseIp())) CmdExp_SavePrint(w, "eip mapping baseip %pI4", &base);
    (void)OVLYC_EipWalk(_save_eip_rule, w);
    OVLYC_DOOR_Save(w);
    OVLYC_HOSTFWD_Save(w);
    OVLYC_PORTRULE_Save(w);
    OVLYC_WEBRULE_Save(w);
    OVLYC_DOMAIN_Save(w);
    OVLYC_BOOKMARK_Save(w);
    OVLYC_WEBAPI_Save(w);
    OVLYC_PNT_Save(w);
    if (OVLYC_CFG_GetPnAuthToken()[0])
        CmdExp_SavePrint(w, "pn auth token %s", _q(OVLYC_CFG_GetPnAuthToken(), b, sizeof(b)));
    OVLYC_SELFPN_Save(w);
    // Last, so that a replay has set everything before the client starts.
    if (OVLYC_CFG_GetStart()) CmdExp_SavePrint(w, "start");
    return 0;
}

extern "C" int OVLYC_CMD_SetTunIP(int argc, char **argv, CmdCtx *)
{
    if (argc < 3) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    const uint32_t ip = Socket_GetHostAddr(argv[2]);
    if (ip == 0) return ERR_FAIL(RC_ERROR, argv[2], kFile);
    uint32_t prefix = 0;
    if (argc > 3 && TXT_Atoui(argv[3], &prefix) != 0) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    // The device may be missing (no tunnel granted yet): the address is
    // still configured and applied once the device exists.
    (void)OVLYC_CFG_SetStaticIP(ip, static_cast<uint8_t>(prefix));
    return 0;
}

extern "C" int OVLYC_CMD_NoTunIP(int, char **, CmdCtx *)
{
    (void)OVLYC_CFG_SetStaticIP(0, 0);
    return 0;
}

extern "C" int OVLYC_CMD_SetLocalPort(int argc, char **argv, CmdCtx *)
{
    uint16_t port;
    // The order of the two tests matters: argv[2] is looked at only once argc says it is there,
    // and port is read only after _parse_port has filled it.
    if (argc < 3 || !_parse_port(argv[2], &port)) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    // Unlike the vport, which is just stored, this setter also moves the open socket and can fail
    // doing so. The old port then stays set, and the error goes back to the user.
    int r = OVLYC_CFG_SetLocalPort(port);
    return r < 0 ? ERR_FAIL(r, nullptr, kFile) : 0;
}

extern "C" int OVLYC_CMD_SetLocalVPort(int argc, char **argv, CmdCtx *)
{
    uint16_t port;
    if (argc < 3 || !_parse_port(argv[2], &port)) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    return OVLYC_CFG_SetLocalVPort(port);
}

// "no vid" stores 0, meaning no wanted network. The "[no] vid" pattern also admits a bare "vid",
// which arrives with one word, leaves v at 0 and gets the hint. The upper limit is included:
// 1048576 is accepted and 1048577 refused.
extern "C" int OVLYC_CMD_SetVID(int argc, char **argv, CmdCtx *)
{
    if (_is_no(argc, argv)) return OVLYC_CFG_SetVid(0);
    long v = 0;
    if (argc >= 2 && argv[1]) v = std::strtol(argv[1], nullptr, 10);
    if (v <= 0 || v > OVLYC_VID_MAX) {
        EXEC_Print(" Please give the network id.\r\n");
        return ERR_FAIL(RC_ERROR, nullptr, kFile);
    }
    return OVLYC_CFG_SetVid(static_cast<uint32_t>(v));
}

extern "C" int OVLYC_CMD_SetRoute(int argc, char **argv, CmdCtx *)
{
    if (argc < 3) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    // Has to run before the parser, which would turn a length above 32 into 32 without an error.
    if (!_prefix_len_ok(argv[1])) return ERR_FAIL(RC_OUT_OF_RANGE, argv[1], kFile);
    IpMask m{};
    if (IP46_ParseIpMask(argv[1], &m) != 0) {
        _warn(__LINE__, "ip address error.");
        return ERR_FAIL(RC_ERROR, nullptr, kFile);
    }
    const uint32_t nh = Socket_ParseIPv4(argv[2]);
    if (nh == 0 || nh == 0xFFFFFFFFu) {
        _warn(__LINE__, "nexthop error.");
        return ERR_FAIL(RC_ERROR, nullptr, kFile);
    }
    int r = OVLYC_RouteAddStatic(htonl(m.address & m.mask), htonl(m.mask), nh);
    return r < 0 ? ERR_FAIL(r, nullptr, kFile) : 0;
}

extern "C" int OVLYC_CMD_DelRoute(int argc, char **argv, CmdCtx *)
{
    if (argc < 3) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    if (!_prefix_len_ok(argv[2])) return ERR_FAIL(RC_OUT_OF_RANGE, argv[2], kFile);
    IpMask m{};
    if (IP46_ParseIpMask(argv[2], &m) != 0) {
        _warn(__LINE__, "ip address error.");
        return ERR_FAIL(RC_ERROR, nullptr, kFile);
    }
    const uint32_t network = htonl(m.address & m.mask), mask = htonl(m.mask);
    // A mistyped prefix must not pass for a removal; a learned route is not
    // the user's to remove.
    if (!OVLYC_RouteIsStatic(network, mask))
        return EXEC_SayNoSuch("static route %pI4/%u", &network, OVLYC_RoutePrefixLen(mask));
    return OVLYC_RouteDelStatic(network, mask);
}

extern "C" int OVLYC_CMD_EipNetwork(int argc, char **argv, CmdCtx *)
{
    if (argc < 3) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    if (!_prefix_len_ok(argv[2])) return ERR_FAIL(RC_OUT_OF_RANGE, argv[2], kFile);
    IpMask m{};
    if (IP46_ParseIpMask(argv[2], &m) != 0) {
        _warn(__LINE__, "ip address error.");
        return ERR_FAIL(RC_ERROR, nullptr, kFile);
    }
    // The network goes in host order here, without the htonl the route commands use. The sentence
    // below is only an addition for a refused network; the result still goes through ERR_FAIL
    // afterwards.
    int r = _ovlyc_eip_set_network(m.address & m.mask, m.mask);
    if (r == RC_NO_PERMIT)
        EXEC_Printf(" Eip network %s is refused: it must belong to 10.0.0.0/8, with a prefix length of 16 or more.\r\n",
                    argv[2]);
    return r < 0 ? ERR_FAIL(r, nullptr, kFile) : 0;
}

// A zero network switches the mapping off, and OVLYC_Save then writes no "eip network" line.
extern "C" int OVLYC_CMD_NoEipNetwork(int, char **, CmdCtx *) { return _ovlyc_eip_set_network(0, 0); }

extern "C" int OVLYC_CMD_EipBaseIP(int argc, char **argv, CmdCtx *)
{
    // The "no" form must be settled first: "no eip baseip" has three words and would fail the argc
    // test meant for "eip mapping baseip" with its address.
    if (_is_no(argc, argv)) {
        OVLYC_EipSetBaseIp(0);
        return 0;
    }
    // The text is checked before it is converted, since a base address of 0 means none: a result
    // of 0 from a bad text would clear the setting instead of reporting an error. The value is
    // kept in host order.
    if (argc < 4 || !IPv4_IsDottedQuad(argv[3])) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    OVLYC_EipSetBaseIp(IPv4_TextToHost(argv[3]));
    return 0;
}

extern "C" int OVLYC_CMD_AddEip(int argc, char **argv, CmdCtx *)
{
    if (argc < 4) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    const uint32_t eip = Socket_ParseIPv4(argv[2]), rip = Socket_ParseIPv4(argv[3]);
    if (eip == 0 || eip == 0xFFFFFFFFu || rip == 0 || rip == 0xFFFFFFFFu) {
        _warn(__LINE__, "eip error.");
        return ERR_FAIL(RC_ERROR, nullptr, kFile);
    }
    int r = OVLYC_EipAddRule(eip, rip);
    return r < 0 ? ERR_FAIL(r, nullptr, kFile) : 0;
}

// The one address may be either side of the rule, as the command text says. A rule that does not
// exist gets a plain "no such" answer with the address as typed, rather than a bare error number.
extern "C" int OVLYC_CMD_DelEip(int argc, char **argv, CmdCtx *)
{
    if (argc < 4) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    const uint32_t ip = Socket_ParseIPv4(argv[3]);
    if (ip == 0 || ip == 0xFFFFFFFFu) {
        _warn(__LINE__, "ip error.");
        return ERR_FAIL(RC_ERROR, nullptr, kFile);
    }
    int r = OVLYC_EipDelRule(ip);
    if (r == RC_NOT_FOUND) return EXEC_SayNoSuch("eip rule %s", argv[3]);
    return r < 0 ? ERR_FAIL(r, nullptr, kFile) : 0;
}

extern "C" int OVLYC_CMD_SetHostname(int argc, char **argv, CmdCtx *)
{
    if (argc < 2) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    // A device is not left without a name: "no hostname" draws a new random one, which changes the
    // device's identity and makes it log in again like any other new name.
    if (_is_no(argc, argv)) return OVLYC_CFG_SetRandomHostname();
    int r = OVLYC_CFG_SetHostname(argv[1]);
    // The setter reports a '-' with a result of its own, so that case gets its own sentence. The
    // messages come before ERR_FAIL because they depend on the setter's number.
    if (r == RC_ERROR) EXEC_Print(" A host name must not contain '-'.\r\n");
    if (r == RC_BAD_PARAMS)
        EXEC_Printf(" Host name %s is refused: a host name holds only letters and digits.\r\n", argv[1]);
    if (r < 0) return ERR_FAIL(r, nullptr, kFile);
    return r;
}

// The flag also chooses the server in use: the registration server when it is on, the free server
// when it is off.
extern "C" int OVLYC_CMD_SetRegUser(int argc, char **argv, CmdCtx *)
{
    return OVLYC_CFG_SetRegUser(_is_no(argc, argv) ? 0 : 1);
}

extern "C" int OVLYC_CMD_SetPNAuthToken(int argc, char **argv, CmdCtx *)
{
    if (argc < 4) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    // Both forms have at least four words, "no pn auth token" exactly four, so one argc test
    // covers them. In the "no" form argv[3] is the word "token" and must not be stored; null
    // empties the setting instead.
    int r = OVLYC_CFG_SetPnAuthToken(_is_no(argc, argv) ? nullptr : argv[3]);
    if (r < 0) return ERR_FAIL(_tell_refused(r), nullptr, kFile);
    return r;
}

extern "C" int OVLYC_CMD_SetUserName(int argc, char **argv, CmdCtx *)
{
    if (argc < 2) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    // "no user" puts back the name the module starts with, so the user name does not become empty.
    // It is a normal change for the setter and makes the client log in again if the name was
    // different.
    int r = OVLYC_CFG_SetUser(_is_no(argc, argv) ? "user" : argv[1]);
    if (r < 0) return ERR_FAIL(_tell_refused(r), nullptr, kFile);
    return r;
}

extern "C" int OVLYC_CMD_SetPassword(int argc, char **argv, CmdCtx *)
{
    if (argc < 3) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    // Allows 47 characters, the length of a generated password, as 48 counts the NUL. No text is
    // given to ERR_FAIL on this path or the next, so the password is not repeated in an error.
    if (std::strlen(argv[2]) >= OVLYC_RANDOM_PASSWORD_SIZE) return ERR_FAIL(RC_OUT_OF_RANGE, nullptr, kFile);
    const int r = OVLYC_CFG_SetPassword(argv[2]);
    if (r < 0) return ERR_FAIL(_tell_refused(r), nullptr, kFile);
    return r;
}

extern "C" int OVLYC_CMD_SetHPasswd(int argc, char **argv, CmdCtx *)
{
    if (argc < 3) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    const int r = OVLYC_CFG_SetHPasswd(argv[2]);
    if (r < 0) return ERR_FAIL(_tell_refused(r), nullptr, kFile);
    return r;
}

extern "C" int OVLYC_CMD_PasswordRandom(int, char **, CmdCtx *)
{
    const int r = OVLYC_CFG_SetRandomPassword();
    if (r < 0) return ERR_FAIL(_tell_refused(r), nullptr, kFile);
    return r;
}

// Null removes the password rather than asking for a random one. OVLYC_Save records this as "no
// password", so it holds after a restart.
extern "C" int OVLYC_CMD_NoPassword(int, char **, CmdCtx *) { return OVLYC_CFG_SetPassword(nullptr); }

extern "C" int OVLYC_CMD_ForwardEnable(int argc, char **argv, CmdCtx *)
{
    return OVLYC_CFG_SetForward(_is_no(argc, argv) ? 0 : 1);
}

// Starts or stops the client. Stopping ends the UDP side first, then closes the TUN device, and
// last stores the setting, which triggers the reset. Starting is refused without a scramble key,
// before anything is stored, whereas a missing server host or a generated key only brings a
// message and the start goes on.
extern "C" int OVLYC_CMD_Start(int argc, char **argv, CmdCtx *)
{
    if (_is_no(argc, argv)) {
        OVLYC_UDPPHY_Stop();
        OVLYC_TUN_Close();
        return OVLYC_CFG_SetStart(0);
    }
    // Without the key every datagram would be scrambled with zeros.
    if (!OVLYC_CFG_HasScrambleKey()) {
        EXEC_Print(" No link scramble key: correct scramble_key in section [secrets] of config.ini.\r\n");
        return ERR_FAIL(RC_NOT_INIT, nullptr, kFile);
    }
    // Nothing can be reached without a server, and a generated scramble key
    // is one no existing registration server knows.
    if (!OVLYC_CFG_GetServerHost()[0])
        EXEC_Printf(" No %s server host is set: add %s to section [ovlyc] of config.ini.\r\n",
                    OVLYC_CFG_GetRegUser() ? "registration" : "free",
                    OVLYC_CFG_GetRegUser() ? "regserver_host" : "freeserver_host");
    if (OVLYC_CFG_IsScrambleKeyGenerated())
        EXEC_Print(" The link scramble key was generated for this installation: set scramble_key in section "
                   "[secrets] of config.ini to the one your registration server uses.\r\n");
    // Stored before the socket is started, so if that fails the wish to run is still there and
    // OVLYC_Save still writes "start".
    OVLYC_CFG_SetStart(1);
    // The login begins at once rather than at the next 5 s step; a second
    // "start" leaves the running one alone.
    const bool running = OVLYC_UDPPHY_IsStarted() != 0;
    // The running state had to be read before this call, because afterwards it would be true for a
    // first start as well and the kick below would never happen.
    int r = _ovlyc_udp_phy_start();
    if (r < 0) return ERR_FAIL(r, nullptr, kFile);
    if (!running) (void)ovlyc_protocol_kick();
    return 0;
}

extern "C" int OVLYC_CMD_ShowPNAuthToken(int, char **, CmdCtx *)
{
    EXEC_Printf(" auth_token: %s \r\n", OVLYC_CFG_GetPnAuthToken());
    return 0;
}

int OVLYC_SESS_Show(int, char **, CmdCtx *)
{
    // The filter's sessions and the published connections, seen in one
    // read section of the module's domain.
    const unsigned epoch = OVLYC_MAIN_ReadLock();
    // The relayed connections are listed only when the session listing returned 0. There must be
    // no return between the lock and the unlock, or the read section would stay open.
    if (OVLYC_SESS_PrintAll() == 0) OVLYC_RELAY_ShowAll();
    OVLYC_MAIN_ReadUnlock(epoch);
    return 0;
}

// Prints one " name: value" line per item. Some lines always appear, while others, such as the
// login error, the static address and the public node, are left out when there is nothing to tell,
// so a reader of this output must go by the names and not by line positions.
extern "C" int OVLYC_CMD_ShowStatus(int, char **, CmdCtx *)
{
    EXEC_Printf(" china-mainland: %u\r\n", OVLYC_CFG_GetChinaMainland());
    if (OVLYC_CFG_GetVidConfig()) EXEC_Printf(" vid-config: %u \r\n", OVLYC_CFG_GetVidConfig());
    // The granted id is kept in network order, unlike the configured one printed above, so only
    // this one is converted. On a little-endian host an id of 5 would otherwise show as 83886080.
    // It is 0 while not logged in.
    EXEC_Printf(" vid: %u \r\n", ntohl(OVLYC_CFG_GetVpcId()));
    if (OVLYC_CFG_GetLoginErrCode()) EXEC_Printf(" login_err_code: %d \r\n", OVLYC_CFG_GetLoginErrCode());
    if (OVLYC_CFG_GetLoginErrInfo()[0]) EXEC_Printf(" login_err_info: %s \r\n", OVLYC_CFG_GetLoginErrInfo());
    // What the login waits for, after the fixed lines that say it waits.
    if (char why[OVLYC_SERVER_HOST_MAX * 2 + 64]; OVLYC_CFG_GetLoginWait(why, sizeof(why)) == 0)
        EXEC_Printf(" server: %s \r\n", why);
    const uint32_t sip = OVLYC_CFG_GetStaticIP(), tip = OVLYC_CFG_GetTunIP();
    if (sip) EXEC_Printf(" static-ip: %pI4 \r\n", &sip);
    EXEC_Printf(" ovly-ip: %pI4 \r\n", &tip);
    // Left uninitialised and read only when the call returns 0; without a main public node the
    // three public lines are missing altogether.
    OvlycPnEntry main_pn;
    if (OVLYC_PNT_GetMain(&main_pn) == 0) {
        EXEC_Printf(" public-ip: %pI4 \r\n", &main_pn.addr);
        EXEC_Printf(" public-domain: %s \r\n", main_pn.desc.domain);
        EXEC_Printf(" public-name: %s \r\n", main_pn.desc.name);
    }
    EXEC_Printf(" registered-user: %s\r\n", OVLYC_CFG_GetRegUser() ? "true" : "false");
    EXEC_Printf(" feature: %llu \r\n", static_cast<unsigned long long>(OVLYC_CFG_GetFeature()));
    EXEC_Printf(" user: %s \r\n", OVLYC_CFG_GetUser());
    EXEC_Printf(" hostname: %s \r\n", OVLYC_CFG_GetHostname());
    EXEC_Printf(" blacklist: %s \r\n", OVLYC_BLIST_IsEnabled() ? "enabled" : "disabled");
    EXEC_Printf(" whitelist: %s \r\n", OVLYC_WLIST_IsEnabled() ? "enabled" : "disabled");
    EXEC_Printf(" acl: %s \r\n", OVLYC_ACL_IsEnabled() ? "enabled" : "disabled");
    EXEC_Printf(" started: %s \r\n", OVLYC_UDPPHY_IsStarted() ? "true" : "false");
    EXEC_Printf(" version: %u.%u.%u\r\n", static_cast<unsigned>(OVLYC_VERSION_MAJOR),
                static_cast<unsigned>(OVLYC_VERSION_MINOR), static_cast<unsigned>(OVLYC_VERSION_PATCH));
    EXEC_Printf(" last-version: %s\r\n", OVLYC_CFG_GetLastVersion());
    EXEC_Printf(" notice: %s\r\n", OVLYC_CFG_GetNotice());
    // Datagrams whose payload did not decrypt into a packet: a wrong key, a
    // broken peer, or someone sending junk.
    EXEC_Printf(" decrypt-failed: %u \r\n", OVLYC_LINK_GetBadPayloads());
    // Member datagrams dropped: copies of one already taken, and packets
    // from a source that member may not send from.
    EXEC_Printf(" replayed: %u \r\n", OVLYC_LINK_GetReplays());
    EXEC_Printf(" spoofed-source: %u \r\n", OVLYC_LINK_GetSpoofedSources());
    // Peer-table rows refused (a claim over its endpoint's share, or in a
    // full table) and rows pushed out for this client's own new peers: a
    // member filling the table shows here.
    EXEC_Printf(" vht-refused: %u \r\n", OVLYC_VHT_GetRefused());
    EXEC_Printf(" vht-evicted: %u \r\n", OVLYC_VHT_GetEvicted());
    // What the kernel granted the overlay socket for datagrams that wait to
    // be read: a small grant drops bursts at full speed.
    if (const uint32_t rb = OVLYC_UDPPHY_GetRecvBuf())
        EXEC_Printf(" udp-receive-buffer: %u (asked %u)\r\n", rb, static_cast<unsigned>(OVLYC_UDP_RCVBUF));
    // A tunnel the login granted but the host refused.
    if (const std::string down = OVLYC_TUN_DownReason(); !down.empty() && !OVLYC_TUN_IsOpen())
        EXEC_Printf(" tunnel: down: %s\r\n", down.c_str());
    return 0;
}

// Reads host order values and converts only what %pI4 prints; the mask can be counted as it is.
// With neither a network nor a base address set, the command prints nothing and still succeeds.
extern "C" int OVLYC_CMD_ShowEipNetwork(int, char **, CmdCtx *)
{
    uint32_t net = 0, mask = 0;
    OVLYC_EipGetNetwork(&net, &mask);
    if (net) {
        const uint32_t n = htonl(net);
        EXEC_Printf(" eip-network: %pI4/%u\r\n", &n, _prefix_len(mask));
    }
    const uint32_t base = OVLYC_EipGetBaseIp();
    if (base) {
        const uint32_t b = htonl(base);
        EXEC_Printf(" baseip: %pI4\r\n", &b);
    }
    return 0;
}

namespace {

int _show_eip_rule(uint32_t key, uint32_t flags, uint32_t mapped, void *)
{
    if (!(flags & 1)) EXEC_Printf(" %-15pI4 %-15pI4 \r\n", &key, &mapped);
    return 0;
}

}  // namespace

extern "C" int OVLYC_CMD_ShowEipRule(int, char **, CmdCtx *)
{
    EXEC_Printf(" %-15s %-15s \r\n-------------------------------------------------- \r\n", "EIP", "RIP");
    (void)OVLYC_EipWalk(_show_eip_rule, nullptr);
    return 0;
}

extern "C" int OVLYC_CMD_ShowRnt(int, char **, CmdCtx *)
{
    // Held as a local copy, so address, port and flags are printed from one answer. "available"
    // shows the usable bit masked out of the flags, which is 0 when the relay server cannot be
    // used.
    const OvlycRelayServer r = OVLYC_PNT_GetRelayServer();
    EXEC_Printf(" ip:%pI4, port:%u, available:%u \r\n", &r.ip_net, static_cast<unsigned>(ntohs(r.port_net)),
                static_cast<unsigned>(r.flags & OVLYC_RELAY_SERVER_USABLE));
    return 0;
}

extern "C" int OVLYC_CMD_ShowPassword(int, char **, CmdCtx *)
{
    // Like saving, this read makes the start-up random password if it has not been made yet.
    // Nothing is printed once the password has been removed.
    if (OVLYC_CFG_GetHCipher()[0]) EXEC_Printf(" password cipher %s \r\n", OVLYC_CFG_GetHCipher());
    return 0;
}

extern "C" int OVLYC_CMD_SetRegServer(int argc, char **argv, CmdCtx *)
{
    // "no regserver address" has three words, so argv[2] would be "address"; the "no" test comes
    // first and takes the host from config.ini instead.
    const char *host = _is_no(argc, argv) ? OVLYC_CFG_GetDefaultRegServer() : (argc > 2 ? argv[2] : nullptr);
    if (!host) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    // The default is not checked, because it may be empty when config.ini names no server, and the
    // check refuses an empty text. A typed host must pass it.
    if (!_is_no(argc, argv) && !_server_host_ok(host)) return ERR_FAIL(RC_BAD_PARAMS, host, kFile);
    // Once set back to the default, the host equals what OVLYC_Save compares it with, so no line
    // is written for it. A host that is too long has already been reported by the setter, and
    // _tell_refused adds nothing to that.
    const int r = OVLYC_CFG_SetRegServer(host);
    if (r < 0) return ERR_FAIL(_tell_refused(r), nullptr, kFile);
    return r;
}

// Same steps as OVLYC_CMD_SetRegServer for the other host. The setter makes the client log in
// again only while the free server is the one in use, that is, for a user who is not registered.
extern "C" int OVLYC_CMD_SetFreeServer(int argc, char **argv, CmdCtx *)
{
    const char *host = _is_no(argc, argv) ? OVLYC_CFG_GetDefaultFreeServer() : (argc > 2 ? argv[2] : nullptr);
    if (!host) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    if (!_is_no(argc, argv) && !_server_host_ok(host)) return ERR_FAIL(RC_BAD_PARAMS, host, kFile);
    const int r = OVLYC_CFG_SetFreeServer(host);
    if (r < 0) return ERR_FAIL(_tell_refused(r), nullptr, kFile);
    return r;
}

extern "C" int OVLYC_CMD_SetServerPort(int argc, char **argv, CmdCtx *)
{
    // Zero means the default port, so "no server port" goes back to 16000, and OVLYC_Save then
    // leaves the line out.
    if (_is_no(argc, argv)) return OVLYC_CFG_SetServerPort(0);
    uint16_t port;
    if (argc < 3 || !_parse_port(argv[2], &port)) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    return OVLYC_CFG_SetServerPort(port);
}
