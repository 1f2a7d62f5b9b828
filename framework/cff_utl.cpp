/*
 * Reads a text of bracketed sections with name=value lines into a tree of marks and keys, lets
 * callers query and change that tree, and writes it back as text. Opening loads the text into one
 * buffer, and the parser cuts it into lines in place and hands the pieces to the tree with
 * MKV_NO_COPY, so the buffer has to live until CFF_Close. Saving, showing and copying to a buffer
 * share one printer, reached through cff->ops, and differ in the writer callback they pass. The
 * calls that take a section name wrap it as a one-step path, while the path calls reach sections
 * at other depths. Lines the parser skips, comments included, are not kept and so are missing from
 * a later save.
 */
#include "framework/cff_utl.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "base/sprintf_utl.h"
#include "base/txt_utl.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace {

// CFF_Open compares the start of a file with these bytes and skips them; CFF_SaveAs writes them
// back when they were there.
constexpr char kBom[] = "\xEF\xBB\xBF";
// Written once for each level below the first. The reader trims every line, so the depth comes
// from the number after the header, not from this indent.
constexpr char kIndent[] = "   ";
// Lines up to this size reach the writer as one piece, so a text cut by
// CFF_ToBuffer ends on a line boundary where it can.
constexpr size_t kLineSize = 1024;

// The flag as the 0 or 1 that the tree calls take.
uint8_t _sorted(const Cff *cff) { return (cff->flags & CFF_FLAG_SORTED) ? 1 : 0; }

bool _is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The reader trims names and values, so a blank at either end would be gone after a save and a
// reopen. An empty string has no edge and gives false, which is what lets an empty value pass.
bool _edge_blank(const char *s)
{
    size_t len = std::strlen(s);
    return len && (_is_blank(s[0]) || _is_blank(s[len - 1]));
}

bool _has_line_break(const char *s) { return std::strpbrk(s, "\r\n") != nullptr; }

// ---- Writer

// Pieces of one line are gathered here and handed on together; a line too
// long for the buffer goes out in several pieces, never cut.
struct LineOut {
    CffWriteFunc writer;
    void *user;
    char buf[kLineSize];
    // Bytes gathered in buf. It stays below kLineSize, so the terminator that _flush adds has
    // room.
    size_t used;
    // The first negative result of the writer. Once set, _flush and _put do nothing, so the rest
    // of the print produces no output.
    int result;
};

// Hands the gathered bytes to the writer as one terminated string. The buffer is used again for
// the next line, so a writer must be done with the text when it returns. Zero and positive results
// count as success.
void _flush(LineOut *out)
{
    if (out->used == 0 || out->result < 0) return;
    out->buf[out->used] = '\0';
    out->used = 0;
    int r = out->writer(out->buf, out->user);
    if (r < 0) out->result = r;
}

void _put(LineOut *out, const char *text)
{
    if (out->result < 0) return;
    size_t len = std::strlen(text);
    // Strictly less, to leave a byte for the terminator. With 1000 bytes gathered, a text of 23
    // still fits (1023), while one of 24 sends the 1000 out first and then starts the buffer anew.
    if (out->used + len < kLineSize) {
        std::memcpy(out->buf + out->used, text, len);
        out->used += len;
        return;
    }
    _flush(out);
    if (out->result < 0) return;
    if (len < kLineSize) {
        std::memcpy(out->buf, text, len);
        out->used = len;
        return;
    }
    // A text of kLineSize bytes or more bypasses the buffer. The flush above has already sent what
    // came before it, so the order is kept.
    int r = out->writer(text, out->user);
    if (r < 0) out->result = r;
}

void _put_indent(LineOut *out, uint32_t depth)
{
    // Counts from 1, so depth 1 gets no indent and depth 3 gets two steps, six blanks.
    for (uint32_t i = 1; i < depth; ++i) _put(out, kIndent);
}

// Walks the tree below the root and writes each section's header followed by its own keys. The
// root has no header, and keys on it would not be written. Returns 0 or the writer's first
// negative result.
int _cff_print(Cff *cff, CffWriteFunc writer, void *user)
{
    if (!cff || !writer) return RC_NULL_PARAM;
    LineOut out{writer, user, {}, 0, 0};
    MkvMark *root = &cff->tree;
    uint32_t depth = 0;
    for (MkvMark *m = MKV_WalkNext(root, root, &depth); m; m = MKV_WalkNext(m, root, &depth)) {
        _put_indent(&out, depth);
        _put(&out, "[");
        _put(&out, m->name);
        // A top-level section is written as [a], a deeper one with its depth behind the bracket,
        // as [b]2. _parse_header takes a missing number as 1 and finds the parent from the number.
        if (depth == 1) {
            _put(&out, "]\r\n");
        } else {
            char tail[16];
            std::snprintf(tail, sizeof(tail), "]%u\r\n", depth);
            _put(&out, tail);
        }
        // Flushing at the end of each line is what gives the writer whole lines rather than runs
        // of them.
        _flush(&out);
        LIST_FOREACH(&m->keys, node)
        {
            const MkvKey *key = LIST_ENTRY(node, const MkvKey, node);
            _put_indent(&out, depth);
            _put(&out, key->name);
            _put(&out, "=");
            _put(&out, key->value);
            _put(&out, "\r\n");
            _flush(&out);
        }
    }
    _flush(&out);
    return out.result;
}

// Each Cff gets this table in _cff_new, and the output calls print through it.
const CffOps kOps = {_cff_print};

// Growable text for a save, written to the file in one piece.
struct TextBuf {
    char *data;
    size_t len;
    size_t cap;
    // Stays set after the first failed append, so later appends are refused and a text with a gap
    // is not saved.
    bool failed;
};

// The writer behind CFF_SaveAs. The gathered text has no terminator; its length is in len. The
// capacity starts at 4096 and doubles: with 4000 bytes held, 200 more need 4200 and raise it to
// 8192.
int _text_append(const char *text, void *user)
{
    auto *b = static_cast<TextBuf *>(user);
    size_t n = std::strlen(text);
    if (b->failed) return RC_NO_MEMORY;
    // Keeps len + n within half of SIZE_MAX, so neither that sum nor the doubling below can wrap
    // around.
    if (n > SIZE_MAX / 2 - b->len) {
        b->failed = true;
        return RC_NO_MEMORY;
    }
    if (b->len + n > b->cap) {
        size_t cap = b->cap ? b->cap : 4096;
        while (cap < b->len + n) cap *= 2;
        // The result goes to a local first, so that on failure b->data still holds the block that
        // CFF_SaveAs frees.
        auto *data = static_cast<char *>(MEM_Realloc(b->data, cap, __FILE_NAME__, __LINE__));
        if (!data) {
            b->failed = true;
            return RC_NO_MEMORY;
        }
        b->data = data;
        b->cap = cap;
    }
    std::memcpy(b->data + b->len, text, n);
    b->len += n;
    return RC_OK;
}

// ---- Reader

struct Parser {
    Cff *cff;
    // The section that receives key lines. It is null before the first header and after a rejected
    // one, and keys met then are dropped.
    MkvMark *current;
};

// A header line (it begins with '['), modified in place.
int _parse_header(Parser *p, char *line)
{
    // The first bracket ends the name, which is why CFF_IsSectionNameOk refuses a name that
    // contains one.
    char *close = std::strchr(line, ']');
    if (!close) return RC_OK;  // ignored: the current section stays
    *close = '\0';
    // Cleared before the checks below, so the keys after a header with a bad depth, an empty name
    // or no parent are dropped instead of landing in the section before it.
    p->current = nullptr;
    uint32_t depth = 1;
    // Nothing after the bracket means depth 1. A text that is not a number, or a depth of 0,
    // rejects the header.
    if (close[1] != '\0' && (TXT_Atoui(close + 1, &depth) != RC_OK || depth == 0)) return RC_OK;
    char *name = TXT_Trim(line + 1);
    if (!*name) return RC_OK;
    // The parent is the latest section one level up: after [a] and [b]2, a [c]3 goes under b. A
    // [c]3 with no section at depth 2 before it is ignored.
    MkvMark *parent = MKV_GetLastMarkAtDepth(&p->cff->tree, depth - 1);
    if (!parent) return RC_OK;
    // Appended in file order even for a sorted file, because the parent search relies on which
    // section came last. _parse sorts the sections once all lines are in.
    p->current = MKV_AppendMark(parent, name, MKV_NO_COPY);
    return p->current ? RC_OK : RC_NO_MEMORY;
}

// Handles one line, cut from the text in place. Blank lines, # lines, lines without an equals
// sign, keys outside a section and keys with an empty name are skipped without an error, so
// running out of memory is the one failure.
int _parse_line(Parser *p, char *line)
{
    line = TXT_Trim(line);
    if (!*line || *line == '#') return RC_OK;
    if (*line == '[') return _parse_header(p, line);
    // Splits at the first equals sign: a=b=c gives the key a with the value b=c. A value may
    // therefore contain the sign, a key name may not.
    char *eq = std::strchr(line, '=');
    if (!eq || !p->current) return RC_OK;
    *eq = '\0';
    char *name = TXT_Trim(line);
    char *value = TXT_Trim(eq + 1);
    if (!*name) return RC_OK;
    return MKV_AddKey(p->current, name, value, MKV_NO_COPY, _sorted(p->cff)) ? RC_OK : RC_NO_MEMORY;
}

// Cuts the text into lines by overwriting their ends. For a line ended by CR LF the cut is at the
// LF, and the trim in _parse_line removes the CR.
int _parse(Cff *cff)
{
    Parser p{cff, nullptr};
    char *cur = cff->text;
    bool lf_left = true;  // once no LF is left, CR ends the lines
    while (cur && *cur) {
        // Once a search for LF has failed it is not repeated, which would scan the whole rest of
        // the text again for every line.
        char *end = lf_left ? std::strchr(cur, '\n') : nullptr;
        if (!end) {
            lf_left = false;
            end = std::strchr(cur, '\r');
        }
        // Stays null when no line end was found, so the loop stops after the last line.
        char *next = nullptr;
        if (end) {
            *end = '\0';
            next = end + 1;
        }
        int r = _parse_line(&p, cur);
        if (r != RC_OK) return r;
        cur = next;
    }
    // Has to wait until the last header is placed, since _parse_header finds parents by file
    // order.
    if (cff->flags & CFF_FLAG_SORTED) MKV_SortMarks(&cff->tree);
    return RC_OK;
}

Cff *_cff_new(uint32_t flags)
{
    auto *cff = static_cast<Cff *>(MEM_Malloc(sizeof(Cff), __FILE_NAME__, __LINE__));
    if (!cff) return nullptr;
    // With every pointer null from the start, CFF_Close can take down an object whose opening
    // failed halfway.
    std::memset(cff, 0, sizeof(*cff));
    cff->ops = &kOps;
    MKV_InitMark(&cff->tree);
    cff->flags = flags;
    return cff;
}

// A missing secret file is made 0600 in 0700 directories; other files as
// the file layer makes them.
void _create_missing(const char *path, uint32_t flags)
{
    if (!(flags & CFF_FLAG_SECRET)) {
        (void)FILE_Touch(path);
        return;
    }
    struct stat st;
    // An existing file is left alone; the write below would replace its contents with an empty
    // text.
    if (stat(path, &st) == 0) return;
    (void)FILE_WriteFileAtomic(path, "", 0, FILE_ATOMIC_MKDIRS | FILE_ATOMIC_SECRET);
}

// Tells a missing path or name (RC_NULL_PARAM) from a name that would not survive a save
// (RC_BAD_PARAMS). A count of 0 stands for the root and passes unless need_section is set. The
// callers turn the code into a reported error.
int _check_path(const MkvPath *path, bool need_section)
{
    if (!path || (path->count && !path->names)) return RC_NULL_PARAM;
    if (need_section && path->count == 0) return RC_BAD_PARAMS;
    for (uint32_t i = 0; i < path->count; ++i) {
        if (!path->names[i]) return RC_NULL_PARAM;
        if (!CFF_IsSectionNameOk(path->names[i])) return RC_BAD_PARAMS;
    }
    return RC_OK;
}

}  // namespace

int CFF_IsSectionNameOk(const char *name)
{
    return name && *name && !_has_line_break(name) && !_edge_blank(name) && !std::strchr(name, ']');
}

// A key line starting with # would be read back as a comment and one starting with a bracket as a
// header; an equals sign would cut the name short.
int CFF_IsKeyNameOk(const char *name)
{
    return name && *name && !_has_line_break(name) && !_edge_blank(name) && !std::strchr(name, '=') && name[0] != '#' &&
           name[0] != '[';
}

// An empty value is accepted, and so are equals signs, because the reader splits at the first one.
int CFF_IsValueOk(const char *value) { return value && !_has_line_break(value) && !_edge_blank(value); }

// ---- Open, save, close

Cff *CFF_Open(const char *path, uint32_t flags)
{
    if (!path) return nullptr;
    // Has to come before the read. Its result is not looked at: if the file could not be made, the
    // read below fails and the open returns null.
    if (flags & CFF_FLAG_CREATE) _create_missing(path, flags);
    Cff *cff = _cff_new(flags);
    if (!cff) return nullptr;
    cff->path = TXT_Strdup(path);
    if (!cff->path || FILE_MemByFilePad(path, &cff->file, 1) != 0) {
        CFF_Close(cff);
        return nullptr;
    }
    char *text = cff->file.data;
    // The size test keeps the three-byte comparison inside the data.
    if (cff->file.size > 2 && std::memcmp(text, kBom, 3) == 0) {
        cff->flags |= CFF_FLAG_BOM;
        // Moves the local pointer alone; cff->file.data keeps the start of the block, which
        // CFF_Close needs to free it.
        text += 3;
    }
    cff->text = TXT_Trim(text);
    if (_parse(cff) != RC_OK) {
        CFF_Close(cff);
        return nullptr;
    }
    return cff;
}

// Parses a string instead of a file. The object has no path, so CFF_Save refuses it while
// CFF_SaveAs with a path works. The leading bytes that CFF_Open skips are not looked for here.
Cff *CFF_OpenText(const char *text, uint32_t flags)
{
    if (!text) return nullptr;
    Cff *cff = _cff_new(flags);
    if (!cff) return nullptr;
    if (FILE_MemByData(text, std::strlen(text), &cff->file) != 0) {
        CFF_Close(cff);
        return nullptr;
    }
    cff->text = TXT_Trim(cff->file.data);
    if (_parse(cff) != RC_OK) {
        CFF_Close(cff);
        return nullptr;
    }
    return cff;
}

const CffOps *CFF_GetOps() { return &kOps; }

// Builds the whole text in memory before touching the file, so a failed print leaves the file on
// disk as it was.
int CFF_SaveAs(Cff *cff, const char *path)
{
    if (!cff || !path) return ERR_FAIL(RC_NULL_PARAM, nullptr, __FILE_NAME__);
    if (cff->flags & CFF_FLAG_READONLY) {
        ERR_SET(RC_NO_PERMIT, "read-only section file");
        return RC_NO_PERMIT;
    }
    TextBuf b{};
    if (cff->flags & CFF_FLAG_BOM) (void)_text_append(kBom, &b);
    int r = cff->ops->print(cff, _text_append, &b);
    // The printer takes up only negative writer results, and the result of the first append above
    // is dropped, so the buffer's own flag is checked too.
    if (r == RC_OK && b.failed) r = RC_NO_MEMORY;
    if (r != RC_OK) {
        MEM_Free(b.data, __FILE_NAME__, __LINE__);
        ERR_SET(r, path);
        return r;
    }
    r = FILE_WriteFileAtomic(path, b.data, b.len, (cff->flags & CFF_FLAG_SECRET) ? FILE_ATOMIC_SECRET : 0);
    MEM_Free(b.data, __FILE_NAME__, __LINE__);
    if (r != RC_OK) {
        // Keep the file layer's reason, but under this function's name.
        char info[ERR_INFO_SIZE];
        TXT_Strlcpy(info, ERR_GetInfo(), sizeof(info));
        ERR_SET(r, info);
    }
    return r;
}

int CFF_Save(Cff *cff)
{
    if (!cff) return ERR_FAIL(RC_NULL_PARAM, nullptr, __FILE_NAME__);
    if (!cff->path) {
        ERR_SET(RC_NOT_SUPPORT, "section file has no path");
        return RC_NOT_SUPPORT;
    }
    return CFF_SaveAs(cff, cff->path);
}

int CFF_Show(Cff *cff)
{
    if (!cff) return ERR_FAIL(RC_NULL_PARAM, nullptr, __FILE_NAME__);
    auto show = [](const char *text, void *) {
        std::printf("%s", text);
        return 0;
    };
    return cff->ops->print(cff, show, nullptr);
}

// Returns RC_OK even for null arguments or a text that was cut, so the result does not tell
// whether everything fitted.
int CFF_ToBuffer(Cff *cff, char *buf, uint32_t size)
{
    if (!cff || !buf || size == 0) return RC_OK;
    struct Sink {
        char *buf;
        uint32_t size;
        uint32_t used;
        bool full;
    } sink{buf, size, 0, false};
    // Leaves an empty string when the tree has nothing to print.
    buf[0] = '\0';
    auto put = [](const char *text, void *user) {
        auto *s = static_cast<Sink *>(user);
        // After a cut, later pieces are dropped even if they would fit, so the buffer holds an
        // unbroken beginning of the text. Returning 0 keeps the printer from seeing an error.
        if (s->full) return 0;
        int n = BS_SnprintfClamp(s->buf + s->used, s->size - s->used, "%s", text);
        if (n > 0) s->used += static_cast<uint32_t>(n);
        if (static_cast<size_t>(n > 0 ? n : 0) < std::strlen(text)) s->full = true;
        return 0;
    };
    (void)cff->ops->print(cff, put, &sink);
    return RC_OK;
}

void CFF_Close(Cff *cff)
{
    if (!cff) return;
    // The tree goes first, because its names and values may lie in the file buffer freed below.
    MKV_Clear(&cff->tree);
    MEM_Free(cff->path, __FILE_NAME__, __LINE__);
    MEM_Free(cff->file.data, __FILE_NAME__, __LINE__);
    MEM_Free(cff, __FILE_NAME__, __LINE__);
}

// ---- Section level

namespace {
// A path of one name for the tree calls. path points at the names member of the same object, so a
// copy would still refer to the original. The section string is not copied and must outlive the
// object.
struct SectionPath {
    const char *names[1];
    MkvPath path;
    explicit SectionPath(const char *section) : names{section}, path{1, names} {}
};
}  // namespace

int CFF_AddSection(Cff *cff, const char *section)
{
    if (!cff || !section) return ERR_FAIL(RC_NULL_PARAM, nullptr, __FILE_NAME__);
    // Names are checked where something is added or set; the calls that look up or delete pass
    // them on as they are.
    if (!CFF_IsSectionNameOk(section))
        return ERR_FAIL(RC_BAD_PARAMS, "section name the file cannot hold", __FILE_NAME__);
    SectionPath p(section);
    return MKV_AddMark(&cff->tree, &p.path, _sorted(cff));
}

int CFF_DelSection(Cff *cff, const char *section)
{
    if (!cff) return ERR_FAIL(RC_NULL_PARAM, nullptr, __FILE_NAME__);
    SectionPath p(section);
    return MKV_DelMark(&cff->tree, &p.path);
}

int CFF_HasSection(Cff *cff, const char *section)
{
    if (!cff) return 0;
    SectionPath p(section);
    return MKV_HasMark(&cff->tree, &p.path);
}

uint32_t CFF_GetSectionCount(Cff *cff) { return cff ? MKV_GetMarkCountInMark(&cff->tree) : 0; }

const char *CFF_GetNextSection(Cff *cff, const char *name)
{
    return cff ? MKV_GetNextMarkInMark(&cff->tree, name) : nullptr;
}

const char *CFF_FindDupSection(Cff *cff)
{
    if (!cff) return nullptr;
    // An empty path stands for the root, so this looks among the top-level sections.
    MkvPath root{0, nullptr};
    return MKV_FindDupMark(&cff->tree, &root);
}

void CFF_WalkSection(Cff *cff, CffSectionWalkFunc fn, void *user)
{
    if (!cff || !fn) return;
    // The next node is fetched before fn runs, so fn may delete the section it is given. Its
    // result is ignored and cannot end the walk early.
    LIST_FOREACH_SAFE(&cff->tree.marks, node, tmp) { (void)fn(cff, LIST_ENTRY(node, MkvMark, node)->name, user); }
}

int CFF_DelProp(Cff *cff, const char *section, const char *key)
{
    if (!cff) return ERR_FAIL(RC_NULL_PARAM, nullptr, __FILE_NAME__);
    SectionPath p(section);
    return MKV_DelKey(&cff->tree, &p.path, key);
}

int CFF_DelAllProp(Cff *cff, const char *section)
{
    if (!cff) return ERR_FAIL(RC_NULL_PARAM, nullptr, __FILE_NAME__);
    SectionPath p(section);
    return MKV_DelAllKeyOfMark(&cff->tree, &p.path);
}

int CFF_HasProp(Cff *cff, const char *section, const char *key)
{
    if (!cff) return 0;
    SectionPath p(section);
    return MKV_HasKey(&cff->tree, &p.path, key);
}

uint32_t CFF_GetPropCount(Cff *cff, const char *section)
{
    if (!cff) return 0;
    SectionPath p(section);
    return MKV_GetKeyCountInMark(MKV_GetMark(&cff->tree, &p.path));
}

int CFF_GetNextProp(Cff *cff, const char *section, const char **key)
{
    if (!cff) return ERR_FAIL(RC_NULL_PARAM, nullptr, __FILE_NAME__);
    SectionPath p(section);
    return MKV_GetNextKey(&cff->tree, &p.path, key);
}

void CFF_WalkProp(Cff *cff, const char *section, CffPropWalkFunc fn, void *user)
{
    if (!cff || !fn) return;
    SectionPath p(section);
    MkvMark *mark = MKV_GetMark(&cff->tree, &p.path);
    if (!mark) return;
    // fn may delete the key it is given, but not the section: mark is read again for the following
    // keys.
    LIST_FOREACH_SAFE(&mark->keys, node, tmp) { (void)fn(cff, mark->name, LIST_ENTRY(node, MkvKey, node)->name, user); }
}

// Refuses a name or value that the reader would not give back unchanged, so that what is set here
// survives a save and a reopen.
int CFF_SetPropAsString(Cff *cff, const char *section, const char *key, const char *value)
{
    if (!cff || !section || !key || !value) return ERR_FAIL(RC_NULL_PARAM, nullptr, __FILE_NAME__);
    if (!CFF_IsSectionNameOk(section))
        return ERR_FAIL(RC_BAD_PARAMS, "section name the file cannot hold", __FILE_NAME__);
    if (!CFF_IsKeyNameOk(key)) return ERR_FAIL(RC_BAD_PARAMS, "key name the file cannot hold", __FILE_NAME__);
    if (!CFF_IsValueOk(value)) return ERR_FAIL(RC_BAD_PARAMS, "value the file cannot hold", __FILE_NAME__);
    SectionPath p(section);
    return MKV_SetKeyValueAsString(&cff->tree, &p.path, key, value, _sorted(cff));
}

int CFF_SetPropAsUint(Cff *cff, const char *section, const char *key, uint32_t value)
{
    // Room for the longest value, 4294967295, with its terminator: 11 bytes.
    char text[16];
    std::snprintf(text, sizeof(text), "%u", value);
    return CFF_SetPropAsString(cff, section, key, text);
}

int CFF_SetPropAsUint64(Cff *cff, const char *section, const char *key, uint64_t value)
{
    // The largest 64-bit value has 20 digits, 21 bytes with the terminator.
    char text[24];
    std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(value));
    return CFF_SetPropAsString(cff, section, key, text);
}

int CFF_GetPropAsString(Cff *cff, const char *section, const char *key, const char **value)
{
    if (!cff) return ERR_FAIL(RC_NULL_PARAM, nullptr, __FILE_NAME__);
    SectionPath p(section);
    return MKV_GetKeyValueAsString(&cff->tree, &p.path, key, value);
}

int CFF_CopyPropAsString(Cff *cff, const char *section, const char *key, char *buf, uint32_t size)
{
    if (!buf) return ERR_FAIL(RC_NULL_PARAM, nullptr, __FILE_NAME__);
    const char *value = nullptr;
    int r = CFF_GetPropAsString(cff, section, key, &value);
    if (r != RC_OK) return r;
    // A result equal to size already means a cut, since the terminator needs a byte: with size 8,
    // seven characters fit and eight give RC_FULL, with the shortened text left in buf.
    if (TXT_Strlcpy(buf, value, size) >= size) {
        ERR_SET(RC_FULL, key);
        return RC_FULL;
    }
    return RC_OK;
}

int CFF_GetPropAsUint(Cff *cff, const char *section, const char *key, uint32_t *out)
{
    if (!cff) return ERR_FAIL(RC_NULL_PARAM, nullptr, __FILE_NAME__);
    SectionPath p(section);
    return MKV_GetKeyValueAsUint(&cff->tree, &p.path, key, out);
}

int CFF_GetPropAsInt(Cff *cff, const char *section, const char *key, int *out)
{
    if (!cff) return ERR_FAIL(RC_NULL_PARAM, nullptr, __FILE_NAME__);
    SectionPath p(section);
    return MKV_GetKeyValueAsInt(&cff->tree, &p.path, key, out);
}

int CFF_GetPropAsUint64(Cff *cff, const char *section, const char *key, uint64_t *out)
{
    if (!cff) return ERR_FAIL(RC_NULL_PARAM, nullptr, __FILE_NAME__);
    SectionPath p(section);
    return MKV_GetKeyValueAsUint64(&cff->tree, &p.path, key, out);
}

// Any failure gives dft, a null cff included, so a caller cannot tell a default from a stored
// value that equals it. v is read only after RC_OK.
uint32_t CFF_GetPropAsUintDft(Cff *cff, const char *section, const char *key, uint32_t dft)
{
    uint32_t v;
    return CFF_GetPropAsUint(cff, section, key, &v) == RC_OK ? v : dft;
}

int CFF_GetPropAsIntDft(Cff *cff, const char *section, const char *key, int dft)
{
    int v;
    return CFF_GetPropAsInt(cff, section, key, &v) == RC_OK ? v : dft;
}

uint64_t CFF_GetPropAsUint64Dft(Cff *cff, const char *section, const char *key, uint64_t dft)
{
    uint64_t v;
    return CFF_GetPropAsUint64(cff, section, key, &v) == RC_OK ? v : dft;
}

const char *CFF_GetPropAsStringDft(Cff *cff, const char *section, const char *key, const char *dft)
{
    const char *v = nullptr;
    return CFF_GetPropAsString(cff, section, key, &v) == RC_OK ? v : dft;
}

// ---- Path level

int CFF_AddMark(Cff *cff, const MkvPath *path)
{
    if (!cff) return ERR_FAIL(RC_NULL_PARAM, nullptr, __FILE_NAME__);
    // The root path passes this check, unlike in CFF_SetKeyValueAsString.
    int r = _check_path(path, false);
    if (r == RC_NULL_PARAM) return ERR_FAIL(RC_NULL_PARAM, nullptr, __FILE_NAME__);
    if (r != RC_OK) return ERR_FAIL(RC_BAD_PARAMS, "section name the file cannot hold", __FILE_NAME__);
    return MKV_AddMark(&cff->tree, path, _sorted(cff));
}

int CFF_DelMark(Cff *cff, const MkvPath *path)
{
    if (!cff) return ERR_FAIL(RC_NULL_PARAM, nullptr, __FILE_NAME__);
    return MKV_DelMark(&cff->tree, path);
}

int CFF_DelKey(Cff *cff, const MkvPath *path, const char *key)
{
    if (!cff) return ERR_FAIL(RC_NULL_PARAM, nullptr, __FILE_NAME__);
    return MKV_DelKey(&cff->tree, path, key);
}

int CFF_DelAllKeyOfMark(Cff *cff, const MkvPath *path)
{
    if (!cff) return ERR_FAIL(RC_NULL_PARAM, nullptr, __FILE_NAME__);
    return MKV_DelAllKeyOfMark(&cff->tree, path);
}

MkvMark *CFF_GetMark(Cff *cff, const MkvPath *path) { return cff ? MKV_GetMark(&cff->tree, path) : nullptr; }

int CFF_HasMark(Cff *cff, const MkvPath *path) { return cff ? MKV_HasMark(&cff->tree, path) : 0; }

uint32_t CFF_GetMarkCount(Cff *cff, const MkvPath *path) { return cff ? MKV_GetMarkCount(&cff->tree, path) : 0; }

const char *CFF_GetNextMark(Cff *cff, const MkvPath *path, const char *name)
{
    return cff ? MKV_GetNextMark(&cff->tree, path, name) : nullptr;
}

int CFF_GetNextKey(Cff *cff, const MkvPath *path, const char **key)
{
    if (!cff) return ERR_FAIL(RC_NULL_PARAM, nullptr, __FILE_NAME__);
    return MKV_GetNextKey(&cff->tree, path, key);
}

int CFF_SetKeyValueAsString(Cff *cff, const MkvPath *path, const char *key, const char *value)
{
    if (!cff || !key || !value) return ERR_FAIL(RC_NULL_PARAM, nullptr, __FILE_NAME__);
    // At least one section is required, because the printer writes no keys of the root and the
    // reader accepts none outside a section.
    int r = _check_path(path, true);
    if (r == RC_NULL_PARAM) return ERR_FAIL(RC_NULL_PARAM, nullptr, __FILE_NAME__);
    if (r != RC_OK) return ERR_FAIL(RC_BAD_PARAMS, "section path the file cannot hold", __FILE_NAME__);
    if (!CFF_IsKeyNameOk(key)) return ERR_FAIL(RC_BAD_PARAMS, "key name the file cannot hold", __FILE_NAME__);
    if (!CFF_IsValueOk(value)) return ERR_FAIL(RC_BAD_PARAMS, "value the file cannot hold", __FILE_NAME__);
    return MKV_SetKeyValueAsString(&cff->tree, path, key, value, _sorted(cff));
}

// Goes through the string form, so the path and key checks there apply to numbers as well.
int CFF_SetKeyValueAsUint(Cff *cff, const MkvPath *path, const char *key, uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%u", value);
    return CFF_SetKeyValueAsString(cff, path, key, text);
}

int CFF_SetKeyValueAsUint64(Cff *cff, const MkvPath *path, const char *key, uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(value));
    return CFF_SetKeyValueAsString(cff, path, key, text);
}

int CFF_GetKeyValueAsString(Cff *cff, const MkvPath *path, const char *key, const char **value)
{
    if (!cff) return ERR_FAIL(RC_NULL_PARAM, nullptr, __FILE_NAME__);
    return MKV_GetKeyValueAsString(&cff->tree, path, key, value);
}

int CFF_GetKeyValueAsUint(Cff *cff, const MkvPath *path, const char *key, uint32_t *out)
{
    if (!cff) return ERR_FAIL(RC_NULL_PARAM, nullptr, __FILE_NAME__);
    return MKV_GetKeyValueAsUint(&cff->tree, path, key, out);
}

int CFF_GetKeyValueAsInt(Cff *cff, const MkvPath *path, const char *key, int *out)
{
    if (!cff) return ERR_FAIL(RC_NULL_PARAM, nullptr, __FILE_NAME__);
    return MKV_GetKeyValueAsInt(&cff->tree, path, key, out);
}

int CFF_GetKeyValueAsUint64(Cff *cff, const MkvPath *path, const char *key, uint64_t *out)
{
    if (!cff) return ERR_FAIL(RC_NULL_PARAM, nullptr, __FILE_NAME__);
    return MKV_GetKeyValueAsUint64(&cff->tree, path, key, out);
}

int CFF_HasKey(Cff *cff, const MkvPath *path, const char *key) { return cff ? MKV_HasKey(&cff->tree, path, key) : 0; }

// The general form of CFF_FindDupSection, which passes the empty path.
const char *CFF_FindDupMark(Cff *cff, const MkvPath *path) { return cff ? MKV_FindDupMark(&cff->tree, path) : nullptr; }
