/*
 * Drives a command runner with characters and whole texts and checks what its handlers receive,
 * what is printed and which state is left. The key decoder is tested alone first. The Runner
 * fixture then builds a private tree and one runner for each test: Feed passes bytes to
 * CmdExp_InputChar, handlers note their words in a shared record, and out collects printed text
 * until Take removes it. A bare out.Take() therefore drops text that the next check must not see.
 * The last test feeds random texts through two input paths and expects the same behaviour from
 * both.
 */
#include "framework/cmd_exp_run.h"

#include "base/err_utl.h"
#include "capture.h"
#include "framework/exchar_utl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// What handlers saw, for the checks.
struct Calls {
    // The words of each recorded handler call, in the order of the calls. The first word of the
    // command itself is included.
    std::vector<std::vector<std::string>> lines;
    // How often the tree mutex was held inside the latest _ok call; -1 as long as no such call has
    // come with a context.
    int depth_in_handler = -1;
};
// Handlers are plain functions without a pointer to the fixture, so SetUp publishes its record
// here. TearDown sets it back to null before the record goes away.
Calls *g_calls;

void _record(int argc, char **argv)
{
    if (!g_calls) return;
    // The words are copied, since the checks read them after the handler has returned.
    g_calls->lines.emplace_back(argv, argv + argc);
}

int _ok(int argc, char **argv, CmdCtx *ctx)
{
    _record(argc, argv);
    if (g_calls && ctx && ctx->runner)
        g_calls->depth_in_handler = static_cast<int>(MUTEX_GetDepth(&ctx->runner->tree->lock));
    return 0;
}
// As the result of a plain command 1 counts as success: the runner reports 0 for it.
int _one(int argc, char **argv, CmdCtx *)
{
    _record(argc, argv);
    return 1;
}
int _fail(int argc, char **argv, CmdCtx *)
{
    _record(argc, argv);
    return RC_BAD_PARAMS;
}
// Returns the same 1 as _one, but serves as a view handler, where it refuses the view.
int _positive(int, char **, CmdCtx *) { return 1; }
int _print(int argc, char **argv, CmdCtx *)
{
    _record(argc, argv);
    EXEC_Print(" version 1\r\n");
    return 0;
}
// Succeeds but leaves an error code set, so a test can see whether the next line clears it.
int _seterr(int argc, char **argv, CmdCtx *)
{
    _record(argc, argv);
    ERR_SET(RC_TIMEOUT, "left behind");
    return 0;
}

// A private tree with a small command set, and helpers to feed a runner.
class Runner : public testing::Test {
protected:
    void SetUp() override
    {
        g_calls = &calls;
        t = cmdexp_CreateRoot();
        ASSERT_NE(t, nullptr);
        t->flags |= CMD_ROOT_SERIALIZE;
        // The parentheses after a word hold its help text, which the help tests expect letter for
        // letter.
        Cmd("user-view", "show(Show information) version(Show the version)", _print);
        // show and shutdown share the prefix "sh". The tests for ambiguous words, help and TAB
        // count on exactly these two, so another visible command starting with "sh" would change
        // their expected texts.
        Cmd("user-view", "shutdown(Stop it)", _ok);
        Cmd("user-view", "one", _one);
        Cmd("user-view", "fail", _fail);
        Cmd("user-view", "seterr", _seterr);
        Cmd("user-view", "ping %OPTION", _ok);
        Cmd("user-view", "size %INT<1-100>", _ok);
        Cmd("user-view", "set name %STRING<1-15>", _ok);
        Cmd("user-view", "no debug x", _ok);
        // Only the two-word form has a handler, so "inner" alone is a known word without an
        // action.
        Cmd("user-view", "inner word", _ok);
        Cmd("user-view", "hidden(Secret)", _ok, CMD_FLAG_HIDE);
        // With this level, a nested runner at CMDEXP_LEVEL_MUC can enter the view, while the
        // level-0 commands stay hidden from it.
        View("user-view", "config-view(Enter the config view)", "config-view", nullptr, 0, CMDEXP_LEVEL_MUC);
        // With CMD_FLAG_TEMPLET the argument becomes part of the mode's name: "interface eth0"
        // leads to if-view-eth0.
        View("config-view", "interface(An interface) %STRING<1-15>", "if-view", nullptr, CMD_FLAG_TEMPLET);
        View("config-view", "refuse", "refuse-view", _fail, 0);
        View("config-view", "odd", "odd-view", _positive, 0);
        Cmd("if-view", "mtu %INT<68-9000>", _ok);
        r = CmdExp_CreateRunner(t, CMDEXP_TYPE_CONSOLE);
        ASSERT_NE(r, nullptr);
        // Drops anything printed during the preparation, so each test starts with an empty
        // capture.
        out.Take();
    }
    void TearDown() override
    {
        // The runner points to the tree, so it has to go first.
        if (r) CmdExp_DestroyRunner(r);
        cmdexp_DestroyRoot(t);
        g_calls = nullptr;
    }

    void Cmd(const char *views, const char *syntax, CmdHandler h, uint32_t flags = 0)
    {
        CmdRegInfo info{};
        info.type = CMD_TYPE_CMD;
        info.flags = flags;
        info.handler = CMD_FUNC(h);
        info.views = views;
        info.syntax = syntax;
        // A fatal assertion leaves only this helper, not SetUp, which goes on without the command.
        ASSERT_EQ(CmdExp_RegCmd(t, &info), 0);
    }
    void View(const char *views, const char *syntax, const char *new_view, CmdHandler h, uint32_t flags,
              uint8_t level = 0)
    {
        CmdRegInfo info{};
        info.type = CMD_TYPE_VIEW;
        info.flags = flags;
        info.level = level;
        info.handler = CMD_FUNC(h);
        info.views = views;
        info.syntax = syntax;
        info.new_view = new_view;
        ASSERT_EQ(CmdExp_RegCmd(t, &info), 0);
    }
    // A new runner is non-interactive; this turns on prompts, history and cursor keys. With echo
    // false, neither the typed characters nor their line ends are printed, which fits a terminal
    // that shows them by itself.
    void Interactive(bool echo = true)
    {
        CmdExp_SetInteractive(r, 1);
        CmdExp_SetNoEcho(r, echo ? 0 : 1);
    }
    // Feeds every byte; returns the last non-zero result.
    int Feed(const std::string &bytes)
    {
        int last = 0;
        // unsigned char keeps bytes from 0x80 up from turning negative on their way into the
        // runner.
        for (unsigned char c : bytes) {
            int rc = CmdExp_InputChar(r, c);
            // A success does not wipe out an earlier failure, so a text of several lines reports
            // the last one that failed. Feeding goes on after any result, even a quit.
            if (rc != 0) last = rc;
        }
        return last;
    }
    // Takes the line by its length rather than up to a NUL, so exactly the characters that count
    // are compared.
    std::string Line() const { return std::string(r->line, r->len); }
    std::vector<std::string> LastCall() const
    {
        return calls.lines.empty() ? std::vector<std::string>{} : calls.lines.back();
    }

    // Holds the current print channel from before SetUp until after TearDown, since it lives as
    // long as the fixture.
    CapturedChannel out;
    Calls calls;
    CmdExpRoot *t = nullptr;
    CmdExp *r = nullptr;
};

using Words = std::vector<std::string>;

// Each key is a sequence of several bytes, so feeding one also takes the decoder through its
// unfinished states.
const std::string kUp = "\x1b[A", kDown = "\x1b[B", kRight = "\x1b[C", kLeft = "\x1b[D";
const std::string kHome = "\x1b[1~", kEnd = "\x1b[4~";

}  // namespace

// --- the key decoder -----------------------------------------------------------

TEST(KeyDecoder, SequencesGiveKeys)
{
    struct Case {
        std::string bytes;
        int key;
    };
    // Three groups: sequences that start with ESC, two-byte codes led by 0xe0, and single bytes.
    // In the literals, a letter from A to F right after \xe0 would be read as part of the hex
    // number, so a case like that would need a split string.
    const Case cases[] = {
        {"\x1b[A", EXCHAR_UP},   {"\x1b[B", EXCHAR_DOWN},  {"\x1b[C", EXCHAR_RIGHT},
        {"\x1b[D", EXCHAR_LEFT}, {"\x1b[1~", EXCHAR_HOME}, {"\x1b[4~", EXCHAR_END},
        {"\xe0H", EXCHAR_UP},    {"\xe0P", EXCHAR_DOWN},   {"\xe0K", EXCHAR_LEFT},
        {"\xe0M", EXCHAR_RIGHT}, {"\xe0G", EXCHAR_HOME},   {"\xe0O", EXCHAR_END},
        {"\x01", EXCHAR_HOME},   {"\x9a", EXCHAR_NONE},    {"a", 'a'},
        {"\x7f", 127},
    };
    for (const Case &c : cases) {
        // The decoder keeps its progress in the caller's variable, which must start at 0 and be
        // passed again with each byte.
        uint32_t state = 0;
        int key = 0;
        for (size_t i = 0; i < c.bytes.size(); ++i) {
            key = EXCHAR_Decode(&state, static_cast<uint8_t>(c.bytes[i]));
            if (i + 1 < c.bytes.size()) {
                // No byte before the last may give a key, or one key press would count as two.
                EXPECT_EQ(key, EXCHAR_NONE) << i;
            }
        }
        EXPECT_EQ(key, c.key) << testing::PrintToString(c.bytes);
        // Back at 0, so the next key starts afresh.
        EXPECT_EQ(state, 0u);
    }
}

TEST(KeyDecoder, BrokenSequenceIsDropped)
{
    uint32_t state = 0;
    EXPECT_EQ(EXCHAR_Decode(&state, 0x1b), EXCHAR_NONE);
    EXPECT_EQ(EXCHAR_Decode(&state, 'x'), EXCHAR_NONE);  // dropped, state reset
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(EXCHAR_Decode(&state, 'x'), 'x');
    EXPECT_EQ(EXCHAR_Decode(&state, 0x1b), EXCHAR_NONE);
    EXPECT_EQ(EXCHAR_Decode(&state, '['), EXCHAR_NONE);
    EXPECT_EQ(EXCHAR_Decode(&state, '1'), EXCHAR_NONE);
    // 'A' does not fit after ESC [ 1, so it is dropped together with the sequence. It counts
    // neither as the up key nor as a letter; only the next 'A' is an ordinary one.
    EXPECT_EQ(EXCHAR_Decode(&state, 'A'), EXCHAR_NONE);
    EXPECT_EQ(EXCHAR_Decode(&state, 'A'), 'A');
}

// --- lines, prompts and echo ---------------------------------------------------

TEST_F(Runner, LineEndsRunOneLineEach)
{
    // CR LF is a single line end. "one\n\n" and "one\r\r" also give one run: the second end closes
    // an empty line, which runs nothing.
    const struct {
        const char *bytes;
        size_t runs;
    } cases[] = {
        {"one\r\n", 1}, {"one\n", 1}, {"one\r", 1}, {"one\r\none\r\n", 2}, {"one\n\n", 1}, {"one\r\r", 1},
    };
    for (const auto &c : cases) {
        calls.lines.clear();
        // The runner remembers that a CR came last, so that an LF after it is not a second line
        // end. Clearing the mark keeps one case from reaching into the next.
        r->flags &= static_cast<uint8_t>(~CMDEXP_FLAG_LAST_CR);
        Feed(c.bytes);
        EXPECT_EQ(calls.lines.size(), c.runs) << testing::PrintToString(std::string(c.bytes));
    }
}

TEST_F(Runner, InteractivePromptAndEcho)
{
    Interactive();
    CmdExp_ShowPrompt(r);
    EXPECT_EQ(out.Take(), "user-view>");
    EXPECT_EQ(Feed("show ver\r"), 0);
    // The echo shows "ver" as typed, while the handler receives the full keyword.
    EXPECT_EQ(out.Take(), "show ver\r\n version 1\r\nuser-view>");
    EXPECT_EQ(LastCall(), (Words{"show", "version"}));
    // A line of blanks runs nothing and shows the prompt again.
    calls.lines.clear();
    Feed("   \r");
    EXPECT_TRUE(calls.lines.empty());
    EXPECT_EQ(out.Take(), "\r\nuser-view>");
    CmdExp_SetPromptPrefix(r, "muc-3");
    CmdExp_ShowPrompt(r);
    // The prefix and the view's name are joined with a '-'.
    EXPECT_EQ(out.Take(), "muc-3-user-view>");
}

TEST_F(Runner, NoEchoPrintsNoLineEnd)
{
    Interactive(false);
    Feed("show version\n");
    EXPECT_EQ(out.Take(), " version 1\r\nuser-view>");
    Feed("shutdown\n");
    EXPECT_EQ(out.Take(), "user-view>");
}

TEST_F(Runner, PlainInputHasNoPromptHistoryOrHelp)
{
    Interactive(false);
    CmdExp_SetPlainInput(r, 1);
    Feed("show version\n");
    EXPECT_EQ(out.Take(), " version 1\r\n");
    Feed("set name a?b\n");
    // Plain input takes '?' as an ordinary character, so the word arrives whole instead of being
    // cut by a request for help.
    EXPECT_EQ(LastCall(), (Words{"set", "name", "a?b"}));
    EXPECT_EQ(r->history.count, 0u);
    // Prompt and history come back without another call to Interactive: plain input only covers
    // that setting and does not clear it.
    CmdExp_SetPlainInput(r, 0);
    Feed("shutdown\n");
    EXPECT_EQ(out.Take(), "user-view>");
    EXPECT_EQ(r->history.count, 1u);
}

TEST_F(Runner, NonInteractivePrintsOnlyOutput)
{
    Feed("show version\nnothing\n");
    EXPECT_EQ(out.Take(), " version 1\r\n Command not found. \r\n");
}

// --- running lines -------------------------------------------------------------

TEST_F(Runner, ResultsAndMessages)
{
    const struct {
        const char *line;
        int rc;
        const char *printed;
    } cases[] = {
        {"one", 0, ""},               // 1 counts as success
        {"fail", RC_BAD_PARAMS, ""},  // returned unchanged
        {"bogus", RC_NO_SUCH, " Command not found. \r\n"},
        {"inner", RC_NO_SUCH, " No action for this cmd.\r\n"},
        {"show", RC_NO_SUCH, " No action for this cmd.\r\n"},
        {"sh", RC_NO_SUCH, " There is more than one elements match the cmd element:sh.\r\n Command not found. \r\n"},
        {"size 101", RC_OUT_OF_RANGE, " Value 101 is out of range 1-100.\r\n"},  // named, not "not found"
        {"size abc", RC_BAD_PARAMS, " Value abc is not a number 1-100.\r\n"},    // the command exists
        {"shutdown extra", RC_NO_SUCH, " Command not found. \r\n"},
        {"config-view shutdown", RC_NO_SUCH, " Command not found. \r\n"},  // a view entry must be last
    };
    for (const auto &c : cases) {
        // The line goes straight to cmdexp_RunCmd, past the editor, echo and history, so only the
        // messages of matching and running are printed.
        EXPECT_EQ(cmdexp_RunCmd(r, r->mode, c.line), c.rc) << c.line;
        EXPECT_EQ(out.Take(), c.printed) << c.line;
        // _fail returns RC_BAD_PARAMS without recording an error, so the recorded code is not
        // compared for that value. "size abc" has the same result and is left out with it.
        if (c.rc < 0 && c.rc != RC_BAD_PARAMS) {
            EXPECT_EQ(ERR_GetCode(), c.rc) << c.line;
        }
    }
    // None of the lines changed the view: "config-view shutdown" fails before config-view is
    // entered.
    EXPECT_STREQ(r->mode->name, "user-view");
}

TEST_F(Runner, KeywordsExpandOptionsStayAsTyped)
{
    Feed("sho ver\n");
    EXPECT_EQ(LastCall(), (Words{"show", "version"}));
    Feed("set na \"a b\"\n");
    // The quotes are removed, and the blank between them does not split the word.
    EXPECT_EQ(LastCall(), (Words{"set", "name", "a b"}));
    // After an option word the rest is not matched at all.
    Feed("pi -c 3 shutdown x\n");
    EXPECT_EQ(LastCall(), (Words{"ping", "-c", "3", "shutdown", "x"}));
}

TEST_F(Runner, ErrorIsClearedBeforeEachLine)
{
    Feed("seterr\n");
    EXPECT_EQ(ERR_GetCode(), RC_TIMEOUT);
    Feed("shutdown\n");
    EXPECT_EQ(ERR_GetCode(), 0);
}

TEST_F(Runner, TreeMutexHeldFromEnterToPrompt)
{
    Interactive();
    Feed("shutdown\r");
    // The mutex is held once while a handler runs. A handler that waited for another thread which
    // needs this mutex would therefore hang.
    EXPECT_EQ(calls.depth_in_handler, 1);
    EXPECT_EQ(MUTEX_GetDepth(&t->lock), 0u);
}

TEST_F(Runner, TooLongLine)
{
    const std::string full(CMDEXP_LINE_MAX, 'x');
    EXPECT_EQ(Feed(full), 0);
    EXPECT_EQ(r->len, CMDEXP_LINE_MAX);
    // The line holds exactly CMDEXP_LINE_MAX characters. One more throws the whole line away, so
    // no shortened command is left to run.
    EXPECT_EQ(CmdExp_InputChar(r, 'y'), RC_NOT_SUPPORT);
    EXPECT_EQ(out.Take(), " The input is too long.\r\n");
    EXPECT_EQ(r->len, 0);
    EXPECT_EQ(ERR_GetCode(), RC_NOT_SUPPORT);
}

// --- views ---------------------------------------------------------------------

TEST_F(Runner, ViewsAndQuit)
{
    Interactive(false);
    EXPECT_EQ(Feed("config-view\n"), 0);
    EXPECT_EQ(out.Take(), "config-view>");
    EXPECT_EQ(Feed("int eth0\n"), 0);
    EXPECT_EQ(out.Take(), "if-view-eth0>");
    EXPECT_STREQ(r->mode->arg, "eth0");
    // The mode keeps the expanded words, not the "int" that was typed.
    EXPECT_STREQ(r->mode->line, "interface eth0");
    // The depth counts the first mode too. Index 0 is the current mode, so 1 is config-view, 2 is
    // user-view and 3 is past the end. No line led into the first mode, so its line is its own
    // name.
    EXPECT_EQ(CmdExp_GetModeDepth(r), 3u);
    EXPECT_STREQ(CmdExp_GetModeAt(r, 1)->name, "config-view");
    EXPECT_STREQ(CmdExp_GetModeAt(r, 2)->line, "user-view");
    EXPECT_EQ(CmdExp_GetModeAt(r, 3), nullptr);
    EXPECT_EQ(Feed("mtu 1500\n"), 0);
    EXPECT_EQ(Feed("quit\n"), 0);
    // Two prompts, one after mtu and one after quit, with no text between them because echo is
    // off.
    EXPECT_EQ(out.Take(), "if-view-eth0>config-view>");
    EXPECT_EQ(Feed("q\n"), 0);
    EXPECT_EQ(out.Take(), "user-view>");
    // Quitting the first mode asks the front end to close: no prompt.
    EXPECT_EQ(Feed("quit\n"), RC_QUIT_APP);
    EXPECT_EQ(out.Take(), "");
    // The runner itself stays in its first mode; it only reports the wish to quit through the
    // result.
    EXPECT_STREQ(r->mode->name, "user-view");
}

TEST_F(Runner, FailingViewHandlerLeavesTheView)
{
    Feed("config-view\n");
    EXPECT_EQ(Feed("refuse\n"), RC_BAD_PARAMS);
    EXPECT_STREQ(r->mode->name, "config-view");
    // Depth 2 shows that the refused view was not left on the stack of modes.
    EXPECT_EQ(CmdExp_GetModeDepth(r), 2u);
    // Any non-zero result refuses the view, a positive one too.
    EXPECT_EQ(Feed("odd\n"), 1);
    EXPECT_STREQ(r->mode->name, "config-view");
}

namespace {
int g_entered;
int _count_enter(CmdCtx *ctx)
{
    // The callback belongs to a view and not to a command, so its context has no node.
    EXPECT_EQ(ctx->node, nullptr);
    EXPECT_EQ(CmdExp_GetCurrentCtx(), ctx);
    ++g_entered;
    return 0;
}
CmdExp *g_seen_runner;
std::string g_seen_arg, g_seen_names;
int _inspect(int, char **, CmdCtx *ctx)
{
    g_seen_runner = CmdExp_GetRunner(CmdExp_GetCurrentCtx());
    g_seen_arg = CmdExp_GetViewArg(ctx);
    // Index 0 is the innermost mode, so the names run outward. The mode's name carries the
    // argument, as in if-view-ge1, while CmdExp_GetViewName gives the plain if-view.
    g_seen_names = std::string(CmdExp_GetModeNameAt(ctx, 0)) + "|" + CmdExp_GetModeNameAt(ctx, 1) + "|" +
                   CmdExp_GetModeNameAt(ctx, 2) + "|" + CmdExp_GetViewName(ctx) + "|" +
                   std::to_string(CmdExp_GetHandlerData(ctx));
    // Three modes are open, so index 3 has no entry and gives null. The string built above may use
    // only indexes in range, since a std::string cannot be made from a null pointer.
    EXPECT_EQ(CmdExp_GetModeNameAt(ctx, 3), nullptr);
    EXPECT_EQ(CmdExp_GetModeArgAt(ctx, 3), nullptr);
    return 0;
}
// A plain command that enters a view by itself. Its own words serve as the line and the argument
// of the new mode: "manual xy" leads to if-view-xy.
int _manual(int argc, char **argv, CmdCtx *ctx) { return CmdExp_EnterModeManual(argc, argv, "if-view", ctx); }
int _rename(int, char **, CmdCtx *ctx)
{
    CmdExp_SetViewArg(ctx, "renamed");
    return 0;
}
// Runs two further lines in the runner of its own context while its own line is still being run.
// It returns 0 only if the first succeeded and the second was not found.
int _run_two(int, char **, CmdCtx *ctx)
{
    int a = CmdExp_RunLine("shutdown", ctx);
    int b = CmdExp_RunLine("bogus", ctx);
    return a == 0 && b == RC_NO_SUCH ? 0 : -1;
}
}  // namespace

TEST_F(Runner, EnterCallbacksAndHandlerAccessors)
{
    CmdRegInfo info{};
    info.type = CMD_TYPE_ENTER;
    info.handler = CMD_FUNC(_count_enter);
    // Registered for the view's plain name, the callback also runs for a mode with an argument,
    // such as if-view-ge1.
    info.views = "if-view";
    cmdexp_RegEnter(t, &info);
    CmdExp_AddCmdTo(t, "if-view", "inspect", _inspect, 77);
    CmdExp_AddCmdTo(t, "config-view", "manual %STRING<1-9>", _manual, 0);
    CmdExp_AddCmdTo(t, "if-view", "rename", _rename, 0);
    g_entered = 0;
    Feed("config-view\ninterface ge1\ninspect\n");
    // Entering config-view does not count, since the callback belongs to if-view alone.
    EXPECT_EQ(g_entered, 1);
    EXPECT_EQ(g_seen_runner, r);
    EXPECT_EQ(g_seen_arg, "ge1");
    EXPECT_EQ(g_seen_names, "if-view-ge1|config-view|user-view|if-view|77");
    // There is a current context only while a line runs; between lines it is null.
    EXPECT_EQ(CmdExp_GetCurrentCtx(), nullptr);
    Feed("rename\n");
    // A new argument also changes the mode's name.
    EXPECT_STREQ(r->mode->name, "if-view-renamed");
    Feed("quit\nmanual xy\n");
    // Entering by hand runs the enter callbacks just as a view command does.
    EXPECT_EQ(g_entered, 2);
    EXPECT_STREQ(r->mode->name, "if-view-xy");
    EXPECT_STREQ(r->mode->line, "manual xy");
    // The runner is all that is set in this context: no command is running, so there is no node.
    CmdCtx ctx{r, nullptr};
    EXPECT_EQ(CmdExp_EnterModeManual(0, nullptr, "no-such-view", &ctx), RC_NO_SUCH);
}

namespace {
int g_refusals;
int _refuse_enter(CmdCtx *)
{
    ++g_refusals;
    return RC_NO_PERMIT;
}
int _never_called(CmdCtx *)
{
    ADD_FAILURE() << "an enter callback after a refusal ran";
    return 0;
}
}  // namespace

TEST_F(Runner, EnterCallbackRefusesTheView)
{
    CmdRegInfo info{};
    info.type = CMD_TYPE_ENTER;
    info.views = "if-view";
    info.handler = CMD_FUNC(_refuse_enter);
    cmdexp_RegEnter(t, &info);
    info.handler = CMD_FUNC(_never_called);
    // Registered after _refuse_enter and so called after it; once the first has refused, this one
    // must not run.
    cmdexp_RegEnter(t, &info);
    g_refusals = 0;
    EXPECT_EQ(Feed("config-view\n"), 0);
    // The line fails with the callback's code and the runner stays where it was.
    EXPECT_EQ(Feed("interface ge1\n"), RC_NO_PERMIT);
    EXPECT_EQ(g_refusals, 1);
    EXPECT_STREQ(r->mode->name, "config-view");
    EXPECT_EQ(CmdExp_GetModeDepth(r), 2u);
    CmdCtx ctx{r, nullptr};
    char word[] = "ge2";
    char *argv[] = {word};
    // The way in through CmdExp_EnterModeManual obeys a refusal too and hands back the callback's
    // code.
    EXPECT_EQ(CmdExp_EnterModeManual(1, argv, "if-view", &ctx), RC_NO_PERMIT);
    EXPECT_STREQ(r->mode->name, "config-view");
}

TEST_F(Runner, HandlersRunFurtherLines)
{
    CmdExp_AddCmdTo(t, "user-view", "two", _run_two, 0);
    EXPECT_EQ(Feed("two\n"), 0);
    // "shutdown" prints nothing, so this is the message of the inner "bogus" line, printed to the
    // same channel as the outer line.
    EXPECT_EQ(out.Take(), " Command not found. \r\n");
}

TEST_F(Runner, ResetLeavesViewsAndHistory)
{
    Interactive();
    Feed("config-view\rint e1\r");
    EXPECT_EQ(CmdExp_GetModeDepth(r), 3u);
    // A half-typed line, which the reset has to drop along with the views.
    Feed("par");
    CmdExp_Reset(r);
    EXPECT_EQ(CmdExp_GetModeDepth(r), 1u);
    EXPECT_STREQ(r->mode->name, "user-view");
    EXPECT_EQ(r->history.count, 0u);
    EXPECT_EQ(r->len, 0);
}

// --- the line editor ---------------------------------------------------------------

TEST_F(Runner, InsertBackspaceAndCursorKeys)
{
    Interactive();
    Feed("shudown");
    out.Take();
    // Four steps left put the cursor between "shu" and "down", where the 't' belongs.
    Feed(kLeft + kLeft + kLeft + kLeft);
    EXPECT_EQ(out.Take(), "\b\b\b\b");
    Feed("t");
    // Inserting prints the new character and the text behind it, then steps back over that text:
    // "t", "down" and four backspaces.
    EXPECT_EQ(out.Take(), "tdown\b\b\b\b");
    EXPECT_EQ(Line(), "shutdown");
    Feed(kRight);
    // Moving right prints the character under the cursor, which moves the terminal's cursor along.
    EXPECT_EQ(out.Take(), "d");
    Feed("\x7f");  // DEL is backspace: removes the 'd' before the cursor
    // One step back over the 'd', then "own" again and a blank over the last column. The four
    // steps back cover the three letters and that blank.
    EXPECT_EQ(out.Take(), "\bown \b\b\b\b");
    EXPECT_EQ(Line(), "shutown");
    Feed("\b");
    EXPECT_EQ(Line(), "shuown");
    // The cursor stands between "shu" and "own" after the second removal, so these two letters
    // restore "shutdown".
    Feed("td");
    Feed(kHome);
    // behind counts the characters after the cursor, so at the start of the line it equals the
    // length.
    EXPECT_EQ(r->behind, r->len);
    Feed("\b");  // nothing before the cursor
    EXPECT_EQ(Line(), "shutdown");
    out.Take();
    Feed(kEnd);
    EXPECT_EQ(out.Take(), "shutdown");
    Feed("\x01");  // Ctrl-A is home
    EXPECT_EQ(out.Take(), std::string(8, '\b'));
    Feed(kEnd + "\r");
    EXPECT_EQ(LastCall(), (Words{"shutdown"}));
}

TEST_F(Runner, NonInteractiveTakesEscapeBytesAsText)
{
    // The length of 10 is needed because the text has a NUL in its middle, where a plain C string
    // would end. The runner drops the NUL and joins both halves.
    Feed(std::string("shut\0down\n", 10));
    EXPECT_EQ(LastCall(), (Words{"shutdown"}));
    Feed("set name \x1b[A\n");
    // Keys are not decoded without interactive mode, so the bytes of the up key stay in the
    // argument.
    EXPECT_EQ(LastCall(), (Words{"set", "name", "\x1b[A"}));
    Feed("set name a\x7f\n");
    EXPECT_EQ(LastCall(), (Words{"set", "name", "a\x7f"}));
}

TEST_F(Runner, HistoryBrowsing)
{
    Interactive();
    Feed("one\r");
    Feed("shutdown\r");
    out.Take();
    Feed(kUp);
    EXPECT_EQ(Line(), "shutdown");
    EXPECT_EQ(out.Take(), "shutdown");
    Feed(kUp);
    EXPECT_EQ(Line(), "one");
    std::string erase;
    // Each group steps back, blanks one column and steps back again; eight of them remove
    // "shutdown" from the screen.
    for (int i = 0; i < 8; ++i) erase += "\b \b";
    EXPECT_EQ(out.Take(), erase + "one");
    Feed(kUp);  // nothing older: the line stays
    EXPECT_EQ(Line(), "one");
    Feed(kDown);
    EXPECT_EQ(Line(), "shutdown");
    Feed(kDown);
    // Below the newest entry lies an empty line, where further down keys stay.
    EXPECT_EQ(Line(), "");
    Feed(kDown);
    EXPECT_EQ(Line(), "");
    // A browsed line runs like a typed one; Enter starts browsing afresh.
    Feed(kUp + kUp + "\r");
    EXPECT_EQ(LastCall(), (Words{"one"}));
    Feed(kUp);
    // Running "one" again made it the newest entry, so a single up key reaches it.
    EXPECT_EQ(Line(), "one");
}

TEST_F(Runner, HistoryErasesFromTheEndWhenCursorIsInside)
{
    Interactive();
    Feed("one\r");
    Feed("ab" + kLeft);
    out.Take();
    Feed(kUp);
    // The cursor stands between 'a' and 'b'. Printing 'b' again moves it to the end, two groups
    // then erase both columns from the right, and the history line follows.
    EXPECT_EQ(out.Take(), "b\b \b\b \bone");
}

TEST_F(Runner, HistoryKeepsTheNewestHundredWithoutRepeats)
{
    Interactive(false);
    std::vector<std::string> typed;
    for (int i = 0; i < 150; ++i) {
        // Gives 1 to 100 and then 1 to 50 again, all within the range of the size command, and no
        // two lines in a row are the same.
        std::string line = "size " + std::to_string(i % 100 + 1);
        typed.push_back(line);
        Feed(line + "\n");
        if (i % 7 == 0) Feed(line + "\n");  // a repeat of the newest is not kept
    }
    EXPECT_EQ(r->history.count, 100u);
    // One hundred steps up go from typed[149] to typed[50]; the 50 older lines have been pushed
    // out. The repeats are not in typed, so a repeat that was kept would shift the comparison.
    for (int i = 0; i < 100; ++i) {
        Feed(kUp);
        EXPECT_EQ(Line(), typed[typed.size() - 1 - static_cast<size_t>(i)]) << i;
    }
    Feed(kUp);
    EXPECT_EQ(Line(), typed[50]);
}

// --- help and completion ---------------------------------------------------------

TEST_F(Runner, HelpListsChildrenInNameOrder)
{
    Interactive();
    Feed("show ?");
    // "this" is built in and not registered by SetUp. The '?' is not echoed, and the line typed so
    // far is shown again behind the prompt.
    EXPECT_EQ(out.Take(), "show \r\n"
                          " this                 What this view would save\r\n"
                          " version              Show the version\r\n"
                          "user-view>show ");
    EXPECT_EQ(Line(), "show ");
    Feed("ver ?");
    // <CR> says that the line can be run as it stands.
    EXPECT_EQ(out.Take(), "ver \r\n <CR>\r\nuser-view>show ver ");
    // A partial word narrows the list; runs of blanks become one.
    CmdExp_ClearLine(r);
    Feed("s   h?");
    out.Take();
    EXPECT_EQ(Line(), "s h");
    CmdExp_ClearLine(r);
    Feed("sh?");
    EXPECT_EQ(out.Take(), "sh\r\n"
                          " show                 Show information\r\n"
                          " shutdown             Stop it\r\n"
                          "user-view>sh");
}

TEST_F(Runner, HelpOfTheRootHidesHiddenAndLowerLevels)
{
    CmdExp_AddCmdTo(t, "user-view", "zeta", _ok, 0);
    CmdExp_SetLevel(r, 10);
    Feed("?");
    const std::string list = out.Take();
    EXPECT_EQ(list.find("hidden"), std::string::npos);
    EXPECT_EQ(list.find("zeta"), std::string::npos);  // level 0
    // A non-interactive runner is not offered quit, so the word appears only in the second list,
    // after Interactive.
    EXPECT_EQ(list.find("quit"), std::string::npos);  // not for non-interactive runners
    EXPECT_NE(list.find(" save                 Save the configuration now\r\n"), std::string::npos);
    Interactive(false);
    Feed("?");
    const std::string again = out.Take();
    EXPECT_NE(again.find(" quit                 Quit current view\r\n"), std::string::npos);
    EXPECT_EQ(again.substr(0, 2), "\r\n");
}

TEST_F(Runner, HelpStopsAtUnknownWordsAndAfterViews)
{
    Feed("bogus ?");
    EXPECT_EQ(out.Take(), "");
    // Ends the "bogus " line, so that the next text starts with an empty one.
    Feed("\n");
    out.Take();
    Feed("config-view x ?");
    // A view entry must be the last word, so no help is given for anything behind it. Directly
    // after the entry, <CR> is offered.
    EXPECT_EQ(out.Take(), "");
    CmdExp_ClearLine(r);
    Feed("config-view ?");
    EXPECT_EQ(out.Take(), " <CR>\r\n");
    CmdExp_ClearLine(r);
    Feed("size ?");
    // The word is padded to 20 columns with one blank after them, even where there is no help
    // text: 11 characters and 10 blanks.
    EXPECT_EQ(out.Take(), " %INT<1-100>          \r\n");
}

TEST_F(Runner, TabCompletes)
{
    Interactive();
    Feed("shu\t");
    // A single match is filled in with a blank behind it, ready for the next word.
    EXPECT_EQ(Line(), "shutdown ");
    EXPECT_EQ(out.Take(), "shu\r\nuser-view>shutdown ");
    CmdExp_ClearLine(r);
    Feed("sh\t");
    // With two matches, TAB lists them as '?' would and leaves the line alone.
    EXPECT_EQ(Line(), "sh");
    EXPECT_EQ(out.Take(), "sh\r\n"
                          " show                 Show information\r\n"
                          " shutdown             Stop it\r\n"
                          "user-view>sh");
    CmdExp_ClearLine(r);
    Feed("show v\t");
    EXPECT_EQ(Line(), "show version ");
    CmdExp_ClearLine(r);
    out.Take();
    // An argument cannot be completed: the help shows what is expected.
    Feed("size \t");
    EXPECT_EQ(Line(), "size ");
    // The position shows that the help follows right behind the echoed line and its line end.
    EXPECT_EQ(out.Take().find(" %INT<1-100>"), std::string("size \r\n").size());
    CmdExp_ClearLine(r);
    Feed("zz\t");
    EXPECT_EQ(Line(), "zz");
}

TEST_F(Runner, NoEchoHelpDropsItsLineAndTabIsPlain)
{
    // A line-mode terminal sends "?" together with the Enter of its line:
    // the help is all the user asked for, the line never runs.
    Interactive(false);
    calls.lines.clear();
    Feed("show ?");
    EXPECT_EQ(out.Take(), "\r\n"
                          " this                 What this view would save\r\n"
                          " version              Show the version\r\n");
    Feed("\n");
    // The Enter only ends the dropped line: a prompt, but no result and no message.
    EXPECT_EQ(out.Take(), "user-view>");
    EXPECT_EQ(Line(), "");
    Feed("shutdown ?\n");
    // Characters after the '?' belong to the dropped line as well, up to its end.
    Feed("sh?utdown\r\n");
    EXPECT_TRUE(calls.lines.empty());
    // The next line runs again, and TAB is an ordinary character there.
    Feed("shutdown\t\n");
    EXPECT_EQ(LastCall(), (Words{"shutdown"}));
    // A line cleared after its help starts afresh.
    Feed("show ?");
    // Clearing the line also ends the dropping. Otherwise the next "shutdown" would be swallowed
    // up to its Enter.
    CmdExp_ClearLine(r);
    Feed("shutdown\n");
    // Two calls: the line with the TAB and the one after the cleared help.
    EXPECT_EQ(calls.lines.size(), 2u);
}

TEST_F(Runner, EchoingRunnerKeepsItsLineAfterHelp)
{
    // A terminal in character mode sends '?' alone: the line stays for more
    // typing and its Enter runs it.
    Interactive();
    calls.lines.clear();
    Feed("shutdown ?");
    out.Take();
    Feed("\n");
    EXPECT_EQ(LastCall(), (Words{"shutdown"}));
}

// --- feeding texts -------------------------------------------------------------------

TEST_F(Runner, SemicolonAndAmpersand)
{
    struct Case {
        const char *text;
        int rc;
        std::vector<Words> runs;
    };
    // runs lists the handler calls expected in order. A command that is not found gives a result
    // code but no call, which is why some lists are empty.
    const Case cases[] = {
        {"one;shutdown", 0, {{"one"}, {"shutdown"}}},
        {"fail;shutdown", RC_BAD_PARAMS, {{"fail"}, {"shutdown"}}},
        {"fail&shutdown", RC_BAD_PARAMS, {{"fail"}}},
        {"one&shutdown", 0, {{"one"}, {"shutdown"}}},
        {"set name \"a;b\"", 0, {{"set", "name", "a;b"}}},
        // From the first double quote on nothing separates: one line of four words.
        {"set name \"a b\";shutdown", RC_NO_SUCH, {}},
        {"shutdown;set name \"x&y\"", 0, {{"shutdown"}, {"set", "name", "x&y"}}},
        {"bogus;", RC_NO_SUCH, {}},
    };
    for (const Case &c : cases) {
        calls.lines.clear();
        EXPECT_EQ(CmdExp_InputString(r, c.text), c.rc) << c.text;
        EXPECT_EQ(calls.lines, c.runs) << c.text;
        // Each text ends with an Enter, given or added, so nothing may be left on the line.
        EXPECT_EQ(r->len, 0) << c.text;
    }
}

TEST_F(Runner, InputStringAddsEnterUnlessTheTextEndsALine)
{
    calls.lines.clear();
    CmdExp_InputString(r, "shutdown\n");
    CmdExp_InputString(r, "one\r");
    EXPECT_EQ(calls.lines.size(), 2u);
    CmdExp_InputString(r, "show ?");
    // A text that ends in '?' gets no Enter added, so its line stays for more input.
    EXPECT_EQ(Line(), "show ");
    // CmdExp_InputBuf adds no Enter, so the word only joins the waiting line.
    EXPECT_EQ(CmdExp_InputBuf(r, "version", 7), 0);
    EXPECT_EQ(Line(), "show version");
    // An empty text still brings the added Enter, which runs the line built up so far.
    EXPECT_EQ(CmdExp_InputString(r, ""), 0);
    EXPECT_EQ(LastCall(), (Words{"show", "version"}));
    // A quit returns at once, with the rest of the text unread.
    calls.lines.clear();
    EXPECT_EQ(CmdExp_InputString(r, "quit;shutdown"), RC_QUIT_APP);
    EXPECT_TRUE(calls.lines.empty());
}

TEST_F(Runner, DoCmdRunsInATemporaryRunner)
{
    calls.lines.clear();
    // All three lines run in the same temporary runner: mtu is known only in if-view, so the views
    // entered by the first two must still be open for it.
    EXPECT_EQ(CmdExp_DoCmd(t, "config-view;interface e0;mtu 100"), 0);
    EXPECT_EQ(LastCall(), (Words{"mtu", "100"}));
    EXPECT_EQ(CmdExp_DoCmd(nullptr, "x"), RC_NO_MEMORY);
}

// --- nested runners and hooks ----------------------------------------------------------

TEST_F(Runner, NestedRunnerTakesInputUntilItQuits)
{
    Interactive(false);
    CmdExp *inner = CmdExp_CreateRunner(t, CMDEXP_TYPE_CONSOLE);
    ASSERT_NE(inner, nullptr);
    CmdExp_SetInteractive(inner, 1);
    CmdExp_SetNoEcho(inner, 1);
    CmdExp_SetLevel(inner, CMDEXP_LEVEL_MUC);
    CmdExp_SetMucIndex(inner, 1);
    CmdExp_SetPromptPrefix(inner, "muc-1");
    // From here on, input given to r goes to inner, and the test no longer destroys inner itself.
    CmdExp_Nest(r, inner);
    EXPECT_EQ(out.Take(), "  Enter muc-1 environment \r\n");
    CmdExp_ShowPrompt(r);
    EXPECT_EQ(out.Take(), "muc-1-user-view>");
    EXPECT_EQ(Feed("config-view\n"), 0);
    EXPECT_EQ(out.Take(), "muc-1-config-view>");
    EXPECT_EQ(Feed("shutdown\n"), 0);  // level 0: not offered inside
    EXPECT_EQ(out.Take(), " Command not found. \r\nmuc-1-config-view>");
    // The first quit leaves config-view and the second ends the nested runner. That end is not
    // passed on as RC_QUIT_APP, so the outer runner stays open and the result is 0.
    EXPECT_EQ(Feed("quit\nquit\n"), 0);
    EXPECT_EQ(out.Take(), "muc-1-user-view>  Quit muc-1 environment \r\nuser-view>");
    // The link is cleared, so the next line is matched with the level of r again and finds
    // shutdown.
    EXPECT_EQ(r->nested, nullptr);
    EXPECT_EQ(Feed("shutdown\n"), 0);
    EXPECT_EQ(LastCall(), (Words{"shutdown"}));
}

namespace {
struct HookLog {
    std::string chars;
    std::vector<std::string> lines;
    int closed = 0;
};
// RC_STOLEN keeps a character or a line from the runner; other results let it go on. The log comes
// through the user pointer given to CmdExp_SetInputHook.
int _hook(int event, void *data, void *user, CmdCtx *ctx)
{
    auto *log = static_cast<HookLog *>(user);
    EXPECT_NE(ctx->runner, nullptr);
    switch (event) {
    case CMDEXP_HOOK_CHAR: {
        char *c = static_cast<char *>(data);
        // The character is logged before it may be changed, so the log shows what was typed.
        log->chars += *c;
        if (*c == '#') return RC_STOLEN;
        if (*c == '~') *c = 'n';  // the hook may change the character
        return 0;
    }
    case CMDEXP_HOOK_LINE: {
        const char *line = static_cast<const char *>(data);
        log->lines.emplace_back(line);
        // 5 does not stop the line from running. It is a value that the runner does not produce in
        // this test, so it can be recognised when an empty line hands it back.
        return std::strcmp(line, "secret") == 0 ? RC_STOLEN : 5;
    }
    default: ++log->closed; return 0;
    }
}
}  // namespace

TEST_F(Runner, InputHookSeesCharactersAndLines)
{
    HookLog log;
    CmdExp_SetInputHook(r, _hook, &log);
    calls.lines.clear();
    Feed("o#~e\n");
    EXPECT_EQ(log.chars, "o#~e\n");
    // '#' is stolen and '~' turned into 'n', so the line "one" remains.
    EXPECT_EQ(LastCall(), (Words{"one"}));
    Feed("secret\n");
    EXPECT_EQ(log.lines, (std::vector<std::string>{"one", "secret"}));
    // The hook saw "secret", but no handler ran for it, so the count stays at one.
    EXPECT_EQ(calls.lines.size(), 1u);
    EXPECT_EQ(out.Take(), "");
    EXPECT_EQ(CmdExp_InputChar(r, '\n'), 5);  // an empty line answers with the hook's result
    // The last hook call writes to log, which no longer exists when TearDown runs, so the runner
    // has to go here. Setting r to null keeps TearDown from destroying it again.
    CmdExp_DestroyRunner(r);
    r = nullptr;
    EXPECT_EQ(log.closed, 1);
}

// --- automatic save ------------------------------------------------------------------

namespace {
std::vector<std::string> g_saves;
// Takes the place of the real save walk and stores the words of the command that led to the save.
int _save_walk(int argc, char **argv, CmdCtx *ctx)
{
    std::string s;
    for (int i = 0; i < argc; ++i) s += (i ? " " : "") + std::string(argv[i]);
    g_saves.push_back(s);
    EXPECT_NE(ctx->runner, nullptr);
    return 0;
}
int _show_walk(int argc, char **, CmdCtx *)
{
    EXEC_Print(" shown\r\n");
    return argc;
}
}  // namespace

TEST_F(Runner, AutomaticSaveAfterConfigurationCommands)
{
    // The two functions are set without naming a runner or a tree, so they hold beyond this test
    // unless they are put back at its end.
    CmdExp_SetSaveWalk(_save_walk, _show_walk);
    g_saves.clear();
    Feed("shutdown\n");
    EXPECT_TRUE(g_saves.empty());  // automatic saving is off
    t->flags |= CMD_ROOT_AUTOSAVE;
    Feed("shutdown\nshow version\nno debug x\nfail\nconfig-view\ninterface eth1\nmtu 100\nquit\nshow this\n");
    // A save follows shutdown, interface, mtu and quit. The show commands, "no debug", the failed
    // line and the entry into config-view lead to none.
    EXPECT_EQ(g_saves, (std::vector<std::string>{"shutdown", "interface eth1", "mtu 100", "quit"}));
    // The built-in save and show this go through the walk's hooks.
    g_saves.clear();
    Feed("save\n");
    EXPECT_EQ(g_saves, (std::vector<std::string>{"save"}));
    out.Take();
    Feed("show this all\n");
    EXPECT_EQ(out.Take(), " shown\r\n");
    // NULL puts the real walk back: this tree has no save callbacks, so it
    // writes and prints nothing.
    CmdExp_SetSaveWalk(nullptr, nullptr);
    // The runner is still in config-view since the first long text, so "interface" is known there,
    // and automatic saving is still on.
    Feed("save\ninterface eth2\n");
    EXPECT_EQ(out.Take(), "");
    // The one entry is the earlier "save"; the replaced walk is not called any more.
    EXPECT_EQ(g_saves.size(), 1u);
}

namespace {
// Passes every character and line on unchanged; a runner with a hook takes
// its input one character at a time through the key editor.
int _pass(int, void *, void *, CmdCtx *) { return 0; }
}  // namespace

// A runner without hook, echo or terminal puts runs of ordinary characters
// onto the line at once (CmdExp_InputChars also takes ';', '&' and '"' as
// ordinary). Random texts (separators, quotes, help and
// completion keys, backspaces, NULs, lines too long) must give the same
// commands, results, output and line left over as the character-by-character
// path of a runner with a pass-through hook.
TEST_F(Runner, RunsOfPlainCharactersMatchTheKeyEditor)
{
    // Both runners use the same tree and print to the same channel; only the hook makes this one
    // take the slow path.
    CmdExp *slow = CmdExp_CreateRunner(t, CMDEXP_TYPE_CONSOLE);
    ASSERT_NE(slow, nullptr);
    CmdExp_SetInputHook(slow, _pass, nullptr);
    // The pieces split and join lines at random places. The NUL is built with an explicit length,
    // since a literal would end before it.
    const std::vector<std::string> pieces = {"shutdown",
                                             "one",
                                             "fail",
                                             "set name ",
                                             "size 5",
                                             "config-view",
                                             "interface e0",
                                             "mtu 100",
                                             "quit",
                                             " ",
                                             "  ",
                                             ";",
                                             "&",
                                             "\"",
                                             "?",
                                             "\t",
                                             "\b",
                                             "\r",
                                             "\n",
                                             "\r\n",
                                             std::string(1, '\0'),
                                             "x",
                                             "\x7f",
                                             "\xc3\xa9",
                                             std::string(700, 'a'),
                                             std::string(900, ' ')};
    // The seed is fixed and the standard defines the output of mt19937, so a failing round comes
    // back in each run.
    std::mt19937 rng(17);
    for (int round = 0; round < 300; round++) {
        std::string text;
        const int n = 1 + static_cast<int>(rng() % 12);
        for (int i = 0; i < n; i++) text += pieces[rng() % pieces.size()];
        // Chosen once per round, so both runners get the text through the same call.
        // CmdExp_InputString stops at the first NUL, while the other two take the full length.
        const uint32_t way = rng() % 3;
        // calls and out are shared by both runners. Each run therefore starts with an empty call
        // list and takes its printed text away before the other runner starts.
        auto run = [&](CmdExp *runner, std::vector<std::vector<std::string>> *lines, std::string *printed) {
            calls.lines.clear();
            int rc = 0;
            if (way == 0) rc = CmdExp_InputString(runner, text.c_str());
            if (way == 1) rc = CmdExp_InputBuf(runner, text.data(), static_cast<int>(text.size()));
            // No result is taken from this call, so rc stays 0 for both runners, and only calls,
            // output and state are compared.
            if (way == 2) CmdExp_InputChars(runner, text.data(), static_cast<int>(text.size()));
            *lines = calls.lines;
            *printed = out.Take();
            return rc;
        };
        std::vector<std::vector<std::string>> fast_lines, slow_lines;
        std::string fast_out, slow_out;
        const int fast_rc = run(r, &fast_lines, &fast_out);
        const int slow_rc = run(slow, &slow_lines, &slow_out);
        SCOPED_TRACE(testing::Message() << "round " << round << " text of " << text.size() << " bytes");
        // A fatal check, since after the first difference the two runners no longer start a round
        // in the same state.
        ASSERT_EQ(fast_rc, slow_rc);
        ASSERT_EQ(fast_lines, slow_lines);
        ASSERT_EQ(fast_out, slow_out);
        ASSERT_EQ(std::string(r->line, r->len), std::string(slow->line, slow->len));
        ASSERT_STREQ(r->mode->name, slow->mode->name);
        ASSERT_EQ(r->flags, slow->flags);
        // Without a reset, open views, partial lines and flags carry over into the next round, so
        // more states are covered. About one round in eight puts both runners back to the start.
        if (rng() % 8 == 0) {
            CmdExp_Reset(r);
            CmdExp_Reset(slow);
        }
    }
    // This runner uses the fixture's tree and has to go before TearDown destroys that tree.
    CmdExp_DestroyRunner(slow);
}
