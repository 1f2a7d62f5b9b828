/*
 * Maintains a tree of named marks, each holding a list of child marks and a list of name/value
 * keys. The mark-level functions work on one mark they are given; the path functions first resolve
 * a list of names through MKV_GetMark and then call them. Lookups compare with strcmp and take the
 * first match in list order. Marks and keys come from the heap, and their texts are freed with
 * them only when they were copied. Nothing here takes a lock, so callers must serialise changes to
 * a tree.
 */
#include "framework/mkv_utl.h"

#include "base/err_utl.h"
#include "base/txt_utl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Null passes through, so the result of LIST_First or LIST_Next can be converted directly and the
// end of a list becomes a null mark.
MkvMark *_mark_of(ListNode *node) { return node ? LIST_ENTRY(node, MkvMark, node) : nullptr; }
MkvKey *_key_of(ListNode *node) { return node ? LIST_ENTRY(node, MkvKey, node) : nullptr; }

// A mark's owner is its parent's child list, which sits inside the parent.
MkvMark *_parent_of(MkvMark *mark) { return mark->node.owner ? LIST_ENTRY(mark->node.owner, MkvMark, marks) : nullptr; }

// A null name equals nothing, not even another null.
bool _same(const char *a, const char *b) { return a && b && std::strcmp(a, b) == 0; }

char *_dup(const char *text)
{
    size_t len = std::strlen(text);
    char *copy = static_cast<char *>(std::malloc(len + 1));
    if (copy) TXT_Strlcpy(copy, text, len + 1);
    return copy;
}

// The new mark is on no list yet; the caller links it. Without copy the mark only borrows the
// text, which must then outlive it.
MkvMark *_new_mark(const char *name, int copy)
{
    if (!name) return nullptr;
    auto *mark = static_cast<MkvMark *>(std::calloc(1, sizeof(MkvMark)));
    if (!mark) return nullptr;
    MKV_InitMark(mark);
    if (copy) {
        mark->name = _dup(name);
        if (!mark->name) {
            std::free(mark);
            return nullptr;
        }
        mark->owns = 1;
    } else {
        // owns stays 0 from calloc, so _free_record leaves the borrowed text alone and the cast
        // never leads to a write.
        mark->name = const_cast<char *>(name);
    }
    return mark;
}

// Frees the record alone: keys and children must be gone and the node unlinked before this.
void _free_record(MkvMark *mark)
{
    if (mark->owns) std::free(mark->name);
    std::free(mark);
}

// Frees an unlinked mark and everything below it without recursion, so a
// file nested thousands of levels deep cannot exhaust the stack: go down to
// a mark without children, free it, climb back to its parent, repeat.
void _free_subtree(MkvMark *top)
{
    MkvMark *cur = top;
    for (;;) {
        if (ListNode *first = LIST_First(&cur->marks)) {
            cur = _mark_of(first);
            continue;
        }
        MKV_FreeAllKeys(cur);
        // The caller has already taken top off its parent's list, so the climb ends here without
        // looking at its owner.
        if (cur == top) break;
        // Read while the mark is still linked and allocated: its owner is the only way back up.
        // Unlinking it then makes the parent's next child come first, so the loop advances.
        MkvMark *parent = _parent_of(cur);
        LIST_Unlink(&cur->node);
        _free_record(cur);
        cur = parent;
    }
    _free_record(top);
}

// Steps to the first child, else to the next sibling, else to the next sibling of the nearest
// ancestor that has one. With top holding A and B, and A holding A1, the order is top, A, A1, B at
// depths 0, 1, 2, 1; the step after B returns null with depth back at 0.
MkvMark *_preorder_next(MkvMark *mark, const MkvMark *top, uint32_t *depth)
{
    if (ListNode *child = LIST_First(&mark->marks)) {
        ++*depth;
        return _mark_of(child);
    }
    // Stopping at top keeps the walk inside the subtree; siblings of top are not visited.
    while (mark != top) {
        if (ListNode *sibling = LIST_Next(&mark->node)) return _mark_of(sibling);
        mark = _parent_of(mark);
        --*depth;
    }
    return nullptr;
}

int _compare_marks(const ListNode *a, const ListNode *b, void *)
{
    return std::strcmp(LIST_ENTRY(a, const MkvMark, node)->name, LIST_ENTRY(b, const MkvMark, node)->name);
}

// The scanf family's blanks.
bool _is_scan_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// A plain range test, because isdigit is undefined for negative char values.
bool _is_digit(char c) { return c >= '0' && c <= '9'; }

// "%u" and "%d" scans with fixed results where the libc's would overflow:
// magnitudes past 32 bits saturate (as strtoul does on the 32-bit target).
int _scan_number(const char *text, bool *negative, uint64_t *magnitude)
{
    while (_is_scan_blank(*text)) ++text;
    *negative = false;
    if (*text == '+' || *text == '-') *negative = *text++ == '-';
    // At least one digit is required, so "", "-" and "abc" fail, while "12ab" reads as 12 because
    // text after the digits is ignored.
    if (!_is_digit(*text)) return RC_NOT_SUPPORT;
    uint64_t v = 0;
    for (; _is_digit(*text); ++text) {
        // Once v exceeds 32 bits the remaining digits are skipped. The largest value reachable is
        // 4294967295 * 10 + 9, far inside 64 bits, so a result above UINT32_MAX means "too big"
        // and is not the exact number.
        if (v <= UINT32_MAX) v = v * 10 + static_cast<uint64_t>(*text - '0');
    }
    *magnitude = v;
    return RC_OK;
}

}  // namespace

// Must run before anything is linked below the mark. It sets only the two lists; name, owns and
// the node are left as they are.
void MKV_InitMark(MkvMark *mark)
{
    LIST_Init(&mark->marks);
    LIST_Init(&mark->keys);
}

// ---- Mark-level operations

MkvMark *MKV_AppendMark(MkvMark *parent, const char *name, int copy)
{
    // Existing names are not checked: a second child with the same name is accepted, and
    // MKV_FindMark keeps returning the first.
    if (!parent) return nullptr;
    MkvMark *mark = _new_mark(name, copy);
    if (mark) LIST_Append(&parent->marks, &mark->node);
    return mark;
}

// The order is that of strcmp, so "10" comes before "9" and "B" before "a".
MkvMark *MKV_InsertMarkSorted(MkvMark *parent, const char *name, int copy)
{
    if (!parent) return nullptr;
    MkvMark *mark = _new_mark(name, copy);
    if (mark) LIST_InsertSorted(&parent->marks, &mark->node, _compare_marks, nullptr);
    return mark;
}

MkvMark *MKV_FindMark(MkvMark *parent, const char *name)
{
    if (!parent || !name) return nullptr;
    LIST_FOREACH(&parent->marks, node)
    {
        MkvMark *child = _mark_of(node);
        if (_same(child->name, name)) return child;
    }
    return nullptr;
}

void MKV_FreeMark(MkvMark *parent, MkvMark *mark)
{
    (void)parent;  // the mark knows the list it is on
    if (!mark) return;
    // Unlinking comes first, since _free_subtree expects a detached top and does not touch the
    // parent's list.
    LIST_Unlink(&mark->node);
    _free_subtree(mark);
}

void MKV_FreeAllMarks(MkvMark *mark)
{
    if (!mark) return;
    while (ListNode *first = LIST_First(&mark->marks)) MKV_FreeMark(mark, _mark_of(first));
}

// The mark itself and its name stay, so it can be filled again afterwards.
void MKV_Clear(MkvMark *mark)
{
    MKV_FreeAllMarks(mark);
    MKV_FreeAllKeys(mark);
}

void MKV_SortMarks(MkvMark *mark)
{
    if (!mark) return;
    // Needed by the walk only; its value is not used. Keys keep their order, as only child marks
    // are sorted.
    uint32_t depth = 0;
    // Each mark's children are sorted when the walk reaches it, before the
    // walk goes down into them.
    for (MkvMark *cur = mark; cur; cur = _preorder_next(cur, mark, &depth))
        LIST_Sort(&cur->marks, _compare_marks, nullptr);
}

// Adds without looking for an existing key of that name, so duplicates are possible;
// MKV_ReplaceKey is the variant that removes the old one. An empty value is accepted, a null one
// is not.
MkvKey *MKV_AddKey(MkvMark *mark, const char *name, const char *value, int copy, uint8_t sorted)
{
    if (!mark || !name || !value) return nullptr;
    auto *key = static_cast<MkvKey *>(std::calloc(1, sizeof(MkvKey)));
    if (!key) return nullptr;
    if (copy) {
        key->name = _dup(name);
        key->value = _dup(value);
        key->owns = 1;
        // Either copy may have failed; free ignores null, so one path cleans up both cases.
        if (!key->name || !key->value) {
            std::free(key->name);
            std::free(key->value);
            std::free(key);
            return nullptr;
        }
    } else {
        key->name = const_cast<char *>(name);
        key->value = const_cast<char *>(value);
    }
    if (sorted) {
        LIST_FOREACH(&mark->keys, node)
        {
            // The strict comparison puts a new key behind existing ones of the same name. With
            // keys a and c, adding b lands before c, and adding another c finds nothing greater
            // and is appended.
            if (std::strcmp(_key_of(node)->name, name) > 0) {
                LIST_InsertBefore(node, &key->node);
                return key;
            }
        }
    }
    LIST_Append(&mark->keys, &key->node);
    return key;
}

MkvKey *MKV_FindKey(MkvMark *mark, const char *name)
{
    if (!mark || !name) return nullptr;
    LIST_FOREACH(&mark->keys, node)
    {
        MkvKey *key = _key_of(node);
        if (_same(key->name, name)) return key;
    }
    return nullptr;
}

// The key is unlinked through its own node, so the mark is not needed. Texts that were not copied
// remain the caller's.
int MKV_FreeKey(MkvMark *mark, MkvKey *key)
{
    (void)mark;
    if (!key) return RC_OK;
    LIST_Unlink(&key->node);
    if (key->owns) {
        std::free(key->name);
        std::free(key->value);
    }
    std::free(key);
    return RC_OK;
}

void MKV_FreeAllKeys(MkvMark *mark)
{
    if (!mark) return;
    while (ListNode *first = LIST_First(&mark->keys)) MKV_FreeKey(mark, _key_of(first));
}

// The old key is looked up before the new one is added, so the search cannot find the new one, and
// it is freed only after the add succeeded. Running out of memory therefore leaves the old value
// in place, and with copy set the new value may even point into the old key's text. Without
// sorted, the replaced key moves to the end of the list.
MkvKey *MKV_ReplaceKey(MkvMark *mark, const char *name, const char *value, int copy, uint8_t sorted)
{
    MkvKey *old = MKV_FindKey(mark, name);
    MkvKey *key = MKV_AddKey(mark, name, value, copy, sorted);
    if (key && old) MKV_FreeKey(mark, old);
    return key;
}

// Iterates by name: start with null or "" and pass each returned name back in. With keys a, c, f,
// the name c gives f, and b gives c although no b exists, so deleting the current key does not
// break the iteration. This relies on the keys being in strcmp order. The returned name belongs to
// the key.
int MKV_GetNextKeyInMark(MkvMark *mark, const char **name)
{
    if (!mark || !name) {
        ERR_SET(RC_NULL_PARAM, nullptr);
        return RC_NULL_PARAM;
    }
    const char *after = *name;
    LIST_FOREACH(&mark->keys, node)
    {
        MkvKey *key = _key_of(node);
        if (!after || !*after || std::strcmp(key->name, after) > 0) {
            *name = key->name;
            return RC_OK;
        }
    }
    ERR_SET(RC_NO_SUCH, "no next key");
    return RC_NO_SUCH;
}

// Goes by list position, so the children need no particular order, but the given name must still
// exist: an unknown name returns null just as the last one does.
const char *MKV_GetNextMarkInMark(MkvMark *mark, const char *name)
{
    if (!mark) return nullptr;
    if (!name || !*name) {
        MkvMark *first = _mark_of(LIST_First(&mark->marks));
        return first ? first->name : nullptr;
    }
    MkvMark *found = MKV_FindMark(mark, name);
    if (!found) return nullptr;
    MkvMark *next = _mark_of(LIST_Next(&found->node));
    return next ? next->name : nullptr;
}

// The index counts from 0 in list order; one past the end gives null.
const char *MKV_GetMarkNameInMark(MkvMark *mark, uint32_t index)
{
    if (!mark) return nullptr;
    uint32_t i = 0;
    LIST_FOREACH(&mark->marks, node)
    {
        if (i++ == index) return _mark_of(node)->name;
    }
    return nullptr;
}

// Start with mark equal to top. Later marks must lie below top, because the climb back up ends
// only there.
MkvMark *MKV_WalkNext(MkvMark *mark, const MkvMark *top, uint32_t *depth)
{
    if (!mark || !top || !depth) return nullptr;
    return _preorder_next(mark, top, depth);
}

uint32_t MKV_GetMarkCountInMark(const MkvMark *mark) { return mark ? LIST_Count(&mark->marks) : 0; }

uint32_t MKV_GetKeyCountInMark(const MkvMark *mark) { return mark ? LIST_Count(&mark->keys) : 0; }

// Depth 0 is the tree itself, 2 is the last child of its last child. Null when that branch ends
// earlier.
MkvMark *MKV_GetLastMarkAtDepth(MkvMark *tree, uint32_t depth)
{
    MkvMark *cur = tree;
    for (uint32_t i = 0; cur && i < depth; ++i) cur = _mark_of(LIST_Last(&cur->marks));
    return cur;
}

// Visits direct children only. The safe loop form lets fn free the mark it is given. A negative
// result stops the walk and is returned; positive results are dropped.
int MKV_WalkMarks(MkvMark *mark, MkvMarkWalkFunc fn, void *user)
{
    if (!mark || !fn) return RC_OK;
    LIST_FOREACH_SAFE(&mark->marks, node, tmp)
    {
        int r = fn(mark, _mark_of(node), user);
        if (r < 0) return r;
    }
    return RC_OK;
}

int MKV_WalkKeys(MkvMark *mark, MkvKeyWalkFunc fn, void *user)
{
    if (!mark || !fn) return RC_OK;
    LIST_FOREACH_SAFE(&mark->keys, node, tmp)
    {
        int r = fn(mark, _key_of(node), user);
        if (r < 0) return r;
    }
    return RC_OK;
}

// Runs the first table entry whose name matches, for each direct child. The return value is that
// of the last child: its handler's result, 0 for a match without a handler, or nonzero when no
// entry matched. Without a table, the number of children is returned instead.
int MKV_DispatchMarks(MkvMark *mark, const MkvDispatch *table, uint32_t count, void *argument)
{
    if (!mark) return 0;
    if (count == 0 || !table) return static_cast<int>(MKV_GetMarkCountInMark(mark));
    int result = 0;
    LIST_FOREACH_SAFE(&mark->marks, node, tmp)
    {
        MkvMark *child = _mark_of(node);
        for (uint32_t i = 0; i < count; ++i) {
            // An entry without a name counts as a mismatch.
            result = table[i].name ? std::strcmp(table[i].name, child->name) : 1;
            if (result == 0) {
                result = table[i].handler ? table[i].handler(child, argument) : 0;
                break;
            }
        }
    }
    return result;
}

// ---- Path operations

MkvMark *MKV_GetMark(MkvMark *tree, const MkvPath *path)
{
    // An empty path resolves to the tree itself. A missing level, or a null name in the path, ends
    // the loop with null.
    if (!tree || !path) return nullptr;
    if (path->count && !path->names) return nullptr;
    MkvMark *cur = tree;
    for (uint32_t i = 0; cur && i < path->count; ++i) cur = MKV_FindMark(cur, path->names[i]);
    return cur;
}

int MKV_HasMark(MkvMark *tree, const MkvPath *path) { return MKV_GetMark(tree, path) ? 1 : 0; }

uint32_t MKV_GetMarkCount(MkvMark *tree, const MkvPath *path)
{
    // A path that is not found arrives as a null mark and counts as 0, so it looks the same as a
    // mark without children.
    return MKV_GetMarkCountInMark(MKV_GetMark(tree, path));
}

const char *MKV_GetNextMark(MkvMark *tree, const MkvPath *path, const char *name)
{
    return MKV_GetNextMarkInMark(MKV_GetMark(tree, path), name);
}

const char *MKV_GetMarkName(MkvMark *tree, const MkvPath *path, uint32_t index)
{
    return MKV_GetMarkNameInMark(MKV_GetMark(tree, path), index);
}

// Compares each child with those behind it and returns the first name that occurs again: for x, y,
// y, x that is x. The cost grows with the square of the number of children.
const char *MKV_FindDupMark(MkvMark *tree, const MkvPath *path)
{
    MkvMark *mark = MKV_GetMark(tree, path);
    if (!mark) return nullptr;
    LIST_FOREACH(&mark->marks, node)
    {
        const char *name = _mark_of(node)->name;
        for (ListNode *later = LIST_Next(node); later; later = LIST_Next(later)) {
            if (_same(_mark_of(later)->name, name)) return name;
        }
    }
    return nullptr;
}

// Creates the missing levels of the path and reuses those that exist, so repeating a call changes
// nothing. Levels made before a failure stay in the tree. Sorted insertion needs the value 1
// exactly.
int MKV_AddMark(MkvMark *tree, const MkvPath *path, uint8_t sorted)
{
    if (!tree || !path || (path->count && !path->names)) {
        ERR_SET(RC_NULL_PARAM, nullptr);
        return RC_NULL_PARAM;
    }
    MkvMark *cur = tree;
    for (uint32_t i = 0; i < path->count; ++i) {
        const char *name = path->names[i];
        if (!name) {
            ERR_SET(RC_NULL_PARAM, "null name in path");
            return RC_NULL_PARAM;
        }
        MkvMark *child = MKV_FindMark(cur, name);
        if (!child) {
            child = sorted == 1 ? MKV_InsertMarkSorted(cur, name, MKV_COPY) : MKV_AppendMark(cur, name, MKV_COPY);
            if (!child) {
                ERR_SET(RC_NO_MEMORY, nullptr);
                return RC_NO_MEMORY;
            }
        }
        cur = child;
    }
    return RC_OK;
}

int MKV_DelMark(MkvMark *tree, const MkvPath *path)
{
    // The tree's own root cannot be deleted here, so an empty path is refused.
    if (!tree || !path || path->count == 0) {
        ERR_SET(RC_NO_SUCH, "empty path");
        return RC_NO_SUCH;
    }
    // The same names, one level shorter: for a, b this finds a and then looks for b below it. With
    // a single name the parent is the tree itself.
    MkvPath parent_path{path->count - 1, path->names};
    MkvMark *parent = MKV_GetMark(tree, &parent_path);
    MkvMark *mark = MKV_FindMark(parent, path->names[path->count - 1]);
    if (!mark) {
        ERR_SET(RC_NO_SUCH, "no such mark");
        return RC_NO_SUCH;
    }
    MKV_FreeMark(parent, mark);
    return RC_OK;
}

int MKV_DelKey(MkvMark *tree, const MkvPath *path, const char *key)
{
    MkvMark *mark = MKV_GetMark(tree, path);
    MkvKey *found = MKV_FindKey(mark, key);
    if (!found) {
        // MKV_FindKey also returns null for a null mark, so one test covers both failures and mark
        // only picks the message.
        ERR_SET(RC_NO_SUCH, mark ? "no such key" : "no such mark");
        return RC_NO_SUCH;
    }
    return MKV_FreeKey(mark, found);
}

int MKV_DelAllKeyOfMark(MkvMark *tree, const MkvPath *path)
{
    MkvMark *mark = MKV_GetMark(tree, path);
    if (!mark) {
        ERR_SET(RC_NO_SUCH, "no such mark");
        return RC_NO_SUCH;
    }
    // Child marks are kept.
    MKV_FreeAllKeys(mark);
    return RC_OK;
}

int MKV_SetKeyValueAsString(MkvMark *tree, const MkvPath *path, const char *key, const char *value, uint8_t sorted)
{
    if (!tree || !path || !key || !value) {
        ERR_SET(RC_NULL_PARAM, nullptr);
        return RC_NULL_PARAM;
    }
    // Creates the path if needed. These marks stay even when storing the key fails afterwards.
    int r = MKV_AddMark(tree, path, sorted);
    if (r != RC_OK) return r;
    MkvMark *mark = MKV_GetMark(tree, path);
    if (!mark) {
        ERR_SET(RC_NO_SUCH, "no such mark");
        return RC_NO_SUCH;
    }
    // All arguments are known to be non-null here, so a null result can only mean that memory ran
    // out.
    if (!MKV_ReplaceKey(mark, key, value, MKV_COPY, sorted)) {
        ERR_SET(RC_NO_MEMORY, nullptr);
        return RC_NO_MEMORY;
    }
    return RC_OK;
}

int MKV_SetKeyValueAsUint(MkvMark *tree, const MkvPath *path, const char *key, uint32_t value, uint8_t sorted)
{
    if (!path || !key) {
        ERR_SET(RC_NULL_PARAM, nullptr);
        return RC_NULL_PARAM;
    }
    // The longest value, 4294967295, needs 10 digits and the NUL.
    char text[16];
    std::snprintf(text, sizeof(text), "%u", value);
    return MKV_SetKeyValueAsString(tree, path, key, text, sorted);
}

int MKV_SetKeyValueAsUint64(MkvMark *tree, const MkvPath *path, const char *key, uint64_t value, uint8_t sorted)
{
    if (!path || !key) {
        ERR_SET(RC_NULL_PARAM, nullptr);
        return RC_NULL_PARAM;
    }
    // The longest 64-bit value needs 20 digits and the NUL.
    char text[24];
    std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(value));
    return MKV_SetKeyValueAsString(tree, path, key, text, sorted);
}

// The returned text belongs to the key and is valid until that key is replaced or freed. On
// failure the output is left untouched.
int MKV_GetKeyValueAsString(MkvMark *tree, const MkvPath *path, const char *key, const char **value)
{
    if (!tree || !path || !key || !value) {
        ERR_SET(RC_NULL_PARAM, nullptr);
        return RC_NULL_PARAM;
    }
    MkvMark *mark = MKV_GetMark(tree, path);
    MkvKey *found = MKV_FindKey(mark, key);
    if (!found) {
        ERR_SET(RC_NO_SUCH, mark ? "no such key" : "no such mark");
        return RC_NO_SUCH;
    }
    *value = found->value;
    return RC_OK;
}

// Unlike the 32-bit getters this does not reject text without digits: strtoull turns "abc" into 0
// and the call still succeeds. Values too large for 64 bits become the maximum.
int MKV_GetKeyValueAsUint64(MkvMark *tree, const MkvPath *path, const char *key, uint64_t *out)
{
    if (!out) {
        ERR_SET(RC_NULL_PARAM, nullptr);
        return RC_NULL_PARAM;
    }
    const char *text = nullptr;
    int r = MKV_GetKeyValueAsString(tree, path, key, &text);
    if (r != RC_OK) return r;
    *out = std::strtoull(text, nullptr, 10);
    return RC_OK;
}

int MKV_GetKeyValueAsUint(MkvMark *tree, const MkvPath *path, const char *key, uint32_t *out)
{
    if (!out) {
        ERR_SET(RC_NULL_PARAM, nullptr);
        return RC_NULL_PARAM;
    }
    const char *text = nullptr;
    int r = MKV_GetKeyValueAsString(tree, path, key, &text);
    if (r != RC_OK) return r;
    bool negative;
    uint64_t v;
    if (_scan_number(text, &negative, &v) != RC_OK) {
        ERR_SET(RC_NOT_SUPPORT, "not a number");
        return RC_NOT_SUPPORT;
    }
    // Too large is tested before the sign, so "4294967296" and "-4294967296" both give 4294967295.
    // A smaller negative number wraps as in unsigned arithmetic: "-5" gives 4294967291.
    if (v > UINT32_MAX)
        *out = UINT32_MAX;
    else
        *out = negative ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    return RC_OK;
}

int MKV_GetKeyValueAsInt(MkvMark *tree, const MkvPath *path, const char *key, int *out)
{
    if (!out) {
        ERR_SET(RC_NULL_PARAM, nullptr);
        return RC_NULL_PARAM;
    }
    const char *text = nullptr;
    int r = MKV_GetKeyValueAsString(tree, path, key, &text);
    if (r != RC_OK) return r;
    bool negative;
    uint64_t v;
    if (_scan_number(text, &negative, &v) != RC_OK) {
        ERR_SET(RC_NOT_SUPPORT, "not a number");
        return RC_NOT_SUPPORT;
    }
    // The magnitude stays far below the 64-bit limit, so negating it cannot overflow. The result
    // is then clamped: "3000000000" gives 2147483647 and "-3000000000" gives -2147483648.
    int64_t s = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    if (s > INT32_MAX) s = INT32_MAX;
    if (s < INT32_MIN) s = INT32_MIN;
    *out = static_cast<int>(s);
    return RC_OK;
}

int MKV_HasKey(MkvMark *tree, const MkvPath *path, const char *key)
{
    // Neither lookup records an error, so this can be used as a plain test.
    return MKV_FindKey(MKV_GetMark(tree, path), key) ? 1 : 0;
}

int MKV_GetNextKey(MkvMark *tree, const MkvPath *path, const char **name)
{
    MkvMark *mark = MKV_GetMark(tree, path);
    // Checked here so that a missing path is reported as RC_NO_SUCH; MKV_GetNextKeyInMark would
    // call a null mark RC_NULL_PARAM.
    if (!mark) {
        ERR_SET(RC_NO_SUCH, "no such mark");
        return RC_NO_SUCH;
    }
    return MKV_GetNextKeyInMark(mark, name);
}
