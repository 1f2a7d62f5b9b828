/*
 * Implements the store operations on an XML document held in memory. Each operation takes the
 * store's lock, finds the table below the top element, scans its records for one whose attributes
 * match the given pairs, and then works on that record or on its "ul" element, which holds the
 * fields. Changes stay in memory until a save or the close. Opening parses the file and ties the
 * document, the lock and the operation table together, and reloading swaps in a freshly parsed
 * document under the same lock.
 */
#include "framework/dc_xml.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "base/mutex_utl.h"
#include "base/txt_lib.h"
#include "base/txt_utl.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Several threads share a store (the users store of the web front ends), so
// every operation runs under one recursive lock; recursive because walk
// callbacks may call the store again.
struct DcXml {
    Mutex lock;
    XmlcDoc *doc;
};

// Holds the lock to the end of the enclosing scope, so early returns release it too. It declares a
// fixed variable name and can therefore stand once per scope.
#define DC_GUARD(x) MutexGuard _guard(&(x)->lock, __FILE_NAME__, __LINE__)

DcXml *_b(void *backend) { return static_cast<DcXml *>(backend); }

// Callers hold the lock. Null for a null name, which lets the record lookups treat it like a
// missing table.
MkvMark *_table(DcXml *x, const char *table)
{
    if (!table) return nullptr;
    const char *names[] = {"XML", table};
    MkvPath path{2, names};
    return XMLC_GetMark(x->doc, &path);
}

// Tests a subset: a record with a=1 and b=2 matches the single pair a=1, and with no pairs at all
// each record matches. A pair with a null name or value matches nothing.
bool _matches(MkvMark *record, const DcPairs *pairs)
{
    uint32_t n = pairs ? (pairs->count < DC_WALK_MAX_PAIRS ? pairs->count : DC_WALK_MAX_PAIRS) : 0;
    for (uint32_t i = 0; i < n; ++i) {
        const DcPair &p = pairs->pairs[i];
        if (!p.name || !p.value) return false;
        const char *v = XMLC_GetKeyInMark(record, p.name);
        if (!v || std::strcmp(v, p.value) != 0) return false;
    }
    return true;
}

// Returns the first match in list order, so pairs that fit several records select the earliest
// one.
MkvMark *_find(DcXml *x, const char *table, const DcPairs *pairs)
{
    MkvMark *t = _table(x, table);
    if (!t) return nullptr;
    for (ListLink *l = t->marks.ring.next; l != &t->marks.ring; l = l->next) {
        // The list link's address is used as the mark's address, so the link has to stay the first
        // member of MkvMark.
        MkvMark *record = reinterpret_cast<MkvMark *>(l);
        if (_matches(record, pairs)) return record;
    }
    return nullptr;
}

// The record's "ul", made when missing (reads included, as the file format
// has always done).
int _fields(DcXml *x, const char *table, const DcPairs *pairs, MkvMark **ul)
{
    MkvMark *record = _find(x, table, pairs);
    if (!record) return RC_NOT_FOUND;
    *ul = XMLC_FindMark(x->doc, record, "ul");
    if (!*ul) *ul = XMLC_AppendMark(x->doc, record, "ul");
    return *ul ? RC_OK : RC_NO_MEMORY;
}

void _close(void *backend)
{
    DcXml *x = _b(backend);
    {
        DC_GUARD(x);
        XMLC_Close(x->doc);
        x->doc = nullptr;
    }
    MUTEX_Destroy(&x->lock);
    MEM_FREE(x);
}

int _create_table(void *backend, const char *table)
{
    DcXml *x = _b(backend);
    DC_GUARD(x);
    if (!table) return RC_NULL_PARAM;
    const char *names[] = {"XML", table};
    MkvPath path{2, names};
    return XMLC_AddMark(x->doc, &path);
}

int _del_table(void *backend, const char *table)
{
    DcXml *x = _b(backend);
    DC_GUARD(x);
    if (!table) return RC_NULL_PARAM;
    const char *names[] = {"XML", table};
    MkvPath path{2, names};
    // Folds the document layer's failures into the one code the store interface promises.
    return XMLC_DelMark(x->doc, &path) == RC_OK ? RC_OK : RC_NO_SUCH;
}

int _add_record(void *backend, const char *table, const DcPairs *pairs)
{
    DcXml *x = _b(backend);
    DC_GUARD(x);
    // Since the match is a subset test, a new record with a=1 is refused when one with a=1 and b=2
    // exists. With no pairs, it is refused as soon as the table holds a record.
    if (_find(x, table, pairs)) return RC_ALREADY_EXIST;
    MkvMark *t = _table(x, table);
    if (!t) return RC_NOT_INIT;
    MkvMark *li = XMLC_AppendMark(x->doc, t, "li");
    if (!li) return RC_NO_MEMORY;
    uint32_t n = pairs ? (pairs->count < DC_WALK_MAX_PAIRS ? pairs->count : DC_WALK_MAX_PAIRS) : 0;
    for (uint32_t i = 0; i < n; ++i) {
        int rc = XMLC_SetKeyInMark(li, pairs->pairs[i].name, pairs->pairs[i].value);
        if (rc != RC_OK) {
            // Takes the half-built record out again, so a refused pair leaves no partial record
            // that later lookups could match.
            MKV_FreeMark(t, li);
            return rc == RC_BAD_PARAMS ? RC_BAD_PARAMS : RC_ERROR;
        }
    }
    return RC_OK;
}

int _has_record(void *backend, const char *table, const DcPairs *pairs)
{
    DcXml *x = _b(backend);
    DC_GUARD(x);
    return _find(x, table, pairs) ? 1 : 0;
}

int _del_record(void *backend, const char *table, const DcPairs *pairs)
{
    DcXml *x = _b(backend);
    DC_GUARD(x);
    MkvMark *record = _find(x, table, pairs);
    // A match proves that the table exists, so this second lookup finds it again under the same
    // lock.
    if (record) MKV_FreeMark(_table(x, table), record);
    return RC_OK;
}

// The output is written only on success; on an error the caller's variable keeps its old value. A
// null output still checks that the field exists and is a number.
int _get_uint(void *backend, const char *table, const DcPairs *pairs, const char *field, uint32_t *out)
{
    DcXml *x = _b(backend);
    DC_GUARD(x);
    MkvMark *ul = nullptr;
    int rc = _fields(x, table, pairs, &ul);
    if (rc != RC_OK) return rc;
    const char *v = XMLC_GetKeyInMark(ul, field);
    if (!v) return RC_NO_SUCH;
    uint32_t n = 0;
    if (TXT_Atoui(v, &n) != RC_OK) return RC_ERROR;
    if (out) *out = n;
    return RC_OK;
}

// The lock is released on return, so it does not protect the text behind the returned pointer.
const char *_get_string(void *backend, const char *table, const DcPairs *pairs, const char *field)
{
    DcXml *x = _b(backend);
    DC_GUARD(x);
    MkvMark *ul = nullptr;
    if (_fields(x, table, pairs, &ul) != RC_OK) return nullptr;
    return XMLC_GetKeyInMark(ul, field);
}

int _copy_string(void *backend, const char *table, const DcPairs *pairs, const char *field, char *buf, uint32_t size)
{
    DcXml *x = _b(backend);
    DC_GUARD(x);
    MkvMark *ul = nullptr;
    int rc = _fields(x, table, pairs, &ul);
    if (rc != RC_OK) return rc;
    const char *v = XMLC_GetKeyInMark(ul, field);
    if (!v) return RC_NO_SUCH;
    // A null buffer or a size of 0 copies nothing yet still returns 0, which makes the call usable
    // as a test for the field. With size 4, "admin" arrives as "adm".
    if (buf && size) TXT_Strlcpy(buf, v, size);
    return RC_OK;
}

int _set_string(void *backend, const char *table, const DcPairs *pairs, const char *field, const char *text)
{
    DcXml *x = _b(backend);
    DC_GUARD(x);
    MkvMark *ul = nullptr;
    int rc = _fields(x, table, pairs, &ul);
    // A missing record keeps its own code, while failing to create the "ul" element becomes the
    // general error.
    if (rc != RC_OK) return rc == RC_NOT_FOUND ? rc : RC_ERROR;
    rc = XMLC_SetKeyInMark(ul, field, text);
    if (rc == RC_OK || rc == RC_BAD_PARAMS) return rc;
    return RC_ERROR;
}

// Takes no lock itself, since it touches no store data before _set_string locks. The longest
// value, 4294967295, needs 11 bytes with its terminator.
int _set_uint(void *backend, const char *table, const DcPairs *pairs, const char *field, uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%u", value);
    return _set_string(backend, table, pairs, field, text);
}

int _reserved(void *, void *, void *, void *) { return RC_NOT_SUPPORT; }

int _walk_tables(void *backend, DcTableWalkFunc fn, void *user)
{
    DcXml *x = _b(backend);
    DC_GUARD(x);
    const char *names[] = {"XML"};
    MkvPath path{1, names};
    MkvMark *top = XMLC_GetMark(x->doc, &path);
    if (!top || !fn) return RC_OK;
    // The next table is taken before the call so that the callback may
    // delete the one it was given.
    for (ListLink *l = top->marks.ring.next, *next; l != &top->marks.ring; l = next) {
        next = l->next;
        if (fn(reinterpret_cast<MkvMark *>(l)->name, user) < 0) break;
    }
    return RC_OK;
}

// The lock is held through the callbacks. A callback may delete the record it was given, but must
// leave the following one alone because the walk already points to it. A missing table counts as
// an empty walk.
int _walk_records(void *backend, const char *table, DcRecordWalkFunc fn, void *user)
{
    DcXml *x = _b(backend);
    DC_GUARD(x);
    MkvMark *t = _table(x, table);
    if (!t || !fn) return RC_OK;
    for (ListLink *l = t->marks.ring.next, *next; l != &t->marks.ring; l = next) {
        next = l->next;
        MkvMark *record = reinterpret_cast<MkvMark *>(l);
        DcPairs pairs{};
        // Keys in name order; a hand-edited record with more than the walk
        // can carry passes its first 32 names.
        const char *name = nullptr;
        // The name serves as the cursor: each step looks for the key after it, starting from null.
        // Names and values are pointers into the document, not copies.
        while (pairs.count < DC_WALK_MAX_PAIRS && XMLC_GetNextKeyInMark(record, &name) == RC_OK) {
            pairs.pairs[pairs.count].name = name;
            pairs.pairs[pairs.count].value = XMLC_GetKeyInMark(record, name);
            ++pairs.count;
        }
        if (fn(&pairs, user) < 0) break;
    }
    return RC_OK;
}

int _save(void *backend)
{
    DcXml *x = _b(backend);
    DC_GUARD(x);
    return XMLC_Save(x->doc);
}

// Filled by position, so the order must follow the members of DcOps. Its address also identifies
// XML stores in DC_XML_Reload.
const DcOps kXmlOps = {
    _close,       _create_table, _del_table,  _add_record, _has_record,  _del_record,   _get_uint, _get_string,
    _copy_string, _set_uint,     _set_string, _reserved,   _walk_tables, _walk_records, _save,
};

}  // namespace

DcStore *DC_XML_Open(const char *path)
{
    auto *dc = static_cast<DcStore *>(MEM_MALLOC(sizeof(DcStore)));
    if (!dc) return nullptr;
    auto *x = static_cast<DcXml *>(MEM_MALLOC(sizeof(DcXml)));
    if (!x) {
        MEM_FREE(dc);
        return nullptr;
    }
    std::memset(x, 0, sizeof *x);
    // The zeros are the sorted and readonly settings, which a reload later takes from the
    // document.
    x->doc = _XMLC_Parse(path, 0, 0);
    if (!x->doc) {
        MEM_FREE(x);
        MEM_FREE(dc);
        return nullptr;
    }
    // Set up only after the parse has succeeded, so the failure paths above have no mutex to
    // destroy.
    MUTEX_InitRecursive(&x->lock);
    dc->ops = &kXmlOps;
    dc->backend = x;
    return dc;
}

int DC_XML_Reload(DcStore *dc)
{
    // Comparing the table's address makes sure that the backend pointer really is a DcXml before
    // it is cast.
    if (!dc || dc->ops != &kXmlOps) return RC_NULL_PARAM;
    DcXml *x = _b(dc->backend);
    DC_GUARD(x);
    if (!x->doc || !x->doc->path) return RC_NULL_PARAM;
    // The new document is parsed before the old one goes, both because the path belongs to the old
    // one and because a failed parse must leave the store usable.
    XmlcDoc *doc = _XMLC_Parse(x->doc->path, x->doc->sorted, x->doc->readonly);
    if (!doc) return RC_CANNOT_OPEN;
    // Discarded rather than closed, so the changes being dropped are not written to the file that
    // was just read.
    XMLC_Discard(x->doc);
    x->doc = doc;
    return RC_OK;
}

VBufString *DC_XML_ToString(XmlcDoc *doc) { return XMLC_ToString(doc); }
