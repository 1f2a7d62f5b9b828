#include "ovlyc/ovlyc_bwlist.h"

#include "acl/acl_app.h"
#include "base/err_utl.h"
#include "framework/exec_utl.h"

#include <atomic>

namespace {

constexpr const char *kFile = "ovlyc_bwlist.c";

// Bound ip-group ids, 0 when not bound; each holds one reference.
std::atomic<uint32_t> g_black{0};
std::atomic<uint32_t> g_white{0};

int _bind(std::atomic<uint32_t> &slot, const char *group, const char *function)
{
    const uint32_t id = ACL_FindIPGroup(0, group);
    if (id == 0) {
        EXEC_Print("Can't find ip pool\r\n");
        ERR_Set(RC_NO_SUCH, group, kFile, function, __LINE__);
        return RC_NO_SUCH;
    }
    const uint32_t old = slot.exchange(id, std::memory_order_acq_rel);
    if (old) ACL_UnRefIPGroupID(0, old);
    return 0;
}

void _unbind(std::atomic<uint32_t> &slot)
{
    const uint32_t old = slot.exchange(0, std::memory_order_acq_rel);
    if (old) ACL_UnRefIPGroupID(0, old);
}

}  // namespace

int OVLYC_BWLIST_Init(void) { return 0; }

int OVLYC_CMD_SetBlacklist(int, char **, CmdCtx *)
{
    return _bind(g_black, OVLYC_BLIST_GROUP, "OVLYC_CMD_SetBlacklist");
}
int OVLYC_CMD_SetWhitelist(int, char **, CmdCtx *)
{
    return _bind(g_white, OVLYC_WLIST_GROUP, "OVLYC_CMD_SetWhitelist");
}

int OVLYC_CMD_NoBlacklist(int, char **, CmdCtx *)
{
    _unbind(g_black);
    return 0;
}

int OVLYC_CMD_NoWhitelist(int, char **, CmdCtx *)
{
    _unbind(g_white);
    return 0;
}

int OVLYC_BLIST_IsEnabled(void) { return g_black.load(std::memory_order_acquire) != 0; }
int OVLYC_WLIST_IsEnabled(void) { return g_white.load(std::memory_order_acquire) != 0; }

int OVLYC_BLIST_Match(uint32_t address)
{
    const uint32_t id = g_black.load(std::memory_order_acquire);
    return id != 0 && ACL_MatchIPGroup(0, id, address) == 1 ? 1 : 0;
}

int OVLYC_WLIST_Match(uint32_t address)
{
    const uint32_t id = g_white.load(std::memory_order_acquire);
    if (id == 0) return 1;
    return ACL_MatchIPGroup(0, id, address) == 1 ? 1 : 0;
}
