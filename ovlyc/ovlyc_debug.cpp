/*
 * Holds the module's trace flag words and the table that maps category and item names to their
 * bits, which the trace macro tests, OVLYC_TUN_DebugSet changes and the registered hook clears.
 */
#include "ovlyc/ovlyc_debug.h"

#include "framework/cmd_exp.h"

#include <atomic>

namespace {

constinit uint32_t g_words[OVLYC_DBG_WORDS]{};

// The null row ends the list: the table gets the number of flag words but no number of rows, so
// new rows go above it.
constexpr DbgSwitchRow kRows[] = {
    {"udp-phy", "process", OVLYC_DBG_W_UDP_PHY, OVLYC_DBG_B_PROCESS},
    {"tun-phy", "process", OVLYC_DBG_W_TUN_PHY, OVLYC_DBG_B_PROCESS},
    {"tun-phy", "error", OVLYC_DBG_W_TUN_PHY, OVLYC_DBG_B_ERROR},
    {"link", "process", OVLYC_DBG_W_LINK, OVLYC_DBG_B_PROCESS},
    {"link", "error", OVLYC_DBG_W_LINK, OVLYC_DBG_B_ERROR},
    {"link", "acl", OVLYC_DBG_W_LINK, OVLYC_DBG_B_ACL},
    {"protocol", "process", OVLYC_DBG_W_PROTOCOL, OVLYC_DBG_B_PROCESS},
    {"protocol", "error", OVLYC_DBG_W_PROTOCOL, OVLYC_DBG_B_ERROR},
    {"sprotocol", "process", OVLYC_DBG_W_SPROTOCOL, OVLYC_DBG_B_PROCESS},
    {"sprotocol", "error", OVLYC_DBG_W_SPROTOCOL, OVLYC_DBG_B_ERROR},
    {"acl", "process", OVLYC_DBG_W_ACL, OVLYC_DBG_B_PROCESS},
    {nullptr, nullptr, 0, 0},
};

constinit DbgSwitchTable g_table{"ovlyc", g_words, kRows, OVLYC_DBG_WORDS};

// Clears whole words, so a bit without a row in kRows goes too.
void _no_debug_all()
{
    // Tracers read the words without a lock, one atomic word at a time.
    for (uint32_t &w : g_words) std::atomic_ref<uint32_t>(w).store(0, std::memory_order_relaxed);
}

constinit NoDebugAllHook g_hook{{}, _no_debug_all};

}  // namespace

DbgSwitchTable *OVLYC_DBG_Table(void) { return &g_table; }

extern "C" int OVLYC_TUN_DebugInit(void)
{
    // A repeated call registers nothing, so g_hook is handed over once.
    static bool done = false;
    if (!done) {
        done = true;
        CMD_EXP_RegNoDebugAll(&g_hook);
    }
    return 0;
}

extern "C" int OVLYC_TUN_DebugSet(const char *category, const char *item, int set)
{
    return set ? DBG_SetSwitch(&g_table, category, item) : DBG_ClearSwitch(&g_table, category, item);
}
