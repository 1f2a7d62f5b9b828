/*
 * Turns a small XML dialect, in which data sits in attributes and text between tags is dropped,
 * into a tree of marks (elements) and keys (attributes), and writes such a tree back. Loading
 * reads the file into the same memory block as the document, runs a table-driven tokenizer over it
 * and lets a handler build the tree with a stack of open marks. Names and values from the file are
 * terminated in place and not copied, so the tree depends on that block until the document is
 * freed. Saving builds the whole text first and then replaces the file. The remaining functions
 * check their arguments and pass the work to the MKV tree functions.
 */
#include "framework/xml_cfg.h"

#include "base/err_utl.h"
#include "base/hstack_utl.h"
#include "base/mem_alloc.h"
#include "sys/file_func.h"
#include "sys/file_utl.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ---- Tokenizer table

constexpr int kStates = 23;
// State 13 needs all ten: four blanks, five single characters and the wildcard. A longer row would
// write outside the array, which fails the build because the table is a constant expression.
constexpr int kEntries = 10;
// One past the last state, so it never names a row. Adding a state moves this number along with
// kStates.
constexpr uint8_t kErr = 23;

// What a transition records in the token. Start actions keep a pointer to the current character,
// end actions a length that excludes it. A_VALUE_EMPTY does both for '' and "", where no first
// character exists to start from.
enum : uint8_t { A_NONE, A_NAME_START, A_NAME_END, A_VALUE_START, A_VALUE_END, A_VALUE_EMPTY };

// One transition. Unfilled entries are all zero and would match any character and lead to state 0,
// so a row must end in other() to keep the lookup from reaching them.
struct Entry {
    char ch;  // 0: any character
    uint8_t next;
    uint8_t action;
    // 0 reports nothing to the handler.
    uint8_t event;
};

// The first matching entry wins, so specific characters have to come before the wildcard.
struct Row {
    Entry e[kEntries];
};

struct Table {
    Row rows[kStates];
};

// Builds one row; a blank stands for the four blank characters.
struct RowBuilder {
    Row row{};
    int n = 0;
    // Appends in call order, which is also the order of the lookup.
    constexpr RowBuilder &on(char c, uint8_t next, uint8_t action = A_NONE, uint8_t event = 0)
    {
        row.e[n++] = Entry{c, next, action, event};
        return *this;
    }
    constexpr RowBuilder &blank(uint8_t next, uint8_t action = A_NONE, uint8_t event = 0)
    {
        on(' ', next, action, event);
        on('\t', next, action, event);
        on('\r', next, action, event);
        return on('\n', next, action, event);
    }
    // The wildcard entry. Anything added after it in the same row can never match.
    constexpr RowBuilder &other(uint8_t next, uint8_t action = A_NONE, uint8_t event = 0)
    {
        return on(0, next, action, event);
    }
};

// Traced for <a b='c'/>: '<' leads to 2, 'a' to 9, the blank to 10 with the start event, 'b' to
// 11, '=' to 13, the quote to 14, 'c' to 15, the closing quote to 18 with the attribute event, '/'
// to 22 and '>' to 21 with the end event.
constexpr Table _make_table()
{
    Table t{};
    t.rows[0] = RowBuilder{}.on('<', 2).other(0).row;
    t.rows[1] = RowBuilder{}.on('<', 2).other(1).row;
    t.rows[2] = RowBuilder{}.on('>', 21).on('/', 22).blank(2).on('!', 3).other(9, A_NAME_START).row;
    // States 3 to 8 skip a comment. "<!" must go on with "--", so other declarations of that form
    // are an error, and a '>' in the comment is accepted only directly after "--".
    t.rows[3] = RowBuilder{}.on('-', 4).other(kErr).row;
    t.rows[4] = RowBuilder{}.on('-', 5).other(kErr).row;
    t.rows[5] = RowBuilder{}.on('-', 7).on('>', kErr).other(6).row;
    t.rows[6] = RowBuilder{}.on('-', 7).on('>', kErr).other(6).row;
    t.rows[7] = RowBuilder{}.on('-', 8).on('>', kErr).other(6).row;
    t.rows[8] = RowBuilder{}.on('>', 21).other(6).row;
    t.rows[9] = RowBuilder{}
                    .blank(10, A_NAME_END, XMLC_EV_START)
                    .on('/', 22, A_NAME_END, XMLC_EV_START)
                    .on('>', 21, A_NAME_END, XMLC_EV_START)
                    .other(9)
                    .row;
    // An attribute name starts at the first character that is not blank, '/', '>' or '='. State 11
    // then refuses '/' and '>', so an attribute without a value is an error.
    t.rows[10] = RowBuilder{}.blank(10).on('/', 22).on('>', 21).on('=', kErr).other(11, A_NAME_START).row;
    t.rows[11] = RowBuilder{}.blank(12, A_NAME_END).on('=', 13, A_NAME_END).on('/', kErr).on('>', kErr).other(11).row;
    t.rows[12] = RowBuilder{}.blank(12).on('=', 13).other(kErr).row;
    t.rows[13] = RowBuilder{}
                     .blank(13)
                     .on('\'', 14)
                     .on('"', 16)
                     .on('=', kErr)
                     .on('/', kErr)
                     .on('>', kErr)
                     .other(19, A_VALUE_START)
                     .row;
    // The character after the opening quote is looked at separately: a second quote means an empty
    // value, anything else is the value's first character.
    t.rows[14] = RowBuilder{}.on('\'', 18, A_VALUE_EMPTY, XMLC_EV_ATTR).other(15, A_VALUE_START).row;
    t.rows[15] = RowBuilder{}.on('\'', 18, A_VALUE_END, XMLC_EV_ATTR).other(15).row;
    t.rows[16] = RowBuilder{}.on('"', 18, A_VALUE_EMPTY, XMLC_EV_ATTR).other(17, A_VALUE_START).row;
    t.rows[17] = RowBuilder{}.on('"', 18, A_VALUE_END, XMLC_EV_ATTR).other(17).row;
    // After a closing quote a blank, '/' or '>' must follow, so a='1'b='2' is refused.
    t.rows[18] = RowBuilder{}.on('/', 22).on('>', 21).blank(20).other(kErr).row;
    // An unquoted value ends at a blank, '/' or '>'. In a=x/y the value is therefore "x", and
    // state 22 skips the rest up to '>'.
    t.rows[19] = RowBuilder{}
                     .on('/', 22, A_VALUE_END, XMLC_EV_ATTR)
                     .on('>', 21, A_VALUE_END, XMLC_EV_ATTR)
                     .blank(20, A_VALUE_END, XMLC_EV_ATTR)
                     .other(19)
                     .row;
    t.rows[20] = RowBuilder{}.on('/', 22).on('>', 21).blank(20).other(11, A_NAME_START).row;
    t.rows[21] = RowBuilder{}.on('<', 2).other(1).row;
    // Shared by "</a>" and "<a/>": everything up to '>' is skipped, then the end event fires. The
    // name in a closing tag is not compared with the open element.
    t.rows[22] = RowBuilder{}.on('>', 21, A_NONE, XMLC_EV_END).other(22).row;
    return t;
}

constexpr Table kTable = _make_table();

// ---- Names and values the writer can round-trip
// A value the file cannot hold is refused when it is set, so that every file
// the system writes reads back the same.

bool _name_char(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// Guards the calls that may create elements. An empty path passes even with a null names array; a
// null name inside a path is a null parameter, an unsuitable one a bad parameter.
int _check_path(const MkvPath *path)
{
    if (!path || (path->count && !path->names)) return RC_NULL_PARAM;
    for (uint32_t i = 0; i < path->count; ++i) {
        if (!path->names[i]) return RC_NULL_PARAM;
        if (!XMLC_IsNameOk(path->names[i])) return ERR_FAIL(RC_BAD_PARAMS, "bad element name", __FILE_NAME__);
    }
    return RC_OK;
}

// ---- Writer

inline MkvMark *_first_child(const MkvMark *m)
{
    // The cast relies on the ring link lying at the very start of MkvMark. The count is tested
    // first because the ring of an empty list holds no mark to cast.
    return m->marks.count ? reinterpret_cast<MkvMark *>(m->marks.ring.next) : nullptr;
}

// The ring is circular and ends at the parent's list head. With a wrong parent that head would not
// be recognised and would be taken for a mark.
inline MkvMark *_next_sibling(const MkvMark *parent, const MkvMark *m)
{
    const ListLink *n = m->node.ring.next;
    return n == &parent->marks.ring ? nullptr : reinterpret_cast<MkvMark *>(const_cast<ListLink *>(n));
}

// Depth counts from 1 for top-level elements, which get no indent; depth 3 gets six spaces.
void _open_tag(std::string &out, const MkvMark *m, uint32_t depth)
{
    for (uint32_t i = 1; i < depth; ++i) out += "   ";
    out += '<';
    out += m->name ? m->name : "";
    for (const ListLink *l = m->keys.ring.next; l != &m->keys.ring; l = l->next) {
        const MkvKey *k = reinterpret_cast<const MkvKey *>(l);
        const char *v = k->value ? k->value : "";
        // Nothing is escaped, since the tokenizer decodes no entities. A value such as say "hi"
        // goes into single quotes; one with both kinds of quote could not be read back, which is
        // why XMLC_IsValueOk refuses it.
        char q = std::strchr(v, '"') ? '\'' : '"';
        out += ' ';
        out += k->name ? k->name : "";
        out += '=';
        out += q;
        out += v;
        out += q;
    }
    // A mark without children is closed here. This has to agree with _build_text, which writes a
    // closing tag only after walking children.
    out += _first_child(m) ? ">\r\n" : " />\r\n";
}

void _close_tag(std::string &out, const MkvMark *m, uint32_t depth)
{
    for (uint32_t i = 1; i < depth; ++i) out += "   ";
    out += "</";
    out += m->name ? m->name : "";
    out += ">\r\n";
}

// Iterative so that a deeply nested hand-edited file cannot exhaust the stack.
void _build_text(const XmlcDoc *doc, std::string &out)
{
    // One level of the walk. cur stays on a mark while its children are written, and null means
    // that the level is finished.
    struct Frame {
        const MkvMark *parent;
        const MkvMark *cur;
    };
    std::vector<Frame> stack;
    // The root is only a container and gets no tag of its own.
    if (MkvMark *first = _first_child(&doc->root)) stack.push_back({&doc->root, first});
    while (!stack.empty()) {
        Frame &f = stack.back();
        uint32_t depth = static_cast<uint32_t>(stack.size());
        if (!f.cur) {
            stack.pop_back();
            if (!stack.empty()) {
                Frame &up = stack.back();
                // The stack was one deeper when depth was taken, so depth - 1 is the parent's
                // level and matches the indent of its opening tag.
                _close_tag(out, up.cur, depth - 1);
                up.cur = _next_sibling(up.parent, up.cur);
            }
            continue;
        }
        _open_tag(out, f.cur, depth);
        if (MkvMark *child = _first_child(f.cur)) {
            // The push may move the stack's storage, so f must not be used after it.
            stack.push_back({f.cur, child});
        } else {
            f.cur = _next_sibling(f.parent, f.cur);
        }
    }
}

}  // namespace

// Accepts ASCII letters, digits, '_', '-' and '.' in any position. Null and empty names are
// refused.
int XMLC_IsNameOk(const char *name)
{
    if (!name || !*name) return 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p)
        if (!_name_char(*p)) return 0;
    return 1;
}

// An empty value is fine, and so are '<', '>' and '&', because inside quotes the tokenizer looks
// for nothing but the closing quote.
int XMLC_IsValueOk(const char *value)
{
    if (!value) return 0;
    bool dq = false, sq = false;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p; ++p) {
        // The bytes are unsigned, so UTF-8 bytes from 0x80 up do not count as below 0x20.
        if (*p < 0x20 || *p == 0x7f) return 0;
        if (*p == '"') dq = true;
        if (*p == '\'') sq = true;
    }
    return !(dq && sq);
}

// Walks the text once, one table lookup per character. The token points into the text and keeps
// its fields between events, so an end event still carries the previous name and value. A null
// handler leaves a pure syntax check; a nonzero handler result stops the walk and is returned.
int XMLC_Tokenize(char *text, XmlcHandler handler, void *user)
{
    if (!text) return RC_ERROR;
    XmlcToken token{};
    int state = 0;
    for (char *p = text; *p; ++p) {
        const Row &row = kTable.rows[state];
        const Entry *hit = nullptr;
        for (const Entry &e : row.e) {
            if (e.ch == *p || e.ch == 0) {
                hit = &e;
                break;
            }
        }
        // Every row ends with a wildcard, so hit is never null.
        if (hit->next == kErr) return RC_ERROR;
        // The action comes before the event so that the handler sees finished lengths.
        switch (hit->action) {
        case A_NAME_START: token.name = p; break;
        case A_NAME_END: token.name_len = static_cast<uint32_t>(p - token.name); break;
        case A_VALUE_START: token.value = p; break;
        case A_VALUE_END: token.value_len = static_cast<uint32_t>(p - token.value); break;
        case A_VALUE_EMPTY:
            token.value = p;
            token.value_len = 0;
            break;
        default: break;
        }
        if (hit->event) {
            token.event = hit->event;
            if (handler) {
                // The handler may overwrite the current character with a NUL, as for the '>' in <a
                // b=c>. That does not end the loop, because the transition is already chosen and p
                // moves on before the next test.
                int r = handler(&token, user);
                if (r != 0) return r;
            }
        }
        state = hit->next;
    }
    return RC_OK;
}

// The top of the stack is the innermost open element: a start event adds a child to it and pushes
// that child, an attribute goes to it, and an end event pops it.
int _XMLC_ProcessMark(XmlcToken *token, void *user)
{
    XmlcParseCtx *ctx = static_cast<XmlcParseCtx *>(user);
    void *top = nullptr;
    // The stack runs empty once the root itself has been popped; an event after that has no
    // element to belong to.
    if (HSTACK_Top(ctx->stack, &top) != RC_OK || !top) {
        ERR_SET(RC_ERROR, "event without an open element");
        return RC_ERROR;
    }
    MkvMark *mark = static_cast<MkvMark *>(top);
    switch (token->event) {
    case XMLC_EV_START: {
        // Overwrites the character that ended the name, which the tokenizer has already consumed.
        token->name[token->name_len] = '\0';
        MkvMark *child = MKV_AppendMark(mark, token->name, MKV_NO_COPY);
        // If the push fails, the child already hangs in the tree and is released with the
        // document.
        if (!child || HSTACK_Push(ctx->stack, child) != RC_OK) {
            ERR_SET(RC_ERROR, "no memory for an element");
            return RC_ERROR;
        }
        return RC_OK;
    }
    case XMLC_EV_ATTR:
        token->name[token->name_len] = '\0';
        token->value[token->value_len] = '\0';
        if (!MKV_AddKey(mark, token->name, token->value, MKV_NO_COPY, ctx->doc->sorted)) {
            ERR_SET(RC_ERROR, "no memory for an attribute");
            return RC_ERROR;
        }
        return RC_OK;
    case XMLC_EV_END: {
        // Popping just closes the element; the mark stays in the tree.
        void *out = nullptr;
        (void)HSTACK_Pop(ctx->stack, &out);
        return RC_OK;
    }
    default: return RC_OK;
    }
}

namespace {

// The tree goes first, since its names may point into the text behind the document. The path is a
// separate MEM_MALLOC block, while the document comes from calloc, hence the two ways of freeing.
void _free_doc(XmlcDoc *doc)
{
    MKV_Clear(&doc->root);
    if (doc->path) MEM_FREE(doc->path);
    std::free(doc);
}

}  // namespace

// A null path, a missing file and an empty file each give an empty document. Other failures return
// null, with what was allocated so far released.
XmlcDoc *_XMLC_Parse(const char *path, uint8_t sorted, uint8_t readonly)
{
    char *path_copy = nullptr;
    FILE *fp = nullptr;
    uint32_t length = 0;
    if (path) {
        size_t n = std::strlen(path) + 1;
        path_copy = static_cast<char *>(MEM_MALLOC(n));
        if (!path_copy) return nullptr;
        std::memcpy(path_copy, path, n);
        // Only a missing file is a new, empty store: one that is there but
        // cannot be read now (or is too large to read) holds accounts that a
        // later save would overwrite.
        char p[FILE_PATH_SIZE];
        struct stat st;
        int fail = 0;
        if (!FILE_ConvPath(path, p)) {
            fail = RC_TOO_LONG;
        } else if (stat(p, &st) != 0) {
            // Errors other than ENOENT, such as a directory without search permission, do not
            // prove that the file is absent.
            if (errno != ENOENT) fail = RC_CANNOT_OPEN;
        } else if (!S_ISREG(st.st_mode)) {
            fail = RC_WRONG_FILE;
        } else if (st.st_size > INT32_MAX) {
            fail = RC_TOO_LONG;
        } else if (st.st_size > 0) {
            fp = FILE_OpenRegular(p);
            if (!fp) fail = RC_CANNOT_OPEN;
            length = static_cast<uint32_t>(st.st_size);
        }
        if (fail) {
            ERR_FAIL(fail, path, __FILE_NAME__);
            MEM_FREE(path_copy);
            return nullptr;
        }
    }
    // The size is below 2 GiB, so the block size cannot wrap even with a 32-bit size_t.
    size_t block = sizeof(XmlcDoc) + static_cast<size_t>(length) + 1;
    // One block holds the document, the text and its final NUL, so a 100-byte file takes
    // sizeof(XmlcDoc) + 101 bytes.
    XmlcDoc *doc = static_cast<XmlcDoc *>(std::calloc(1, block));
    if (!doc) {
        if (fp) std::fclose(fp);
        if (path_copy) MEM_FREE(path_copy);
        return nullptr;
    }
    MKV_InitMark(&doc->root);
    doc->sorted = sorted;
    doc->readonly = readonly;
    doc->length = length;
    doc->path = path_copy;
    doc->text = reinterpret_cast<char *>(doc + 1);
    doc->size = static_cast<uint32_t>(block);
    if (fp) {
        size_t got = std::fread(doc->text, 1, length, fp);
        std::fclose(fp);
        // A short read, for instance when the file shrank after stat, is refused; a partial tree
        // could later be saved over the full file.
        if (got != length) {
            _free_doc(doc);
            return nullptr;
        }
    }
    doc->text[length] = '\0';

    char *start = doc->text;
    if (length > 2 && static_cast<unsigned char>(start[0]) == 0xEF && static_cast<unsigned char>(start[1]) == 0xBB &&
        static_cast<unsigned char>(start[2]) == 0xBF) {
        // Remembered so that XMLC_SaveTo writes the mark again.
        doc->bom = 1;
        start += 3;
    }
    // A NUL inside the file ends the text there, as the tokenizer sees it.
    XmlcParseCtx ctx{HSTACK_Create(0), doc};
    int rc = RC_ERROR;
    // The root lies at the bottom of the stack, so top-level elements become its children. rc
    // keeps RC_ERROR if the stack cannot be set up.
    if (ctx.stack && HSTACK_Push(ctx.stack, &doc->root) == RC_OK) rc = XMLC_Tokenize(start, _XMLC_ProcessMark, &ctx);
    if (ctx.stack) HSTACK_Delete(ctx.stack);
    if (rc != RC_OK) {
        ERR_FAIL(RC_ERROR, "XML parse failed", __FILE_NAME__);
        _free_doc(doc);
        return nullptr;
    }
    // Marks were appended in file order and are sorted once here, whereas keys were given the
    // sorted setting as they were added.
    if (sorted) MKV_SortMarks(&doc->root);
    return doc;
}

// Writes to any path and looks at neither doc->readonly nor doc->path; those checks belong to
// XMLC_Save.
int XMLC_SaveTo(XmlcDoc *doc, const char *path)
{
    if (!doc || !path) {
        ERR_SET(RC_NULL_PARAM, nullptr);
        return RC_NULL_PARAM;
    }
    std::string text;
    if (doc->bom) text += "\xEF\xBB\xBF";
    _build_text(doc, text);
    // The stores kept this way hold accounts: written whole by rename, so a
    // crash never leaves half a file, and readable by the daemon's user only.
    int rc = FILE_WriteFileAtomic(path, text.data(), text.size(), FILE_ATOMIC_MKDIRS | FILE_ATOMIC_SECRET);
    if (rc != RC_OK) {
        // Callers see two kinds of failure: RC_CANNOT_WRITE is kept, and anything else becomes
        // RC_CANNOT_OPEN.
        if (rc != RC_CANNOT_WRITE) rc = RC_CANNOT_OPEN;
        ERR_SET(rc, path);
        return rc;
    }
    return RC_OK;
}

int XMLC_Save(XmlcDoc *doc)
{
    if (!doc) {
        ERR_SET(RC_NULL_PARAM, nullptr);
        return RC_NULL_PARAM;
    }
    if (doc->readonly == 1) {
        ERR_SET(RC_NO_PERMIT, "read-only document");
        return RC_NO_PERMIT;
    }
    if (!doc->path) {
        ERR_SET(RC_NOT_SUPPORT, "document without a path");
        return RC_NOT_SUPPORT;
    }
    return XMLC_SaveTo(doc, doc->path);
}

// Saves before freeing and drops the result, so a caller that must know whether the data reached
// the disk calls XMLC_Save first. Read-only and pathless documents are freed without being
// written.
void XMLC_Close(XmlcDoc *doc)
{
    if (!doc) return;
    (void)XMLC_Save(doc);
    _free_doc(doc);
}

// For giving up changes: nothing is written.
void XMLC_Discard(XmlcDoc *doc)
{
    if (doc) _free_doc(doc);
}

// The same text as a save, but without the byte order mark. The caller takes over the returned
// string.
VBufString *XMLC_ToString(XmlcDoc *doc)
{
    if (!doc) return nullptr;
    std::string text;
    _build_text(doc, text);
    VBufString *s = STRING_Create();
    if (!s) return nullptr;
    if (STRING_Append(s, text.c_str()) != RC_OK) {
        STRING_Delete(s);
        return nullptr;
    }
    return s;
}

// ---- Tree operations

int XMLC_AddMark(XmlcDoc *doc, const MkvPath *path)
{
    if (!doc) return RC_NULL_PARAM;
    int rc = _check_path(path);
    if (rc != RC_OK) return rc;
    return MKV_AddMark(&doc->root, path, doc->sorted);
}

// Deletions and lookups skip the name check, as they put no new name into the tree. Without a
// document they return RC_NULL_PARAM, or 0 or null where the result is a count, a flag or a
// pointer.
int XMLC_DelMark(XmlcDoc *doc, const MkvPath *path) { return doc ? MKV_DelMark(&doc->root, path) : RC_NULL_PARAM; }

int XMLC_DelKey(XmlcDoc *doc, const MkvPath *path, const char *key)
{
    return doc ? MKV_DelKey(&doc->root, path, key) : RC_NULL_PARAM;
}

int XMLC_DelAllKeyOfMark(XmlcDoc *doc, const MkvPath *path)
{
    return doc ? MKV_DelAllKeyOfMark(&doc->root, path) : RC_NULL_PARAM;
}

MkvMark *XMLC_GetMark(XmlcDoc *doc, const MkvPath *path) { return doc ? MKV_GetMark(&doc->root, path) : nullptr; }

int XMLC_HasMark(XmlcDoc *doc, const MkvPath *path) { return doc ? MKV_HasMark(&doc->root, path) : 0; }

uint32_t XMLC_GetMarkCount(XmlcDoc *doc, const MkvPath *path) { return doc ? MKV_GetMarkCount(&doc->root, path) : 0; }

const char *XMLC_GetNextMark(XmlcDoc *doc, const MkvPath *path, const char *name)
{
    return doc ? MKV_GetNextMark(&doc->root, path, name) : nullptr;
}

const char *XMLC_GetMarkName(XmlcDoc *doc, const MkvPath *path, uint32_t index)
{
    return doc ? MKV_GetMarkName(&doc->root, path, index) : nullptr;
}

int XMLC_GetNextKey(XmlcDoc *doc, const MkvPath *path, const char **key)
{
    return doc ? MKV_GetNextKey(&doc->root, path, key) : RC_NULL_PARAM;
}

// All checks come before the tree call, so a refused name or value leaves the document unchanged.
int XMLC_SetKeyValueAsString(XmlcDoc *doc, const MkvPath *path, const char *key, const char *value)
{
    if (!doc || !key || !value) return RC_NULL_PARAM;
    int rc = _check_path(path);
    if (rc != RC_OK) return rc;
    if (!XMLC_IsNameOk(key)) return ERR_FAIL(RC_BAD_PARAMS, "bad attribute name", __FILE_NAME__);
    if (!XMLC_IsValueOk(value)) return ERR_FAIL(RC_BAD_PARAMS, "value the file cannot hold", __FILE_NAME__);
    return MKV_SetKeyValueAsString(&doc->root, path, key, value, doc->sorted);
}

// The value needs no check: the text of a number holds neither quotes nor control characters.
int XMLC_SetKeyValueAsUint(XmlcDoc *doc, const MkvPath *path, const char *key, uint32_t value)
{
    if (!doc || !key) return RC_NULL_PARAM;
    int rc = _check_path(path);
    if (rc != RC_OK) return rc;
    if (!XMLC_IsNameOk(key)) return ERR_FAIL(RC_BAD_PARAMS, "bad attribute name", __FILE_NAME__);
    return MKV_SetKeyValueAsUint(&doc->root, path, key, value, doc->sorted);
}

int XMLC_GetKeyValueAsString(XmlcDoc *doc, const MkvPath *path, const char *key, const char **value)
{
    return doc ? MKV_GetKeyValueAsString(&doc->root, path, key, value) : RC_NULL_PARAM;
}

int XMLC_GetKeyValueAsUint(XmlcDoc *doc, const MkvPath *path, const char *key, uint32_t *out)
{
    return doc ? MKV_GetKeyValueAsUint(&doc->root, path, key, out) : RC_NULL_PARAM;
}

int XMLC_GetKeyValueAsInt(XmlcDoc *doc, const MkvPath *path, const char *key, int *out)
{
    return doc ? MKV_GetKeyValueAsInt(&doc->root, path, key, out) : RC_NULL_PARAM;
}

int XMLC_HasKey(XmlcDoc *doc, const MkvPath *path, const char *key)
{
    return doc ? MKV_HasKey(&doc->root, path, key) : 0;
}

// Copies the name, unlike the parser, because the caller's string may not live as long as the
// tree. The document's sorted setting is not consulted here.
MkvMark *XMLC_AppendMark(XmlcDoc *doc, MkvMark *parent, const char *name)
{
    (void)doc;
    if (!parent || !XMLC_IsNameOk(name)) {
        if (parent) ERR_FAIL(RC_BAD_PARAMS, "bad element name", __FILE_NAME__);
        return nullptr;
    }
    return MKV_AppendMark(parent, name, MKV_COPY);
}

MkvMark *XMLC_FindMark(XmlcDoc *doc, MkvMark *parent, const char *name)
{
    (void)doc;
    return parent ? MKV_FindMark(parent, name) : nullptr;
}

const char *XMLC_GetNextMarkInMark(XmlcDoc *doc, MkvMark *mark, const char *name)
{
    (void)doc;
    return mark ? MKV_GetNextMarkInMark(mark, name) : nullptr;
}

int XMLC_GetNextKeyInMark(MkvMark *mark, const char **key)
{
    return mark ? MKV_GetNextKeyInMark(mark, key) : RC_NULL_PARAM;
}

// A null mark gives 0, the same answer as a mark without children.
uint32_t XMLC_GetMarkCountInMark(MkvMark *mark) { return mark ? MKV_GetMarkCountInMark(mark) : 0; }

uint32_t XMLC_GetKeyCountInMark(MkvMark *mark) { return mark ? MKV_GetKeyCountInMark(mark) : 0; }

int XMLC_WalkMarks(MkvMark *mark, MkvMarkWalkFunc fn, void *user)
{
    return mark ? MKV_WalkMarks(mark, fn, user) : RC_NULL_PARAM;
}

int XMLC_WalkKeys(MkvMark *mark, MkvKeyWalkFunc fn, void *user)
{
    return mark ? MKV_WalkKeys(mark, fn, user) : RC_NULL_PARAM;
}

int XMLC_FreeKey(MkvMark *mark, MkvKey *key) { return (mark && key) ? MKV_FreeKey(mark, key) : RC_NULL_PARAM; }

// Applies the checks of XMLC_SetKeyValueAsString to a mark the caller already holds, so this route
// cannot bring in a value that would not read back.
int XMLC_SetKeyInMark(MkvMark *mark, const char *key, const char *value)
{
    if (!mark || !key || !value) return RC_NULL_PARAM;
    if (!XMLC_IsNameOk(key)) return ERR_FAIL(RC_BAD_PARAMS, "bad attribute name", __FILE_NAME__);
    if (!XMLC_IsValueOk(value)) return ERR_FAIL(RC_BAD_PARAMS, "value the file cannot hold", __FILE_NAME__);
    return MKV_ReplaceKey(mark, key, value, MKV_COPY, 1) ? RC_OK : RC_ERROR;
}

// Null means a missing key or argument, while an attribute set to "" gives an empty string. The
// pointer is the key's own value, so copy it before the key is replaced or the document freed.
const char *XMLC_GetKeyInMark(MkvMark *mark, const char *key)
{
    if (!mark || !key) return nullptr;
    MkvKey *k = MKV_FindKey(mark, key);
    return k ? k->value : nullptr;
}
