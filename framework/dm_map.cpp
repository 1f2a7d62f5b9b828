/*
 * Wraps a map with an optional lock for writers and delayed freeing for readers. Adding and
 * removing take the map's lock, and deletion unlinks a record first and then hands it to RCU,
 * which frees it once readers that may still see it are done. Finding and walking take no lock, so
 * callers keep records alive with the read lock or the map lock. Array maps ignore deletion.
 */
#include "framework/dm_map.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"

#include <atomic>
#include <cstring>

namespace {

RcuCtx g_dm_rcu;
std::atomic<uint32_t> g_dm_rcu_init{0};

void _dm_free_record(RcuHead *h)
{
    // The header's address is the record's address.
    auto *rec = reinterpret_cast<unsigned char *>(h) - offsetof(DataMapRecordHeader, rcu);
    MEM_Free(rec, __FILE_NAME__, __LINE__);
}

// Pass false for lock when the map's lock is already held.
void _dm_del(DataMap *dm, void *rec, bool lock)
{
    if (dm == nullptr || rec == nullptr || dm->smap->kind == SMAP_KIND_ARRAY) return;
    if (lock) DM_Lock(dm);
    dm->smap->ops->del(dm->smap, rec);
    if (lock) DM_Unlock(dm);
    auto *hdr = static_cast<DataMapRecordHeader *>(rec);
    // Queued after the unlink, so no new reader can reach the record while the earlier ones
    // finish.
    RCU_Call(dm->rcu, &hdr->rcu, _dm_free_record);
}

}  // namespace

void DM_RcuInit()
{
    uint32_t expected = 0;
    // Only the call that changes 0 to 1 runs the initialisation, so repeated calls do not reset a
    // context in use.
    if (g_dm_rcu_init.compare_exchange_strong(expected, 1)) RCU_Init(&g_dm_rcu);
}

RcuCtx *DM_GetDefaultRcu()
{
    DM_RcuInit();
    return &g_dm_rcu;
}

void DM_SetRcu(DataMap *dm, RcuCtx *rcu) { dm->rcu = rcu; }
RcuCtx *DM_GetRcu(DataMap *dm) { return dm->rcu; }

void *DM_NewRecord(DataMap *dm)
{
    void *p = MEM_Malloc(dm->smap->record_size, __FILE_NAME__, __LINE__);
    if (p) std::memset(p, 0, dm->smap->record_size);
    return p;
}

// Frees at once, without waiting for readers, so it suits records that were not added or that no
// reader can still hold.
void DM_FreeRecord(DataMap *, void *rec)
{
    if (rec) MEM_Free(rec, __FILE_NAME__, __LINE__);
}

int DM_Add(DataMap *dm, void *rec)
{
    DM_Lock(dm);
    int rc = dm->smap->ops->add(dm->smap, rec, 0);
    DM_Unlock(dm);
    return rc;
}

void DM_Del(DataMap *dm, void *rec) { _dm_del(dm, rec, true); }
void DM_DelNoLock(DataMap *dm, void *rec) { _dm_del(dm, rec, false); }

void DM_DelByKey(DataMap *dm, const void *key)
{
    if (dm == nullptr || dm->smap->kind == SMAP_KIND_ARRAY) return;
    DM_Lock(dm);
    void *rec = dm->smap->ops->find(dm->smap, key);
    // The lock has been held since the lookup, so no other locked deletion can take the record in
    // between.
    if (rec) _dm_del(dm, rec, false);
    DM_Unlock(dm);
}

// Removes without freeing: the record goes back to the caller, who must allow for readers that
// still hold it.
void DM_Unlink(DataMap *dm, void *rec)
{
    if (dm == nullptr || rec == nullptr || dm->smap->kind == SMAP_KIND_ARRAY) return;
    DM_Lock(dm);
    dm->smap->ops->del(dm->smap, rec);
    DM_Unlock(dm);
}

void *DM_Find(DataMap *dm, const void *key) { return dm ? dm->smap->ops->find(dm->smap, key) : nullptr; }

int DM_Walk(DataMap *dm, SMapWalkFn fn, void *user)
{
    if (dm == nullptr) {
        ERR_SET(RC_ERROR, "DM_Walk");
        return RC_ERROR;
    }
    dm->smap->ops->walk(dm->smap, fn, user);
    return 0;
}

void DM_Lock(DataMap *dm)
{
    if (dm->flags & DM_FLAG_LOCKED) MUTEX_LOCK(&dm->lock);
}

void DM_Unlock(DataMap *dm)
{
    if (dm->flags & DM_FLAG_LOCKED) MUTEX_Unlock(&dm->lock);
}

// The index goes back to DM_ReadUnlock. Without an RCU context it is -1, which the unlock ignores,
// so callers can pair the two calls unconditionally.
int DM_ReadLock(DataMap *dm)
{
    if (dm->rcu == nullptr) return -1;
    return static_cast<int>(RCU_ReadLock(dm->rcu));
}

void DM_ReadUnlock(DataMap *dm, int index)
{
    if (dm->rcu != nullptr && index >= 0) RCU_ReadUnlock(dm->rcu, static_cast<unsigned>(index));
}
