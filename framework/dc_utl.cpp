/*
 * Forwards each record store call to the back end through the operation table in the handle,
 * passing the back end's own pointer along. A null store is answered here, before the table is
 * touched, with an error code, 0 or a null pointer depending on the return type. Arguments other
 * than the store go through unchecked, so their rules are the back end's. The pair lookup at the
 * end needs no store and serves walk callbacks that pick a key out of a record.
 */
#include "framework/dc_utl.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"

#include <cstring>

// The back end is closed first because its pointer is reached through the handle, which is freed
// last. The handle must not be used afterwards.
void DC_Close(DcStore *dc)
{
    if (!dc) return;
    if (dc->ops && dc->ops->close) dc->ops->close(dc->backend);
    MEM_FREE(dc);
}

int DC_CreateTable(DcStore *dc, const char *table)
{
    return dc ? dc->ops->create_table(dc->backend, table) : RC_NULL_PARAM;
}

int DC_DelTable(DcStore *dc, const char *table) { return dc ? dc->ops->del_table(dc->backend, table) : RC_NULL_PARAM; }

int DC_AddRecord(DcStore *dc, const char *table, const DcPairs *pairs)
{
    return dc ? dc->ops->add_record(dc->backend, table, pairs) : RC_NULL_PARAM;
}

// A null store gives 0, which a caller cannot tell from a record that does not exist.
int DC_HasRecord(DcStore *dc, const char *table, const DcPairs *pairs)
{
    return dc ? dc->ops->has_record(dc->backend, table, pairs) : 0;
}

int DC_DelRecord(DcStore *dc, const char *table, const DcPairs *pairs)
{
    return dc ? dc->ops->del_record(dc->backend, table, pairs) : RC_NULL_PARAM;
}

int DC_GetUint(DcStore *dc, const char *table, const DcPairs *pairs, const char *field, uint32_t *out)
{
    return dc ? dc->ops->get_uint(dc->backend, table, pairs, field, out) : RC_NULL_PARAM;
}

const char *DC_GetString(DcStore *dc, const char *table, const DcPairs *pairs, const char *field)
{
    return dc ? dc->ops->get_string(dc->backend, table, pairs, field) : nullptr;
}

// The copy is made inside the back end's operation, so with the XML back end it happens under the
// store's lock and the result stays valid after later changes.
int DC_CopyString(DcStore *dc, const char *table, const DcPairs *pairs, const char *field, char *buf, uint32_t size)
{
    return dc ? dc->ops->copy_string(dc->backend, table, pairs, field, buf, size) : RC_NULL_PARAM;
}

int DC_SetUint(DcStore *dc, const char *table, const DcPairs *pairs, const char *field, uint32_t value)
{
    return dc ? dc->ops->set_uint(dc->backend, table, pairs, field, value) : RC_NULL_PARAM;
}

int DC_SetString(DcStore *dc, const char *table, const DcPairs *pairs, const char *field, const char *text)
{
    return dc ? dc->ops->set_string(dc->backend, table, pairs, field, text) : RC_NULL_PARAM;
}

int DC_Reserved(DcStore *dc, void *a, void *b, void *c)
{
    return dc ? dc->ops->reserved(dc->backend, a, b, c) : RC_NULL_PARAM;
}

// With the XML back end the result stays 0 even when the callback ends the walk early, so a
// callback reports its outcome through user.
int DC_WalkTables(DcStore *dc, DcTableWalkFunc fn, void *user)
{
    return dc ? dc->ops->walk_tables(dc->backend, fn, user) : RC_NULL_PARAM;
}

int DC_WalkRecords(DcStore *dc, const char *table, DcRecordWalkFunc fn, void *user)
{
    return dc ? dc->ops->walk_records(dc->backend, table, fn, user) : RC_NULL_PARAM;
}

int DC_Save(DcStore *dc) { return dc ? dc->ops->save(dc->backend) : RC_NULL_PARAM; }

// A pair found with a null value looks the same as a missing name.
const char *DC_GetPairValue(const DcPairs *pairs, const char *name)
{
    if (!pairs || !name) return nullptr;
    // Keeps the loop inside the fixed array: a count of 40 is read as 32.
    uint32_t n = pairs->count < DC_WALK_MAX_PAIRS ? pairs->count : DC_WALK_MAX_PAIRS;
    for (uint32_t i = 0; i < n; ++i)
        if (pairs->pairs[i].name && !std::strcmp(pairs->pairs[i].name, name)) return pairs->pairs[i].value;
    return nullptr;
}
