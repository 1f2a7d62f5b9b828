// The command tree: views (a tree of their own, rooted at "user-view") and,
// per view, a tree of syntax elements built from command definitions. A
// runner walks the element tree of its current view word by word; the save
// walk walks the view tree. One global tree serves the whole process.
//
// Registration and unregistration take no lock (start-up and plug-in
// loading); matching runs under the tree's recursive mutex, which the runner
// holds around every complete command line.
#pragma once

#include "base/list_utl.h"
#include "base/mutex_utl.h"

#include <atomic>
#include <cstdint>

struct CmdExp;  // a runner (the command runner module)
struct CmdNode;
struct CmdView;
struct CmdSaveCtx;  // the save writer (the save walk)

// What a handler gets besides its words: the runner and the element it matched
// (NULL for save and enter callbacks).
struct CmdCtx {
    CmdExp *runner;
    CmdNode *node;
};

extern "C" {
// Command handler: argv holds the line's words with every keyword expanded to
// the full element name. 0 or positive is success, negative a result code.
typedef int (*CmdHandler)(int argc, char **argv, CmdCtx *ctx);
// Save callback of a view: writes the view's configuration as command text.
typedef int (*CmdSaveHandler)(CmdSaveCtx *writer);
// Enter callback of a view: called whenever a runner enters the view. A
// negative result refuses the runner, which leaves the view again.
typedef int (*CmdEnterHandler)(CmdCtx *ctx);
// "no debug all" hook.
typedef void (*CmdNoDebugAllFunc)(void);
// Handler tables hold all three kinds; the kind of the definition line that
// names a function decides which type it is called as.
typedef void (*CmdAnyFunc)(void);
}

#define CMD_FUNC(f) reinterpret_cast<CmdAnyFunc>(f)

// Definition kinds (definition lines and elements). Inner words of a view
// line are elements of type 0.
enum : uint8_t {
    CMD_TYPE_INNER = 0,
    CMD_TYPE_CMD = 1,
    CMD_TYPE_VIEW = 2,
    CMD_TYPE_SAVE = 3,
    CMD_TYPE_ENTER = 4,
};

// Flags of definition lines, elements and views.
enum : uint32_t {
    CMD_FLAG_TEMPLET = 1,    // the entered view takes the line's last word as argument
    CMD_FLAG_HIDDEN = 2,     // left out of help and completion
    CMD_FLAG_NO_CR = 4,      // no " <CR>" line in help
    CMD_FLAG_HIDE = 6,       // the "hide" flag word
    CMD_FLAG_VIEW_PCRE = 8,  // the views text is a pattern over view names
};

// Flags of the tree.
enum : uint32_t {
    CMD_ROOT_SERIALIZE = 1,  // command lines run under the recursive mutex
    CMD_ROOT_AUTOSAVE = 2,   // save after every qualifying successful command
};

enum {
    CMD_NAME_MAX = 31,       // element and view names
    CMD_SYNTAX_MAX = 2047,   // a syntax after expansion
    CMD_SYNTAX_COPY = 3200,  // a syntax before expansion (longer ones are cut)
    CMD_SAVE_DIR_MAX = 511,
    CMD_LEVEL_ALL = 255,  // offered to every runner
};

#define CMD_ROOT_VIEW_NAME "user-view"

// One syntax element. Siblings are kept in strcmp order of their names, so
// typed elements ('%') come before digits and letters.
struct CmdNode {
    ListNode link;      // among the siblings
    ListHead children;  // own children, in name order
    ListHead *next;     // where matching continues: &children, or for a
                        // repeat element its parent's children
    CmdNode *parent;    // NULL for a view's element root
    uint8_t type;       // CMD_TYPE_INNER, _CMD or _VIEW
    uint8_t level;      // offered to runners whose level is at most this
    uint32_t flags;     // CMD_FLAG_*
    char name[CMD_NAME_MAX + 1];
    char *help;  // NULL when none
    CmdHandler handler;
    uint32_t data;  // handler data of the definition
    CmdView *view;  // the view this element enters, or NULL
    // The children in name order, so that matching can search them; NULL
    // (the list is walked) when there are none or no memory for it.
    CmdNode **index;
    uint32_t nindex;
};

struct CmdView {
    ListNode link;  // among the parent's child views
    char name[CMD_NAME_MAX + 1];
    uint32_t flags;   // flags of the command that created it
    CmdView *parent;  // NULL for the root view
    CmdNode root;     // its children are the view's first words
    ListHead saves;   // CmdSaveCb, in registration order
    ListHead enters;  // CmdEnterCb, in registration order
    ListHead views;   // child views, in creation order
};

struct CmdSaveCb {
    ListNode link;
    uint8_t level;
    CmdSaveHandler handler;
    char save_dir[CMD_SAVE_DIR_MAX + 1];
};

struct CmdEnterCb {
    ListNode link;
    uint8_t level;
    CmdEnterHandler handler;
    // Save directory of the text that registered it, so that unloading that
    // text takes the callback away with the code it points into.
    char save_dir[CMD_SAVE_DIR_MAX + 1];
};

// A caller-owned hook record; the tree keeps it linked for ever.
struct NoDebugAllHook {
    ListNode link;
    CmdNoDebugAllFunc fn;
};

struct CmdExpRoot {
    CmdView view;       // the root view, "user-view"
    ListHead hooks;     // NoDebugAllHook, in registration order
    ListHead patterns;  // view-pattern commands
    Mutex lock;         // recursive; held around complete command lines
    uint32_t flags;     // CMD_ROOT_*; read and written through CmdExp_RootFlags
};

// The tree's flags. The autosave bit is switched by a command on one front
// end while the runners of the others read the flags before they hold the
// mutex, so every access is atomic.
inline std::atomic_ref<uint32_t> CmdExp_RootFlags(CmdExpRoot *tree) { return std::atomic_ref<uint32_t>(tree->flags); }

// Holds the tree's recursive mutex while the tree serialises command lines;
// the runner takes it around a line, the save walk around a walk.
class CmdTreeLock {
public:
    CmdTreeLock(CmdExpRoot *tree, const char *file, int line) : m_(_serialized(tree) ? &tree->lock : nullptr)
    {
        if (m_) MUTEX_Lock(m_, file, line);
    }
    ~CmdTreeLock()
    {
        if (m_) MUTEX_Unlock(m_);
    }
    CmdTreeLock(const CmdTreeLock &) = delete;
    CmdTreeLock &operator=(const CmdTreeLock &) = delete;

private:
    static bool _serialized(CmdExpRoot *tree)
    {
        return tree && (CmdExp_RootFlags(tree).load(std::memory_order_relaxed) & CMD_ROOT_SERIALIZE);
    }
    Mutex *m_;
};

// What the registration step hands the tree for one definition line.
struct CmdRegInfo {
    uint8_t type;    // CMD_TYPE_*
    uint32_t flags;  // CMD_FLAG_*
    uint8_t level;
    uint32_t data;       // handler data
    CmdAnyFunc handler;  // NULL for none; its type follows `type`
    const char *views;   // "a-view|b-view", or a pattern with CMD_FLAG_VIEW_PCRE
    const char *syntax;
    const char *new_view;  // view lines only
};

// The global tree, made by CMD_EXP_Init of the runner.
CmdExpRoot *CMD_EXP_GetRoot();
void cmdexp_SetGlobalRoot(CmdExpRoot *tree);
void CMD_EXP_SetAutoSave(int on);
int CMD_EXP_GetAutoSave();
void CMD_EXP_RegNoDebugAll(NoDebugAllHook *hook);
// Plain commands from code, on the global tree or a given one: 0 or negative.
int CMD_EXP_AddCmd(const char *views, const char *syntax, CmdHandler handler, uint32_t data);
int CMD_EXP_DelCmd(const char *views, const char *syntax);
int CmdExp_AddCmdTo(CmdExpRoot *tree, const char *views, const char *syntax, CmdHandler handler, uint32_t data);
int CmdExp_DelCmdFrom(CmdExpRoot *tree, const char *views, const char *syntax);

// A tree with its root view and no command; NULL without memory (the
// runner's cmdexp_CreateRoot adds the built-in commands). Destroy frees every
// view, element, callback record and pattern (hook records belong to their
// owners).
CmdExpRoot *cmdexp_CreateTree();
void cmdexp_DestroyRoot(CmdExpRoot *tree);
// Calls the tree's "no debug all" hooks in registration order.
void cmdexp_RunNoDebugAll(CmdExpRoot *tree);

// Registers a cmd or view definition into each listed view: 0 (failures of
// single views are recorded only), -11/-13/-3 for a bad or taken new view
// name, or the result of cmdexp_AddCmdViewPattern for a pattern line.
int CmdExp_RegCmd(CmdExpRoot *tree, const CmdRegInfo *info);
// Expands one syntax ([ ] before { }, outermost first) and inserts every
// plain syntax into the named view. 0 when every expansion went in, else
// the last failure (-13 for brackets or braces that do not pair up).
int cmdexp_RegSingleCmd(CmdExpRoot *tree, const char *view_name, const char *syntax, const CmdRegInfo *info,
                        int repeat);
// 0, -1 (no pattern flag) or -10.
int cmdexp_AddCmdViewPattern(CmdExpRoot *tree, const CmdRegInfo *info);
// Removes a syntax from each listed view (a pattern line: from every view
// its pattern matches, and from the pattern list).
int CmdExp_UnRegCmd(CmdExpRoot *tree, const CmdRegInfo *info);

// Save and enter callbacks of each listed view: 0 always, per-view failures
// recorded (-11 no handler, -2 no such view, -10 no memory).
int cmdexp_RegSave(CmdExpRoot *tree, const char *save_dir, const CmdRegInfo *info);
int cmdexp_RegEnter(CmdExpRoot *tree, const CmdRegInfo *info);
int cmdexp_RegEnterDir(CmdExpRoot *tree, const char *save_dir, const CmdRegInfo *info);
// Removes from each listed view the first callback registered with save_dir.
int cmdexp_UnRegSave(CmdExpRoot *tree, const char *save_dir, const char *views);
int cmdexp_UnRegEnter(CmdExpRoot *tree, const char *save_dir, const char *views);

// Depth-first search from view (itself first, then its child views in
// creation order); NULL when none has that name.
CmdView *cmdexp_FindView(CmdView *view, const char *name);
// The view of that name in the tree, root view included.
CmdView *cmdexp_GetView(CmdExpRoot *tree, const char *name);

// Matches one word among the elements that follow `node` (node->next),
// taking part only elements whose level is at least `level`: an equal keyword
// at once; else exactly one visible candidate (prefix keyword or accepting
// typed element); else exactly one hidden candidate. Several visible
// candidates print the ambiguity line to the current channel. The runner's
// cmdexp_MatchElement(runner, node, word) is this with the runner's level.
CmdNode *cmdexp_MatchWord(uint8_t level, const CmdNode *node, const char *word);
// "%T<min-max>": 0, or -1 with "Bad cmd element!" (recorded).
int cmdexp_GetCmdElementRange(const char *name, int64_t *min, int64_t *max);

// The plain syntaxes a definition syntax stands for, in registration order:
// each square-bracket part once with and once without it, each brace group
// once per alternative ('*' after the group sets the repeat flag). emit gets
// each one normalised (single blanks) with its repeat flag. The result is the
// last non-zero result of emit, or 0; -13 ("Cmd syntax error!") when the
// brackets and braces do not pair up and nest; -10; -11.
typedef int (*CmdSyntaxEmit)(const char *text, int repeat, void *user);
int cmdexp_ExpandSyntax(const char *syntax, int repeat, CmdSyntaxEmit emit, void *user);

// Element types: 1 exact, 2 candidate, 3 no match.
enum { CMD_MATCH_EXACT = 1, CMD_MATCH_CANDIDATE = 2, CMD_MATCH_NONE = 3 };
// Match function of the typed element `name` for `word`; CMD_MATCH_NONE for
// a type name the table does not know.
int cmdexp_MatchType(const char *name, const char *word);

// Records of intrusive lists back from their links.
inline CmdNode *CMD_NODE(ListNode *n) { return LIST_ENTRY(n, CmdNode, link); }
inline CmdView *CMD_VIEW(ListNode *n) { return LIST_ENTRY(n, CmdView, link); }

extern "C" {
// Base command handlers of the tree.
int CMD_EXP_CmdQuitForce(int argc, char **argv, CmdCtx *ctx);  // -41

// Stand-in for handlers whose modules are not built yet: prints
// " Not supported yet.\r\n" and returns -7. Tables name it in the rows of
// those handlers so that start-up registers every line without a warning.
int CMD_StandIn(int argc, char **argv, CmdCtx *ctx);
}
