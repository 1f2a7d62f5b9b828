/*
 * Links the handler names in command-definition text to functions and passes the resulting
 * commands to the global command tree. Modules first add name and function rows to a process-wide
 * list with a hash index. A scanner then splits the text into lines and calls back for each one,
 * with the save directory and the library travelling in the scan context. The callback resolves
 * the handler, fills a registration record and picks the tree call by line type. Rows must
 * therefore be registered before the text that names them. Unregistering scans the same file again
 * with the opposite callback.
 */
#include "framework/cmd_cfg.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "base/txt_utl.h"
#include "framework/cmd_exp_run.h"
#include "framework/cmd_lst.h"
#include "framework/exec_utl.h"
#include "framework/mem_bs.h"
#include "framework/plug_mgr.h"
#include "framework/socket_show_bs.h"
#include "framework/sysinfo.h"

#ifndef OVLY_NO_DLOPEN
#include <dlfcn.h>
#endif

#include <cstring>

namespace {

constexpr const char *kFile = "cmd_cfg.c";

// The process-wide handler list, oldest first. Plain pointers with static
// zero initialisation: registration may run before any constructor would.
struct FuncNode {
    // Nodes are appended and never freed or moved here, so the list and the index can share them.
    FuncNode *next;
    // Borrowed from the caller, so the text must outlive the node. A null name is accepted but is
    // never put in the index.
    const char *name;
    CmdAnyFunc func;
    FuncNode *same_hash;  // the next name of its index bucket
};
FuncNode *g_first;
FuncNode *g_last;
uint32_t g_count;

// Every definition line of every module looks its handler up by name at
// start-up: an index of the oldest node of each name, so that the lookup
// does not walk all of the hundreds registered.
constexpr uint32_t kIndexSize = 512;  // a power of two
FuncNode *g_index[kIndexSize];

uint32_t _bucket(const char *name)
{
    // The name "a" hashes to 0xE40C292C, whose low nine bits select bucket 300.
    uint32_t h = 2166136261u;  // FNV-1a
    for (const char *p = name; *p; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
    // The mask equals a remainder only because the index size is a power of two; another size
    // would leave buckets unused.
    return h & (kIndexSize - 1);
}

FuncNode *_find(const char *name)
{
    // Different names can share a bucket, so the text is still compared. The name must not be
    // null; the callers check that first.
    for (FuncNode *n = g_index[_bucket(name)]; n; n = n->same_hash)
        if (std::strcmp(n->name, name) == 0) return n;
    return nullptr;
}

CmdAnyFunc _resolve(void *lib, const char *name)
{
#ifndef OVLY_NO_DLOPEN
    // A symbol of the library wins over a registered row of the same name, and a name the library
    // lacks falls through to the rows. A null library must not reach dlsym: on glibc a null handle
    // means a search of the whole process.
    if (lib) {
        if (void *sym = dlsym(lib, name)) return reinterpret_cast<CmdAnyFunc>(sym);
    }
#else
    (void)lib;  // no library is ever opened in a build without the loader
#endif
    return CMD_CFG_FindFunc(name);
}

// The registration callback of every definition line.
int _cmd_cfg_RegLine(CmdLstCtx *ctx, const CmdLstLine *line)
{
    CmdAnyFunc func = nullptr;
    // The word NULL marks a line that has no function, such as the view line of the base text. It
    // is not looked up, and the handler stays null.
    if (std::strcmp(line->handler, "NULL") != 0) {
        func = _resolve(ctx->lib, line->handler);
        if (!func) {
            BS_WARN("Can't get function %s", line->handler);
            return ERR_FAIL(RC_ERROR, line->handler, kFile);
        }
    }
    CmdRegInfo info{};
    info.type = line->type;
    info.flags = line->flags;
    info.level = line->level;
    info.handler = func;
    info.views = line->views;
    info.syntax = line->syntax;
    info.new_view = line->new_view;
    if (line->extra) {
        int64_t v;
        // Text that is not an integer, or that fails to convert, rejects the line before anything
        // reaches the tree.
        if (!TXT_IsInteger(line->extra, std::strlen(line->extra)) || TXT_Atoll(line->extra, &v) != 0) {
            return ERR_FAIL(RC_BAD_PARAMS, line->extra, kFile);
        }
        // Only the low 32 bits are kept: -1 becomes 4294967295 and 4294967297 becomes 1.
        info.data = static_cast<uint32_t>(static_cast<uint64_t>(v));
    }
    CmdExpRoot *tree = CMD_EXP_GetRoot();
    // Save and enter callbacks are stored with the save directory, which is the key that removes
    // them later. Everything else, view lines included, is registered as a command.
    switch (info.type) {
    case CMD_TYPE_SAVE: return cmdexp_RegSave(tree, ctx->save_dir, &info);
    case CMD_TYPE_ENTER: return cmdexp_RegEnterDir(tree, ctx->save_dir, &info);
    default: return CmdExp_RegCmd(tree, &info);
    }
}

int _cmd_cfg_UnRegLine(CmdLstCtx *ctx, const CmdLstLine *line)
{
    CmdExpRoot *tree = CMD_EXP_GetRoot();
    // No handler is resolved here: callbacks are found by view and save directory, commands by
    // view and syntax. A save or enter line takes at most one callback out of each listed view,
    // the first with that directory, so two such lines registered for a view need two lines to
    // remove them.
    switch (line->type) {
    case CMD_TYPE_SAVE: return cmdexp_UnRegSave(tree, ctx->save_dir, line->views);
    case CMD_TYPE_ENTER: return cmdexp_UnRegEnter(tree, ctx->save_dir, line->views);
    default: {
        CmdRegInfo info{};
        info.type = line->type;
        info.flags = line->flags & CMD_FLAG_VIEW_PCRE;  // only to read the views as a pattern
        info.views = line->views;
        // A pattern command is removed only if both its views and its syntax equal the registered
        // texts character for character.
        info.syntax = line->syntax;
        return CmdExp_UnRegCmd(tree, &info);
    }
    }
}

// The framework's own commands. Rows whose modules are not built yet name
// the stand-in, so that every line of the base text registers.
const CmdFuncEntry kBaseFuncs[] = {
    {"THREAD_Display", CMD_FUNC(THREAD_Display)},
    {"SSHOW_ShowAll", CMD_FUNC(SSHOW_ShowAll)},
    {"SSHOW_ShowTcp", CMD_FUNC(SSHOW_ShowTcp)},
    {"SSHOW_ShowUdp", CMD_FUNC(SSHOW_ShowUdp)},
    {"MemDebug_Check", CMD_FUNC(MemDebug_Check)},
    {"MemDebug_ShowSizeOfMem", CMD_FUNC(MemDebug_ShowSizeOfMem)},
    {"MemDebug_ShowLineConflict", CMD_FUNC(MemDebug_ShowLineConflict)},
    {"MEM_ShowStat", CMD_FUNC(MEM_ShowStat)},
    {"MEM_ShowSizeOfMemStat", CMD_FUNC(MEM_ShowSizeOfMemStat)},
    {"SPLX_Display", CMD_FUNC(SPLX_Display)},
    {"CMD_EXP_CmdShow", CMD_FUNC(CMD_EXP_CmdShow)},
    {"CMD_EXP_CmdNoDebugAll", CMD_FUNC(CMD_EXP_CmdNoDebugAll)},
    {"CMD_EXP_CmdQuitForce", CMD_FUNC(CMD_EXP_CmdQuitForce)},
    {"CMD_EXP_CmdSave", CMD_FUNC(CMD_EXP_CmdSave)},
    {"EXEC_TM", CMD_FUNC(EXEC_TM)},
    {"EXEC_NoTM", CMD_FUNC(EXEC_NoTM)},
    {"SYSINFO_Show", CMD_FUNC(SYSINFO_Show)},
    {"PLUGCT_LoadPlug", CMD_FUNC(PLUGCT_LoadPlug)},
    {"PLUGCT_ShowPlug", CMD_FUNC(PLUGCT_ShowPlug)},
    {"ProcessKey_ShowStatus", CMD_FUNC(ProcessKey_ShowStatus)},
    {nullptr, nullptr},
};

// The view line has to stay first: a command is not added to a view that does not exist yet, so
// the later lines would miss config-view. Brackets and braces expand into plain syntaxes: "show
// memory size" has three alternatives, each with and without the file part, which makes six.
constexpr const char kBaseText[] =
    "# Commands of the framework itself\r\n"
    "view|level:10, user-view, config-view(Enter the config view), config-view, NULL\r\n"
    "\r\n"
    "cmd, user-view|config-view, show(Show information) thread(Show thread information), THREAD_Display\r\n"
    "cmd, user-view|config-view, show splx(Show splx information), SPLX_Display\r\n"
    "cmd, user-view|config-view, show configrution(Show configrution), CMD_EXP_CmdShow\r\n"
    "cmd, user-view|config-view, show sysinfo(Show system inforation), SYSINFO_Show\r\n"
    "\r\n"
    "cmd, user-view|config-view, show socket(Show socket information), SSHOW_ShowAll\r\n"
    "cmd, user-view|config-view, show socket tcp(Show tcp sockets), SSHOW_ShowTcp\r\n"
    "cmd, user-view|config-view, show socket udp(Show udp sockets), SSHOW_ShowUdp\r\n"
    "\r\n"
    "cmd, config-view, memory(Check the memory records) check, MemDebug_Check\r\n"
    "cmd, user-view|config-view, show memory-debug(The memory debug records) size "
    "{32|64|128|256|512|1024|2048|4096|large|all} "
    "[file %STRING<1-128>], MemDebug_ShowSizeOfMem\r\n"
    "cmd, user-view|config-view, show memory-debug line conflict, MemDebug_ShowLineConflict\r\n"
    "cmd, user-view|config-view, show memory(Show the memory used), MEM_ShowStat\r\n"
    "cmd, user-view|config-view, show memory size(Spec the size) {%INT<32-2147483648>|large|all} "
    "[file %STRING<1-128>], MEM_ShowSizeOfMemStat\r\n"
    "\r\n"
    "cmd, config-view, load(load) plugin(load plugin) %STRING<1-512>, PLUGCT_LoadPlug\r\n"
    "cmd, user-view|config-view, show loaded(loaded) plugin(show loaded plugins), PLUGCT_ShowPlug\r\n"
    "cmd, user-view|config-view, show process-key(The process key and index), ProcessKey_ShowStatus\r\n"
    "\r\n"
    "cmd, user-view|config-view, terminal(Show traces on this terminal) monitor, EXEC_TM\r\n"
    "cmd, user-view|config-view, no terminal monitor, EXEC_NoTM\r\n"
    "cmd, user-view|config-view, no debug all, CMD_EXP_CmdNoDebugAll\r\n"
    "cmd, user-view, quit force, CMD_EXP_CmdQuitForce\r\n";

}  // namespace

extern "C" int CMD_CFG_RegFunc(const char *name, CmdAnyFunc func)
{
    auto *n = static_cast<FuncNode *>(MEM_Malloc(sizeof(FuncNode), kFile, __LINE__));
    if (!n) {
        ERR_SET(RC_NO_MEMORY, name);
        return RC_NO_MEMORY;
    }
    n->next = nullptr;
    n->name = name;
    n->func = func;
    n->same_hash = nullptr;
    // The oldest of a name is the one found; a later one only joins the list.
    if (name && !_find(name)) {
        // The node goes to the end of its bucket's chain. Names within a chain are distinct, so
        // this order does not affect which function is found.
        FuncNode **slot = &g_index[_bucket(name)];
        while (*slot) slot = &(*slot)->same_hash;
        *slot = n;
    }
    if (g_last)
        g_last->next = n;
    else
        g_first = n;
    g_last = n;
    ++g_count;
    return 0;
}

extern "C" int CMD_CFG_RegFuncTable(const CmdFuncEntry *table)
{
    if (!table) return RC_NULL_PARAM;
    // The row with the null name ends the loop, so a table without one would be read past its end.
    // Rows added before a failure stay registered.
    for (const CmdFuncEntry *e = table; e->name; ++e) {
        int rc = CMD_CFG_RegFunc(e->name, e->func);
        if (rc != 0) return rc;
    }
    return 0;
}

extern "C" CmdAnyFunc CMD_CFG_FindFunc(const char *name)
{
    if (!name) return nullptr;
    const FuncNode *n = _find(name);
    return n ? n->func : nullptr;
}

extern "C" int CMD_CFG_RegCmdText(char *text, void *lib, const char *save_dir, const char *display)
{
    // The scan works in the caller's text, so a string literal must not be passed directly.
    CmdLstCtx ctx{_cmd_cfg_RegLine, save_dir, lib, display};
    return CMDLST_ScanText(&ctx, text, display);
}

extern "C" int CMD_CFG_RegCmdFile(const char *file, void *lib, const char *save_dir)
{
    CmdLstCtx ctx{_cmd_cfg_RegLine, save_dir, lib, file};
    return CMDLST_ScanByFile(&ctx, file);
}

extern "C" int CMD_CFG_UnRegCmdFile(const char *file, const char *save_dir)
{
    // The library is null because removal resolves no handlers.
    CmdLstCtx ctx{_cmd_cfg_UnRegLine, save_dir, nullptr, file};
    return CMDLST_ScanByFile(&ctx, file);
}

extern "C" int CMD_CFG_Init(void)
{
    // Comes before the text, whose lines would otherwise fail to find their handlers.
    CMD_CFG_RegFuncTable(kBaseFuncs);
    // The constant itself cannot be parsed in place, hence a writable copy; sizeof counts the
    // terminating zero too.
    auto *copy = static_cast<char *>(MEM_Malloc(sizeof(kBaseText), kFile, __LINE__));
    if (!copy) {
        ERR_SET(RC_NO_MEMORY, nullptr);
        // The failure is recorded but not returned. The handler rows remain registered, while the
        // base commands are absent.
        return 0;
    }
    std::memcpy(copy, kBaseText, sizeof(kBaseText));
    CMD_CFG_RegCmdText(copy, nullptr, "save", "base");
    // The copy can go at once: the tree keeps its own copies of element names, help texts, view
    // names and save directories.
    MEM_Free(copy, kFile, __LINE__);
    return 0;
}
