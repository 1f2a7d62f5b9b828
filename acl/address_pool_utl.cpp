/*
 * Keeps named groups of IPv4 prefixes and tells whether an address falls into one. Each group
 * holds its prefixes twice: as members in a ring, which records exactly what was added, and in a
 * longest-prefix-match table, which answers AddressPool_Match. Adding and deleting must change
 * both together. The groups themselves are created, found and released through the ListRule
 * functions, with kGroups supplying the release callback.
 */
#include "acl/address_pool_utl.h"

#include "acl/lpm_common.h"
#include "base/err_utl.h"
#include "sys/file_func.h"
#include "sys/ip46_utl.h"

#include <cstddef>
#include <cstring>
#include <new>

namespace {

constexpr const char kFile[] = "address_pool_utl.c";

// AddressPool_AddIpList hands over the address of rcu as the group's data, while _pool_of and
// _pool_release cast that address back to the pool. Any field placed before rcu would break both
// casts.
static_assert(offsetof(AddressPool, rcu) == 0, "a group's data begins with its release link");

AddressPool *_pool_of(ListRuleEntry *group) { return static_cast<AddressPool *>(ListRule_GroupData(group)); }

void _pool_release(RcuHead *head)
{
    auto *pool = reinterpret_cast<AddressPool *>(head);
    // The table is part of the pool's own block, so it has to be destroyed before the block is
    // freed.
    LPM_Destroy(&pool->table);
    MEM_Free(pool, kFile, __LINE__);
}

constexpr ListRuleGroupKind kGroups{kFile, "AddressPool_AddIpList", "_address_pool_del_ip_list", _pool_release};

// A prefix length, when the text has one, is 0 to 32 written in digits.
bool _length_ok(const char *text)
{
    const char *slash = std::strchr(text, '/');
    if (slash == nullptr) return true;
    const char *p = slash + 1;
    while (*p == ' ' || *p == '\t') p++;
    uint32_t n = 0;
    int digits = 0;
    // From the fourth digit on n is fixed at 99, so a long run of digits cannot overflow into a
    // valid length. "/032" counts as 32, "/0032" is refused.
    for (; *p >= '0' && *p <= '9'; p++, digits++) n = digits < 3 ? n * 10 + static_cast<uint32_t>(*p - '0') : 99;
    while (*p == ' ' || *p == '\t') p++;
    // A slash without digits, or with other text after them, is refused too.
    return digits > 0 && *p == '\0' && n <= 32;
}

uint32_t _mask(uint32_t address, uint32_t length)
{
    if (length == 0) return 0;
    return length >= 32 ? address : address & ~(0xFFFFFFFFu >> length);
}

}  // namespace

ListRule *AddressPool_Create(AclAllocOps ops) { return ListRule_Create(ops); }

void AddressPool_Destroy(ListRule *lr) { ListRule_DestroyGroups(lr, kGroups); }

ListRuleEntry *AddressPool_FindList(ListRule *lr, const char *name)
{
    return lr ? ListRule_FindList(lr, name) : nullptr;
}

uint32_t AddressPool_FindListID(ListRule *lr, const char *name) { return lr ? ListRule_FindListID(lr, name) : 0; }

ListRuleEntry *AddressPool_GetList(ListRule *lr, uint32_t id) { return lr ? ListRule_GetList(lr, id) : nullptr; }

int AddressPool_AddIpList(ListRule *lr, const char *name)
{
    auto *pool = static_cast<AddressPool *>(MEM_Malloc(sizeof(AddressPool), kFile, __LINE__));
    if (pool == nullptr || LPM_Init(&pool->table, LPM_IPGROUP_ENTRIES, nullptr) != 0) {
        MEM_Free(pool, kFile, __LINE__);
        return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
    }
    std::memset(&pool->rcu, 0, sizeof(pool->rcu));
    // Set while the table is still empty, before the group can be found and given prefixes.
    LPM_SetStrides(&pool->table, LPM_IPGROUP_LEVELS, LPM_IPGROUP_FIRST_STRIDE);
    return ListRule_AddGroup(lr, name, &pool->rcu, kGroups);
}

int AddressPool_DelList(ListRule *lr, const char *name) { return ListRule_DelGroupNamed(lr, name, kGroups); }

AddressPoolMember *AddressPool_FindIp(ListRuleEntry *group, uint32_t address, uint32_t length)
{
    return ListRule_FindMember<AddressPoolMember>(
        group, [&](const AddressPoolMember &m) { return m.address == address && m.length == length; });
}

int AddressPool_AddIp(ListRuleEntry *group, uint32_t address, uint32_t length)
{
    if (AddressPool_FindIp(group, address, length)) return 0;
    AddressPool *pool = _pool_of(group);
    auto *m = static_cast<AddressPoolMember *>(MEM_Malloc(sizeof(AddressPoolMember), kFile, __LINE__));
    // LPM_Add comes last, so it runs only when the other checks have passed, and on failure just
    // the member has to be freed. The ring is touched after that, so a failed add leaves it
    // unchanged.
    if (m == nullptr || pool == nullptr || length > 32 || LPM_Add(&pool->table, address, length, 1) != 0) {
        MEM_Free(m, kFile, __LINE__);
        return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
    }
    new (m) AddressPoolMember{};
    m->address = address;
    m->length = static_cast<uint8_t>(length);
    RuleRing_Insert(&group->rules, 0, &m->node);
    return 0;
}

// Deleting a prefix that is not a member returns 0 and changes nothing.
int AddressPool_DelIp(ListRuleEntry *group, uint32_t address, uint32_t length)
{
    AddressPoolMember *victim = AddressPool_FindIp(group, address, length);
    if (victim == nullptr) return 0;
    // The longest other member that contains the deleted prefix answers for
    // its range from now on.
    uint32_t rep = 0;
    for (ListRuleNode *n = RuleRing_Next(&group->rules, nullptr); n; n = RuleRing_Next(&group->rules, n)) {
        // The cast requires node to stay the first field of AddressPoolMember.
        auto *m = reinterpret_cast<AddressPoolMember *>(n);
        if (m == victim || m->length > length || m->length <= rep) continue;
        if (_mask(m->address, m->length) == _mask(address, m->length)) rep = m->length;
    }
    RuleRing_Remove(&group->rules, &victim->node);
    MEM_Free(victim, kFile, __LINE__);
    // Uses the arguments, because the member has been freed by now.
    if (AddressPool *pool = _pool_of(group)) LPM_Del(&pool->table, address, length, rep, rep ? 1 : 0);
    return 0;
}

int AddressPool_Match(ListRuleEntry *group, uint32_t address)
{
    AddressPool *pool = _pool_of(group);
    if (pool == nullptr) return 0;
    uint64_t value = 0;
    // Only whether a prefix was found counts; the value stored with it is not used.
    return LPM_Lookup(&pool->table, address, &value) == 0 ? 1 : 0;
}

int AddressPool_LoadCfgFromFile(ListRuleEntry *group, const char *path, const ListRuleLineSink &sink)
{
    if (path == nullptr || FILE_IsFileExist(path) != 1) {
        return ERR_FAIL(RC_NO_SUCH, nullptr, kFile);
    }
    FILE *fp = FILE_Open(path, 0, "rb");
    if (fp == nullptr) {
        return ERR_FAIL(RC_CANNOT_OPEN, nullptr, kFile);
    }
    auto take = [](void *ctx, const char *text, bool *stop) {
        IpPrefix p{};
        // The parser takes a length above 32 as 32: the group would hold
        // another prefix than the file names.
        if (IP46_ParseIpPrefix(text, &p) != 0 || !_length_ok(text)) return static_cast<int>(RC_BAD_PARAMS);
        // The file adds to the members already in the group, and a prefix that is present counts
        // as success. Only a failed add sets stop; a line that does not parse returns its code
        // without setting it.
        const int rc = AddressPool_AddIp(static_cast<ListRuleEntry *>(ctx), p.address, p.prefix_len);
        *stop = rc != 0;
        return rc;
    };
    const int rc = ListRule_ReadMemberLines(fp, take, group, sink);
    FILE_Close(fp);
    return rc;
}
