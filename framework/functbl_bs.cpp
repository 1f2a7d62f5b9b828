#include "framework/functbl_bs.h"

#include "base/err_utl.h"
#include "base/list_utl.h"
#include "base/mem_alloc.h"
#include "base/mutex_utl.h"
#include "base/txt_utl.h"

#include <cstring>

namespace {

enum { FUNCTBL_BUCKETS = 256 };

struct FuncTblEntry {
    ListNode node;  // link in its bucket; node.owner is the bucket
    const char *name;
    const char *data;
    int value;
    FuncTblFn fn;
};

struct FuncTbl {
    ListHead buckets[FUNCTBL_BUCKETS];
    Mutex mutex;

    FuncTbl()
    {
        for (ListHead &b : buckets) LIST_Init(&b);
        MUTEX_InitRecursive(&mutex);
    }
};

// Built on first use, so callers from other static constructors find it
// ready whatever the order of construction. Never destroyed: functions may
// be looked up while the process exits.
FuncTbl &_table()
{
    static FuncTbl *table = new FuncTbl();
    return *table;
}

// The low 8 bits of the sum of the name's bytes.
unsigned _bucket(const char *name)
{
    unsigned sum = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) sum += *p;
    return sum & (FUNCTBL_BUCKETS - 1);
}

// Entries are appended, so the walk from the first meets them in the order
// they were added. Called with the mutex held.
FuncTblEntry *_find(FuncTbl &t, const char *name)
{
    LIST_FOREACH(&t.buckets[_bucket(name)], node)
    {
        FuncTblEntry *e = LIST_ENTRY(node, FuncTblEntry, node);
        if (std::strcmp(e->name, name) == 0) return e;
    }
    return nullptr;
}

}  // namespace

void FUNCTBL_Init() { (void)_table(); }

int FUNCTBL_Add(const char *name, FuncTblFn fn, int value, const char *data)
{
    if (!name || !fn) {
        ERR_SET(RC_NULL_PARAM, nullptr);
        return RC_NULL_PARAM;
    }
    auto *e = static_cast<FuncTblEntry *>(MEM_Malloc(sizeof(FuncTblEntry), __FILE_NAME__, __LINE__));
    if (!e) {
        ERR_SET(RC_NO_MEMORY, name);
        return RC_NO_MEMORY;
    }
    std::memset(e, 0, sizeof(*e));
    e->name = name;
    e->data = data;
    e->value = value;
    e->fn = fn;
    FuncTbl &t = _table();
    MutexGuard guard(&t.mutex, __FILE_NAME__, __LINE__);
    LIST_Append(&t.buckets[_bucket(name)], &e->node);
    return RC_OK;
}

int FUNCTBL_Del(const char *name)
{
    if (!name) return RC_OK;
    FuncTbl &t = _table();
    FuncTblEntry *e;
    {
        MutexGuard guard(&t.mutex, __FILE_NAME__, __LINE__);
        e = _find(t, name);
        if (e) LIST_Unlink(&e->node);
    }
    // Lookups hand out the function, never the entry, so it can go at once.
    if (e) MEM_Free(e, __FILE_NAME__, __LINE__);
    return RC_OK;
}

FuncTblFn FUNCTBL_Find(const char *name, int *value, char *data, size_t data_size)
{
    if (!name) return nullptr;
    FuncTbl &t = _table();
    MutexGuard guard(&t.mutex, __FILE_NAME__, __LINE__);
    FuncTblEntry *e = _find(t, name);
    if (!e) return nullptr;
    if (value) *value = e->value;
    if (data) TXT_Strlcpy(data, e->data ? e->data : "", data_size);
    return e->fn;
}

intptr_t FUNCTBL_CallArgs(const char *name, unsigned count, const uint64_t *args)
{
    if (count > FUNCTBL_ARG_MAX) {
        BS_WARN("Args count is too large!");
        return RC_ERROR;
    }
    FuncTblFn fn = FUNCTBL_Find(name, nullptr, nullptr, 0);
    if (!fn) return RC_NO_SUCH;
    uint64_t a[FUNCTBL_ARG_MAX] = {};
    for (unsigned i = 0; i < count && args; ++i) a[i] = args[i];
    return fn(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
}
