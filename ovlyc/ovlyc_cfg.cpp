#include "ovlyc/ovlyc_cfg.h"

#include "ovlyc/ovlyc_resolve.h"

#include "base/err_utl.h"
#include "base/mutex_utl.h"
#include "base/random_utl.h"
#include "base/sprintf_utl.h"
#include "base/txt_lib.h"
#include "base/txt_utl.h"
#include "framework/cmd_mng.h"
#include "framework/exec_utl.h"
#include "framework/syscfg_bs.h"
#include "sys/md5.h"
#include "sys/passwd.h"
#include "sys/secrets.h"
#include "sys/socket_utl.h"
#include "sys/time_utl.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char *kFile = "ovlyc_cfg.c";

// Seconds a failed server lookup waits before the next one, so that a name
// that does not resolve is not looked up again for every packet.
constexpr int64_t kRetrySec = 5;

struct Settings {
    std::atomic<uint32_t> vid;
    char user[OVLYC_USER_MAX + 1];
    char hcipher[OVLYC_CIPHER_MAX + 1];
    uint8_t passwd_key[OVLYC_PASSWD_KEY_BYTES];
    std::atomic<uint8_t> reg_user;
    char hostname[OVLYC_HOSTNAME_MAX + 1];
    char pn_token[OVLYC_PN_TOKEN_MAX + 1];
    std::atomic<uint32_t> static_ip;
    std::atomic<uint8_t> static_prefix;
    std::atomic<uint16_t> local_port;
    std::atomic<uint16_t> local_vport;
    std::atomic<uint8_t> forward;
    std::atomic<uint8_t> start;
    char reg_server[OVLYC_SERVER_HOST_MAX + 1];
    char free_server[OVLYC_SERVER_HOST_MAX + 1];
    char dft_reg_server[OVLYC_SERVER_HOST_MAX + 1];
    char dft_free_server[OVLYC_SERVER_HOST_MAX + 1];
    std::atomic<uint16_t> server_port;
    uint8_t scramble_key[OVLYC_SCRAMBLE_KEY_BYTES];
    std::atomic<uint8_t> scramble_generated;
    std::atomic<uint8_t> scramble_set;
};

struct Runtime {
    std::atomic<uint32_t> vpc_id;
    std::atomic<uint64_t> feature;
    std::atomic<uint8_t> user_level;
    std::atomic<uint8_t> must_dynamic;
    std::atomic<uint8_t> dynamic_in_use;
    std::atomic<uint32_t> china_mainland;
    std::atomic<uint32_t> tun_ip;
    std::atomic<uint8_t> tun_prefix;
    std::atomic<uint32_t> check_token;
    std::atomic<int32_t> login_code;
    char login_info[OVLYC_LOGIN_INFO_MAX + 1];
    char last_version[OVLYC_VERSION_TEXT_MAX + 1];
    char notice[OVLYC_NOTICE_MAX + 1];
    std::atomic<uint32_t> ccfg_ver;
    // Wall-clock seconds of the first login request still unanswered, 0
    // while none waits.
    std::atomic<int64_t> wait_since;
};

// The last lookup of the server in use.
struct ServerCache {
    Mutex mutex;
    char host[OVLYC_SERVER_HOST_MAX + 1];
    uint32_t ip_net;
    int64_t resolved_at;  // wall-clock seconds of the answer
    int64_t failed_at;    // of the last failed answer, 0 = none
    bool pending;
    bool failed;  // the last answer was a failure (said once per change)
};

constinit Settings g_set{};
constinit Runtime g_rt{};
constinit ServerCache g_srv{MUTEX_INITIALIZER};

// Until the module's start-up wires in the reset, the control step and the
// device, a setting changes only itself.
int _d_ok() { return 0; }
int _d_tun_start(uint32_t, uint8_t) { return 0; }
void _d_tun_forward(int) {}
void _d_void() {}
int64_t _default_now() { return TM_GetUtc(); }

constexpr OvlycCfgHooks kDefaultHooks = {
    _d_ok, _d_ok, _d_tun_start, _d_ok, _d_tun_forward, _d_ok, _d_ok, _default_now, _d_void,
};
constinit OvlycCfgHooks g_hooks = kDefaultHooks;

int _reset() { return g_hooks.reset(); }
int _kick() { return g_hooks.kick(); }

void _clear_runtime()
{
    g_rt.vpc_id = 0;
    g_rt.feature = 0;
    g_rt.user_level = 0;
    g_rt.must_dynamic = 0;
    g_rt.dynamic_in_use = 0;
    g_rt.china_mainland = 0;
    g_rt.tun_ip = 0;
    g_rt.tun_prefix = 0;
    g_rt.check_token = 0;
    g_rt.login_code = -2;
    TXT_Strlcpy(g_rt.login_info, "Stop", sizeof(g_rt.login_info));
    g_rt.last_version[0] = '\0';
    g_rt.notice[0] = '\0';
    g_rt.ccfg_ver = 1;
}

// Checks a text setting: 0, or -13 (recorded under op) for one that is too
// long or could not be saved as one command word.
int _check_text(const char *value, size_t max, const char *op)
{
    if (std::strlen(value) > max || CmdExp_SaveCheckValue(value) != 0) {
        ERR_Set(RC_BAD_PARAMS, value, kFile, op, __LINE__);
        return RC_BAD_PARAMS;
    }
    return 0;
}

// Takes a server host from "config.ini"; a value that could not be used or
// saved is left out with a warning.
void _load_default_host(const char *key, char *out)
{
    out[0] = '\0';
    const char *v = nullptr;
    if (SYSCFG_GetKeyValueAsString("ovlyc", key, &v) != 0 || !v || !v[0]) return;
    if (std::strlen(v) > OVLYC_SERVER_HOST_MAX || CmdExp_SaveCheckValue(v) != 0) {
        BS_WARN("config.ini [ovlyc] %s is not a usable host name", key);
        return;
    }
    TXT_Strlcpy(out, v, OVLYC_SERVER_HOST_MAX + 1);
}

void _load_scramble_key()
{
    uint8_t key[OVLYC_SCRAMBLE_KEY_BYTES];
    int generated = 0;
    static_assert(static_cast<int>(OVLYC_SCRAMBLE_KEY_BYTES) == static_cast<int>(SECRETS_SCRAMBLE_KEY_BYTES));
    if (SECRETS_GetScrambleKey(key, &generated) == 0) OVLYC_CFG_SetScrambleKey(key, generated);
    OPENSSL_cleanse(key, sizeof(key));
}

// A start-up's password is a random one until the saved configuration
// replaces it, which it nearly always does. Its digest is the first use of
// the cipher library, whose set-up is a good part of a whole start, so the
// random password is made when it is first read, and never when replaced
// before that.
constinit std::atomic<bool> g_random_pending{false};
// Serialises making that password with setting another one.
constinit Mutex g_cipher_mutex = MUTEX_INITIALIZER;

// g_cipher_mutex held.
void _store_cipher(const char *cipher)
{
    TXT_Strlcpy(g_set.hcipher, cipher, sizeof(g_set.hcipher));
    // The key covers the cipher's NUL too, so an empty cipher hashes one zero byte.
    MD5_Compute(g_set.hcipher, std::strlen(g_set.hcipher) + 1, g_set.passwd_key);
}

int _random_cipher(char (&cipher)[PW_DIGEST_HEX_SIZE])
{
    char text[OVLYC_RANDOM_PASSWORD_SIZE];
    TXT_RandString(text, sizeof(text));
    const int r = PW_DigestHex(text, cipher);
    OPENSSL_cleanse(text, sizeof(text));
    return r;
}

// Makes the start-up's random password if it is still to be made. Without
// the reset a change makes: to its readers it has been there since the start.
void _settle_password()
{
    if (!g_random_pending.load(std::memory_order_acquire)) return;
    MutexGuard guard(&g_cipher_mutex, kFile, __LINE__);
    if (!g_random_pending.load(std::memory_order_relaxed)) return;
    char cipher[PW_DIGEST_HEX_SIZE] = "";
    // A failed digest leaves no password, as a failed start-up did.
    if (_random_cipher(cipher) == 0) _store_cipher(cipher);
    g_random_pending.store(false, std::memory_order_release);
}

int _set_cipher(const char *cipher)
{
    {
        MutexGuard guard(&g_cipher_mutex, kFile, __LINE__);
        // A random password still to be made differs from any cipher.
        const bool pending = g_random_pending.exchange(false, std::memory_order_acq_rel);
        if (!pending && std::strcmp(cipher, g_set.hcipher) == 0) return 0;
        _store_cipher(cipher);
    }
    _reset();
    return 0;
}

int _set_server(char *slot, const char *host, bool in_use, const char *op)
{
    if (!host) host = "";
    if (std::strcmp(slot, host) == 0) return 0;
    if (std::strlen(host) > OVLYC_SERVER_HOST_MAX) {
        EXEC_Printf("server name is too long \r\n");
        ERR_Set(RC_ERROR, "server name", kFile, op, __LINE__);
        return RC_ERROR;
    }
    if (host[0] && CmdExp_SaveCheckValue(host) != 0) {
        ERR_Set(RC_BAD_PARAMS, host, kFile, op, __LINE__);
        return RC_BAD_PARAMS;
    }
    TXT_Strlcpy(slot, host, OVLYC_SERVER_HOST_MAX + 1);
    if (in_use) _reset();
    return 0;
}

void _resolved(const char *name, uint32_t ip_net, void *)
{
    bool failed = false;
    {
        MutexGuard guard(&g_srv.mutex, kFile, __LINE__);
        g_srv.pending = false;
        if (std::strcmp(name, g_srv.host) != 0) return;  // the server changed meanwhile
        const int64_t now = g_hooks.now_sec();
        // Said once per change of outcome, not at every retry, which would
        // break into the console's typing every few seconds.
        const bool was_failed = g_srv.failed;
        if (ip_net) {
            g_srv.ip_net = ip_net;
            g_srv.resolved_at = now;
            g_srv.failed_at = 0;
            g_srv.failed = false;
        } else {
            g_srv.failed_at = now ? now : 1;
            g_srv.failed = true;
            failed = !was_failed;
        }
    }
    if (failed) {
        std::printf("%sCan't resolve server ip: %s\r\n%s", BS_StdoutColour("\x1b[31m"), name,
                    BS_StdoutColour("\x1b[0m"));
        std::fflush(stdout);
    }
}

}  // namespace

void OVLYC_CFG_SetHooks(const OvlycCfgHooks *hooks)
{
    if (!hooks) {
        g_hooks = kDefaultHooks;
        return;
    }
    if (hooks->reset) g_hooks.reset = hooks->reset;
    if (hooks->kick) g_hooks.kick = hooks->kick;
    if (hooks->tun_start) g_hooks.tun_start = hooks->tun_start;
    if (hooks->tun_is_open) g_hooks.tun_is_open = hooks->tun_is_open;
    if (hooks->tun_forward) g_hooks.tun_forward = hooks->tun_forward;
    if (hooks->vpc_quit) g_hooks.vpc_quit = hooks->vpc_quit;
    if (hooks->change_port) g_hooks.change_port = hooks->change_port;
    if (hooks->now_sec) g_hooks.now_sec = hooks->now_sec;
    if (hooks->rehash) g_hooks.rehash = hooks->rehash;
}

extern "C" int OVLYC_CFG_Init(void)
{
    _clear_runtime();
    _load_default_host("regserver_host", g_set.dft_reg_server);
    _load_default_host("freeserver_host", g_set.dft_free_server);
    TXT_Strlcpy(g_set.reg_server, g_set.dft_reg_server, sizeof(g_set.reg_server));
    TXT_Strlcpy(g_set.free_server, g_set.dft_free_server, sizeof(g_set.free_server));
    _load_scramble_key();
    g_set.server_port = htons(OVLYC_DEFAULT_SERVER_PORT);
    g_set.static_prefix = OVLYC_DEFAULT_PREFIX;
    TXT_Strlcpy(g_set.user, "user", sizeof(g_set.user));
    g_random_pending.store(true, std::memory_order_release);
    OVLYC_CFG_SetRandomHostname();
    return 0;
}

extern "C" void OVLYC_CFG_Clear(void)
{
    g_set.vid = 0;
    g_set.user[0] = '\0';
    {
        MutexGuard guard(&g_cipher_mutex, kFile, __LINE__);
        g_random_pending.store(false, std::memory_order_release);
        g_set.hcipher[0] = '\0';
        std::memset(g_set.passwd_key, 0, sizeof(g_set.passwd_key));
    }
    g_set.reg_user = 0;
    g_set.hostname[0] = '\0';
    g_set.pn_token[0] = '\0';
    g_set.static_ip = 0;
    g_set.static_prefix = OVLYC_DEFAULT_PREFIX;
    g_set.local_port = 0;
    g_set.local_vport = 0;
    g_set.forward = 0;
    g_set.start = 0;
    g_set.reg_server[0] = g_set.free_server[0] = '\0';
    g_set.dft_reg_server[0] = g_set.dft_free_server[0] = '\0';
    g_set.server_port = 0;
    _clear_runtime();
    MutexGuard guard(&g_srv.mutex, kFile, __LINE__);
    g_srv.host[0] = '\0';
    g_srv.ip_net = 0;
    g_srv.resolved_at = g_srv.failed_at = 0;
    g_srv.pending = false;
}

// --- settings -------------------------------------------------------------

extern "C" int OVLYC_CFG_SetVid(uint32_t id)
{
    if (g_set.vid == id) return 0;
    g_set.vid = id;
    _reset();
    return 0;
}

extern "C" uint32_t OVLYC_CFG_GetVidConfig(void) { return g_set.vid; }

extern "C" int OVLYC_CFG_SetUser(const char *name)
{
    if (!name) name = "";
    if (std::strcmp(name, g_set.user) == 0) return 0;
    if (int r = _check_text(name, OVLYC_USER_MAX, "OVLYC_CFG_SetUser")) return r;
    TXT_Strlcpy(g_set.user, name, sizeof(g_set.user));
    _reset();
    return 0;
}

extern "C" const char *OVLYC_CFG_GetUser(void) { return g_set.user; }

extern "C" int OVLYC_CFG_SetPassword(const char *plain)
{
    char cipher[PW_DIGEST_HEX_SIZE] = "";
    if (plain && plain[0]) {
        int r = PW_DigestHex(plain, cipher);
        if (r != 0) return r;
    }
    return _set_cipher(cipher);
}

extern "C" int OVLYC_CFG_SetHPasswd(const char *cipher)
{
    if (!cipher) cipher = "";
    if (!g_random_pending.load(std::memory_order_acquire) && std::strcmp(cipher, g_set.hcipher) == 0) return 0;
    if (int r = _check_text(cipher, OVLYC_CIPHER_MAX, "OVLYC_CFG_SetHPasswd")) return r;
    return _set_cipher(cipher);
}

extern "C" int OVLYC_CFG_SetRandomPassword(void)
{
    char cipher[PW_DIGEST_HEX_SIZE] = "";
    if (int r = _random_cipher(cipher)) return r;
    return _set_cipher(cipher);
}

extern "C" const char *OVLYC_CFG_GetHCipher(void)
{
    _settle_password();
    return g_set.hcipher;
}

extern "C" const uint8_t *OVLYC_CFG_GetPasswdKey(void)
{
    _settle_password();
    return g_set.passwd_key;
}

extern "C" int OVLYC_CFG_SetRegUser(int on)
{
    const uint8_t v = on ? 1 : 0;
    if (g_set.reg_user == v) return 0;
    g_set.reg_user = v;
    _reset();
    return 0;
}

extern "C" int OVLYC_CFG_GetRegUser(void) { return g_set.reg_user; }

extern "C" int OVLYC_CFG_SetHostname(const char *name)
{
    if (!name) name = "";
    if (std::strchr(name, '-')) {
        return ERR_FAIL(RC_ERROR, name, kFile);
    }
    if (std::strcmp(name, g_set.hostname) == 0) return 0;
    if (int r = _check_text(name, OVLYC_HOSTNAME_MAX, "OVLYC_CFG_SetHostname")) return r;
    // The name lands in the other members' hosts files, which take only
    // letters, digits and '-' (and '-' is refused above).
    for (const char *p = name; *p; ++p)
        if (!std::isalnum(static_cast<unsigned char>(*p))) return ERR_FAIL(RC_BAD_PARAMS, name, kFile);
    TXT_Strlcpy(g_set.hostname, name, sizeof(g_set.hostname));
    // The logout still carries the identity of the old name.
    g_hooks.vpc_quit();
    g_hooks.rehash();
    _reset();
    return 0;
}

extern "C" int OVLYC_CFG_SetRandomHostname(void)
{
    char name[OVLYC_HOSTNAME_MAX + 1];
    std::snprintf(name, sizeof(name), "rand%u", RANDOM_GetU32());
    return OVLYC_CFG_SetHostname(name);
}

extern "C" const char *OVLYC_CFG_GetHostname(void) { return g_set.hostname; }

extern "C" int OVLYC_CFG_SetPnAuthToken(const char *token)
{
    if (!token) token = "";
    if (token[0])
        if (int r = _check_text(token, OVLYC_PN_TOKEN_MAX, "OVLYC_CFG_SetPnAuthToken")) return r;
    TXT_Strlcpy(g_set.pn_token, token, sizeof(g_set.pn_token));
    return 0;
}

extern "C" const char *OVLYC_CFG_GetPnAuthToken(void) { return g_set.pn_token; }

extern "C" int OVLYC_CFG_SetStaticIP(uint32_t ip_net, uint8_t prefix)
{
    if (prefix == 0) prefix = OVLYC_DEFAULT_PREFIX;
    if (g_set.static_ip == ip_net && g_set.static_prefix == prefix) return 0;
    g_set.static_ip = ip_net;
    g_set.static_prefix = prefix;
    return OVLYC_CFG_SetTunIP(ip_net, prefix);
}

extern "C" uint32_t OVLYC_CFG_GetStaticIP(void) { return g_set.static_ip; }

extern "C" uint8_t OVLYC_CFG_GetStaticPrefix(void) { return g_set.static_prefix; }

extern "C" int OVLYC_CFG_SetLocalPort(uint16_t port_net)
{
    const uint16_t old = g_set.local_port;
    if (old == port_net) return 0;
    g_set.local_port = port_net;
    // A port the socket could not move to is not kept: the setting, its
    // saved line and the socket agree.
    if (g_hooks.change_port() < 0) {
        g_set.local_port = old;
        return RC_ERROR;
    }
    return 0;
}

extern "C" uint16_t OVLYC_CFG_GetLocalPort(void) { return g_set.local_port; }

extern "C" int OVLYC_CFG_SetLocalVPort(uint16_t port_net)
{
    g_set.local_vport = port_net;
    return 0;
}

extern "C" uint16_t OVLYC_CFG_GetLocalVPort(void) { return g_set.local_vport; }

extern "C" int OVLYC_CFG_SetForward(int on)
{
    const uint8_t v = on ? 1 : 0;
    // Turning it off always runs the removal, so rules left behind by an
    // earlier run go too.
    if (v && g_set.forward) return 0;
    g_set.forward = v;
    g_hooks.tun_forward(v);
    return 0;
}

extern "C" int OVLYC_CFG_GetForward(void) { return g_set.forward; }

extern "C" int OVLYC_CFG_SetStart(int on)
{
    const uint8_t v = on ? 1 : 0;
    if (g_set.start == v) return 0;
    g_set.start = v;
    if (!v) _reset();
    return 0;
}

extern "C" int OVLYC_CFG_GetStart(void) { return g_set.start; }

extern "C" int OVLYC_CFG_SetRegServer(const char *host)
{
    return _set_server(g_set.reg_server, host, g_set.reg_user != 0, "OVLYC_CFG_SetRegServer");
}

extern "C" int OVLYC_CFG_SetFreeServer(const char *host)
{
    return _set_server(g_set.free_server, host, g_set.reg_user == 0, "OVLYC_CFG_SetFreeServer");
}

extern "C" const char *OVLYC_CFG_GetRegServer(void) { return g_set.reg_server; }

extern "C" const char *OVLYC_CFG_GetFreeServer(void) { return g_set.free_server; }

extern "C" const char *OVLYC_CFG_GetDefaultRegServer(void) { return g_set.dft_reg_server; }

extern "C" const char *OVLYC_CFG_GetDefaultFreeServer(void) { return g_set.dft_free_server; }

extern "C" int OVLYC_CFG_SetServerPort(uint16_t port_net)
{
    if (port_net == 0) port_net = htons(OVLYC_DEFAULT_SERVER_PORT);
    if (g_set.server_port == port_net) return 0;
    g_set.server_port = port_net;
    _reset();
    return 0;
}

extern "C" uint16_t OVLYC_CFG_GetServerPort(void) { return g_set.server_port; }

extern "C" const char *OVLYC_CFG_GetServerHost(void) { return g_set.reg_user ? g_set.reg_server : g_set.free_server; }

extern "C" uint32_t OVLYC_CFG_GetServerAddr(void)
{
    char host[OVLYC_SERVER_HOST_MAX + 1];
    TXT_Strlcpy(host, OVLYC_CFG_GetServerHost(), sizeof(host));
    if (!host[0]) return 0;
    // A literal address needs no lookup.
    if (IPv4_IsDottedQuad(host)) return Socket_GetHostAddr(host);

    const int64_t now = g_hooks.now_sec();
    bool ask = false;
    uint32_t ip;
    {
        MutexGuard guard(&g_srv.mutex, kFile, __LINE__);
        if (std::strcmp(host, g_srv.host) != 0) {
            TXT_Strlcpy(g_srv.host, host, sizeof(g_srv.host));
            g_srv.ip_net = 0;
            g_srv.resolved_at = g_srv.failed_at = 0;
            g_srv.failed = false;
        }
        ip = g_srv.ip_net;
        const bool fresh = ip && now - g_srv.resolved_at < OVLYC_SERVER_CACHE_SEC;
        const bool backing_off = g_srv.failed_at && now - g_srv.failed_at < kRetrySec;
        if (!fresh && !backing_off && !g_srv.pending) ask = g_srv.pending = true;
    }
    if (ask && OVLYC_RES_Request(host, _resolved, nullptr) != 0) {
        MutexGuard guard(&g_srv.mutex, kFile, __LINE__);
        g_srv.pending = false;
    }
    return ip;
}

extern "C" uint32_t OVLYC_CFG_GetServerAddrKnown(void)
{
    char host[OVLYC_SERVER_HOST_MAX + 1];
    TXT_Strlcpy(host, OVLYC_CFG_GetServerHost(), sizeof(host));
    if (!host[0]) return 0;
    if (IPv4_IsDottedQuad(host)) {
        const uint32_t ip = IPv4_InetAddr(host);
        return ip == 0xFFFFFFFFu ? 0 : ip;
    }
    MutexGuard guard(&g_srv.mutex, kFile, __LINE__);
    return std::strcmp(host, g_srv.host) == 0 ? g_srv.ip_net : 0;
}

extern "C" const uint8_t *OVLYC_CFG_GetScrambleKey(void) { return g_set.scramble_key; }

extern "C" int OVLYC_CFG_IsScrambleKeyGenerated(void) { return g_set.scramble_generated; }

extern "C" int OVLYC_CFG_HasScrambleKey(void) { return g_set.scramble_set; }

extern "C" void OVLYC_CFG_SetScrambleKey(const uint8_t key[OVLYC_SCRAMBLE_KEY_BYTES], int generated)
{
    std::memcpy(g_set.scramble_key, key, OVLYC_SCRAMBLE_KEY_BYTES);
    g_set.scramble_generated = generated ? 1 : 0;
    g_set.scramble_set = 1;
}

// --- runtime values ---------------------------------------------------------

extern "C" void OVLYC_CFG_SetVpcId(uint32_t id_net) { g_rt.vpc_id = id_net; }
extern "C" uint32_t OVLYC_CFG_GetVpcId(void) { return g_rt.vpc_id; }
extern "C" void OVLYC_CFG_SetFeature(uint64_t bits) { g_rt.feature = bits; }
extern "C" uint64_t OVLYC_CFG_GetFeature(void) { return g_rt.feature; }
extern "C" void OVLYC_CFG_SetUserLevel(uint8_t level) { g_rt.user_level = level; }
extern "C" uint8_t OVLYC_CFG_GetUserLevel(void) { return g_rt.user_level; }
extern "C" void OVLYC_CFG_SetChinaMainland(uint32_t v) { g_rt.china_mainland = v; }
extern "C" uint32_t OVLYC_CFG_GetChinaMainland(void) { return g_rt.china_mainland; }
extern "C" void OVLYC_CFG_SetCheckToken(uint32_t token) { g_rt.check_token = token; }
extern "C" uint32_t OVLYC_CFG_GetCheckToken(void) { return g_rt.check_token; }
extern "C" int OVLYC_CFG_GetMustDynamic(void) { return g_rt.must_dynamic; }
extern "C" int OVLYC_CFG_GetDynamicInUse(void) { return g_rt.dynamic_in_use; }
extern "C" uint32_t OVLYC_CFG_GetTunIP(void) { return g_rt.tun_ip; }
extern "C" uint8_t OVLYC_CFG_GetTunPrefix(void) { return g_rt.tun_prefix; }

extern "C" void OVLYC_CFG_SetLoginError(int code, const char *text)
{
    // A request repeated while waiting keeps the time of the first one.
    if (code != -1)
        g_rt.wait_since = 0;
    else if (g_rt.login_code != -1 || g_rt.wait_since == 0)
        g_rt.wait_since = g_hooks.now_sec();
    g_rt.login_code = code;
    TXT_Strlcpy(g_rt.login_info, text ? text : "", sizeof(g_rt.login_info));
}

extern "C" int OVLYC_CFG_GetLoginErrCode(void) { return g_rt.login_code; }

int OVLYC_CFG_GetLoginWait(char *why, uint32_t size)
{
    if (g_rt.login_code != -1 || g_rt.wait_since == 0 || !why || size == 0) return -1;
    char host[OVLYC_SERVER_HOST_MAX + 1];
    TXT_Strlcpy(host, OVLYC_CFG_GetServerHost(), sizeof(host));
    bool unresolved = false;
    {
        MutexGuard guard(&g_srv.mutex, kFile, __LINE__);
        unresolved = std::strcmp(host, g_srv.host) == 0 && g_srv.failed;
    }
    if (unresolved) {
        BS_Snprintf(why, size, "%s, cannot resolve %s", host, host);
    } else {
        const int64_t waited = g_hooks.now_sec() - g_rt.wait_since;
        BS_Snprintf(why, size, "%s:%u, no answer for %lld s", host, static_cast<unsigned>(ntohs(g_set.server_port)),
                    static_cast<long long>(waited < 0 ? 0 : waited));
    }
    return 0;
}
extern "C" const char *OVLYC_CFG_GetLoginErrInfo(void) { return g_rt.login_info; }

extern "C" void OVLYC_CFG_SetLastVersion(const char *text)
{
    TXT_Strlcpy(g_rt.last_version, text ? text : "", sizeof(g_rt.last_version));
}

extern "C" const char *OVLYC_CFG_GetLastVersion(void) { return g_rt.last_version; }

extern "C" void OVLYC_CFG_SetNotice(const char *text)
{
    TXT_Strlcpy(g_rt.notice, text ? text : "", sizeof(g_rt.notice));
}

extern "C" const char *OVLYC_CFG_GetNotice(void) { return g_rt.notice; }

extern "C" void OVLYC_CFG_RaiseCCfgVer(void)
{
    uint32_t v = g_rt.ccfg_ver.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        next = v + 1 ? v + 1 : 1;
    } while (!g_rt.ccfg_ver.compare_exchange_weak(v, next, std::memory_order_relaxed));
}

extern "C" uint32_t OVLYC_CFG_GetCCfgVer(void) { return g_rt.ccfg_ver; }

// --- tunnel address ---------------------------------------------------------

extern "C" int OVLYC_CFG_SetTunIP(uint32_t ip_net, uint8_t prefix)
{
    if (g_rt.must_dynamic) return 0;
    g_rt.dynamic_in_use = 0;
    if (ip_net == g_rt.tun_ip && g_hooks.tun_is_open()) return 0;
    g_rt.tun_ip = ip_net;
    g_rt.tun_prefix = prefix;
    int r = g_hooks.tun_start(ip_net, prefix);
    _kick();
    return r;
}

extern "C" int OVLYC_CFG_SetTunDisable(int must_dynamic)
{
    g_rt.must_dynamic = must_dynamic ? 1 : 0;
    if (must_dynamic) {
        if (g_rt.dynamic_in_use) return 0;
        g_rt.dynamic_in_use = 1;
        if (g_rt.tun_ip) {
            g_rt.tun_ip = 0;
            g_hooks.tun_start(0, 0);
            _kick();
        }
        return 0;
    }
    if (g_set.static_ip) return OVLYC_CFG_SetTunIP(g_set.static_ip, g_set.static_prefix);
    return 0;
}

extern "C" int OVLYC_CFG_SetDynamicTunIP(uint32_t ip_net, uint8_t prefix)
{
    if (!g_rt.must_dynamic && g_set.static_ip) return 0;
    g_rt.dynamic_in_use = 1;
    if (ip_net == g_rt.tun_ip) return 0;
    g_rt.tun_ip = ip_net;
    g_rt.tun_prefix = prefix;
    int r = g_hooks.tun_start(ip_net, prefix);
    _kick();
    return r;
}
