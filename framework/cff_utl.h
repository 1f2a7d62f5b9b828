// Section files: bracketed section headers, nested sections marked by their
// depth, and key lines "name=value", read whole into a multi-key-value tree.
//
// Written form (CR LF line ends): a top section "[name]", its keys
// "key=value", then its children; a section at depth d >= 2 is indented by
// d - 1 units of three blanks and written "[name]d", its keys indented like
// it. Keys of the root are not written. A file that began with a UTF-8
// byte-order mark is written back with one.
//
// Reading: lines end at LF (at CR once no LF is left); lines are trimmed;
// empty lines and lines starting with '#' are skipped; a "[" line without
// ']' is ignored; a bad depth, depth 0, an empty name or a missing parent
// leaves no current section, and key lines without a current section are
// dropped. Names and values read from the file point into its text.
//
// Everything the system sets must read back the same, so names and values
// the format cannot hold are refused with -13: line breaks anywhere, blanks
// at either end, an empty name, '=' in a key name or a key name starting
// with '#' or '[', ']' in a section name. Saving replaces the file
// atomically.
#pragma once

#include "framework/mkv_utl.h"
#include "sys/file_utl.h"

#include <cstdint>

enum CffFlag : uint32_t {
    CFF_FLAG_CREATE = 1,    // create the file (and its directories) when missing at open
    CFF_FLAG_SORTED = 2,    // keep sections and keys in name order
    CFF_FLAG_READONLY = 4,  // saving is refused with -14
    CFF_FLAG_BOM = 8,       // the file began with EF BB BF (set by open, honoured by save)
    CFF_FLAG_SECRET = 16,   // the file holds secrets: saved 0600, group and other bits dropped
};

struct Cff;

// Receives consecutive pieces of the text; a negative result stops the print.
typedef int (*CffWriteFunc)(const char *text, void *user);

struct CffOps {
    // Writes the whole tree as section-file text: 0, or the writer's failure.
    int (*print)(Cff *cff, CffWriteFunc writer, void *user);
};

struct Cff {
    const CffOps *ops;
    MkvMark tree;    // top sections are its child marks
    uint32_t flags;  // CffFlag bits
    char *path;      // null for a file made from text
    FileMem file;    // the file text, one zero byte behind it
    char *text;      // first character behind a byte-order mark and leading blanks
};

// Reads the file: the new Cff, or null (null path, unreadable or missing file
// without CFF_FLAG_CREATE, no memory). Nothing is recorded for a null result.
Cff *CFF_Open(const char *path, uint32_t flags);
// The same over a copy of text; no path, no byte-order-mark test.
Cff *CFF_OpenText(const char *text, uint32_t flags);
const CffOps *CFF_GetOps();
// Writes the text atomically to path. 0; -11 null argument; -14 read-only;
// the results of FILE_WriteFileAtomic (-5 cannot be created, -28 write
// failed, ...); -10 no memory. All recorded.
int CFF_SaveAs(Cff *cff, const char *path);
int CFF_Save(Cff *cff);  // to its own path; -7 (recorded) without one
int CFF_Show(Cff *cff);  // the text to standard output; -11 for null
// The text into buf: pieces are appended while they fit, the first that
// does not fit cuts the text there. 0.
int CFF_ToBuffer(Cff *cff, char *buf, uint32_t size);
void CFF_Close(Cff *cff);  // frees without saving; null is ignored

// Section-level operations on the top section `section`. The -13 checks
// above apply to the setters; results are otherwise those of the tree.
int CFF_AddSection(Cff *cff, const char *section);
int CFF_DelSection(Cff *cff, const char *section);
int CFF_HasSection(Cff *cff, const char *section);
uint32_t CFF_GetSectionCount(Cff *cff);
const char *CFF_GetNextSection(Cff *cff, const char *name);  // first for null or ""
const char *CFF_FindDupSection(Cff *cff);
typedef int (*CffSectionWalkFunc)(Cff *cff, const char *section, void *user);
typedef int (*CffPropWalkFunc)(Cff *cff, const char *section, const char *key, void *user);
void CFF_WalkSection(Cff *cff, CffSectionWalkFunc fn, void *user);  // results ignored
int CFF_DelProp(Cff *cff, const char *section, const char *key);
int CFF_DelAllProp(Cff *cff, const char *section);
int CFF_HasProp(Cff *cff, const char *section, const char *key);
uint32_t CFF_GetPropCount(Cff *cff, const char *section);
int CFF_GetNextProp(Cff *cff, const char *section, const char **key);
void CFF_WalkProp(Cff *cff, const char *section, CffPropWalkFunc fn, void *user);
int CFF_SetPropAsString(Cff *cff, const char *section, const char *key, const char *value);
int CFF_SetPropAsUint(Cff *cff, const char *section, const char *key, uint32_t value);
int CFF_SetPropAsUint64(Cff *cff, const char *section, const char *key, uint64_t value);
int CFF_GetPropAsString(Cff *cff, const char *section, const char *key, const char **value);
// 0; the lookup's error; -15 (recorded) when the value has size characters
// or more (buf then holds it cut to size - 1).
int CFF_CopyPropAsString(Cff *cff, const char *section, const char *key, char *buf, uint32_t size);
int CFF_GetPropAsUint(Cff *cff, const char *section, const char *key, uint32_t *out);
int CFF_GetPropAsInt(Cff *cff, const char *section, const char *key, int *out);
int CFF_GetPropAsUint64(Cff *cff, const char *section, const char *key, uint64_t *out);
uint32_t CFF_GetPropAsUintDft(Cff *cff, const char *section, const char *key, uint32_t dft);
int CFF_GetPropAsIntDft(Cff *cff, const char *section, const char *key, int dft);
uint64_t CFF_GetPropAsUint64Dft(Cff *cff, const char *section, const char *key, uint64_t dft);
const char *CFF_GetPropAsStringDft(Cff *cff, const char *section, const char *key, const char *dft);

// Path-level operations: the tree operations of the same names on the file's
// tree, sorted when CFF_FLAG_SORTED is set. Setting a key needs a path of at
// least one section (keys of the root are never written): -13 otherwise.
int CFF_AddMark(Cff *cff, const MkvPath *path);
int CFF_DelMark(Cff *cff, const MkvPath *path);
int CFF_DelKey(Cff *cff, const MkvPath *path, const char *key);
int CFF_DelAllKeyOfMark(Cff *cff, const MkvPath *path);
MkvMark *CFF_GetMark(Cff *cff, const MkvPath *path);
int CFF_HasMark(Cff *cff, const MkvPath *path);
uint32_t CFF_GetMarkCount(Cff *cff, const MkvPath *path);
const char *CFF_GetNextMark(Cff *cff, const MkvPath *path, const char *name);
int CFF_GetNextKey(Cff *cff, const MkvPath *path, const char **key);
int CFF_SetKeyValueAsString(Cff *cff, const MkvPath *path, const char *key, const char *value);
int CFF_SetKeyValueAsUint(Cff *cff, const MkvPath *path, const char *key, uint32_t value);
int CFF_SetKeyValueAsUint64(Cff *cff, const MkvPath *path, const char *key, uint64_t value);
int CFF_GetKeyValueAsString(Cff *cff, const MkvPath *path, const char *key, const char **value);
int CFF_GetKeyValueAsUint(Cff *cff, const MkvPath *path, const char *key, uint32_t *out);
int CFF_GetKeyValueAsInt(Cff *cff, const MkvPath *path, const char *key, int *out);
int CFF_GetKeyValueAsUint64(Cff *cff, const MkvPath *path, const char *key, uint64_t *out);
int CFF_HasKey(Cff *cff, const MkvPath *path, const char *key);
const char *CFF_FindDupMark(Cff *cff, const MkvPath *path);

// The -13 checks on their own: 1 when the name or value can be written and
// read back unchanged, else 0.
int CFF_IsSectionNameOk(const char *name);
int CFF_IsKeyNameOk(const char *name);
int CFF_IsValueOk(const char *value);
