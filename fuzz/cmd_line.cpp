// Command lines and command-definition texts from outside: the tokenizer,
// the matcher and the definition parser may never read past their buffers,
// loop for ever or leave a word outside the line.
//
// Input: the first byte picks the runner level; the rest is used twice, as a
// command line (tokenised and matched against a fixed tree) and as a
// definition text registered into a private tree.
#include "framework/cmd_exp.h"
#include "framework/cmd_exp_run.h"
#include "framework/cmd_lst.h"
#include "framework/exec_utl.h"
#include "framework/getopt2_utl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int _handler(int, char **, CmdCtx *) { return 0; }
int _discard(ExecChannel *, const char *) { return 0; }

constexpr const char *kSyntaxes[] = {
    "show ip route [%IP]", "[no] set {name %STRING<1-15>|port %INT<1-65535>|net %IPPREFIX}*",
    "ping %IP [%OPTION]",  "shutdown",
    "debug all",
};

CmdExpRoot *_fixed_tree()
{
    static CmdExpRoot *tree = [] {
        CmdExpRoot *t = cmdexp_CreateRoot();
        for (const char *s : kSyntaxes) CmdExp_AddCmdTo(t, "user-view", s, _handler, 0);
        return t;
    }();
    return tree;
}

CmdExpRoot *g_scratch;

int _reg_line(CmdLstCtx *, const CmdLstLine *line)
{
    CmdRegInfo info{};
    info.type = line->type;
    info.flags = line->flags;
    info.level = line->level;
    info.handler = std::strcmp(line->handler, "NULL") == 0 ? nullptr : CMD_FUNC(_handler);
    info.views = line->views;
    info.syntax = line->syntax;
    info.new_view = line->new_view;
    if (info.type == CMD_TYPE_SAVE || info.type == CMD_TYPE_ENTER) return 0;
    return CmdExp_RegCmd(g_scratch, &info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static ExecChannel *channel = [] {
        // Warnings of the registration go to standard output.
        if (!std::freopen("/dev/null", "w", stdout)) std::abort();
        ExecChannel *ch = EXEC_Create(_discard, nullptr);
        EXEC_SetCurrent(ch);
        return ch;
    }();
    (void)channel;
    if (size < 1 || size > 4096) return 0;
    const uint8_t level = data[0];
    std::vector<char> line(data + 1, data + size);
    line.push_back('\0');
    const std::vector<char> original = line;

    // Tokenise: every word starts inside the line and ends at a NUL in it.
    char *argv[16];
    int n = cmdexp_Tokenize(line.data(), argv, 16);
    if (n < 0 || n > 16) std::abort();
    const char *begin = line.data(), *end = line.data() + line.size();
    for (int i = 0; i < n; ++i) {
        if (argv[i] < begin || argv[i] >= end) std::abort();
        if (!std::memchr(argv[i], '\0', static_cast<size_t>(end - argv[i]))) std::abort();
    }

    // Match the words as a runner would.
    const CmdNode *node = &_fixed_tree()->view.root;
    for (int i = 0; i < n && node; ++i) node = cmdexp_MatchWord(level, node, argv[i]);

    // The same bytes as a definition text, in a tree of their own. Each
    // optional part doubles the syntaxes a line registers, by design: module
    // texts are the program's own, so only inputs of modest expansion count.
    size_t groups = 0, bars = 0;
    for (char c : original) {
        groups += c == '[' || c == '{';
        bars += c == '|';
    }
    if (groups > 6 || bars > 16) return 0;
    g_scratch = cmdexp_CreateRoot();
    std::vector<char> text = original;
    CmdLstCtx ctx{_reg_line, "save", nullptr, "fuzz"};
    CMDLST_ScanText(&ctx, text.data(), "fuzz");
    cmdexp_DestroyRoot(g_scratch);
    g_scratch = nullptr;
    return 0;
}
