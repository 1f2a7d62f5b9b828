/*
 * Keeps the port ranges of each group in two forms: members in the group's ring, which adding and
 * deleting search, and a coverage count per port, which matching reads. Adding a range raises the
 * count of every port in it and deleting lowers it again, so both forms must change together.
 * Loading a file passes each line through the parser and then the same add as a single range.
 */
#include "acl/port_pool_utl.h"

#include "base/err_utl.h"
#include "base/num_list.h"
#include "sys/file_func.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

namespace {

constexpr const char kFile[] = "port_pool_utl.c";

static_assert(offsetof(PortPool, rcu) == 0, "a group's data begins with its release link");

PortPool *_pool_of(ListRuleEntry *group) { return static_cast<PortPool *>(ListRule_GroupData(group)); }

// The cast back to the pool holds only while rcu is its first field, as asserted above.
void _pool_release(RcuHead *head) { MEM_Free(reinterpret_cast<PortPool *>(head), kFile, __LINE__); }

constexpr ListRuleGroupKind kGroups{kFile, "PortPool_AddList", "_port_pool_del_list", _pool_release};

// Only the command thread writes a counter, so a plain load and store of
// the whole 16-bit word is enough; matchers see it before or after.
uint16_t _get(PortPool *pool, uint32_t port)
{
    return std::atomic_ref<uint16_t>(pool->counter[port]).load(std::memory_order_relaxed);
}

void _set(PortPool *pool, uint32_t port, uint16_t v)
{
    std::atomic_ref<uint16_t>(pool->counter[port]).store(v, std::memory_order_relaxed);
}

}  // namespace

ListRule *PortPool_Create(AclAllocOps ops) { return ListRule_Create(ops); }

void PortPool_Destroy(ListRule *lr) { ListRule_DestroyGroups(lr, kGroups); }

ListRuleEntry *PortPool_FindList(ListRule *lr, const char *name) { return lr ? ListRule_FindList(lr, name) : nullptr; }

int PortPool_AddList(ListRule *lr, const char *name)
{
    auto *pool = static_cast<PortPool *>(MEM_Malloc(sizeof(PortPool), kFile, __LINE__));
    if (pool == nullptr) {
        return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
    }
    std::memset(static_cast<void *>(pool), 0, sizeof(*pool));
    return ListRule_AddGroup(lr, name, &pool->rcu, kGroups);
}

int PortPool_DelList(ListRule *lr, const char *name) { return ListRule_DelGroupNamed(lr, name, kGroups); }

PortPoolMember *PortPool_FindPortRange(ListRuleEntry *group, uint32_t start, uint32_t end)
{
    // Only the exact pair is found: with 10-20 a member, a search for 12-15 gives null.
    return ListRule_FindMember<PortPoolMember>(
        group, [&](const PortPoolMember &m) { return m.start == start && m.end == end; });
}

int PortPool_AddPortRange(ListRuleEntry *group, uint32_t start, uint32_t end)
{
    if (start < 1 || end > 65535 || end < start) return RC_BAD_PARAMS;
    // A repeated pair must not raise the counters again, since one delete lowers them only once.
    if (PortPool_FindPortRange(group, start, end)) return 0;
    PortPool *pool = _pool_of(group);
    if (pool == nullptr) return RC_BAD_PARAMS;
    // A counter that wrapped to 0 would drop its port from the group.
    for (uint32_t p = start; p <= end; p++) {
        // The whole range is checked before any counter changes, so a refusal leaves nothing to
        // undo.
        if (_get(pool, p) == 0xFFFF) {
            return ERR_FAIL(RC_FULL, nullptr, kFile);
        }
    }
    auto *m = static_cast<PortPoolMember *>(MEM_Malloc(sizeof(PortPoolMember), kFile, __LINE__));
    if (m == nullptr) {
        return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
    }
    new (m) PortPoolMember{};
    m->start = static_cast<uint16_t>(start);
    m->end = static_cast<uint16_t>(end);
    // Overlaps add up: with 10-20 and 15-30 as members, ports 15 to 20 stand at 2; deleting 10-20
    // leaves them at 1 and drops 10 to 14 to 0. Ports change one by one, so a matcher may see a
    // range half added.
    for (uint32_t p = start; p <= end; p++) _set(pool, p, static_cast<uint16_t>(_get(pool, p) + 1));
    RuleRing_Insert(&group->rules, 0, &m->node);
    return 0;
}

int PortPool_DelPortRange(ListRuleEntry *group, uint32_t start, uint32_t end)
{
    PortPoolMember *m = PortPool_FindPortRange(group, start, end);
    if (m == nullptr) return 0;
    RuleRing_Remove(&group->rules, &m->node);
    if (PortPool *pool = _pool_of(group)) {
        // The 32-bit p lets a range ending at 65535 finish; 16 bits would wrap to 0. The member
        // supplies the bounds, so it is freed afterwards.
        for (uint32_t p = m->start; p <= m->end; p++) _set(pool, p, static_cast<uint16_t>(_get(pool, p) - 1));
    }
    MEM_Free(m, kFile, __LINE__);
    return 0;
}

int PortPool_Match(ListRuleEntry *group, uint32_t port)
{
    PortPool *pool = _pool_of(group);
    // Port 0 never matches, because adding refuses a start below 1.
    if (pool == nullptr || port > 65535) return 0;
    return _get(pool, port) != 0 ? 1 : 0;
}

int PortPool_ParsePortRange(const char *text, uint32_t *start, uint32_t *end)
{
    uint32_t lo = 0, hi = 0;
    int rc = NumList_ParseElement(SLICE_FromStr(text), &lo, &hi);
    if (rc != 0) return rc;
    // The outputs are written only after these checks, so a failed parse leaves them unchanged.
    if (lo < 1 || hi > 65535) {
        return ERR_FAIL(RC_BAD_PARAMS, nullptr, kFile);
    }
    *start = lo;
    *end = hi;
    return 0;
}

int PortPool_LoadCfgFromFile(ListRuleEntry *group, const char *path, const ListRuleLineSink &sink)
{
    if (path == nullptr || FILE_IsFileExist(path) != 1) return RC_NO_SUCH;
    FILE *fp = FILE_Open(path, 0, "rb");
    if (fp == nullptr) {
        return ERR_FAIL(RC_CANNOT_OPEN, nullptr, kFile);
    }
    auto take = [](void *ctx, const char *text, bool *stop) {
        uint32_t start = 0, end = 0;
        int rc = PortPool_ParsePortRange(text, &start, &end);
        // A line that does not parse leaves stop alone; only a failed add sets it.
        if (rc != 0) return rc;
        rc = PortPool_AddPortRange(static_cast<ListRuleEntry *>(ctx), start, end);
        *stop = rc != 0;
        return rc;
    };
    const int rc = ListRule_ReadMemberLines(fp, take, group, sink);
    FILE_Close(fp);
    return rc;
}
