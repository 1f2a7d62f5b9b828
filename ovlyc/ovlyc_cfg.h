// The overlay module's settings and runtime state.
//
// Settings come from the commands of "ovlyc-view" and are saved as command
// text; the runtime values are handed out by the registration server at
// login. Command handlers write the settings (under the command tree's
// lock), "ovlyc_main" writes the runtime values, and the TUN reader and
// "ovlyc_main" read both without a lock: every value is one word or a fixed
// text buffer.
//
// Byte order: addresses, ports and the network id are kept in network order.
//
// Settings whose change makes the client log in again call the module reset
// (ovlyc_reset); the tunnel address rules apply addresses to the TUN device
// and kick the control step.
#pragma once

#include <cstdint>

enum {
    OVLYC_USER_MAX = 31,
    OVLYC_CIPHER_MAX = 32,
    OVLYC_HOSTNAME_MAX = 15,
    OVLYC_PN_TOKEN_MAX = 127,
    OVLYC_SERVER_HOST_MAX = 255,
    OVLYC_LOGIN_INFO_MAX = 63,
    OVLYC_VERSION_TEXT_MAX = 63,
    OVLYC_NOTICE_MAX = 511,
    OVLYC_PASSWD_KEY_BYTES = 16,
    OVLYC_SCRAMBLE_KEY_BYTES = 13,
    OVLYC_VID_MAX = 1048576,
    OVLYC_DEFAULT_SERVER_PORT = 16000,  // host order
    OVLYC_DEFAULT_PREFIX = 24,
    OVLYC_SERVER_CACHE_SEC = 60,  // a resolved server address is reused this long
    OVLYC_RANDOM_PASSWORD_SIZE = 48,
};

// Feature bit granted by the server for the tunnel.
enum : uint64_t { OVLYC_FEATURE_TUN = 8 };

// Program version 1.1.5, sent as "CVer" (major << 24 | minor << 16 | patch).
enum : uint32_t {
    OVLYC_VERSION_MAJOR = 1,
    OVLYC_VERSION_MINOR = 1,
    OVLYC_VERSION_PATCH = 5,
    OVLYC_VERSION_CODE = (OVLYC_VERSION_MAJOR << 24) | (OVLYC_VERSION_MINOR << 16) | OVLYC_VERSION_PATCH,
};

// The calls the settings make into other parts of the module, wired in by
// the module's start-up; until then each does nothing (0, the device
// closed) and the clock is the wall clock. Tests replace them to see which
// setters reset, kick or touch the device.
struct OvlycCfgHooks {
    int (*reset)(void);                            // ovlyc_reset
    int (*kick)(void);                             // ovlyc_protocol_kick
    int (*tun_start)(uint32_t ip_net, uint8_t n);  // _ovlyc_tun_start
    int (*tun_is_open)(void);                      // OVLYC_TUN_IsOpen
    void (*tun_forward)(int on);                   // OVLYC_TUN_SetForward
    int (*vpc_quit)(void);                         // OVLYC_SPROTO_VpcQuit
    int (*change_port)(void);                      // OVLYC_UDPPHY_ChangePort
    int64_t (*now_sec)(void);                      // wall-clock seconds (TM_GetUtc)
    void (*rehash)(void);                          // OVLYC_INFO_Rehash
};

// Installs the non-null members; the others stay as they are. Null puts
// every default back.
void OVLYC_CFG_SetHooks(const OvlycCfgHooks *hooks);

extern "C" {
// Module initialisation step: server port 16000, user "user", a random
// password (made when first read, unless a setter replaces it first), a
// random host name, the server host names from "config.ini"
// (section "ovlyc": "regserver_host", "freeserver_host") and the scramble
// key of the installation. 0.
int OVLYC_CFG_Init(void);
// Every setting and runtime value back to its state before OVLYC_CFG_Init
// (tests).
void OVLYC_CFG_Clear(void);

// --- settings ---------------------------------------------------------------
// Text setters refuse with -13 a value that could not be saved as one
// command word (see CmdExp_SaveCheckValue), changing nothing.

// Wanted network id, 0 = none: unchanged nothing, else store and reset. 0.
int OVLYC_CFG_SetVid(uint32_t id);
uint32_t OVLYC_CFG_GetVidConfig(void);
// At most 31 characters (longer: -13); unchanged nothing, else store, reset.
int OVLYC_CFG_SetUser(const char *name);
const char *OVLYC_CFG_GetUser(void);
// Plain password (null or "": none): its digest becomes the cipher, and the
// password key the MD5 of the cipher with its NUL. Unchanged cipher: nothing;
// else store and reset. 0, or the digest's error (-34 without the
// installation key).
int OVLYC_CFG_SetPassword(const char *plain);
// The same with the cipher itself (at most 32 characters, longer: -13).
int OVLYC_CFG_SetHPasswd(const char *cipher);
// A 47-character random password, as OVLYC_CFG_SetPassword sets one.
int OVLYC_CFG_SetRandomPassword(void);
// The first read after OVLYC_CFG_Init makes its random password.
const char *OVLYC_CFG_GetHCipher(void);
const uint8_t *OVLYC_CFG_GetPasswdKey(void);  // 16 bytes
int OVLYC_CFG_SetRegUser(int on);
int OVLYC_CFG_GetRegUser(void);
// At most 15 characters, no '-': -1 (recorded) and no change for a '-',
// -13 for a longer or unsaveable name; unchanged 0; else store, "VpcQuit",
// new identity, reset.
int OVLYC_CFG_SetHostname(const char *name);
// "rand%u" with a random number, through OVLYC_CFG_SetHostname.
int OVLYC_CFG_SetRandomHostname(void);
const char *OVLYC_CFG_GetHostname(void);
// At most 127 characters (longer: -13), null or "" empties; stored only.
int OVLYC_CFG_SetPnAuthToken(const char *token);
const char *OVLYC_CFG_GetPnAuthToken(void);
// Static tunnel address (net order, 0 = none) and prefix (0 means 24); a
// changed pair is stored and applied through OVLYC_CFG_SetTunIP. 0.
int OVLYC_CFG_SetStaticIP(uint32_t ip_net, uint8_t prefix);
uint32_t OVLYC_CFG_GetStaticIP(void);
uint8_t OVLYC_CFG_GetStaticPrefix(void);
// Local UDP port (net order, 0 = any): unchanged nothing; else stored and the
// socket moved (OVLYC_UDPPHY_ChangePort). When the socket cannot move, -1
// and the old port stays set.
int OVLYC_CFG_SetLocalPort(uint16_t port_net);
uint16_t OVLYC_CFG_GetLocalPort(void);
int OVLYC_CFG_SetLocalVPort(uint16_t port_net);  // stored only
uint16_t OVLYC_CFG_GetLocalVPort(void);
// On while on: nothing; else store and add or remove the forwarding rules.
int OVLYC_CFG_SetForward(int on);
int OVLYC_CFG_GetForward(void);
// Unchanged nothing; else store, and reset when it turns off.
int OVLYC_CFG_SetStart(int on);
int OVLYC_CFG_GetStart(void);
// Server host names (at most 255 characters: longer ones print "server name
// is too long \r\n" to the command output and give -1 with nothing stored).
// Unchanged nothing; else store, and reset when it is the server in use
// (the registration server for a registered user, else the free server).
int OVLYC_CFG_SetRegServer(const char *host);
int OVLYC_CFG_SetFreeServer(const char *host);
const char *OVLYC_CFG_GetRegServer(void);
const char *OVLYC_CFG_GetFreeServer(void);
// The defaults from "config.ini" (what the saved configuration is compared
// against).
const char *OVLYC_CFG_GetDefaultRegServer(void);
const char *OVLYC_CFG_GetDefaultFreeServer(void);
// Net order, 0 means 16000: unchanged nothing, else store and reset.
int OVLYC_CFG_SetServerPort(uint16_t port_net);
uint16_t OVLYC_CFG_GetServerPort(void);
// The host of the server in use ("" when not configured).
const char *OVLYC_CFG_GetServerHost(void);
// The server's address (net order), or 0 while it is unknown. Never blocks:
// the name is looked up off the loop and the answer kept for 60 seconds;
// until a lookup of the current host has answered, the last address of that
// host (or 0) is given.
uint32_t OVLYC_CFG_GetServerAddr(void);
// The server's address as last resolved (net order), 0 while unknown; never
// starts a lookup. Senders of control replies are checked against it.
uint32_t OVLYC_CFG_GetServerAddrKnown(void);
// The installation's 13-byte link header scramble key, and whether it was
// generated by this installation rather than configured.
const uint8_t *OVLYC_CFG_GetScrambleKey(void);
int OVLYC_CFG_IsScrambleKeyGenerated(void);
// 0 while the installation's key material could not be loaded.
int OVLYC_CFG_HasScrambleKey(void);
void OVLYC_CFG_SetScrambleKey(const uint8_t key[OVLYC_SCRAMBLE_KEY_BYTES], int generated);

// --- runtime values ---------------------------------------------------------

void OVLYC_CFG_SetVpcId(uint32_t id_net);  // the network id, 0 = not logged in
uint32_t OVLYC_CFG_GetVpcId(void);
void OVLYC_CFG_SetFeature(uint64_t bits);
uint64_t OVLYC_CFG_GetFeature(void);
void OVLYC_CFG_SetUserLevel(uint8_t level);
uint8_t OVLYC_CFG_GetUserLevel(void);
void OVLYC_CFG_SetChinaMainland(uint32_t v);
uint32_t OVLYC_CFG_GetChinaMainland(void);
void OVLYC_CFG_SetCheckToken(uint32_t token);
uint32_t OVLYC_CFG_GetCheckToken(void);
int OVLYC_CFG_GetMustDynamic(void);
int OVLYC_CFG_GetDynamicInUse(void);
uint32_t OVLYC_CFG_GetTunIP(void);  // the current tunnel address, net order
uint8_t OVLYC_CFG_GetTunPrefix(void);
// Code and text (at most 63 characters, null for none).
void OVLYC_CFG_SetLoginError(int code, const char *text);
int OVLYC_CFG_GetLoginErrCode(void);
const char *OVLYC_CFG_GetLoginErrInfo(void);
void OVLYC_CFG_SetLastVersion(const char *text);  // at most 63 characters
const char *OVLYC_CFG_GetLastVersion(void);
void OVLYC_CFG_SetNotice(const char *text);  // at most 511 characters
const char *OVLYC_CFG_GetNotice(void);
// The client configuration version: starts at 1, wraps to 1, never 0.
void OVLYC_CFG_RaiseCCfgVer(void);
uint32_t OVLYC_CFG_GetCCfgVer(void);

// Tunnel address rules: a static address (unless the server demands dynamic
// ones); the server's must_dynamic_ip at login; the server's address.
int OVLYC_CFG_SetTunIP(uint32_t ip_net, uint8_t prefix);
int OVLYC_CFG_SetTunDisable(int must_dynamic);
int OVLYC_CFG_SetDynamicTunIP(uint32_t ip_net, uint8_t prefix);
}

// While a login waits for the server: "host:port, no answer for N s", or
// "host, cannot resolve host" when the name does not resolve; 0. -1 (why
// untouched) while no login waits.
int OVLYC_CFG_GetLoginWait(char *why, uint32_t size);
