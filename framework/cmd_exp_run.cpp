#include "framework/cmd_exp_run.h"

#include "base/err_utl.h"
#include "base/hstack_utl.h"
#include "base/mem_alloc.h"
#include "base/sprintf_utl.h"
#include "base/txt_utl.h"
#include "framework/exchar_utl.h"
#include "framework/exec_utl.h"
#include "framework/cmd_mng.h"
#include "framework/getopt2_utl.h"

#include <atomic>
#include <cstring>

namespace {

constexpr const char *kFile = "cmd_exp.c";

thread_local CmdCtx *t_ctx;
// Set while the automatic save after a command runs on this thread.
thread_local bool t_autosaving;

// The save walk and the show this walk; constant-initialised, so that every
// runner, even one made before the start-up, finds them.
std::atomic<CmdHandler> g_save_all{cmdexp_SaveAll};
std::atomic<CmdHandler> g_show_this{cmdexp_ShowThis};

bool _is_blank(char c) { return c == ' ' || c == '\t'; }
bool _is_line_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool _interactive(const CmdExp *r) { return r->flags & CMDEXP_FLAG_INTERACTIVE; }
bool _echoes(const CmdExp *r) { return _interactive(r) && !(r->flags & CMDEXP_FLAG_NO_ECHO); }
// A terminal in line mode echoes and edits the line itself and sends it
// whole, so a '?' arrives together with the Enter that ends its line.
bool _line_mode(const CmdExp *r) { return _interactive(r) && (r->flags & CMDEXP_FLAG_NO_ECHO); }

void _print_repeat(const char *s, unsigned n)
{
    for (unsigned i = 0; i < n; ++i) EXEC_Print(s);
}

void _print_char(char c)
{
    const char s[2] = {c, '\0'};
    EXEC_Print(s);
}

// --- history -----------------------------------------------------------------

const char *_history_get(const CmdHistory *h, uint32_t i)
{
    if (i >= h->count) return nullptr;
    return h->entries[(h->newest + CMDEXP_HISTORY_SIZE - i) % CMDEXP_HISTORY_SIZE];
}

void _history_add(CmdHistory *h, const char *line)
{
    const char *newest = _history_get(h, 0);
    if (newest && std::strcmp(newest, line) == 0) return;
    const size_t n = std::strlen(line) + 1;
    auto *copy = static_cast<char *>(MEM_Malloc(n, kFile, __LINE__));
    if (!copy) return;  // the line still runs; only recall loses it
    std::memcpy(copy, line, n);
    const uint32_t slot = h->count == 0 ? 0 : (h->newest + 1) % CMDEXP_HISTORY_SIZE;
    // A full ring: the slot after the newest holds the oldest entry.
    MEM_Free(h->entries[slot], kFile, __LINE__);
    h->entries[slot] = copy;
    h->newest = slot;
    if (h->count < CMDEXP_HISTORY_SIZE) ++h->count;
}

// Only the count entries up to the newest are in use; the other slots are
// empty, and a command buffer empties its history before every run.
void _history_clear(CmdHistory *h)
{
    for (uint32_t i = 0; i < h->count && i < CMDEXP_HISTORY_SIZE; ++i) {
        char *&e = h->entries[(h->newest + CMDEXP_HISTORY_SIZE - i) % CMDEXP_HISTORY_SIZE];
        MEM_Free(e, kFile, __LINE__);
        e = nullptr;
    }
    h->count = 0;
    h->newest = 0;
}

// --- modes -------------------------------------------------------------------

void _free_mode(CmdMode *m) { MEM_Free(m, kFile, __LINE__); }

// One allocation holds the mode and its entering line.
CmdMode *_new_mode(CmdView *view, uint32_t flags, int argc, char **argv)
{
    size_t n = 1;
    for (int i = 0; i < argc; ++i) n += std::strlen(argv[i]) + 1;
    auto *m = static_cast<CmdMode *>(MEM_Malloc(sizeof(CmdMode) + n, kFile, __LINE__));
    if (!m) return nullptr;
    std::memset(m, 0, sizeof(*m));
    m->view = view;
    m->line = reinterpret_cast<char *>(m + 1);
    char *p = m->line;
    for (int i = 0; i < argc; ++i) {
        if (i > 0) *p++ = ' ';
        const size_t k = std::strlen(argv[i]);
        std::memcpy(p, argv[i], k);
        p += k;
    }
    *p = '\0';
    if ((flags & CMD_FLAG_TEMPLET) && argc > 0) {
        TXT_Strlcpy(m->arg, argv[argc - 1], sizeof(m->arg));
        BS_Snprintf(m->name, sizeof(m->name), "%s-%s", view->name, argv[argc - 1]);
    } else {
        TXT_Strlcpy(m->name, view->name, sizeof(m->name));
    }
    return m;
}

// The first negative result of the view's enter callbacks (the later ones
// are not called then), else 0.
int _run_enter_callbacks(CmdExp *r, CmdView *view)
{
    LIST_FOREACH(&view->enters, n)
    {
        CmdEnterCb *cb = LIST_ENTRY(n, CmdEnterCb, link);
        if (!cb->handler) continue;
        CmdCtx ctx{r, nullptr};
        CmdCtx *prev = t_ctx;
        t_ctx = &ctx;
        const int rc = cb->handler(&ctx);
        t_ctx = prev;
        if (rc < 0) return rc;
    }
    return 0;
}

void _leave_all(CmdExp *r)
{
    while (HSTACK_GetCount(r->modes) > 0) cmdexp_LeaveMode(r);
}

// --- line editing --------------------------------------------------------------

void _clear_line(CmdExp *r)
{
    r->line[0] = '\0';
    r->len = 0;
    r->behind = 0;
    r->flags &= static_cast<uint8_t>(~CMDEXP_FLAG_HELP_SHOWN);
}

void _set_line(CmdExp *r, const char *text)
{
    const size_t n = TXT_Strlcpy(r->line, text, sizeof(r->line));
    r->len = static_cast<uint16_t>(n < sizeof(r->line) ? n : sizeof(r->line) - 1);
    r->behind = 0;
}

void _print_prompt(const CmdExp *r)
{
    if (!_interactive(r) || (r->flags & CMDEXP_FLAG_NO_PROMPT)) return;
    if (r->prefix[0])
        EXEC_Printf("%s-%s>", r->prefix, r->mode->name);
    else
        EXEC_Printf("%s>", r->mode->name);
}

// Runs of blanks become one blank and the cursor goes to the end, so that
// help and completion see the words as the tokenizer will.
void _collapse_blanks(CmdExp *r)
{
    char *out = r->line;
    for (const char *in = r->line; *in;) {
        if (_is_blank(*in)) {
            while (_is_blank(*in)) ++in;
            *out++ = ' ';
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
    r->len = static_cast<uint16_t>(out - r->line);
    r->behind = 0;
}

int _insert(CmdExp *r, char c)
{
    // The line is a C string: a NUL inside it would cut off what follows
    // while the editor still counted it.
    if (c == '\0') return 0;
    if (_is_blank(c) && r->len == 0) return 0;
    if (r->len >= CMDEXP_LINE_MAX) {
        EXEC_Print(" The input is too long.\r\n");
        EXEC_Flush();
        _clear_line(r);
        ERR_SET(RC_NOT_SUPPORT, "line too long");
        return RC_NOT_SUPPORT;
    }
    const unsigned pos = r->len - r->behind;
    std::memmove(r->line + pos + 1, r->line + pos, r->behind + 1u);
    r->line[pos] = c;
    ++r->len;
    if (_echoes(r)) {
        EXEC_Print(r->line + pos);
        _print_repeat("\b", r->behind);
        EXEC_Flush();
    }
    return 0;
}

void _backspace(CmdExp *r)
{
    const unsigned pos = r->len - r->behind;
    if (pos == 0) return;
    std::memmove(r->line + pos - 1, r->line + pos, r->behind + 1u);
    --r->len;
    if (_echoes(r)) {
        EXEC_Print("\b");
        EXEC_Print(r->line + pos - 1);
        EXEC_Print(" ");
        _print_repeat("\b", r->behind + 1u);
        EXEC_Flush();
    }
}

void _cursor_key(CmdExp *r, int key)
{
    const unsigned before = r->len - r->behind;
    switch (key) {
    case EXCHAR_LEFT:
        if (before > 0) {
            EXEC_Print("\b");
            ++r->behind;
        }
        break;
    case EXCHAR_RIGHT:
        if (r->behind > 0) {
            _print_char(r->line[before]);
            --r->behind;
        }
        break;
    case EXCHAR_HOME:
        _print_repeat("\b", before);
        r->behind = r->len;
        break;
    case EXCHAR_END:
        EXEC_Print(r->line + before);
        r->behind = 0;
        break;
    default: break;
    }
    EXEC_Flush();
}

void _history_key(CmdExp *r, int key)
{
    if (r->flags & CMDEXP_FLAG_NO_HISTORY) return;
    // The erase below works from the end of the line: take the screen's
    // cursor there first.
    if (r->behind > 0) {
        EXEC_Print(r->line + (r->len - r->behind));
        r->behind = 0;
    }
    _print_repeat("\b \b", r->len);
    if (key == EXCHAR_UP) {
        if (const char *e = _history_get(&r->history, r->browse)) {
            _set_line(r, e);
            ++r->browse;
        }
    } else if (r->browse <= 1) {
        _clear_line(r);
        r->browse = 0;
    } else {
        if (const char *e = _history_get(&r->history, r->browse - 2))
            _set_line(r, e);
        else
            _clear_line(r);
        --r->browse;
    }
    EXEC_Print(r->line);
    EXEC_Flush();
}

int _enter(CmdExp *r)
{
    r->browse = 0;
    CmdTreeLock lock(r->tree, kFile, __LINE__);
    // The user asked what the line could be, not to run it: "autostart ?"
    // would otherwise install a service.
    if (r->flags & CMDEXP_FLAG_HELP_SHOWN) {
        _clear_line(r);
        CmdExp_ShowPrompt(r);
        EXEC_Flush();
        return 0;
    }
    int rc = 0;
    if (r->hook) {
        CmdCtx ctx{r, nullptr};
        rc = r->hook(CMDEXP_HOOK_LINE, r->line, r->hook_user, &ctx);
        if (rc == RC_STOLEN) {
            _clear_line(r);
            return 0;
        }
        r->len = static_cast<uint16_t>(strnlen(r->line, CMDEXP_LINE_MAX));
        r->line[r->len] = '\0';
    }
    if (_echoes(r)) {
        EXEC_Print("\r\n");
        EXEC_Flush();
    }
    while (r->len > 0 && _is_line_blank(r->line[r->len - 1])) --r->len;
    r->line[r->len] = '\0';
    r->behind = 0;
    if (r->len > 0) {
        if (!(r->flags & CMDEXP_FLAG_NO_HISTORY)) _history_add(&r->history, r->line);
        rc = cmdexp_RunCmd(r, r->mode, r->line);
    }
    _clear_line(r);
    if (rc != RC_QUIT_APP && rc != RC_FORCE_QUIT_APP) CmdExp_ShowPrompt(r);
    EXEC_Flush();
    return rc;
}

int _help_key(CmdExp *r)
{
    CmdTreeLock lock(r->tree, kFile, __LINE__);
    if (_interactive(r)) EXEC_Print("\r\n");
    _collapse_blanks(r);
    cmdexp_CmdHelp(r);
    if (_line_mode(r)) {
        // The line ends with this help; the terminal cannot give it back
        // for further typing, so it is not printed again.
        r->flags |= CMDEXP_FLAG_HELP_SHOWN;
    } else if (_interactive(r)) {
        _print_prompt(r);
        EXEC_Print(r->line);
    }
    EXEC_Flush();
    return 0;
}

int _tab_key(CmdExp *r)
{
    CmdTreeLock lock(r->tree, kFile, __LINE__);
    EXEC_Print("\r\n");
    _collapse_blanks(r);
    cmdexp_RunCmdExpand(r);
    if (_interactive(r)) {
        _print_prompt(r);
        EXEC_Print(r->line);
    }
    EXEC_Flush();
    return 0;
}

// --- matching the words before the partial one ---------------------------------

// Where help and completion stand: the element the line's complete words
// lead to, and the partial word after the last blank. False when a word
// matches nothing or a view element is followed by further words.
struct HelpPoint {
    CmdNode *node;
    const char *partial;
};

bool _help_point(CmdExp *r, HelpPoint *out)
{
    const char *last_blank = std::strrchr(r->line, ' ');
    out->node = &r->mode->view->root;
    out->partial = last_blank ? last_blank + 1 : r->line;
    if (!last_blank) return true;
    char buf[CMDEXP_LINE_SIZE];
    const size_t n = static_cast<size_t>(last_blank - r->line);
    std::memcpy(buf, r->line, n);
    buf[n] = '\0';
    char *argv[CMDEXP_MAX_WORDS];
    const int argc = cmdexp_Tokenize(buf, argv, CMDEXP_MAX_WORDS);
    CmdNode *node = out->node;
    for (int i = 0; i < argc; ++i) {
        CmdNode *m = cmdexp_MatchElement(r, node, argv[i]);
        if (!m) return false;
        if (m->view && i + 1 < argc) return false;
        node = m;
    }
    out->node = node;
    return true;
}

bool _offered(const CmdExp *r, const CmdNode *n, const char *partial, size_t plen)
{
    if (n->level < r->level || (n->flags & CMD_FLAG_HIDDEN)) return false;
    if (std::strncmp(n->name, partial, plen) != 0) return false;
    // Front ends without a person behind them cannot leave by "quit".
    if (!_interactive(r) && n->handler == cmdexp_QuitView) return false;
    return true;
}

struct OptionHelp {
    CmdHandler handler;
    const Getopt2Desc *options;
};
constexpr uint32_t kOptionHelpMax = 32;
OptionHelp g_option_help[kOptionHelpMax];
std::atomic<uint32_t> g_option_help_count{0};

const Getopt2Desc *_options_of(CmdHandler h)
{
    const uint32_t n = g_option_help_count.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < n; ++i)
        if (g_option_help[i].handler == h) return g_option_help[i].options;
    return nullptr;
}

// One line per option: its letters and name, "<value>" when it takes one.
void _list_options(const Getopt2Desc *d)
{
    for (; d->letter || d->long_name; ++d) {
        char name[64];
        if (d->letter && d->long_name)
            BS_Snprintf(name, sizeof(name), "-%c, --%s%s", d->letter, d->long_name, d->type ? " <value>" : "");
        else if (d->letter)
            BS_Snprintf(name, sizeof(name), "-%c%s", d->letter, d->type ? " <value>" : "");
        else
            BS_Snprintf(name, sizeof(name), "--%s%s", d->long_name, d->type ? " <value>" : "");
        // Indented below the option element's own line, so that a reader
        // of the help that takes " WORD help" lines sees the element once.
        EXEC_Printf("   %-18s %s\r\n", name, d->help ? d->help : "");
    }
}

// Every command spells its negative form with "no"; the word needs no help
// text of its own in each view.
const char *_help_of(const CmdNode *n)
{
    if (n->help) return n->help;
    return std::strcmp(n->name, "no") == 0 ? "Undo a setting or remove an entry" : "";
}

void _list_help(CmdExp *r, const HelpPoint &hp)
{
    const size_t plen = std::strlen(hp.partial);
    LIST_FOREACH(hp.node->next, c)
    {
        const CmdNode *n = CMD_NODE(c);
        if (!_offered(r, n, hp.partial, plen)) continue;
        const Getopt2Desc *opts = std::strncmp(n->name, "%OPTION", 7) == 0 ? _options_of(n->handler) : nullptr;
        EXEC_Printf(" %-20s %s\r\n", n->name, opts && !n->help ? "options, any of:" : _help_of(n));
        if (opts) _list_options(opts);
    }
    if (hp.node->parent && (hp.node->handler || hp.node->view) && !(hp.node->flags & CMD_FLAG_NO_CR))
        EXEC_Print(" <CR>\r\n");
}

// The handler context of a call; the previous one comes back afterwards, so
// that a handler may run further lines.
int _call_handler(CmdExp *r, CmdNode *node, int argc, char **argv)
{
    ERR_Clear();
    CmdCtx ctx{r, node};
    CmdCtx *prev = t_ctx;
    t_ctx = &ctx;
    const int rc = node->handler(argc, argv, &ctx);
    t_ctx = prev;
    return rc;
}

int _not_found()
{
    EXEC_Print(" Command not found. \r\n");
    EXEC_Flush();
    ERR_SET(RC_NO_SUCH, "command not found");
    return RC_NO_SUCH;
}

// A word that a number or text element would take but for its range: the
// user learns which value is wrong and what is allowed, not that the whole
// command is unknown. False when no element of that kind is there.
bool _out_of_range(const CmdExp *r, const CmdNode *node, const char *word)
{
    const size_t wlen = std::strlen(word);
    const bool number = TXT_IsInteger(word, wlen);
    LIST_FOREACH(node->next, c)
    {
        const CmdNode *n = CMD_NODE(c);
        if (n->level < r->level) continue;
        const bool is_int = std::strncmp(n->name, "%INT<", 5) == 0;
        const bool is_text = std::strncmp(n->name, "%STRING<", 8) == 0;
        if (!(is_int && number) && !is_text) continue;
        int64_t lo = 0, hi = 0;
        if (cmdexp_GetCmdElementRange(n->name, &lo, &hi) != 0) continue;
        if (is_int) {
            EXEC_SayOutOfRange("Value", word, static_cast<long long>(lo), static_cast<long long>(hi));
        } else if (static_cast<int64_t>(wlen) > hi) {
            EXEC_Printf(" Value %s is too long: %u characters, at most %lld.\r\n", word, static_cast<unsigned>(wlen),
                        static_cast<long long>(hi));
        } else {
            continue;
        }
        EXEC_Flush();
        ERR_SET(RC_OUT_OF_RANGE, word);
        return true;
    }
    return false;
}

// Whether an element's type, the part of its name before '<' or '(', is type.
bool _is_type(const char *name, const char *type)
{
    const size_t n = std::strlen(type);
    return std::strncmp(name, type, n) == 0 && (name[n] == '\0' || name[n] == '<' || name[n] == '(');
}

// What a number or address element takes, for a word it did not take;
// nullptr for elements that take any word (texts, options).
const char *_expected(const CmdNode *n, char *buf, size_t size)
{
    int64_t lo = 0, hi = 0;
    if (_is_type(n->name, "%INT") && cmdexp_GetCmdElementRange(n->name, &lo, &hi) == 0) {
        BS_Snprintf(buf, size, "a number %lld-%lld", static_cast<long long>(lo), static_cast<long long>(hi));
        return buf;
    }
    if (_is_type(n->name, "%IP")) return "an IPv4 address such as 10.1.2.3";
    if (_is_type(n->name, "%IPPREFIX")) return "an IPv4 network such as 10.1.0.0/16";
    return nullptr;
}

// A word where the command has come to a number or an address and the word
// is not one: the value is named with what was expected, since the command
// itself exists. Beside keywords a word is taken as a value only when it
// begins with a digit; anything else stays an unknown command.
bool _malformed(const CmdExp *r, const CmdNode *node, const char *word)
{
    char what[256] = "";
    bool keywords = false;
    LIST_FOREACH(node->next, c)
    {
        const CmdNode *n = CMD_NODE(c);
        if (n->level < r->level) continue;
        if (n->name[0] != '%') {
            keywords = keywords || !(n->flags & CMD_FLAG_HIDDEN);
            continue;
        }
        char buf[64];
        const char *e = _expected(n, buf, sizeof(buf));
        if (!e) continue;
        const size_t used = std::strlen(what);
        BS_Snprintf(what + used, sizeof(what) - used, "%s%s", used ? " or " : "", e);
    }
    if (!what[0] || (keywords && !(word[0] >= '0' && word[0] <= '9'))) return false;
    EXEC_Printf(" Value %s is not %s.\r\n", word, what);
    EXEC_Flush();
    ERR_SET(RC_BAD_PARAMS, word);
    return true;
}

// Why a word matched nothing, told once; the result of the line.
int _no_match(const CmdExp *r, const CmdNode *node, const char *word)
{
    if (_out_of_range(r, node, word)) return RC_OUT_OF_RANGE;
    if (_malformed(r, node, word)) return RC_BAD_PARAMS;
    return _not_found();
}

// Whether a successful command changed the configuration: view entries
// only change it when they create an instance (templet views); show-like
// commands and "no debug" never do.
bool _autosaves(const CmdNode *node, int argc, char **argv)
{
    if (argc < 1) return false;
    if (node->view && !(node->flags & CMD_FLAG_TEMPLET)) return false;
    for (const char *w : {"save", "debug", "jshow", "show"}) {
        if (std::strcmp(argv[0], w) == 0) return false;
    }
    return !(argc >= 2 && std::strcmp(argv[0], "no") == 0 && std::strcmp(argv[1], "debug") == 0);
}

}  // namespace

// --- runners -----------------------------------------------------------------

CmdExp *CMD_EXP_CreateRunner(uint8_t type) { return CmdExp_CreateRunner(CMD_EXP_GetRoot(), type); }

CmdExp *CmdExp_CreateRunner(CmdExpRoot *tree, uint8_t type)
{
    if (!tree) {
        ERR_SET(RC_NULL_PARAM, "no command tree");
        return nullptr;
    }
    auto *r = static_cast<CmdExp *>(MEM_Malloc(sizeof(CmdExp), kFile, __LINE__));
    if (!r) {
        BS_WARN("No Memory!");
        ERR_SET(RC_NO_MEMORY, nullptr);
        return nullptr;
    }
    std::memset(r, 0, sizeof(*r));
    r->tree = tree;
    r->type = type;
    r->modes = HSTACK_Create(0);
    CmdView *root = &tree->view;
    char *name = root->name;
    char *argv[2] = {name, name};
    // A templet root view shows its own name as its argument.
    r->mode = r->modes ? _new_mode(root, root->flags, (root->flags & CMD_FLAG_TEMPLET) ? 2 : 1, argv) : nullptr;
    if (!r->mode) {
        HSTACK_Delete(r->modes);
        MEM_Free(r, kFile, __LINE__);
        BS_WARN("No Memory!");
        ERR_SET(RC_NO_MEMORY, nullptr);
        return nullptr;
    }
    // The entering line of the first mode is the view's name alone.
    r->mode->line[std::strlen(name)] = '\0';
    (void)_run_enter_callbacks(r, root);
    return r;
}

int CmdExp_DestroyRunner(CmdExp *runner)
{
    if (!runner) {
        BS_WARN("Null ptr!");
        return RC_NULL_PARAM;
    }
    if (runner->hook) {
        CmdCtx ctx{runner, nullptr};
        runner->hook(CMDEXP_HOOK_CLOSE, nullptr, runner->hook_user, &ctx);
    }
    _history_clear(&runner->history);
    _leave_all(runner);
    _free_mode(runner->mode);
    HSTACK_Delete(runner->modes);
    MEM_Free(runner->save_dir, kFile, __LINE__);
    MEM_Free(runner, kFile, __LINE__);
    return 0;
}

void CmdExp_Reset(CmdExp *runner)
{
    if (!runner) return;
    _history_clear(&runner->history);
    EXCHAR_Reset(&runner->key_state);
    _leave_all(runner);
    _clear_line(runner);
    runner->browse = 0;
    runner->flags &= static_cast<uint8_t>(~CMDEXP_FLAG_LAST_CR);
}

namespace {
void _set_flag(CmdExp *r, uint8_t flag, int on)
{
    if (!r) return;
    if (on)
        r->flags |= flag;
    else
        r->flags &= static_cast<uint8_t>(~flag);
}
}  // namespace

void CmdExp_SetInteractive(CmdExp *runner, int on) { _set_flag(runner, CMDEXP_FLAG_INTERACTIVE, on); }
void CmdExp_SetNoEcho(CmdExp *runner, int on) { _set_flag(runner, CMDEXP_FLAG_NO_ECHO, on); }
void CmdExp_SetPlainInput(CmdExp *runner, int on)
{
    _set_flag(runner, CMDEXP_FLAG_NO_HISTORY | CMDEXP_FLAG_NO_HELP | CMDEXP_FLAG_NO_PROMPT, on);
}
void CmdExp_SetNoAutoSave(CmdExp *runner, int on) { _set_flag(runner, CMDEXP_FLAG_NO_AUTOSAVE, on); }
void CmdExp_SetLevel(CmdExp *runner, uint8_t level)
{
    if (runner) runner->level = level;
}
void CmdExp_SetMucIndex(CmdExp *runner, int32_t index)
{
    if (runner) runner->muc_index = index;
}
void CmdExp_SetType(CmdExp *runner, uint8_t type)
{
    if (runner) runner->type = type;
}
uint8_t CmdExp_GetType(const CmdExp *runner) { return runner ? runner->type : 0; }

void CmdExp_SetSession(CmdExp *runner, uint32_t session)
{
    if (runner) runner->session = session;
}

uint32_t CmdExp_GetSession(const CmdExp *runner) { return runner ? runner->session : 0; }

void CmdExp_SetPromptPrefix(CmdExp *runner, const char *text)
{
    if (runner) TXT_Strlcpy(runner->prefix, text ? text : "", sizeof(runner->prefix));
}

int CmdExp_SetSaveDir(CmdExp *runner, const char *text)
{
    if (!runner) return RC_NULL_PARAM;
    char *copy = nullptr;
    if (text) {
        const size_t n = std::strlen(text) + 1;
        copy = static_cast<char *>(MEM_Malloc(n, kFile, __LINE__));
        if (!copy) {
            ERR_SET(RC_NO_MEMORY, nullptr);
            return RC_NO_MEMORY;
        }
        std::memcpy(copy, text, n);
    }
    MEM_Free(runner->save_dir, kFile, __LINE__);
    runner->save_dir = copy;
    return 0;
}

void CmdExp_SetInputHook(CmdExp *runner, CmdInputHook hook, void *user)
{
    if (!runner) return;
    runner->hook = hook;
    runner->hook_user = user;
}

CmdExpRoot *CmdExp_GetTree(const CmdExp *runner) { return runner ? runner->tree : nullptr; }

void CmdExp_Nest(CmdExp *parent, CmdExp *nested)
{
    if (!parent || !nested) return;
    parent->nested = nested;
    EXEC_Printf("  Enter %s environment \r\n", nested->prefix);
}

void CmdExp_ShowPrompt(CmdExp *runner)
{
    if (!runner) return;
    while (runner->nested) runner = runner->nested;
    _print_prompt(runner);
    EXEC_Flush();
}

// --- input -------------------------------------------------------------------

int CmdExp_InputChar(CmdExp *runner, int c)
{
    CmdExp *r = runner;
    if (!r) return RC_NULL_PARAM;
    if (r->nested) {
        const int rc = CmdExp_InputChar(r->nested, c);
        if (rc == RC_QUIT_APP || rc == RC_FORCE_QUIT_APP) {
            EXEC_Printf("  Quit %s environment \r\n", r->nested->prefix);
            CmdExp_DestroyRunner(r->nested);
            r->nested = nullptr;
            CmdExp_ShowPrompt(r);
        }
        return 0;
    }
    // Front ends that decode keys themselves may pass the key codes.
    const bool key_code = c >= EXCHAR_UP && c <= EXCHAR_END;
    if ((c < 0 || c > 255) && !(key_code && _interactive(r))) return 0;
    if (_interactive(r)) {
        const int key = key_code ? c : EXCHAR_Decode(&r->key_state, static_cast<uint8_t>(c));
        switch (key) {
        case EXCHAR_NONE: return 0;
        case EXCHAR_UP:
        case EXCHAR_DOWN: _history_key(r, key); return 0;
        case EXCHAR_LEFT:
        case EXCHAR_RIGHT:
        case EXCHAR_HOME:
        case EXCHAR_END: _cursor_key(r, key); return 0;
        case 127: c = '\b'; break;
        default: c = key; break;
        }
    }
    if (c == '\n' && (r->flags & CMDEXP_FLAG_LAST_CR)) {
        r->flags &= static_cast<uint8_t>(~CMDEXP_FLAG_LAST_CR);
        return 0;
    }
    if (c == '\r') {
        r->flags |= CMDEXP_FLAG_LAST_CR;
        c = '\n';
    } else {
        r->flags &= static_cast<uint8_t>(~CMDEXP_FLAG_LAST_CR);
    }
    if (r->hook) {
        char ch = static_cast<char>(c);
        CmdCtx ctx{r, nullptr};
        if (r->hook(CMDEXP_HOOK_CHAR, &ch, r->hook_user, &ctx) == RC_STOLEN) return 0;
        c = static_cast<unsigned char>(ch);
    }
    const char ch = static_cast<char>(c);
    if (ch == '\n') return _enter(r);
    if (ch == '?' && !(r->flags & CMDEXP_FLAG_NO_HELP)) return _help_key(r);
    if (ch == '\t' && !(r->flags & (CMDEXP_FLAG_NO_HELP | CMDEXP_FLAG_NO_ECHO))) return _tab_key(r);
    if (ch == '\b') {
        _backspace(r);
        return 0;
    }
    return _insert(r, ch);
}

namespace {
// A runner that neither shows, edits nor hands its input to a hook adds an
// ordinary character to the line and nothing else, so a run of them can go
// onto the line at once instead of through the key editor one by one.
bool _takes_runs(const CmdExp *r) { return !r->nested && !r->hook && !_interactive(r) && r->behind == 0; }

// A character that CmdExp_InputChar would only insert (outside the quoted
// part of the text, ';', '&' and '"' mean more).
bool _plain(char c, bool literal)
{
    switch (c) {
    case '\0':
    case '\n':
    case '\r':
    case '?':
    case '\t':
    case '\b': return false;
    case '"':
    case ';':
    case '&': return literal;
    default: return true;
    }
}

// Inserts the plain characters from bytes[i] on, as _insert would one by
// one, while the line has room; returns the index of the first one left.
int _insert_run(CmdExp *r, const char *bytes, int i, int len, bool literal)
{
    const int start = i;
    while (i < len && r->len < CMDEXP_LINE_MAX && _plain(bytes[i], literal)) {
        const char c = bytes[i++];
        if (r->len == 0 && _is_blank(c)) continue;
        r->line[r->len++] = c;
    }
    r->line[r->len] = '\0';
    if (i != start) r->flags &= static_cast<uint8_t>(~CMDEXP_FLAG_LAST_CR);
    return i;
}

// stopped: the text was left before its end (a quit, or a failure at '&').
int _input_buf(CmdExp *r, const char *bytes, int len, bool *stopped)
{
    *stopped = false;
    int last = 0;
    bool literal = false;
    for (int i = 0; i < len; ++i) {
        if (_takes_runs(r)) {
            i = _insert_run(r, bytes, i, len, literal);
            if (i == len) break;
        }
        char c = bytes[i];
        bool amp = false;
        if (!literal) {
            if (c == '"') {
                literal = true;
            } else if (c == ';') {
                c = '\n';
            } else if (c == '&') {
                c = '\n';
                amp = true;
            }
        }
        const int rc = CmdExp_InputChar(r, static_cast<unsigned char>(c));
        if (rc == RC_QUIT_APP || rc == RC_FORCE_QUIT_APP) {
            *stopped = true;
            return rc;
        }
        if (rc < 0) {
            last = rc;
            if (amp) {
                *stopped = true;
                return rc;
            }
        }
    }
    return last;
}
}  // namespace

int CmdExp_InputBuf(CmdExp *runner, const char *bytes, int len)
{
    if (!runner || (!bytes && len > 0)) return RC_NULL_PARAM;
    bool stopped;
    return _input_buf(runner, bytes, len, &stopped);
}

void CmdExp_InputChars(CmdExp *runner, const char *bytes, int len)
{
    if (!runner || !bytes) return;
    for (int i = 0; i < len; ++i) {
        if (_takes_runs(runner)) {
            i = _insert_run(runner, bytes, i, len, true);
            if (i == len) break;
        }
        CmdExp_InputChar(runner, static_cast<unsigned char>(bytes[i]));
    }
}

int CmdExp_InputString(CmdExp *runner, const char *text)
{
    if (!runner || !text) return RC_NULL_PARAM;
    const size_t n = std::strlen(text);
    bool stopped;
    const int rc = _input_buf(runner, text, static_cast<int>(n), &stopped);
    if (stopped) return rc;
    if (n > 0 && std::strchr("\r\n?", text[n - 1])) return rc;
    const int e = CmdExp_InputChar(runner, '\n');
    return e < 0 ? e : rc;
}

int CmdExp_DoCmd(CmdExpRoot *tree, const char *text)
{
    CmdExp *r = CmdExp_CreateRunner(tree, CMDEXP_TYPE_FILE);
    if (!r) return RC_NO_MEMORY;
    CmdExp_InputString(r, text ? text : "");
    CmdExp_DestroyRunner(r);
    return 0;
}

int CmdExp_DoCmdGlobal(const char *text) { return CmdExp_DoCmd(CMD_EXP_GetRoot(), text); }

int cmdexp_RunCmd(CmdExp *runner, CmdMode *mode, const char *line)
{
    ERR_Clear();
    if (!runner || !mode || !line) {
        ERR_SET(RC_NULL_PARAM, nullptr);
        return RC_NULL_PARAM;
    }
    const size_t n = std::strlen(line);
    if (n > CMDEXP_LINE_MAX) {
        EXEC_Print(" The input is too long.\r\n");
        EXEC_Flush();
        ERR_SET(RC_NOT_SUPPORT, "line too long");
        return RC_NOT_SUPPORT;
    }
    // The tokenizer cuts its text; the caller's line stays as it was (it may
    // be the history's copy or a mode's entering line).
    char buf[CMDEXP_LINE_SIZE];
    std::memcpy(buf, line, n + 1);
    char *argv[CMDEXP_MAX_WORDS + 1];
    const int argc = cmdexp_Tokenize(buf, argv, CMDEXP_MAX_WORDS);
    argv[argc] = nullptr;
    if (argc == 0) return _not_found();

    CmdNode *node = &mode->view->root;
    for (int i = 0; i < argc; ++i) {
        const bool option = argv[i][0] == '-';
        CmdNode *m = cmdexp_MatchElement(runner, node, argv[i]);
        if (!m) return _no_match(runner, node, argv[i]);
        if (m->name[0] != '%') argv[i] = m->name;
        if (m->view && i + 1 < argc) return _not_found();
        node = m;
        if (option) break;  // the words after an option go to the handler as typed
    }

    if (node->view) {
        if (const int rc = cmdexp_EnterMode(runner, node->view, node->flags, argc, argv); rc != 0) {
            ERR_SET(rc, "cannot enter the view");
            return rc;
        }
        if (node->handler) {
            const int rc = _call_handler(runner, node, argc, argv);
            // A view whose handler refused it is left again; any non-zero
            // result refuses, so a positive one never counts as a change.
            if (rc != 0) {
                cmdexp_LeaveMode(runner);
                return rc;
            }
        }
    } else {
        if (!node->handler) {
            EXEC_Print(" No action for this cmd.\r\n");
            EXEC_Flush();
            ERR_SET(RC_NO_SUCH, "no action");
            return RC_NO_SUCH;
        }
        const int rc = _call_handler(runner, node, argc, argv);
        if (rc < 0) return rc;
    }

    if ((CmdExp_RootFlags(runner->tree).load(std::memory_order_relaxed) & CMD_ROOT_AUTOSAVE) &&
        !(runner->flags & CMDEXP_FLAG_NO_AUTOSAVE) && _autosaves(node, argc, argv)) {
        if (CmdHandler save = g_save_all.load(std::memory_order_acquire)) {
            CmdCtx ctx{runner, node};
            t_autosaving = true;
            save(argc, argv, &ctx);
            t_autosaving = false;
        }
    }
    return 0;
}

void CmdExp_RegOptionHelp(CmdHandler handler, const Getopt2Desc *options)
{
    if (!handler || !options || _options_of(handler)) return;
    const uint32_t n = g_option_help_count.load(std::memory_order_relaxed);
    if (n >= kOptionHelpMax) return;
    g_option_help[n] = OptionHelp{handler, options};
    g_option_help_count.store(n + 1, std::memory_order_release);
}

int CmdExp_RunLine(const char *line, CmdCtx *ctx)
{
    if (!ctx || !ctx->runner) {
        ERR_SET(RC_NULL_PARAM, nullptr);
        return RC_NULL_PARAM;
    }
    return cmdexp_RunCmd(ctx->runner, ctx->runner->mode, line);
}

void CmdExp_ClearLine(CmdExp *runner)
{
    if (runner) _clear_line(runner);
}

// --- views -------------------------------------------------------------------

int cmdexp_EnterMode(CmdExp *runner, CmdView *view, uint32_t flags, int argc, char **argv)
{
    if (!runner || !view) {
        ERR_SET(RC_NULL_PARAM, nullptr);
        return RC_NULL_PARAM;
    }
    CmdMode *m = _new_mode(view, flags, argc, argv);
    if (!m) {
        ERR_SET(RC_NO_MEMORY, view->name);
        return RC_NO_MEMORY;
    }
    if (HSTACK_Push(runner->modes, runner->mode) != 0) {
        _free_mode(m);
        ERR_SET(RC_ERROR, "mode stack full");
        return RC_ERROR;
    }
    runner->mode = m;
    // An enter callback may refuse the runner (a login it cannot pass):
    // the view is left again at once.
    if (const int rc = _run_enter_callbacks(runner, view); rc < 0) {
        cmdexp_LeaveMode(runner);
        return rc;
    }
    return 0;
}

int cmdexp_LeaveMode(CmdExp *runner)
{
    if (!runner) return RC_NULL_PARAM;
    void *prev = nullptr;
    if (HSTACK_Pop(runner->modes, &prev) != 0) {
        ERR_SET(RC_QUIT_APP, "first mode");
        return RC_QUIT_APP;
    }
    _free_mode(runner->mode);
    runner->mode = static_cast<CmdMode *>(prev);
    return 0;
}

int CmdExp_EnterModeManual(int argc, char **argv, const char *view_name, CmdCtx *ctx)
{
    if (!ctx || !ctx->runner || !view_name) {
        ERR_SET(RC_NULL_PARAM, nullptr);
        return RC_NULL_PARAM;
    }
    CmdView *v = cmdexp_GetView(ctx->runner->tree, view_name);
    if (!v) {
        ERR_SET(RC_NO_SUCH, view_name);
        return RC_NO_SUCH;
    }
    return cmdexp_EnterMode(ctx->runner, v, CMD_FLAG_TEMPLET, argc, argv);
}

uint32_t CmdExp_GetModeDepth(const CmdExp *runner) { return runner ? HSTACK_GetCount(runner->modes) + 1 : 0; }

CmdMode *CmdExp_GetModeAt(const CmdExp *runner, uint32_t n)
{
    if (!runner) return nullptr;
    if (n == 0) return runner->mode;
    const uint32_t count = HSTACK_GetCount(runner->modes);
    if (n > count) return nullptr;
    return static_cast<CmdMode *>(HSTACK_GetItem(runner->modes, count - n));
}

// --- matching, help and completion -------------------------------------------

CmdNode *cmdexp_MatchElement(const CmdExp *runner, const CmdNode *node, const char *word)
{
    return cmdexp_MatchWord(runner ? runner->level : 0, node, word);
}

void cmdexp_CmdHelp(CmdExp *runner)
{
    if (!runner) return;
    HelpPoint hp;
    if (!_help_point(runner, &hp)) return;
    _list_help(runner, hp);
}

void cmdexp_RunCmdExpand(CmdExp *runner)
{
    if (!runner) return;
    HelpPoint hp;
    if (!_help_point(runner, &hp)) return;
    const size_t plen = std::strlen(hp.partial);
    const char *first = nullptr;
    size_t common = 0;
    int count = 0;
    LIST_FOREACH(hp.node->next, c)
    {
        const CmdNode *n = CMD_NODE(c);
        if (!_offered(runner, n, hp.partial, plen)) continue;
        // An argument cannot be completed: show what is expected instead.
        if (n->name[0] == '%') {
            _list_help(runner, hp);
            return;
        }
        if (!first) {
            first = n->name;
            common = std::strlen(first);
        } else {
            size_t k = 0;
            while (k < common && n->name[k] == first[k]) ++k;
            common = k;
        }
        ++count;
    }
    if (count == 0) return;
    const size_t add = common - plen + (count == 1 ? 1 : 0);
    if (runner->len + add < CMDEXP_LINE_MAX) {
        char *p = runner->line + runner->len;
        std::memcpy(p, first + plen, common - plen);
        p += common - plen;
        if (count == 1) *p++ = ' ';
        *p = '\0';
        runner->len = static_cast<uint16_t>(p - runner->line);
        runner->behind = 0;
    }
    if (count > 1) {
        // The list is for the partial word as it now stands.
        HelpPoint now{hp.node, std::strrchr(runner->line, ' ') ? std::strrchr(runner->line, ' ') + 1 : runner->line};
        _list_help(runner, now);
    }
}

// --- for handlers ------------------------------------------------------------

CmdCtx *CmdExp_GetCurrentCtx() { return t_ctx; }

CmdCtx *CmdExp_SetCurrentCtx(CmdCtx *ctx)
{
    CmdCtx *prev = t_ctx;
    t_ctx = ctx;
    return prev;
}

CmdExp *CmdExp_GetRunner(const CmdCtx *ctx) { return ctx ? ctx->runner : nullptr; }

int32_t CmdExp_GetMucIndex(const CmdCtx *ctx) { return ctx && ctx->runner ? ctx->runner->muc_index : 0; }

const char *CmdExp_GetViewArg(const CmdCtx *ctx) { return ctx && ctx->runner ? ctx->runner->mode->arg : nullptr; }

bool CmdExp_IsNoForm(int argc, char *const *argv)
{
    return argc > 0 && argv && argv[0] && std::strcmp(argv[0], "no") == 0;
}

void CmdExp_SetViewArg(CmdCtx *ctx, const char *arg)
{
    if (!ctx || !ctx->runner || !arg) return;
    CmdMode *m = ctx->runner->mode;
    TXT_Strlcpy(m->arg, arg, sizeof(m->arg));
    BS_Snprintf(m->name, sizeof(m->name), "%s-%s", m->view->name, arg);
}

uint32_t CmdExp_GetHandlerData(const CmdCtx *ctx) { return ctx && ctx->node ? ctx->node->data : 0; }

const char *CmdExp_GetViewName(const CmdCtx *ctx)
{
    return ctx && ctx->runner ? ctx->runner->mode->view->name : nullptr;
}

const char *CmdExp_GetModeName(const CmdCtx *ctx) { return ctx && ctx->runner ? ctx->runner->mode->name : nullptr; }

const char *CmdExp_GetModeArgAt(const CmdCtx *ctx, uint32_t n)
{
    CmdMode *m = ctx ? CmdExp_GetModeAt(ctx->runner, n) : nullptr;
    return m ? m->arg : nullptr;
}

const char *CmdExp_GetModeNameAt(const CmdCtx *ctx, uint32_t n)
{
    CmdMode *m = ctx ? CmdExp_GetModeAt(ctx->runner, n) : nullptr;
    return m ? m->name : nullptr;
}

// --- the save walk -------------------------------------------------------------

void CmdExp_SetSaveWalk(CmdHandler save_all, CmdHandler show_this)
{
    g_save_all.store(save_all ? save_all : cmdexp_SaveAll, std::memory_order_release);
    g_show_this.store(show_this ? show_this : cmdexp_ShowThis, std::memory_order_release);
}

CmdHandler CmdExp_GetSaveAll() { return g_save_all.load(std::memory_order_acquire); }

int CmdExp_IsAutoSaving() { return t_autosaving ? 1 : 0; }

// --- trees with the built-in commands -----------------------------------------

namespace {
// The commands every view gets: quit belongs to the runner; show this and
// save go through the save walk's hooks.
struct Builtin {
    const char *syntax;
    CmdHandler handler;
};
constexpr Builtin kBuiltins[] = {
    {"quit(Quit current view)", cmdexp_QuitView},
    {"show(Show information) this(What this view would save) [all]", CMD_EXP_CmdShow},
    {"save(Save the configuration now)", CMD_EXP_CmdSave},
};
constexpr const char *kBuiltinPattern = "^.+$";
}  // namespace

CmdExpRoot *cmdexp_CreateRoot()
{
    CmdExpRoot *tree = cmdexp_CreateTree();
    if (!tree) return nullptr;
    for (const Builtin &b : kBuiltins) {
        CmdRegInfo info{};
        info.type = CMD_TYPE_CMD;
        info.flags = CMD_FLAG_VIEW_PCRE;
        info.level = CMD_LEVEL_ALL;
        info.handler = CMD_FUNC(b.handler);
        info.views = kBuiltinPattern;
        info.syntax = b.syntax;
        if (cmdexp_AddCmdViewPattern(tree, &info) != 0) ERR_FAIL(RC_NO_MEMORY, b.syntax, kFile);
    }
    return tree;
}

int CMD_EXP_Init()
{
    if (CMD_EXP_GetRoot()) return 0;
    CmdExpRoot *tree = cmdexp_CreateRoot();
    if (!tree) return RC_NO_MEMORY;
    CmdExp_RootFlags(tree).fetch_or(CMD_ROOT_SERIALIZE, std::memory_order_relaxed);
    cmdexp_SetGlobalRoot(tree);
    return 0;
}

extern "C" int CMD_EXP_CmdNoDebugAll(int, char **, CmdCtx *ctx)
{
    CmdExpRoot *tree = ctx && ctx->runner ? CmdExp_GetTree(ctx->runner) : CMD_EXP_GetRoot();
    cmdexp_RunNoDebugAll(tree);
    return 0;
}

extern "C" int cmdexp_QuitView(int, char **, CmdCtx *ctx)
{
    if (!ctx || !ctx->runner) return RC_NULL_PARAM;
    return cmdexp_LeaveMode(ctx->runner);
}

extern "C" int CMD_EXP_CmdSave(int argc, char **argv, CmdCtx *ctx)
{
    return g_save_all.load(std::memory_order_acquire)(argc, argv, ctx);
}

// "show this [all]", and "show configrution", which never shows everything.
extern "C" int CMD_EXP_CmdShow(int argc, char **argv, CmdCtx *ctx)
{
    const bool this_cmd = argc >= 2 && argv && argv[1] && std::strcmp(argv[1], "this") == 0;
    return g_show_this.load(std::memory_order_acquire)(this_cmd ? argc : (argc < 2 ? argc : 2), argv, ctx);
}
