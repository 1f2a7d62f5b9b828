// The plug-in manager: extension modules in shared libraries, described by
// the section file "plug_config.ini" of the work directory. At start-up every
// plug-in marked for loading is opened and all loaded plug-ins are driven
// together through eleven numbered load stages; their command-definition
// files are registered and their configuration files replayed at fixed
// stages. The manager's current stage (the load stage) tells other modules
// whether start-up is still running: 0 until the file has been processed,
// 11 afterwards, so 10 and below means "still starting".
//
// The same module keeps the process key and index (from the instance counter
// file), which "show process-key" prints and the telnet server reads.
//
// Everything except the process key runs on the main thread during start-up
// or under the command interpreter's serialisation: no lock is taken.
#pragma once

#include <cstdint>

struct Cff;
struct CmdCtx;

// The links every list member starts with; the manager is the list head.
struct PlugLink {
    PlugLink *next;
    PlugLink *prev;
};

struct PlugMgr {
    PlugLink link;   // next: the newest plug-in, prev: the oldest
    uint32_t count;  // loaded plug-ins
    uint32_t stage;  // the current load stage
};

struct PlugNode {
    PlugLink link;
    PlugMgr *owner;
    char *name;  // own copy of the section name
    char *path;  // own copy of the library path
    void *lib;   // dynamic-library handle
};

// What Plug_Stage receives.
struct PlugCtx {
    Cff *cfg;          // the open "plug_config.ini"
    const char *name;  // the plug-in's section name
    PlugNode *node;
};

enum {
    PLUG_STAGE_LAST = 11,  // the stage start-up ends in
    PLUG_STAGE_UNLOAD_FIRST = 12,
    PLUG_STAGE_UNLOAD_LAST = 14,
    PLUG_PATH_SIZE = 256,  // library, configuration and save paths
    PROCESS_KEY_MAX = 255,
};

// Reasons of PLUG_Entry.
enum { PLUG_REASON_ATTACH = 0, PLUG_REASON_DETACH = 3 };

extern "C" {
// The optional entry points of a plug-in library, looked up by these names.
// "PLUG_Entry": called with PLUG_REASON_ATTACH after opening and
// PLUG_REASON_DETACH before closing; the third argument is always null.
typedef int (*PlugEntryFunc)(void *lib, int reason, void *reserved);
// "PlugMain": called after opening; non-zero refuses the plug-in.
typedef int (*PlugMainFunc)(const char *lib_path, const char *conf_dir, const char *save_dir);
// "Plug_Stage": called at each stage; a negative result is reported only.
typedef int (*PlugStageFunc)(int stage, PlugCtx *ctx);
}

// --- the manager ---------------------------------------------------------------

void PlugMgr_Init(PlugMgr *m);  // empty list, count 0, stage 0
// Runs the start-up sequence over the section file: loads every section whose
// "load" is non-zero, then stages 1 to 11 for all loaded plug-ins. 0, or -5
// (recorded, stage left alone) when the file cannot be opened.
int PlugMgr_LoadByCfgFile(PlugMgr *m, const char *path);
// Loads the plug-in of section name and runs stages 1 to 11 for it alone (the
// manager's stage does not change). 0 at once when it is loaded already; -1
// (recorded) when the file cannot be opened; else 0, whether the load
// succeeded or not (failures are printed).
int PlugMgr_LoadManual(PlugMgr *m, const char *path, const char *name);
// Removes a loaded plug-in whose section allows it ("hot_remove" non-zero):
// stages 12 and 13, its command files unregistered, stage 14, then the
// library is closed. 0; -20 not loaded; -5 file cannot be opened; -7 with
// "Not support hot remove \r\n" on the current channel when not allowed.
int PlugMgr_Unload(PlugMgr *m, const char *path, const char *name);
// The loaded plug-in of that name, or null.
PlugNode *PlugMgr_Find(PlugMgr *m, const char *name);
// The section's "save_path", else its "conf_path", else null.
const char *PlugMgr_GetSavePath(const PlugCtx *plug);

// 1 when this build can load libraries at all (0: every load fails).
int PlugMgr_CanLoad();

// The directory that "file", "conf_path" and "save_path" are relative to:
// the executable's directory unless a test sets another (null: back to it).
void PlugMgr_SetBaseDir(const char *dir);
const char *PlugMgr_GetBaseDir();

// --- the process's manager ----------------------------------------------------

// Init-table step: empties the process's manager and loads "plug_config.ini"
// of the work directory. PlugMgr_LoadByCfgFile's result.
int PLUGCT_Init();
// The load with a given file instead of the work directory's.
int PLUGCT_InitFrom(const char *path);
PlugMgr *PLUGCT_GetMgr();
// The process's load stage; any thread may read it.
uint32_t PLUGCT_GetLoadStage();
// Sets the load stage without loading anything (tests of modules that
// behave differently during start-up).
void PLUGCT_SetLoadStage(uint32_t stage);

// --- the process key ----------------------------------------------------------

void ProcessKey_Set(const char *text);  // at most 255 characters kept; null clears
const char *ProcessKey_Get();
void ProcessKey_SetIndex(int32_t index);
int32_t ProcessKey_GetIndex();  // -1 until set (the counter file could not be read)

extern "C" {
// "load plugin <name>": PlugMgr_LoadManual on the work directory's
// "plug_config.ini". -1 with fewer than three words, else 0.
int PLUGCT_LoadPlug(int argc, char **argv, CmdCtx *ctx);
// "show loaded plugin": name and library path of each plug-in, oldest first.
int PLUGCT_ShowPlug(int argc, char **argv, CmdCtx *ctx);
// "show process-key".
int ProcessKey_ShowStatus(int argc, char **argv, CmdCtx *ctx);
}
