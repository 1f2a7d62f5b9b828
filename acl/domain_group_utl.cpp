/*
 * Stores named groups of domain names and answers whether a query ends with one of a group's
 * members. Reversing the texts turns that suffix test into a prefix walk down a trie. Adding and
 * deleting keep two structures in step: the ring holds the member texts as written, and the trie
 * holds the reversed keys with a count of the members behind each. Matching reads only the trie,
 * while finding an exact member uses the trie to rule texts out and the ring to confirm them.
 */
#include "acl/domain_group_utl.h"

#include "base/err_utl.h"
#include "base/txt_utl.h"
#include "sys/file_func.h"

#include <cstddef>
#include <cstring>
#include <new>

namespace {

constexpr const char kFile[] = "domain_group_utl.c";
constexpr int kLineSize = 512;

static_assert(offsetof(DomainGroup, rcu) == 0, "a group's data begins with its release link");

DomainGroup *_group_of(ListRuleEntry *group) { return static_cast<DomainGroup *>(ListRule_GroupData(group)); }

// The release callback gets only the link, and the cast back to the group relies on rcu being at
// offset 0, as asserted above. The trie goes first because its pointer lives in the group.
void _group_release(RcuHead *head)
{
    auto *dg = reinterpret_cast<DomainGroup *>(head);
    Trie_Destroy(dg->trie, nullptr);
    MEM_Free(dg, kFile, __LINE__);
}

constexpr ListRuleGroupKind kGroups{kFile, "DomainGroup_AddList", "_domain_group_del_list", _group_release};

// The key of a text: reversed, up to the first '*' of the reversed text.
// Only the last cap characters are read. Returns the key length.
uint32_t _reverse_key(const char *text, size_t length, uint8_t *out, uint32_t cap)
{
    // Reading runs from the end of the text back to from, so the suffix survives a cut: length 300
    // with cap 255 reads indexes 299 down to 45. *.a.com gives "moc.a." and length 6, which is
    // also how host1.a.com begins when reversed.
    size_t from = length > cap ? length - cap : 0;
    uint32_t n = 0;
    for (size_t i = length; i > from; i--) {
        char c = text[i - 1];
        if (c == '*') break;
        out[n++] = static_cast<uint8_t>(c);
    }
    return n;
}

// When *a.com joins a.com under their shared key, this is called with 1 and 1 and the key's count
// becomes 2.
uint32_t _merge_count(uint32_t old_value, uint32_t add) { return old_value + add; }

int _domain_group_check_domain(const char *text, size_t length)
{
    bool bad = length > DOMAIN_GROUP_TEXT_MAX;
    // The search starts at the second character, so a leading '*' passes: *.a.com is accepted,
    // a*.com refused. A text shorter than two characters has nothing to search.
    if (!bad && length >= 2) bad = std::memchr(text + 1, '*', length - 1) != nullptr;
    if (bad) {
        return ERR_FAIL(RC_BAD_PARAMS, nullptr, kFile);
    }
    return 0;
}

}  // namespace

ListRule *DomainGroup_Create(AclAllocOps ops) { return ListRule_Create(ops); }

void DomainGroup_Destroy(ListRule *lr) { ListRule_DestroyGroups(lr, kGroups); }

ListRuleEntry *DomainGroup_FindList(ListRule *lr, const char *name)
{
    return lr ? ListRule_FindList(lr, name) : nullptr;
}

int DomainGroup_AddList(ListRule *lr, const char *name)
{
    auto *dg = static_cast<DomainGroup *>(MEM_Malloc(sizeof(DomainGroup), kFile, __LINE__));
    Trie *trie = dg ? Trie_Create(TRIE_TYPE_4BITS) : nullptr;
    if (trie == nullptr) {
        MEM_Free(dg, kFile, __LINE__);
        return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
    }
    // MEM_Malloc memory is not taken as zeroed, so the link is cleared by hand; the other field is
    // set on the next line.
    std::memset(&dg->rcu, 0, sizeof(dg->rcu));
    dg->trie = trie;
    return ListRule_AddGroup(lr, name, &dg->rcu, kGroups);
}

int DomainGroup_DelList(ListRule *lr, const char *name) { return ListRule_DelGroupNamed(lr, name, kGroups); }

DomainGroupMember *DomainGroup_FindDomain(ListRuleEntry *group, const char *text)
{
    if (group == nullptr || text == nullptr) return nullptr;
    // Every member's key is stored: a text whose key is not cannot be a
    // member, and adding to a large group need not read all of it.
    if (DomainGroup *dg = _group_of(group)) {
        uint8_t key[DOMAIN_GROUP_TEXT_MAX];
        uint32_t key_len = _reverse_key(text, std::strlen(text), key, sizeof(key));
        if (Trie_Lookup(dg->trie, key, key_len, TRIE_MODE_EXACT) == nullptr) return nullptr;
    }
    // The trie hit is not proof: a.com and *a.com have the same key, and a text over 255
    // characters is cut to fit. The full text compare settles it.
    return ListRule_FindMember<DomainGroupMember>(
        group, [&](const DomainGroupMember &m) { return std::strcmp(m.domain, text) == 0; });
}

int DomainGroup_AddDomain(ListRuleEntry *group, const char *text)
{
    if (text == nullptr) text = "";
    size_t length = std::strlen(text);
    if (int rc = _domain_group_check_domain(text, length); rc != 0) return rc;
    // A text already present returns before the trie is touched, so its key is not counted twice.
    // This is what lets the same file be loaded again.
    if (DomainGroup_FindDomain(group, text)) return 0;
    DomainGroup *dg = _group_of(group);
    uint8_t key[DOMAIN_GROUP_TEXT_MAX];
    uint32_t key_len = _reverse_key(text, length, key, sizeof(key));
    auto *m = static_cast<DomainGroupMember *>(MEM_Malloc(sizeof(DomainGroupMember), kFile, __LINE__));
    // Each member raises its key's count by one, so a key shared by two
    // members stays until both are gone.
    if (m == nullptr || dg == nullptr ||
        Trie_InsertMerge(dg->trie, key, key_len, TRIE_FLAG_WILDCARD, _merge_count, 1) == nullptr) {
        MEM_Free(m, kFile, __LINE__);
        return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
    }
    new (m) DomainGroupMember{};
    // The length check above guarantees that the text fits with its NUL, so nothing is cut here
    // and later compares see the full member.
    TXT_Strlcpy(m->domain, text, sizeof(m->domain));
    RuleRing_Insert(&group->rules, 0, &m->node);
    return 0;
}

int DomainGroup_DelDomain(ListRuleEntry *group, const char *text)
{
    DomainGroupMember *m = DomainGroup_FindDomain(group, text);
    if (m == nullptr) return 0;
    DomainGroup *dg = _group_of(group);
    uint8_t key[DOMAIN_GROUP_TEXT_MAX];
    // The key is built from the member before it is freed, as the trie step below still needs it.
    uint32_t key_len = _reverse_key(m->domain, std::strlen(m->domain), key, sizeof(key));
    RuleRing_Remove(&group->rules, &m->node);
    MEM_Free(m, kFile, __LINE__);
    if (dg == nullptr) return 0;
    TrieNode *n = Trie_Lookup(dg->trie, key, key_len, TRIE_MODE_EXACT);
    if (n == nullptr) return 0;
    uint32_t count = n->value.load(std::memory_order_relaxed);
    // With a.com and *a.com both present the count is 2: deleting one stores 1 and the key still
    // matches, deleting the other removes it. A plain load and store is enough because only the
    // command thread changes it, and matchers test the node's presence, not its value.
    if (count > 1)
        n->value.store(count - 1, std::memory_order_relaxed);
    else
        Trie_Remove(dg->trie, key, key_len);
    return 0;
}

int DomainGroup_Match(ListRuleEntry *group, const char *query)
{
    DomainGroup *dg = _group_of(group);
    if (dg == nullptr || query == nullptr) return 0;
    uint8_t key[DOMAIN_GROUP_TEXT_MAX + 1];
    uint32_t key_len = _reverse_key(query, std::strlen(query), key, DOMAIN_GROUP_TEXT_MAX);
    return Trie_Lookup(dg->trie, key, key_len, TRIE_MODE_WILDCARD) ? 1 : 0;
}

int DomainGroup_LoadCfgFromFile(ListRuleEntry *group, const char *path)
{
    if (path == nullptr || FILE_IsFileExist(path) != 1) {
        return ERR_FAIL(RC_NO_SUCH, nullptr, kFile);
    }
    FILE *fp = FILE_Open(path, 0, "rb");
    if (fp == nullptr) {
        return ERR_FAIL(RC_CANNOT_OPEN, nullptr, kFile);
    }
    // The line buffer is on the heap: a thread's stack may be small.
    auto *line = static_cast<char *>(MEM_Malloc(kLineSize, kFile, __LINE__));
    if (line == nullptr) {
        FILE_Close(fp);
        return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
    }
    int rc = 0;
    for (;;) {
        int n = FILE_ReadLine(fp, line, kLineSize, '\n');
        if (n <= 0) break;
        if (n > kLineSize - 1) continue;
        size_t len = std::strlen(line);
        // The LF goes before the CR, since the CR is last only once the LF is gone: "a.com\r\n"
        // shrinks from 7 to 6 to 5 characters.
        if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
        if (len > 0 && line[len - 1] == '\r') line[--len] = '\0';
        if (len == 0) continue;
        rc = DomainGroup_AddDomain(group, line);
        // Leaves the loop rather than returning, so that the buffer and the file are released on
        // the one path below.
        if (rc < 0) break;
    }
    MEM_Free(line, kFile, __LINE__);
    FILE_Close(fp);
    return rc;
}
