/*
 * Keeps a registry of data maps by name and moves their records between memory and one file per
 * map. A create function builds the structure map and hands it to _dm_create, which registers the
 * DataMap and then loads its file through DM_NewRecord and DM_Add. The registry lock guards the
 * name table and the reference counts, while a save reads the records inside a read section of the
 * map's RCU domain. DM_MNG_Init must succeed before that lock or table is touched, so creation and
 * lookups call it first.
 */
#include "framework/dm_mng.h"

#include "base/err_utl.h"
#include "base/map_hash.h"
#include "base/mem_alloc.h"
#include "base/smap_array.h"
#include "base/smap_hash.h"
#include "base/smap_list.h"
#include "base/sprintf_utl.h"
#include "base/txt_utl.h"
#include "base/vbuf_utl.h"
#include "framework/exec_utl.h"
#include "sys/file_utl.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

Map *g_registry;
Mutex g_registry_lock;
// 0 is not built, 1 is being built by one thread, 2 is ready; a failed build goes back to 0, so a
// later call tries again.
std::atomic<uint32_t> g_registry_init{0};

// Data-map names become file names: only plain relative names are read or
// written, so a map name can never reach outside "conf_dft/dm".
bool _dm_path(const DataMap *dm, char *path)
{
    if (!FILE_IsSafeName(dm->name) || std::strchr(dm->name, '/') != nullptr) return false;
    BS_Snprintf(path, DM_PATH_SIZE, "conf_dft/dm/%s", dm->name);
    return true;
}

// A missing file is no error. Records lie back to back without a count, so the file only makes
// sense with the record_size it was saved with: at 48 bytes each, a file of 100 bytes gives two
// records and a dropped tail of 4.
void _dm_load(DataMap *dm)
{
    char path[DM_PATH_SIZE];
    if (!_dm_path(dm, path)) return;
    FILE *fp = std::fopen(path, "rb");
    if (fp == nullptr) return;
    const uint32_t size = dm->smap->record_size;
    for (;;) {
        void *rec = DM_NewRecord(dm);
        if (rec == nullptr) break;
        // A short last record is dropped, and so is everything after a
        // record the map refuses.
        if (std::fread(rec, 1, size, fp) != size || DM_Add(dm, rec) != 0) {
            DM_FreeRecord(dm, rec);
            break;
        }
    }
    std::fclose(fp);
}

// Takes over smap: each failure path destroys it, so the callers have nothing to clean up. A name
// of 31 characters fits with its NUL; one of 32 is refused.
DataMap *_dm_create(const char *name, SMap *smap)
{
    if (smap == nullptr) return nullptr;
    if (name == nullptr || std::strlen(name) >= DM_NAME_SIZE || DM_MNG_Init() != 0) {
        smap->ops->destroy(smap, nullptr, nullptr);
        return nullptr;
    }
    auto *dm = static_cast<DataMap *>(MEM_Malloc(sizeof(DataMap), __FILE_NAME__, __LINE__));
    if (dm == nullptr) {
        smap->ops->destroy(smap, nullptr, nullptr);
        return nullptr;
    }
    std::memset(dm, 0, sizeof(*dm));
    TXT_Strlcpy(dm->name, name, sizeof(dm->name));
    dm->refs = 1;
    {
        // The lock stays held until smap, the map's own lock and its domain are set; a DM_MNG_Get
        // on another thread could otherwise find the entry with a null smap.
        MutexGuard g(&g_registry_lock, __FILE_NAME__, __LINE__);
        if (g_registry->ops->add(g_registry, dm->name, static_cast<uint32_t>(std::strlen(dm->name)), dm, 0) != 0) {
            MEM_Free(dm, __FILE_NAME__, __LINE__);
            smap->ops->destroy(smap, nullptr, nullptr);
            return nullptr;
        }
        MUTEX_InitRecursive(&dm->lock);
        dm->smap = smap;
        dm->rcu = DM_GetDefaultRcu();
    }
    _dm_load(dm);
    return dm;
}

// The structure map reads the key and writes its links inside each record,
// the ones loaded from a file included: both must lie within record_size.
bool _dm_layout_fits(unsigned record_size, unsigned header, unsigned key_len, unsigned key_off)
{
    // The sum is made in 64 bits because 32 would wrap: key_off 4294967292 with key_len 8 gives
    // 4294967300 and is refused, while a wrapped sum of 4 would pass.
    return record_size >= header && uint64_t{key_off} + key_len <= record_size;
}

}  // namespace

int DM_MNG_Init()
{
    uint32_t expected = 0;
    if (g_registry_init.load() == 2) return 0;
    // One thread moves 0 to 1 and builds; the others spin until the state leaves 1, then tell from
    // g_registry whether that build worked.
    if (!g_registry_init.compare_exchange_strong(expected, 1)) {
        while (g_registry_init.load() == 1) {}
        return g_registry ? 0 : RC_NO_MEMORY;
    }
    MUTEX_Init(&g_registry_lock);
    g_registry = map_hash_create(nullptr, 1024);
    if (g_registry == nullptr) {
        ERR_SET(RC_NO_MEMORY, "DM_MNG_Init");
        g_registry_init.store(0);
        return RC_NO_MEMORY;
    }
    g_registry_init.store(2);
    return 0;
}

int DM_Init()
{
    DM_MNG_Init();
    return 0;
}

DataMap *DM_CreateHash(const char *name, unsigned buckets, unsigned record_size, unsigned capacity, unsigned key_len,
                       unsigned key_off)
{
    if (!_dm_layout_fits(record_size, DM_RECORD_HEADER_SIZE, key_len, key_off)) return nullptr;
    SMap *m = smap_hash_create(buckets, key_len, key_off);
    if (m == nullptr) return nullptr;
    // Set before _dm_create, whose load already reads record_size bytes at a time.
    m->record_size = record_size;
    m->limit = capacity;
    return _dm_create(name, m);
}

DataMap *DM_CreateArray(const char *name, unsigned record_size, unsigned count)
{
    return _dm_create(name, smap_array_create(record_size, count));
}

DataMap *DM_CreateList(const char *name, unsigned record_size, unsigned capacity, unsigned key_len, unsigned key_off)
{
    // Deleting a record queues the header's RcuHead, whatever the kind.
    if (!_dm_layout_fits(record_size, DM_RECORD_HEADER_SIZE, key_len, key_off)) return nullptr;
    SMap *m = smap_list_create(key_len, key_off);
    if (m == nullptr) return nullptr;
    m->record_size = record_size;
    m->limit = capacity;
    return _dm_create(name, m);
}

// Takes no reference, so the pointer stays good only while another holder keeps the map alive.
DataMap *DM_MNG_Find(const char *name)
{
    if (name == nullptr || DM_MNG_Init() != 0) return nullptr;
    MutexGuard g(&g_registry_lock, __FILE_NAME__, __LINE__);
    return static_cast<DataMap *>(g_registry->ops->find(g_registry, name, static_cast<uint32_t>(std::strlen(name))));
}

DataMap *DM_MNG_Get(const char *name)
{
    if (name == nullptr || DM_MNG_Init() != 0) return nullptr;
    MutexGuard g(&g_registry_lock, __FILE_NAME__, __LINE__);
    auto *dm =
        static_cast<DataMap *>(g_registry->ops->find(g_registry, name, static_cast<uint32_t>(std::strlen(name))));
    // Counted under the lock that DM_MNG_Put also takes, so a map whose count has reached 0 is not
    // handed out again.
    if (dm) dm->refs++;
    return dm;
}

void DM_MNG_Put(DataMap *dm)
{
    if (dm == nullptr) return;
    {
        MutexGuard g(&g_registry_lock, __FILE_NAME__, __LINE__);
        // The last reference also takes the name out of the registry under the same lock; the rest
        // is torn down outside it, because no lookup can reach the map any more.
        if (--dm->refs != 0) return;
        g_registry->ops->del(g_registry, dm->name, static_cast<uint32_t>(std::strlen(dm->name)));
    }
    dm->smap->ops->destroy(dm->smap, nullptr, nullptr);
    MUTEX_Destroy(&dm->lock);
    MEM_Free(dm, __FILE_NAME__, __LINE__);
}

// The capacity is a minimum while the other properties must match exactly: a limit of 1000
// satisfies a request for 500 but not one for 2000. On a conflict the reference from DM_MNG_Get is
// given back and out stays untouched.
int _dm_mng_check(const char *name, unsigned kind, unsigned record_size, unsigned capacity, unsigned key_len,
                  unsigned key_off, DataMap **out)
{
    DataMap *dm = DM_MNG_Get(name);
    if (dm == nullptr) return RC_NOT_FOUND;
    const SMap *m = dm->smap;
    if (m->kind != kind || m->record_size != record_size || m->key_len != key_len || m->key_off != key_off ||
        m->limit < capacity) {
        ERR_SET(RC_ERROR, "_dm_mng_check");
        DM_MNG_Put(dm);
        return RC_CONFLICT;
    }
    *out = dm;
    return 0;
}

int DM_MNG_SaveDM(DataMap *dm)
{
    char path[DM_PATH_SIZE];
    if (!_dm_path(dm, path)) return 0;
    // The records are collected first and the file replaced in one step, so
    // a crash never leaves a half-written map behind; when memory runs out
    // the old file stays as it was.
    VBuf data{};
    data.flags = VBUF_FLAG_DOUBLE;
    int rc = 0;
    const uint32_t size = dm->smap->record_size;
    // The read section keeps deleted records from being freed while they are copied. It ends
    // before the file is written, so slow disk work does not hold back those frees.
    int idx = DM_ReadLock(dm);
    SMapCursor cur{};
    while (void *rec = dm->smap->ops->next(dm->smap, &cur)) {
        if (VBUF_CatBuf(&data, rec, size) != 0) {
            rc = RC_NO_MEMORY;
            break;
        }
    }
    DM_ReadUnlock(dm, idx);
    if (rc == 0)
        rc = FILE_WriteFileAtomic(path, VBUF_GetData(&data), VBUF_GetLength(&data), FILE_ATOMIC_MKDIRS);
    else
        ERR_SET(rc, "DM_MNG_SaveDM");
    VBUF_Free(&data);
    return rc;
}

int DM_MNG_CmdSaveDM(int argc, char **argv, CmdCtx *)
{
    DataMap *dm = argc > 2 ? DM_MNG_Get(argv[2]) : nullptr;
    if (dm == nullptr) {
        ERR_SET(RC_NOT_FOUND, "DM_MNG_CmdSaveDM");
        return RC_NOT_FOUND;
    }
    const int rc = DM_MNG_SaveDM(dm);
    if (rc != 0) {
        EXEC_Printf(" Save of data map %s failed (%d): %s\r\n", argv[2], rc, ERR_GetInfo());
        EXEC_Flush();
    }
    DM_MNG_Put(dm);
    return rc;
}

int DM_MNG_CmdShow(int, char **, CmdCtx *)
{
    if (DM_MNG_Init() != 0) return 0;
    // Held for the whole walk: DM_MNG_Put needs it to remove a map, so no listed DataMap is freed
    // while its line is printed.
    MutexGuard g(&g_registry_lock, __FILE_NAME__, __LINE__);
    g_registry->ops->walk(
        g_registry,
        [](MapItem *e, void *) -> int {
            auto *dm = static_cast<DataMap *>(e->value);
            EXEC_Printf(" type:%u, name:%s, nsize:%u, capacity:%u, count:%u \r\n", unsigned{dm->smap->kind}, dm->name,
                        dm->smap->record_size, dm->smap->limit, dm->smap->ops->count(dm->smap));
            return 0;
        },
        nullptr);
    return 0;
}
