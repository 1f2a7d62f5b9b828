// Keystrokes from outside (console, telnet, command texts): the line editor,
// help, completion, history and view changes may never read or write past
// the line, lose track of the cursor or leave the tree's mutex held.
//
// Input: the first byte picks the runner's flags and level; the rest is fed
// byte by byte (the first half one character at a time, the second half as
// a text with the ';', '&' and '"' rules).
#include "framework/cmd_exp_run.h"
#include "framework/exec_utl.h"

#include <cstdlib>
#include <cstring>

namespace {

int _ok(int, char **, CmdCtx *) { return 0; }
int _fail(int, char **, CmdCtx *) { return -13; }
int _discard(ExecChannel *, const char *) { return 0; }

constexpr const char *kSyntaxes[] = {
    "show(Show) ip(IP) route [%IP]",
    "[no] set {name %STRING<1-15>|port %INT<1-65535>|net %IPPREFIX}*",
    "ping %IP [%OPTION]",
    "shutdown",
    "shut",
    "debug all",
    "fail",
};

CmdExpRoot *_tree()
{
    static CmdExpRoot *tree = [] {
        CmdExpRoot *t = cmdexp_CreateRoot();
        t->flags |= CMD_ROOT_SERIALIZE;
        for (const char *s : kSyntaxes) CmdExp_AddCmdTo(t, "user-view", s, std::strcmp(s, "fail") ? _ok : _fail, 0);
        CmdRegInfo v{};
        v.type = CMD_TYPE_VIEW;
        v.level = 10;
        v.views = "user-view";
        v.syntax = "config-view";
        v.new_view = "config-view";
        CmdExp_RegCmd(t, &v);
        v.flags = CMD_FLAG_TEMPLET;
        v.views = "config-view";
        v.syntax = "interface %STRING<1-40>";
        v.new_view = "if-view";
        CmdExp_RegCmd(t, &v);
        CmdExp_AddCmdTo(t, "if-view", "mtu %INT<68-9000>", _ok, 0);
        return t;
    }();
    return tree;
}

void _check(const CmdExp *r)
{
    if (r->len > CMDEXP_LINE_MAX || r->behind > r->len || r->line[r->len] != '\0' || std::strlen(r->line) != r->len)
        std::abort();
    if (MUTEX_GetDepth(&r->tree->lock) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    static ExecChannel *ch = [] {
        ExecChannel *c = EXEC_Create(_discard, nullptr);
        EXEC_SetCurrent(c);
        return c;
    }();
    (void)ch;
    CmdExp *r = CmdExp_CreateRunner(_tree(), CMDEXP_TYPE_TELNET);
    if (!r) return 0;
    const uint8_t mode = data[0];
    CmdExp_SetInteractive(r, mode & 1);
    CmdExp_SetNoEcho(r, mode & 2);
    CmdExp_SetPlainInput(r, mode & 4);
    CmdExp_SetLevel(r, (mode & 8) ? 10 : 0);
    ++data;
    --size;
    const size_t half = size / 2;
    for (size_t i = 0; i < half; ++i) {
        CmdExp_InputChar(r, data[i]);
        _check(r);
    }
    CmdExp_InputBuf(r, reinterpret_cast<const char *>(data + half), static_cast<int>(size - half));
    _check(r);
    CmdExp_DestroyRunner(r);
    return 0;
}
