/*
 * Keeps byte-string keys in a tree where walking costs two pointer steps per key byte, however
 * many keys are stored. A new trie is bound to a table of node operations, and the public calls
 * reach nodes through that table. Insertion allocates missing nodes and publishes them with
 * release stores; lookup loads the same pointers with acquire and offers terminal nodes to a
 * matcher chosen by mode. Nodes are also chained in one list, which destruction follows instead of
 * the tree. Insertions and removals must be serialised by the caller, since list pushes and
 * missing-child checks are not atomic as a whole.
 */
#include "acl/trie_utl.h"

#include "base/mem_alloc.h"

#include <cstring>
#include <new>

namespace {

constexpr const char kFile[] = "trie_utl.c";
constexpr const char kFile4Bits[] = "trie_4bits.c";

// ---------------------------------------------------------------------------
// The 16-way layout: a key byte is two steps, its high half then its low
// half; the node between them carries no key.

TrieNode4Bits *_n4_new(Trie *trie)
{
    void *mem = MEM_Malloc(sizeof(TrieNode4Bits), kFile4Bits, __LINE__);
    if (mem == nullptr) return nullptr;
    std::memset(mem, 0, sizeof(TrieNode4Bits));
    auto *n = new (mem) TrieNode4Bits{};
    // Pushed at the head with plain writes, which is enough only because a single writer allocates
    // nodes; lookups do not touch this list.
    n->all_next = trie->all;
    trie->all = n;
    return n;
}

// The root must be the first node made: a trie whose list already holds nodes is refused with
// null.
TrieNode *_n4_create_root(Trie *trie) { return trie->all ? nullptr : &_n4_new(trie)->head; }

void _n4_destroy(Trie *trie, TrieValueFn fn)
{
    TrieNode4Bits *n = trie->all;
    while (n) {
        // The link lives inside the node, so it is read before the node is freed.
        TrieNode4Bits *next = n->all_next;
        uint32_t v = n->head.value.load(std::memory_order_relaxed);
        // A zero value is not reported, which skips half-byte nodes, removed keys and keys stored
        // with value 0.
        if (fn && v != 0) fn(v);
        MEM_Free(n, kFile4Bits, __LINE__);
        n = next;
    }
    trie->all = nullptr;
    trie->root = nullptr;
}

TrieNode4Bits *_n4_step(Trie *trie, TrieNode4Bits *n, uint32_t half)
{
    TrieNode4Bits *c = n->child[half].load(std::memory_order_acquire);
    if (c) return c;
    c = _n4_new(trie);
    // Zeroed and complete before the parent publishes it.
    if (c) n->child[half].store(c, std::memory_order_release);
    return c;
}

TrieNode *_n4_child_or_create(Trie *trie, TrieNode *node, uint8_t byte)
{
    // The head is the node's first member, so a pointer to it converts back to the whole node.
    auto *n = reinterpret_cast<TrieNode4Bits *>(node);
    // Byte 0x61 goes through child 6 and then child 1. If the second step gets no memory, the
    // middle node stays linked and a later insertion reuses it.
    TrieNode4Bits *mid = _n4_step(trie, n, byte >> 4);
    TrieNode4Bits *c = mid ? _n4_step(trie, mid, byte & 15u) : nullptr;
    return c ? &c->head : nullptr;
}

TrieNode *_n4_lookup(Trie *trie, const uint8_t *key, uint32_t length, TrieMatcher matcher, void *ctx)
{
    auto *n = reinterpret_cast<TrieNode4Bits *>(trie->root);
    TrieNode *result = nullptr;
    for (uint32_t d = 0; n && d < length; d++) {
        TrieNode4Bits *mid = n->child[key[d] >> 4].load(std::memory_order_acquire);
        // Running out of path ends the walk but keeps the best result accepted so far.
        if (mid == nullptr) break;
        n = mid->child[key[d] & 15u].load(std::memory_order_acquire);
        if (n == nullptr) break;
        // This acquire pairs with the release in Trie_InsertMerge, so a reader that sees the
        // terminal bit set there also sees the value stored before it.
        if (n->head.flags.load(std::memory_order_acquire) & TRIE_FLAG_TERMINAL) {
            // With "a" and "abc" stored, a prefix lookup of "abcd" offers depth 1, then depth 3,
            // and ends with the node of "abc".
            if (TrieNode *r = matcher(result, &n->head, d + 1, ctx)) result = r;
        }
    }
    return result;
}

constexpr TrieOps kOps4Bits = {_n4_create_root, _n4_destroy, _n4_child_or_create, _n4_lookup};

// ---------------------------------------------------------------------------
// Mode matchers

TrieNode *_match_exact(TrieNode *, TrieNode *node, uint32_t depth, void *ctx)
{
    return depth == static_cast<TrieLookupCtx *>(ctx)->length ? node : nullptr;
}

TrieNode *_match_prefix(TrieNode *, TrieNode *node, uint32_t, void *) { return node; }

TrieNode *_match_wildcard(TrieNode *, TrieNode *node, uint32_t depth, void *ctx)
{
    if (depth == static_cast<TrieLookupCtx *>(ctx)->length) return node;
    // Relaxed is enough here, because the lookup has already loaded these flags with acquire.
    return (node->flags.load(std::memory_order_relaxed) & TRIE_FLAG_WILDCARD) ? node : nullptr;
}

TrieNode *_match_label(TrieNode *, TrieNode *node, uint32_t depth, void *ctx)
{
    auto *c = static_cast<TrieLookupCtx *>(ctx);
    if (depth == c->length) return node;
    return depth < c->length && c->key[depth] == '.' ? node : nullptr;
}

// Indexed by the TrieMode value, so the order here must follow that enum.
constexpr TrieMatcher kMatchers[] = {_match_exact, _match_prefix, _match_wildcard, _match_label};

uint32_t _keep_new(uint32_t, uint32_t value) { return value; }

}  // namespace

Trie *Trie_Create(uint32_t type)
{
    if (type != TRIE_TYPE_4BITS) return nullptr;
    void *mem = MEM_Malloc(sizeof(Trie), kFile, __LINE__);
    if (mem == nullptr) return nullptr;
    // The node list must start out null, because creating the root checks it and then pushes onto
    // it.
    auto *trie = new (mem) Trie{type, nullptr, &kOps4Bits, nullptr};
    trie->root = trie->ops->create_root(trie);
    if (trie->root == nullptr) {
        MEM_Free(trie, kFile, __LINE__);
        return nullptr;
    }
    return trie;
}

void Trie_Destroy(Trie *trie, TrieValueFn fn)
{
    if (trie == nullptr) return;
    trie->ops->destroy(trie, fn);
    MEM_Free(trie, kFile, __LINE__);
}

TrieNode *Trie_InsertMerge(Trie *trie, const void *key, uint32_t length, uint32_t flags, TrieMergeFn merge,
                           uint32_t value)
{
    if (trie == nullptr || key == nullptr || length < 1) return nullptr;
    auto *k = static_cast<const uint8_t *>(key);
    TrieNode *n = trie->root;
    // A failed step makes n null, which stops the loop before the next byte is tried.
    for (uint32_t d = 0; n && d < length; d++) n = trie->ops->child_or_create(trie, n, k[d]);
    if (n == nullptr) return nullptr;
    uint32_t old = n->value.load(std::memory_order_relaxed);
    // A null merge function simply stores the new value. For a key not stored before, merge
    // receives 0 as the old value.
    n->value.store(merge ? merge(old, value) : value, std::memory_order_relaxed);
    // Set after the value, so the terminal bit publishes it. Flags accumulate: inserting a key
    // with the wildcard bit and again with 0 leaves it a wildcard.
    n->flags.fetch_or(flags | TRIE_FLAG_TERMINAL, std::memory_order_release);
    return n;
}

TrieNode *Trie_Insert(Trie *trie, const void *key, uint32_t length, uint32_t flags, uint32_t value)
{
    return Trie_InsertMerge(trie, key, length, flags, _keep_new, value);
}

TrieNode *Trie_LookupWith(Trie *trie, const void *key, uint32_t length, TrieMatcher matcher, void *ctx)
{
    if (trie == nullptr || key == nullptr || length < 1 || matcher == nullptr) return nullptr;
    return trie->ops->lookup(trie, static_cast<const uint8_t *>(key), length, matcher, ctx);
}

TrieNode *Trie_Lookup(Trie *trie, const void *key, uint32_t length, uint32_t mode)
{
    // Bounds the index into the matcher table; the key and length are checked by Trie_LookupWith.
    if (mode > TRIE_MODE_LABEL) return nullptr;
    TrieLookupCtx ctx{static_cast<const uint8_t *>(key), length};
    return Trie_LookupWith(trie, key, length, kMatchers[mode], &ctx);
}

uint32_t Trie_Remove(Trie *trie, const void *key, uint32_t length)
{
    TrieNode *n = Trie_Lookup(trie, key, length, TRIE_MODE_EXACT);
    if (n == nullptr) return 0;
    uint32_t old = n->value.load(std::memory_order_relaxed);
    // Without the terminal bit, lookups pass the node by. It stays linked, so longer keys below it
    // remain reachable and a later insertion reuses the path.
    n->flags.store(0, std::memory_order_release);
    n->value.store(0, std::memory_order_relaxed);
    return old;
}
