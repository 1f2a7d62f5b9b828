// The data-map registry: maps by name, created with their records loaded
// from "conf_dft/dm/<name>" and written back there by a command.
#pragma once

#include "framework/cmd_exp.h"
#include "framework/dm_map.h"

int DM_MNG_Init();  // -10 without memory
int DM_Init();      // module-initialisation step: DM_MNG_Init, 0

DataMap *DM_CreateHash(const char *name, unsigned buckets, unsigned record_size, unsigned capacity, unsigned key_len,
                       unsigned key_off);
DataMap *DM_CreateArray(const char *name, unsigned record_size, unsigned count);
DataMap *DM_CreateList(const char *name, unsigned record_size, unsigned capacity, unsigned key_len, unsigned key_off);

DataMap *DM_MNG_Find(const char *name);
DataMap *DM_MNG_Get(const char *name);  // with a reference
void DM_MNG_Put(DataMap *dm);           // the last reference removes and frees the map

// 0 with the referenced map in out; -20 no such map; -23 a property differs.
int _dm_mng_check(const char *name, unsigned kind, unsigned record_size, unsigned capacity, unsigned key_len,
                  unsigned key_off, DataMap **out);

// Writes the map to its file, replaced at once: 0 (also for a map without a
// file); -10 without memory; else FILE_WriteFileAtomic's failure (the old
// file is kept).
int DM_MNG_SaveDM(DataMap *dm);
// The command: saves the map named by argv[2]; -20 no such map, else the
// save's result, a failure also printed with its reason.
int DM_MNG_CmdSaveDM(int argc, char **argv, CmdCtx *ctx);
int DM_MNG_CmdShow(int argc, char **argv, CmdCtx *ctx);
