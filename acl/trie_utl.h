// Byte tries: byte-string keys mapped to a value and a flags word, looked
// up under one of four match modes. The node layout sits behind a table of
// node operations (TrieOps) chosen at creation; the 16-way layout
// (TRIE_TYPE_4BITS: two half-byte steps per key byte) is the one built.
//
// Lookups read without a lock while one writer inserts and removes: a node
// is complete and zeroed before its parent points at it, and removing a key
// only clears its node's value and flags. Nodes are freed with the trie.
#pragma once

#include <atomic>
#include <cstdint>

enum TrieType : uint32_t {
    TRIE_TYPE_SIMPLE = 0,  // not built
    TRIE_TYPE_LL = 1,      // not built
    TRIE_TYPE_DARRAY = 2,  // not built
    TRIE_TYPE_4BITS = 3,
    TRIE_TYPE_2BITS = 4,  // not built
};

enum TrieFlag : uint32_t {
    TRIE_FLAG_TERMINAL = 0x1,  // a stored key ends here
    TRIE_FLAG_WILDCARD = 0x2,  // the key also matches longer queries (mode 2)
};

enum TrieMode : uint32_t {
    TRIE_MODE_EXACT = 0,
    TRIE_MODE_PREFIX = 1,    // the longest stored prefix of the key
    TRIE_MODE_WILDCARD = 2,  // exact, or a stored prefix marked wildcard
    TRIE_MODE_LABEL = 3,     // exact, or a stored prefix followed by '.' in the key
};

// The head of every node.
struct TrieNode {
    std::atomic<uint32_t> value;
    std::atomic<uint32_t> flags;
};

struct TrieNode4Bits {
    TrieNode head;
    std::atomic<TrieNode4Bits *> child[16];
    TrieNode4Bits *all_next;  // every node of the trie, for the destruction
};

// (current result, terminal node reached after depth bytes, context) -> the
// new result (null keeps the current one).
using TrieMatcher = TrieNode *(*)(TrieNode *current, TrieNode *node, uint32_t depth, void *ctx);
using TrieValueFn = void (*)(uint32_t value);
using TrieMergeFn = uint32_t (*)(uint32_t old_value, uint32_t new_value);

struct Trie;

// Slot order: create root; destroy (calls the destructor for each non-zero
// value); child or create (null without memory); lookup.
struct TrieOps {
    TrieNode *(*create_root)(Trie *trie);
    void (*destroy)(Trie *trie, TrieValueFn fn);
    TrieNode *(*child_or_create)(Trie *trie, TrieNode *node, uint8_t byte);
    TrieNode *(*lookup)(Trie *trie, const uint8_t *key, uint32_t length, TrieMatcher matcher, void *ctx);
};

struct Trie {
    uint32_t type;
    TrieNode *root;
    const TrieOps *ops;
    TrieNode4Bits *all;  // the 16-way layout's node list
};

// The context the mode matchers get.
struct TrieLookupCtx {
    const uint8_t *key;
    uint32_t length;
};

// Null for a type that is not built or when memory runs out.
Trie *Trie_Create(uint32_t type);
// Frees every node (fn, if any, for each non-zero value) and the trie.
void Trie_Destroy(Trie *trie, TrieValueFn fn);
// Walks or creates the key's path, sets the node's value to merge(old, new)
// and ORs flags and the terminal bit into its flags. Null for a length below
// 1 or without memory (the nodes made so far stay, unmarked).
TrieNode *Trie_InsertMerge(Trie *trie, const void *key, uint32_t length, uint32_t flags, TrieMergeFn merge,
                           uint32_t value);
// As InsertMerge, keeping the new value.
TrieNode *Trie_Insert(Trie *trie, const void *key, uint32_t length, uint32_t flags, uint32_t value);
// Follows the key byte by byte; at each terminal node passed the matcher may
// take the node as the result, so the deepest accepted node wins. Null for a
// length below 1. Never allocates; safe without a lock.
TrieNode *Trie_LookupWith(Trie *trie, const void *key, uint32_t length, TrieMatcher matcher, void *ctx);
// LookupWith the matcher of a TrieMode.
TrieNode *Trie_Lookup(Trie *trie, const void *key, uint32_t length, uint32_t mode);
// Clears the value and flags of the key's node (exact lookup): the old value,
// or 0 when the key is not stored.
uint32_t Trie_Remove(Trie *trie, const void *key, uint32_t length);
