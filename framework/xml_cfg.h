// XML configuration files: a small subset of XML read into a multi-key-value
// tree (elements become marks, attributes become keys) and written back.
// Text between tags, entities and declarations are not part of the model;
// a declaration or a document type makes the parse fail.
//
// A document takes no lock: one thread uses it at a time (the record store
// serialises its callers).
#pragma once

#include "base/string_utl.h"
#include "framework/mkv_utl.h"

#include <cstdint>

// One parsed document, allocated (libc) as one block with the file text.
struct XmlcDoc {
    MkvMark root;      // nameless; the top-level elements are its children
    uint8_t sorted;    // attributes inserted sorted, marks sorted after the parse
    uint8_t readonly;  // XMLC_Save refuses
    uint8_t bom;       // the file began with EF BB BF; written back
    uint32_t length;   // length of the file text
    char *path;        // MEM_Malloc copy, or null
    char *text;        // follows the record in the same block
    uint32_t size;     // record + text + NUL
};

enum { XMLC_EV_START = 1, XMLC_EV_ATTR = 2, XMLC_EV_END = 3 };

// What the tokenizer hands to its handler; the fields keep their last
// values between events.
struct XmlcToken {
    uint32_t event;
    char *name;
    char *value;
    uint32_t name_len;
    uint32_t value_len;
};

typedef int (*XmlcHandler)(XmlcToken *token, void *user);

// Runs the tokenizer's state table over a NUL-terminated text: 0 at the end
// of the text (in whatever state), -1 on the error state, or the first
// non-zero handler result.
int XMLC_Tokenize(char *text, XmlcHandler handler, void *user);

// Reads the file into a new document; a missing or empty file gives an empty
// one, a null path an empty one without a path. Null when the file cannot be
// read or allocated, or the text does not parse (-1 recorded).
XmlcDoc *_XMLC_Parse(const char *path, uint8_t sorted, uint8_t readonly);

// The tree-building handler; user is the context below.
struct HStack;
struct XmlcParseCtx {
    HStack *stack;
    XmlcDoc *doc;
};
int _XMLC_ProcessMark(XmlcToken *token, void *ctx);

// Writes the document atomically, 0600, making missing directories. 0; -11
// null document; -5 the file cannot be made; -28 a write failed (recorded).
int XMLC_SaveTo(XmlcDoc *doc, const char *path);
// To its own path: -11 null, -14 read-only, -7 no path (recorded).
int XMLC_Save(XmlcDoc *doc);
// XMLC_Save whatever its result, then frees the document; null is ignored.
void XMLC_Close(XmlcDoc *doc);
// Frees the document without saving it (changes that must not reach the
// file); null is ignored.
void XMLC_Discard(XmlcDoc *doc);
// The text XMLC_SaveTo writes, without the byte-order mark; null on no memory.
VBufString *XMLC_ToString(XmlcDoc *doc);

// What the writer can write so that it reads back the same: names of
// letters, digits, '_', '-' and '.'; values without control characters and
// not holding both quote kinds. Setters refuse anything else with -13.
int XMLC_IsNameOk(const char *name);
int XMLC_IsValueOk(const char *value);

// ---- The tree operations on a document (see mkv_utl.h); the setters and
// mark makers check names and values as above (-13, recorded).
int XMLC_AddMark(XmlcDoc *doc, const MkvPath *path);
int XMLC_DelMark(XmlcDoc *doc, const MkvPath *path);
int XMLC_DelKey(XmlcDoc *doc, const MkvPath *path, const char *key);
int XMLC_DelAllKeyOfMark(XmlcDoc *doc, const MkvPath *path);
MkvMark *XMLC_GetMark(XmlcDoc *doc, const MkvPath *path);
int XMLC_HasMark(XmlcDoc *doc, const MkvPath *path);
uint32_t XMLC_GetMarkCount(XmlcDoc *doc, const MkvPath *path);
const char *XMLC_GetNextMark(XmlcDoc *doc, const MkvPath *path, const char *name);
const char *XMLC_GetMarkName(XmlcDoc *doc, const MkvPath *path, uint32_t index);
int XMLC_GetNextKey(XmlcDoc *doc, const MkvPath *path, const char **key);
int XMLC_SetKeyValueAsString(XmlcDoc *doc, const MkvPath *path, const char *key, const char *value);
int XMLC_SetKeyValueAsUint(XmlcDoc *doc, const MkvPath *path, const char *key, uint32_t value);
int XMLC_GetKeyValueAsString(XmlcDoc *doc, const MkvPath *path, const char *key, const char **value);
int XMLC_GetKeyValueAsUint(XmlcDoc *doc, const MkvPath *path, const char *key, uint32_t *out);
int XMLC_GetKeyValueAsInt(XmlcDoc *doc, const MkvPath *path, const char *key, int *out);
int XMLC_HasKey(XmlcDoc *doc, const MkvPath *path, const char *key);
// New child with a copied name at the end; null on no memory or a bad name.
MkvMark *XMLC_AppendMark(XmlcDoc *doc, MkvMark *parent, const char *name);
MkvMark *XMLC_FindMark(XmlcDoc *doc, MkvMark *parent, const char *name);
const char *XMLC_GetNextMarkInMark(XmlcDoc *doc, MkvMark *mark, const char *name);
int XMLC_GetNextKeyInMark(MkvMark *mark, const char **key);
uint32_t XMLC_GetMarkCountInMark(MkvMark *mark);
uint32_t XMLC_GetKeyCountInMark(MkvMark *mark);
int XMLC_WalkMarks(MkvMark *mark, MkvMarkWalkFunc fn, void *user);
int XMLC_WalkKeys(MkvMark *mark, MkvKeyWalkFunc fn, void *user);
int XMLC_FreeKey(MkvMark *mark, MkvKey *key);
// Replaces the key with copies, in sorted order: 0; -1 no memory; -13 a name
// or value the file cannot hold.
int XMLC_SetKeyInMark(MkvMark *mark, const char *key, const char *value);
// The value of the first key of that name, or null.
const char *XMLC_GetKeyInMark(MkvMark *mark, const char *key);
