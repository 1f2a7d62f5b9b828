/*
 * Keeps a small fixed table of domain names behind one mutex and derives the seed and token that
 * go with them. Commands add or remove a name; a real change raises the client configuration
 * version and sends a keepalive once the mutex is released. Readers get copies, so no pointer into
 * the table leaves this code. The seed comes from the user name and password key, and the token
 * from the seed and the network id, so both are computed anew on each call.
 */
#include "ovlyc/ovlyc_domain.h"

#include "base/data2hex_utl.h"
#include "base/err_utl.h"
#include "base/mutex_utl.h"
#include "base/txt_utl.h"
#include "framework/cmd_mng.h"
#include "framework/exec_utl.h"
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_sproto.h"
#include "sys/md5.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>

namespace {

constexpr const char *kFile = "ovlyc_domain.c";

struct Domains {
    Mutex mutex;
    // A slot is free when its first byte is 0. Removal leaves a gap, so used slots need not be
    // adjacent.
    char name[OVLYC_DOMAIN_MAX][OVLYC_DOMAIN_NAME_MAX + 1];
};
constinit Domains g_dom{MUTEX_INITIALIZER, {}};

// The caller holds g_dom.mutex, and must keep it for as long as the returned index has to stay
// true.
int _find_locked(const char *name)
{
    for (int i = 0; i < static_cast<int>(OVLYC_DOMAIN_MAX); i++)
        if (g_dom.name[i][0] && strcasecmp(g_dom.name[i], name) == 0) return i;
    return -1;
}

// A domain travels in "Domains:a,b": the list's separators and line breaks
// cannot be part of one.
bool _usable(const char *name)
{
    // 63 characters are accepted and 64 refused, so the later copy into a slot never cuts a name.
    if (!name || !name[0] || std::strlen(name) > OVLYC_DOMAIN_NAME_MAX) return false;
    for (const char *p = name; *p; p++) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and the
        // test below 0x20 would refuse them.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F || c == ':' || c == ',' || c == ';') return false;
    }
    return CmdExp_SaveCheckValue(name) == 0;
}

// The public nodes learn of the change at once.
void _announce()
{
    // Callers leave the scope of g_dom.mutex first, because OVLYC_DOMAIN_Get takes it and a
    // keepalive carries the names.
    OVLYC_CFG_RaiseCCfgVer();
    (void)OVLYC_SPROTO_KeepalivePn();
}

}  // namespace

const char *OVLYC_DOMAIN_SeedText()
{
    static thread_local char buf[OVLYC_DOMAIN_HEX + 1];
    return OVLYC_DOMAIN_Seed(buf);
}

const char *OVLYC_DOMAIN_Text(int slot)
{
    static thread_local char buf[OVLYC_DOMAIN_NAME_MAX + 1];
    return OVLYC_DOMAIN_Get(slot, buf) ? buf : "";
}

extern "C" int OVLYC_DOMAIN_Init(void) { return 0; }

extern "C" int OVLYC_DOMAIN_Add(const char *name)
{
    if (!_usable(name)) {
        return ERR_FAIL(RC_BAD_PARAMS, nullptr, kFile);
    }
    {
        // The search for a duplicate and the choice of a slot share one lock, so two threads
        // cannot add the same name twice or take the same slot.
        MutexGuard g(&g_dom.mutex, kFile, __LINE__);
        if (_find_locked(name) >= 0) return 0;
        int slot = -1;
        for (int i = 0; i < static_cast<int>(OVLYC_DOMAIN_MAX) && slot < 0; i++)
            if (!g_dom.name[i][0]) slot = i;
        if (slot < 0) {
            return ERR_FAIL(RC_FULL, nullptr, kFile);
        }
        TXT_Strlcpy(g_dom.name[slot], name, sizeof(g_dom.name[slot]));
    }
    _announce();
    return 0;
}

extern "C" int OVLYC_DOMAIN_Remove(const char *name)
{
    if (!name) return 0;
    {
        MutexGuard g(&g_dom.mutex, kFile, __LINE__);
        const int i = _find_locked(name);
        if (i < 0) return 0;
        // The other names keep their index. With a, b, c in slots 0 to 2, removing b leaves slot 1
        // empty, and the next new name goes there.
        g_dom.name[i][0] = 0;
    }
    _announce();
    return 0;
}

extern "C" const char *OVLYC_DOMAIN_Get(int index, char *buf)
{
    if (!buf || index < 0 || index >= static_cast<int>(OVLYC_DOMAIN_MAX)) return nullptr;
    MutexGuard g(&g_dom.mutex, kFile, __LINE__);
    if (!g_dom.name[index][0]) return nullptr;
    TXT_Strlcpy(buf, g_dom.name[index], OVLYC_DOMAIN_NAME_MAX + 1);
    return buf;
}

// The mutex is released on return, so the index may be out of date by the time the caller uses it.
extern "C" int OVLYC_DOMAIN_Index(const char *name)
{
    if (!name) return -1;
    MutexGuard g(&g_dom.mutex, kFile, __LINE__);
    return _find_locked(name);
}

extern "C" const char *OVLYC_DOMAIN_Seed(char *out)
{
    uint8_t d[MD5_DIGEST_BYTES];
    const char *user = OVLYC_CFG_GetUser();
    MD5_Compute(user, std::strlen(user), d);
    const uint8_t *pk = OVLYC_CFG_GetPasswdKey();
    // The password key must hold at least MD5_DIGEST_BYTES bytes, as each digest byte is combined
    // with one key byte.
    for (uint32_t i = 0; i < MD5_DIGEST_BYTES; i++) d[i] ^= pk[i];
    uint8_t seed[MD5_DIGEST_BYTES];
    MD5_Compute(d, sizeof(d), seed);
    DH_Data2HexStr(seed, sizeof(seed), out);
    return out;
}

extern "C" const char *OVLYC_DOMAIN_Token(char *buf, uint32_t size)
{
    if (!buf || size == 0) return "";
    buf[0] = 0;
    // 32 digits need a 33rd byte for the terminator: a size of 32 gives "", 33 gives the whole
    // token.
    if (size <= OVLYC_DOMAIN_HEX) return buf;
    uint8_t block[36] = {};
    const uint32_t vid = OVLYC_CFG_GetVpcId();
    // The id goes in with its bytes as stored, in network order. Converting it first would change
    // the token on little-endian machines.
    std::memcpy(block, &vid, 4);
    char seed[OVLYC_DOMAIN_HEX + 1];
    OVLYC_DOMAIN_Seed(seed);
    // Bytes 4 to 34 take 31 characters and byte 35 stays 0 from the initializer. Copying the 32nd
    // digit as well would give a different token, and DNS records already published would no
    // longer match.
    std::memcpy(block + 4, seed, 31);
    uint8_t d[MD5_DIGEST_BYTES];
    MD5_Compute(block, sizeof(block), d);
    DH_Data2HexStr(d, sizeof(d), buf);
    return buf;
}

extern "C" void OVLYC_DOMAIN_Clear(void)
{
    MutexGuard g(&g_dom.mutex, kFile, __LINE__);
    std::memset(g_dom.name, 0, sizeof(g_dom.name));
}

extern "C" int OVLYC_CMD_Domain(int argc, char **argv, CmdCtx *)
{
    const bool no = argc > 0 && argv && argv[0] && argv[0][0] == 'n';
    // The name is the last word: argv[3] in "public-service domain name x", argv[4] with "no" in
    // front.
    const int want = no ? 5 : 4;
    if (argc < want) {
        return ERR_FAIL(RC_ERROR, nullptr, kFile);
    }
    if (no) return OVLYC_DOMAIN_Remove(argv[want - 1]);
    const int rc = OVLYC_DOMAIN_Add(argv[want - 1]);
    if (rc == RC_FULL) EXEC_Print("Full\r\n");
    if (rc == RC_BAD_PARAMS) EXEC_Print(" A domain name cannot hold ':', ',', ';' or control characters.\r\n");
    return rc;
}

extern "C" int OVLYC_CMD_ShowDomain(int, char **, CmdCtx *)
{
    EXEC_Printf(" %s \r\n-------------------------------------------------- \r\n", "Domain");
    char buf[OVLYC_DOMAIN_NAME_MAX + 1];
    for (int i = 0; i < static_cast<int>(OVLYC_DOMAIN_MAX); i++)
        if (OVLYC_DOMAIN_Get(i, buf)) EXEC_Printf(" %s\r\n", buf);
    return 0;
}

extern "C" int OVLYC_CMD_ShowDomainToken(int, char **, CmdCtx *)
{
    char token[OVLYC_DOMAIN_HEX + 1];
    EXEC_Printf("record:ovlyowner%u\r\n", ntohl(OVLYC_CFG_GetVpcId()));
    EXEC_Printf("token:%s\r\n", OVLYC_DOMAIN_Token(token, sizeof(token)));
    return 0;
}

extern "C" void OVLYC_DOMAIN_Save(CmdSaveCtx *w)
{
    char buf[OVLYC_DOMAIN_NAME_MAX + 1];
    for (int i = 0; i < static_cast<int>(OVLYC_DOMAIN_MAX); i++) {
        if (!OVLYC_DOMAIN_Get(i, buf)) continue;
        // Room for each of the 63 characters to take two bytes, 126 in all, plus 8 for quotes and
        // the terminator.
        char q[2 * OVLYC_DOMAIN_NAME_MAX + 8];
        const char *v = CmdExp_SaveQuote(buf, q, sizeof(q));
        // If quoting yields no text, the name is written as it is.
        CmdExp_SavePrint(w, "public-service domain name %s", v ? v : buf);
    }
}
