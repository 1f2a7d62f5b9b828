// Pollers: the base poller's record and up to 16 named pollers, each a
// MyPoll on its own thread "poller.<name>". Modules take one with
// POLLER_Get (null name: the base poller), register descriptors on its
// MyPoll and release it with POLLER_Put.
#pragma once

#include "base/list_utl.h"
#include "framework/cmd_exp.h"

#include <atomic>
#include <cstdint>

struct MyPoll;
struct PollerComp;

enum {
    POLLER_NAME_SIZE = 16,
    POLLER_INS_MAX = 16,
};

// Requests passed to MyPoll_Notify of a poller's loop.
enum : uint32_t {
    POLLER_REQ_STOP = 1,      // named: end the loop; base: run the base components
    POLLER_REQ_RUN_COMP = 2,  // run the poller's components
};

struct PollerIns {
    char name[POLLER_NAME_SIZE];  // empty: free (the base record's is empty too)
    MyPoll *poll;
    uint32_t tid;  // 0 for the base record and a free record
    std::atomic<uint32_t> refs;
    ListHead comps;
};

// Module init: the records, the base poller as the base record's loop and
// its component runner; 0.
int POLLER_Init();

PollerIns *POLLER_Get(const char *name);  // with a reference; null when none
void POLLER_Put(PollerIns *ins);
MyPoll *POLLER_GetMyPoll(PollerIns *ins);
PollerIns *POLLER_Find(const char *name);  // without a reference
PollerIns *POLLER_Create(const char *name);
PollerIns *POLLER_GetOrCreate(const char *name);

// Null for a null name, a name in use, no free record or a failure.
PollerIns *POLLER_INS_Create(const char *name);
// 0; -14 for the base record or a record somebody holds. The thread frees
// the record when its loop has ended.
int POLLER_INS_Del(PollerIns *ins);
int POLLER_INS_DelByName(const char *name);  // 0; -2
PollerIns *POLLER_INS_GetByIndex(unsigned index);

// Components of a poller (poller_comp.h): hangs one on the record's list.
int POLLER_COMP_Add(PollerIns *ins, PollerComp *node);
// Request 2 to the record's loop; nothing for null.
int POLLER_COMP_Notify(PollerIns *ins);

// Command handlers (not registered by any command text). A name that
// could not be saved as one word is refused with -13.
int POLLER_CMD_EnterIns(int argc, char **argv, CmdCtx *ctx);
int POLLER_CMD_Show(int argc, char **argv, CmdCtx *ctx);
// Save callback: "poller <name>" for every named poller.
int POLLER_CMD_Save(CmdSaveCtx *writer);
