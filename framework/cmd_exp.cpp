#include "framework/cmd_exp.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "base/regex_utl.h"
#include "base/txt_lib.h"
#include "base/txt_utl.h"
#include "framework/exec_utl.h"
#include "sys/ip46_utl.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

constexpr const char *kFile = "cmd_exp.c";

// A view-pattern command: the definition, with its texts owned, and the
// compiled pattern that picks the views it goes into.
struct CmdPattern {
    ListNode link;
    CmdRegInfo info;
    pcre *re;
};

CmdExpRoot *g_root;

bool _is_blank(char c) { return c == ' ' || c == '\t'; }

void *_alloc(size_t n, int line)
{
    void *p = MEM_Malloc(n, kFile, line);
    if (p) std::memset(p, 0, n);
    return p;
}

char *_strdup(const char *s, int line)
{
    if (!s) return nullptr;
    size_t n = std::strlen(s);
    auto *p = static_cast<char *>(MEM_Malloc(n + 1, kFile, line));
    if (p) std::memcpy(p, s, n + 1);
    return p;
}

void _init_node(CmdNode *n)
{
    std::memset(n, 0, sizeof(*n));
    LIST_Init(&n->children);
    n->next = &n->children;
}

CmdView *_new_view(const char *name, uint32_t flags, CmdView *parent)
{
    auto *v = static_cast<CmdView *>(_alloc(sizeof(CmdView), __LINE__));
    if (!v) return nullptr;
    TXT_Strlcpy(v->name, name, sizeof(v->name));
    v->flags = flags;
    v->parent = parent;
    _init_node(&v->root);
    LIST_Init(&v->saves);
    LIST_Init(&v->enters);
    LIST_Init(&v->views);
    if (parent) LIST_Append(&parent->views, &v->link);
    return v;
}

// Rebuilt whenever a child comes or goes: registration is rare, matching
// runs for every word of every command line.
void _reindex(CmdNode *parent)
{
    MEM_Free(parent->index, kFile, __LINE__);
    parent->index = nullptr;
    parent->nindex = 0;
    uint32_t n = 0;
    LIST_FOREACH(&parent->children, c) { ++n; }
    if (n == 0) return;
    auto *index = static_cast<CmdNode **>(MEM_Malloc(uint64_t{n} * sizeof(CmdNode *), kFile, __LINE__));
    if (!index) return;
    uint32_t i = 0;
    LIST_FOREACH(&parent->children, c) { index[i++] = CMD_NODE(c); }
    parent->index = index;
    parent->nindex = n;
}

void _free_node_tree(CmdNode *n)
{
    LIST_FOREACH_SAFE(&n->children, c, tmp)
    {
        LIST_Unlink(c);
        CmdNode *child = CMD_NODE(c);
        _free_node_tree(child);
        MEM_Free(child, kFile, __LINE__);
    }
    MEM_Free(n->help, kFile, __LINE__);
    n->help = nullptr;
    MEM_Free(n->index, kFile, __LINE__);
    n->index = nullptr;
    n->nindex = 0;
}

void _free_list(ListHead *list)
{
    while (ListNode *n = LIST_PopFirst(list)) MEM_Free(n, kFile, __LINE__);
}

// Frees a view's contents and its child views; the view record itself is
// freed by the caller (the root view is embedded in the tree).
void _free_view(CmdView *v)
{
    LIST_FOREACH_SAFE(&v->views, c, tmp)
    {
        LIST_Unlink(c);
        CmdView *child = CMD_VIEW(c);
        _free_view(child);
        MEM_Free(child, kFile, __LINE__);
    }
    _free_node_tree(&v->root);
    _free_list(&v->saves);
    _free_list(&v->enters);
}

void _free_pattern(CmdPattern *p)
{
    MEM_Free(const_cast<char *>(p->info.views), kFile, __LINE__);
    MEM_Free(const_cast<char *>(p->info.syntax), kFile, __LINE__);
    MEM_Free(const_cast<char *>(p->info.new_view), kFile, __LINE__);
    REGEX_Free(p->re);
    MEM_Free(p, kFile, __LINE__);
}

bool _pattern_matches(const CmdPattern *p, const char *name)
{
    return REGEX_Exec(p->re, name, static_cast<int>(std::strlen(name)), nullptr) >= 0;
}

// Views in depth-first order (a view, then its child views in creation order).
template <typename Fn>
void _walk_views(CmdView *v, Fn &&fn)
{
    fn(v);
    LIST_FOREACH(&v->views, c) _walk_views(CMD_VIEW(c), fn);
}

// --- element types --------------------------------------------------------

int _match_string(const char *name, const char *word)
{
    int64_t lo, hi;
    if (cmdexp_GetCmdElementRange(name, &lo, &hi) != 0) return CMD_MATCH_NONE;
    const auto len = static_cast<int64_t>(std::strlen(word));
    return len >= lo && len <= hi ? CMD_MATCH_CANDIDATE : CMD_MATCH_NONE;
}

int _match_int(const char *name, const char *word)
{
    int64_t lo, hi, v;
    if (cmdexp_GetCmdElementRange(name, &lo, &hi) != 0) return CMD_MATCH_NONE;
    // Checked first so that an ordinary word leaves no error record behind.
    if (!TXT_IsInteger(word, std::strlen(word)) || TXT_Atoll(word, &v) != 0) return CMD_MATCH_NONE;
    return v >= lo && v <= hi ? CMD_MATCH_CANDIDATE : CMD_MATCH_NONE;
}

// Dotted IPv4: empty parts are skipped, each part is decimal digits below
// 256, exactly four parts. Any range after the type is ignored.
int _match_ip(const char *, const char *word)
{
    int parts = 0;
    const char *p = word;
    while (*p) {
        const char *end = std::strchr(p, '.');
        size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
        if (len > 0) {
            if (++parts > 4) return CMD_MATCH_NONE;
            if (len > 3) return CMD_MATCH_NONE;
            unsigned v = 0;
            for (size_t i = 0; i < len; ++i) {
                if (p[i] < '0' || p[i] > '9') return CMD_MATCH_NONE;
                v = v * 10 + static_cast<unsigned>(p[i] - '0');
            }
            if (v > 255) return CMD_MATCH_NONE;
        }
        if (!end) break;
        p = end + 1;
    }
    return parts == 4 ? CMD_MATCH_CANDIDATE : CMD_MATCH_NONE;
}

int _match_ipprefix(const char *, const char *word)
{
    IpPrefix out;
    return IP46_ParseIpPrefix(word, &out) == 0 ? CMD_MATCH_CANDIDATE : CMD_MATCH_NONE;
}

int _match_option(const char *, const char *word) { return word[0] == '-' ? CMD_MATCH_CANDIDATE : CMD_MATCH_NONE; }

struct ElementType {
    const char *name;
    int (*match)(const char *name, const char *word);
};
constexpr ElementType kTypes[] = {
    {"%STRING", _match_string},     {"%INT", _match_int},       {"%IP", _match_ip},
    {"%IPPREFIX", _match_ipprefix}, {"%OPTION", _match_option},
};

// --- inserting and removing plain syntaxes --------------------------------

// One element of a plain syntax: its name, its help text, and where the
// next element begins.
struct Word {
    const char *name;
    size_t name_len;
    const char *help;
    size_t help_len;
    const char *next;
};

// The word runs to the next blank; a '(' in it starts the help text, which
// runs to the next ')' blanks included; anything after the ')' up to the
// next blank is ignored.
Word _next_word(const char *p)
{
    Word w{};
    w.name = p;
    while (*p && !_is_blank(*p) && *p != '(') ++p;
    w.name_len = static_cast<size_t>(p - w.name);
    if (*p == '(') {
        w.help = ++p;
        while (*p && *p != ')') ++p;
        w.help_len = static_cast<size_t>(p - w.help);
        if (*p == ')') ++p;
        while (*p && !_is_blank(*p)) ++p;
    }
    while (_is_blank(*p)) ++p;
    w.next = p;
    return w;
}

// Gives an element the word's help text when it has none yet.
void _take_help(CmdNode *n, const Word &w)
{
    if (n->help || !w.help || w.help_len == 0) return;
    n->help = static_cast<char *>(MEM_Malloc(w.help_len + 1, kFile, __LINE__));
    if (!n->help) return;
    std::memcpy(n->help, w.help, w.help_len);
    n->help[w.help_len] = '\0';
}

CmdNode *_find_child(const CmdNode *parent, const char *name)
{
    LIST_FOREACH(&parent->children, c)
    {
        CmdNode *n = CMD_NODE(c);
        if (std::strcmp(n->name, name) == 0) return n;
    }
    return nullptr;
}

void _insert_sorted(CmdNode *parent, CmdNode *n)
{
    LIST_FOREACH(&parent->children, c)
    {
        if (std::strcmp(n->name, CMD_NODE(c)->name) < 0) {
            LIST_InsertBefore(c, &n->link);
            return;
        }
    }
    LIST_Append(&parent->children, &n->link);
}

uint8_t _max_level(uint8_t a, uint8_t b) { return a > b ? a : b; }

void _register_patterns_into(CmdExpRoot *tree, CmdView *v);

// The view a view line's last element enters: an existing one of that name,
// or a new child of the view the line is registered in, which at once gets
// every pattern command whose pattern matches its name.
CmdView *_view_for_line(CmdExpRoot *tree, CmdView *in, const CmdNode *node, const char *name)
{
    if (CmdView *v = cmdexp_GetView(tree, name)) return v;
    CmdView *v = _new_view(name, node->flags, in);
    if (!v) {
        BS_WARN("No memory!");
        ERR_SET(RC_NO_MEMORY, name);
        return nullptr;
    }
    _register_patterns_into(tree, v);
    return v;
}

// Inserts one plain (normalised) syntax into a view's element tree.
int _add_cmd(CmdExpRoot *tree, CmdView *view, const char *syntax, const CmdRegInfo *info, int repeat)
{
    CmdNode *cur = &view->root;
    const bool hidden = info->flags & CMD_FLAG_HIDDEN;
    for (const char *p = syntax; *p;) {
        const Word w = _next_word(p);
        p = w.next;
        if (w.name_len == 0 || w.name_len > CMD_NAME_MAX) {
            BS_WARN("The cmd element length is too long, cmd:%s", syntax);
            ERR_SET(RC_NOT_SUPPORT, syntax);
            return RC_NOT_SUPPORT;
        }
        char name[CMD_NAME_MAX + 1];
        std::memcpy(name, w.name, w.name_len);
        name[w.name_len] = '\0';
        const bool last = *p == '\0';
        CmdNode *n = _find_child(cur, name);
        // A word shared by several commands takes its help from whichever
        // of them gives one.
        if (n) _take_help(n, w);
        if (n && !last) {
            n->level = _max_level(n->level, info->level);
            if (!hidden) n->flags &= ~CMD_FLAG_HIDDEN;
        } else if (n) {
            if (n->handler || n->view || n->type == CMD_TYPE_VIEW) {
                BS_WARN("The cmd(%s) is exist, view=%s ", syntax, view->name);
                ERR_SET(RC_ALREADY_EXIST, syntax);
                return RC_ALREADY_EXIST;
            }
            // Completing an element that so far only led to other commands.
            // It stays hidden only while every command through it is hidden;
            // its " <CR>" line follows the command that now ends here.
            const bool both_hidden = (n->flags & CMD_FLAG_HIDDEN) && hidden;
            n->flags = (n->flags | info->flags) & ~CMD_FLAG_HIDE;
            n->flags |= (both_hidden ? uint32_t{CMD_FLAG_HIDDEN} : 0u) | (info->flags & CMD_FLAG_NO_CR);
            n->level = _max_level(n->level, info->level);
            n->type = info->type;
        } else {
            n = static_cast<CmdNode *>(MEM_Malloc(sizeof(CmdNode), kFile, __LINE__));
            if (!n) {
                BS_WARN("No memory!");
                ERR_SET(RC_NO_MEMORY, syntax);
                return RC_NO_MEMORY;
            }
            _init_node(n);
            std::memcpy(n->name, name, w.name_len + 1);
            n->flags = info->flags;
            n->level = info->level;
            n->type = last ? info->type : static_cast<uint8_t>(info->type & ~CMD_TYPE_VIEW);
            n->parent = cur;
            _take_help(n, w);
            _insert_sorted(cur, n);
            _reindex(cur);
        }
        cur = n;
    }
    if (cur == &view->root) return RC_NOT_SUPPORT;  // an empty syntax never gets here
    cur->handler = reinterpret_cast<CmdHandler>(info->handler);
    cur->data = info->data;
    if (repeat) cur->next = &cur->parent->children;
    if (info->type == CMD_TYPE_VIEW) {
        CmdView *v = _view_for_line(tree, view, cur, info->new_view);
        if (!v) return RC_NO_MEMORY;
        cur->view = v;
    }
    return 0;
}

// Takes a handler away from the element a plain syntax ends at, and frees
// the elements that then lead nowhere, from there towards the root.
int _del_cmd(CmdView *view, const char *syntax)
{
    CmdNode *cur = &view->root;
    for (const char *p = syntax; *p;) {
        const Word w = _next_word(p);
        p = w.next;
        if (w.name_len == 0 || w.name_len > CMD_NAME_MAX) {
            ERR_SET(RC_NOT_SUPPORT, syntax);
            return RC_NOT_SUPPORT;
        }
        char name[CMD_NAME_MAX + 1];
        std::memcpy(name, w.name, w.name_len);
        name[w.name_len] = '\0';
        CmdNode *n = _find_child(cur, name);
        if (!n) {
            ERR_SET(RC_NO_SUCH, syntax);
            return RC_NO_SUCH;
        }
        cur = n;
    }
    if (cur == &view->root) return RC_NO_SUCH;
    cur->handler = nullptr;
    cur->data = 0;
    while (cur->parent && !cur->handler && LIST_IsEmpty(&cur->children) && !cur->view) {
        CmdNode *parent = cur->parent;
        LIST_Unlink(&cur->link);
        _reindex(parent);
        MEM_Free(cur->help, kFile, __LINE__);
        MEM_Free(cur->index, kFile, __LINE__);
        MEM_Free(cur, kFile, __LINE__);
        cur = parent;
    }
    return 0;
}

// Runs of blanks become one blank; leading and trailing blanks go.
void _normalise(char *s)
{
    char *out = s;
    const char *in = s;
    while (_is_blank(*in)) ++in;
    while (*in) {
        if (_is_blank(*in)) {
            while (_is_blank(*in)) ++in;
            if (*in) *out++ = ' ';
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
}

// --- syntax expansion ----------------------------------------------------------
//
// The syntax is read once for its square brackets and once more for the
// braces of each text the brackets leave. Square brackets come first, the
// leftmost pair outermost: each is written with its part (the two brackets
// as blanks) and then without it (the whole pair as one blank). The braces
// of such a text follow, again leftmost first: each alternative in turn takes
// the group's place, followed by a blank, and a group's inner groups are
// chosen before the groups after it. That is the order in which registering
// the text group by group, outermost first, would produce the plain syntaxes.

// A stretch of text still to be written: [begin, end) of the text, or one
// blank; then the stretches after it.
struct SynRange {
    uint32_t begin, end;
    bool blank;
    const SynRange *next;
};

struct SynExpand {
    const char *src;  // the syntax, cut to CMD_SYNTAX_COPY characters
    uint32_t len;
    char *flat;  // a text the brackets leave
    uint32_t flat_len;
    char *out;   // the plain syntax being written
    char *leaf;  // its normalised copy, handed out
    CmdSyntaxEmit emit;
    void *user;
    int repeat;
    int rc;  // the last failure of emit, or 0
};

// Brackets and braces must pair up and nest: a stray, unclosed or crossing
// one would make the plain syntaxes depend on how the text is cut up.
bool _syn_well_formed(const char *s, uint32_t len, char *stack)
{
    uint32_t depth = 0;
    for (uint32_t i = 0; i < len; ++i) {
        const char c = s[i];
        if (c == '[' || c == '{') {
            stack[depth++] = c;
        } else if (c == ']' || c == '}') {
            if (depth == 0 || stack[--depth] != (c == ']' ? '[' : '{')) return false;
        }
    }
    return depth == 0;
}

// The position of the character closing the group that opens at `open`.
uint32_t _syn_close(const char *t, uint32_t open, uint32_t end)
{
    const char o = t[open];
    const char c = o == '[' ? ']' : '}';
    int depth = 0;
    for (uint32_t i = open; i < end; ++i) {
        if (t[i] == o) {
            ++depth;
        } else if (t[i] == c && --depth == 0) {
            return i;
        }
    }
    return end;  // not reached for a well-formed text
}

void _syn_leaf(SynExpand *x, uint32_t n, int repeat)
{
    std::memcpy(x->leaf, x->out, n);
    x->leaf[n] = '\0';
    _normalise(x->leaf);
    const int r = x->emit(x->leaf, repeat, x->user);
    if (r) x->rc = r;
}

// Writes the braces' choices of the flat text; `n` characters of out are
// written so far.
void _syn_braces(SynExpand *x, const SynRange *r, uint32_t n, int repeat)
{
    while (r && (r->blank || r->begin == r->end)) {
        if (r->blank) x->out[n++] = ' ';
        r = r->next;
    }
    if (!r) {
        _syn_leaf(x, n, repeat);
        return;
    }
    const char *t = x->flat;
    uint32_t i = r->begin;
    while (i < r->end && t[i] != '{') x->out[n++] = t[i++];
    if (i == r->end) {
        _syn_braces(x, r->next, n, repeat);
        return;
    }
    const uint32_t close = _syn_close(t, i, r->end);
    uint32_t after = close + 1;
    int rep = repeat;
    if (after < r->end && t[after] == '*') {
        rep = 1;
        ++after;
    }
    const SynRange rest{after, r->end, false, r->next};
    const SynRange gap{0, 0, true, &rest};
    // Alternatives are cut at the '|' of this group only.
    uint32_t alt = i + 1;
    int depth = 0;
    for (uint32_t k = i + 1; k <= close; ++k) {
        if (t[k] == '{') ++depth;
        if (t[k] == '}' && k < close) --depth;
        if (k == close || (t[k] == '|' && depth == 0)) {
            const SynRange choice{alt, k, false, &gap};
            _syn_braces(x, &choice, n, rep);
            alt = k + 1;
        }
    }
}

// Writes the brackets' choices of the syntax into flat, then its braces.
void _syn_brackets(SynExpand *x, const SynRange *r, uint32_t n)
{
    while (r && (r->blank || r->begin == r->end)) {
        if (r->blank) x->flat[n++] = ' ';
        r = r->next;
    }
    if (!r) {
        x->flat_len = n;
        const SynRange all{0, n, false, nullptr};
        _syn_braces(x, &all, 0, x->repeat);
        return;
    }
    const char *t = x->src;
    uint32_t i = r->begin;
    while (i < r->end && t[i] != '[') x->flat[n++] = t[i++];
    if (i == r->end) {
        _syn_brackets(x, r->next, n);
        return;
    }
    const uint32_t close = _syn_close(t, i, r->end);
    const SynRange rest{close + 1, r->end, false, r->next};
    const SynRange gap{0, 0, true, &rest};
    const SynRange part{i + 1, close, false, &gap};
    const SynRange with{0, 0, true, &part};
    _syn_brackets(x, &with, n);
    _syn_brackets(x, &gap, n);
}

enum class Op { Add, Del };

struct Expand {
    CmdExpRoot *tree;
    CmdView *view;
    const CmdRegInfo *info;
    Op op;
};

// One plain syntax of a definition: checked, then added or taken away.
int _expand_one(const char *text, int repeat, void *user)
{
    const auto *e = static_cast<const Expand *>(user);
    const size_t n = std::strlen(text);
    if (n == 0) {
        BS_WARN("Cmd length is 0!");
        ERR_SET(RC_NOT_SUPPORT, nullptr);
        return RC_NOT_SUPPORT;
    }
    if (n > CMD_SYNTAX_MAX) {
        BS_WARN("Cmd length exceed!");
        ERR_SET(RC_NOT_SUPPORT, nullptr);
        return RC_NOT_SUPPORT;
    }
    if (e->op == Op::Add) return _add_cmd(e->tree, e->view, text, e->info, repeat);
    return _del_cmd(e->view, text);
}

// Registers (or removes) every plain syntax of the definition; the result is
// the last failure, or 0.
int _expand(const Expand &e, const char *syntax, int repeat)
{
    return cmdexp_ExpandSyntax(syntax, repeat, _expand_one, const_cast<Expand *>(&e));
}

int _single(CmdExpRoot *tree, const char *view_name, const char *syntax, const CmdRegInfo *info, int repeat, Op op)
{
    if (!tree || !view_name || !syntax || !info) {
        ERR_SET(RC_NULL_PARAM, nullptr);
        return RC_NULL_PARAM;
    }
    CmdView *v = cmdexp_GetView(tree, view_name);
    if (!v) {
        ERR_SET(RC_NO_SUCH, view_name);
        return RC_NO_SUCH;
    }
    return _expand(Expand{tree, v, info, op}, syntax, repeat);
}

// Calls fn(name) for every non-empty name of a '|' list.
template <typename Fn>
void _for_each_view_name(const char *views, Fn &&fn)
{
    if (!views) return;
    const char *p = views;
    while (*p) {
        const char *end = std::strchr(p, '|');
        size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
        if (n > 0) {
            char name[CMD_NAME_MAX + 2];
            // A name too long for a view finds none; keep it recognisably so.
            size_t k = n < sizeof(name) - 1 ? n : sizeof(name) - 1;
            std::memcpy(name, p, k);
            name[k] = '\0';
            fn(name);
        }
        if (!end) break;
        p = end + 1;
    }
}

// The views a pattern matches, taken before anything is registered, so that
// views created by the registration itself are not visited twice.
int _matching_views(CmdExpRoot *tree, const CmdPattern *p, CmdView ***out, size_t *count)
{
    size_t n = 0;
    _walk_views(&tree->view, [&](CmdView *) { ++n; });
    auto **list = static_cast<CmdView **>(MEM_Malloc(n * sizeof(CmdView *), kFile, __LINE__));
    if (!list) return RC_NO_MEMORY;
    size_t k = 0;
    _walk_views(&tree->view, [&](CmdView *v) {
        if (_pattern_matches(p, v->name)) list[k++] = v;
    });
    *out = list;
    *count = k;
    return 0;
}

void _register_patterns_into(CmdExpRoot *tree, CmdView *v)
{
    LIST_FOREACH(&tree->patterns, n)
    {
        CmdPattern *p = LIST_ENTRY(n, CmdPattern, link);
        if (_pattern_matches(p, v->name)) _expand(Expand{tree, v, &p->info, Op::Add}, p->info.syntax, 0);
    }
}

// A save or enter callback record at the end of the view's list.
template <typename Cb>
void _add_callback(CmdView *v, ListHead CmdView::*list, const char *save_dir, const CmdRegInfo *info)
{
    auto *cb = static_cast<Cb *>(_alloc(sizeof(Cb), __LINE__));
    if (!cb) {
        BS_WARN("No memory!");
        ERR_SET(RC_NO_MEMORY, v->name);
        return;
    }
    cb->level = info->level;
    cb->handler = reinterpret_cast<decltype(cb->handler)>(info->handler);
    TXT_Strlcpy(cb->save_dir, save_dir ? save_dir : "", sizeof(cb->save_dir));
    LIST_Append(&(v->*list), &cb->link);
}

// Registers a callback into each listed view.
template <typename Fn>
int _reg_callbacks(CmdExpRoot *tree, const CmdRegInfo *info, Fn &&add)
{
    if (!tree || !info) {
        ERR_SET(RC_NULL_PARAM, nullptr);
        return 0;
    }
    if (!info->handler) {
        BS_WARN("Null ptr!");
        ERR_SET(RC_NULL_PARAM, info->views);
        return 0;
    }
    _for_each_view_name(info->views, [&](const char *name) {
        CmdView *v = cmdexp_GetView(tree, name);
        if (!v) {
            ERR_SET(RC_NO_SUCH, name);
            return;
        }
        add(v);
    });
    return 0;
}

template <typename Cb>
int _unreg_callbacks(CmdExpRoot *tree, const char *save_dir, const char *views, ListHead CmdView::*list)
{
    if (!tree || !save_dir) return 0;
    _for_each_view_name(views, [&](const char *name) {
        CmdView *v = cmdexp_GetView(tree, name);
        if (!v) {
            ERR_SET(RC_NO_SUCH, name);
            return;
        }
        LIST_FOREACH(&(v->*list), n)
        {
            Cb *cb = LIST_ENTRY(n, Cb, link);
            if (std::strcmp(cb->save_dir, save_dir) == 0) {
                LIST_Unlink(n);
                MEM_Free(cb, kFile, __LINE__);
                break;
            }
        }
    });
    return 0;
}

}  // namespace

int cmdexp_ExpandSyntax(const char *syntax, int repeat, CmdSyntaxEmit emit, void *user)
{
    if (!syntax || !emit) {
        ERR_SET(RC_NULL_PARAM, nullptr);
        return RC_NULL_PARAM;
    }
    const auto len = static_cast<uint32_t>(strnlen(syntax, CMD_SYNTAX_COPY));
    // The flat text, the plain syntax and its normalised copy: none is
    // longer than the syntax.
    auto *mem = static_cast<char *>(MEM_Malloc(3 * (static_cast<size_t>(len) + 1), kFile, __LINE__));
    if (!mem) {
        ERR_SET(RC_NO_MEMORY, nullptr);
        return RC_NO_MEMORY;
    }
    SynExpand x{syntax, len, mem, 0, mem + len + 1, mem + 2 * (len + 1), emit, user, repeat, 0};
    if (!_syn_well_formed(syntax, len, x.out)) {
        MEM_Free(mem, kFile, __LINE__);
        BS_WARN("Cmd syntax error!");
        ERR_SET(RC_BAD_PARAMS, "brackets or braces do not pair up");
        return RC_BAD_PARAMS;
    }
    const SynRange all{0, len, false, nullptr};
    _syn_brackets(&x, &all, 0);
    MEM_Free(mem, kFile, __LINE__);
    return x.rc;
}

// --- the tree ----------------------------------------------------------------

CmdExpRoot *cmdexp_CreateTree()
{
    auto *tree = static_cast<CmdExpRoot *>(_alloc(sizeof(CmdExpRoot), __LINE__));
    if (!tree) {
        ERR_SET(RC_NO_MEMORY, nullptr);
        return nullptr;
    }
    CmdView *v = &tree->view;
    TXT_Strlcpy(v->name, CMD_ROOT_VIEW_NAME, sizeof(v->name));
    _init_node(&v->root);
    LIST_Init(&v->saves);
    LIST_Init(&v->enters);
    LIST_Init(&v->views);
    LIST_Init(&tree->hooks);
    LIST_Init(&tree->patterns);
    MUTEX_InitRecursive(&tree->lock);
    return tree;
}

void cmdexp_DestroyRoot(CmdExpRoot *tree)
{
    if (!tree) return;
    _free_view(&tree->view);
    while (ListNode *n = LIST_PopFirst(&tree->patterns)) _free_pattern(LIST_ENTRY(n, CmdPattern, link));
    while (LIST_PopFirst(&tree->hooks)) {}
    MUTEX_Destroy(&tree->lock);
    MEM_Free(tree, kFile, __LINE__);
}

void cmdexp_SetGlobalRoot(CmdExpRoot *tree) { g_root = tree; }

CmdExpRoot *CMD_EXP_GetRoot() { return g_root; }

void CMD_EXP_SetAutoSave(int on)
{
    if (!g_root) return;
    if (on)
        CmdExp_RootFlags(g_root).fetch_or(CMD_ROOT_AUTOSAVE, std::memory_order_relaxed);
    else
        CmdExp_RootFlags(g_root).fetch_and(~uint32_t{CMD_ROOT_AUTOSAVE}, std::memory_order_relaxed);
}

int CMD_EXP_GetAutoSave()
{
    return g_root && (CmdExp_RootFlags(g_root).load(std::memory_order_relaxed) & CMD_ROOT_AUTOSAVE) ? 1 : 0;
}

void CMD_EXP_RegNoDebugAll(NoDebugAllHook *hook)
{
    if (!g_root || !hook) return;
    LIST_Append(&g_root->hooks, &hook->link);
}

void cmdexp_RunNoDebugAll(CmdExpRoot *tree)
{
    if (!tree) return;
    LIST_FOREACH(&tree->hooks, n)
    {
        NoDebugAllHook *h = LIST_ENTRY(n, NoDebugAllHook, link);
        if (h->fn) h->fn();
    }
}

CmdView *cmdexp_FindView(CmdView *view, const char *name)
{
    if (!view || !name) return nullptr;
    if (std::strcmp(view->name, name) == 0) return view;
    LIST_FOREACH(&view->views, c)
    {
        if (CmdView *v = cmdexp_FindView(CMD_VIEW(c), name)) return v;
    }
    return nullptr;
}

CmdView *cmdexp_GetView(CmdExpRoot *tree, const char *name)
{
    return tree ? cmdexp_FindView(&tree->view, name) : nullptr;
}

// --- registration ------------------------------------------------------------

int CmdExp_RegCmd(CmdExpRoot *tree, const CmdRegInfo *info)
{
    if (!tree || !info || !info->syntax) {
        ERR_SET(RC_NULL_PARAM, nullptr);
        return RC_NULL_PARAM;
    }
    if (info->type == CMD_TYPE_VIEW) {
        if (!info->new_view || !*info->new_view) {
            ERR_SET(RC_NULL_PARAM, "no new view");
            return RC_NULL_PARAM;
        }
        if (std::strlen(info->new_view) > CMD_NAME_MAX) {
            ERR_SET(RC_BAD_PARAMS, info->new_view);
            return RC_BAD_PARAMS;
        }
        if (cmdexp_GetView(tree, info->new_view)) {
            ERR_SET(RC_ALREADY_EXIST, info->new_view);
            return RC_ALREADY_EXIST;
        }
    }
    if (info->flags & CMD_FLAG_VIEW_PCRE) return cmdexp_AddCmdViewPattern(tree, info);
    _for_each_view_name(info->views, [&](const char *name) { cmdexp_RegSingleCmd(tree, name, info->syntax, info, 0); });
    return 0;
}

int cmdexp_RegSingleCmd(CmdExpRoot *tree, const char *view_name, const char *syntax, const CmdRegInfo *info, int repeat)
{
    return _single(tree, view_name, syntax, info, repeat, Op::Add);
}

int cmdexp_AddCmdViewPattern(CmdExpRoot *tree, const CmdRegInfo *info)
{
    if (!tree || !info || !info->syntax || !info->views) {
        ERR_SET(RC_NULL_PARAM, nullptr);
        return RC_NULL_PARAM;
    }
    if (!(info->flags & CMD_FLAG_VIEW_PCRE)) {
        ERR_SET(RC_ERROR, "not a pattern command");
        return RC_ERROR;
    }
    auto *p = static_cast<CmdPattern *>(_alloc(sizeof(CmdPattern), __LINE__));
    if (!p) {
        ERR_SET(RC_NO_MEMORY, nullptr);
        return RC_NO_MEMORY;
    }
    p->info = *info;
    p->info.views = _strdup(info->views, __LINE__);
    p->info.syntax = _strdup(info->syntax, __LINE__);
    p->info.new_view = _strdup(info->new_view, __LINE__);
    if (!p->info.views || !p->info.syntax || (info->new_view && !p->info.new_view)) {
        _free_pattern(p);
        ERR_SET(RC_NO_MEMORY, nullptr);
        return RC_NO_MEMORY;
    }
    p->re = REGEX_Compile(info->views, 0);
    if (!p->re) {
        BS_WARN("PCRE compilation failed");
        _free_pattern(p);
        ERR_SET(RC_NO_MEMORY, info->views);
        return RC_NO_MEMORY;
    }
    CmdView **views;
    size_t count;
    if (_matching_views(tree, p, &views, &count) != 0) {
        _free_pattern(p);
        ERR_SET(RC_NO_MEMORY, nullptr);
        return RC_NO_MEMORY;
    }
    LIST_Append(&tree->patterns, &p->link);
    for (size_t i = 0; i < count; ++i) _expand(Expand{tree, views[i], &p->info, Op::Add}, p->info.syntax, 0);
    MEM_Free(views, kFile, __LINE__);
    return 0;
}

int CmdExp_UnRegCmd(CmdExpRoot *tree, const CmdRegInfo *info)
{
    if (!tree || !info || !info->syntax || !info->views) {
        ERR_SET(RC_NULL_PARAM, nullptr);
        return RC_NULL_PARAM;
    }
    if (!(info->flags & CMD_FLAG_VIEW_PCRE)) {
        _for_each_view_name(info->views,
                            [&](const char *name) { _single(tree, name, info->syntax, info, 0, Op::Del); });
        return 0;
    }
    // A pattern command leaves the pattern list, so that views made later
    // do not get it, and every view it went into.
    LIST_FOREACH_SAFE(&tree->patterns, n, tmp)
    {
        CmdPattern *p = LIST_ENTRY(n, CmdPattern, link);
        if (std::strcmp(p->info.views, info->views) != 0 || std::strcmp(p->info.syntax, info->syntax) != 0) continue;
        LIST_Unlink(n);
        _walk_views(&tree->view, [&](CmdView *v) {
            if (_pattern_matches(p, v->name)) _expand(Expand{tree, v, info, Op::Del}, info->syntax, 0);
        });
        _free_pattern(p);
        break;
    }
    return 0;
}

int CmdExp_AddCmdTo(CmdExpRoot *tree, const char *views, const char *syntax, CmdHandler handler, uint32_t data)
{
    CmdRegInfo info{};
    info.type = CMD_TYPE_CMD;
    info.handler = CMD_FUNC(handler);
    info.data = data;
    info.views = views;
    info.syntax = syntax;
    return CmdExp_RegCmd(tree, &info);
}

int CmdExp_DelCmdFrom(CmdExpRoot *tree, const char *views, const char *syntax)
{
    CmdRegInfo info{};
    info.type = CMD_TYPE_CMD;
    info.views = views;
    info.syntax = syntax;
    return CmdExp_UnRegCmd(tree, &info);
}

int CMD_EXP_AddCmd(const char *views, const char *syntax, CmdHandler handler, uint32_t data)
{
    return CmdExp_AddCmdTo(g_root, views, syntax, handler, data);
}

int CMD_EXP_DelCmd(const char *views, const char *syntax) { return CmdExp_DelCmdFrom(g_root, views, syntax); }

int cmdexp_RegSave(CmdExpRoot *tree, const char *save_dir, const CmdRegInfo *info)
{
    return _reg_callbacks(tree, info,
                          [&](CmdView *v) { _add_callback<CmdSaveCb>(v, &CmdView::saves, save_dir, info); });
}

int cmdexp_RegEnter(CmdExpRoot *tree, const CmdRegInfo *info) { return cmdexp_RegEnterDir(tree, nullptr, info); }

int cmdexp_RegEnterDir(CmdExpRoot *tree, const char *save_dir, const CmdRegInfo *info)
{
    return _reg_callbacks(tree, info,
                          [&](CmdView *v) { _add_callback<CmdEnterCb>(v, &CmdView::enters, save_dir, info); });
}

int cmdexp_UnRegSave(CmdExpRoot *tree, const char *save_dir, const char *views)
{
    return _unreg_callbacks<CmdSaveCb>(tree, save_dir, views, &CmdView::saves);
}

int cmdexp_UnRegEnter(CmdExpRoot *tree, const char *save_dir, const char *views)
{
    return _unreg_callbacks<CmdEnterCb>(tree, save_dir, views, &CmdView::enters);
}

// --- matching ----------------------------------------------------------------

int cmdexp_GetCmdElementRange(const char *name, int64_t *min, int64_t *max)
{
    const char *lt = name ? std::strchr(name, '<') : nullptr;
    // The '-' is looked for from the second character after '<', so that the
    // minimum may be negative.
    const char *dash = lt && lt[1] ? std::strchr(lt + 2, '-') : nullptr;
    const char *gt = dash ? std::strchr(dash + 1, '>') : nullptr;
    char lo[24], hi[24];
    const size_t nlo = dash ? static_cast<size_t>(dash - lt - 1) : 0;
    const size_t nhi = gt ? static_cast<size_t>(gt - dash - 1) : 0;
    if (!gt || nlo == 0 || nhi == 0 || nlo >= sizeof(lo) || nhi >= sizeof(hi)) {
        BS_WARN("Bad cmd element!");
        ERR_SET(RC_ERROR, name);
        return RC_ERROR;
    }
    std::memcpy(lo, lt + 1, nlo);
    lo[nlo] = '\0';
    std::memcpy(hi, dash + 1, nhi);
    hi[nhi] = '\0';
    if (TXT_Atoll(lo, min) != 0 || TXT_Atoll(hi, max) != 0) {
        BS_WARN("Bad cmd element!");
        ERR_SET(RC_ERROR, name);
        return RC_ERROR;
    }
    return 0;
}

int cmdexp_MatchType(const char *name, const char *word)
{
    if (!name || !word) return CMD_MATCH_NONE;
    const size_t n = std::strcspn(name, "<(");
    for (const ElementType &t : kTypes) {
        if (std::strlen(t.name) == n && std::strncmp(t.name, name, n) == 0) return t.match(name, word);
    }
    return CMD_MATCH_NONE;
}

namespace {

struct WordMatch {
    CmdNode *visible = nullptr, *hidden = nullptr;
    int nvisible = 0, nhidden = 0;

    void Add(CmdNode *n)
    {
        if (n->flags & CMD_FLAG_HIDDEN) {
            ++nhidden;
            hidden = n;
        } else {
            ++nvisible;
            visible = n;
        }
    }
};

// The node whose children a matching position walks (a repeat element
// continues among its parent's children).
const CmdNode *_owner_of(const ListHead *children)
{
    return reinterpret_cast<const CmdNode *>(reinterpret_cast<const char *>(children) - offsetof(CmdNode, children));
}

// The first child in [b, e) whose name does not sort before key.
CmdNode *const *_lower_bound(CmdNode *const *b, CmdNode *const *e, const char *key)
{
    return std::lower_bound(b, e, key, [](const CmdNode *n, const char *k) { return std::strcmp(n->name, k) < 0; });
}

// Walks the children list: an exact keyword match wins at once, otherwise
// keywords the word begins and type elements that take it are candidates.
CmdNode *_match_list(uint8_t level, const ListHead *children, const char *word, WordMatch *m)
{
    const size_t wlen = std::strlen(word);
    LIST_FOREACH(children, c)
    {
        CmdNode *n = CMD_NODE(c);
        if (n->level < level) continue;
        bool candidate;
        if (n->name[0] != '%') {
            if (std::strcmp(n->name, word) == 0) return n;
            candidate = std::strncmp(n->name, word, wlen) == 0;
        } else {
            candidate = cmdexp_MatchType(n->name, word) == CMD_MATCH_CANDIDATE;
        }
        if (candidate) m->Add(n);
    }
    return nullptr;
}

// The same on the name-ordered index: the keywords the word begins are one
// run found by binary search (the exact one first in it), and the type
// elements, whose names begin with '%', another.
CmdNode *_match_index(uint8_t level, const CmdNode *owner, const char *word, WordMatch *m)
{
    CmdNode *const *b = owner->index, *const *e = b + owner->nindex;
    const size_t wlen = std::strlen(word);
    if (word[0] != '%') {
        for (CmdNode *const *p = _lower_bound(b, e, word); p != e; ++p) {
            CmdNode *n = *p;
            if (std::strncmp(n->name, word, wlen) != 0) break;
            // Only an empty word reaches the type elements here.
            if (n->level < level || n->name[0] == '%') continue;
            if (n->name[wlen] == '\0') return n;
            m->Add(n);
        }
    }
    for (CmdNode *const *p = _lower_bound(b, e, "%"); p != e && (*p)->name[0] == '%'; ++p) {
        CmdNode *n = *p;
        if (n->level >= level && cmdexp_MatchType(n->name, word) == CMD_MATCH_CANDIDATE) m->Add(n);
    }
    return nullptr;
}

}  // namespace

CmdNode *cmdexp_MatchWord(uint8_t level, const CmdNode *node, const char *word)
{
    if (!node || !word) return nullptr;
    const CmdNode *owner = _owner_of(node->next);
    WordMatch m;
    if (CmdNode *exact = owner->index ? _match_index(level, owner, word, &m) : _match_list(level, node->next, word, &m))
        return exact;
    CmdNode *visible = m.visible, *hidden = m.hidden;
    const int nvisible = m.nvisible, nhidden = m.nhidden;
    if (nvisible > 1) {
        EXEC_Printf(" There is more than one elements match the cmd element:%s.\r\n", word);
        EXEC_Flush();
        return nullptr;
    }
    if (nvisible == 1) return visible;
    return nhidden == 1 ? hidden : nullptr;
}

// --- handlers ----------------------------------------------------------------

extern "C" int CMD_EXP_CmdQuitForce(int, char **, CmdCtx *) { return RC_FORCE_QUIT_APP; }

extern "C" int CMD_StandIn(int, char **, CmdCtx *)
{
    EXEC_Print(" Not supported yet.\r\n");
    return RC_NOT_SUPPORT;
}
