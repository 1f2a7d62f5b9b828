// Saved configuration files are read back at every start, whatever their
// bytes. The replay may never crash or leave the tree's mutex held, and
// whatever state a file leaves behind must save to a file that restores the
// same state: saving twice through a restore gives the same bytes.
//
// Input: the bytes of a configuration file.
#include "framework/cmd_exp_run.h"
#include "fuzz/common/scratch.h"
#include "framework/cmd_mng.h"
#include "framework/exec_utl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace {

struct State {
    std::string name;
    std::vector<std::pair<std::string, int>> items;
};
State g_state;

std::string _quote(const std::string &v)
{
    std::string buf(v.size() + 3, '\0');
    const char *q = CmdExp_SaveQuote(v.c_str(), buf.data(), static_cast<uint32_t>(buf.size()));
    if (!q) std::abort();  // the setters let only savable values in
    return q;
}

int _save(CmdSaveCtx *w)
{
    if (!g_state.name.empty()) CmdExp_SavePrint(w, "name %s", _quote(g_state.name).c_str());
    for (const auto &[item, value] : g_state.items) {
        if (CmdExp_SaveEnterView(w, "item %s", _quote(item).c_str()) == 0) CmdExp_SavePrint(w, "value %d", value);
        CmdExp_SaveLeaveView(w);
    }
    return 0;
}

int _name(int, char **argv, CmdCtx *)
{
    if (CmdExp_SaveCheckValue(argv[1]) != 0) return -13;
    g_state.name = argv[1];
    return 0;
}

int _item(int, char **argv, CmdCtx *)
{
    if (CmdExp_SaveCheckValue(argv[1]) != 0) return -13;
    for (const auto &it : g_state.items)
        if (it.first == argv[1]) return 0;
    g_state.items.emplace_back(argv[1], 0);
    return 0;
}

int _value(int, char **argv, CmdCtx *ctx)
{
    for (auto &it : g_state.items)
        if (it.first == CmdExp_GetViewArg(ctx)) it.second = std::atoi(argv[1]);
    return 0;
}

int _no_item(int, char **argv, CmdCtx *)
{
    std::erase_if(g_state.items, [&](const auto &it) { return it.first == argv[2]; });
    return 0;
}

void _view(const char *views, const char *syntax, const char *new_view, uint32_t flags, CmdHandler h)
{
    CmdRegInfo v{};
    v.type = CMD_TYPE_VIEW;
    v.flags = flags;
    v.views = views;
    v.syntax = syntax;
    v.new_view = new_view;
    v.handler = CMD_FUNC(h);
    CmdExp_RegCmd(CMD_EXP_GetRoot(), &v);
}

// Absolute paths in a scratch directory: the fuzzer's own corpus paths are
// relative to the working directory, which must stay as it is.
std::string g_dir;
std::string g_saved;  // the module's saved file
std::string g_input;

void _setup()
{
    g_dir = FUZZ_ScratchPath("cfg");
    if (mkdir(g_dir.c_str(), 0700) != 0) std::abort();
    g_saved = g_dir + "/fz/config.cfg";
    g_input = g_dir + "/in.cfg";
    std::atexit([] {
        std::remove(g_saved.c_str());
        std::remove((g_dir + "/fz").c_str());
        std::remove(g_input.c_str());
        std::remove(g_dir.c_str());
    });
    CMD_EXP_Init();
    _view("user-view", "config-view", "config-view", 0, nullptr);
    _view("config-view", "fz-view", "fz-view", 0, nullptr);
    _view("fz-view", "item %STRING<1-31>", "item-view", CMD_FLAG_TEMPLET, _item);
    CMD_EXP_AddCmd("fz-view", "name %STRING<1-63>", _name, 0);
    CMD_EXP_AddCmd("fz-view", "no item %STRING<1-31>", _no_item, 0);
    CMD_EXP_AddCmd("item-view", "value %INT<0-100>", _value, 0);
    CmdRegInfo s{};
    s.type = CMD_TYPE_SAVE;
    s.views = "fz-view";
    s.handler = CMD_FUNC(_save);
    cmdexp_RegSave(CMD_EXP_GetRoot(), (g_dir + "/fz").c_str(), &s);
    EXEC_SetCurrent(EXEC_Create([](ExecChannel *, const char *) { return 0; }, nullptr));
}

std::string _read(const std::string &path)
{
    std::string s;
    if (FILE *fp = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof(buf), fp)) > 0;) s.append(buf, n);
        std::fclose(fp);
    }
    return s;
}

void _restore(const std::string &path)
{
    CMD_MNG_CmdRestoreByFile(0, path.c_str());
    if (MUTEX_GetDepth(&CMD_EXP_GetRoot()->lock) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        _setup();
        return true;
    }();
    (void)ready;
    if (FILE *fp = std::fopen(g_input.c_str(), "wb")) {
        std::fwrite(data, 1, size, fp);
        std::fclose(fp);
    }
    g_state = State{};
    _restore(g_input);
    const State first = g_state;
    cmdexp_SaveAll(0, nullptr, nullptr);
    const std::string saved = _read(g_saved);
    g_state = State{};
    _restore(g_saved);
    if (g_state.name != first.name || g_state.items != first.items) std::abort();
    cmdexp_SaveAll(0, nullptr, nullptr);
    if (_read(g_saved) != saved) std::abort();
    return 0;
}
