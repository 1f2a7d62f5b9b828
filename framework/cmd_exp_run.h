// The command runner (`CmdExp`): one user of the command language (the
// console, a telnet session, a file being restored, a command buffer, a
// multi-instance environment). It owns a line editor (keys, cursor, history,
// '?' help, TAB completion, prompt), the stack of views it has entered, a
// level that hides commands, a multi-instance index and an optional input
// hook. A complete line is cut into words, matched against its current view
// and run; the tree's recursive mutex is held from the line's Enter to the
// end of its prompt, so lines of different front ends never interleave.
//
// The save walk (writing the modules' configuration as command text) lives
// in cmd_mng; the runner reaches it through a replaceable hook.
#pragma once

#include "framework/cmd_exp.h"

#include <cstdint>

struct HStack;

enum {
    CMDEXP_LINE_SIZE = 2048,  // line buffer; a line holds at most 2047 characters
    CMDEXP_LINE_MAX = 2047,
    CMDEXP_PREFIX_MAX = 31,     // prompt prefix
    CMDEXP_MODE_NAME_MAX = 31,  // display name of a mode
    CMDEXP_MODE_ARG_MAX = 255,  // argument of a templet mode
    CMDEXP_HISTORY_SIZE = 100,  // history entries, newest first
    CMDEXP_MAX_WORDS = 100,     // words of one line
};

// Runner flags.
enum : uint8_t {
    CMDEXP_FLAG_INTERACTIVE = 1,  // keys decoded, echo, prompt
    CMDEXP_FLAG_LAST_CR = 2,      // the last character was CR
    CMDEXP_FLAG_NO_HISTORY = 4,
    CMDEXP_FLAG_NO_HELP = 8,  // '?' and TAB are plain characters
    CMDEXP_FLAG_NO_PROMPT = 16,
    CMDEXP_FLAG_NO_ECHO = 32,      // the terminal echoes itself
    CMDEXP_FLAG_NO_AUTOSAVE = 64,  // replays saved text: never saves after a line
    CMDEXP_FLAG_HELP_SHOWN = 128,  // line mode: '?' showed help, so Enter drops the line
};

// Runner types: the same bits as the type letters of local users.
enum : uint8_t {
    CMDEXP_TYPE_FILE = 0,  // file restore, command buffer
    CMDEXP_TYPE_CONSOLE = 1,
    CMDEXP_TYPE_PIPE = 2,
    CMDEXP_TYPE_TELNET = 4,
    CMDEXP_TYPE_WEB = 8,
};

enum : uint8_t { CMDEXP_LEVEL_MUC = 10 };  // runners of a multi-instance environment

// Input hook events.
enum { CMDEXP_HOOK_CHAR = 0, CMDEXP_HOOK_LINE = 1, CMDEXP_HOOK_CLOSE = 2 };

// Called with CMDEXP_HOOK_CHAR and a pointer to the character (the hook may
// change it), CMDEXP_HOOK_LINE and the line buffer, or CMDEXP_HOOK_CLOSE and
// NULL. -39 (RC_STOLEN) consumes the character or the line.
typedef int (*CmdInputHook)(int event, void *data, void *user, CmdCtx *ctx);

// One entered view.
struct CmdMode {
    CmdView *view;
    char name[CMDEXP_MODE_NAME_MAX + 1];  // view name, or "%s-%s" with the argument
    char arg[CMDEXP_MODE_ARG_MAX + 1];
    char *line;  // the words that entered it, joined by blanks
};

// The history: a ring of lines, each allocated as it is added.
struct CmdHistory {
    char *entries[CMDEXP_HISTORY_SIZE];
    uint32_t count;
    uint32_t newest;  // slot of the newest entry
};

struct CmdExp {
    CmdExpRoot *tree;
    CmdExp *nested;  // a multi-instance environment opened inside this runner
    char *save_dir;  // save-directory prefix, or NULL
    CmdInputHook hook;
    void *hook_user;
    CmdMode *mode;  // the current mode
    HStack *modes;  // the modes entered before it; empty in the first mode
    char line[CMDEXP_LINE_SIZE];
    char prefix[CMDEXP_PREFIX_MAX + 1];
    uint16_t len;     // characters in line
    uint16_t behind;  // characters behind the cursor
    uint32_t browse;  // history browse index
    uint8_t flags;    // CMDEXP_FLAG_*
    uint8_t level;
    uint8_t type;  // CMDEXP_TYPE_*
    int32_t muc_index;
    CmdHistory history;
    uint32_t key_state;  // key decoder
    uint32_t session;    // the web login session the runner acts for; 0 none
};

// --- runners -----------------------------------------------------------------

// A runner on the global tree, or on a given tree; NULL on failure ("No Memory!").
CmdExp *CMD_EXP_CreateRunner(uint8_t type);
CmdExp *CmdExp_CreateRunner(CmdExpRoot *tree, uint8_t type);
// 0, or -11 for NULL. Calls the hook with CMDEXP_HOOK_CLOSE, leaves every
// view and frees the runner; a nested runner is not destroyed with it.
int CmdExp_DestroyRunner(CmdExp *runner);
// Empties the history, resets the key decoder, leaves every view down to the
// first mode and empties the line.
void CmdExp_Reset(CmdExp *runner);

void CmdExp_SetInteractive(CmdExp *runner, int on);
void CmdExp_SetNoEcho(CmdExp *runner, int on);
// On: no history, no '?' help or completion, no prompt; off: all three back.
void CmdExp_SetPlainInput(CmdExp *runner, int on);
// A runner that replays saved configuration must not save after its lines:
// the first line would rewrite files that are still to be replayed.
void CmdExp_SetNoAutoSave(CmdExp *runner, int on);
void CmdExp_SetLevel(CmdExp *runner, uint8_t level);
void CmdExp_SetMucIndex(CmdExp *runner, int32_t index);
void CmdExp_SetType(CmdExp *runner, uint8_t type);
uint8_t CmdExp_GetType(const CmdExp *runner);
// The web login session whose user the runner's commands act for (the
// JSON command interface sets it per request); 0 for none.
void CmdExp_SetSession(CmdExp *runner, uint32_t session);
uint32_t CmdExp_GetSession(const CmdExp *runner);
void CmdExp_SetPromptPrefix(CmdExp *runner, const char *text);  // at most 31 characters kept
int CmdExp_SetSaveDir(CmdExp *runner, const char *text);        // 0 or -10; NULL clears
void CmdExp_SetInputHook(CmdExp *runner, CmdInputHook hook, void *user);
CmdExpRoot *CmdExp_GetTree(const CmdExp *runner);

// Makes nested the parent's nested runner (input goes to it until it quits)
// and prints "  Enter %s environment \r\n" with its prompt prefix.
void CmdExp_Nest(CmdExp *parent, CmdExp *nested);
// Prints the prompt of the innermost nested runner and flushes.
void CmdExp_ShowPrompt(CmdExp *runner);

// --- input -------------------------------------------------------------------

// Feeds one byte (or key). The result of a line on Enter, -7 for a line too
// long, else 0. -40 and -41 ask the front end to close the runner.
int CmdExp_InputChar(CmdExp *runner, int c);
// Feeds bytes: up to the first '"', ';' and '&' are Enter; from it on every
// byte goes in unchanged. -40/-41 return at once; a failure at a '&' skips
// the rest. The last negative result, or 0.
int CmdExp_InputBuf(CmdExp *runner, const char *bytes, int len);
// Every byte through CmdExp_InputChar as it is (';', '&' and '"' are
// ordinary characters); the results are not kept. For the replay of saved
// lines, which must not be split.
void CmdExp_InputChars(CmdExp *runner, const char *bytes, int len);
// CmdExp_InputBuf, then an Enter unless the text ends with '\r', '\n' or '?'.
int CmdExp_InputString(CmdExp *runner, const char *text);
// Runs a text in a temporary runner of type 0: 0, or -10 without a runner.
int CmdExp_DoCmd(CmdExpRoot *tree, const char *text);
int CmdExp_DoCmdGlobal(const char *text);

// Runs one complete line in a mode: 0, or a negative result.
int cmdexp_RunCmd(CmdExp *runner, CmdMode *mode, const char *line);
// Runs a line in the context's runner, from inside a handler.
int CmdExp_RunLine(const char *line, CmdCtx *ctx);

// The options a command parses after its %OPTION element, so that '?' there
// lists each with its help (the descriptors' value pointers are not used).
// Registered at start-up; the table must outlive the tree. At most 32.
struct Getopt2Desc;
void CmdExp_RegOptionHelp(CmdHandler handler, const Getopt2Desc *options);
// Clears the line being edited.
void CmdExp_ClearLine(CmdExp *runner);

// --- views -------------------------------------------------------------------

// Enters view with the words of the line that entered it: 0, -1 (the mode
// stack is full), -10, or the first negative result of the view's enter
// callbacks, which refuses the view: it is left again at once. With
// CMD_FLAG_TEMPLET the last word is the argument.
int cmdexp_EnterMode(CmdExp *runner, CmdView *view, uint32_t flags, int argc, char **argv);
// Leaves the current view: 0, or -40 in the first mode.
int cmdexp_LeaveMode(CmdExp *runner);
// From a handler: enters the named view as a templet view (argument: the
// last word). 0, or -2 for an unknown view.
int CmdExp_EnterModeManual(int argc, char **argv, const char *view_name, CmdCtx *ctx);
// Modes entered, the first one included (1 in the first mode).
uint32_t CmdExp_GetModeDepth(const CmdExp *runner);
// The mode n levels above the current one (0: current); NULL beyond the stack.
CmdMode *CmdExp_GetModeAt(const CmdExp *runner, uint32_t n);

// --- matching, help and completion -------------------------------------------

// cmdexp_MatchWord with the runner's level.
CmdNode *cmdexp_MatchElement(const CmdExp *runner, const CmdNode *node, const char *word);
// Lists what may follow the line's words (the text after the last blank is
// the partial word).
void cmdexp_CmdHelp(CmdExp *runner);
// Completes the partial word of the line, or lists the choices.
void cmdexp_RunCmdExpand(CmdExp *runner);

// --- for handlers ------------------------------------------------------------

// The context of the handler running on this thread, or NULL.
CmdCtx *CmdExp_GetCurrentCtx();
// Sets it (save callbacks run with the saving runner's context); returns the
// previous one, which the caller puts back.
CmdCtx *CmdExp_SetCurrentCtx(CmdCtx *ctx);
CmdExp *CmdExp_GetRunner(const CmdCtx *ctx);
int32_t CmdExp_GetMucIndex(const CmdCtx *ctx);
const char *CmdExp_GetViewArg(const CmdCtx *ctx);
// Whether a handler's words are the "no" form of its command.
bool CmdExp_IsNoForm(int argc, char *const *argv);
// Sets the current mode's argument and its display name "%s-%s".
void CmdExp_SetViewArg(CmdCtx *ctx, const char *arg);
uint32_t CmdExp_GetHandlerData(const CmdCtx *ctx);
const char *CmdExp_GetViewName(const CmdCtx *ctx);
const char *CmdExp_GetModeName(const CmdCtx *ctx);
const char *CmdExp_GetModeArgAt(const CmdCtx *ctx, uint32_t n);
const char *CmdExp_GetModeNameAt(const CmdCtx *ctx, uint32_t n);

// --- the save walk -------------------------------------------------------------

// The save walk and the show this walk behind "save", "show this",
// "show configrution" and the automatic save: cmdexp_SaveAll and
// cmdexp_ShowThis unless replaced (tests); NULL puts the real walk back.
void CmdExp_SetSaveWalk(CmdHandler save_all, CmdHandler show_this);
CmdHandler CmdExp_GetSaveAll();
// 1 while the save walk runs as the automatic save after a command on this
// thread (its failures are warned about rather than printed to the runner).
int CmdExp_IsAutoSaving();

// --- trees with the built-in commands -----------------------------------------

// A tree (cmdexp_CreateTree) with the built-in quit, show this and save
// commands in every view, whose handlers are the runner's; NULL without memory.
CmdExpRoot *cmdexp_CreateRoot();
// The global tree: 0 or -10; creates it once, command lines serialised.
int CMD_EXP_Init();

extern "C" {
// "no debug all": the hooks of the runner's tree (or the global one).
int CMD_EXP_CmdNoDebugAll(int argc, char **argv, CmdCtx *ctx);  // 0
// The built-in "quit": leaves the current view (-40 in the first mode).
int cmdexp_QuitView(int argc, char **argv, CmdCtx *ctx);
// "save" and "show configrution" / "show this [all]": through the save walk hooks.
// "show configrution" shows the current view as "show this" does, never "all".
int CMD_EXP_CmdSave(int argc, char **argv, CmdCtx *ctx);
int CMD_EXP_CmdShow(int argc, char **argv, CmdCtx *ctx);
}
