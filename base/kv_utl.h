// The key-value list: text keys with text values, filled one by one or by
// parsing "key<sep>value" items out of a text. Values are made by a
// replaceable copy function; every block comes from the list's allocator.
// No lock.
#pragma once

#include "base/list_utl.h"
#include "base/mem_alloc.h"
#include "base/str_slice.h"

#include <cstdint>

enum : uint32_t {
    KV_FLAG_CASE = 1,    // keys compare case-sensitively
    KV_FLAG_DUP = 2,     // parsing keeps duplicate keys
    KV_FLAG_SORTED = 4,  // items kept in key order (strcmp)
};

// A new NUL-terminated copy of the value, allocated through ops; null on no memory.
using KvCopyFn = char *(*)(StrSlice value, const AllocOps *ops);

struct KVList {
    uint32_t flags;
    const AllocOps *ops;  // null: MEM_Malloc / MEM_Free
    KvCopyFn copy_value;
    ListHead items;
};

struct KvConfig {
    const AllocOps *ops;
    uint32_t flags;
};

// The view of an item KV_GetNext hands out.
struct KvItem {
    char *key;
    char *value;
};

KVList *KV_Create(const KvConfig *config);
void KV_Clear(KVList *list);
void KV_Destroy(KVList *list);
// Null restores the default copy.
void KV_SetValueParser(KVList *list, KvCopyFn fn);
// Every piece between item separators (the ends included) through
// KV_ParseItem, whose results are ignored. 0.
int KV_Parse(KVList *list, StrSlice text, char item_sep, char key_sep);
int KV_ParseBySet(KVList *list, StrSlice text, const char *item_seps, char key_sep);
// Trims the item's ends; an empty item is skipped. 0, -13 (starts with the
// key separator), -11, -10.
int KV_ParseItem(KVList *list, StrSlice item, char key_sep);
const char *KV_GetValue(KVList *list, const char *key);
// Adds or replaces (the new item is placed first, the old one freed after);
// a null value removes the key. 0, -11, -10.
int KV_SetValue(KVList *list, const char *key, const char *value);
void KV_Del(KVList *list, const char *key);
// The item after prev (the first for a null prev or one with an empty key);
// null after the last.
KvItem *KV_GetNext(KVList *list, const KvItem *prev);
void KV_Walk(KVList *list, void (*fn)(const char *key, const char *value, void *user), void *user);
// "k=v;k=v" into buf. 0, or -8 when the buffer is below 2 bytes or fills up
// before every item was started.
int KV_ToString(KVList *list, char item_sep, char key_sep, uint32_t size, char *buf);
