// A plug-in library for the plug-in manager's tests. It needs nothing of the
// program that loads it: it tells what happens to it through an observer,
// which the test sets after opening the same library file itself (the
// loader then hands the manager that same instance).
#include "framework/plug_mgr.h"

#include <cstdio>
#include <cstring>

namespace {

typedef void (*Observer)(const char *event, void *user);
Observer g_observer;
void *g_user;
int g_main_result;

void _tell(const char *event)
{
    if (g_observer) g_observer(event, g_user);
}

void _tell_words(const char *what, int argc, char **argv)
{
    char line[256];
    int n = std::snprintf(line, sizeof line, "%s", what);
    for (int i = 1; i < argc && n > 0 && n < static_cast<int>(sizeof line); ++i) {
        n += std::snprintf(line + n, sizeof line - n, " %s", argv[i]);
    }
    _tell(line);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void TestPlug_SetObserver(Observer fn, void *user)
{
    g_observer = fn;
    g_user = user;
}

__attribute__((visibility("default"))) void TestPlug_SetMainResult(int rc) { g_main_result = rc; }

__attribute__((visibility("default"))) int PLUG_Entry(void *, int reason, void *reserved)
{
    char line[64];
    std::snprintf(line, sizeof line, "entry %d%s", reason, reserved ? " reserved" : "");
    _tell(line);
    return 0;
}

__attribute__((visibility("default"))) int PlugMain(const char *lib, const char *conf, const char *save)
{
    char line[1024];
    std::snprintf(line, sizeof line, "main %s|%s|%s", lib, conf, save);
    _tell(line);
    return g_main_result;
}

__attribute__((visibility("default"))) int Plug_Stage(int stage, PlugCtx *ctx)
{
    char line[320];
    std::snprintf(line, sizeof line, "stage %d %s%s", stage, ctx && ctx->name ? ctx->name : "?",
                  ctx && ctx->node && ctx->cfg ? "" : " no-ctx");
    _tell(line);
    return stage == 4 ? -3 : 0;  // the manager reports a failing stage and goes on
}

// Handlers named by the library's command files.
__attribute__((visibility("default"))) int TestPlug_Zero(int argc, char **argv, CmdCtx *)
{
    _tell_words("cmd zero", argc, argv);
    return 0;
}

__attribute__((visibility("default"))) int TestPlug_One(int argc, char **argv, CmdCtx *)
{
    _tell_words("cmd one", argc, argv);
    return 0;
}

}  // extern "C"
