// Record store front end: named tables of records, each record found by a
// set of key pairs and holding named text fields, behind a table of fifteen
// operations. The only back end keeps the store as an XML document
// (framework/dc_xml.h).
//
// Thread use: the XML back end holds a recursive lock around every
// operation, so several threads may share a store and walk callbacks may call
// it again. DC_GetString returns a pointer into the document that the next
// change may free: threads sharing a store use DC_CopyString instead.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t DC_WALK_MAX_PAIRS = 32;

struct DcPair {
    const char *name;
    const char *value;
};

// The key pairs that identify a record; callers build it on the stack for
// lookups (count pairs follow).
struct DcPairs {
    uint32_t count;
    DcPair pairs[DC_WALK_MAX_PAIRS];
};

typedef int (*DcTableWalkFunc)(const char *table, void *user);
typedef int (*DcRecordWalkFunc)(const DcPairs *pairs, void *user);

struct DcOps {
    void (*close)(void *backend);
    int (*create_table)(void *backend, const char *table);
    int (*del_table)(void *backend, const char *table);
    int (*add_record)(void *backend, const char *table, const DcPairs *pairs);
    int (*has_record)(void *backend, const char *table, const DcPairs *pairs);
    int (*del_record)(void *backend, const char *table, const DcPairs *pairs);
    int (*get_uint)(void *backend, const char *table, const DcPairs *pairs, const char *field, uint32_t *out);
    const char *(*get_string)(void *backend, const char *table, const DcPairs *pairs, const char *field);
    int (*copy_string)(void *backend, const char *table, const DcPairs *pairs, const char *field, char *buf,
                       uint32_t size);
    int (*set_uint)(void *backend, const char *table, const DcPairs *pairs, const char *field, uint32_t value);
    int (*set_string)(void *backend, const char *table, const DcPairs *pairs, const char *field, const char *text);
    int (*reserved)(void *backend, void *a, void *b, void *c);
    int (*walk_tables)(void *backend, DcTableWalkFunc fn, void *user);
    int (*walk_records)(void *backend, const char *table, DcRecordWalkFunc fn, void *user);
    int (*save)(void *backend);
};

struct DcStore {
    const DcOps *ops;
    void *backend;
};

void DC_Close(DcStore *dc);                          // saves, frees the back end and the handle; null ignored
int DC_CreateTable(DcStore *dc, const char *table);  // 0 (also when it exists), -10, -13
int DC_DelTable(DcStore *dc, const char *table);     // 0 or -2
// 0; -3 a record with these pairs exists; -34 no such table; -10; -13 a
// name or value the file cannot hold; -1.
int DC_AddRecord(DcStore *dc, const char *table, const DcPairs *pairs);
int DC_HasRecord(DcStore *dc, const char *table, const DcPairs *pairs);  // 1 or 0
int DC_DelRecord(DcStore *dc, const char *table, const DcPairs *pairs);  // 0, also when missing
// Field access adds an empty "ul" element to a record that has none, reads
// included. -20 no record; -2 no field; -1 not a number.
int DC_GetUint(DcStore *dc, const char *table, const DcPairs *pairs, const char *field, uint32_t *out);
// Pointer into the document: single-threaded use only (see above).
const char *DC_GetString(DcStore *dc, const char *table, const DcPairs *pairs, const char *field);
// Cut to size without an error: 0, -20, -2.
int DC_CopyString(DcStore *dc, const char *table, const DcPairs *pairs, const char *field, char *buf, uint32_t size);
int DC_SetUint(DcStore *dc, const char *table, const DcPairs *pairs, const char *field, uint32_t value);
// 0; -20 no record; -13 a value the file cannot hold; -1 no memory.
int DC_SetString(DcStore *dc, const char *table, const DcPairs *pairs, const char *field, const char *text);
int DC_Reserved(DcStore *dc, void *a, void *b, void *c);  // -7 for the XML back end
// Negative callback results stop the walks. Record pairs are in name order
// and valid only during the callback.
int DC_WalkTables(DcStore *dc, DcTableWalkFunc fn, void *user);
int DC_WalkRecords(DcStore *dc, const char *table, DcRecordWalkFunc fn, void *user);
int DC_Save(DcStore *dc);

const char *DC_GetPairValue(const DcPairs *pairs, const char *name);  // first of that name, or null
