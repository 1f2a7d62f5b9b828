// Data maps: named, process-wide tables of fixed-size records in a
// structure map, read without locks inside read sections of the map's RCU
// domain; deleted records are freed only after the readers have left.
#pragma once

#include "base/hash_utl_create.h"
#include "base/mutex_utl.h"
#include "base/rcu_utl.h"
#include "base/smap.h"

#include <cstdint>

enum {
    DM_NAME_SIZE = 32,  // 31 characters and the NUL
    DM_PATH_SIZE = 256,
};

enum : uint8_t { DM_FLAG_LOCKED = 1u << 0 };  // writers take lock

struct DataMap {
    char name[DM_NAME_SIZE];
    SMap *smap;
    uint32_t refs;
    uint8_t flags;
    Mutex lock;
    RcuCtx *rcu;
};

// The first part of every record of a hash-kind map; the user's fields
// follow it and the record size given at creation includes it. Its size
// follows the pointer size.
struct DataMapRecordHeader {
    HashNode node;
    RcuHead rcu;
};
inline constexpr unsigned DM_RECORD_HEADER_SIZE = sizeof(DataMapRecordHeader);

// Static initialisation step: the framework's default domain. The start-up
// calls it first of its steps; calling it again before use is harmless.
void DM_RcuInit();
RcuCtx *DM_GetDefaultRcu();
void DM_SetRcu(DataMap *dm, RcuCtx *rcu);
RcuCtx *DM_GetRcu(DataMap *dm);

void *DM_NewRecord(DataMap *dm);  // zero-filled, not yet in the map
void DM_FreeRecord(DataMap *dm, void *rec);
int DM_Add(DataMap *dm, void *rec);  // 0, -3, -12
void DM_Del(DataMap *dm, void *rec);
void DM_DelNoLock(DataMap *dm, void *rec);
void DM_DelByKey(DataMap *dm, const void *key);
void DM_Unlink(DataMap *dm, void *rec);
void *DM_Find(DataMap *dm, const void *key);  // inside a read section
int DM_Walk(DataMap *dm, SMapWalkFn fn, void *user);
void DM_Lock(DataMap *dm);
void DM_Unlock(DataMap *dm);
int DM_ReadLock(DataMap *dm);  // epoch index, -1 without a domain
void DM_ReadUnlock(DataMap *dm, int index);
