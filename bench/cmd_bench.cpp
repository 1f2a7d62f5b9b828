// One command line through a command buffer (what the JSON command
// interface pays per command) on the tree with the base command text, beside
// a minimal dispatcher doing the same visible work: split the line into
// words, find each word among its siblings (exact or a unique prefix) in a
// sorted table, call the handler with argc/argv and collect what it prints.
#include "bench/ratio_reporter.h"
#include "framework/cmd_buf.h"
#include "framework/cmd_cfg.h"
#include "framework/cmd_exp.h"
#include "framework/cmd_exp_run.h"
#include "framework/exec_utl.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

int _handler(int argc, char **, CmdCtx *)
{
    EXEC_Print(argc == 4 ? " added\r\n" : " shown\r\n");
    return 0;
}

// The reference: a tree of sorted sibling tables.
struct RefNode {
    std::map<std::string, RefNode> children;
    bool any_word = false;  // stands for one argument word
    int (*handler)(int, const char *const *, std::string *) = nullptr;
};

int _ref_handler(int argc, const char *const *, std::string *out)
{
    out->append(argc == 4 ? " added\r\n" : " shown\r\n");
    return 0;
}

const RefNode *_ref_match(const RefNode &n, const char *word)
{
    auto it = n.children.lower_bound(word);
    if (it != n.children.end() && it->first == word) return &it->second;
    const size_t len = std::strlen(word);
    const RefNode *found = nullptr;
    for (; it != n.children.end() && it->first.compare(0, len, word) == 0; ++it) {
        if (found) return nullptr;  // ambiguous
        found = &it->second;
    }
    if (!found && n.children.count("%")) return &n.children.at("%");
    return found;
}

int _ref_run(const RefNode &root, const char *line, std::string *out)
{
    out->clear();
    char buf[256];
    std::strncpy(buf, line, sizeof(buf) - 1);
    buf[sizeof(buf) - 1] = '\0';
    const char *argv[16];
    int argc = 0;
    for (char *w = std::strtok(buf, " "); w && argc < 16; w = std::strtok(nullptr, " ")) argv[argc++] = w;
    const RefNode *n = &root;
    for (int i = 0; i < argc && n; i++) n = _ref_match(*n, argv[i]);
    if (!n || !n->handler) return -1;
    return n->handler(argc, argv, out);
}

void _silent(void (*fn)())
{
    std::fflush(stdout);
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    fn();
    std::fflush(stdout);
    dup2(saved, 1);
    close(null);
    close(saved);
}

}  // namespace

int main(int argc, char **argv)
{
    return bench::RatioMain(
        argc, argv,
        [] {
            _silent([] {
                CMD_EXP_Init();
                CMD_CFG_Init();
            });
            CMD_EXP_AddCmd("user-view", "bench-counter add %INT<1-100>", _handler, 0);
            CMD_EXP_AddCmd("user-view", "bench-counter show", _handler, 0);

            RefNode root;
            // As many siblings at the top as the real tree has, so the search
            // work is alike.
            for (int i = 0; i < 40; i++) root.children["ref-command-" + std::to_string(i)];
            RefNode &counter = root.children["bench-counter"];
            counter.children["add"].children["%"].handler = _ref_handler;
            counter.children["show"].handler = _ref_handler;

            CmdBuf *b = CmdBuf_Create();
            std::string out;
            const char *kLines[] = {"bench-counter add 5", "bench-c sh"};
            for (const char *line : kLines) {
                if (CmdBuf_RunCmd(b, line) != 0 || _ref_run(root, line, &out) != 0 ||
                    std::strcmp(CmdBuf_GetOutput(b), out.c_str()) != 0) {
                    std::fprintf(stderr, "cmd_bench: \"%s\" gives \"%s\"\n", line, CmdBuf_GetOutput(b));
                    std::exit(1);
                }
                bench::Compare(
                    std::string("CmdBuf_RunCmd \"") + line + "\"", "minimal dispatcher",
                    [&] { benchmark::DoNotOptimize(CmdBuf_RunCmd(b, line)); },
                    [&] { benchmark::DoNotOptimize(_ref_run(root, line, &out)); });
            }
            CmdBuf_Destroy(b);
        },
        false);
}
