// The facade through which callers change a longest-prefix match table:
// it masks addresses to their length and, when switched on, keeps a
// recording of every added prefix in a Map, from which a delete finds its
// own replacement. Nothing in the system switches the recording on.
#pragma once

#include "acl/lpm_utl.h"

#include <cstdint>

// One recorded prefix; address, length and the three zero bytes are the
// 8-byte Map key.
struct LpmRecord {
    uint32_t address;  // masked to length
    uint8_t length;
    uint8_t zero[3];
    uint64_t value;
};

using LpmRecordFn = int (*)(uint32_t address, uint32_t length, uint32_t value_low, uint32_t value_high, void *user);

// 0; -1 (length outside 1..32, or no free child table); with recording also
// -3 (already recorded) and -10 (recorded, "lpm_common.c"). Only the low 24
// bits of the value are kept in the table.
int LPM_Add(LpmTable *t, uint32_t address, uint32_t length, uint64_t value);
// Deletes a prefix, putting the replacement (rep_length, rep_value; both 0
// for none) where it was the longest match; with recording the longest
// recorded prefix that contains it is the replacement instead. The result
// carries no meaning.
int LPM_Del(LpmTable *t, uint32_t address, uint32_t length, uint32_t rep_length, uint64_t rep_value);
// Frees the recording and the table's own array, and zeroes the record.
void LPM_Destroy(LpmTable *t);
// Clears the recording and the table; strides must be set again.
void LPM_Reset(LpmTable *t);
// 0, or -10 (recorded).
int LPM_EnableRecording(LpmTable *t);
// 0 with the value, -2 when not recorded, -34 when recording is off (both recorded).
int LPM_FindRecording(LpmTable *t, uint32_t address, uint32_t length, uint64_t *value);
// 0 after fn for every record, -34 (recorded) when recording is off.
int LPM_WalkRecording(LpmTable *t, LpmRecordFn fn, void *user);
