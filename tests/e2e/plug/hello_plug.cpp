// A plug-in as a real one is written: it links none of the daemon's
// libraries and calls the daemon's own functions, which the loader finds in
// the program. Its "hello <name>" command answers through EXEC_Printf and
// counts greetings per name in a key-data list, a module the program itself
// never uses, so a load fails unless the program carries its libraries whole.
#include "base/err_utl.h"
#include "base/kd_utl.h"
#include "base/sprintf_utl.h"
#include "base/txt_utl.h"
#include "framework/exec_utl.h"
#include "framework/plug_mgr.h"

#include <cstdio>

namespace {

KDList *g_seen;         // greetings per name
char g_name[64] = "?";  // the section this copy was loaded as

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int PLUG_Entry(void *, int reason, void *)
{
    if (reason == PLUG_REASON_ATTACH && !g_seen) {
        g_seen = KD_Create();
        if (!g_seen) {
            ERR_SET(RC_NO_MEMORY, "hello");
            return RC_NO_MEMORY;
        }
    } else if (reason == PLUG_REASON_DETACH) {
        KD_Destroy(g_seen);
        g_seen = nullptr;
    }
    return 0;
}

// Without its list the plug-in refuses to be loaded.
__attribute__((visibility("default"))) int PlugMain(const char *, const char *, const char *)
{
    return g_seen ? 0 : RC_NO_MEMORY;
}

__attribute__((visibility("default"))) int Plug_Stage(int stage, PlugCtx *ctx)
{
    if (stage == 1 && ctx && ctx->name) TXT_Strlcpy(g_name, ctx->name, sizeof g_name);
    if (stage == PLUG_STAGE_LAST) {
        char line[160];
        BS_Snprintf(line, sizeof line, " plugin %s ready, load stage %u\r\n", g_name, PLUGCT_GetLoadStage());
        std::fputs(line, stdout);
    }
    return 0;
}

// "hello <name>"
__attribute__((visibility("default"))) int HelloPlug_Hello(int argc, char **argv, CmdCtx *)
{
    if (argc < 2) return RC_ERROR;
    const int32_t n = KD_GetInt(g_seen, argv[1]) + 1;
    const int rc = KD_SetInt(g_seen, argv[1], n);
    if (rc != 0) return rc;
    EXEC_Printf(" Hello %s, greeting %d from plugin %s\r\n", argv[1], n, g_name);
    return 0;
}

}  // extern "C"
