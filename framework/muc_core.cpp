/*
 * Keeps a fixed table of 4096 instance records and moves them through create, start, stop and
 * destroy by setting bits in their flags. Command handlers turn the line's last word or the view's
 * argument into an index, look the record up and pass it to the lifecycle functions; creation and
 * destruction are announced to the registered listeners. The instances' directory decides which
 * saved configuration a first start replays and which files creation and destruction delete. Set
 * it before contexts are started, because the replay is tried once per creation.
 */
#include "framework/muc_core.h"

#include "base/err_utl.h"
#include "base/sprintf_utl.h"
#include "base/txt_lib.h"
#include "base/txt_utl.h"
#include "framework/cmd_exp_run.h"
#include "framework/cmd_mng.h"
#include "framework/exec_utl.h"
#include "framework/plug_mgr.h"
#include "sys/file_utl.h"

#include <cstring>

namespace {

constexpr const char *kFile = "muc_core.c";

// Zero at start and constant-initialised, so nothing here needs a
// constructor.
constinit MucCtx g_ctx[MUC_MAX] = {};
// The ring points at itself, which is the empty list, so a module may register before any
// constructor has run.
constinit ListHead g_listeners{{&g_listeners.ring, &g_listeners.ring}, 0};
constinit char g_dir[MUC_DIR_SIZE] = "";
constinit thread_local int t_current = -1;

bool _in_range(int index) { return index >= 0 && index < MUC_MAX; }

void _notify(int index, int event)
{
    LIST_FOREACH(&g_listeners, n)
    {
        auto *l = LIST_ENTRY(n, MucListener, node);
        if (l->fn) l->fn(l, index, event);
    }
}

// "<dir>/muc_<n>", or "muc_<n>" under the working directory while no
// directory is set (never a path below "/"). False when it does not fit.
bool _ctx_path(int index, const char *file, char *out, uint32_t size)
{
    const char *sep = g_dir[0] ? "/" : "";
    int n = file ? BS_Snprintf(out, size, "%s%smuc_%d/%s", g_dir, sep, index, file)
                 : BS_Snprintf(out, size, "%s%smuc_%d", g_dir, sep, index);
    // A length equal to size is already a cut path: 512 characters in a 512-byte buffer leave no
    // room for the NUL.
    return n >= 0 && static_cast<uint32_t>(n) < size;
}

// A fresh or destroyed instance leaves no files behind. Only inside a
// directory that was set on purpose: with none, "muc_<n>" would be whatever
// happens to sit in the working directory.
void _del_dir(int index)
{
    if (!g_dir[0]) return;
    char path[MUC_DIR_SIZE];
    // The fit test matters for deletion: "muc_12" cut to "muc_1" would remove another instance's
    // directory.
    if (_ctx_path(index, nullptr, path, sizeof path) && FILE_IsDir(path)) FILE_DelDir(path);
}

// An index word: unsigned decimal; -1 for anything that is not one or does
// not fit an int (the callers then answer as for an index out of range).
int _index_word(const char *word)
{
    uint32_t v;
    // 4096 itself gets through here and is turned down by _in_range in the callers; the limit only
    // keeps the cast to int from overflowing.
    if (!word || TXT_Atoui(word, &v) != 0 || v > static_cast<uint32_t>(MUC_MAX)) return -1;
    return static_cast<int>(v);
}

const char *_last_word(int argc, char **argv) { return argc > 0 && argv ? argv[argc - 1] : nullptr; }

MucCtx *_view_ctx(CmdCtx *ctx) { return MUC_GetCtx(_index_word(CmdExp_GetViewArg(ctx))); }

}  // namespace

int MucCore_Create(int index)
{
    if (!_in_range(index)) {
        return ERR_FAIL(RC_OUT_OF_RANGE, nullptr, kFile);
    }
    MucCtx *c = &g_ctx[index];
    if (c->flags & MUC_FLAG_CREATED) return 0;
    // At stage 10 or below the directory stays, since it may hold the config.cfg that the first
    // MUC_Start replays.
    if (PLUGCT_GetLoadStage() > 10) _del_dir(index);
    *c = MucCtx{};
    c->flags = MUC_FLAG_CREATED;
    c->index = index;
    // Announced after the record has been wiped and marked, so slots that listeners fill with
    // MUC_SetUD survive.
    _notify(index, MUC_EVENT_CREATE);
    return 0;
}

int MucCore_Destroy(int index)
{
    if (!_in_range(index)) {
        return ERR_FAIL(RC_OUT_OF_RANGE, nullptr, kFile);
    }
    MucCtx *c = &g_ctx[index];
    if (!(c->flags & MUC_FLAG_CREATED)) return 0;
    // Listeners run while the created bit, the slots and the directory are still there, so they
    // can fetch and release their data. The slots are not cleared afterwards; the next creation
    // wipes them.
    _notify(index, MUC_EVENT_DESTROY);
    c->flags &= static_cast<uint8_t>(~(MUC_FLAG_CREATED | MUC_FLAG_STARTED));
    _del_dir(index);
    return 0;
}

int MucCore_EnterCmd(MucCtx *ctx, CmdCtx *cmd)
{
    if (!ctx || !(ctx->flags & MUC_FLAG_CREATED)) {
        EXEC_Print("Have no such muc \r\n");
        return ERR_FAIL(RC_NOT_INIT, "no such muc", kFile);
    }
    if (!(ctx->flags & MUC_FLAG_STARTED)) {
        EXEC_Print("Muc has not started \r\n");
        return ERR_FAIL(RC_NOT_INIT, "muc not started", kFile);
    }
    CmdExp *parent = CmdExp_GetRunner(cmd);
    if (!parent) {
        return ERR_FAIL(RC_NULL_PARAM, "no runner", kFile);
    }
    CmdExp *r = CmdExp_CreateRunner(CmdExp_GetTree(parent), CmdExp_GetType(parent));
    if (!r) {
        return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
    }
    char name[CMDEXP_PREFIX_MAX + 1];
    BS_Snprintf(name, sizeof name, "muc-%d", ctx->index);
    CmdExp_SetPromptPrefix(r, name);
    CmdExp_SetInteractive(r, 1);
    // Inside a line-mode console the terminal keeps echoing for the
    // environment too.
    CmdExp_SetNoEcho(r, parent->flags & CMDEXP_FLAG_NO_ECHO);
    CmdExp_SetLevel(r, CMDEXP_LEVEL_MUC);
    CmdExp_SetMucIndex(r, ctx->index);
    // Until CmdExp_Nest the new runner belongs to this function, so a failure here has to destroy
    // it.
    if (CmdExp_SetSaveDir(r, g_dir[0] ? g_dir : nullptr) != 0) {
        CmdExp_DestroyRunner(r);
        return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
    }
    CmdExp_Nest(parent, r);
    return 0;
}

MucCtx *MUC_GetCtx(int index) { return _in_range(index) ? &g_ctx[index] : nullptr; }

int MUC_GetNextCreated(int index)
{
    // The search excludes index itself: -1 starts at context 0, while 0 starts at context 1.
    for (int i = index < 0 ? 0 : index + 1; i < MUC_MAX; ++i) {
        if (g_ctx[i].flags & MUC_FLAG_CREATED) return i;
    }
    return -1;
}

void *MUC_GetUD(int index, int slot)
{
    if (!_in_range(index) || slot < 0 || slot >= MUC_UD_SLOTS) return nullptr;
    return g_ctx[index].ud[slot];
}

int MUC_SetUD(int index, int slot, void *data)
{
    if (!_in_range(index) || slot < 0 || slot >= MUC_UD_SLOTS) {
        return ERR_FAIL(RC_OUT_OF_RANGE, nullptr, kFile);
    }
    // The previous pointer is overwritten, not freed; the module that set it must release it
    // first.
    g_ctx[index].ud[slot] = data;
    return 0;
}

void MUC_RegListener(MucListener *listener)
{
    if (listener) LIST_Append(&g_listeners, &listener->node);
}

int MUC_Start(MucCtx *ctx)
{
    if (!ctx) return RC_NULL_PARAM;
    ctx->flags |= MUC_FLAG_STARTED;
    if (!(ctx->flags & MUC_FLAG_RESTORED)) {
        // Set before the replay, so a replayed command that starts this context again does not
        // replay the file a second time. MUC_Stop leaves the bit alone, so stopping and starting
        // does not replay either.
        ctx->flags |= MUC_FLAG_RESTORED;
        char path[MUC_DIR_SIZE];
        // A missing file is a context without saved configuration.
        if (_ctx_path(ctx->index, "config.cfg", path, sizeof path) && FILE_IsFileExist(path))
            CMD_MNG_CmdRestoreByFile(ctx->index, path);
    }
    return 0;
}

int MUC_Stop(MucCtx *ctx)
{
    if (!ctx) return RC_NULL_PARAM;
    ctx->flags &= static_cast<uint8_t>(~MUC_FLAG_STARTED);
    return 0;
}

void MUC_SetCurrent(int index) { t_current = index; }

int MUC_GetCurrent() { return t_current; }

const char *MUC_GetDir() { return g_dir; }

void MUC_SetDir(const char *dir) { TXT_Strlcpy(g_dir, dir ? dir : "", sizeof g_dir); }

int MUC_PlugInit(PlugCtx *plug)
{
    // MUC_SetDir copies the text, so it outlives the plug's configuration, which the plug manager
    // closes after the stages. A plug without a path gives null and clears the directory.
    MUC_SetDir(PlugMgr_GetSavePath(plug));
    return 0;
}

int MUC_Init()
{
    (void)MucCore_Create(0);
    return 0;
}

// --- command handlers -------------------------------------------------------------

extern "C" int MUC_CMD_Create(int argc, char **argv, CmdCtx *)
{
    // A missing or malformed word becomes -1 and is answered with the out-of-range error.
    return MucCore_Create(_index_word(_last_word(argc, argv)));
}

extern "C" int MUC_CMD_Destroy(int argc, char **argv, CmdCtx *)
{
    (void)MucCore_Destroy(_index_word(_last_word(argc, argv)));
    return 0;
}

extern "C" int MUC_CMD_Description(int argc, char **argv, CmdCtx *ctx)
{
    MucCtx *c = _view_ctx(ctx);
    const char *text = _last_word(argc, argv);
    if (!c || !text) return RC_NOT_FOUND;
    // The description is saved as one word, so what is kept of it must
    // read back as one.
    char kept[MUC_DESC_SIZE];
    // The check below sees the shortened text: of a 200-character word, the first 127 characters
    // are tested and stored.
    TXT_Strlcpy(kept, text, sizeof kept);
    if (CmdExp_SaveCheckValue(kept) != 0) {
        return ERR_FAIL(RC_BAD_PARAMS, "description cannot be saved", kFile);
    }
    std::memcpy(c->description, kept, sizeof kept);
    return 0;
}

extern "C" int MUC_CMD_Start(int, char **, CmdCtx *ctx)
{
    MucCtx *c = _view_ctx(ctx);
    return c ? MUC_Start(c) : RC_NOT_FOUND;
}

extern "C" int MUC_CMD_Stop(int, char **, CmdCtx *ctx)
{
    MucCtx *c = _view_ctx(ctx);
    return c ? MUC_Stop(c) : RC_NOT_FOUND;
}

extern "C" int MUC_CMD_Enter(int, char **, CmdCtx *ctx) { return MucCore_EnterCmd(_view_ctx(ctx), ctx); }

extern "C" int MUC_CMD_EnterByIndex(int argc, char **argv, CmdCtx *ctx)
{
    MucCtx *c = MUC_GetCtx(_index_word(_last_word(argc, argv)));
    if (!c) {
        EXEC_Print("Can't find the muc \r\n");
        return RC_ERROR;
    }
    return MucCore_EnterCmd(c, ctx);
}

extern "C" int MUC_CMD_Show(int, char **, CmdCtx *)
{
    EXEC_Print(" ID   Start Description \r\n");
    // Starting from 0 leaves context 0 out of the list, and the final -1 ends the loop.
    for (int i = MUC_GetNextCreated(0); i > 0; i = MUC_GetNextCreated(i)) {
        const MucCtx *c = &g_ctx[i];
        EXEC_Printf(" %-4d %-5d %s \r\n", i, (c->flags & MUC_FLAG_STARTED) ? 1 : 0, c->description);
    }
    return 0;
}

extern "C" int MUC_Save(CmdSaveCtx *writer)
{
    char quoted[MUC_DESC_SIZE + 3];
    for (int i = MUC_GetNextCreated(0); i > 0; i = MUC_GetNextCreated(i)) {
        const MucCtx *c = &g_ctx[i];
        if (CmdExp_SaveEnterView(writer, "muc %d", i) == 0) {
            if (c->description[0] && CmdExp_SaveQuote(c->description, quoted, sizeof quoted))
                CmdExp_SavePrint(writer, "description %s", quoted);
            // Written after the description, so on replay the text is in place before MUC_Start
            // runs.
            if (c->flags & MUC_FLAG_STARTED) CmdExp_SavePrint(writer, "start");
        }
        CmdExp_SaveLeaveView(writer);
    }
    return 0;
}
