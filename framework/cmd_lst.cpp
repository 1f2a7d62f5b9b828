/*
 * Turns command-definition text into CmdLstLine records and hands them one at a time to the
 * callback in the context. A file is read whole and cut into lines in place, then a line is split
 * in a stack copy of its own. The kind word is decoded first, because it decides how many fields
 * are required and what each position means. A line that fails gives a warning and an error code,
 * which the scan drops before going on.
 */
#include "framework/cmd_lst.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "base/txt_lib.h"
#include "base/txt_utl.h"
#include "framework/cmd_exp.h"
#include "sys/file_utl.h"

#include <cstring>

namespace {

constexpr const char *kFile = "cmd_lst.c";
// An unknown kind word is filed under the kind reader's name, which is what the record is known by.
constexpr const char *kKindOp = "cmdlst_GetType";

// The kind word: 0 when it is none of the four.
uint8_t _kind(const char *word)
{
    static constexpr struct {
        const char *name;
        uint8_t type;
    } kKinds[] = {{"cmd", CMD_TYPE_CMD}, {"view", CMD_TYPE_VIEW}, {"save", CMD_TYPE_SAVE}, {"enter", CMD_TYPE_ENTER}};
    for (const auto &k : kKinds)
        if (std::strcmp(word, k.name) == 0) return k.type;
    return 0;
}

// Field 1: the kind word, then flag words joined by '|'. Flag words are
// compared as written; unknown ones are ignored.
int _parse_kind(char *field, CmdLstLine *out)
{
    char *parts[CMDLST_FLAG_WORD_MAX];
    int n = TXT_SplitEach(field, "|", parts, CMDLST_FLAG_WORD_MAX);
    out->type = n > 0 ? _kind(TXT_Trim(parts[0])) : 0;
    if (out->type == 0) {
        return ERR_FAIL_AS(RC_ERROR, field, kFile, kKindOp);
    }
    // Word 0 was the kind, so flags start at 1: "view|hide|level:3" gives CMD_FLAG_HIDE and level
    // 3.
    for (int i = 1; i < n; ++i) {
        const char *w = parts[i];
        if (std::strcmp(w, "templet") == 0)
            out->flags |= CMD_FLAG_TEMPLET;
        else if (std::strcmp(w, "hide") == 0)
            out->flags |= CMD_FLAG_HIDE;
        else if (std::strcmp(w, "view_pcre") == 0)
            out->flags |= CMD_FLAG_VIEW_PCRE;
        else if (std::strncmp(w, "level:", 6) == 0)
            out->level = static_cast<uint8_t>(TXT_AtouiValue(w + 6));
    }
    return 0;
}

// The line without its line-end characters, for messages.
void _show_line(const char *line, char *out, size_t size)
{
    size_t n = TXT_Strlcpy(out, line, size);
    // The copy returns the full source length, so a cut line needs n pulled back to the last
    // stored character before out[n - 1] is read.
    if (n >= size) n = size - 1;
    while (n > 0 && (out[n - 1] == '\r' || out[n - 1] == '\n')) out[--n] = '\0';
}

// Splits copy in place and leaves pointers into it in out, so copy must outlive out. The caller
// passes out zeroed: flags are OR-ed in and fields a kind lacks are not written.
int _parse(char *copy, CmdLstLine *out)
{
    char *f[CMDLST_FIELD_MAX];
    int n = TXT_Split(copy, ",", f, CMDLST_FIELD_MAX);
    // Three fields suffice for save and enter; the other kinds check for more before reading f[3]
    // or f[4].
    if (n < 3) return RC_ERROR;
    for (int i = 0; i < n; ++i) f[i] = TXT_Trim(f[i]);
    if (_parse_kind(f[0], out) != 0) return RC_ERROR;
    out->views = f[1];
    switch (out->type) {
    case CMD_TYPE_SAVE:
    case CMD_TYPE_ENTER: out->handler = f[2]; return 0;
    case CMD_TYPE_CMD:
        if (n < 4) return RC_ERROR;
        out->syntax = f[2];
        out->handler = f[3];
        out->extra = n > 4 ? f[4] : nullptr;
        break;
    // Only view gets here, since _parse_kind rejects unknown words.
    default:
        if (n < 5) return RC_ERROR;
        out->syntax = f[2];
        out->new_view = TXT_RemoveBlanks(f[3]);
        out->handler = f[4];
        out->extra = n > 5 ? f[5] : nullptr;
        break;
    }
    if (out->extra && !*out->extra) out->extra = nullptr;
    return 0;
}

}  // namespace

int cmdlst_ParseCmdLine(CmdLstCtx *ctx, const char *line, const char *display)
{
    if (!ctx || !line) return RC_NULL_PARAM;
    char copy[CMDLST_LINE_MAX + 1];
    // Splitting writes into the text, so the caller's line stays whole for the warnings below.
    TXT_Strlcpy(copy, line, sizeof(copy));
    CmdLstLine parsed{};
    char shown[CMDLST_LINE_MAX + 1];
    if (_parse(copy, &parsed) != 0) {
        ERR_FAIL(RC_ERROR, nullptr, kFile);
        _show_line(line, shown, sizeof(shown));
        BS_WARN("Failed to parse cmd line: %s, info: %s", shown, display ? display : "");
        return RC_ERROR;
    }
    // Only a negative result is a failure; a missing callback or a positive result counts as
    // success.
    int rc = ctx->line_cb ? ctx->line_cb(ctx, &parsed) : 0;
    if (rc < 0) {
        _show_line(line, shown, sizeof(shown));
        BS_WARN("Failed to reg cmd line: %s, info: %s", shown, display ? display : "");
        return rc;
    }
    return 0;
}

int CMDLST_ScanText(CmdLstCtx *ctx, char *text, const char *display)
{
    if (!ctx || !text) return RC_NULL_PARAM;
    char *p = text;
    while (*p) {
        // A line ends at LF; a text without LF further on ends its lines at CR.
        char *end = std::strchr(p, '\n');
        if (!end) end = std::strchr(p, '\r');
        char *next = end ? end + 1 : p + std::strlen(p);
        if (end) *end = '\0';
        // The length is taken before trimming, so a CR left at the end counts towards the minimum.
        if (std::strlen(p) >= CMDLST_LINE_MIN && p[0] != '#') cmdlst_ParseCmdLine(ctx, p, display);
        p = next;
    }
    return 0;
}

int CMDLST_ScanByFile(CmdLstCtx *ctx, const char *file)
{
    if (!ctx || !file) return RC_NULL_PARAM;
    FileMem mem{};
    if (FILE_MemByTextFile(file, &mem) != 0) {
        ERR_SET(RC_CANNOT_OPEN, file);
        return RC_CANNOT_OPEN;
    }
    CMDLST_ScanText(ctx, mem.data, file);
    MEM_Free(mem.data, kFile, __LINE__);
    return 0;
}
