// Multi-instance contexts: independent configuration instances 0 to 4095 in
// one process. Modules keep per-instance state in a context's three
// user-data slots and learn of contexts coming and going through listeners;
// a command runner can be opened inside a started context, where it carries
// the context's index, user level 10 and the instances' save directory.
//
// The table, the listeners and the directory are used without a lock:
// contexts are created and destroyed by the start-up and by command
// handlers, which the command interpreter serialises.
#pragma once

#include "base/list_utl.h"

#include <cstdint>

struct CmdCtx;
struct CmdSaveCtx;
struct PlugCtx;

enum {
    MUC_MAX = 4096,  // indexes 0 to 4095
    MUC_UD_SLOTS = 3,
    MUC_DESC_SIZE = 128,  // 127 characters and the NUL
    MUC_DIR_SIZE = 512,
};

// Context flags.
enum : uint8_t {
    MUC_FLAG_CREATED = 1,
    MUC_FLAG_STARTED = 2,
    MUC_FLAG_RESTORED = 4,  // its saved configuration has been replayed
};

// Listener events.
enum { MUC_EVENT_CREATE = 1, MUC_EVENT_DESTROY = 2 };

struct MucCtx {
    uint8_t flags;  // MUC_FLAG_*
    int32_t index;
    char description[MUC_DESC_SIZE];
    void *ud[MUC_UD_SLOTS];  // owned by the modules that set them
};

struct MucListener;
typedef void (*MucListenFunc)(MucListener *listener, int index, int event);

// A caller-owned node; once registered it stays on the list.
struct MucListener {
    ListNode node;
    MucListenFunc fn;
};

// Creates a context: 0 (also when it exists already: left alone), or -8
// (recorded) outside 0 to 4095. Once start-up is over (load stage above 10)
// a leftover directory of that index is deleted first. Listeners hear
// MUC_EVENT_CREATE.
int MucCore_Create(int index);
// Listeners hear MUC_EVENT_DESTROY, the created and started bits go and the
// context's directory is deleted. 0 (also for a context never created), or
// -8 (recorded) outside 0 to 4095.
int MucCore_Destroy(int index);
// Opens a runner inside a started context as the nested runner of the
// caller's runner ("  Enter muc-<n> environment"). 0; -34 with "Have no such
// muc" or "Muc has not started" on the current channel; -10 without a
// runner; -11 without a calling runner.
int MucCore_EnterCmd(MucCtx *ctx, CmdCtx *cmd);

MucCtx *MUC_GetCtx(int index);                   // null outside 0 to 4095
int MUC_GetNextCreated(int index);               // the smallest created index above index, or -1
void *MUC_GetUD(int index, int slot);            // null outside the ranges; the created bit is not tested
int MUC_SetUD(int index, int slot, void *data);  // 0, or -8 (recorded)
void MUC_RegListener(MucListener *listener);
// Sets the started bit; the first time since creation the context's saved
// "<dir>/muc_<n>/config.cfg" is also replayed in a runner of that instance. 0.
int MUC_Start(MucCtx *ctx);
int MUC_Stop(MucCtx *ctx);  // 0
// The calling thread's current context; -1 in every new thread.
void MUC_SetCurrent(int index);
int MUC_GetCurrent();

// The instances' directory ("" until set: instance files then live in
// "muc_<n>" under the working directory and nothing is ever deleted).
const char *MUC_GetDir();
void MUC_SetDir(const char *dir);  // at most 511 characters kept; null clears
// Plug-in entry: the plug's save path becomes the instances' directory. 0.
int MUC_PlugInit(PlugCtx *plug);
// Start-up's last module step: creates context 0. 0.
int MUC_Init();

extern "C" {
// Command handlers. The module registers no command text of its own; the
// index or text word is the line's last word, the context of the others is
// named by the current view's argument.
int MUC_CMD_Create(int argc, char **argv, CmdCtx *ctx);
int MUC_CMD_Destroy(int argc, char **argv, CmdCtx *ctx);
int MUC_CMD_Description(int argc, char **argv, CmdCtx *ctx);
int MUC_CMD_Start(int argc, char **argv, CmdCtx *ctx);
int MUC_CMD_Stop(int argc, char **argv, CmdCtx *ctx);
int MUC_CMD_Enter(int argc, char **argv, CmdCtx *ctx);
int MUC_CMD_EnterByIndex(int argc, char **argv, CmdCtx *ctx);
int MUC_CMD_Show(int argc, char **argv, CmdCtx *ctx);
// Save callback: "muc <n>" with its description and "start" for every
// created context above 0.
int MUC_Save(CmdSaveCtx *writer);
}
