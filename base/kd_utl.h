// The key-data list: text keys mapped to a copied block of bytes or to a
// plain pointer-sized word, kept in key order (strcmp). Finding, replacing
// and deleting ignore letter case, so "Host" and "host" are one key; the
// entry keeps the spelling of its last set. No lock.
#pragma once

#include "base/list_utl.h"
#include "base/str_slice.h"

#include <cstdint>

// The value of an entry: a block the list owns (length > 0), or the
// caller's word stored as it is (length 0).
struct KdData {
    void *data;
    uint32_t length;
};

// The view of an entry the lookups, the iteration and the walk hand out.
struct KdItem {
    char *key;
    KdData value;
};

using KDList = ListHead;

KDList *KD_Create();
void KD_Destroy(KDList *list);
// A non-zero length copies the bytes; length 0 stores data.ptr itself.
// 0, -11 (null list, key or slice, or a length without bytes), -10 (nothing
// changes).
int KD_Set(KDList *list, const char *key, const StrSlice *data);
int KD_SetInt(KDList *list, const char *key, int32_t value);
KdData *KD_Find(KDList *list, const char *key);
// The stored word as an integer; 0 for a missing key.
int32_t KD_GetInt(KDList *list, const char *key);
// The first entry for a null cursor or one with a null or empty key, else
// the first whose key sorts (strcmp) after the cursor's; null at the end.
KdItem *KD_GetNext(KDList *list, const KdItem *cursor);
void KD_Del(KDList *list, const char *key);
void KD_Walk(KDList *list, void (*fn)(KdItem *item, void *user), void *user);
