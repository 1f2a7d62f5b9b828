// The named-object store: object-pool objects that also carry a unique,
// case-sensitive name, kept in a name map so that objects are found,
// deleted and walked by name as well as by handle. The pointer the NO_
// operations take and return is the area behind the object's 16-byte
// header. No lock: every store has one owner.
#pragma once

#include "base/map_hash.h"
#include "base/object_utl.h"

#include <cstdint>

// In front of a named object's area; only the name (the last word) is read.
struct NoHeader {
    uint8_t reserved[16 - sizeof(char *)];
    char *name;  // owned by the store
};

static_assert(sizeof(NoHeader) == 16, "the named-object header is 16 bytes on every target");

struct NoStore {
    ObjectPool *pool;
    Map *names;           // name bytes (without the NUL) -> NoHeader
    const AllocOps *ops;  // the store record and the name copies
};

// ci->obj_size is the size of each object's own area. Null on failure.
NoStore *NO_Create(const NapCreateInfo *ci);
void NO_Destroy(NoStore *store);
int NO_SetIDGeneration(NoStore *store, uint64_t mask);
// A zero-filled object named by a copy of name; null for null arguments, an
// empty name, a name already used, or no memory.
void *NO_Add(NoStore *store, const char *name);
// Named prefix + its decimal handle ("abc1"); a null prefix is empty.
void *NO_AddAutoName(NoStore *store, const char *prefix);
NapID NO_AddGetID(NoStore *store, const char *name);  // 0 on failure
void NO_Del(NoStore *store, void *obj);
void NO_DelByID(NoStore *store, NapID id);
void NO_DelByName(NoStore *store, const char *name);
void *NO_Find(NoStore *store, const char *name);
void *NO_GetByID(NoStore *store, NapID id);
NapID NO_GetID(NoStore *store, const void *obj);
NapID NO_GetIDByName(NoStore *store, const char *name);
const char *NO_GetName(const void *obj);
const char *NO_GetNameByID(NoStore *store, NapID id);
NapID NO_GetNextID(NoStore *store, NapID id);
// The smallest name (strcmp) above name (a null name is ""), or null: one
// pass over the store per call.
const char *NO_GetNextName(NoStore *store, const char *name);
int32_t NO_GetCount(NoStore *store);
int NO_SetProperty(void *obj, uint32_t index, void *value);
int NO_GetProperty(void *obj, uint32_t index, void **out);
int NO_SetPropertyByID(NoStore *store, NapID id, uint32_t index, void *value);
int NO_GetPropertyByID(NoStore *store, NapID id, uint32_t index, void **out);
int NO_SetKeyValue(NoStore *store, void *obj, const char *key, const char *value);
int NO_SetKeyValueByID(NoStore *store, NapID id, const char *key, const char *value);
const char *NO_GetKeyValue(void *obj, const char *key);
const char *NO_GetKeyValueByID(NoStore *store, NapID id, const char *key);
const char *NO_GetKeyValueByName(NoStore *store, const char *name, const char *key);
