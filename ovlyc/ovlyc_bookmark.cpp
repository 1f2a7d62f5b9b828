#include "ovlyc/ovlyc_bookmark.h"

#include "base/err_utl.h"
#include "base/mutex_utl.h"
#include "base/txt_utl.h"
#include "framework/cmd_mng.h"
#include "framework/exec_utl.h"

#include <strings.h>

#include <cstring>

namespace {

constexpr const char *kFile = "ovlyc_bookmark.c";

struct Bookmarks {
    Mutex mutex;
    OvlycBookmark b[OVLYC_BOOKMARK_MAX];
};
constinit Bookmarks g_bm{MUTEX_INITIALIZER, {}};

bool _usable(const char *v, size_t size) { return v && v[0] && std::strlen(v) < size && CmdExp_SaveCheckValue(v) == 0; }

}  // namespace

extern "C" int OVLYC_BOOKMARK_Add(const char *name, const char *content)
{
    if (!_usable(name, OVLYC_BOOKMARK_NAME) || !_usable(content, OVLYC_BOOKMARK_CONTENT)) {
        return ERR_FAIL(RC_BAD_PARAMS, nullptr, kFile);
    }
    MutexGuard g(&g_bm.mutex, kFile, __LINE__);
    OvlycBookmark *free_rec = nullptr;
    for (OvlycBookmark &b : g_bm.b) {
        if (b.name[0] && strcasecmp(b.name, name) == 0) {
            TXT_Strlcpy(b.content, content, sizeof(b.content));
            return 0;
        }
        if (!b.name[0] && !free_rec) free_rec = &b;
    }
    if (!free_rec) {
        return ERR_FAIL(RC_FULL, nullptr, kFile);
    }
    TXT_Strlcpy(free_rec->name, name, sizeof(free_rec->name));
    TXT_Strlcpy(free_rec->content, content, sizeof(free_rec->content));
    return 0;
}

extern "C" int OVLYC_BOOKMARK_Delete(const char *name)
{
    if (!name) return 0;
    MutexGuard g(&g_bm.mutex, kFile, __LINE__);
    for (OvlycBookmark &b : g_bm.b) {
        if (b.name[0] && strcasecmp(b.name, name) == 0) {
            b = OvlycBookmark{};
            break;
        }
    }
    return 0;
}

extern "C" int OVLYC_BOOKMARK_Get(uint32_t index, OvlycBookmark *out)
{
    if (index >= OVLYC_BOOKMARK_MAX) return RC_NOT_FOUND;
    MutexGuard g(&g_bm.mutex, kFile, __LINE__);
    if (!g_bm.b[index].name[0]) return RC_NOT_FOUND;
    if (out) *out = g_bm.b[index];
    return 0;
}

extern "C" void OVLYC_BOOKMARK_Clear(void)
{
    MutexGuard g(&g_bm.mutex, kFile, __LINE__);
    for (OvlycBookmark &b : g_bm.b) b = OvlycBookmark{};
}

namespace {

bool _exists(const char *name)
{
    MutexGuard g(&g_bm.mutex, kFile, __LINE__);
    for (const OvlycBookmark &b : g_bm.b)
        if (b.name[0] && strcasecmp(b.name, name) == 0) return true;
    return false;
}

}  // namespace

extern "C" int OVLYC_CMD_Bookmark(int argc, char **argv, CmdCtx *)
{
    const bool no = argc > 0 && argv && argv[0] && argv[0][0] == 'n';
    if (no) {
        if (argc < 3) return RC_ERROR;
        // A mistyped name must not pass for a removal.
        if (!_exists(argv[2])) return EXEC_SayNoSuch("bookmark %s", argv[2]);
        return OVLYC_BOOKMARK_Delete(argv[2]);
    }
    if (argc < 3) {
        return ERR_FAIL(RC_ERROR, nullptr, kFile);
    }
    const int rc = OVLYC_BOOKMARK_Add(argv[1], argv[2]);
    if (rc == RC_FULL) EXEC_Print("Full\r\n");
    if (rc == RC_BAD_PARAMS) EXEC_Print(" The value cannot be used or saved as one word.\r\n");
    return rc;
}

extern "C" int OVLYC_CMD_ShowBookmark(int, char **, CmdCtx *)
{
    EXEC_Printf(" %-63s %s\r\n-------------------------------------------------- \r\n", "Name", "Content");
    for (uint32_t i = 0; i < OVLYC_BOOKMARK_MAX; i++) {
        OvlycBookmark b;
        if (OVLYC_BOOKMARK_Get(i, &b) == 0) EXEC_Printf(" %-63s %s\r\n", b.name, b.content);
    }
    return 0;
}

extern "C" void OVLYC_BOOKMARK_Save(CmdSaveCtx *w)
{
    for (uint32_t i = 0; i < OVLYC_BOOKMARK_MAX; i++) {
        OvlycBookmark b;
        if (OVLYC_BOOKMARK_Get(i, &b) != 0) continue;
        char qn[2 * OVLYC_BOOKMARK_NAME + 8], qc[2 * OVLYC_BOOKMARK_CONTENT + 8];
        const char *n = CmdExp_SaveQuote(b.name, qn, sizeof(qn));
        const char *c = CmdExp_SaveQuote(b.content, qc, sizeof(qc));
        CmdExp_SavePrint(w, "bookmark %s %s", n ? n : b.name, c ? c : b.content);
    }
}
