/*
 * Keeps up to four host names in a mutex-guarded array and mirrors the addresses they resolve to
 * into the public node table. Adding a name or the one-minute step requests a lookup; the answer
 * comes back by name to _resolved, which swaps the table entry and sends a keepalive for a new
 * address. Removing a name only posts the deletion of its node, and _resolved runs posted
 * deletions before applying an answer. The rule limits at the end depend on the user level alone.
 */
#include "ovlyc/ovlyc_selfpn.h"

#include "base/err_utl.h"
#include "base/mutex_utl.h"
#include "base/txt_utl.h"
#include "framework/cmd_mng.h"
#include "framework/exec_utl.h"
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_ctrl.h"
#include "ovlyc/ovlyc_main.h"
#include "ovlyc/ovlyc_pnt.h"
#include "ovlyc/ovlyc_resolve.h"
#include "ovlyc/ovlyc_sproto.h"

#include <arpa/inet.h>
#include <strings.h>

#include <atomic>
#include <cstring>

namespace {

constexpr const char *kFile = "ovlyc_selfpn.c";

struct Slot {
    OvlycSelfPubNode node;
    bool pending;  // a lookup of the name is on its way
};

struct SelfNodes {
    Mutex mutex;
    Slot s[OVLYC_SELFPN_MAX];
};
constinit SelfNodes g_sn{MUTEX_INITIALIZER, {}};

// The caller holds the mutex, and the index is good only while it stays held. Unused slots are
// skipped, so an empty name matches nothing.
int _find_locked(const char *name)
{
    for (uint32_t i = 0; i < OVLYC_SELFPN_MAX; i++)
        if (g_sn.s[i].node.name[0] && strcasecmp(g_sn.s[i].node.name, name) == 0) return static_cast<int>(i);
    return -1;
}

void _resolved(const char *name, uint32_t ip, void *);

// Under the mutex: a lookup of the slot's name unless one is on its way.
bool _ask_locked(Slot &s)
{
    // Without this check a slow resolver would collect another request for the same name every
    // minute.
    if (s.pending) return false;
    if (OVLYC_RES_Request(s.node.name, _resolved, nullptr) != 0) return false;
    s.pending = true;
    return true;
}

// On "ovlyc_main": the answer for a name, applied to the slot that still
// holds it.
void _resolved(const char *name, uint32_t ip, void *)
{
    // Removals a command posted are applied first, so that a node removed
    // and added again is not dropped after its new answer.
    (void)OVLYC_PNT_RunPosted();
    bool changed = false;
    {
        MutexGuard g(&g_sn.mutex, kFile, __LINE__);
        const int i = _find_locked(name);
        // The name was removed while its lookup ran, so the late answer is dropped.
        if (i < 0) return;
        Slot &s = g_sn.s[i];
        // Cleared before the address is compared, so an unchanged or failed answer also lets the
        // next minute ask again.
        s.pending = false;
        if (ip == s.node.addr) return;
        // The old entry goes even when ip is 0: a failed lookup takes a node that had an address
        // out of the table until a later answer brings one.
        if (s.node.addr) (void)OVLYC_PNT_DelSelf(s.node.addr);
        s.node.addr = ip;
        if (ip) {
            (void)OVLYC_PNT_Add(ip, htons(OVLYC_PNT_SELF_PORT), 1);
            changed = true;
        }
    }
    // Sent after the guard's scope has ended, so commands do not wait on the mutex while the
    // keepalives are built and sent.
    if (changed) (void)OVLYC_SPROTO_KeepalivePn();
}

int _minute_step() { return OVLYC_SELFPN_Refresh(); }

}  // namespace

int OVLYC_SELFPN_RuleLimit(int kind)
{
    switch (kind) {
    case 0: return OVLYC_RuleLimitTcp();
    case 1: return OVLYC_RuleLimitUdp();
    default: return OVLYC_RuleLimitWeb();
    }
}

extern "C" int OVLYC_SELFPN_Init(void)
{
    static std::atomic<bool> timer{false};
    // The exchange lets only the first call register the step, however often Init runs.
    if (!timer.exchange(true)) (void)OVLYC_MAIN_RegTimer1m(_minute_step);
    return 0;
}

extern "C" int OVLYC_SELFPN_Add(const char *name)
{
    if (!name || !name[0] || std::strlen(name) > OVLYC_SELFPN_NAME_MAX || CmdExp_SaveCheckValue(name) != 0) {
        return ERR_FAIL(RC_BAD_PARAMS, name, kFile);
    }
    MutexGuard g(&g_sn.mutex, kFile, __LINE__);
    // Checked before the search for a free slot, so a known name succeeds even when all four are
    // taken.
    if (_find_locked(name) >= 0) return 0;
    for (Slot &s : g_sn.s) {
        if (s.node.name[0]) continue;
        TXT_Strlcpy(s.node.name, name, sizeof(s.node.name));
        s.node.addr = 0;
        // If the request below fails, pending stays false and the next Refresh tries again.
        s.pending = false;
        (void)_ask_locked(s);
        return 0;
    }
    return ERR_FAIL(RC_FULL, name, kFile);
}

extern "C" int OVLYC_SELFPN_Remove(const char *name)
{
    if (!name) return 0;
    MutexGuard g(&g_sn.mutex, kFile, __LINE__);
    const int i = _find_locked(name);
    if (i < 0) return 0;
    Slot &s = g_sn.s[i];
    // Posted because this runs on a command's thread, while the node leaves the table on
    // "ovlyc_main".
    if (s.node.addr) (void)OVLYC_PNT_PostDelSelf(s.node.addr);
    s = Slot{};
    return 0;
}

extern "C" int OVLYC_SELFPN_Get(uint32_t index, OvlycSelfPubNode *out)
{
    if (index >= OVLYC_SELFPN_MAX) return RC_NOT_FOUND;
    MutexGuard g(&g_sn.mutex, kFile, __LINE__);
    if (!g_sn.s[index].node.name[0]) return RC_NOT_FOUND;
    if (out) *out = g_sn.s[index].node;
    return 0;
}

extern "C" int OVLYC_SELFPN_Refresh(void)
{
    MutexGuard g(&g_sn.mutex, kFile, __LINE__);
    int n = 0;
    for (Slot &s : g_sn.s)
        if (s.node.name[0] && _ask_locked(s)) n++;
    return n;
}

extern "C" void OVLYC_SELFPN_Clear(void)
{
    MutexGuard g(&g_sn.mutex, kFile, __LINE__);
    for (Slot &s : g_sn.s) s = Slot{};
}

extern "C" int OVLYC_RuleLimitWeb(void)
{
    return OVLYC_CFG_GetUserLevel() < 2 ? 0 : static_cast<int>(OVLYC_RULE_LIMIT);
}
extern "C" int OVLYC_RuleLimitTcp(void)
{
    return OVLYC_CFG_GetUserLevel() < 2 ? 0 : static_cast<int>(OVLYC_RULE_LIMIT);
}
extern "C" int OVLYC_RuleLimitUdp(void)
{
    return OVLYC_CFG_GetUserLevel() < 2 ? 0 : static_cast<int>(OVLYC_RULE_LIMIT);
}

extern "C" int OVLYC_CMD_SelfPubNode(int argc, char **argv, CmdCtx *)
{
    // "no self public node x" has five words with the name in argv[4]; without "no" it is argv[3].
    const bool no = argc > 0 && argv && argv[0] && argv[0][0] == 'n';
    const int want = no ? 5 : 4;
    if (argc < want) {
        return ERR_FAIL(RC_ERROR, nullptr, kFile);
    }
    const char *name = argv[want - 1];
    if (no) return OVLYC_SELFPN_Remove(name);
    const int rc = OVLYC_SELFPN_Add(name);
    if (rc == RC_FULL) EXEC_Print("Full\r\n");
    if (rc == RC_BAD_PARAMS) EXEC_Print(" The value cannot be used or saved as one word.\r\n");
    return rc;
}

extern "C" int OVLYC_CMD_ShowSelfPubNode(int, char **, CmdCtx *)
{
    for (uint32_t i = 0; i < OVLYC_SELFPN_MAX; i++) {
        OvlycSelfPubNode n;
        // A name still unresolved is listed with 0.0.0.0.
        if (OVLYC_SELFPN_Get(i, &n) == 0) EXEC_Printf(" Name:%s, IP:%pI4\r\n", n.name, &n.addr);
    }
    return 0;
}

extern "C" void OVLYC_SELFPN_Save(CmdSaveCtx *w)
{
    for (uint32_t i = 0; i < OVLYC_SELFPN_MAX; i++) {
        OvlycSelfPubNode n;
        if (OVLYC_SELFPN_Get(i, &n) != 0) continue;
        // 134 bytes: a 63-character name fits even if quoting doubles each character.
        char b[2 * OVLYC_SELFPN_NAME_MAX + 8];
        const char *q = CmdExp_SaveQuote(n.name, b, sizeof(b));
        CmdExp_SavePrint(w, "self public node %s", q ? q : n.name);
    }
}
