// Multi-key-value tree: marks holding ordered child marks and ordered keys
// with text values. Section files and XML files are read into such trees.
//
// A tree is its root mark (unnamed), usually embedded in its owner's record.
// Records and copied strings come from the libc allocator, not MEM_Malloc,
// and the tree takes no lock: its owner serialises access.
//
// Names compare as strcmp does. Lookups take the first mark or key of a name
// in list order; nothing forbids repeated names.
#pragma once

#include "base/list_utl.h"

#include <cstdint>

struct MkvMark {
    ListNode node;   // link in the parent's `marks`
    char *name;      // null for a root
    uint8_t owns;    // 1: name was copied for this mark and is freed with it
    ListHead marks;  // child marks
    ListHead keys;   // keys
};

struct MkvKey {
    ListNode node;  // link in the mark's `keys`
    char *name;
    char *value;
    uint8_t owns;  // 1: name and value were copied and are freed with the key
};

// Mark names read from a given mark downwards; count 0 is the mark itself.
struct MkvPath {
    uint32_t count;
    const char *const *names;
};

// Copy flags of the record-making operations.
enum { MKV_NO_COPY = 0, MKV_COPY = 1 };

// An empty root, ready for use; release it with MKV_Clear.
void MKV_InitMark(MkvMark *mark);

// ---- Path operations (tree = a root mark). The -2 results are recorded.

// Creates every missing mark of the path with copied names, at the sorted
// place when sorted is exactly 1, else at the end. 0; -10 when a record could
// not be allocated (marks made before stay); -11 for a null argument.
int MKV_AddMark(MkvMark *tree, const MkvPath *path, uint8_t sorted);
// Deletes the named mark and everything below it. 0; -2 when the parent or
// the mark is missing, or the path is empty.
int MKV_DelMark(MkvMark *tree, const MkvPath *path);
// Deletes the first key of that name: 0; -2 when the mark or key is missing.
int MKV_DelKey(MkvMark *tree, const MkvPath *path, const char *key);
// Deletes every key of the mark (child marks stay): 0; -2 without the mark.
int MKV_DelAllKeyOfMark(MkvMark *tree, const MkvPath *path);
// Creates the path as MKV_AddMark does, then sets the key with a copied value
// (MKV_ReplaceKey). 0; -11 null argument; -10 no memory; -2 no mark.
int MKV_SetKeyValueAsString(MkvMark *tree, const MkvPath *path, const char *key, const char *value, uint8_t sorted);
int MKV_SetKeyValueAsUint(MkvMark *tree, const MkvPath *path, const char *key, uint32_t value,
                          uint8_t sorted);  // "%u"
int MKV_SetKeyValueAsUint64(MkvMark *tree, const MkvPath *path, const char *key, uint64_t value,
                            uint8_t sorted);  // "%llu"
// The tree's own value text (valid until the key is replaced or deleted).
// 0; -2 when the mark or key is missing; -11 for a null argument.
int MKV_GetKeyValueAsString(MkvMark *tree, const MkvPath *path, const char *key, const char **value);
// strtoull in base 10: text without digits reads as 0.
int MKV_GetKeyValueAsUint64(MkvMark *tree, const MkvPath *path, const char *key, uint64_t *out);
// Scans as "%u" does (blanks, an optional sign, digits; trailing text
// ignored; values beyond 32 bits give 4294967295, '-' negates modulo 2^32):
// -7 (recorded) when no digit starts the text.
int MKV_GetKeyValueAsUint(MkvMark *tree, const MkvPath *path, const char *key, uint32_t *out);
// As above for "%d"; values beyond the int range are clamped.
int MKV_GetKeyValueAsInt(MkvMark *tree, const MkvPath *path, const char *key, int *out);
int MKV_HasKey(MkvMark *tree, const MkvPath *path, const char *key);  // 1 or 0
// MKV_GetNextKeyInMark on the path's mark; -2 when the mark is missing.
int MKV_GetNextKey(MkvMark *tree, const MkvPath *path, const char **name);
MkvMark *MKV_GetMark(MkvMark *tree, const MkvPath *path);       // null when missing
int MKV_HasMark(MkvMark *tree, const MkvPath *path);            // 1 or 0
uint32_t MKV_GetMarkCount(MkvMark *tree, const MkvPath *path);  // 0 when missing
const char *MKV_GetNextMark(MkvMark *tree, const MkvPath *path, const char *name);
const char *MKV_GetMarkName(MkvMark *tree, const MkvPath *path, uint32_t index);
// The first child name that occurs again among the children after it, or null.
const char *MKV_FindDupMark(MkvMark *tree, const MkvPath *path);

// ---- Mark-level operations.

// New child at the end / at its sorted place (in front of the first child
// whose name compares greater or equal); null when allocation fails.
MkvMark *MKV_AppendMark(MkvMark *parent, const char *name, int copy);
MkvMark *MKV_InsertMarkSorted(MkvMark *parent, const char *name, int copy);
MkvMark *MKV_FindMark(MkvMark *parent, const char *name);
// Unlinks the mark from parent and frees it with its keys and every mark below.
void MKV_FreeMark(MkvMark *parent, MkvMark *mark);
void MKV_FreeAllMarks(MkvMark *mark);  // child marks only; keys stay
void MKV_Clear(MkvMark *mark);         // child marks, then keys; the mark stays
// Stable sort of the child marks by name, at every level below; keys untouched.
void MKV_SortMarks(MkvMark *mark);
// New key at the end, or with sorted non-zero in front of the first key whose
// name compares greater (so after keys of the same name). Null on no memory.
MkvKey *MKV_AddKey(MkvMark *mark, const char *name, const char *value, int copy, uint8_t sorted);
MkvKey *MKV_FindKey(MkvMark *mark, const char *name);
int MKV_FreeKey(MkvMark *mark, MkvKey *key);  // 0
void MKV_FreeAllKeys(MkvMark *mark);
// Adds the new key (at the end when unsorted), then frees the first key of
// that name that was there before. The new key, or null with nothing changed.
MkvKey *MKV_ReplaceKey(MkvMark *mark, const char *name, const char *value, int copy, uint8_t sorted);
// Null or empty *name: the first key; otherwise the first key in list order
// whose name compares greater than *name. 0 with *name set; -2 (recorded) at
// the end, *name untouched.
int MKV_GetNextKeyInMark(MkvMark *mark, const char **name);
// Null or empty name: the first child's name; otherwise the name of the child
// after the first one of that name; null at the end or for an unknown name.
const char *MKV_GetNextMarkInMark(MkvMark *mark, const char *name);
const char *MKV_GetMarkNameInMark(MkvMark *mark, uint32_t index);
uint32_t MKV_GetMarkCountInMark(const MkvMark *mark);
uint32_t MKV_GetKeyCountInMark(const MkvMark *mark);
// Descends n levels taking the last child each time: the tree for n = 0,
// null when a level has no child.
MkvMark *MKV_GetLastMarkAtDepth(MkvMark *tree, uint32_t depth);

// Depth-first walk of top's subtree without recursion: the mark after `mark`
// (start with mark = top, depth 0), or null when done; *depth is the level
// of the returned mark below top. Nothing may be unlinked during the walk.
MkvMark *MKV_WalkNext(MkvMark *mark, const MkvMark *top, uint32_t *depth);

// Walk callbacks may delete the child (or key) they are given, no other.
typedef int (*MkvMarkWalkFunc)(MkvMark *mark, MkvMark *child, void *user);
typedef int (*MkvKeyWalkFunc)(MkvMark *mark, MkvKey *key, void *user);
// Calls fn for each child in order; stops at and returns the first negative
// result, else 0.
int MKV_WalkMarks(MkvMark *mark, MkvMarkWalkFunc fn, void *user);
int MKV_WalkKeys(MkvMark *mark, MkvKeyWalkFunc fn, void *user);

struct MkvDispatch {
    const char *name;
    int (*handler)(MkvMark *child, void *argument);
};
// For each child, calls the handler of the first entry named like it. Returns
// the last handler result or name comparison; with count 0 the child count.
int MKV_DispatchMarks(MkvMark *mark, const MkvDispatch *table, uint32_t count, void *argument);
