#include "framework/cmd_mng.h"

#include "base/err_utl.h"
#include "base/hstack_utl.h"
#include "base/mem_alloc.h"
#include "base/sprintf_utl.h"
#include "base/txt_utl.h"
#include "base/vbuf_utl.h"
#include "framework/cmd_exp_run.h"
#include "framework/exec_utl.h"
#include "framework/getopt2_utl.h"
#include "sys/file_utl.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstring>
#include <mutex>

namespace {

constexpr const char *kFile = "cmd_mng.c";

// How a sub-view depth of the writer was entered.
enum : uint8_t {
    kEnteredNone = 0,  // refused or off the path: nothing to close
    kEnteredLine = 1,  // its line was written: "quit" closes it
    kEnteredPath = 2,  // matched the runner's path while printing
};

// Option markers: "__OPT_" and letters up to the next '_'.
enum : uint8_t { kOptTerminalOnly = 1, kOptShowAllOnly = 2 };

constexpr uint32_t kRestoreBlank = 100000;  // skip threshold when nothing failed

bool _blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

uint8_t _options(const char *text)
{
    const char *p = std::strstr(text, "__OPT_");
    if (!p) return 0;
    uint8_t o = 0;
    for (p += 6; *p && *p != '_'; ++p) {
        if (*p == 'S') o |= kOptTerminalOnly;
        if (*p == 'H') o |= kOptShowAllOnly;
    }
    return o;
}

bool _excluded(const CmdSaveCtx *w, const char *text)
{
    const uint8_t o = _options(text);
    if ((o & kOptShowAllOnly) && !(w->flags & CMD_SAVE_SHOW_ALL)) return true;
    if ((o & kOptTerminalOnly) && (w->flags & CMD_SAVE_TO_FILE)) return true;
    return false;
}

// Formats a callback's line into buf (CMD_SAVE_LINE_MAX + 1 bytes) and
// returns its text without the leading blanks. NULL when it cannot be
// written as one line: a cut line or one split by a line break would replay
// as a different command.
const char *_format(char *buf, const char *format, va_list args)
{
    const int n = BS_Vsnprintf(buf, CMD_SAVE_LINE_MAX + 1, format, args);
    if (n < 0 || n > CMD_SAVE_LINE_MAX) {
        BS_WARN("Save line too long, not written: %.40s", buf);
        return nullptr;
    }
    const char *text = buf;
    while (_blank(*text)) ++text;
    size_t len = std::strlen(text);
    while (len > 0 && (text[len - 1] == '\r' || text[len - 1] == '\n')) --len;
    buf[text - buf + len] = '\0';
    if (std::strpbrk(text, "\r\n")) {
        BS_WARN("Save line holds a line break, not written: %.40s", text);
        return nullptr;
    }
    return text;
}

// One output line at an indentation.
void _emit(CmdSaveCtx *w, uint8_t indent, const char *text)
{
    static const char kBlanks[] = "    ";
    if (w->file) {
        int rc = 0;
        for (unsigned i = 0; i < indent && rc == 0; ++i) rc = VBUF_CatBuf(w->file, kBlanks, 4);
        if (rc == 0) rc = VBUF_CatBuf(w->file, text, static_cast<uint32_t>(std::strlen(text)));
        if (rc == 0) rc = VBUF_CatBuf(w->file, "\r\n", 2);
        if (rc != 0) w->failed = 1;
        return;
    }
    for (unsigned i = 0; i < indent; ++i) EXEC_Print(kBlanks);
    EXEC_Print(text);
    EXEC_Print("\r\n");
}

// Before a callback's first line: the names of the views from the anchor
// depth down to the visited one, each one level deeper.
void _pending_views(CmdSaveCtx *w)
{
    if (w->flags & CMD_SAVE_VIEWS_DONE) return;
    w->flags |= CMD_SAVE_VIEWS_DONE;
    const uint32_t n = HSTACK_GetCount(w->names);
    for (uint32_t d = w->anchor; d >= 1 && d <= n; ++d) {
        _emit(w, w->indent, static_cast<const char *>(HSTACK_GetItem(w->names, d - 1)));
        ++w->indent;
        ++w->pending;
    }
}

// The mode of the saving runner at a depth (0: its first mode), or NULL.
const CmdMode *_mode_at_depth(const CmdSaveCtx *w, uint32_t depth)
{
    const CmdExp *r = w->ctx ? w->ctx->runner : nullptr;
    if (!r) return nullptr;
    const uint32_t d = CmdExp_GetModeDepth(r) - 1;
    if (depth > d) return nullptr;
    return CmdExp_GetModeAt(r, d - depth);
}

// Whether a sub-view line is the entering line of the runner's mode at a
// depth. The words are compared, so quoting in the saved line does not
// matter.
bool _on_path(const CmdSaveCtx *w, uint32_t depth, const char *text)
{
    const CmdMode *m = _mode_at_depth(w, depth);
    if (!m || !m->line) return false;
    char buf[CMD_SAVE_LINE_MAX + 1];
    TXT_Strlcpy(buf, text, sizeof(buf));
    char *argv[CMDEXP_MAX_WORDS];
    const int argc = cmdexp_Tokenize(buf, argv, CMDEXP_MAX_WORDS);
    const char *line = m->line;
    for (int i = 0; i < argc; ++i) {
        const size_t k = std::strlen(argv[i]);
        if (i > 0 && *line++ != ' ') return false;
        if (std::strncmp(line, argv[i], k) != 0) return false;
        line += k;
    }
    return argc > 0 && *line == '\0';
}

void _activate(CmdSaveCtx *w)
{
    w->flags |= CMD_SAVE_ACTIVE | CMD_SAVE_VIEWS_DONE;
    w->anchor = static_cast<uint8_t>(w->target + 1);
    w->indent = 0;
}

// --- the collected files -------------------------------------------------------

struct SaveFile {
    SaveFile *next;
    VBuf text;
    bool broken;  // its text could not be collected whole: the file is left as it was
    char path[CMD_SAVE_PATH_MAX + 1];
    char module[CMD_NAME_MAX + 1];  // the view of the first callback writing it
};

struct SaveFiles {
    SaveFile *first = nullptr;
    SaveFile *last = nullptr;
    bool failed = false;

    SaveFiles() = default;
    SaveFiles(const SaveFiles &) = delete;
    SaveFiles &operator=(const SaveFiles &) = delete;
    ~SaveFiles()
    {
        while (SaveFile *f = first) {
            first = f->next;
            VBUF_Free(&f->text);
            MEM_Free(f, kFile, __LINE__);
        }
    }

    SaveFile *Find(const char *path)
    {
        for (SaveFile *f = first; f; f = f->next)
            if (std::strcmp(f->path, path) == 0) return f;
        return nullptr;
    }

    SaveFile *Add(const char *path, const char *module)
    {
        if (SaveFile *f = Find(path)) return f;
        auto *f = static_cast<SaveFile *>(MEM_Malloc(sizeof(SaveFile), kFile, __LINE__));
        if (!f) {
            failed = true;
            return nullptr;
        }
        std::memset(f, 0, sizeof(*f));
        f->text.flags = VBUF_FLAG_DOUBLE;
        TXT_Strlcpy(f->path, path, sizeof(f->path));
        TXT_Strlcpy(f->module, module, sizeof(f->module));
        if (last)
            last->next = f;
        else
            first = f;
        last = f;
        return f;
    }
};

// The file of a save callback: "<prefix>/muc_<index>/config.cfg" for an
// instance, else "<prefix>/<save dir>/config.cfg". False when it does not
// fit (such a file cannot be opened and is skipped).
bool _save_path(const CmdCtx *ctx, const CmdSaveCb *cb, char *out)
{
    const CmdExp *r = ctx ? ctx->runner : nullptr;
    const char *prefix = r && r->save_dir ? r->save_dir : "";
    const char *sep = prefix[0] ? "/" : "";
    const int32_t index = r ? r->muc_index : 0;
    int n;
    if (index != 0)
        n = BS_Snprintf(out, CMD_SAVE_PATH_MAX + 1, "%s%smuc_%d/config.cfg", prefix, sep, index);
    else
        n = BS_Snprintf(out, CMD_SAVE_PATH_MAX + 1, "%s%s%s/config.cfg", prefix, sep, cb->save_dir);
    return n >= 0 && n <= static_cast<int>(CMD_SAVE_PATH_MAX);
}

uint8_t _level(const CmdCtx *ctx) { return ctx && ctx->runner ? ctx->runner->level : 0; }

void _truncate_view(const CmdCtx *ctx, CmdView *view, SaveFiles *files)
{
    char path[CMD_SAVE_PATH_MAX + 1];
    LIST_FOREACH(&view->saves, n)
    {
        const CmdSaveCb *cb = LIST_ENTRY(n, CmdSaveCb, link);
        if (cb->level >= _level(ctx) && _save_path(ctx, cb, path)) files->Add(path, view->name);
    }
    LIST_FOREACH(&view->views, n) _truncate_view(ctx, CMD_VIEW(n), files);
}

// Runs one save callback with the writer set up for it, then closes what it
// left open and the views its first line opened.
void _run_callback(CmdSaveCtx *w, const CmdSaveCb *cb)
{
    const uint32_t n = HSTACK_GetCount(w->names);
    w->flags &= static_cast<uint8_t>(~CMD_SAVE_VIEWS_DONE);
    w->indent = 0;
    w->pending = 0;
    w->depth = static_cast<uint8_t>(n);
    w->base = w->depth;
    if (!w->file) {
        // Printing: above the runner's current mode only the sub-views on its
        // path are looked for; from there on everything is shown.
        if (n >= w->target) {
            w->flags |= CMD_SAVE_ACTIVE;
            w->anchor = static_cast<uint8_t>(w->target + 1);
        } else {
            w->flags &= static_cast<uint8_t>(~CMD_SAVE_ACTIVE);
            w->path = w->depth;
        }
    }
    CmdCtx ctx{w->ctx ? w->ctx->runner : nullptr, nullptr};
    CmdCtx *prev = CmdExp_SetCurrentCtx(&ctx);
    cb->handler(w);
    CmdExp_SetCurrentCtx(prev);
    while (w->depth > w->base) CmdExp_SaveLeaveView(w);
    if (w->flags & CMD_SAVE_VIEWS_DONE) {
        for (; w->pending > 0; --w->pending) {
            _emit(w, w->indent, "quit");
            if (w->indent > 0) --w->indent;
        }
    }
}

struct Walk {
    CmdSaveCtx *w;
    SaveFiles *files;  // NULL when printing
    uint8_t level;
    bool root_too;  // the root view's own callbacks are written
};

void _walk_view(const Walk &k, CmdView *view, uint32_t depth)
{
    CmdSaveCtx *w = k.w;
    if (depth > 0 || k.root_too) {
        char path[CMD_SAVE_PATH_MAX + 1];
        LIST_FOREACH(&view->saves, n)
        {
            const CmdSaveCb *cb = LIST_ENTRY(n, CmdSaveCb, link);
            if (cb->level < k.level || !cb->handler) continue;
            if (k.files) {
                if (!_save_path(w->ctx, cb, path)) continue;
                SaveFile *f = k.files->Find(path);
                if (!f || f->broken) continue;
                w->file = &f->text;
                w->failed = 0;
                _run_callback(w, cb);
                if (w->failed) f->broken = true;
                w->file = nullptr;
            } else {
                _run_callback(w, cb);
            }
        }
    }
    if (depth >= CMD_SAVE_DEPTH_MAX) return;
    LIST_FOREACH(&view->views, n)
    {
        CmdView *child = CMD_VIEW(n);
        // Printing above the runner's current mode follows its path only.
        if (!k.files && depth < w->target) {
            const CmdMode *m = _mode_at_depth(w, depth + 1);
            if (!m || !m->line || std::strcmp(m->line, child->name) != 0) continue;
        }
        if (HSTACK_Push(w->names, child->name) != 0) {
            if (k.files) k.files->failed = true;
            continue;
        }
        _walk_view(k, child, depth + 1);
        HSTACK_Pop(w->names, nullptr);
    }
}

// Files whose automatic save failed and has been warned about; a file leaves
// the list when it is saved again. Saves of different trees may run at once.
struct FailedSave {
    FailedSave *next;
    char path[CMD_SAVE_PATH_MAX + 1];
};
std::mutex g_failed_lock;
FailedSave *g_failed;

// Records the outcome of writing a file; true when the failure is new.
bool _note_outcome(const char *path, bool ok)
{
    std::lock_guard<std::mutex> g(g_failed_lock);
    for (FailedSave **p = &g_failed; *p; p = &(*p)->next) {
        if (std::strcmp((*p)->path, path) != 0) continue;
        if (ok) {
            FailedSave *f = *p;
            *p = f->next;
            MEM_Free(f, kFile, __LINE__);
        }
        return false;
    }
    if (ok) return false;
    auto *f = static_cast<FailedSave *>(MEM_Malloc(sizeof(FailedSave), kFile, __LINE__));
    if (f) {
        TXT_Strlcpy(f->path, path, sizeof(f->path));
        f->next = g_failed;
        g_failed = f;
    }
    return true;
}

// Tells about a file that could not be written: a "save" typed by a user
// gets one line on its channel every time; the automatic save after each
// command warns once per file until that file is saved again.
void _report_failure(const SaveFile *f, int rc, const char *reason)
{
    const bool is_new = _note_outcome(f->path, false);
    if (!CmdExp_IsAutoSaving()) {
        EXEC_Printf(" Save of module %s failed (%d): %s\r\n", f->module, rc, reason);
        EXEC_Flush();
    } else if (is_new) {
        BS_WARN("Automatic save of module %s failed (%d): %s", f->module, rc, reason);
    }
}

CmdExpRoot *_tree_of(const CmdCtx *ctx) { return ctx && ctx->runner ? ctx->runner->tree : CMD_EXP_GetRoot(); }

// --- restore -------------------------------------------------------------------

int _discard(ExecChannel *, const char *) { return 0; }

enum { kRestoreBuf = 4096 };  // indentation and a line of the runner's limit fit

// Feeds one line's text as one command line (';', '&', '?' and TAB are
// plain characters here) and returns its result.
int _feed_line(CmdExp *r, char *text, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        if (text[i] == '\r' || text[i] == '\n') text[i] = ' ';  // never an Enter inside a line
    }
    CmdExp_InputChars(r, text, static_cast<int>(len));
    return CmdExp_InputChar(r, '\n');
}

// Whether a line holds a byte the runner would take as an editing key or
// as the end of the text (a backspace, a NUL): the command it ran would not
// be the one written in the file. Tabs are blanks, and a CR inside a line
// becomes one.
bool _edits_line(const char *text, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 && c != '\t' && c != '\r') return true;
    }
    return false;
}

void _replay(CmdExp *r, FILE *fp, const char *path)
{
    auto *buf = static_cast<char *>(MEM_Malloc(kRestoreBuf, kFile, __LINE__));
    if (!buf) {
        ERR_SET(RC_NO_MEMORY, path);
        return;
    }
    uint32_t threshold = kRestoreBlank;
    uint32_t lineno = 0;
    for (;;) {
        const int count = FILE_ReadLine(fp, buf, kRestoreBuf, '\n');
        if (count <= 0) break;
        ++lineno;
        size_t len = count < kRestoreBuf ? static_cast<size_t>(count) : kRestoreBuf - 1;
        while (len > 0 && (buf[len - 1] == '\r' || buf[len - 1] == '\n')) --len;
        uint32_t indent = 0;
        while (indent < len && (buf[indent] == ' ' || buf[indent] == '\t')) ++indent;
        bool blank = true;
        for (size_t i = indent; i < len && blank; ++i) blank = _blank(buf[i]);
        if (blank) continue;
        if (indent > threshold) continue;
        if (count >= kRestoreBuf || len - indent > CMDEXP_LINE_MAX) {
            // Pieces of a cut line would run as commands of their own.
            BS_WARN("Line %u of %s is too long, skipped", lineno, path);
            threshold = indent;
            continue;
        }
        if (_edits_line(buf + indent, len - indent)) {
            BS_WARN("Line %u of %s holds a control character, skipped", lineno, path);
            threshold = indent;
            continue;
        }
        const int rc = _feed_line(r, buf + indent, len - indent);
        // The command's own output is discarded with the channel; without a
        // word here the line would vanish unseen at the next save.
        if (rc != 0) BS_WARN("Line %u of %s failed (%d), it and the lines under it are not applied", lineno, path, rc);
        threshold = rc != 0 ? indent : kRestoreBlank;
    }
    MEM_Free(buf, kFile, __LINE__);
}

}  // namespace

// --- the writer -------------------------------------------------------------------

int CmdExp_SavePrint(CmdSaveCtx *writer, const char *format, ...)
{
    if (!writer || !format) return RC_NULL_PARAM;
    char buf[CMD_SAVE_LINE_MAX + 1];
    va_list ap;
    va_start(ap, format);
    const char *text = _format(buf, format, ap);
    va_end(ap);
    if (!text || _excluded(writer, text)) return RC_STOP;
    if (!(writer->flags & CMD_SAVE_ACTIVE)) return 0;
    _pending_views(writer);
    _emit(writer, writer->indent, text);
    return 0;
}

int CmdExp_SaveEnterView(CmdSaveCtx *writer, const char *format, ...)
{
    if (!writer || !format) return RC_NULL_PARAM;
    char buf[CMD_SAVE_LINE_MAX + 1];
    va_list ap;
    va_start(ap, format);
    const char *text = _format(buf, format, ap);
    va_end(ap);
    CmdSaveCtx *w = writer;
    if (w->depth >= CMD_SAVE_DEPTH_MAX) return RC_STOP;
    ++w->depth;
    w->kind[w->depth] = kEnteredNone;
    if (!text || _excluded(w, text)) return RC_STOP;
    if (w->flags & CMD_SAVE_ACTIVE) {
        _pending_views(w);
        _emit(w, w->indent, text);
        ++w->indent;
        w->kind[w->depth] = kEnteredLine;
        return 0;
    }
    // Printing above the runner's current mode: only the sub-view the runner
    // stands in (or one on the way to it) is followed.
    if (w->path + 1 != w->depth || w->depth > w->target || !_on_path(w, w->depth, text)) return RC_STOP;
    w->path = w->depth;
    w->kind[w->depth] = kEnteredPath;
    if (w->depth == w->target) _activate(w);
    return 0;
}

int CmdExp_SaveLeaveView(CmdSaveCtx *writer)
{
    CmdSaveCtx *w = writer;
    if (!w) return RC_NULL_PARAM;
    if (w->depth <= w->base) return 0;  // nothing of this callback is open
    const uint8_t kind = w->kind[w->depth];
    if (kind == kEnteredLine && (w->flags & CMD_SAVE_ACTIVE)) {
        _emit(w, w->indent, "quit");
        if (w->indent > 0) --w->indent;
    } else if (kind == kEnteredPath) {
        // Leaving the view "show this" started in ends the output there.
        if (w->depth == w->target) w->flags &= static_cast<uint8_t>(~CMD_SAVE_ACTIVE);
        w->path = static_cast<uint8_t>(w->depth - 1);
    }
    --w->depth;
    return 0;
}

int CmdExp_SaveToFile(const CmdSaveCtx *writer) { return writer && (writer->flags & CMD_SAVE_TO_FILE) ? 1 : 0; }
int CmdExp_SaveToTerminal(const CmdSaveCtx *writer) { return writer && !(writer->flags & CMD_SAVE_TO_FILE) ? 1 : 0; }
int CmdExp_SaveShowAll(const CmdSaveCtx *writer) { return writer && (writer->flags & CMD_SAVE_SHOW_ALL) ? 1 : 0; }
int32_t CmdExp_SaveGetMucIndex(const CmdSaveCtx *writer)
{
    return writer && writer->ctx && writer->ctx->runner ? writer->ctx->runner->muc_index : 0;
}
CmdCtx *CmdExp_SaveGetCtx(const CmdSaveCtx *writer) { return writer ? writer->ctx : nullptr; }

const char *CmdExp_SaveQuote(const char *value, char *buf, uint32_t size)
{
    if (!value || !buf || size == 0) return nullptr;
    bool space = false;
    bool dquote = false;
    bool squote = false;
    for (const char *p = value; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        // Tabs and line breaks are control characters: no quoting keeps a
        // line break inside one saved line.
        if (c < 0x20 || c == 0x7f) return nullptr;
        space |= c == ' ';
        dquote |= c == '"';
        squote |= c == '\'';
    }
    // An option marker in a value would keep the whole line out of the file.
    if (std::strstr(value, "__OPT_")) return nullptr;
    const size_t len = std::strlen(value);
    char quote = 0;
    if (space || len == 0 || value[0] == '"' || value[0] == '\'') {
        if (!dquote)
            quote = '"';
        else if (!squote)
            quote = '\'';
        else
            return nullptr;
        // Inside quotes a backslash protects the next character: a last one
        // would swallow the closing quote.
        if (len > 0 && value[len - 1] == '\\') return nullptr;
    }
    const size_t need = len + (quote ? 2 : 0) + 1;
    if (need > size) return nullptr;
    char *p = buf;
    if (quote) *p++ = quote;
    std::memcpy(p, value, len);
    p += len;
    if (quote) *p++ = quote;
    *p = '\0';
    return buf;
}

int CmdExp_SaveCheckValue(const char *value)
{
    char buf[CMD_SAVE_LINE_MAX + 1];
    return CmdExp_SaveQuote(value, buf, sizeof(buf)) ? 0 : RC_BAD_PARAMS;
}

// --- the walks ------------------------------------------------------------------------

// An empty writer for the runner of ctx; the caller deletes its name stack.
static int _writer_init(CmdSaveCtx *w, CmdCtx *ctx)
{
    std::memset(w, 0, sizeof(*w));
    w->names = HSTACK_Create(0);
    if (!w->names) {
        ERR_SET(RC_NO_MEMORY, nullptr);
        return RC_NO_MEMORY;
    }
    w->ctx = ctx;
    return 0;
}

extern "C" int cmdexp_SaveAll(int, char **, CmdCtx *ctx)
{
    CmdExpRoot *tree = _tree_of(ctx);
    if (!tree) return 0;
    CmdTreeLock lock(tree, kFile, __LINE__);
    CmdSaveCtx w;
    if (int rc = _writer_init(&w, ctx); rc != 0) return rc;
    w.flags = CMD_SAVE_ACTIVE | CMD_SAVE_TO_FILE;
    w.anchor = 1;

    SaveFiles files;
    // Every file this runner may write is emptied, even when its callbacks
    // then write nothing; callbacks below the runner's level are not touched.
    _truncate_view(ctx, &tree->view, &files);
    _walk_view(Walk{&w, &files, _level(ctx), false}, &tree->view, 0);
    HSTACK_Delete(w.names);

    // A file that cannot be written is left as it was and the others are
    // still written; the first failure is the result, so that a full disk
    // or a read-only directory is never taken for a successful save.
    int result = files.failed ? RC_NO_MEMORY : 0;
    char reason[ERR_INFO_SIZE];
    for (SaveFile *f = files.first; f; f = f->next) {
        int rc = RC_NO_MEMORY;
        if (f->broken) {
            TXT_Strlcpy(reason, "out of memory while collecting its text", sizeof(reason));
        } else {
            rc = FILE_WriteFileAtomic(f->path, VBUF_GetData(&f->text), VBUF_GetLength(&f->text),
                                      FILE_ATOMIC_MKDIRS | FILE_ATOMIC_SECRET);
            if (rc == 0) {
                _note_outcome(f->path, true);
                continue;
            }
            TXT_Strlcpy(reason, ERR_GetInfo(), sizeof(reason));
        }
        _report_failure(f, rc, reason);
        if (result == 0) result = rc;
    }
    if (files.failed && result == RC_NO_MEMORY) ERR_SET(RC_NO_MEMORY, "save walk");
    return result;
}

// Unmasked text (hashes, ciphers, credentials) is for a runner that passed
// the login "config-view" demands; every view below the first one is
// reached through it. Below, "all" prints what "show this" prints.
static bool _may_show_all(const CmdCtx *ctx)
{
    const CmdExp *r = ctx ? ctx->runner : nullptr;
    return r && CmdExp_GetModeDepth(r) > 1;
}

extern "C" int cmdexp_ShowThis(int argc, char **argv, CmdCtx *ctx)
{
    CmdExpRoot *tree = _tree_of(ctx);
    if (!tree) return 0;
    CmdTreeLock lock(tree, kFile, __LINE__);
    CmdSaveCtx w;
    if (int rc = _writer_init(&w, ctx); rc != 0) return rc;
    if (argc >= 3 && argv && argv[2] && argv[2][0] == 'a' && _may_show_all(ctx)) w.flags |= CMD_SAVE_SHOW_ALL;
    const CmdExp *r = ctx ? ctx->runner : nullptr;
    const uint32_t target = r ? CmdExp_GetModeDepth(r) - 1 : 0;
    constexpr uint32_t kMaxTarget = CMD_SAVE_DEPTH_MAX - 1;  // the anchor lies one deeper
    w.target = static_cast<uint8_t>(target > kMaxTarget ? kMaxTarget : target);
    w.anchor = static_cast<uint8_t>(w.target + 1);
    w.flags |= CMD_SAVE_ACTIVE;
    // From the root view everything is shown, the root's own lines included.
    _walk_view(Walk{&w, nullptr, _level(ctx), w.target == 0}, &tree->view, 0);
    HSTACK_Delete(w.names);
    EXEC_Flush();
    return 0;
}

// --- restore -------------------------------------------------------------------------

int CMD_MNG_CmdRestoreByFile(int32_t index, const char *path)
{
    if (!path) {
        ERR_SET(RC_CANNOT_OPEN, "no path");
        return RC_CANNOT_OPEN;
    }
    FILE *fp = FILE_OpenRegular(path);
    if (!fp) {
        // A FIFO would hold the start-up and a device feed it for ever.
        struct stat st;
        if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) BS_WARN("%s is not a regular file, skipped", path);
        ERR_SET(RC_CANNOT_OPEN, path);
        return RC_CANNOT_OPEN;
    }
    if (FILE_CheckUtf8Bom(fp)) std::fseek(fp, 3, SEEK_SET);
    ExecChannel *prev = EXEC_GetCurrent();
    ExecChannel *ch = EXEC_Create(_discard, nullptr);
    if (!ch) {
        FILE_Close(fp);
        ERR_SET(RC_ERROR, "no channel");
        return RC_ERROR;
    }
    EXEC_SetCurrent(ch);
    CmdExp *r = CMD_EXP_CreateRunner(CMDEXP_TYPE_FILE);
    if (!r) {
        EXEC_Delete(ch);
        EXEC_SetCurrent(prev);
        FILE_Close(fp);
        ERR_SET(RC_NO_MEMORY, "no runner");
        return RC_NO_MEMORY;
    }
    if (index > 0) {
        CmdExp_SetMucIndex(r, index);
        CmdExp_SetLevel(r, CMDEXP_LEVEL_MUC);
    }
    // A file line is one command: no help on '?', no completion on TAB.
    CmdExp_SetPlainInput(r, 1);
    // Saving after a replayed line would rewrite this module's files (and
    // those of modules still to come) from a half-restored state.
    CmdExp_SetNoAutoSave(r, 1);
    _replay(r, fp, path);
    CmdExp_InputChar(r, '\n');
    CmdExp_DestroyRunner(r);
    EXEC_Delete(ch);
    EXEC_SetCurrent(prev);
    FILE_Close(fp);
    return 0;
}

extern "C" int CMD_MND_CmdRestoreByPlugName(void *, const char *plug_name)
{
    // The name becomes part of a path: a plain relative name only.
    if (!plug_name || !FILE_IsSafeName(plug_name)) {
        ERR_SET(RC_BAD_PARAMS, plug_name);
        return RC_BAD_PARAMS;
    }
    char path[CMD_SAVE_PATH_MAX + 1];
    int n = BS_Snprintf(path, sizeof(path), "conf_dft/save/%s/config.cfg", plug_name);
    if (n > 0 && n <= static_cast<int>(CMD_SAVE_PATH_MAX) && FILE_IsFileExist(path))
        return CMD_MNG_CmdRestoreByFile(0, path);
    n = BS_Snprintf(path, sizeof(path), "conf_dft/plug/%s/config.dft", plug_name);
    if (n > 0 && n <= static_cast<int>(CMD_SAVE_PATH_MAX) && FILE_IsFileExist(path))
        return CMD_MNG_CmdRestoreByFile(0, path);
    ERR_SET(RC_NOT_FOUND, plug_name);
    return RC_NOT_FOUND;
}

extern "C" int CMD_MNG_CmdRestoreSysCmd(void)
{
    CMD_MNG_CmdRestoreByFile(0, "config.cfg");
    return 0;
}
